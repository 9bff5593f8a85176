// The caller of every station-mode canvasser call, the sign-in and the campaign list.
#include "hq/station_mode/compat.h"

#include "core/text.h"
#include "runtime/context.h"
#include "hq/field/frame.h"
#include "hq/field/sign_in.h"
#include "platform/database/platform_db.h"
#include "web/session.h"

namespace canvass::store::station_mode {
namespace {

// Serves the station-mode sign-in and campaign list by calling the field API's own login and
// account lookup and reshaping the results. login runs field::login first and goes on only at
// status 200: through _me and _legacy_user when the body names a station, otherwise to an admin
// answer. Account columns that are missing, null or blobs become JSON null. Standard exceptions
// from the campaign queries are swallowed, leaving an empty name or list.
Json account_value(const field::Account& a, const std::string& column) {
    auto it = a.find(column);
    if (it == a.end() || it->second.is_null()) return nullptr;
    const sql::Value& v = it->second;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    return nullptr;  // a blob is no value the page reads
}

}  // namespace

// The role is checked first, so other callers get 401 before a station is looked up. The account
// is read through the database before the handle is moved into the Caller, which then keeps
// station, database and account together.
Caller _me(runtime::Context& ctx, web::Request& request) {
    if (field::_role(request) != "canvasser") throw field::Deny("Sign in as a canvasser", 401);
    auto [row, db] = field::_station(ctx, request);
    field::Account me = field::_account(request, *db);
    return {std::move(row), std::move(db), std::move(me)};
}

// The campaign is identified by campaign_tid and its name; campaign_id is null here just as in the
// admin answer of login.
Json _legacy_user(const field::Account& c, const StationRow& s, const std::string& campaign_name) {
    return Json{{"id", account_value(c, "id")},
                {"typed_id", account_value(c, "canvasser_tid")},
                {"username", account_value(c, "username")},
                {"full_name", account_value(c, "full_name")},
                {"role", "canvasser"},
                {"campaign_id", nullptr},
                {"campaign_tid", account_value(c, "campaign_tid")},
                {"campaign_name", campaign_name},
                {"urnwell_user_id", account_value(c, "urnwell_user_id")},
                {"station", Json{{"code", s.code}, {"name", s.name}}},
                {"v2", true}};
}

std::string _campaign_name(runtime::Context& ctx, const std::optional<std::string>& tid) {
    // Without a campaign or a platform database there is nothing to ask, and the name is empty, as
    // it is for an unknown campaign or a null name.
    if (!tid || tid->empty() || !ctx.platform) return "";
    try {
        const auto row = ctx.platform->q1("SELECT name FROM campaigns WHERE campaign_tid = $1", {*tid});
        if (row && (*row)["name"].is_string()) return (*row)["name"].get<std::string>();
    } catch (const std::exception&) {
        // Without the platform database a sign-in still works; only the name is missing.
    }
    return "";
}

web::Response login(runtime::Context& ctx, web::Request& request, PathId) {
    static constexpr std::string_view kStation[] = {"station"};
    const auto body = request.json_members(kStation);
    // Takes the place of the member when the body yields none, and must live as long as the
    // reference bound to it below.
    const core::JsonMember none;
    const core::JsonMember& station = body ? body->members[0] : none;
    // A number, even 0, or a string that is not blank names a station. "  ", null and true do not,
    // and such a sign-in gets the admin answer.
    const bool with_station = station.kind() == core::JsonMember::Kind::number ||
                              (station.kind() == core::JsonMember::Kind::string && !core::trim_view(station.text()).empty());
    web::Response v2 = field::login(ctx, request);
    // A refused sign-in goes back unchanged, with the field API's own status and body.
    if (v2.status != 200) return v2;
    if (!with_station) {
        // Parsing runs with exceptions off: a body that is no JSON gives a discarded value, which
        // the next line turns into an empty object, so the fields read from it become null.
        Json answer = Json::parse(v2.body, nullptr, false);
        if (!answer.is_object()) answer = Json::object();
        const Json username = answer.value("username", Json(nullptr));
        // The username fills full_name too, and the id is a fixed 0; admin_tid, given as typed_id,
        // tells admins apart.
        return web::Response::json(Json{{"id", 0},
                                        {"typed_id", answer.value("admin_tid", Json(nullptr))},
                                        {"username", username},
                                        {"full_name", username},
                                        {"role", "admin"},
                                        {"campaign_id", nullptr},
                                        {"campaign_name", "All Campaigns"},
                                        {"v2", true}});
    }
    // This must follow the sign-in, because _me refuses with a Deny any request whose role is not
    // canvasser.
    Caller caller = _me(ctx, request);
    return web::Response::json(
        _legacy_user(caller.me, caller.station, _campaign_name(ctx, field::text_of(caller.me, "campaign_tid"))));
}

web::Response campaigns(runtime::Context& ctx, web::Request&, PathId) {
    Json list = Json::array();
    // Without a platform database the answer is still a 200 with an empty list.
    if (!ctx.platform) return web::Response::json(list);
    try {
        for (const auto& row : ctx.platform->q("SELECT campaign_tid, name FROM campaigns ORDER BY name"))
            list.push_back(Json{{"id", row["campaign_tid"]}, {"campaign_tid", row["campaign_tid"]}, {"name", row["name"]}});
    } catch (const std::exception&) {
        // Rows added before the failure are dropped as well, so a partial list is not sent.
        list = Json::array();  // the sign-in screen shows no campaigns rather than an error
    }
    return web::Response::json(list);
}

}  // namespace canvass::store::station_mode
