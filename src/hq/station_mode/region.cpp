// My Region in station mode: the caller's county, constituency and ward on his station row,
// checked against the reference region list and locked once he has recorded results.
#include "regions/eligibility.h"
#include "regions/lookups.h"
#include "regions/region_routes.h"
#include "runtime/context.h"
#include "runtime/local_db.h"
#include "hq/field/frame.h"
#include "hq/station_mode/compat.h"

namespace canvass::store::station_mode {
namespace {

std::optional<std::string> region_code_of(const field::Account& c, const char* column) {
    return field::text_of(c, column);
}

// An empty code counts as not set, just like null, so a county and a constituency with an empty
// ward are not complete.
bool region_complete(const std::optional<std::string>& a, const std::optional<std::string>& b,
                     const std::optional<std::string>& c) {
    return a && !a->empty() && b && !b->empty() && c && !c->empty();
}

// Reads a code from a raw row inside the transaction. A code stored as an integer counts as set: 7
// becomes "7".
std::optional<std::string> region_text(const sql::Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_int()) return std::to_string(v.as_int());
    return std::nullopt;
}

// Null when not set. Accounts made before empty codes were stored as NULL hold '' for "not set":
// they read the same.
Json region_value(const field::Account& c, const char* column) {
    // A column missing from the account reads as null, like a stored null. Integers stay numbers
    // in the answer instead of becoming text.
    auto it = c.find(column);
    if (it == c.end() || it->second.is_null()) return nullptr;
    if (it->second.is_text()) return it->second.as_text().empty() ? Json(nullptr) : Json(it->second.as_text());
    if (it->second.is_int()) return it->second.as_int();
    return nullptr;
}

}  // namespace

Json _region_names(runtime::Context& ctx, const std::optional<std::string>& county,
                   const std::optional<std::string>& constituency, const std::optional<std::string>& ward) {
    sql::Db db = runtime::get_db(ctx.db_path());  // a failure to open passes
    // Only the lookup is covered: an error there costs the names, and the rest of the region
    // answer still goes out.
    try {
        return regions::_names(db, county, constituency, ward).to_json();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Describes the account row it is given and does not read the station database itself, so after a
// change the caller must pass a row that was read again.
Json _region_dict(runtime::Context& ctx, const field::Account& c) {
    const auto county = region_code_of(c, "county_code"), constituency = region_code_of(c, "constituency_code"),
               ward = region_code_of(c, "ward_code");
    // Stays false when the mode cannot be determined, so that error does not cost the caller the
    // region answer.
    Json required = false;
    try {
        required = regions::required_mode();
    } catch (const std::exception&) {
    }
    // Reports only whether the lock stamp is set. region_put decides on a refusal from the stored
    // codes and results, not from this column.
    const auto locked = c.find("region_locked_at");
    return Json{{"county_code", region_value(c, "county_code")},
                {"constituency_code", region_value(c, "constituency_code")},
                {"ward_code", region_value(c, "ward_code")},
                {"names", _region_names(ctx, county, constituency, ward)},
                {"complete", region_complete(county, constituency, ward)},
                {"locked", locked != c.end() && !locked->second.is_null()},
                {"set_at", region_value(c, "region_set_at")},
                {"required", required}};
}

web::Response region_get(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    return web::Response::json(_region_dict(ctx, caller.me));
}

// Checks the codes for presence, then tests the lock, checks the reference list and stores, all
// inside one transaction callback. The answers are built after the callback has ended.
web::Response region_put(runtime::Context& ctx, web::Request& request, PathId) {
    Caller caller = _me(ctx, request);
    const auto [county, constituency, ward] = regions::_read_codes(field::_object_body(request));
    // All three codes are required, so a partial region is never stored through this call.
    if (county.empty() || constituency.empty() || ward.empty())
        return _no("Choose a county, a constituency and a ward", 400, {{"code", "region_incomplete"}});
    const std::string tid = field::text_of(caller.me, "canvasser_tid").value_or("");
    // These two carry the outcome out of the callback, where a return ends only the callback and
    // not the request. Both early returns happen before anything is written.
    bool refused = false;
    std::optional<std::string> invalid;
    // The lock test, the store and the stamp in one transaction: two changes racing after
    // results cannot both pass the test. A locked region is refused whatever codes are sent, so
    // the reference check (read only) comes after the lock test.
    caller.db->transaction([&](StationTx& tx) {
        // The codes are read again here because caller.me was loaded before the transaction began
        // and may be out of date. With no row, was_complete stays false.
        const auto now = tx.execute("SELECT county_code, constituency_code, ward_code FROM canvassers "
                                    "WHERE canvasser_tid = ?",
                                    {tid});
        bool was_complete = false;
        if (!now.rows.empty()) {
            const Row& r = now.rows.front();
            was_complete = region_complete(region_text(r["county_code"]), region_text(r["constituency_code"]),
                                           region_text(r["ward_code"]));
        }
        const bool has_results =
            !tx.execute("SELECT 1 FROM canvass_results WHERE canvasser_tid = ? LIMIT 1", {tid}).rows.empty();
        // Both conditions are needed. A canvasser with results but an incomplete region can still
        // fill it in, and one with a complete region but no results can still change it.
        if (was_complete && has_results) {
            refused = true;
            return;
        }
        {
            sql::Db ref = runtime::get_db(ctx.db_path());
            // When the list holds no reference data the chain check is skipped and the codes go on
            // to the store. Otherwise a value in `invalid` is the message for the refusal.
            if (regions::has_reference(ref)) invalid = regions::chain_ok(ref, county, constituency, ward);
        }
        if (invalid) return;
        const auto [sql, args] = field::set_region_statement(ctx.clock(), tid, county, constituency, ward);
        tx.execute(sql, args);
        // Results at this point mean the earlier region was incomplete, so this store completes it
        // and the stamp goes with it. COALESCE keeps a stamp that is already there; a new one is
        // in UTC.
        if (has_results)
            tx.execute("UPDATE canvassers SET region_locked_at = COALESCE(region_locked_at, "
                       "strftime('%Y-%m-%d %H:%M:%S', 'now')) WHERE canvasser_tid = ?",
                       {tid});
    });
    if (refused)
        return _no("Your region is locked because you have already recorded results. Ask an admin to change it.", 409,
                   {{"code", "region_locked"}});
    if (invalid) return _no(*invalid, 400, {{"code", "region_invalid"}});
    // caller.me still holds the codes from before the update, so the row is fetched again. The
    // older copy serves only if the row can no longer be found.
    const auto row = field::get(*caller.db, tid);
    return web::Response::json(_region_dict(ctx, row ? *row : caller.me));
}

}  // namespace canvass::store::station_mode
