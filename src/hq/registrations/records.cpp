// What the registration routes share: the limiter state, the per-station username choice, the
// applicant's view of a row and the loading of one row.
#include "core/text.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "platform/database/platform_db.h"
#include "sql/pg.h"
#include "hq/registrations/registrations.h"

namespace canvass::store {
// A value that is not a string, such as a count, also comes back as "", so numeric columns must be
// read from the row directly.
std::string _row_text(const sql::PgRow& row, const char* column) {
    auto it = row.find(column);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}


RegistrationsState& _HITS(runtime::Context& ctx) {
    if (auto* s = ctx.find_state<RegistrationsState>()) return *s;
    return ctx.emplace_state<RegistrationsState>();
}


// Nothing is reserved: the name is free only at the moment of the two lookups. register_ relies on
// its insert failing when another request stores the same name first.
std::string _username(runtime::Context& ctx, const StationRow& row, const std::string& code, const std::string& name) {
    auto db = ctx.state<Registry>().db_for(row);
    if (!ctx.platform) throw PlatformUnavailable();
    auto& platform = *ctx.platform;
    const std::string base = core::username_base(name, USERNAME_BASE_CUT);
    for (int n = 1; n <= USERNAME_CANDIDATES; ++n) {
        // The number is added after the cut, so a candidate can be longer than USERNAME_BASE_CUT:
        // base "abc" gives "abc", then "abc_2".
        const std::string candidate = n == 1 ? base : base + "_" + std::to_string(n);
        if (db->one("SELECT 1 FROM canvassers WHERE username = ?", {candidate})) continue;
        if (platform.q1("SELECT 1 FROM registrations WHERE username = $1 AND coalesce(station_code,'') = $2",
                        {candidate, code}))
            continue;
        return candidate;
    }
    throw std::runtime_error("could not allocate a username");
}

// Members are picked by name because callers pass whole rows, pass_hash included. A missing column
// becomes null.
Json _public(const sql::PgRow& row) {
    const auto member = [&](const char* column) {
        auto it = row.find(column);
        return it == row.end() ? Json(nullptr) : *it;
    };
    Json out{{"registration_tid", member("registration_tid")},
             {"status", member("status")},
             {"username", member("username")},
             {"station", member("station_code")}};
    if (_row_text(row, "status") == "rejected") out["reason"] = _row_text(row, "reject_reason");
    return out;
}

// approve and reject use ctx.platform directly later on; that works because their _load has
// already passed through here.
Platform& _platform(runtime::Context& ctx) {
    if (!ctx.platform) throw PlatformUnavailable();
    ctx.platform->platform_ready();
    return *ctx.platform;
}

// The row is read without a lock, so its status may be out of date by the time it is used; approve
// reads it again under FOR UPDATE.
sql::PgRow _load(runtime::Context& ctx, const std::string& registration_tid) {
    Platform& platform = _platform(ctx);
    // An identifier that fails this test gets the same 404 as an unknown one, without a query.
    if (!sql::pg_text_can_match(registration_tid)) throw field::Deny("Unknown registration", 404);
    auto row = platform.q1("SELECT * FROM registrations WHERE registration_tid = $1", {registration_tid});
    if (!row) throw field::Deny("Unknown registration", 404);
    return std::move(*row);
}

}  // namespace canvass::store
