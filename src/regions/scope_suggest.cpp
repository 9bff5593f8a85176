/*
 * Works out which region a walklist belongs to from where its doors lie, and lets an admin look at
 * one suggestion or apply many. Doors are read from canvassing.db, counted per ward by PostgreSQL,
 * then added up per constituency and county; the narrowest level holding a large enough share is
 * suggested. When too few doors can be placed, or no shapes are loaded, the walklist's name is
 * read instead. The bulk route first gathers all its suggestions, then writes them in one
 * transaction, leaving out walklists whose stored scope has changed since it was read.
 */
#include "regions/scope_suggest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/text.h"
#include "regions/eligibility.h"
#include "regions/lookups.h"
#include "regions/regions.h"
#include "regions/regions_geo.h"

namespace canvass::regions::geo {
namespace {

using OJson = nlohmann::ordered_json;
using Opt = std::optional<std::string>;

// SQLite lets a column hold values of different types, so a code stored as the integer 47 is
// compared and shown as "47". Only NULL becomes none; an empty text stays empty.
Opt value_text(const sql::Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_real()) return core::py_dumps(Json(v.as_double()));
    return v.as_blob().bytes;
}

// Lets an empty text and NULL count as the same missing code when stored and suggested codes are
// compared.
Opt blank_to_none(const Opt& s) { return s && !s->empty() ? s : std::nullopt; }
OJson opt_json(const Opt& s) { return s ? OJson(*s) : OJson(); }

// Shortest text that reads back as the same double, so a door on a border stays on it.
std::string shortest(double v) {
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
    // `ec` needs no check.
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, p);
}

// Builds a PostgreSQL array literal such as {36.8,37.1}, so that all doors travel in one parameter
// however many there are.
std::string pg_float_array(const std::vector<double>& values) {
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += shortest(values[i]);
    }
    return out + "}";
}

// An ordered tally: entries keep the order they were first added.
template <class Key>
struct Tally {
    // A vector, not a map, because the order of first adding decides ties.
    std::vector<std::pair<Key, std::int64_t>> entries;
    void add(const Key& key, std::int64_t n) {
        for (auto& [k, count] : entries) {
            if (k == key) {
                count += n;
                return;
            }
        }
        entries.emplace_back(key, n);
    }
    // The largest entry; the first added wins a tie.
    const std::pair<Key, std::int64_t>& best() const {
        // Needs at least one entry. suggest_scope calls it only after at least MIN_DOORS doors
        // were placed, which means at least one row was tallied.
        const auto* top = &entries.front();
        for (const auto& e : entries) {
            if (e.second > top->second) top = &e;
        }
        return *top;
    }
};

// Name-based suggestion (forms N and X of the record).
OJson _from_name(sql::Db& db, OJson out, std::int64_t located, std::int64_t total, const std::string& why) {
    // `out` already holds the walklist's id, name, door count and current scope; the suggestion is
    // added to it.
    const auto hint = _name_hint(db, out["name"].is_string() ? Opt(out["name"].get<std::string>()) : std::nullopt);
    if (!hint) {
        // A null level means that neither doors nor name gave a region; auto_scope lists such a
        // walklist as skipped.
        out["scope_level"] = nullptr;
        out["located"] = located;
        // Doors without usable coordinates count as outside: with 10 doors of which 2 are usable,
        // located is 2 and outside is 8.
        out["outside"] = total - located;
        out["reason"] = why;
        return out;
    }
    out["scope_level"] = hint->level;
    out["county_code"] = hint->county_code;
    out["constituency_code"] = opt_json(hint->constituency_code);
    // _name_hint goes no deeper than the constituency, so a name does not yield a ward.
    out["ward_code"] = nullptr;
    out["label"] = _label(db, hint->level, hint->county_code, hint->constituency_code, std::nullopt);
    // No share was measured, and null keeps this apart from a share of zero.
    out["share"] = nullptr;
    out["located"] = located;
    out["outside"] = total - located;
    out["source"] = "name";
    // The sentence is appended directly, so `why` has to end with its own full stop.
    out["reason"] = why + " Read from the walklist's name instead, so check it.";
    return out;
}

// The placement statement: each usable door goes to the covering ward with the lowest code, so
// a door on a border counts once and `located` never exceeds the usable doors.
constexpr const char* kPlaceDoors =
    "WITH pts AS (SELECT ord, ST_SetSRID(ST_MakePoint(x, y), 4326) AS g "
    "FROM unnest($1::float8[], $2::float8[]) WITH ORDINALITY AS u(x, y, ord)), "
    "hit AS (SELECT DISTINCT ON (pts.ord) pts.ord, r.code AS ward, r.parent_code AS con "
    "FROM pts JOIN region_geom r ON r.level = 'ward' AND ST_Covers(r.geom, pts.g) ORDER BY pts.ord, r.code) "
    "SELECT ward, con, count(*)::int AS n FROM hit GROUP BY ward, con ORDER BY min(ord)";

}  // namespace

std::string _label(sql::Db& db, const Opt& scope, const Opt& cty, const Opt& con, const Opt& wrd) {
    // A missing or empty scope reads as national, as it does in suggest_scope.
    if (!scope || scope->empty() || *scope == "national") return "National";
    const Codes codes{cty, con, wrd};
    const auto* code = codes.at(*scope);
    // A scope word without a code slot of its own is shown as it stands.
    if (!code) return *scope;
    const auto names = regions::_names(db, cty, con, wrd);
    const auto* name = names.at(*scope);
    std::string base = "Unknown";
    // The name comes first, then the code, then "Unknown": a county with code 047 and no name is
    // labelled "047 County".
    if (name && *name && !(*name)->empty()) {
        base = **name;
    } else if (*code && !(*code)->empty()) {
        base = **code;
    }
    // Only the county's word is capitalised: "Nairobi County", but "Westlands constituency".
    return *scope == "county" ? base + " County" : base + " " + *scope;
}

std::optional<NameHint> _name_hint(sql::Db& db, const Opt& name) {
    std::vector<std::string> pieces;
    std::string current;
    const std::string text = name.value_or("");
    // Runs of underscores and white space split the name.
    std::size_t i = 0;
    while (i < text.size()) {
        // std::isspace is undefined for negative values, which a plain char can give for bytes
        // beyond ASCII.
        const unsigned char c = text[i];
        if (c == '_' || std::isspace(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // The string was moved from, and clear puts it back into a known empty state.
            current.clear();
            ++i;
            continue;
        }
        current += text[i++];
    }
    if (!current.empty()) pieces.push_back(current);
    if (pieces.empty()) return std::nullopt;
    // Both sides of the comparison go through _norm, so "MURANG'A" in a walklist's name finds a
    // county listed as "Muranga".
    const std::string first = _norm(std::string_view(pieces[0]));
    std::optional<std::string> county;
    for (const auto& row : db.query("SELECT code,name FROM regions WHERE level='county'")) {
        if (_norm(std::string_view(row["name"].as_text())) == first) {
            county = value_text(row["code"]);
            break;
        }
    }
    if (!county) return std::nullopt;
    if (pieces.size() >= 2) {
        // "Nairobi_Westlands_3" is read as county, then constituency; pieces after the second are
        // ignored.
        const std::string second = _norm(std::string_view(pieces[1]));
        std::vector<std::string> matches;
        for (const auto& row :
             db.query("SELECT code,name FROM regions WHERE level='constituency' AND parent_code=?", {*county})) {
            if (_norm(std::string_view(row["name"].as_text())) == second) matches.push_back(*value_text(row["code"]));
        }
        // Exactly one constituency of that county must match. With none, or with two that share a
        // normalised name, the hint stays at the county.
        if (matches.size() == 1) return NameHint{"constituency", *county, matches[0]};
    }
    return NameHint{"county", *county, std::nullopt};
}

std::optional<OJson> suggest_scope(runtime::Context& ctx, sql::Db& db, std::int64_t wid, double min_share) {
    const auto w = db.one("SELECT id,name,scope_level,county_code,constituency_code,ward_code FROM walklists WHERE id=?",
                          {wid});
    // None means only that the walklist does not exist; the other outcomes return an object with a
    // reason.
    if (!w) return std::nullopt;
    std::vector<double> lngs, lats;
    // Doors at 0,0 or outside the Kenya box are treated like doors without coordinates. They are
    // not sent to PostgreSQL but still count in `doors` below.
    for (const auto& d : db.query("SELECT lat, lng FROM addresses WHERE walklist_id=? AND lat IS NOT NULL AND lng IS "
                                  "NOT NULL AND NOT (lat=0 AND lng=0) AND lat BETWEEN ? AND ? AND lng BETWEEN ? AND ?",
                                  {wid, KE_BOX.south, KE_BOX.north, KE_BOX.west, KE_BOX.east})) {
        lats.push_back(d["lat"].as_double());
        lngs.push_back(d["lng"].as_double());
    }
    const std::int64_t doors = db.scalar("SELECT count(*) FROM addresses WHERE walklist_id=?", {wid}).as_int();
    const auto stored_scope = value_text((*w)["scope_level"]);
    // NULL and empty are both read as national, so auto_scope treats such walklists as not yet
    // scoped.
    const std::string current = stored_scope && !stored_scope->empty() ? *stored_scope : "national";
    OJson out;
    out["walklist_id"] = (*w)["id"].as_int();
    out["name"] = opt_json(value_text((*w)["name"]));
    out["doors"] = doors;
    out["current_scope"] = current;
    out["current_label"] = _label(db, current, value_text((*w)["county_code"]), value_text((*w)["constituency_code"]),
                                  value_text((*w)["ward_code"]));
    const auto usable = static_cast<std::int64_t>(lats.size());
    // Tested before the shapes, so a walklist with fewer than three usable doors costs no trip to
    // the platform database.
    if (usable < MIN_DOORS) {
        return _from_name(db, std::move(out), usable, doors, "Not enough doors with coordinates to place it.");
    }
    if (!_loaded(ctx)) {
        return _from_name(db, std::move(out), usable, doors,
                          "Boundary shapes are not loaded, so doors could not be placed in a ward.");
    }
    // Longitudes go first because they are x in the statement. Rows come back in the order of each
    // ward's earliest door, so in the tallies a tie goes to the region met first.
    const auto rows = _pg(ctx).q(kPlaceDoors, {pg_float_array(lngs), pg_float_array(lats)});
    std::int64_t located = 0;
    for (const auto& r : rows) located += r["n"].get<std::int64_t>();
    // Doors can lie in the box and still be in no ward, so the minimum is tested again on those
    // really placed.
    if (located < MIN_DOORS) {
        return _from_name(db, std::move(out), located, doors, "Its doors fall outside every known ward.");
    }
    // region_geom gives a ward's constituency but not its county, which is looked up in the region
    // list.
    std::map<std::string, Opt> county_of;
    for (const auto& r : db.query("SELECT code,parent_code FROM regions WHERE level='constituency'")) {
        county_of[*value_text(r["code"])] = value_text(r["parent_code"]);
    }
    using Key3 = std::array<Opt, 3>;
    Tally<Key3> wards, constituencies, counties;
    for (const auto& r : rows) {
        const Opt ward = r["ward"].is_string() ? Opt(r["ward"].get<std::string>()) : std::nullopt;
        const Opt con = r["con"].is_string() ? Opt(r["con"].get<std::string>()) : std::nullopt;
        Opt county;
        if (con) {
            // A constituency the region list lacks leaves the county none, and its doors are
            // tallied under that empty county.
            if (auto it = county_of.find(*con); it != county_of.end()) county = it->second;
        }
        const auto n = r["n"].get<std::int64_t>();
        // Each key holds the codes above its level too, so the winning entry supplies all the
        // codes to store.
        wards.add({county, con, ward}, n);
        constituencies.add({county, con, std::nullopt}, n);
        counties.add({county, std::nullopt, std::nullopt}, n);
    }
    std::string level = "national";
    Key3 codes{};
    double share = 0.0;
    const std::pair<const char*, const Tally<Key3>*> levels[] = {
        {"ward", &wards}, {"constituency", &constituencies}, {"county", &counties}};
    // Narrowest level first, and the first to reach the minimum wins. Take 20 placed doors, 12 in
    // one ward, 7 in another ward of the same constituency and 1 elsewhere, with a minimum of 0.9:
    // the ward has 0.6 and fails, the constituency has 0.95 and is suggested.
    for (const auto& [name, tally] : levels) {
        const auto& top = tally->best();
        const double s = static_cast<double>(top.second) / static_cast<double>(located);
        if (s >= min_share) {
            level = name;
            codes = top.first;
            share = s;
            break;
        }
    }
    std::string reason;
    if (level == "national") {
        // No level reached the minimum, so the share reported is that of the largest county,
        // showing how far it fell short. The codes stay empty.
        share = static_cast<double>(counties.best().second) / static_cast<double>(located);
        reason = "Doors spread across " + std::to_string(counties.entries.size()) +
                 " counties and no single one holds " + std::to_string(static_cast<std::int64_t>(min_share * 100)) +
                 "% of them.";
    } else {
        reason = std::to_string(static_cast<std::int64_t>(core::round_half_even(share * 100, 0))) + "% of its " +
                 std::to_string(located) + " placed doors are in this " + level + ".";
    }
    out["scope_level"] = level;
    out["county_code"] = opt_json(blank_to_none(codes[0]));
    out["constituency_code"] = opt_json(blank_to_none(codes[1]));
    out["ward_code"] = opt_json(blank_to_none(codes[2]));
    out["label"] = _label(db, level, codes[0], codes[1], codes[2]);
    // Rounded only for the answer; the comparison with the minimum used the full value.
    out["share"] = core::round_half_even(share, 3);
    out["located"] = located;
    // Counted against all doors, so those without usable coordinates are included.
    out["outside"] = doors - located;
    out["spread"] = {{"counties", counties.entries.size()},
                     {"constituencies", constituencies.entries.size()},
                     {"wards", wards.entries.size()}};
    out["source"] = "doors";
    out["reason"] = reason;
    return out;
}

// Both routes ask this before they read their options or open a database.
bool _admin(const web::Request& request) { return regions::_me(request).second; }

namespace {

// The minimum share from a query text or a body value, clamped into [0.5, 1].
double read_share(const std::optional<Json>& value) {
    // An absent value, null, a list, an object or unreadable text leaves the default of 0.9. The
    // value is a fraction, not a percentage: 0.2 is raised to 0.5, and 90 is cut to 1.
    double v = MIN_SHARE;
    if (value) {
        if (value->is_boolean()) {
            v = value->get<bool>() ? 1.0 : 0.0;
        } else if (value->is_number()) {
            v = value->get<double>();
        } else if (value->is_string()) {
            v = core::parse_decimal_strict(core::trim(value->get<std::string>())).value_or(MIN_SHARE);
        }
    }
    // NaN has to go before the clamp: its comparisons are false, so std::max and std::min would
    // hand it through and no share would reach it.
    if (std::isnan(v)) v = MIN_SHARE;
    return std::min(std::max(v, 0.5), 1.0);
}

Opt member_code(const OJson& s, const char* key) {
    auto it = s.find(key);
    // Missing, null and empty all become none, matching blank_to_none on the stored side.
    if (it == s.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// The four scope columns of a walklist as stored.
using StoredScope = std::array<Opt, 4>;
StoredScope stored_scope(sql::Db& db, std::int64_t id) {
    const auto r = db.one("SELECT scope_level,county_code,constituency_code,ward_code FROM walklists WHERE id=?", {id});
    // A walklist that is gone gives four nones. Values are otherwise kept raw, so a change from
    // NULL to an empty text also counts as a change.
    if (!r) return {};
    return {value_text((*r)["scope_level"]), value_text((*r)["county_code"]), value_text((*r)["constituency_code"]),
            value_text((*r)["ward_code"])};
}

struct Update {
    std::int64_t id;
    std::string level;
    Opt county, constituency, ward;
    StoredScope judged;  // what the suggestion was judged against
    // Needed for the skipped entry if the write is dropped.
    OJson name;
};

}  // namespace

web::Response suggest_one(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403, "forbidden");
    const auto arg = request.arg("min_share");
    // The query text is wrapped as a JSON string, so one reader serves this route and the body of
    // auto_scope.
    const double share = read_share(arg ? std::optional<Json>(Json(*arg)) : std::nullopt);
    auto db = regions::_db(ctx.db_path());
    const auto s = suggest_scope(ctx, db, request.int_arg("wid"), share);
    if (!s) return _err("No such walklist", 404, "not_found");
    // Json sorts its keys, so the order in which the suggestion was filled is not kept in the
    // answer.
    return web::Response::json(200, Json(*s));
}

web::Response auto_scope(runtime::Context& ctx, web::Request& request) {
    if (!_admin(request)) return _err("Admin only", 403, "forbidden");
    Json body = Json::object();
    // A body that is missing, unreadable or falsy leaves the empty object: a dry run over all
    // walklists with the default share.
    if (auto parsed = request.json_silent(); parsed && core::truthy(*parsed)) body = *parsed;
    if (!body.is_object()) {
        return _err("Send the auto-scope options as a JSON object, for example {\"apply\": false}.", 400, "bad_request");
    }
    // The contains test comes first because operator[] on a changeable object would insert the
    // missing key as null.
    auto flag = [&](const char* key) { return body.contains(key) && core::truthy(body[key]); };
    const bool apply = flag("apply");
    const bool include_scoped = flag("include_scoped");
    const double share = read_share(body.contains("min_share") ? std::optional<Json>(body["min_share"]) : std::nullopt);

    auto db = regions::_db(ctx.db_path());
    std::vector<std::int64_t> ids;
    // A campaign_id that core::truthy turns down counts as not given, so the run then covers all
    // walklists, not none.
    if (flag("campaign_id")) {
        const Json& cid = body["campaign_id"];
        // The value is bound with the type it had in the JSON; null was already turned away above,
        // and lists and objects are refused.
        sql::Value param;
        if (cid.is_string()) {
            param = cid.get<std::string>();
        } else if (cid.is_number_integer() || cid.is_number_unsigned()) {
            param = cid.get<std::int64_t>();
        } else if (cid.is_number_float()) {
            param = cid.get<double>();
        } else if (cid.is_boolean()) {
            param = cid.get<bool>();
        } else {
            return _err("Send campaign_id as a number or a text.", 400, "bad_request");
        }
        for (const auto& r : db.query("SELECT id FROM walklists WHERE campaign_id=?", {param})) ids.push_back(r["id"].as_int());
    } else {
        // In the order they were made: left to itself, SQLite may read the ids from the index of
        // typed ids, which would hand the walklists out in a random order.
        for (const auto& r : db.query("SELECT id FROM walklists ORDER BY id")) ids.push_back(r["id"].as_int());
    }

    // Every suggestion and comparison is made with no write open; the updates follow in one
    // short transaction, so knocks never wait on the platform database's statements.
    OJson changes = OJson::array(), skipped = OJson::array();
    std::int64_t unchanged = 0;
    std::vector<Update> updates;
    const bool loaded_list = apply && regions::has_reference(db);
    for (const auto id : ids) {
        // Read before the suggestion is made, so that a change arriving while it is worked out is
        // noticed at write time. Read afterwards, that change would pass for the judged state and
        // be overwritten.
        const StoredScope judged = apply ? stored_scope(db, id) : StoredScope{};
        const auto s = suggest_scope(ctx, db, id, share);
        if (!s) continue;  // removed while the run went on
        if ((*s)["scope_level"].is_null()) {
            skipped.push_back({{"id", id}, {"name", (*s)["name"]}, {"reason", (*s)["reason"]}});
            continue;
        }
        const std::string level = (*s)["scope_level"].get<std::string>();
        // Walklists with a scope of their own are left alone and counted as unchanged unless the
        // request asks for them.
        if ((*s)["current_scope"] != "national" && !include_scoped) {
            ++unchanged;
            continue;
        }
        if ((*s)["current_scope"] == level) {
            bool same = true;
            for (const char* col : {"county_code", "constituency_code", "ward_code"}) {
                // The same level is not enough: a walklist set to one ward may be suggested for
                // another, so all three codes must agree as well.
                const auto stored = blank_to_none(value_text(
                    db.scalar(std::string("SELECT ") + col + " FROM walklists WHERE id=?", {id})));
                if (stored != member_code(*s, col)) {
                    same = false;
                    break;
                }
            }
            if (same) {
                ++unchanged;
                continue;
            }
        }
        const Opt county = member_code(*s, "county_code"), con = member_code(*s, "constituency_code"),
                  ward = member_code(*s, "ward_code");
        // These checks belong to applying alone; a dry run lists the suggestion without them.
        if (apply) {
            if (loaded_list && level == "ward") {
                if (auto bad = regions::chain_ok(db, county, con, ward)) {
                    skipped.push_back({{"id", id}, {"name", (*s)["name"]}, {"reason", *bad}});
                    continue;
                }
            }
            // A suggestion without a code at its own level (doors whose constituency the region
            // list lacks roll up into a county without a code) would store a scope nobody matches.
            const Opt& own = level == "county" ? county : level == "constituency" ? con : ward;
            // For national, `own` falls through to the ward code, which is none, so the level has
            // to be tested first.
            if (level != "national" && !own) {
                skipped.push_back({{"id", id},
                                   {"name", (*s)["name"]},
                                   {"reason", "No code is known for the suggested region, so it was not applied."}});
                continue;
            }
            updates.push_back({id, level, county, con, ward, judged, (*s)["name"]});
        }
        OJson change;
        for (const char* key : {"walklist_id", "name", "doors", "current_label", "scope_level", "label", "share",
                                "located", "outside", "source", "reason"}) {
            // A key the suggestion lacks is written as null, so every change has the same set of
            // keys.
            change[key] = s->contains(key) ? (*s)[key] : OJson();
        }
        changes.push_back(std::move(change));
    }
    if (apply && !updates.empty()) {
        // A scope that another admin set while the suggestions were made is theirs: it is kept.
        std::set<std::int64_t> kept;
        // Takes SQLite's write lock at the start, so no other connection can alter a scope between
        // the comparison and the update.
        db.begin_immediate();
        for (const auto& u : updates) {
            if (stored_scope(db, u.id) != u.judged) {
                kept.insert(u.id);
                skipped.push_back({{"id", u.id},
                                   {"name", u.name},
                                   {"reason", "Its scope was changed while the run went on, so it was left as it is."}});
                continue;
            }
            // All four columns are written together, so no code of the former scope is left beside
            // the new level.
            db.execute("UPDATE walklists SET scope_level=?,county_code=?,constituency_code=?,ward_code=? WHERE id=?",
                       {u.level, u.county, u.constituency, u.ward, u.id});
        }
        db.commit();
        if (!kept.empty()) {
            OJson written = OJson::array();
            for (auto& c : changes) {
                // The changes were listed before the write, so those that were not written are
                // taken out again.
                if (!kept.count(c["walklist_id"].get<std::int64_t>())) written.push_back(std::move(c));
            }
            changes = std::move(written);
        }
    }
    OJson answer;
    // Repeats what was asked for, not whether rows were written: it can be true with an empty list
    // of changes.
    answer["applied"] = apply;
    answer["changes"] = changes;
    answer["unchanged"] = unchanged;
    answer["skipped"] = skipped;
    // The value after clamping, so the caller sees the minimum that was really used.
    answer["min_share"] = share;
    return web::Response::json(200, Json(answer));
}

}  // namespace canvass::regions::geo
