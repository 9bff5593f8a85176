/*
 * Answers a typed place query by joining three sources into one list: landmarks from the main
 * database, rows of the index file, and street names read from the map around the person. Index
 * rows are fetched by substring, scored by _rank and sorted; streets are ordered by distance
 * alone, and the three groups are joined in a fixed order without comparing scores between them.
 * Queries and stored names meet in the form norm gives, so both sides have to go through it. A
 * request that finds the index missing or stale also asks for a background build.
 */
#include "places/search.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/numbers.h"
#include "core/text.h"
#include "places/build.h"
#include "place_names/helpers.h"
#include "places/index.h"
#include "roads/landmarks.h"
#include "roads/roadpack.h"
#include "runtime/session_rules.h"
#include "sql/db.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoSearchMap = "no offline map file on the server (see MAPS.md)";

double search_round5(double v) { return core::round_half_even(v, 5); }

// NULL and values that are not text both come out as an empty string, so such a column does not
// stop the read.
std::string text_or_empty(const sql::Value& v) { return v.is_null() ? std::string() : v.is_text() ? v.as_text() : ""; }

// The index rows holding every word of `text`'s search form, at most kIndexRead, in table order.
struct Fetched {
    std::vector<IndexRow> rows;
    std::vector<std::string> words;
};
Fetched fetch_rows(sql::Db& db, std::string_view text) {
    Fetched out;
    out.words = words_of(norm(text));
    // With no words the statement would end in a bare WHERE, so the empty result is returned
    // before any SQL is built.
    if (out.words.empty()) return out;
    std::string statement = "SELECT name,norm,kind,detail,lat,lng,weight FROM places WHERE ";
    sql::Params params;
    for (std::size_t i = 0; i < out.words.size(); ++i) {
        if (i) statement += " AND ";
        statement += "norm LIKE ?";
        // The words are bound as parameters and joined by AND: for "moi" and "ave" a row must
        // contain both, in either order and anywhere in its norm column.
        params.emplace_back("%" + out.words[i] + "%");
    }
    statement += " LIMIT " + std::to_string(kIndexRead);
    for (const auto& r : db.query(statement, params)) {
        out.rows.push_back({text_or_empty(r[0]), text_or_empty(r[1]), text_or_empty(r[2]), text_or_empty(r[3]),
                            r[4].as_double(), r[5].as_double(), r[6].is_null() ? 0.0 : r[6].as_double()});
    }
    return out;
}

// The raw text split at every run of ',', ';' and '/'.
std::vector<std::string> split_parts(std::string_view q) {
    // For "a, b;/c" this gives "a", " b" and "c": blanks stay, and a run of separators cuts once.
    // A separator at the very start or end leaves an empty part, which search_index drops by its
    // length test.
    std::vector<std::string> parts;
    std::string current;
    bool in_sep = false;
    for (const char c : q) {
        if (c == ',' || c == ';' || c == '/') {
            if (!in_sep) parts.push_back(std::move(current)), current.clear();
            in_sep = true;
        } else {
            current.push_back(c);
            in_sep = false;
        }
    }
    parts.push_back(std::move(current));
    return parts;
}

}  // namespace

std::vector<ScoredMatch> _rank(const std::vector<IndexRow>& rows, std::string_view nq,
                               const std::vector<std::string>& toks, const std::optional<Hint>& hint) {
    std::vector<ScoredMatch> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        // The levels exclude each other and the first that fits wins. The 60 level tests only the
        // first query word, so a row that matches through its later words alone stays at 30.
        double score = 30;
        if (row.norm == nq) {
            score = 100;
        } else if (core::starts_with(row.norm, nq)) {
            score = 80;
        } else if (!toks.empty()) {
            for (const auto& w : words_of(row.norm)) {
                if (core::starts_with(w, toks.front())) {
                    score = 60;
                    break;
                }
            }
        }
        score += row.weight;
        // A row that begins with the query, has weight 5 and lies 10 km away scores 80 + 5 - 3 =
        // 82. The deduction stops growing at about 83 km. Its limit of 25 is more than the 20
        // between the upper levels, so with equal weights an exact match 100 km off (75) ranks
        // below a prefix match next door (80).
        if (hint) score -= std::min(hav_m(hint->first, hint->second, row.lat, row.lng) / 1000 * 0.3, 25.0);
        out.push_back({score,
                       {{"name", row.name},
                        {"kind", row.detail.empty() ? row.kind : row.detail},
                        {"lat", search_round5(row.lat)},
                        {"lng", search_round5(row.lng)},
                        {"source", "place"}}});
    }
    return out;
}

std::vector<web::Json> search_index(const fs::path& db_path, std::string_view q, const std::optional<Hint>& hint,
                                    std::size_t limit) {
    const std::string nq = norm(q);
    if (nq.size() < 2) return {};
    auto db = sql::Db::open(db_path, {.busy_ms = 5000, .foreign_keys = false, .create = false, .readonly = true});

    auto whole = fetch_rows(db, q);
    std::vector<ScoredMatch> scored;
    if (!whole.rows.empty()) scored = _rank(whole.rows, nq, whole.words, hint);

    // Reached only when no row holds all the words. For "Kibera, Olympic" the two parts are then
    // looked up separately, so a row matching either one is enough.
    if (scored.empty()) {
        std::vector<std::string> parts;
        for (auto& p : split_parts(q)) {
            if (norm(p).size() >= 2) parts.push_back(std::move(p));
        }
        // One usable part would mostly repeat the failed search, so the query is broken into words
        // instead. These come from nq and are already in search form. A query of a single word
        // adds no parts and ends with no results.
        if (parts.size() < 2) {
            parts.clear();
            const auto words = words_of(nq);
            if (words.size() > 1) {
                for (const auto& w : words) {
                    if (w.size() >= 3) parts.push_back(w);
                }
            }
        }
        std::set<std::tuple<std::string, double, double>> seen;
        for (const auto& part : parts) {
            auto found = fetch_rows(db, part);
            if (found.rows.empty()) continue;
            for (auto& m : _rank(found.rows, norm(part), found.words, hint)) {
                // Two parts can find the same row. The first one met stays, with the score it got
                // from its own part; a later copy is dropped even if it scored higher. The key
                // uses the rounded coordinates of the match.
                auto key = std::make_tuple(m.match["name"].get<std::string>(), m.match["lat"].get<double>(),
                                           m.match["lng"].get<double>());
                if (seen.insert(std::move(key)).second) scored.push_back(std::move(m));
            }
        }
    }
    // The stable sort keeps rows of equal score in the order they were fetched, so the same rows
    // give the same list.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const ScoredMatch& a, const ScoredMatch& b) { return a.score > b.score; });
    std::vector<web::Json> out;
    for (std::size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(std::move(scored[i].match));
    return out;
}

std::vector<web::Json> search_streets(const fs::path& pmtiles_path, std::string_view q, const std::optional<Hint>& hint,
                                      std::size_t limit) {
    const std::string nq = norm(q);
    // Without a hint there is no centre for the box, so a search without a position gives no
    // streets.
    if (nq.size() < 3 || !hint) return {};
    const double d = STREET_SEARCH_DEG;
    const auto [lat, lng] = *hint;
    roads::RoadPack pack;
    try {
        // The box runs west, south, east, north: longitude comes before latitude here, the reverse
        // of Hint.
        pack = roads::extract(pmtiles_path, {lng - d, lat - d, lng + d, lat + d});
    } catch (const std::exception&) {
        return {};
    }
    struct Candidate {
        std::string name;
        NearestPoint at;
    };
    std::vector<Candidate> candidates;
    // Maps a road name to its position in candidates. An index is stored rather than a pointer
    // because push_back can move the elements. A street cut into several map lines thus becomes
    // one entry, kept at whichever line passes closest to the hint.
    std::map<std::string, std::size_t> by_name;
    for (const auto& road : pack.roads) {
        if (road.name.empty() || norm(road.name).find(nq) == std::string::npos) continue;
        const auto near = nearest_on_line(lat, lng, pack.latlngs_of(road));
        auto it = by_name.find(road.name);
        if (it == by_name.end()) {
            by_name.emplace(road.name, candidates.size());
            candidates.push_back({road.name, near});
        } else if (near.metres < candidates[it->second].at.metres) {
            candidates[it->second].at = near;
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.at.metres < b.at.metres; });
    std::vector<web::Json> out;
    for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) {
        out.push_back({{"name", candidates[i].name},
                       {"kind", "street"},
                       {"lat", search_round5(candidates[i].at.lat)},
                       {"lng", search_round5(candidates[i].at.lng)},
                       {"source", "street"}});
    }
    return out;
}

web::Response search(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    const std::string q = core::cut_code_points(core::trim(request.arg("q").value_or("")), kQueryChars);
    // The length is tested on the search form, so a query of characters that norm removes gets the
    // note as well.
    if (norm(q).size() < 2) {
        return web::Response::json({{"available", true}, {"results", web::Json::array()}, {"note", "Type at least 2 letters."}});
    }
    const auto file = _tiles_file(ctx);

    std::optional<Hint> hint;
    const auto lat = _num(request, "lat", -90, 90);
    const auto lng = _num(request, "lng", -180, 180);
    // Both coordinates are needed; one alone, or one that _num rejects, leaves the search without
    // a position.
    if (lat && lng) hint = Hint{*lat, *lng};

    std::vector<web::Json> results;
    {
        auto db = _db(ctx);  // closed when the block ends, also when the search throws
        results = roads::landmarks::search_landmarks(db, q, hint);
    }

    // The landmarks do not depend on the map file, so they are still returned without it. Only
    // when they are empty too does the reply say the search is unavailable.
    if (!file) {
        if (!results.empty()) {
            return web::Response::json({{"available", true},
                                        {"results", std::move(results)},
                                        {"index", "missing"},
                                        {"building", false},
                                        {"progress", {0, 0}}});
        }
        return web::Response::json({{"available", false}, {"results", web::Json::array()}, {"reason", kNoSearchMap}});
    }
    const auto& [map_path, tiles_dir] = *file;
    const auto state = index_state(tiles_dir, map_path);
    auto& places = ctx.state<Places>();
    bool building = false;
    if (state.state == "missing" || state.state == "stale") {
        std::error_code ec;
        // A true from start_background_build settles it. On false the build record and then the
        // lock file are asked, so a build already under way is still reported.
        building = start_background_build(places, map_path, tiles_dir) || places.snapshot().state == "building" ||
                   fs::exists(lock_path(index_path(tiles_dir)), ec);
    }
    // A stale index is still searched while its replacement is being built; only a missing one is
    // skipped, as there is no file to open.
    if (state.state != "missing") {
        for (auto& m : search_index(index_path(tiles_dir), q, hint)) results.push_back(std::move(m));
    }
    // A street is left out when a landmark or place already has its name in search form. The set
    // is not extended in the loop below, so streets are not compared with each other.
    std::set<std::string> names;
    for (const auto& r : results) names.insert(norm(r["name"].get<std::string>()));
    for (auto& s : search_streets(map_path, q, hint)) {
        if (!names.count(norm(s["name"].get<std::string>()))) results.push_back(std::move(s));
    }
    // The cut falls on the end of the list, so streets go first. Three landmarks and eight places
    // make 11, which drops the last place and every street.
    if (results.size() > kMaxResults) results.resize(kMaxResults);
    const auto record = places.snapshot();
    return web::Response::json({{"available", true},
                                {"results", std::move(results)},
                                {"index", state.state},
                                {"building", building},
                                {"progress", {record.done, record.total}}});
}

}  // namespace canvass::places
