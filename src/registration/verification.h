// The approval authority (the voting system, or headquarters on a linked station): the approval
// mode, the client of its applications API (send, status, activate) and the functions that keep
// an application's `uw_` columns in step with it. The authority never calls this program, so all
// of it is pulled: an application that did not go out is sent again at the next status check or
// activation attempt. Every setting is read at each use.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "sql/db.h"
#include "web/http.h"

namespace canvass::registration::verification {

using web::Json;

// The shortest time between two status checks of one application, in seconds.
inline constexpr double CHECK_EVERY_S = 15;
inline constexpr const char* kDefaultApplicationsPath = "/api/canvass/applications";
inline constexpr double CALL_TIMEOUT_S = 8;  // to connect, and for each wait for answer data

// No answer from the authority (refused, reset, unresolved, TLS, time-out, bad address).
struct UrnwellUnreachable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "urnwell" or "local": APPROVAL_AUTHORITY trimmed and lower-cased when it is one of them, else
// "urnwell" exactly when URNWELL_SYNC_SECRET is set and not empty.
std::string mode();

// APPLICATIONS_PATH without trailing slashes, then `suffix`.
std::string _apps(std::string_view suffix = "");

struct Answer {
    long status = 0;
    Json body = Json::object();  // an answer that is not a JSON object counts as {}
};
// An answer as the authority's status and body came: a body that is not a JSON object is {}.
Answer answer_of(long status, const std::string& body);
// One call to the authority, once, without redirects; raises UrnwellUnreachable.
Answer _call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
             const std::vector<std::pair<std::string, std::string>>& query = {});

// At least seven digit characters anywhere (Unicode numeric type Decimal or Digit).
bool phone_ok(const std::string& phone);

// Sends the application of the row; true when the authority answered 200, which moves an unsent
// row to 'submitted' (its first `uw_sent_at` kept). Database errors propagate.
bool submit(sql::Db& db, const sql::Row& row, const core::Clock& clock);

// The pending application of the row's id brought up to date: sent when unsent (no status check
// then), else asked about at most once per min(min_interval, CHECK_EVERY_S) seconds, its verdict
// recorded. Returns the row as it then stands (after a 404 the row read before the call), or
// nothing when the application was deleted meanwhile.
std::optional<sql::Row> refresh(sql::Db& db, const sql::Row& row, std::optional<double> min_interval,
                                const core::Clock& clock);

// Asks the authority to activate the row's application with the code; raises UrnwellUnreachable.
Answer activate(const sql::Row& row, const std::string& code);

// A member of an authority's answer that counts only as text; none otherwise.
std::optional<std::string> answer_text(const Json& body, const char* name);

// What a status answer says of a pending application: nothing new, rejected (with the first
// 200 characters of the reason) or verified (with the campaign named).
struct Verdict {
    enum class Kind { none, rejected, verified } kind = Kind::none;
    std::string reason, campaign;
};
Verdict verdict_of(const Answer& answer);

// The answer to a volunteer whose code the authority refused: its sentence ("That code did not
// work." when it gave none), its word ("failed" when none) and `attempts_left` as it came; the
// authority's status when it is 403, 404, 409, 410 or 429, else 502.
web::Response activation_refusal(const Answer& answer);

}  // namespace canvass::registration::verification
