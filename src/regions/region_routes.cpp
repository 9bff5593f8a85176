/*
 * Serves the region routes: open lists for choosing a region, and edits of the region held by a
 * canvasser or a walklist. The edits share one path: check who is signed in, read the body, reduce
 * the codes to trimmed text with _read_codes, refuse missing codes, and only then open the
 * database, check the codes against the list if one is loaded, write and commit. A canvasser's own
 * edit also obeys the lock and so runs its test and update under one write lock. regions_bp ties
 * the handlers to their paths.
 */
#include "regions/region_routes.h"

#include <optional>
#include <string_view>

#include "core/json_text.h"
#include "core/text.h"
#include "regions/eligibility.h"
#include "regions/lookups.h"
#include "regions/reference_load.h"
#include "regions/regions.h"
#include "sql/row_json.h"

namespace canvass::regions {
namespace {

using nlohmann::json;

// Every code ends up as text, so 47 sent as a number and "47" sent as a string reach the queries
// as the same value.
std::string code_text(const json& v) {
    if (!core::truthy(v)) return "";
    switch (v.type()) {
        case json::value_t::string: return core::trim(v.get<std::string>());
        case json::value_t::boolean: return "True";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return v.dump();
        case json::value_t::number_float: return core::trim(core::py_dumps(v));
        default: return core::trim(v.dump());
    }
}

// The body as a JSON object: a missing or unusable body, or a false-like value, is an empty
// object; anything else that is not an object is refused.
std::optional<json> read_body(const web::Request& request) {
    auto parsed = request.json_silent();
    if (!parsed || !core::truthy(*parsed)) return json::object();
    if (!parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

web::Response not_an_object() { return web::Response::error(400, "Send the region as a JSON object."); }

// Turns an unused walklist level into no value, so that it is not stored as empty text.
std::optional<std::string> opt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

// ---- The three open lists ------------------------------------------------------------------

web::Response region_list(runtime::Context& ctx, const std::string& sql, const std::optional<std::string>& parent) {
    auto db = _db(ctx.db_path());
    // An unloaded list gets its own 503, which lets a caller tell it from a parent with no
    // entries; that one answers 200 with an empty array.
    if (!has_reference(db)) return _err("Region list not loaded yet", 503, "no_reference");
    json out = json::array();
    // The number of bound values has to match the "?" marks in `sql`: none for counties, one for
    // the two lists that have a parent.
    for (const auto& row : db.query(sql, parent ? sql::Params{*parent} : sql::Params{})) {
        out.push_back({{"code", sql::value_json(row["code"])}, {"name", sql::value_json(row["name"])}});
    }
    return web::Response::json(200, out);
}

// ---- The canvasser's own region ------------------------------------------------------------

const char* const kSignIn = "Sign in as a canvasser";
const char* const kIncomplete = "Choose a county, a constituency and a ward";

web::Response get_my_region(runtime::Context& ctx, web::Request& request) {
    const auto me = _me(request).first;
    if (!me) return _err(kSignIn, 403);
    auto db = _db(ctx.db_path());
    const auto row = db.one("SELECT * FROM canvassers WHERE id=?", {*me});
    if (!row) return _err("No such canvasser", 404);
    json out = region_dict(db, *row);
    // Added here and not in region_dict, so the answers to the two PUT routes do not carry it.
    out["required"] = required_mode();
    return web::Response::json(200, out);
}

bool complete(const Codes& c) {
    return c.county && !c.county->empty() && c.constituency && !c.constituency->empty() && c.ward &&
           !c.ward->empty();
}

web::Response set_my_region(runtime::Context& ctx, web::Request& request) {
    const auto me = _me(request).first;
    if (!me) return _err(kSignIn, 403);
    const auto body = read_body(request);
    if (!body) return not_an_object();
    const auto [county, constituency, ward] = _read_codes(*body);
    if (county.empty() || constituency.empty() || ward.empty()) return _err(kIncomplete, 400, "region_incomplete");
    auto db = _db(ctx.db_path());
    // The lock test and the change in one write transaction: a first result committed after the
    // test could otherwise lock the region and still see it changed. A refusal closes it unwritten.
    db.begin_immediate();
    const auto row = db.one("SELECT * FROM canvassers WHERE id=?", {*me});
    if (!row) return _err("No such canvasser", 404);
    const auto& locked = (*row)["region_locked_at"];
    // The lock binds only a complete region: a canvasser whose locked row still lacks, say, its
    // ward code can fill it in.
    if (complete(_cv_codes(*row)) && !locked.is_null() && !(locked.is_text() && locked.as_text().empty())) {
        return _err("Your region is locked because you have already recorded results. Ask an admin to change it.",
                    409, "region_locked");
    }
    // Without a loaded list there is nothing to check against, so the codes are stored as sent.
    if (has_reference(db)) {
        if (auto bad = chain_ok(db, county, constituency, ward)) return _err(*bad, 400, "region_invalid");
    }
    db.execute("UPDATE canvassers SET county_code=?,constituency_code=?,ward_code=?,region_set_at=? WHERE id=?",
               {county, constituency, ward, _now(ctx.clock()), *me});
    db.commit();
    // Read again after the commit, so the answer shows the row as stored, with its new set time
    // and names.
    return web::Response::json(200, region_dict(db, *db.one("SELECT * FROM canvassers WHERE id=?", {*me})));
}

// ---- The admin's edits ---------------------------------------------------------------------

web::Response admin_set_region(runtime::Context& ctx, web::Request& request) {
    if (!_me(request).second) return _err("Admin only", 403);
    const auto body = read_body(request);
    if (!body) return not_an_object();
    const auto [county, constituency, ward] = _read_codes(*body);
    if (county.empty() || constituency.empty() || ward.empty()) return _err(kIncomplete, 400, "region_incomplete");
    // The name must match the `<int:cid>` part of the path given in regions_bp.
    const std::int64_t cid = request.int_arg("cid");
    auto db = _db(ctx.db_path());
    if (!db.one("SELECT 1 FROM canvassers WHERE id=?", {cid})) return _err("No such canvasser", 404);
    if (has_reference(db)) {
        if (auto bad = chain_ok(db, county, constituency, ward)) return _err(*bad, 400, "region_invalid");
    }
    // This edit does not test the lock. Unless `unlock` is true-like it also leaves the lock in
    // place, so an admin can correct a locked region without opening it to the canvasser again.
    const bool unlock = body->contains("unlock") && core::truthy((*body)["unlock"]);
    db.execute(
        "UPDATE canvassers SET county_code=?, constituency_code=?, ward_code=?, region_set_at=?,\n"
        "region_locked_at=CASE WHEN ? THEN NULL ELSE region_locked_at END WHERE id=?",
        {county, constituency, ward, _now(ctx.clock()), unlock ? 1 : 0, cid});
    db.commit();
    return web::Response::json(200, region_dict(db, *db.one("SELECT * FROM canvassers WHERE id=?", {cid})));
}

// "county", "county › constituency", "county › constituency › ward" for 1, 2, 3 levels.
std::string level_chain(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " › " : "") + std::string(LEVELS[i]);
    return out;
}

web::Response set_walklist_region(runtime::Context& ctx, web::Request& request) {
    if (!_me(request).second) return _err("Admin only", 403);
    const auto body = read_body(request);
    if (!body) return not_an_object();
    // A missing or false-like scope_level means national, so an empty body turns the walklist
    // national and clears its three codes.
    std::string scope = "national";
    if (auto it = body->find("scope_level"); it != body->end() && core::truthy(*it)) {
        // A true-like value that is not text, such as 5, becomes "?", which matches no scope and
        // ends in the 400 below.
        scope = it->is_string() ? _norm(it->get<std::string>()) : std::string("?");
        if (scope.empty()) scope = "national";
    }
    // Holds the position plus one, so that 0 can mean "not found". "constituency" sits at index 2
    // and gives 3, and the subtraction below makes that 2, the number of codes it needs. This
    // relies on SCOPES running from national down to ward.
    std::size_t needed = 0;
    for (std::size_t i = 0; i < SCOPES.size(); ++i) {
        if (SCOPES[i] == scope) needed = i + 1;
    }
    if (needed == 0) return _err("scope_level must be national, county, constituency or ward", 400);
    needed -= 1;  // national needs none, county one, constituency two, ward three
    auto codes = _read_codes(*body);
    for (std::size_t i = 0; i < needed; ++i) {
        if (codes[i].empty()) {
            return _err("A " + scope + " walklist needs its " + level_chain(needed) + " codes", 400,
                        "region_incomplete");
        }
    }
    // Codes below the scope are dropped without an error: a county walklist sent with a ward code
    // keeps only its county.
    for (std::size_t i = needed; i < codes.size(); ++i) codes[i].clear();
    const std::int64_t wid = request.int_arg("wid");
    auto db = _db(ctx.db_path());
    if (!db.one("SELECT 1 FROM walklists WHERE id=?", {wid})) return _err("No such walklist", 404);
    if (scope != "national" && has_reference(db)) {
        std::optional<std::string> bad;
        // chain_ok demands all three levels, so the two wider scopes need queries of their own.
        // For a constituency one query on the pair is enough; an unknown county is then reported
        // as a constituency outside that county.
        if (scope == "county") {
            if (!db.one("SELECT 1 FROM regions WHERE level='county' AND code=?", {codes[0]})) bad = "unknown county";
        } else if (scope == "constituency") {
            if (!db.one("SELECT 1 FROM regions WHERE level='constituency' AND code=? AND parent_code=?",
                        {codes[1], codes[0]})) {
                bad = "that constituency is not in that county";
            }
        } else {
            bad = chain_ok(db, codes[0], codes[1], codes[2]);
        }
        if (bad) return _err(*bad, 400, "region_invalid");
    }
    db.execute("UPDATE walklists SET scope_level=?,county_code=?,constituency_code=?,ward_code=? WHERE id=?",
               {scope, opt(codes[0]), opt(codes[1]), opt(codes[2]), wid});
    db.commit();
    return web::Response::json(200, {{"ok", true}, {"scope_level", scope}});
}

}  // namespace

std::array<std::string, 3> _read_codes(const nlohmann::json& body) {
    std::array<std::string, 3> out;
    if (!body.is_object()) return out;
    // The order is part of the result: callers unpack it as county, constituency, ward, and
    // set_walklist_region indexes it by level. An absent key leaves its place as "".
    const char* keys[] = {"county_code", "constituency_code", "ward_code"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (auto it = body.find(keys[i]); it != body.end()) out[i] = code_text(*it);
    }
    return out;
}

web::RouteGroup regions_bp(runtime::Context& ctx) {
    web::RouteGroup bp("regions", "/api");
    // The handlers keep this pointer, so the context must outlive the route group.
    auto* c = &ctx;
    bp.get("/regions/counties", [c](web::Request&) {
        return region_list(*c, "SELECT code,name FROM regions WHERE level='county' ORDER BY name", std::nullopt);
    });
    // A missing county_code is looked up as empty text and is not refused as a bad request.
    bp.get("/regions/constituencies", [c](web::Request& r) {
        return region_list(*c, "SELECT code,name FROM regions WHERE level='constituency' AND parent_code=? ORDER BY name",
                           r.arg("county_code").value_or(""));
    });
    bp.get("/regions/wards", [c](web::Request& r) {
        return region_list(*c, "SELECT code,name FROM regions WHERE level='ward' AND parent_code=? ORDER BY name",
                           r.arg("constituency_code").value_or(""));
    });
    bp.route("/canvasser/region", {"GET"}, [c](web::Request& r) { return get_my_region(*c, r); }, "get_my_region");
    bp.route("/canvasser/region", {"PUT"}, [c](web::Request& r) { return set_my_region(*c, r); }, "set_my_region");
    bp.route("/canvassers/<int:cid>/region", {"PUT"}, [c](web::Request& r) { return admin_set_region(*c, r); },
             "admin_set_region");
    bp.route("/walklists/<int:wid>/region", {"PUT"}, [c](web::Request& r) { return set_walklist_region(*c, r); },
             "set_walklist_region");
    bp.route("/admin/regions/sync", {"POST"}, [c](web::Request& r) { return sync_from_urnwell(*c, r); },
             "sync_from_urnwell");
    return bp;
}

}  // namespace canvass::regions
