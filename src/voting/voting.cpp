/*
 * Gives the voting routes their common ground: settings kept in the runtime context, database
 * connections, caller checks and conversions between JSON and SQL values. load_voting stores the
 * settings that voting_state, _db_path and get_db later read, so it has to run before them.
 * Request bodies pass through one shared template for both JSON flavours, and a refusal is thrown
 * for App::handle to turn into an answer. Stored rows go the other way, from SQL to JSON, with
 * their options text parsed.
 */
#include "voting/voting.h"

#include "core/json_text.h"
#include "core/numbers.h"
#include "core/settings.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"
#include "sql/row_json.h"
#include "web/errors.h"
#include "web/session.h"

namespace canvass::voting {
namespace {

template <class J>
J object_body(std::optional<J> parsed) {
    // Tested before the type, so an empty list passes as {} while [0] goes on to the 400 below.
    if (!parsed || !core::truthy(*parsed)) return J::object();
    if (!parsed->is_object()) throw web::HttpError(400, "Send the request as a JSON object.");
    return std::move(*parsed);
}

template <class J>
sql::Value bound_value(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return sql::Value();
        case J::value_t::boolean: return sql::Value(v.template get<bool>() ? 1 : 0);
        case J::value_t::number_integer: return sql::Value(static_cast<long long>(v.template get<std::int64_t>()));
        // The parser stores non-negative integers as unsigned, so a plain 7 arrives here. Up to
        // 9223372036854775807 the value is bound as an integer; 9223372036854775808 would not fit
        // a signed 64-bit integer and is bound as its digits in text.
        case J::value_t::number_unsigned: {
            const auto u = v.template get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return sql::Value(static_cast<long long>(u));
            return sql::Value(v.dump());
        }
        case J::value_t::number_float: return sql::Value(v.template get<double>());
        case J::value_t::string: return sql::Value(v.template get<std::string>());
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
        // throw.
        default: return sql::Value(v.dump(-1, ' ', false, J::error_handler_t::replace));
    }
}

template <class J>
std::string shown_value(const J& v) {
    if (v.is_string()) return v.template get<std::string>();
    return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

void load_voting(runtime::Context& ctx) {
    VotingState state;
    state.db_path = ctx.db_path();
    state.urnwell_url = core::urnwell_url_setting();
    if (auto pw = core::env_get("VOTER_DEFAULT_PASSWORD"); pw && !pw->empty()) state.voter_default_password = *pw;
    ctx.emplace_state<VotingState>(std::move(state));
}

const VotingState& voting_state(runtime::Context& ctx) { return ctx.state<VotingState>(); }

const std::filesystem::path& _db_path(runtime::Context& ctx) { return voting_state(ctx).db_path; }

sql::Db get_db(runtime::Context& ctx, const std::filesystem::path& db_path) {
    return runtime::get_db(db_path.empty() ? _db_path(ctx) : db_path);
}

bool _is_admin(const web::Request& request) { return runtime::_is_admin(request); }

bool _is_canvasser(const web::Request& request) {
    // App::handle lends the session only while it handles the request, so the pointer can be null.
    if (!request.session) return false;
    auto role = request.session->get("role");
    // The type is tested first because get<std::string>() throws on any other kind.
    return role && role->is_string() && role->get<std::string>() == "canvasser";
}

std::optional<std::int64_t> _session_canvasser_id(const web::Request& request) {
    auto id = runtime::_session_canvasser_id(request);
    // Signed and unsigned integers both pass; 5.0 and "5" do not.
    if (!id || !id->is_number_integer()) return std::nullopt;
    return core::json_int64(*id);
}

Json _urnwell_session_cookie(const web::Request& request) {
    if (!request.session) return nullptr;
    return request.session->get("urnwell_cookie").value_or(Json());
}

Json body_lenient(const web::Request& request) { return object_body(request.json_silent()); }
OrderedJson body_lenient_ordered(const web::Request& request) { return object_body(request.json_silent_ordered()); }
// json_strict raises its own refusals first; a valid but empty value such as null still becomes
// {}.
Json body_strict(const web::Request& request) { return object_body(std::optional<Json>(request.json_strict())); }

std::optional<std::int64_t> path_id(const web::Request& request, const std::string& name) {
    auto it = request.view_args.find(name);
    // A name the route does not have gives the same answer as a number that is too large.
    if (it == request.view_args.end()) return std::nullopt;
    return core::parse_uint_strict(it->second);
}

sql::Value bound(const Json& value) { return bound_value(value); }
sql::Value bound(const OrderedJson& value) { return bound_value(value); }
std::string shown(const Json& value) { return shown_value(value); }
std::string shown(const OrderedJson& value) { return shown_value(value); }

Json parsed_options(const sql::Value& stored) {
    if (!stored.is_text()) return Json::array();
    // With exceptions turned off, bad text yields a discarded value, tested next. Other valid JSON
    // is returned as it is, so {"a":1} stays an object.
    auto parsed = Json::parse(stored.as_text(), nullptr, false);
    if (parsed.is_discarded() || parsed.is_null()) return Json::array();
    return parsed;
}

Json candidates_of(sql::Db& db, std::int64_t poll_id) {
    Json out = Json::array();
    // The id settles ties in ord, which keeps the order stable. A poll without candidates gives
    // [].
    for (const auto& row : db.query("SELECT * FROM candidate WHERE poll=? ORDER BY ord, id", {poll_id})) {
        Json c = sql::row_json(row);
        c["options"] = parsed_options(row["options"]);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace canvass::voting
