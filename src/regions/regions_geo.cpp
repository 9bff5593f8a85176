/*
 * Answers questions about region shapes over HTTP: which ward, constituency or county a point
 * falls in, how one region is outlined, and whether the shapes are loaded. Codes and outlines come
 * from region_geom in the platform PostgreSQL database, names from the `regions` table of
 * canvassing.db, and the region code joins the two. A point goes through the covering ward, then
 * the covering constituency and the nearest ward, then the covering county, and the first fit
 * decides the answer. The route group made at the end owns the connection pool and the outline
 * cache that locate requests share.
 */
#include "regions/regions_geo.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/numbers.h"
#include "core/text.h"
#include "regions/regions.h"
#include "regions/scope_suggest.h"
#include "runtime/db_pool.h"

namespace canvass::regions::geo {
namespace {

using sql::PgParams;

const char* const kNotLoaded = "Boundary shapes are not loaded";

// A query value read as a number the way the map sends it: blanks around it allowed, and
// "nan" and "inf" read as numbers (which then fail the box).
std::optional<double> read_number(const std::optional<std::string>& text) {
    // An absent parameter gives none, as does text the parser refuses, and locate answers 400 for
    // both.
    if (!text) return std::nullopt;
    const std::string t = core::lower_ascii(core::trim(*text));
    std::string_view body = t;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // The sign is cut off only to recognise these words; the strict parser further down gets the
    // whole text with its sign. Reading "-inf" as a number makes it a point outside the box, not a
    // malformed request.
    if (body == "nan") return std::nan("");
    if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
    return core::parse_decimal_strict(t);
}

// A rectangle only: -1.3, 36.8 passes, but so does a point beyond the border that still lies
// between the four bounds. The shape queries settle those.
bool in_box(double lat, double lng) {
    return core::in_range(lat, KE_BOX.south, KE_BOX.north) && core::in_range(lng, KE_BOX.west, KE_BOX.east);
}

// SQL NULL arrives as a JSON null and becomes none, as a parent_code may.
std::optional<std::string> text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

// Both keys are present even when a value is none, which is written as null.
Json record(const std::optional<std::string>& code, const std::optional<std::string>& name) {
    return {{"code", code ? Json(*code) : Json()}, {"name", name ? Json(*name) : Json()}};
}

web::Response geo_status(runtime::Context& ctx) {
    // `configured` separates a service with no platform database set up from one whose shapes are
    // still to be loaded.
    if (!_loaded(ctx)) return web::Response::json(200, {{"ready", false}, {"configured", available(ctx)}});
    Json counts = Json::object();
    for (const auto& row : _pg(ctx).q("SELECT level, count(*) n FROM region_geom GROUP BY level")) {
        // A level without rows has no key here, since the grouping returns no row for it.
        counts[row["level"].get<std::string>()] = row["n"];
    }
    return web::Response::json(200, {{"ready", true}, {"counts", counts}});
}

// xmin names the version of the row: a reload or an edit of the shape gives it another one.
constexpr const char* kCoveringWard =
    "SELECT code, parent_code, xmin::text AS v FROM region_geom WHERE level='ward' AND "
    "ST_Covers(geom, ST_SetSRID(ST_MakePoint($1,$2),4326)) LIMIT 1";
// ST_MakePoint takes x before y, so $1 is the longitude and $2 the latitude in each of these
// statements. ST_Covers also accepts a point lying exactly on the outline.
constexpr const char* kCoveringConstituency =
    "SELECT code FROM region_geom WHERE level='constituency' AND "
    "ST_Covers(geom, ST_SetSRID(ST_MakePoint($1,$2),4326)) LIMIT 1";
constexpr const char* kCoveringCounty =
    "SELECT code FROM region_geom WHERE level='county' AND "
    "ST_Covers(geom, ST_SetSRID(ST_MakePoint($1,$2),4326)) LIMIT 1";
// The cast to geography makes both $3 and the distance metres instead of degrees. It is written as
// in the index region_geom_geog_gix; another expression would keep that index from being used.
constexpr const char* kNearestWard =
    "WITH p AS (SELECT ST_SetSRID(ST_MakePoint($1,$2),4326)::geography AS g) "
    "SELECT code, parent_code, ST_Distance(geom::geography, p.g) AS d FROM region_geom, p "
    "WHERE level='ward' AND ST_DWithin(geom::geography, p.g, $3) "
    "ORDER BY geom::geography <-> p.g LIMIT 1";

// The simplified outlines of wards already answered, each with the version of the row it was
// made from (its xmin): simplifying a shape and writing it as GeoJSON took the server longer
// than finding the covering ward. A row whose version changed is read again.
class OutlineCache {
public:
    // The outline of the ward `code` as the row of version `version` gives it.
    Json ward(store::Platform& pg, const std::string& code, const std::string& version) {
        {
            // The lock covers only the lookup and, later, the store. The query between them runs
            // unlocked, so one slow ward does not hold up the others, and two requests missing the
            // same ward may both read it.
            std::lock_guard lock(mu_);
            if (auto it = kept_.find(code); it != kept_.end() && it->second.first == version) return it->second.second;
        }
        // The version is read again in the same statement as the shape. The row may have changed
        // since the caller saw `version`, and the outline must be kept under the version it was
        // really made from.
        const auto row = pg.q1(
            "SELECT xmin::text AS v, ST_AsGeoJSON(ST_SimplifyPreserveTopology(geom, $1), 5)::json AS g "
            "FROM region_geom WHERE level='ward' AND code=$2",
            {*simplify_for("ward"), code});
        // The ward was removed after it was found: the outline is null and nothing is kept.
        if (!row) return Json();
        Json outline = (*row)["g"];
        const Json& v = (*row)["v"];
        if (v.is_string()) {
            std::lock_guard lock(mu_);
            // A full cache is emptied as a whole, which bounds its memory without tracking use;
            // later requests fill it again.
            if (kept_.size() >= kMaxKept) kept_.clear();
            kept_[code] = {v.get<std::string>(), outline};
        }
        return outline;
    }

private:
    static constexpr std::size_t kMaxKept = 8192;  // Kenya has 1,450 wards
    std::mutex mu_;
    // Ward code to the row version and the outline made from it, guarded by mu_.
    std::unordered_map<std::string, std::pair<std::string, Json>> kept_;
};

// `names` keeps connections to canvassing.db for the region names: a new connection reads the
// whole schema before its first statement, which cost more than the rest of the request.
web::Response locate(runtime::Context& ctx, const web::Request& request, const runtime::DbPool& names,
                     OutlineCache& outlines) {
    const auto lat = read_number(request.arg("lat"));
    const auto lng = read_number(request.arg("lng"));
    if (!lat || !lng) return _err("lat and lng are required numbers", 400, "bad_point");
    // Kept for later instead of answered at once: without shapes, a point outside the box gets the
    // 503, not the 404.
    const bool inside = in_box(*lat, *lng);
    // A covering ward proves the shapes loaded (the table exists and holds a row), so the
    // readiness queries run only when none is found or the query fails.
    std::optional<sql::PgRow> covering;
    if (inside && available(ctx)) {
        try {
            covering = _pg(ctx).q1(kCoveringWard, PgParams{*lng, *lat});
        } catch (const std::exception&) {
            // With no region_geom table the ward query raises; _loaded is then false and the 503
            // below answers. If the shapes are there, the failure is a real one and goes on to the
            // caller.
            if (_loaded(ctx)) throw;
        }
    }
    if (!covering && !_loaded(ctx)) return _err(kNotLoaded, 503, "geo_not_loaded");
    if (!inside) return _err("That point is outside Kenya", 404, "outside_kenya");
    auto& pg = _pg(ctx);
    // Longitude first, as the statements expect.
    const PgParams point{*lng, *lat};

    std::string match = "ward";
    std::optional<std::string> ward_code, con_code;
    double distance = 0;
    std::optional<std::string> version;  // of the covering ward's row
    if (auto& w = covering; w) {
        ward_code = text_of((*w)["code"]);
        con_code = text_of((*w)["parent_code"]);
        version = text_of((*w)["v"]);
    } else {
        const auto con = pg.q1(kCoveringConstituency, point);
        const auto near = pg.q1(kNearestWard, {*lng, *lat, NEAREST_M});
        // No ward covers the point, so it may lie in a gap between wards. The nearest ward within
        // 3000 metres is taken if it belongs to the covering constituency or no constituency
        // covers the point. If a constituency covers the point and the ward 400 metres away
        // belongs to another one, the answer stops at the constituency.
        if (con && (!near || (*near)["parent_code"] != (*con)["code"])) {
            match = "constituency";
            con_code = text_of((*con)["code"]);
        } else if (near) {
            match = "nearest";
            ward_code = text_of((*near)["code"]);
            con_code = text_of((*near)["parent_code"]);
            // A half goes to the even metre, so 412.5 is sent as 412.
            distance = core::round_half_even((*near)["d"].get<double>(), 0);
        } else {
            const auto county = pg.q1(kCoveringCounty, point);
            if (!county) return _err("No region found at that point", 404, "no_region");
            const auto county_code = text_of((*county)["code"]);
            std::optional<std::string> county_name;
            {
                auto db = names.take();
                county_name = _names(*db, "county", county_code).first;
            }
            // This answer carries no distance_m, unlike the one at the end.
            return web::Response::json(
                200, {{"found", true},
                      {"match", "county"},
                      {"county", record(county_code, county_name)},
                      {"constituency", nullptr},
                      {"ward", nullptr},
                      {"outline", county_code ? _outline(pg, "county", *county_code) : Json()}});
        }
    }
    std::optional<std::string> con_name, county_code, county_name, ward_name;
    {
        auto lease = names.take();
        sql::Db& db = *lease;
        // One read transaction for the three: each statement alone takes and leaves the file's
        // read lock.
        db.begin();
        try {
            // The codes are followed upwards: the constituency row gives its county's code, which
            // the next read needs. Without a constituency code both stay none and the county is
            // sent with null fields.
            std::tie(con_name, county_code) = _names(db, "constituency", con_code);
            county_name = _names(db, "county", county_code).first;
            if (ward_code) ward_name = _names(db, "ward", ward_code).first;
            db.commit();
        } catch (...) {
            // The pooled connection must not go back with its transaction open. A rollback that
            // fails too is swallowed, so that the caller gets the first error.
            try {
                db.rollback();
            } catch (...) {
            }
            throw;
        }
    }
    Json outline;
    // Only a covering ward has a version, so a nearest ward takes the next branch and is read
    // without the cache.
    if (ward_code && version) {
        outline = outlines.ward(pg, *ward_code, *version);
    } else if (ward_code) {
        outline = _outline(pg, "ward", *ward_code);
    } else if (con_code) {
        outline = _outline(pg, "constituency", *con_code);
    }
    return web::Response::json(200, {{"found", true},
                                     {"match", match},
                                     {"distance_m", static_cast<std::int64_t>(distance)},
                                     {"county", record(county_code, county_name)},
                                     {"constituency", record(con_code, con_name)},
                                     {"ward", ward_code ? record(ward_code, ward_name) : Json()},
                                     {"outline", outline}});
}

web::Response geometry(runtime::Context& ctx, const web::Request& request) {
    const std::string level = request.arg("level").value_or("");
    const std::string code = request.arg("code").value_or("");
    // An unknown level has no tolerance and is refused here, before any database is asked.
    const auto tolerance = simplify_for(level);
    if (!tolerance || code.empty()) return _err("level and code are required", 400, "bad_request");
    if (!_loaded(ctx)) return _err(kNotLoaded, 503, "geo_not_loaded");
    const auto row = _pg(ctx).q1(
        "SELECT ST_YMin(geom) AS s, ST_XMin(geom) AS w, ST_YMax(geom) AS n, ST_XMax(geom) AS e, "
        "ST_AsGeoJSON(ST_SimplifyPreserveTopology(geom, $1), 5)::json AS g "
        "FROM region_geom WHERE level=$2 AND code=$3",
        {*tolerance, level, code});
    if (!row) return _err("No shape for that region", 404, "not_found");
    // The box is in the order south, west, north, east and is taken from the full shape, so it can
    // differ slightly from the simplified outline sent with it.
    return web::Response::json(
        200, {{"bbox", Json::array({(*row)["s"], (*row)["w"], (*row)["n"], (*row)["e"]})}, {"geometry", (*row)["g"]}});
}

}  // namespace

std::optional<double> simplify_for(std::string_view level) {
    for (const auto& [name, tolerance] : SIMPLIFY) {
        if (name == level) return tolerance;
    }
    return std::nullopt;
}

store::Platform& _pg(runtime::Context& ctx) {
    // The routes pass available or _loaded before they get here, so the throw is met only by a
    // caller that skips that check.
    auto platform = ctx.platform;
    if (!platform) throw std::runtime_error("This service has no platform database.");
    return *platform;
}

bool available(runtime::Context& ctx) {
    try {
        return ctx.platform && ctx.platform->configured();
    } catch (...) {
        return false;
    }
}

void ensure_schema(store::Platform& platform) {
    platform.conn([](sql::PgConnection& c) {
        std::string_view ddl = DDL;
        while (!ddl.empty()) {
            // A plain cut at each semicolon, which works because no statement in DDL holds one
            // inside a literal or a body. The last piece may lack its semicolon.
            const auto end = ddl.find(';');
            const auto piece = ddl.substr(0, end);
            if (!core::trim(piece).empty()) c.exec(std::string(piece));
            if (end == std::string_view::npos) break;
            ddl.remove_prefix(end + 1);
        }
    });
}

bool _loaded(runtime::Context& ctx) {
    if (!available(ctx)) return false;
    try {
        auto& pg = _pg(ctx);
        // to_regclass gives NULL for a missing table where a plain SELECT would raise, so the
        // second query runs only once the table is known to exist. A table without rows still
        // counts as not loaded.
        const auto t = pg.q1("SELECT to_regclass('public.region_geom') IS NOT NULL AS t");
        if (!t || !(*t)["t"].is_boolean() || !(*t)["t"].get<bool>()) return false;
        return pg.q1("SELECT 1 AS x FROM region_geom LIMIT 1").has_value();
    } catch (...) {
        return false;
    }
}

web::Response _err(const std::string& msg, int status, const std::string& code) {
    return web::Response::error(status, msg, {{"code", code}});
}

std::string _norm(std::string_view s) {
    // Parenthesised parts first, each "(" to the next ")" on its line; an unmatched "(" stays.
    // The ")" or line end after a "(" is looked for once for all the "(" before it, so that a
    // long run of unmatched "(" costs time in proportion to its length.
    std::string cut;
    std::size_t stop = 0;  // the first ")" or "\n" at or after the last search's start, or npos
    bool searched = false;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '(') {
            // The search is repeated only when the stop found earlier lies behind this "(". With
            // npos there is no ")" or line end ahead for any later "(" either.
            if (!searched || (stop != std::string_view::npos && stop <= i)) {
                stop = s.find_first_of(")\n", i + 1);
                searched = true;
            }
            if (stop != std::string_view::npos && s[stop] == ')') {
                // Nesting is not followed: "A (b (c) d)" loses "(b (c)" and ends as "ad". Text
                // after an unmatched "(" stays, so "Kibra (old" gives "kibraold".
                i = stop + 1;
                continue;
            }
        }
        cut += s[i++];
    }
    std::string out;
    for (char c : core::unicode_lower(cut)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

std::string _norm(const Json& s) {
    if (s.is_null()) return "";
    if (s.is_string()) return _norm(std::string_view(s.get_ref<const std::string&>()));
    // Other JSON values go through their JSON text, so the number 12 gives "12".
    return _norm(std::string_view(s.dump()));
}

std::pair<std::optional<std::string>, std::optional<std::string>> _names(sql::Db& db, const std::string& level,
                                                                         const std::optional<std::string>& code) {
    if (!code) return {std::nullopt, std::nullopt};
    const auto row = db.one("SELECT name,parent_code FROM regions WHERE level=? AND code=?", {level, *code});
    // An unknown code looks the same to the caller as no code at all.
    if (!row) return {std::nullopt, std::nullopt};
    return {(*row)["name"].opt_text(), (*row)["parent_code"].opt_text()};
}

Json _outline(store::Platform& platform, std::string_view level, const std::string& code) {
    // The level must be one of the SIMPLIFY keys, because the tolerance is dereferenced unchecked.
    // The 5 limits the coordinates to five decimals.
    const auto row = platform.q1(
        "SELECT ST_AsGeoJSON(ST_SimplifyPreserveTopology(geom, $1), 5)::json AS g FROM region_geom "
        "WHERE level=$2 AND code=$3",
        {*simplify_for(level), std::string(level), code});
    return row ? (*row)["g"] : Json();
}

web::RouteGroup regions_geo_bp(runtime::Context& ctx) {
    web::RouteGroup bp("regions_geo", "/api");
    // The handlers keep this pointer, so the context must outlive the route group.
    auto* c = &ctx;
    bp.route("/regions/geo-status", {"GET"}, [c](web::Request&) { return geo_status(*c); }, "geo_status");
    // The handler holds shared ownership of the pool and the cache, which therefore last as long
    // as the route does.
    auto names = std::make_shared<runtime::DbPool>([c] { return regions::_db(c->db_path()); }, 4);
    auto outlines = std::make_shared<OutlineCache>();
    bp.route("/regions/locate", {"GET"},
             [c, names, outlines](web::Request& r) { return locate(*c, r, *names, *outlines); }, "locate");
    bp.route("/regions/geometry", {"GET"}, [c](web::Request& r) { return geometry(*c, r); }, "geometry");
    bp.route("/walklists/<int:wid>/region/suggest", {"GET"}, [c](web::Request& r) { return suggest_one(*c, r); },
             "suggest_one");
    bp.route("/admin/walklists/auto-scope", {"POST"}, [c](web::Request& r) { return auto_scope(*c, r); },
             "auto_scope");
    return bp;
}

}  // namespace canvass::regions::geo
