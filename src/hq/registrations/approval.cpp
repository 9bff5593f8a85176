// The admins' side: the list of applications, approval into a station's own database and
// rejection with a reason.
#include "core/timefmt.h"
#include "runtime/context.h"
#include "hq/admin_ingest/roster.h"
#include "hq/field/canvasser_accounts.h"
#include "hq/field/frame.h"
#include "hq/field/sign_in.h"
#include "platform/database/platform_db.h"
#include "hq/registrations/registrations.h"

namespace canvass::store {
namespace {

using field::Deny;

constexpr const char* kWasRejected = "This registration was rejected. Ask the person to register again.";
constexpr const char* kAlreadyApproved = "Already approved. Switch the account off instead.";

// The listed members, in their order; never the hash, the install or the region codes.
constexpr std::array<std::string_view, 15> kAdminCols = {
    "registration_tid", "username",   "full_name",   "phone",      "id_number",
    "region",           "constituency", "locality",  "station_code", "status",
    "reject_reason",    "created_at", "decided_at",  "decided_by", "canvasser_tid"};

std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The deciding admin: the session's admin_tid, none when it carries none.
std::optional<std::string> decider(const web::Request& request) {
    return unless_empty(field::_session_text(request, "admin_tid"));
}

std::string name_taken(const std::string& username, const std::string& code) {
    return "The username '" + username + "' already exists in " + code +
           ". Reject this one and ask the person to register again.";
}

Json already_answer(const std::string& canvasser_tid, const std::string& code) {
    return Json{{"ok", true}, {"canvasser_tid", canvasser_tid}, {"station", code}, {"already", true}};
}

// The account of registration r in station s. An account of that username already there is this
// approval's own when it carries r's canvasser_tid (an earlier attempt made it); otherwise the
// name belongs to someone else. Returns the account's canvasser_tid.
std::string make_account(runtime::Context& ctx, const sql::PgRow& r, const StationRow& s) {
    auto& reg = ctx.state<Registry>();
    const std::string username = _row_text(r, "username");
    const std::string canvasser_tid = _row_text(r, "canvasser_tid");
    field::CreateOptions opts;
    opts.campaign_tid = s.campaign_tid;
    // The codes stored at registration win over those of the station; a station without them
    // leaves them unset.
    opts.county_code = unless_empty(_row_text(r, "county_code")).value_or(s.county_code);
    opts.constituency_code = unless_empty(_row_text(r, "constituency_code")).value_or(s.constituency_code);
    opts.ward_code = unless_empty(_row_text(r, "ward_code")).value_or(s.ward_code);
    opts.canvasser_tid = unless_empty(canvasser_tid);
    opts.pass_hash = _row_text(r, "pass_hash");
    opts.extra = {{"region", sql::Value(_row_text(r, "region"))},
                  {"constituency", sql::Value(_row_text(r, "constituency"))},
                  {"locality", sql::Value(_row_text(r, "locality"))}};
    try {
        return field::create(reg, ctx.clock(), s, username, "", _row_text(r, "full_name"), opts);
    } catch (const field::Taken&) {
        if (!canvasser_tid.empty()) {
            auto db = reg.db_for(s);
            const auto account = field::get(*db, canvasser_tid);
            if (account && field::text_of(*account, "username").value_or("") == username) return canvasser_tid;
        }
        throw Deny(name_taken(username, s.code), 409);
    }
}

}  // namespace

web::Response registrations(runtime::Context& ctx, web::Request& request) {
    field::_need(request, {"admin"});
    Platform& platform = _platform(ctx);
    const std::string status = request.arg("status").value_or("pending");
    if (status != "pending" && status != "approved" && status != "rejected" && status != "all")
        throw Deny("Bad status", 400);
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < kAdminCols.size(); ++i) {
        const std::string col(kAdminCols[i]);
        if (i) sql += ", ";
        // The two times as seconds, written below as HTTP dates.
        sql += col == "created_at" || col == "decided_at" ? "extract(epoch FROM " + col + ")::float8 AS " + col : col;
    }
    sql += " FROM registrations";
    sql::PgParams args;
    if (status != "all") {
        sql += " WHERE status = $1";
        args.push_back(status);
    }
    sql += " ORDER BY created_at DESC LIMIT " + std::to_string(ADMIN_LIST_MAX);
    Json out = Json::array();
    for (const auto& row : platform.q(sql, args)) {
        Json item = Json::object();
        for (auto col : kAdminCols) {
            auto it = row.find(col);
            Json value = it == row.end() ? Json(nullptr) : *it;
            if ((col == "created_at" || col == "decided_at") && value.is_number())
                value = core::format_imf_fixdate(value.get<double>());
            item[std::string(col)] = value;
        }
        out.push_back(std::move(item));
    }
    return web::Response::json(200, out);
}

web::Response approve(runtime::Context& ctx, web::Request& request, const std::string& registration_tid) {
    field::_need(request, {"admin"});
    const sql::PgRow r = _load(ctx, registration_tid);
    if (_row_text(r, "status") == "rejected") throw Deny(kWasRejected, 409);

    const Json body = field::_object_body(request);
    std::string code = _clean(body.is_object() && body.contains("station") ? body["station"] : Json(), STATION_CODE_CUT);
    if (code.empty()) code = _row_text(r, "station_code");
    std::optional<StationRow> s;
    if (!code.empty() && code.find('\0') == std::string::npos) s = ctx.state<Registry>().get_by_code(code);
    if (!s) throw Deny("Name the polling station to put this person in.", 400);
    if (s->status != "active") throw Deny("That polling station is suspended.", 409);
    if (_row_text(r, "status") == "approved")
        return web::Response::json(200, already_answer(_row_text(r, "canvasser_tid"), s->code));

    // Decided under the registration's row lock: a rejection or another approval of the same
    // registration waits, and sees the outcome. The station was looked up above, so no second
    // platform connection is needed while the lock is held.
    Platform& platform = *ctx.platform;
    const auto admin = decider(request);
    struct Outcome {
        std::string canvasser_tid, username;
        bool already = false;
    };
    Outcome done;
    try {
        done = platform.tx([&](sql::PgConnection& c) {
            const auto locked = c.one("SELECT * FROM registrations WHERE registration_tid = $1 FOR UPDATE", {registration_tid});
            if (!locked) throw Deny("Unknown registration", 404);
            const std::string status = _row_text(*locked, "status");
            if (status == "rejected") throw Deny(kWasRejected, 409);
            if (status == "approved") return Outcome{_row_text(*locked, "canvasser_tid"), "", true};
            const std::string username = _row_text(*locked, "username");
            // Into another station than the one applied for: the name was chosen free only there.
            if (_row_text(*locked, "station_code") != s->code &&
                c.one("SELECT 1 FROM registrations WHERE username = $1 AND coalesce(station_code,'') = $2 "
                      "AND registration_tid <> $3",
                      {username, s->code, registration_tid}))
                throw Deny(name_taken(username, s->code), 409);
            const std::string tid = make_account(ctx, *locked, *s);
            const auto changed = c.exec(
                "UPDATE registrations SET status = 'approved', station_code = $1, decided_at = now(), decided_by = $2, "
                "pass_hash = '', canvasser_tid = $3 WHERE registration_tid = $4 AND status = 'pending'",
                {s->code, admin, tid, registration_tid});
            if (changed.affected != 1) throw std::runtime_error("the approval of a locked pending registration changed nothing");
            return Outcome{tid, username, false};
        });
    } catch (const sql::PgError& e) {
        // A registration of that name filed at the other station after the test above.
        if (e.sqlstate == "23505") throw Deny(name_taken(_row_text(r, "username"), s->code), 409);
        throw;
    }
    if (done.already) return web::Response::json(200, already_answer(done.canvasser_tid, s->code));

    // The admin copy learns of the new account now; its next drain of the station makes up a miss.
    try {
        admin_ingest::replicate_roster(ctx, *s);
    } catch (...) {
    }
    return web::Response::json(
        200, Json{{"ok", true}, {"canvasser_tid", done.canvasser_tid}, {"station", s->code}, {"username", done.username}});
}

web::Response reject(runtime::Context& ctx, web::Request& request, const std::string& registration_tid) {
    field::_need(request, {"admin"});
    const sql::PgRow r = _load(ctx, registration_tid);
    if (_row_text(r, "status") == "approved") throw Deny(kAlreadyApproved, 409);
    const Json body = field::_object_body(request);
    const std::string reason = _clean(body.is_object() && body.contains("reason") ? body["reason"] : Json(), REASON_CUT);
    if (reason.find('\0') != std::string::npos)
        throw Deny("Remove the NUL characters from the text and send it again.", 400);
    Platform& platform = *ctx.platform;
    // Never over an approval: an account stands behind an approved registration.
    const auto changed = platform.q1(
        "UPDATE registrations SET status = 'rejected', reject_reason = $1, decided_at = now(), decided_by = $2 "
        "WHERE registration_tid = $3 AND status <> 'approved' RETURNING status",
        {reason, decider(request), registration_tid});
    if (!changed) {
        const auto now = platform.q1("SELECT status FROM registrations WHERE registration_tid = $1", {registration_tid});
        if (!now) throw Deny("Unknown registration", 404);
        throw Deny(kAlreadyApproved, 409);
    }
    return web::Response::json(200, Json{{"ok", true}});
}

}  // namespace canvass::store
