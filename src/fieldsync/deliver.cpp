#include "fieldsync/deliver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <string>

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
    std::vector<sql::Row> rows;  // the due rows as read
    std::vector<std::int64_t> ids;  // the rows the batch carries, one for each record of `text`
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

// Reads, resolves, writes and claims the first `row_limit` due rows, leaving out those of the
// batch `in_flight` (when set), which is still out. The claim opens the batch's run unless the
// batch is to wait for that one (`in_flight` set): its run opens once it is posted.
Claim claim_batch(FieldSync& fs, sql::Db& db, std::int64_t row_limit, const std::string& trigger,
                  const std::string& canvasser_tid, const std::string& in_flight) {
    Claim c;
    if (fs.settings().SYNC_SECRET.empty()) {
        c.done = Json{{"ok", false}, {"error", "URNWELL_SYNC_SECRET is not set"}, {"sent", 0}};
        return c;
    }
    const auto& clock = fs.clock();

    // The due time is tested row by row ("+" keeps its index out), so that the rows are read in
    // the sender's order from ix_outbox_unsent_due and the first `row_limit` end the scan.
    std::string sql =
        "SELECT id, entity_type, canvasser_tid, payload FROM sync_outbox WHERE synced_at IS NULL AND +next_attempt_at <= ?";
    sql::Params params{_now(clock)};
    if (!canvasser_tid.empty()) {
        sql += " AND canvasser_tid = ?";
        params.emplace_back(canvasser_tid);
    }
    if (!in_flight.empty()) {
        sql += " AND batch_id IS NOT ?";
        params.emplace_back(in_flight);
    }
    sql += " ORDER BY event_at, id LIMIT ?";
    params.emplace_back(row_limit);
    // The due rows are read, resolved, written and claimed in one write transaction: a change
    // committed between the read of a record and the claim on its row would otherwise be claimed
    // by this batch, which carries the older version, and closed by its answer. It also takes the
    // file's locks once instead of once for each of the batch's lookups. The claim (the batch id
    // on its rows, and the run row unless the batch is read while another is out: its run row is
    // then written with that one's marks) commits before the request without waiting for the
    // disk: lost in a power cut, it only leaves the rows due again, as before the step; the
    // orphan and parking marks, lost, are made again by the next step.
    auto text = std::make_shared<BatchText>();
    sql::commit_unsynced(db, [&] {
        db.begin_immediate();
        c.rows = db.query(sql, params);
        if (c.rows.empty()) return;
        Resolution res = read_records(db, c.rows);
        const std::string now = _now(clock);
        mark_rows(db, std::string("UPDATE sync_outbox SET synced_at = ?, last_error = 'source record deleted' WHERE ") + kInIds,
                  {now}, res.orphan_ids);
        c.orphans = static_cast<std::int64_t>(res.orphan_ids.size());
        // A record no batch can carry is parked with its reason, and the rest go: it would fail
        // every batch it is in the same way.
        const auto unwritten = write_records(std::move(res.records), clock, *text);
        std::size_t next_unwritten = 0;
        for (std::size_t i = 0; i < res.resolved_ids.size(); ++i) {
            const auto id = res.resolved_ids[i];
            if (next_unwritten < unwritten.size() && unwritten[next_unwritten].record == i) {
                db.execute("UPDATE sync_outbox SET attempts = attempts + 1, last_error = ?, next_attempt_at = ? WHERE id = ?",
                           {unwritten[next_unwritten++].reason, kParkedAt, id});
            } else {
                c.ids.push_back(id);
            }
        }
        c.unwritable = static_cast<std::int64_t>(unwritten.size());
        if (c.ids.empty()) return;
        c.row_installs = std::move(res.row_installs);
        c.batch_id = new_batch_id();
        c.sent = static_cast<std::int64_t>(c.ids.size());
        c.claimed_at = now;
        if (in_flight.empty()) open_run(db, c, trigger);
        mark_rows(db, std::string("UPDATE sync_outbox SET batch_id = ? WHERE ") + kInIds, {c.batch_id}, c.ids);
    });
    if (c.rows.empty()) {
        c.done = Json{{"ok", true}, {"sent", 0}, {"nothing_to_send", true}};
        return c;
    }
    if (c.ids.empty()) {
        c.done = Json{{"ok", true}, {"sent", 0}, {"dropped_orphans", c.orphans}};
        if (c.unwritable > 0) (*c.done)["parked_rows"] = c.unwritable;
        return c;
    }
    c.text = std::move(text);
    c.req = batch_request(fs);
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

Json settle_batch(FieldSync& fs, sql::Db& db, const Claim& c, const Posted& posted, const Claim* then = nullptr,
                  const std::string& trigger = "", bool halve = true);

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
        return settle_batch(fs, db, part, post_batch(part.req), nullptr, trigger, false);
    });
    if (h.failure) return *h.failure;
    if (h.taken == 0) return Json{{"ok", false}, {"error", refusal.message}, {"sent", 0}, {"parked", true}};
    auto count = [&](const char* key) {
        const auto it = h.counts.find(key);
        return it == h.counts.end() ? std::int64_t{0} : it->second;
    };
    return Json{{"ok", true},
                {"sent", count("sent")},
                {"accepted", h.accepted},
                {"batch_id", c.batch_id},
                {"dropped_orphans", c.orphans},
                {"retired_revoked", count("retired_revoked")},
                {"held_not_activated", count("held_not_activated")},
                {"parked_rows", c.unwritable + h.refused}};
}

// Writes what the answer says of the batch's rows and run, and the sync state; returns the
// step's result. `then`, when given, is the batch posted after this one was taken: its run
// opens with this one's marks. A refusal for good of several records sends them again in halves
// when `halve` is set, and else leaves them to the caller, which does.
Json settle_batch(FieldSync& fs, sql::Db& db, const Claim& c, const Posted& posted, const Claim* then,
                  const std::string& trigger, bool halve) {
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
        std::map<std::int64_t, std::string> row_canvassers;
        for (const auto& r : c.rows) {
            const auto& ctid = r["canvasser_tid"];
            if (ctid.is_text()) row_canvassers[r["id"].as_int()] = ctid.as_text();
        }
        auto [retired, held, delivered] = sort_accepted(answer, c.ids, c.row_installs, row_canvassers);
        // The marks commit without waiting for the disk. They are written only after the receiver
        // acknowledged the batch, so no row is ever marked sent that it did not take; lost in a
        // power cut (the log keeps the order of commits, so only the latest unsynced ones can
        // go), they leave the rows unsent and the next drain sends them again, which the
        // receiver's upsert by typed identifier takes as once. The connection syncs as before
        // afterwards.
        sql::commit_unsynced(db, [&] {
            mark_rows(db, std::string("UPDATE sync_outbox SET synced_at = ?, last_error = 'phone revoked at Urnwell' WHERE ") +
                              kOfBatchUnsent + kInIds,
                      {now, batch_id}, retired);
            // Held rows wait longer: their phone is not active at the receiver yet.
            retry_later(fs, db, held, batch_id, "waiting for Urnwell activation", 6);
            mark_rows(db, std::string("UPDATE sync_outbox SET synced_at = ?, last_error = '' WHERE ") + kOfBatchUnsent + kInIds,
                      {now, batch_id}, delivered);
            db.execute("UPDATE sync_runs SET finished_at = ?, ok = 1, accepted = ? WHERE batch_id = ?",
                       {now, answer.accepted_sum, batch_id});
            if (then) open_run(db, *then, trigger);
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
// batch, as before it was read. Its orphan and parking marks stay, as any step would have made them.
void release_batch(sql::Db& db, const Claim& c) {
    if (c.batch_id.empty()) return;
    mark_rows(db, std::string("UPDATE sync_outbox SET batch_id = NULL WHERE ") + kOfBatchUnsent + kInIds, {c.batch_id}, c.ids);
    db.commit();
}

}  // namespace

Json drain_step(FieldSync& fs, sql::Db& db, std::int64_t limit, const std::string& trigger,
                const std::string& canvasser_tid) {
    const std::int64_t row_limit = limit != 0 ? limit : fs.settings().BATCH_SIZE;
    Claim c = claim_batch(fs, db, row_limit, trigger, canvasser_tid, "");
    if (c.done) return std::move(*c.done);
    c.req.body = claim_body(fs, c);
    return settle_batch(fs, db, c, post_batch(c.req), nullptr, trigger);
}

Json drain_once(FieldSync& fs, std::int64_t limit, const std::string& trigger, const std::string& canvasser_tid) {
    sql::Db db = drain_db(fs);
    return drain_step(fs, db, limit, trigger, canvasser_tid);
}

Json drain_all(FieldSync& fs, std::int64_t max_batches, const std::string& trigger) {
    std::int64_t steps = 0, total = 0;
    const std::int64_t full = fs.settings().BATCH_SIZE;
    if (max_batches <= 0) return Json{{"batches", steps}, {"sent", total}, {"ok", true}};
    // One connection for every batch: its statements stay compiled from one batch to the next.
    sql::Db db = drain_db(fs);
    // The steps of drain_step one after another, overlapped: while a batch is out, the next one
    // is read and claimed (leaving out the rows of the one that is out), and once the receiver
    // took a batch the next one goes out before this one's marks are written (its run opens with
    // them); the text of a batch is written on the thread that posts it. Each batch is still
    // posted only after the one before it was taken, and a claim made for a batch that is then
    // not posted is taken back.
    auto post = [&fs](const Claim& c) {
        return std::async(std::launch::async, [&fs, req = c.req, text = c.text, first = c.first,
                                               count = static_cast<std::size_t>(c.sent), batch_id = c.batch_id]() mutable {
            req.body = part_body(fs, *text, first, count, batch_id);
            return post_batch(req);
        });
    };
    Claim cur = claim_batch(fs, db, full, trigger, "", "");
    std::future<Posted> flight;  // cur's request, once posted (its end is awaited however the step ends)
    for (;;) {
        ++steps;
        Json step;
        std::optional<Claim> next;
        if (cur.done) {
            step = std::move(*cur.done);
        } else {
            if (!flight.valid()) flight = post(cur);
            std::exception_ptr next_failed;
            if (cur.sent >= full && steps < max_batches) {
                try {
                    next = claim_batch(fs, db, full, trigger, "", cur.batch_id);
                } catch (...) {
                    next_failed = std::current_exception();  // raised once this batch is settled
                }
            }
            const Posted posted = flight.get();
            const bool then = taken(posted) && next && !next->done;
            if (then) flight = post(*next);
            step = settle_batch(fs, db, cur, posted, then ? &*next : nullptr, trigger);
            if (next_failed) std::rethrow_exception(next_failed);
            if (!taken(posted) && next) release_batch(db, *next);
        }
        if (step.value("nothing_to_send", false) || !step.value("ok", false)) {
            return Json{{"batches", steps}, {"sent", total}, {"last", std::move(step)}};
        }
        const auto n = step.value("sent", std::int64_t{0});
        total += n;
        if (n < full || steps >= max_batches || !next) break;
        cur = std::move(*next);
    }
    return Json{{"batches", steps}, {"sent", total}, {"ok", true}};
}

}  // namespace canvass::fieldsync
