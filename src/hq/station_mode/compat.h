// Station mode: with FIELD_API set to "v2" the phone page's first-generation /api/* calls are
// answered from the signed-in canvasser's own polling-station database (and the platform
// database), in the answer shapes the page already reads. The gate, a before-request hook,
// answers the calls of its route table, lets a short list of paths through to their own routes
// and refuses every other /api/ call with 501: the service's other routes read canvassing.db by
// integer id, and a station's walklist 7 is not canvassing.db's walklist 7.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regions/eligibility.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_db.h"
#include "web/app.h"
#include "web/http.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::station_mode {

using web::Json;

// The switch, read from the environment at every call.
bool enabled();

// A refusal answer: {"error": msg} with the `extra` members beside it (an extra "error" replaces
// the message), sent with `status`.
web::Response _no(const std::string& msg, int status = 400, const Json& extra = Json::object());

// The id of a path's digit group: leading zeros dropped; a number beyond 64 bits names no row
// and reads as none (it never wraps).
using PathId = std::optional<std::int64_t>;
using Handler = web::Response (*)(runtime::Context& ctx, web::Request& request, PathId id);

// One row of the route table: an exact method, a path pattern anchored at both ends (a fixed
// text, or a fixed text, one run of ASCII digits and a fixed text) and its handler. A row whose
// handler is null is skipped, like a call without a row.
struct RouteRow {
    std::string method;
    std::string pattern;  // e.g. "^/api/walklists/(\d+)$"
    Handler handler;
};
// The 21 rows in their fixed order.
const std::vector<RouteRow>& _ROUTES();

// The paths that go on to their own routes in station mode.
bool _PASS(std::string_view path);
// Whether `pattern` takes `path`, and the id of its digit group when it has one.
bool match_row(const RouteRow& row, std::string_view path, PathId& id);

// A handler's answer, with its refusals and the unusable station or platform database answered
// as JSON errors; any other error passes on to the web layer (500).
web::Response _answer(Handler handler, runtime::Context& ctx, web::Request& request, PathId id);
// The before-request hook: an answer, or nothing to let the request go on.
std::optional<web::Response> gate(runtime::Context& ctx, web::Request& request);
// Hangs the gate on the application (after the security layer's hooks).
void install(web::App& app, runtime::Context& ctx);

// ---- the caller, sign-in and campaigns -----------------------------------------------------

// The signed-in canvasser: the registry row of the station, its open database and the account
// row (which holds the password hash: it never leaves this module as it is).
struct Caller {
    StationRow station;
    std::shared_ptr<StationDB> db;
    field::Account me;
};
// Refuses 401 "Sign in as a canvasser" (session kept) for anyone but a canvasser; the station
// refusals of the field API v2 pass through; an account gone or switched off clears the session
// and refuses 401 "Account no longer exists".
Caller _me(runtime::Context& ctx, web::Request& request);
// The first-generation user record of a canvasser, built from named fields only.
Json _legacy_user(const field::Account& c, const StationRow& s, const std::string& campaign_name = "");
// The campaign's name from the platform database, "" for none or on any failure.
std::string _campaign_name(runtime::Context& ctx, const std::optional<std::string>& tid);

web::Response login(runtime::Context& ctx, web::Request& request, PathId);
web::Response campaigns(runtime::Context& ctx, web::Request& request, PathId);

// ---- walklists -----------------------------------------------------------------------------

// Every walklist column with its assignee and the number of voters with a result; callers add
// their own condition and order.
extern const std::string _LIST_SQL;
// Adds `scope_label` to every walklist object (and `eligibility` when `cv_codes` is given), with
// region names from canvassing.db through one connection opened and closed here.
Json& _annotate(runtime::Context& ctx, Json& rows, const std::optional<regions::Codes>& cv_codes);
// A walklist row with its addresses, voters and their results in this walklist, the assignee,
// the campaign's name and the route length: its answer text (as web::Response::json writes it),
// and that text read back.
std::string _detail_text(runtime::Context& ctx, StationDB& db, const Row& w);
Json _detail(runtime::Context& ctx, StationDB& db, const Row& w);
// The offline bundle of the canvasser `me`: every walklist assigned to him, in id order; its
// answer text and that text read back.
std::string _bundle_text(runtime::Context& ctx, StationDB& db, const field::Account& me);
Json _bundle(runtime::Context& ctx, StationDB& db, const field::Account& me);
// The stored distance as a number: 0.0 for null (and for anything that is not a number).
double stored_miles(const Json& value);

web::Response walklists(runtime::Context& ctx, web::Request& request, PathId);
web::Response walklist(runtime::Context& ctx, web::Request& request, PathId wid);
web::Response offline_bundle(runtime::Context& ctx, web::Request& request, PathId);
// The planned route over a walklist's doors, the chain of its knocked doors in the order they
// were first knocked and the route over the rest, in km and miles; reads only.
web::Response distance(runtime::Context& ctx, web::Request& request, PathId wid);
// The walklists with unfinished doors within a radius of the caller's position (lat, lng,
// radius_km, sort, eligible), nearest or fullest first, at most 40; reads only.
web::Response nearby(runtime::Context& ctx, web::Request& request, PathId);

// ---- the caller's region -----------------------------------------------------------------

// The names of three codes from the reference region list; {} when the list cannot be read.
Json _region_names(runtime::Context& ctx, const std::optional<std::string>& county,
                   const std::optional<std::string>& constituency, const std::optional<std::string>& ward);
// The region answer of one canvassers row: codes, names, complete, locked, set_at, required.
Json _region_dict(runtime::Context& ctx, const field::Account& c);
web::Response region_get(runtime::Context& ctx, web::Request& request, PathId);
// Stores a complete region that chains in the reference list; refused 409 once the caller has
// results and a complete region; stamps the lock when he has results.
web::Response region_put(runtime::Context& ctx, web::Request& request, PathId);

// ---- knocks and statistics -----------------------------------------------------------------

// The voter's typed identifier: the record's voter_tid when given, else the voter_tid of the
// voter whose row id is the record's voter_id (bound as sent when it is a number or text).
std::optional<Json> _voter_tid(StationDB& db, const Json& rec);

web::Response canvass(runtime::Context& ctx, web::Request& request, PathId);
web::Response canvass_batch(runtime::Context& ctx, web::Request& request, PathId);
web::Response stats(runtime::Context& ctx, web::Request& request, PathId);

// ---- GPS tracks ----------------------------------------------------------------------------

inline constexpr std::size_t MAX_TRACK_POINTS = 5000;  // points of one upload

// One usable fix of an upload.
struct TrackFix {
    double lat = 0, lng = 0, accuracy_m = 0, speed_ms = 0;
    std::string recorded_at;  // the device's text, at most 40 characters
};
// The usable fixes of an upload's points, in the order sent: an object with `lat` and `lng` that
// are finite numbers (or numeric text) on Earth and not both within 1e-9 of 0, a non-empty
// `recorded_at` (text, or a number as its text; cut to 40 characters) not taken by an earlier
// point, and `accuracy_m` and `speed_ms` false-like (0) or finite numbers.
std::vector<TrackFix> _clean_track(const Json& points);
// Stores the new fixes of an upload for the caller (one all-or-nothing batch) and answers how
// many, and his covered distance.
web::Response geo_track_post(runtime::Context& ctx, web::Request& request, PathId);
// The caller's own trail (walklist_id and since narrow it); any other id is refused 403.
web::Response geo_track_get(runtime::Context& ctx, web::Request& request, PathId cid);

// ---- side calls ----------------------------------------------------------------------------

// The sync pill: {"configured": false} for anyone `_me` refuses, else whether the platform
// database is configured and answers, and the station's work not yet copied for the admins.
web::Response sync_status(runtime::Context& ctx, web::Request& request, PathId);
// Starts the caller's station copy for the admins: {"ok": true, "started": true}, or
// {"ok": false} for anyone `_me` refuses (both 200).
web::Response sync_now(runtime::Context& ctx, web::Request& request, PathId);
// The door-step scripts published to the caller's station.
web::Response scripts_get(runtime::Context& ctx, web::Request& request, PathId);
// Whether language-model texts are on, and the model then.
web::Response ai_status(runtime::Context& ctx, web::Request& request, PathId);
// Where to start: the caller's walklists eligible for his region with something remaining,
// ranked, and a text by the model (cached per canvasser and facts) or by the rules.
web::Response ai_briefing(runtime::Context& ctx, web::Request& request, PathId);

// ---- volunteer registration ----------------------------------------------------------------

// The volunteer registration's two public views, put here by the headquarters loader. Station
// mode hands them the request untouched and renders what they raise by the gate's rule; while a
// view is missing its row answers like a call without a row (501).
struct RegistrationSlot {
    std::function<web::Response(runtime::Context&, web::Request&)> apply, status;
};
// Created with the gate; the loader fills it before the first request.
RegistrationSlot& registration_slot(runtime::Context& ctx);

// The refusal of a call station mode does not answer: 501.
web::Response _not_yet();
// POST /api/register and GET /api/register/status: the registration's own answers, no sign-in.
web::Response register_(runtime::Context& ctx, web::Request& request, PathId);
web::Response register_status(runtime::Context& ctx, web::Request& request, PathId);

}  // namespace canvass::store::station_mode
