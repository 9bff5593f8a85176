// Delivery of the outbox: one acknowledged batch at a time, its run journal, and the rules that
// turn the receiver's answer into delivered, retired, held, parked or backed-off rows.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "fieldsync/sync.h"
#include "sql/db.h"

namespace canvass::fieldsync {

// What the receiver's answer to one batch says, read from its status, content type and body.
// Its texts are whole UTF-8 whatever the body holds: they are shown in JSON answers.
struct BatchAnswer {
    std::string unreadable;  // set: a JSON answer that does not parse (the batch backs off, offline)
    long status = 0;
    bool ok = false;         // the batch was taken
    bool parked = false;     // not ok and refused for good: a 4xx other than 401, 408 and 429
    std::set<std::string> rejected_installs, rejected_canvassers;
    std::int64_t accepted_sum = 0;      // of the finite counts in `accepted`
    nlohmann::json accepted = nullptr;  // as sent
    std::string message;                // not ok: "HTTP <status>: " and the answer's error or the body's start
};
BatchAnswer read_batch_answer(long status, const std::string& content_type, const std::string& body);

// The rows of an accepted batch by the answer's lists: a row whose phone the receiver revoked
// is retired; else a row of a canvasser it has not activated is held; else it is delivered.
// Each list keeps the order of `ids`; a row without an entry in a map has no phone or canvasser.
struct AcceptedRows {
    std::vector<std::int64_t> retired, held, delivered;
};
AcceptedRows sort_accepted(const BatchAnswer& answer, const std::vector<std::int64_t>& ids,
                           const std::map<std::int64_t, std::string>& row_installs,
                           const std::map<std::int64_t, std::string>& row_canvassers);

// What came of a batch refused for good and sent again in halves.
struct Halves {
    std::optional<nlohmann::ordered_json> failure;  // the result of a part that failed otherwise
    std::int64_t taken = 0;                         // parts the receiver took
    std::int64_t refused = 0;                       // single records it refused
    std::map<std::string, std::int64_t> counts;     // the whole numbers of the taken parts' results, summed
    nlohmann::ordered_json accepted = nullptr;      // their `accepted` counts summed by kind (null: none was an object)
};
// Sends the `n` records of a batch that the receiver refused for good again in halves, each half
// a batch of its own, and halves each refused half again until every refused part is a single
// record: the records the receiver refuses are found and parked alone, and their neighbours are
// delivered. `send(first, last)` posts the records [first, last) as a batch, settles them as any
// batch (a refused record alone is parked) except that it leaves a refused part of several
// records as it is, and returns the step's result map: `ok` true when taken, `parked` true when
// refused for good. The first part that fails otherwise (no answer, a back-off status) stops the
// search; the records not yet sent stay as they are.
Halves send_in_halves(std::size_t n, const std::function<nlohmann::ordered_json(std::size_t, std::size_t)>& send);
// The step's result once the halves are sent: the failure of the part that failed otherwise;
// the refusal (`message`, parked) when the receiver took no part; else the success result of
// the batch `batch_id`: its `orphans` and the parts' counts (the counts `more` too, after the
// usual ones), and `parked_rows`.
nlohmann::ordered_json halves_result(const Halves& h, const std::string& message, const std::string& batch_id,
                                     std::int64_t orphans, std::int64_t parked_rows,
                                     std::initializer_list<const char*> more = {});

// One batch of due rows (at most `limit`, 0: BATCH_SIZE; an empty `canvasser_tid`: every
// canvasser's rows) posted to the receiver. Returns the result map, keys in their fixed order.
nlohmann::ordered_json drain_once(FieldSync& fs, std::int64_t limit = 0, const std::string& trigger = "auto",
                                  const std::string& canvasser_tid = "");

// drain_once on the open connection `db`. Leaves no transaction open and the connection's disk
// sync setting as it found it, whatever the answer, and also when a write fails (then thrown).
nlohmann::ordered_json drain_step(FieldSync& fs, sql::Db& db, std::int64_t limit = 0, const std::string& trigger = "auto",
                                  const std::string& canvasser_tid = "");

// Batch after batch until one is short, finds nothing due or fails, at most `max_batches`.
nlohmann::ordered_json drain_all(FieldSync& fs, std::int64_t max_batches = 50, const std::string& trigger = "auto");

// Backs off the rows `ids` still carried by `batch_id`, closes that run with `err`, commits.
void _fail(FieldSync& fs, sql::Db& db, const std::vector<std::int64_t>& ids, const std::string& batch_id,
           const std::string& err);

// The time of the next try after `attempts` failures: now plus a draw from d/2 to d seconds,
// d = min(BACKOFF_CAP_S, BACKOFF_BASE_S * 2^min(attempts, 12)).
std::string _backoff_at(const FieldSync& fs, std::int64_t attempts);

// A call of the outbox contract: URNWELL_URL, SYNC_PATH and `suffix`, the secret header and the
// SYNC_HTTP_TIMEOUT limit.
core::HttpRequest contract_request(const FieldSync& fs, const std::string& method, const std::string& suffix);

// Any true value: true, a non-zero number, a non-empty text, list or object.
bool json_truthy(const nlohmann::json& v);

// Writes one "WARNING:" line (at most every 30 s) when the secret is about to go over plain
// HTTP to a host other than this computer.
void warn_if_plain_secret(FieldSync& fs);

}  // namespace canvass::fieldsync
