// The voting bridge: polls, candidates, canvassers' voter accounts and ballots in canvassing.db,
// mirrored to and from the voting system. This header holds the frame every route stands on:
// the bridge's settings, its connections, the caller rules and the readers of request bodies.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/context.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::voting {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Read once when the bridge is loaded; a later change of the environment is seen at the next start.
struct VotingState {
    std::filesystem::path db_path;                         // canvassing.db of the program folder
    std::string urnwell_url;                               // URNWELL_URL exactly as read
    std::optional<std::string> voter_default_password;     // VOTER_DEFAULT_PASSWORD; none when unset or empty
};

void load_voting(runtime::Context& ctx);
const VotingState& voting_state(runtime::Context& ctx);

// canvassing.db of the program folder.
const std::filesystem::path& _db_path(runtime::Context& ctx);
// A new connection (5-second busy wait, foreign keys on) on `db_path`, or on _db_path() when
// it is empty. The caller closes it.
sql::Db get_db(runtime::Context& ctx, const std::filesystem::path& db_path = {});

bool _is_admin(const web::Request& request);
bool _is_canvasser(const web::Request& request);
// The session's `user_id` when the role is "canvasser" and the value is a JSON integer; any
// other value counts as none.
std::optional<std::int64_t> _session_canvasser_id(const web::Request& request);
// The session's `urnwell_cookie` (null when absent).
Json _urnwell_session_cookie(const web::Request& request);

// The request body as a JSON object. Lenient: a body that is not JSON, or any empty value
// (null, false, 0, "", [], {}), is an empty object. Strict: a body that is not JSON is refused
// by the web layer (415/400). Either way a body that is some other JSON value is refused with
// 400 "Send the request as a JSON object." (thrown as web::HttpError).
Json body_lenient(const web::Request& request);
OrderedJson body_lenient_ordered(const web::Request& request);
Json body_strict(const web::Request& request);

// An integer route parameter; none when its digits do not fit in 64 bits (no row has that id).
std::optional<std::int64_t> path_id(const web::Request& request, const std::string& name);

// A JSON value bound as a statement parameter: numbers, text and null as themselves, true and
// false as 1 and 0, lists and objects as their compact JSON text.
sql::Value bound(const Json& value);
sql::Value bound(const OrderedJson& value);
// A value written out for a message: text as itself, anything else as compact JSON.
std::string shown(const Json& value);
std::string shown(const OrderedJson& value);

// The text of a stored JSON column parsed; anything unreadable gives an empty list.
Json parsed_options(const sql::Value& stored);
// Every column of the poll's candidate rows, ordered by `ord`, `options` parsed.
Json candidates_of(sql::Db& db, std::int64_t poll_id);

}  // namespace canvass::voting
