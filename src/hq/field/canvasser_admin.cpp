/*
 * Answers the admin requests that list canvassers, create them, switch them on or off and give
 * them a new password. The list comes from the platform's field_canvassers table, while changes go
 * to the database of the account's station. For an existing account _cv_home uses the platform
 * copy to find the station, then reads the account there. After creating or switching an account
 * the roster is copied back to the platform, so an account not yet copied cannot be found by the
 * routes that take a tid.
 */
#include "hq/field/canvasser_admin.h"

#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "runtime/context.h"
#include "hq/admin_ingest/roster.h"
#include "hq/field/sign_in.h"
#include "platform/database/platform_db.h"
#include "sql/pg.h"

namespace canvass::store::field {
namespace {

// Counted after trimming and by character, not byte: "naïve1" has 6 code points in 7 UTF-8 bytes
// and is long enough. The account functions have no such check, so each route that takes a
// password applies it.
constexpr std::size_t kMinPassword = 6;  // code points

Platform& ready_platform(runtime::Context& ctx) {
    if (!ctx.platform) throw PlatformUnavailable();
    ctx.platform->platform_ready();
    return *ctx.platform;
}

// The admin copy follows at once when it can; otherwise its next sweep brings it up to date.
void copy_roster(runtime::Context& ctx, const StationRow& row) {
    // The station's database has already been changed when this runs. Letting an error out would
    // report failure for a change that stands, and a repeated create would then be refused because
    // the username is taken.
    try {
        admin_ingest::replicate_roster(ctx, row, false);
    } catch (const std::exception& e) {
        ctx.log_every().warning("roster-copy:" + row.station_tid,
                                "[field] the roster of station " + row.code + " was not copied now: " + e.what());
    } catch (...) {
    }
}

// An empty text counts as not given, so create falls back to the station's campaign or leaves the
// region code NULL.
std::optional<std::string> code_arg(const Json& body, const char* name) {
    auto v = body_member(body, name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

AccountHome _cv_home(runtime::Context& ctx, const std::string& tid) {
    Platform& platform = ready_platform(ctx);
    // A tid that fails this test cannot match a row in the copy, so it is answered as unknown
    // without sending the query.
    if (!sql::pg_text_can_match(tid)) throw Deny("Unknown canvasser", 404);
    const auto copied = platform.q1("SELECT station_tid FROM field_canvassers WHERE canvasser_tid = $1 LIMIT 1", {tid});
    if (!copied || !(*copied)["station_tid"].is_string()) throw Deny("Unknown canvasser", 404);
    auto& reg = ctx.state<Registry>();
    auto row = reg.get_by_tid((*copied)["station_tid"].get<std::string>());
    if (!row) throw Deny("Unknown canvasser", 404);
    auto db = reg.db_for(*row);
    // The copy only says which station to look in. The station's own row decides whether the
    // account exists, since the copy can lag behind it.
    auto account = get(*db, tid);
    if (!account) throw Deny("Unknown canvasser", 404);
    return {std::move(*row), std::move(db), std::move(*account)};
}

web::Response canvassers(runtime::Context& ctx, web::Request& request) {
    _need(request, {"admin"});
    std::optional<StationRow> station;
    if (const auto ref = request.arg("station"); ref && !ref->empty()) station = ctx.state<Registry>().resolve(*ref);
    if (!ctx.platform) throw PlatformUnavailable();
    std::string sql =
        "SELECT canvasser_tid, username, full_name, campaign_tid, station_tid, ward_code, active, "
        "extract(epoch FROM received_at)::float8 AS received_epoch FROM field_canvassers";
    sql::PgParams args;
    // $1 stands in the text only when its value is bound; without a station the list covers every
    // station.
    if (station) {
        sql += " WHERE station_tid = $1";
        args.emplace_back(station->station_tid);
    }
    sql += " ORDER BY full_name";
    Json out = Json::array();
    for (auto& r : ctx.platform->q(sql, args)) {
        const Json epoch = r["received_epoch"];
        r.erase("received_epoch");
        // The time is read as epoch seconds and leaves as an HTTP date under received_at: 0
        // becomes "Thu, 01 Jan 1970 00:00:00 GMT". A row without a time gets null.
        r["received_at"] = epoch.is_number() ? Json(core::format_imf_fixdate(epoch.get<double>())) : Json(nullptr);
        out.push_back(std::move(r));
    }
    return web::Response::json(out);
}

web::Response create_canvasser(runtime::Context& ctx, web::Request& request) {
    _need(request, {"admin"});
    // Done before anything is written, so a platform that is not available refuses the request
    // while no account has been created yet.
    ready_platform(ctx);
    const Json body = _object_body(request);
    const std::string username = core::trim(body_text(body, "username"));
    const std::string password = core::trim(body_text(body, "password"));
    const std::string full_name = core::trim(body_text(body, "full_name"));
    // These are the trimmed values, so blanks cannot fill up a short password: "  abcde " counts
    // as 5 and is refused.
    if (username.empty() || core::code_points(password) < kMinPassword || full_name.empty())
        throw Deny("username, full_name and a password of at least 6 characters are required", 400);
    const auto station_member = body.find("station");
    if (station_member == body.end() || ::canvass::field::is_blank(*station_member))
        throw Deny("Name the station this canvasser works in (\"station\": <code>).", 400);
    auto& reg = ctx.state<Registry>();
    const auto row = reg.resolve(body_text(body, "station"));
    if (!row) throw Deny("Unknown polling station", 404);
    std::string tid;
    try {
        tid = create(reg, ctx.clock(), *row, username, password, full_name,
                     CreateOptions{.campaign_tid = code_arg(body, "campaign_tid"),
                                   .county_code = code_arg(body, "county_code"),
                                   .constituency_code = code_arg(body, "constituency_code"),
                                   .ward_code = code_arg(body, "ward_code")});
    } catch (const Taken&) {
        throw Deny("That username is taken.", 409);
    }
    copy_roster(ctx, *row);
    return web::Response::json(201, Json{{"canvasser_tid", tid}});
}

web::Response canvasser_active(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    _need(request, {"admin"});
    const Json body = _object_body(request);
    const auto it = body.find("active");
    constexpr const char* kSay = "Say whether the account should be active (\"active\": true or false).";
    // A text would count as on whatever it says ("false" included): only true, false, a number
    // or null are taken.
    if (it == body.end() || !(it->is_boolean() || it->is_number() || it->is_null())) throw Deny(kSay, 400);
    // false switches the account off and true switches it on; the answer repeats the resulting
    // boolean, not the value sent.
    const bool active = !::canvass::field::is_blank(*it);
    auto home = _cv_home(ctx, tid);
    deactivate(*home.db, ctx.clock(), tid, active);
    copy_roster(ctx, home.row);
    return web::Response::json(Json{{"ok", true}, {"active", active}});
}

// Checks the length before looking for the account, so a short password costs no database work.
// There is no copy_roster here, because set_password changes only the hash and updated_at.
web::Response canvasser_password(runtime::Context& ctx, web::Request& request, const std::string& tid) {
    _need(request, {"admin"});
    const Json body = _object_body(request);
    const std::string password = core::trim(body_text(body, "password"));
    if (core::code_points(password) < kMinPassword) throw Deny("Password must be at least 6 characters", 400);
    auto home = _cv_home(ctx, tid);
    set_password(*home.db, ctx.clock(), tid, password);
    return web::Response::json(Json{{"ok", true}});
}

}  // namespace canvass::store::field
