#include "regions/ward_import.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/text.h"
#include "regions/lookups.h"
#include "regions/regions.h"
#include "regions/regions_geo.h"

namespace canvass::regions::geo {
namespace {

using Json = nlohmann::json;
using sql::PgConnection;

// Every stored shape: collected, merged, repaired, polygons only, as one MultiPolygon.
constexpr const char* kShape = "ST_Multi(ST_CollectionExtract(ST_MakeValid(ST_UnaryUnion(ST_Collect(geom))), 3))";

struct Ward {
    std::string code, name, constituency;
};
struct Named {
    std::string code, name, parent;
};

std::string text_of(const sql::Value& v) {
    if (v.is_null()) return "";
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    return core::py_dumps(Json(v.as_double()));
}

// The text of a property value as the file holds it: text as is, numbers as written, nothing
// for missing or null.
std::string value_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return core::py_dumps(v);
}

std::string int_array(const std::vector<int>& ids) {
    std::string out = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "}";
}

// Whether every position under `coords` is a longitude and a latitude in degrees (numbers, a
// third ordinate allowed). PostGIS reads a null, a text or a boolean ordinate as 0 or 1 without
// complaint, which turns one bad position into a shape reaching across the country.
bool positions_ok(const Json& coords) {
    if (!coords.is_array()) return false;
    if (coords.empty() || coords.front().is_array()) {
        for (const auto& part : coords) {
            if (!positions_ok(part)) return false;
        }
        return true;
    }
    if (coords.size() < 2) return false;
    for (const auto& ordinate : coords) {
        if (!ordinate.is_number()) return false;
    }
    const double lng = coords[0].get<double>(), lat = coords[1].get<double>();
    return lng >= -180 && lng <= 180 && lat >= -90 && lat <= 90;
}

// The positions of a geometry and of the members of a collection; a geometry without
// coordinates is left to PostGIS, which refuses it.
bool geometry_ok(const Json& g) {
    if (!g.is_object()) return true;
    if (auto members = g.find("geometries"); members != g.end() && members->is_array()) {
        for (const auto& m : *members) {
            if (!geometry_ok(m)) return false;
        }
    }
    const auto coords = g.find("coordinates");
    return coords == g.end() || positions_ok(*coords);
}

}  // namespace

std::string raw(const Json& s) { return core::unicode_lower(core::collapse_spaces(value_text(s))); }

std::optional<std::string> _z(const Json& v, std::size_t n) {
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
    std::string t = core::trim(value_text(v));
    if (t.size() < n) t.insert(0, n - t.size(), '0');
    return t;
}

WardFile read_ward_file(std::string_view bytes, const std::filesystem::path& path) {
    // Read with a bound on nesting: writing a geometry nested thousands of levels deep back as
    // text for PostGIS would recurse past the stack.
    auto parsed = core::read_json(bytes);
    if (!parsed) {
        throw std::runtime_error("The ward boundary file " + path.string() + " is not JSON, or nests deeper than " +
                                 std::to_string(core::MAX_JSON_DEPTH) + " levels.");
    }
    WardFile out;
    out.file = std::move(*parsed);
    const Json& file = out.file;
    if (!file.is_object() || !file.contains("features") || !file["features"].is_array()) {
        throw std::runtime_error("The ward boundary file has no features list.");
    }
    const Json& features = file["features"];
    auto& pieces = out.pieces;
    auto& no_geometry = out.no_geometry;
    auto& features_by_code = out.features_by_code;
    for (std::size_t i = 0; i < features.size(); ++i) {
        const Json& f = features[i];
        if (!f.is_object()) throw std::runtime_error("Feature " + std::to_string(i) + " is not an object.");
        Json props = Json::object();
        if (auto it = f.find("properties"); it != f.end() && !it->is_null()) {
            if (!it->is_object()) throw std::runtime_error("The properties of feature " + std::to_string(i) + " are not an object.");
            props = *it;
        }
        // 3. The code: the first non-empty of the three members, padded to four.
        std::optional<std::string> code;
        for (const char* key : {"wardcode", "ward_code", "WARD_CODE"}) {
            if (auto it = props.find(key); it != props.end() && core::truthy(*it)) {
                code = _z(*it, 4);
                break;
            }
        }
        if (code) features_by_code[*code].push_back(i);
        const auto geometry = f.find("geometry");
        if (geometry == f.end() || !core::truthy(*geometry)) {
            no_geometry.push_back(i);
            continue;
        }
        if (!geometry_ok(*geometry)) {
            throw std::runtime_error("Feature " + std::to_string(i) +
                                     " has a position that is not a longitude and a latitude in degrees; mend the "
                                     "file and run the import again.");
        }
        pieces.push_back({i, std::move(props), code});
    }
    return out;
}

std::map<std::string, std::int64_t> import_geojson(store::Platform& platform, const std::filesystem::path& path,
                                                   const std::filesystem::path& sqlite_path, const LogLine& log) {
    // 1. The region list.
    std::vector<Ward> wards;
    std::map<std::string, Named> constituencies;
    std::vector<std::string> constituency_order;
    std::map<std::string, std::string> counties;
    std::vector<std::string> county_order;
    {
        auto db = regions::_db(sqlite_path);
        if (!regions::has_reference(db)) throw RegionListMissing();
        for (const auto& r : db.query("SELECT code,name,parent_code FROM regions WHERE level='ward'")) {
            wards.push_back({text_of(r["code"]), text_of(r["name"]), text_of(r["parent_code"])});
        }
        for (const auto& r : db.query("SELECT code,name,parent_code FROM regions WHERE level='constituency'")) {
            const auto code = text_of(r["code"]);
            constituencies[code] = {code, text_of(r["name"]), text_of(r["parent_code"])};
            constituency_order.push_back(code);
        }
        for (const auto& r : db.query("SELECT code,name FROM regions WHERE level='county'")) {
            counties[text_of(r["code"])] = text_of(r["name"]);
            county_order.push_back(text_of(r["code"]));
        }
    }

    // 2. The file: every feature with a geometry is a piece, numbered in file order.
    const auto bytes = core::read_file(path);
    if (!bytes) throw std::runtime_error("Cannot read the ward boundary file " + path.string() + ".");
    WardFile read = read_ward_file(*bytes, path);
    const Json& features = read.file.at("features");
    std::vector<Piece>& pieces = read.pieces;
    const std::vector<std::size_t>& no_geometry = read.no_geometry;
    const auto& features_by_code = read.features_by_code;
    std::map<std::string, std::vector<int>> by;
    for (std::size_t fid = 0; fid < pieces.size(); ++fid) {
        if (pieces[fid].code) by[*pieces[fid].code].push_back(static_cast<int>(fid));
    }

    // 4. The store exists before, and outside, the transaction.
    ensure_schema(platform);

    std::vector<std::string> missing;
    std::set<int> used;
    std::set<std::string> done;
    std::map<std::string, const Ward*> ward_by_code;
    for (const auto& w : wards) ward_by_code[w.code] = &w;

    platform.tx([&](PgConnection& c) {
        // 6. Empty the store and load every piece.
        c.exec("DELETE FROM region_geom");
        c.exec("CREATE TEMP TABLE _piece (fid int PRIMARY KEY, geom geometry) ON COMMIT DROP");
        for (std::size_t fid = 0; fid < pieces.size(); ++fid) {
            // A third coordinate would not fit the 2-D column and would fail the whole import.
            c.exec("INSERT INTO _piece VALUES ($1, ST_MakeValid(ST_Force2D(ST_SetSRID(ST_GeomFromGeoJSON($2), 4326))))",
                   {static_cast<long long>(fid), features[pieces[fid].feature]["geometry"].dump()});
        }
        // False when the pieces hold no area (a ring of fewer than three corners, a point, a
        // line, empty coordinates): such a ward has no shape and is reported as having none.
        auto put_ward = [&](const Ward& w, const std::vector<int>& fids) {
            const auto r = c.exec(
                std::string("INSERT INTO region_geom (level, code, name, parent_code, geom) SELECT 'ward', $1, $2, $3, g "
                            "FROM (SELECT ") +
                    kShape + " AS g FROM _piece WHERE fid = ANY($4::int[])) s WHERE NOT ST_IsEmpty(g)",
                {w.code, w.name, w.constituency, int_array(fids)});
            return r.affected > 0;
        };

        // 7. First pass: each ward of the list takes the pieces that carry its code and fit it.
        for (const auto& w : wards) {
            auto it = by.find(w.code);
            if (it == by.end()) {
                missing.push_back(w.code);
                continue;
            }
            const auto& candidates = it->second;
            std::string county_form;
            if (auto con = constituencies.find(w.constituency); con != constituencies.end()) {
                if (auto cty = counties.find(con->second.parent); cty != counties.end()) county_form = _norm(std::string_view(cty->second));
            }
            auto pick_where = [&](auto&& fits) {
                std::vector<int> out;
                for (int fid : candidates) {
                    if (fits(pieces[fid].props)) out.push_back(fid);
                }
                return out;
            };
            const Json list_name = w.name;
            std::vector<int> pick = pick_where([&](const Json& p) { return raw(p.value("ward", Json())) == raw(list_name); });
            if (pick.empty()) {
                pick = pick_where([&](const Json& p) { return _norm(p.value("ward", Json())) == _norm(list_name); });
            }
            if (pick.empty()) {
                pick = pick_where([&](const Json& p) { return _norm(p.value("county", Json())) == county_form; });
            }
            if (pick.empty() && candidates.size() == 1) pick = candidates;
            if (pick.empty()) {
                missing.push_back(w.code);
                continue;
            }
            if (pick.size() > 1) {
                // Only the pieces' areas are stored, so only they can lie apart.
                const auto n = c.one(
                    "SELECT cardinality(ST_ClusterWithin(geom, 0.001)) AS n FROM _piece WHERE fid = ANY($1::int[]) "
                    "AND NOT ST_IsEmpty(ST_CollectionExtract(geom, 3))",
                    {int_array(pick)});
                if (!n || ((*n)["n"].is_number() && (*n)["n"].get<std::int64_t>() > 1)) {
                    missing.push_back(w.code);
                    continue;
                }
            }
            if (!put_ward(w, pick)) {
                missing.push_back(w.code);
                continue;
            }
            used.insert(pick.begin(), pick.end());
        }

        // 8-10. Rescue: a piece no ward took, named like a missing ward, goes to it when it lies
        // near the wards of its constituency; the nearest pairs first.
        std::vector<int> free;
        for (int fid = 0; fid < static_cast<int>(pieces.size()); ++fid) {
            if (!used.count(fid)) free.push_back(fid);
        }
        std::vector<std::tuple<double, std::string, int>> pairs;
        for (const auto& code : missing) {
            const Ward& w = *ward_by_code[code];
            const std::string want = _norm(std::string_view(w.name));
            if (want.empty()) continue;  // a nameless piece must not go to a ward whose name is nothing
            for (int fid : free) {
                if (_norm(pieces[fid].props.value("ward", Json())) != want) continue;
                const auto d = c.one(
                    "SELECT ST_Distance(p.geom::geography, (SELECT ST_Collect(geom) FROM region_geom "
                    "WHERE level='ward' AND parent_code=$1)::geography) AS d FROM _piece p WHERE fid=$2",
                    {w.constituency, fid});
                if (!d || !(*d)["d"].is_number()) continue;
                const double dist = (*d)["d"].get<double>();
                if (dist < 30000) pairs.emplace_back(dist, code, fid);
            }
        }
        std::sort(pairs.begin(), pairs.end());
        for (const auto& [dist, code, fid] : pairs) {
            if (done.count(code) || used.count(fid)) continue;
            if (!put_ward(*ward_by_code[code], {fid})) continue;
            used.insert(fid);
            done.insert(code);
        }

        // 12. Higher levels, as unions of the level below.
        for (const auto& code : constituency_order) {
            const auto& con = constituencies[code];
            c.exec(std::string("INSERT INTO region_geom (level, code, name, parent_code, geom) SELECT 'constituency', $1, $2, $3, ") +
                       kShape + " FROM region_geom WHERE level='ward' AND parent_code=$4 HAVING count(*) > 0",
                   {con.code, con.name, con.parent, con.code});
        }
        for (const auto& code : county_order) {
            c.exec(std::string("INSERT INTO region_geom (level, code, name, parent_code, geom) SELECT 'county', $1, $2, NULL, ") +
                       kShape + " FROM region_geom WHERE level='constituency' AND parent_code=$3 HAVING count(*) > 0",
                   {code, counties[code], code});
        }
    });

    // 14. Counts on a connection of their own.
    std::map<std::string, std::int64_t> counts;
    for (const auto& r : platform.q("SELECT level, count(*) n FROM region_geom GROUP BY level")) {
        counts[r["level"].get<std::string>()] = r["n"].get<std::int64_t>();
    }
    auto count = [&](const char* level) { return counts.count(level) ? counts[level] : 0; };

    // 15. The report.
    log("Loaded shapes: " + std::to_string(count("county")) + " counties, " + std::to_string(count("constituency")) +
        " constituencies, " + std::to_string(count("ward")) + " wards.");
    std::set<std::string> shaped;
    for (const auto& w : wards) {
        const bool first_pass = std::find(missing.begin(), missing.end(), w.code) == missing.end();
        if (first_pass || done.count(w.code)) shaped.insert(w.code);
    }
    for (const auto& code : missing) {
        if (done.count(code)) continue;
        log("  no shape for ward " + code + " " + ward_by_code[code]->name +
            ": the source has none that fits; pins there snap to the nearest ward");
    }
    // The file's own flaws, so the operator can mend them: codes carried by several features,
    // then every feature that ended in no shape, and why.
    for (const auto& [code, list] : features_by_code) {
        if (list.size() < 2) continue;
        std::string where;
        for (auto i : list) where += (where.empty() ? "" : ", ") + std::to_string(i);
        log("  ward code " + code + " is carried by " + std::to_string(list.size()) + " features: " + where);
    }
    std::vector<std::pair<std::size_t, std::string>> unused;
    for (auto i : no_geometry) unused.emplace_back(i, "it has no geometry");
    for (int fid = 0; fid < static_cast<int>(pieces.size()); ++fid) {
        if (used.count(fid)) continue;
        const auto& p = pieces[fid];
        std::string why;
        if (!p.code) {
            why = "it has no ward code and its name fits no ward left without a shape";
        } else if (!ward_by_code.count(*p.code)) {
            why = "its code is not in the region list";
        } else if (shaped.count(*p.code)) {
            why = "another feature of its code was taken";
        } else {
            why = "no feature of its code fits its ward (names differ or pieces lie apart)";
        }
        unused.emplace_back(p.feature, why);
    }
    std::sort(unused.begin(), unused.end());
    for (const auto& [i, why] : unused) {
        const Json& f = features[i];
        const Json props = f.contains("properties") && f["properties"].is_object() ? f["properties"] : Json::object();
        std::string code = "none";
        for (const char* key : {"wardcode", "ward_code", "WARD_CODE"}) {
            if (auto it = props.find(key); it != props.end() && core::truthy(*it)) {
                code = core::trim(value_text(*it));
                break;
            }
        }
        log("  feature " + std::to_string(i) + " (code " + code + ", ward " + value_text(props.value("ward", Json())) +
            ") not used: " + why);
    }
    return counts;
}

}  // namespace canvass::regions::geo
