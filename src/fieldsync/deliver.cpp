#include "fieldsync/deliver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "core/url.h"
#include "fieldsync/batch.h"
#include "fieldsync/outbox.h"
#include "sql/unsynced.h"

namespace canvass::fieldsync {
namespace {

using Json = nlohmann::ordered_json;

// A uniform real number in [0, 1).
double unit_draw() {
    const std::string bytes = core::random_bytes(8);
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    return static_cast<double>(v >> 11) / 9007199254740992.0;  // 53 bits
}

}  // namespace

bool json_truthy(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

namespace {

std::set<std::string> text_set(const nlohmann::json& answer, const char* key) {
    std::set<std::string> out;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (v.is_string()) out.insert(v.get<std::string>());
    }
    return out;
}

// The sum of the finite numeric counts of `accepted`, held inside the 64-bit range.
std::int64_t accepted_sum(const nlohmann::json& answer) {
    auto it = answer.find("accepted");
    if (it == answer.end() || !it->is_object()) return 0;
    double sum = 0;
    for (const auto& v : *it) {
        if (v.is_number()) {
            const double d = v.get<double>();
            if (std::isfinite(d)) sum += d;
        }
    }
    if (!std::isfinite(sum) || sum >= 9.2e18 || sum <= -9.2e18) return 0;
    return static_cast<std::int64_t>(sum);
}

}  // namespace

core::HttpRequest contract_request(const FieldSync& fs, const std::string& method, const std::string& suffix) {
    core::HttpRequest req;
    req.method = method;
    req.url = receiver_url(fs.settings(), suffix);
    req.headers.emplace_back("X-Canvass-Sync-Secret", fs.settings().SYNC_SECRET);
    req.timeout = static_cast<double>(fs.settings().HTTP_TIMEOUT);
    req.connect_timeout = std::min(5.0, req.timeout);
    return req;
}

BatchAnswer read_batch_answer(long status, const std::string& content_type, const std::string& body) {
    BatchAnswer out;
    out.status = status;
    nlohmann::json answer = nlohmann::json::object();
    if (content_type.rfind("application/json", 0) == 0) {
        auto read = core::read_json(body);
        if (!read) {
            // Said without the answer's own bytes: the text is kept with every queued row.
            out.unreadable = "the answer is not valid JSON";
            return out;
        }
        answer = std::move(*read);
        // A top level other than an object carries none of the answer's members.
        if (!answer.is_object()) answer = nlohmann::json::object();
    }
    const bool error_status = status >= 400 && status <= 599;
    auto ok_it = answer.find("ok");
    out.ok = !error_status && ok_it != answer.end() && json_truthy(*ok_it);
    if (out.ok) {
        out.rejected_installs = text_set(answer, "rejected_installs");
        out.rejected_canvassers = text_set(answer, "rejected_canvassers");
        out.accepted_sum = accepted_sum(answer);
        if (auto acc = answer.find("accepted"); acc != answer.end()) out.accepted = *acc;
        return out;
    }
    out.parked = status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
    out.message = "HTTP " + std::to_string(status) + ": ";
    auto err_it = answer.find("error");
    if (err_it != answer.end() && err_it->is_string() && !err_it->get_ref<const std::string&>().empty()) {
        out.message += err_it->get<std::string>();
    } else {
        out.message += core::cut_code_points(core::to_valid_utf8(body), 200);
    }
    return out;
}

AcceptedRows sort_accepted(const BatchAnswer& answer, const std::vector<std::int64_t>& ids,
                           const std::map<std::int64_t, std::string>& row_installs,
                           const std::map<std::int64_t, std::string>& row_canvassers) {
    AcceptedRows out;
    auto named = [](const std::map<std::int64_t, std::string>& of, std::int64_t id, const std::set<std::string>& in) {
        if (in.empty()) return false;
        const auto it = of.find(id);
        return it != of.end() && !it->second.empty() && in.count(it->second) > 0;
    };
    for (auto id : ids) {
        if (named(row_installs, id, answer.rejected_installs))
            out.retired.push_back(id);
        else if (named(row_canvassers, id, answer.rejected_canvassers))
            out.held.push_back(id);
        else
            out.delivered.push_back(id);
    }
    return out;
}

namespace {

// Runs `sql`, whose last condition is "id IN ids", once for all the row ids: the ids go as the
// last parameter, a JSON array the statement reads with json_each.
void mark_rows(sql::Db& db, const std::string& sql, const sql::Params& head, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    std::string list = "[";
    for (auto id : ids) {
        if (list.size() > 1) list += ',';
        list += std::to_string(id);
    }
    list += ']';
    sql::Params p = head;
    p.emplace_back(std::move(list));
    db.execute(sql, p);
}

constexpr const char* kInIds = "id IN (SELECT value FROM json_each(?))";
// Rows still unsent of the batch (its id the next parameter). The "+" keeps the unsent-row
// indexes out: without table statistics SQLite would walk every unsent row of the outbox by
// ix_outbox_unsent_due for each marking instead of taking the batch's few ids by row id.
constexpr const char* kOfBatchUnsent = "batch_id = ? AND +synced_at IS NULL AND ";

}  // namespace

std::string _backoff_at(const FieldSync& fs, std::int64_t attempts) {
    const auto& s = fs.settings();
    const std::int64_t shift = std::clamp<std::int64_t>(attempts, 0, 12);
    const double d = std::min(static_cast<double>(s.BACKOFF_CAP_S),
                              static_cast<double>(s.BACKOFF_BASE_S) * std::ldexp(1.0, static_cast<int>(shift)));
    const double delay = d / 2 + unit_draw() * (d / 2);
    return core::format_utc_z(std::floor(fs.clock().now() + delay));
}

void warn_if_plain_secret(FieldSync& fs) {
    const auto parts = core::split_url(fs.settings().URNWELL_URL);
    if (parts && parts->scheme == "https") return;
    if (parts && core::is_loopback_host(parts->host)) return;
    fs.log_every().warning("sync-plain-http",
                           "the sync secret is sent over plain HTTP to " + fs.public_url() +
                               "; set URNWELL_URL to an https address.");
}

namespace {

// One more attempt counted on each of `ids` still carrying `batch_id`, with `err` as its error,
// and the row due again after the back-off of its attempts plus `extra_shift` doublings. Only
// rows still carrying this batch: a row refreshed meanwhile is due with its new values.
void retry_later(FieldSync& fs, sql::Db& db, const std::vector<std::int64_t>& ids, const std::string& batch_id,
                 const std::string& err, std::int64_t extra_shift) {
    for (auto id : ids) {
        auto row = db.one("SELECT attempts FROM sync_outbox WHERE id = ? AND batch_id = ? AND synced_at IS NULL",
                          {id, batch_id});
        if (!row) continue;
        const std::int64_t n = (*row)["attempts"].as_int() + 1;
        db.execute("UPDATE sync_outbox SET attempts = ?, last_error = ?, next_attempt_at = ? "
                   "WHERE id = ? AND batch_id = ? AND synced_at IS NULL",
                   {n, err, _backoff_at(fs, n + extra_shift), id, batch_id});
    }
}

}  // namespace

namespace {

// Sends [first, last), a refused part, in halves; false once a part failed otherwise.
bool halve(std::size_t first, std::size_t last, const std::function<Json(std::size_t, std::size_t)>& send, Halves& out) {
    const std::size_t mid = first + (last - first) / 2;
    for (const auto& [a, b] : {std::pair{first, mid}, std::pair{mid, last}}) {
        Json step = send(a, b);
        if (step.value("ok", false)) {
            ++out.taken;
            for (const auto& [key, value] : step.items()) {
                if (key == "accepted" && value.is_object()) {
                    if (!out.accepted.is_object()) out.accepted = Json::object();
                    for (const auto& [kind, n] : value.items())
                        if (n.is_number_integer()) out.accepted[kind] = out.accepted.value(kind, std::int64_t{0}) + n.get<std::int64_t>();
                } else if (value.is_number_integer()) {
                    out.counts[key] += value.get<std::int64_t>();
                }
            }
        } else if (step.value("parked", false)) {
            if (b - a == 1) ++out.refused;
            else if (!halve(a, b, send, out)) return false;
        } else {
            out.failure = std::move(step);
            return false;
        }
    }
    return true;
}

}  // namespace

Halves send_in_halves(std::size_t n, const std::function<Json(std::size_t, std::size_t)>& send) {
    Halves out;
    if (n > 1) halve(0, n, send, out);
    return out;
}

Json halves_result(const Halves& h, const std::string& message, const std::string& batch_id, std::int64_t orphans,
                   std::int64_t parked_rows, std::initializer_list<const char*> more) {
    if (h.failure) return *h.failure;
    if (h.taken == 0) return Json{{"ok", false}, {"error", message}, {"sent", 0}, {"parked", true}};
    auto count = [&](const char* key) {
        const auto it = h.counts.find(key);
        return it == h.counts.end() ? std::int64_t{0} : it->second;
    };
    Json out{{"ok", true},
             {"sent", count("sent")},
             {"accepted", h.accepted},
             {"batch_id", batch_id},
             {"dropped_orphans", orphans},
             {"retired_revoked", count("retired_revoked")},
             {"held_not_activated", count("held_not_activated")}};
    for (const char* key : more) out[key] = count(key);
    out["parked_rows"] = parked_rows;
    return out;
}

void _fail(FieldSync& fs, sql::Db& db, const std::vector<std::int64_t>& ids, const std::string& batch_id,
           const std::string& err) {
    retry_later(fs, db, ids, batch_id, err, 0);
    db.execute("UPDATE sync_runs SET finished_at = ?, ok = 0, error = ? WHERE batch_id = ?",
               {_now(fs.clock()), err, batch_id});
    db.commit();
}

namespace {

// The drain's connection. Its statement journals (a marking statement's pages, kept in case it
// fails) stay in memory: a batch's marks spilled them into a new temporary file every time.
sql::Db drain_db(const FieldSync& fs) {
    sql::Db db = get_db(fs);
    db.execute_script("PRAGMA temp_store = MEMORY");
    return db;
}

}  // namespace

namespace {

// A step's batch once read and claimed: its records' text and request, or the step's result when
// it has nothing to post. A part of a refused batch, sent again on its own, is a claim too.
struct Claim {
    std::optional<Json> done;
    std::vector<sql::Row> rows;  // the due rows as claimed
    std::vector<std::int64_t> ids;  // the rows the batch carries, one for each record of `text`
    std::vector<std::int64_t> orphan_ids;               // rows whose record is gone
    std::vector<std::pair<std::int64_t, std::string>> unwritten;  // rows no batch can carry, and why
    std::map<std::int64_t, std::string> row_installs;
    std::shared_ptr<const BatchText> text;  // a part shares the text of the batch it is part of
    std::size_t first = 0;  // the records of `text` it carries: [first, first + sent)
    std::int64_t orphans = 0, unwritable = 0;
    std::string batch_id;
    std::int64_t sent = 0;
    std::string claimed_at;
    core::HttpRequest req;
};

// The batch's run row, the journal of its delivery.
void open_run(sql::Db& db, const Claim& c, const std::string& trigger) {
    db.execute("INSERT INTO sync_runs(batch_id, started_at, sent, \"trigger\") VALUES (?, ?, ?, ?)",
               {c.batch_id, c.claimed_at, c.sent, trigger});
}

// The request of a claim, without its body.
core::HttpRequest batch_request(FieldSync& fs) {
    warn_if_plain_secret(fs);
    core::HttpRequest req = contract_request(fs, "POST", "");
    req.headers.emplace_back("Content-Type", "application/json");
    return req;
}

// The records [first, first + count) of `text` as the batch `batch_id`.
std::string part_body(const FieldSync& fs, const BatchText& text, std::size_t first, std::size_t count,
                      const std::string& batch_id) {
    if (first == 0 && count == text.size()) return text.body(batch_id, fs.device_id());
    std::vector<std::size_t> part(count);
    for (std::size_t i = 0; i < count; ++i) part[i] = first + i;
    return text.body(part, batch_id, fs.device_id());
}
std::string claim_body(const FieldSync& fs, const Claim& c) {
    return part_body(fs, *c.text, c.first, static_cast<std::size_t>(c.sent), c.batch_id);
}

// What came of a posted batch.
struct Posted {
    BatchAnswer answer;
    std::string request_error;  // set: no usable answer (the batch backs off, offline)
};

// A batch is made in three steps, so that only short statements hold the write lock:
//  1. claim_rows, in a write transaction: the first `row_limit` due rows in the sender's order
//     get the new batch's id;
//  2. read_claim, in a read transaction of its own: their records are read and written;
//  3. open_claim, in a write transaction (in a drain of several batches, the one that marks the
//     batch before): the rows without a record are closed, those no batch can carry parked,
//     and the batch's run opened.
// A change committed after the claim re-queues its row without the batch id (the outbox
// triggers clear it), so the batch's marks pass that row by and it goes again with its new
// values, whether the batch read the old or the new ones. Every claim commits without waiting
// for the disk: lost in a power cut, it only leaves the rows due again, as before the step.

// Step 1: claims the due rows for a new batch, leaving out those of the batches `busy` (out,
// or about to be marked); c.done says when none is due. In the caller's transaction.
void claim_rows(FieldSync& fs, sql::Db& db, Claim& c, std::int64_t row_limit, const std::string& canvasser_tid,
                const std::vector<std::string>& busy = {}) {
    // The due time is tested row by row ("+" keeps its index out), so that the rows are read in
    // the sender's order from ix_outbox_unsent_due and the first `row_limit` end the scan.
    std::string sql =
        "SELECT id, entity_type, canvasser_tid, payload, batch_id FROM sync_outbox WHERE synced_at IS NULL AND "
        "+next_attempt_at <= ?";
    sql::Params params{_now(fs.clock())};
    if (!canvasser_tid.empty()) {
        sql += " AND canvasser_tid = ?";
        params.emplace_back(canvasser_tid);
    }
    for (const auto& id : busy) {
        if (id.empty()) continue;
        sql += " AND batch_id IS NOT ?";
        params.emplace_back(id);
    }
    sql += " ORDER BY event_at, id LIMIT ?";
    params.emplace_back(row_limit);
    c.rows = db.query(sql, params);
    if (c.rows.empty()) {
        c.done = Json{{"ok", true}, {"sent", 0}, {"nothing_to_send", true}};
        return;
    }
    c.batch_id = new_batch_id();
    std::vector<std::int64_t> all;
    all.reserve(c.rows.size());
    for (const auto& r : c.rows) all.push_back(r["id"].as_int());
    mark_rows(db, std::string("UPDATE sync_outbox SET batch_id = ? WHERE ") + kInIds, {c.batch_id}, all);
}

// Step 2: the records of the claimed rows, read in one snapshot and written into the batch's
// text; a record no batch can carry is left out with its reason. Writes nothing.
void read_claim(FieldSync& fs, sql::Db& db, Claim& c) {
    Resolution res;
    db.begin();
    try {
        res = read_records(db, c.rows);
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    c.orphan_ids = std::move(res.orphan_ids);
    auto text = std::make_shared<BatchText>();
    const auto unwritten = write_records(std::move(res.records), fs.clock(), *text);
    std::size_t next_unwritten = 0;
    for (std::size_t i = 0; i < res.resolved_ids.size(); ++i) {
        const auto id = res.resolved_ids[i];
        if (next_unwritten < unwritten.size() && unwritten[next_unwritten].record == i)
            c.unwritten.emplace_back(id, unwritten[next_unwritten++].reason);
        else
            c.ids.push_back(id);
    }
    c.row_installs = std::move(res.row_installs);
    c.text = std::move(text);
    c.orphans = static_cast<std::int64_t>(c.orphan_ids.size());
    c.unwritable = static_cast<std::int64_t>(c.unwritten.size());
    c.sent = static_cast<std::int64_t>(c.ids.size());
}

// Step 3: closes the claimed rows without a record ("source record deleted"), parks those whose
// record no batch can carry (it would fail every batch it is in), each while it still carries
// the batch and with the batch id it had before, and opens the batch's run when it carries
// anything; c.done says when it does not. In the caller's transaction.
void open_claim(FieldSync& fs, sql::Db& db, Claim& c, const std::string& trigger) {
    const std::string now = _now(fs.clock());
    if (!c.orphan_ids.empty() || !c.unwritten.empty()) {
        std::map<std::int64_t, sql::Value> before;
        for (const auto& r : c.rows) before.emplace(r["id"].as_int(), r["batch_id"]);
        constexpr const char* kAsClaimed = " WHERE id = ? AND batch_id = ? AND synced_at IS NULL";
        for (auto id : c.orphan_ids) {
            db.execute(std::string("UPDATE sync_outbox SET synced_at = ?, last_error = 'source record deleted', batch_id = ?") +
                           kAsClaimed,
                       {now, before[id], id, c.batch_id});
        }
        for (const auto& [id, reason] : c.unwritten) {
            db.execute(std::string("UPDATE sync_outbox SET attempts = attempts + 1, last_error = ?, next_attempt_at = ?, "
                                   "batch_id = ?") + kAsClaimed,
                       {reason, kParkedAt, before[id], id, c.batch_id});
        }
    }
    if (c.ids.empty()) {
        c.done = Json{{"ok", true}, {"sent", 0}, {"dropped_orphans", c.orphans}};
        if (c.unwritable > 0) (*c.done)["parked_rows"] = c.unwritable;
        return;
    }
    c.claimed_at = now;
    open_run(db, c, trigger);
}

// The three steps for one batch on their own; the request is ready unless c.done is set.
Claim claim_batch(FieldSync& fs, sql::Db& db, std::int64_t row_limit, const std::string& trigger,
                  const std::string& canvasser_tid) {
    Claim c;
    if (fs.settings().SYNC_SECRET.empty()) {
        c.done = Json{{"ok", false}, {"error", "URNWELL_SYNC_SECRET is not set"}, {"sent", 0}};
        return c;
    }
    sql::commit_unsynced(db, [&] {
        db.begin_immediate();
        claim_rows(fs, db, c, row_limit, canvasser_tid);
    });
    if (c.done) return c;
    read_claim(fs, db, c);
    sql::commit_unsynced(db, [&] {
        db.begin_immediate();
        open_claim(fs, db, c, trigger);
    });
    if (!c.done) c.req = batch_request(fs);
    return c;
}

// Posts a claimed batch. Touches no database and no shared state, so that it may run while the
// drain reads the next batch.
Posted post_batch(const core::HttpRequest& req) {
    Posted out;
    try {
        const auto resp = core::http_call(req);
        out.answer = read_batch_answer(resp.status, resp.header("content-type").value_or(""), resp.body);
        out.request_error = out.answer.unreadable;
    } catch (const core::HttpClientError& e) {
        out.request_error = e.what();
        if (out.request_error.empty()) out.request_error = "the request failed";
    }
    return out;
}

// Whether the receiver took the batch.
bool taken(const Posted& p) { return p.request_error.empty() && p.answer.ok; }

Json settle_batch(FieldSync& fs, sql::Db& db, const Claim& c, const Posted& posted, const std::string& trigger,
                  const std::function<void()>& also = {}, bool halve = true);

// A batch of several records refused for good goes again in halves (see send_in_halves), each
// part a batch with its own id and run. The step's result sums what the parts delivered; it is
// the failure of the part that failed otherwise, or the refusal when every record was parked.
Json resend_in_halves(FieldSync& fs, sql::Db& db, const Claim& c, const BatchAnswer& refusal, const std::string& trigger) {
    // The batch each record's row carries now: a part is claimed from the batch it was part of.
    std::vector<std::string> carrier(static_cast<std::size_t>(c.sent), c.batch_id);
    const Halves h = send_in_halves(carrier.size(), [&](std::size_t first, std::size_t last) {
        Claim part;
        part.rows = c.rows;
        part.ids.assign(c.ids.begin() + static_cast<std::ptrdiff_t>(first), c.ids.begin() + static_cast<std::ptrdiff_t>(last));
        part.row_installs = c.row_installs;
        part.text = c.text;
        part.first = c.first + first;
        part.batch_id = new_batch_id();
        part.sent = static_cast<std::int64_t>(last - first);
        part.claimed_at = _now(fs.clock());
        sql::commit_unsynced(db, [&] {
            open_run(db, part, trigger);
            mark_rows(db, std::string("UPDATE sync_outbox SET batch_id = ? WHERE ") + kOfBatchUnsent + kInIds,
                      {part.batch_id, carrier[first]}, part.ids);
        });
        std::fill(carrier.begin() + static_cast<std::ptrdiff_t>(first), carrier.begin() + static_cast<std::ptrdiff_t>(last),
                  part.batch_id);
        part.req = batch_request(fs);
        part.req.body = claim_body(fs, part);
        return settle_batch(fs, db, part, post_batch(part.req), trigger, {}, false);
    });
    return halves_result(h, refusal.message, c.batch_id, c.orphans, c.unwritable + h.refused);
}

// Writes what the answer says of the batch's rows and run, and the sync state; returns the
// step's result. `also`, when given, runs first in the transaction of the marks of a batch taken
// (a drain of several batches claims and opens the next ones there). A refusal for good of several
// records sends them again in halves when `halve` is set, and else leaves them to the caller,
// which does.
Json settle_batch(FieldSync& fs, sql::Db& db, const Claim& c, const Posted& posted, const std::string& trigger,
                  const std::function<void()>& also, bool halve) {
    const auto& clock = fs.clock();
    const auto& batch_id = c.batch_id;
    const auto sent = c.sent;
    const auto& answer = posted.answer;
    const auto& request_error = posted.request_error;

    if (!request_error.empty()) {
        _fail(fs, db, c.ids, batch_id, request_error);
        const auto now = _now(clock);
        fs.update_state([&](SyncState& st) {
            st.online = false;
            st.last_error = request_error;
            st.last_attempt = now;
            st.consecutive_failures += 1;
        });
        return Json{{"ok", false}, {"error", request_error}, {"sent", 0}, {"queued", sent}};
    }

    if (answer.ok) {
        const auto now = _now(clock);
        std::map<std::int64_t, std::string> row_canvassers;  // needed only to hold rows
        if (!answer.rejected_canvassers.empty()) {
            for (const auto& r : c.rows) {
                const auto& ctid = r["canvasser_tid"];
                if (ctid.is_text()) row_canvassers[r["id"].as_int()] = ctid.as_text();
            }
        }
        auto [retired, held, delivered] = sort_accepted(answer, c.ids, c.row_installs, row_canvassers);
        // The marks commit without waiting for the disk. They are written only after the receiver
        // acknowledged the batch, so no row is ever marked sent that it did not take; lost in a
        // power cut (the log keeps the order of commits, so only the latest unsynced ones can
        // go), they leave the rows unsent and the next drain sends them again, which the
        // receiver's upsert by typed identifier takes as once. The connection syncs as before
        // afterwards.
        sql::commit_unsynced(db, [&] {
            if (also) {
                db.begin_immediate();
                also();
            }
            mark_rows(db, std::string("UPDATE sync_outbox SET synced_at = ?, last_error = 'phone revoked at Urnwell' WHERE ") +
                              kOfBatchUnsent + kInIds,
                      {now, batch_id}, retired);
            // Held rows wait longer: their phone is not active at the receiver yet.
            retry_later(fs, db, held, batch_id, "waiting for Urnwell activation", 6);
            mark_rows(db, std::string("UPDATE sync_outbox SET synced_at = ?, last_error = '' WHERE ") + kOfBatchUnsent + kInIds,
                      {now, batch_id}, delivered);
            db.execute("UPDATE sync_runs SET finished_at = ?, ok = 1, accepted = ? WHERE batch_id = ?",
                       {now, answer.accepted_sum, batch_id});
        });
        fs.update_state([&](SyncState& st) {
            st.online = true;
            st.last_ok = now;
            st.last_error = "";
            st.last_attempt = now;
            st.consecutive_failures = 0;
        });
        Json out{{"ok", true},
                 {"sent", sent},
                 {"accepted", Json(answer.accepted)},
                 {"batch_id", batch_id},
                 {"dropped_orphans", c.orphans},
                 {"retired_revoked", static_cast<std::int64_t>(retired.size())},
                 {"held_not_activated", static_cast<std::int64_t>(held.size())}};
        if (c.unwritable > 0) out["parked_rows"] = c.unwritable;
        return out;
    }

    const std::string& message = answer.message;
    if (answer.parked && sent > 1) {
        // Refused as a whole: parking every row would park the good with the bad.
        sql::commit_unsynced(db, [&] {
            db.execute("UPDATE sync_runs SET finished_at = ?, ok = 0, error = ? WHERE batch_id = ?",
                       {_now(clock), message + " (sent again in halves)", batch_id});
        });
        if (halve) return resend_in_halves(fs, db, c, answer, trigger);
        return Json{{"ok", false}, {"error", message}, {"sent", 0}, {"parked", true}};
    }
    if (answer.parked) {
        mark_rows(db, std::string("UPDATE sync_outbox SET attempts = attempts + 1, last_error = ?, next_attempt_at = ? WHERE ") +
                          kOfBatchUnsent + kInIds,
                  {message, kParkedAt, batch_id}, c.ids);
        db.execute("UPDATE sync_runs SET finished_at = ?, ok = 0, error = ? WHERE batch_id = ?",
                   {_now(clock), message + " (parked)", batch_id});
        db.commit();
    } else {
        _fail(fs, db, c.ids, batch_id, message);
    }
    const auto now = _now(clock);
    fs.update_state([&](SyncState& st) {
        st.last_error = message;
        st.last_attempt = now;
        st.online = true;
        st.consecutive_failures += 1;
    });
    return Json{{"ok", false}, {"error", message}, {"sent", 0}, {"parked", answer.parked}};
}

// Takes back the claim of a batch that was never posted (it has no run yet): its rows carry no
// batch, as before it was claimed.
void release_batch(sql::Db& db, const Claim& c) {
    if (c.batch_id.empty()) return;
    std::vector<std::int64_t> all;
    for (const auto& r : c.rows) all.push_back(r["id"].as_int());
    mark_rows(db, std::string("UPDATE sync_outbox SET batch_id = NULL WHERE ") + kOfBatchUnsent + kInIds, {c.batch_id}, all);
    db.commit();
}

// The one thread that posts a drain's batches, kept for the whole drain. It posts the next
// batch itself as soon as the one out was taken, instead of waking the drain to do it, and a
// thread woken from its wait runs at once where one started for each batch would wait for the
// processor behind the drain's own work (the system runs a new thread only after the one that
// made it): the next batch goes out as soon as the answer to the one before it is in.
class Poster {
public:
    using Job = std::function<Posted()>;
    Poster() : thread_([this] { run(); }) {}
    ~Poster() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();  // after the batch it may be posting; one waiting to go is dropped
    }
    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    // Posts `job` now; nothing is out.
    void post(Job job) {
        {
            std::lock_guard lock(mu_);
            job_ = std::move(job);
        }
        cv_.notify_all();
    }
    // `job` goes out once the batch out now was taken, at once when it was already: call it
    // before answer() of that batch.
    void post_if_taken(Job job) {
        {
            std::lock_guard lock(mu_);
            if (job_ || running_) {
                queued_ = std::move(job);
                return;
            }
            if (results_.empty() || results_.back().failed || !taken(results_.back().posted)) return;  // not posted
            results_.back().next_went = true;
            job_ = std::move(job);
        }
        cv_.notify_all();
    }
    // The answer to the oldest batch posted and not yet answered here, and whether the batch
    // queued behind it went out. What the posting threw is thrown here.
    std::pair<Posted, bool> answer() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !results_.empty(); });
        Result out = std::move(results_.front());
        results_.pop_front();
        if (out.failed) std::rethrow_exception(out.failed);
        return {std::move(out.posted), out.next_went};
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return job_ || stop_; });
            if (stop_) return;
            Job job = std::move(*job_);
            job_.reset();
            running_ = true;
            lock.unlock();
            Result done;
            try {
                done.posted = job();
            } catch (...) {
                done.failed = std::current_exception();
            }
            lock.lock();
            running_ = false;
            results_.push_back(std::move(done));
            if (queued_ && !results_.back().failed && taken(results_.back().posted)) {
                results_.back().next_went = true;
                job_ = std::move(queued_);
            }
            queued_.reset();
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Job> job_, queued_;
    bool running_ = false, stop_ = false;
    struct Result {
        Posted posted;
        bool next_went = false;  // the batch queued behind it went out
        std::exception_ptr failed;
    };
    std::deque<Result> results_;
    std::thread thread_;  // last: it starts once the rest is ready
};

// A claim whose records are read on a helper's thread.
using ClaimPtr = std::unique_ptr<Claim>;

// A thread of the drain with a connection of its own to canvassing.db (opened by its first job)
// that runs the jobs it is given one after another, beside the drain's own work.
class Helper {
public:
    explicit Helper(FieldSync& fs) : fs_(fs), thread_([this] { run(); }) {}
    ~Helper() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();  // after the job it may be running; those not begun are dropped
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Runs `job` with the connection; what it returns or throws comes back through the future.
    template <class Job>
    auto run(Job job) {
        using R = decltype(job(std::declval<sql::Db&>()));
        auto task = std::make_shared<std::packaged_task<R()>>([this, job = std::move(job)]() mutable {
            if (!db_) db_ = get_db(fs_);
            return job(*db_);
        });
        auto done = task->get_future();
        {
            std::lock_guard lock(mu_);
            jobs_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_all();
        return done;
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return !jobs_.empty() || stop_; });
            if (stop_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    FieldSync& fs_;
    std::optional<sql::Db> db_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is ready
};

// Copies the write-ahead log into canvassing.db beside the drain, on `helper`, once the drain's
// commits (which leave it out: Db::count_log_frames) have grown it to SQLite's own limit, and no
// copy of it is under way; the drain goes on meanwhile. A failed sync of the database file
// stops the program, as it does at the end of any other commit; other failures leave the copy
// to the next time, as SQLite does.
class LogCopier {
public:
    LogCopier(Helper& helper, sql::Db& drain) : helper_(helper), drain_(drain) { drain_.count_log_frames(); }
    void when_due() {
        if (drain_.log_frames() < kFrames) return;
        if (copying_.valid() && copying_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
        copying_ = helper_.run([](sql::Db& db) {
            try {
                db.checkpoint();
            } catch (const sql::DatabaseSyncError& e) {
                sql::end_process(sql::stopped_line(e));
            } catch (const sql::Error&) {
            }
        });
    }

private:
    static constexpr int kFrames = 1000;  // SQLite's own limit for the copy at the end of a commit
    Helper& helper_;
    sql::Db& drain_;
    std::future<void> copying_;
};

}  // namespace

Json drain_step(FieldSync& fs, sql::Db& db, std::int64_t limit, const std::string& trigger,
                const std::string& canvasser_tid) {
    const std::int64_t row_limit = limit != 0 ? limit : fs.settings().BATCH_SIZE;
    Claim c = claim_batch(fs, db, row_limit, trigger, canvasser_tid);
    if (c.done) return std::move(*c.done);
    c.req.body = claim_body(fs, c);
    return settle_batch(fs, db, c, post_batch(c.req), trigger);
}

Json drain_once(FieldSync& fs, std::int64_t limit, const std::string& trigger, const std::string& canvasser_tid) {
    sql::Db db = drain_db(fs);
    return drain_step(fs, db, limit, trigger, canvasser_tid);
}

Json drain_all(FieldSync& fs, std::int64_t max_batches, const std::string& trigger) {
    std::int64_t steps = 0, total = 0;
    const std::int64_t full = fs.settings().BATCH_SIZE;
    if (max_batches <= 0) return Json{{"batches", steps}, {"sent", total}, {"ok", true}};
    Poster poster;
    Helper reader(fs), copier(fs);
    // One connection for every batch: its statements stay compiled from one batch to the next.
    sql::Db db = drain_db(fs);
    LogCopier log_copier(copier, db);
    // The steps of drain_step one after another, overlapped, so that the database's work of a
    // batch is done while the batch before it is out. A batch is claimed in the transaction of
    // the marks of the one two before it (leaving out the rows of the one out and of the one
    // marked), read on the reader's thread meanwhile, and queued behind the one out, which the
    // poster's thread follows with it as soon as the receiver took it; its run opens and its rows
    // without a record close with the marks of the one before it. Each batch is still posted only
    // after the one before it was taken, and a claim made for a batch that is then not posted is
    // taken back.
    auto job_of = [&fs](const Claim& c) -> Poster::Job {
        return [&fs, req = c.req, text = c.text, first = c.first, count = static_cast<std::size_t>(c.sent),
                batch_id = c.batch_id]() mutable {
            req.body = part_body(fs, *text, first, count, batch_id);
            return post_batch(req);
        };
    };
    // Claims the batch behind `c` (the drain's batch number `number`), leaving out the rows of
    // `busy` too, in the caller's transaction; hands it to the reader unless nothing is due.
    std::exception_ptr failed;  // of a batch claimed behind the one out: raised once that one is settled
    std::optional<std::future<ClaimPtr>> reading;  // the claim behind the one out, being read
    ClaimPtr idle;                                 // the same when nothing was due
    auto claim_after = [&](const Claim& c, const std::string& busy, std::int64_t number) {
        if (c.done || c.sent < full || number > max_batches) return;
        auto after = std::make_unique<Claim>();
        try {
            db.execute("SAVEPOINT claim_next");
            claim_rows(fs, db, *after, full, "", {c.batch_id, busy});
            db.execute("RELEASE claim_next");
        } catch (...) {
            failed = std::current_exception();
            db.execute("ROLLBACK TO claim_next");
            db.execute("RELEASE claim_next");
            return;
        }
        if (after->done) idle = std::move(after);
        else reading = reader.run([&fs, c = std::move(after)](sql::Db& conn) mutable {
            read_claim(fs, conn, *c);
            return std::move(c);
        });
    };
    // The claim behind the one out, once read (none when its claim or read failed).
    auto claimed = [&]() -> ClaimPtr {
        if (!reading) return std::move(idle);
        auto future = std::move(*reading);
        reading.reset();
        try {
            return future.get();
        } catch (...) {
            failed = std::current_exception();  // its rows stay due; the next claim takes them
            return nullptr;
        }
    };

    Claim cur = claim_batch(fs, db, full, trigger, "");
    ClaimPtr next;         // claimed behind cur, and read
    bool cur_out = false;  // cur went out
    bool released = false;  // the claim behind cur was given back, cur not being taken
    for (;;) {
        ++steps;
        Json step;
        bool next_out = false;
        if (cur.done) {
            step = std::move(*cur.done);
        } else {
            if (!cur_out) {
                // The first batch: the next is claimed and read while it is out.
                poster.post(job_of(cur));
                sql::commit_unsynced(db, [&] {
                    db.begin_immediate();
                    claim_after(cur, "", steps + 1);
                });
                next = claimed();
            }
            if (next && !next->done && !next->ids.empty()) {
                next->req = batch_request(fs);
                poster.post_if_taken(job_of(*next));
            }
            const auto [posted, went] = poster.answer();
            next_out = went;
            // The batch behind next is claimed first (leaving out cur's rows, about to be marked),
            // so that it is read while the marks are written and committed.
            step = settle_batch(fs, db, cur, posted, trigger, [&] {
                if (!next || next->done) return;
                if (next_out) claim_after(*next, cur.batch_id, steps + 2);
                open_claim(fs, db, *next, trigger);  // its run, and its rows without a record
            });
            if (!taken(posted) && next && !next->done) {
                // Never posted and given back: its rows are due again, for a claim of its own.
                release_batch(db, *next);
                next.reset();
                released = true;
            }
            log_copier.when_due();
        }
        if (step.value("nothing_to_send", false) || !step.value("ok", false)) {
            claimed();  // a claim being read is dropped: its rows stay due
            if (failed) std::rethrow_exception(failed);
            return Json{{"batches", steps}, {"sent", total}, {"last", std::move(step)}};
        }
        const auto n = step.value("sent", std::int64_t{0});
        total += n;
        if (n < full || steps >= max_batches || failed) break;
        if (!next && released) {
            // The batch was refused whole and then taken in its halves (a refusal of its size):
            // the drain goes on with a batch claimed afresh, as at its start.
            released = false;
            cur = claim_batch(fs, db, full, trigger, "");
            cur_out = false;
            continue;
        }
        if (!next) break;
        cur = std::move(*next);
        next = claimed();
        cur_out = next_out;
    }
    claimed();
    if (failed) std::rethrow_exception(failed);
    return Json{{"batches", steps}, {"sent", total}, {"ok", true}};
}

}  // namespace canvass::fieldsync
