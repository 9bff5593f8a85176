// Privacy requests and track retention on the field group (/api/v2/privacy/...), for admins:
// find a person by name in one polling station's database, export everything that database
// holds about them, erase them there and in the admin copy (safe to repeat), and delete GPS
// track points older than the retention period in every active station and in the admin copy.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "platform/stations/station_db.h"
#include "web/app.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::store::privacy {

using Json = nlohmann::json;

// Written in place of an erased name and street.
inline constexpr const char* ERASED = "Erased";
// The shortest track retention that may be asked for, and the one used when none is named.
inline constexpr int MIN_DAYS = 7;
inline constexpr int DEFAULT_DAYS = 90;
// Sent with every erasure answer.
inline constexpr const char* _LIMITATIONS =
    "This does not reach anything already sent to Urnwell by the earlier sync, a backup taken before today, or "
    "notes on paper. Tell the person exactly that.";

// Free text as this module takes it: empty for a false-like value, every run of white space
// made one space, trimmed, cut to `n` characters; other control characters stay.
std::string _clean(const Json& value, std::size_t n);

// The voter with the typed identifier, with `aid`, `street`, `city`, `lat`, `lng` and
// `walklist_id` of the door and `walklist` (its walklist's name), null where the door or the
// walklist row is gone. Deny 404 "No such voter in this station." when there is none.
Row _load(StationDB& db, const std::string& voter_tid);

web::Response find_voters(runtime::Context& ctx, web::Request& request);
web::Response export_voter(runtime::Context& ctx, web::Request& request, const std::string& tid);
web::Response erase_voter(runtime::Context& ctx, web::Request& request);

// "%Y-%m-%d %H:%M:%S" of `now` (Unix seconds, the fraction dropped) less `days` whole days; a
// time before the first year of the calendar is held at "0001-01-01 00:00:00".
std::string track_cutoff(double now, long long days);
// A retention read as the purge route reads it: a whole number, a number with a fraction cut
// towards zero, true as 1, or a text spelling a whole number; nothing for anything else.
// Numbers beyond 64 bits are held at the nearest end.
std::optional<long long> whole_days(const Json& value);
// Deletes the track points recorded before the cutoff in every active station (in the
// registry's order: the count, then the delete only when there is one) and in the admin copy:
// station code -> count or "skipped (suspended)", then "_admin_copy" -> rows deleted.
// std::invalid_argument "days must be at least 7" below MIN_DAYS; any other failure passes on,
// with the stations before it purged.
core::OrderedJson purge_tracks(runtime::Context& ctx, long long days);
web::Response purge_tracks_route(runtime::Context& ctx, web::Request& request);

// The four routes, in their order, on the field group.
void add_privacy_routes(web::RouteGroup& field_bp, runtime::Context& ctx);

}  // namespace canvass::store::privacy
