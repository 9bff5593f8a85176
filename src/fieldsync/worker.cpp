/*
 * Keeps this computer in step with the receiver from a background thread. Each cycle checks the
 * receiver's health, sends the outbox if rows are waiting, and then pulls. A pull asks from the
 * stored cursor, applies the answer's lists and the new cursor in one transaction, then runs the
 * commands one commit at a time and acknowledges them last. That order is what makes a repeated
 * pull harmless to the lists. Results and errors reach the rest of the program through the
 * FieldSync state and the returned summaries.
 */
#include "fieldsync/worker.h"

#include <chrono>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <limits>

#include "core/http_client.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/url.h"
#include "core/worker.h"
#include "fieldsync/deliver.h"
#include "fieldsync/outbox.h"

namespace canvass::fieldsync {
namespace {

using Json = nlohmann::ordered_json;

// Present and none of null, false, 0, "", [] and {}.
bool non_empty(const nlohmann::json* v) { return v && json_truthy(*v); }

// A null pointer means that the key is absent or obj is not an object, while a JSON null gives a
// real pointer; callers rely on the difference. The pointer leads into obj and must not outlive
// it.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Absent and null both read as "". Other types give their JSON text, so an id sent as 42 matches a
// stored "42".
std::string text_member(const nlohmann::json& obj, const char* key) {
    auto* v = member(obj, key);
    if (!v || v->is_null()) return "";
    return v->is_string() ? v->get<std::string>() : v->dump();
}

// Marks an answer that cannot be used as sent. apply_pull_answer catches it with the other
// exceptions and puts its text into the summary's error.
struct PullError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A target as a whole number: numbers cut toward zero, texts holding an integer; anything else,
// or a value outside 64 bits, fails the pull like bad text.
std::int64_t whole_number(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw PullError("target_voters is out of range");
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // The upper bound is 2^63, which a double holds exactly, whereas the largest 64-bit
        // integer would round up to it; hence >= above and < below. Converting a double outside
        // the range would be undefined behaviour. A value such as 12.9 has already become 12.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            throw PullError("target_voters is out of range");
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const std::string t = core::trim(v.get<std::string>());
        std::size_t used = 0;
        try {
            const long long n = std::stoll(t, &used, 10);
            // The whole text must have been read: "120" passes, but "12.5" stops after 2 of 4
            // characters. That case and a text that stoll rejects both end in the error below.
            if (used == t.size() && !t.empty()) return n;
        } catch (const std::exception&) {
        }
        throw PullError("invalid literal for target_voters: '" + v.get<std::string>() + "'");
    }
    throw PullError("target_voters must be a number");
}

// Commands are taken only from a receiver that is reached over https or on this computer.
bool commands_allowed(const FieldSync& fs) {
    // An address that cannot be split gives no parts, and commands are then refused.
    const auto parts = core::split_url(fs.settings().URNWELL_URL);
    return parts && (parts->scheme == "https" || core::is_loopback_host(parts->host));
}

constexpr const char* kPlainCommands =
    "Commands are refused over plain HTTP; set URNWELL_URL to an https address.";

// A pull that got no usable answer: the worker state says so, and so does the summary.
Json fail_offline(FieldSync& fs, const std::string& err) {
    fs.update_state([&](SyncState& st) {
        st.online = false;
        st.last_error = err;
    });
    return Json{{"ok", false}, {"error", err}};
}

}  // namespace

// Any status below 400 counts as online. A higher status or a failed request gives false with a
// reason for people to read, so callers need not catch transport errors themselves.
std::pair<bool, std::string> is_online(const FieldSync& fs, double timeout) {
    core::HttpRequest req;
    req.method = "GET";
    req.url = receiver_url(fs.settings(), "/health");
    req.timeout = timeout;
    // Connecting may take at most 5 seconds of the whole: a timeout of 20 gives 5, one of 3 gives
    // 3.
    req.connect_timeout = std::min(5.0, timeout);
    try {
        const auto resp = core::http_call(req);
        if (resp.status < 400) return {true, ""};
        return {false, "health returned HTTP " + std::to_string(resp.status)};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// Reads when value is empty and writes when it is given. A name that was never stored reads as "",
// which makes the first pull ask with an empty since.
std::string _cursor(sql::Db& db, const std::string& name, const std::optional<std::string>& value) {
    if (!value) {
        auto v = db.scalar("SELECT value FROM sync_cursor WHERE name = ?", {name});
        return v.is_null() ? "" : v.as_text();
    }
    // The caller's transaction holds the write.
    db.execute("INSERT INTO sync_cursor(name, value, updated_at) VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now')) "
               "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
               {name, *value});
    return *value;
}

// Must run outside any open transaction, because each command commits or rolls back on the same
// connection. A command that fails becomes a result with ok false and the loop goes on, so the
// receiver hears about refusals as well.
nlohmann::json _apply_commands(FieldSync& fs, sql::Db& db, const nlohmann::json& commands) {
    nlohmann::json results = nlohmann::json::array();
    if (!commands.is_array()) return results;
    const bool allowed = commands_allowed(fs);
    for (const auto& cmd : commands) {
        if (!cmd.is_object()) throw PullError("a command element must be an object");
        auto* tid_v = member(cmd, "command_tid");
        // Without an id there is nothing to acknowledge, so such a command is skipped and not
        // carried out.
        if (!non_empty(tid_v)) continue;
        const nlohmann::json tid = *tid_v;
        try {
            // Thrown inside the try on purpose: the refusal is then reported for each command
            // instead of ending the pull.
            if (!allowed) throw std::runtime_error(kPlainCommands);
            const std::string kind = text_member(cmd, "kind");
            auto* pv = member(cmd, "payload");
            // A missing or empty payload becomes {}, so it fails at the hash test below like any
            // other bad payload.
            const nlohmann::json payload = non_empty(pv) ? *pv : nlohmann::json::object();
            if (kind != "set_password") {
                throw std::runtime_error("unknown command " + core::cut_code_points(kind, 30));
            }
            auto* hv = member(payload, "pass_hash");
            const std::string hash = non_empty(hv) ? (hv->is_string() ? hv->get<std::string>() : hv->dump()) : "";
            // rfind from position 0 tests the start of the text only. It keeps a plain password,
            // or a hash of another kind, out of the pass column.
            if (hash.rfind("$argon2", 0) != 0) throw std::runtime_error("not a password hash");
            const auto changed =
                db.execute("UPDATE canvassers SET pass = ? WHERE canvasser_tid = ?", {hash, text_member(payload, "canvasser_tid")})
                    .rowcount;
            // No matching row means that the canvasser is unknown here. Should several rows match,
            // the count is not 1 either and the rollback undoes them all.
            if (changed != 1) throw std::runtime_error("no such canvasser on this computer");
            // The commit comes before the result is recorded, so ok true is reported only for a
            // change that is stored.
            db.commit();
            results.push_back({{"command_tid", tid}, {"ok", true}});
        } catch (const std::exception& e) {
            // Clears whatever the failed command wrote, so that the next command's commit cannot
            // carry it along.
            db.rollback();
            results.push_back({{"command_tid", tid}, {"ok", false}, {"error", core::cut_code_points(e.what(), 150)}});
        }
    }
    return results;
}

// Best effort: the receiver's status is not looked at, and an exception is dropped because the
// pull itself is already stored.
void _ack_commands(const FieldSync& fs, const nlohmann::json& results) {
    try {
        auto req = contract_request(fs, "POST", "/ack");
        req.json = nlohmann::json{{"results", results}};
        core::http_call(req);
    } catch (const std::exception&) {
        // A lost acknowledgement brings the command again with a later pull.
    }
}

// Does one full exchange: read the cursor, ask, apply, acknowledge. Expected failures come back as
// a summary with ok false; a database error outside the handled steps still reaches the caller as
// an exception.
Json pull_once(FieldSync& fs, const identity::Installs& installs) {
    if (fs.settings().SYNC_SECRET.empty()) return Json{{"ok", false}, {"error", "URNWELL_SYNC_SECRET is not set"}};
    // The cursor is read in a block of its own, so no connection stays open during the network
    // request.
    std::string since;
    {
        sql::Db db = get_db(fs);
        since = _cursor(db, "pull_since");
    }
    warn_if_plain_secret(fs);
    // The cursor is text from an earlier answer and may hold ":" or "+"; unencoded, a "+" in a
    // query is commonly read as a blank.
    auto req = contract_request(fs, "GET", "/pull?since=" + core::percent_encode(since));
    core::HttpResponse resp;
    try {
        resp = core::http_call(req);
    } catch (const std::exception& e) {
        return fail_offline(fs, e.what());
    }
    if (resp.status >= 400) {
        // The body may be any bytes, and dumping JSON with broken UTF-8 throws, so it is repaired
        // before it is cut to 200 code points. The worker state is left alone here, as the
        // receiver did answer.
        return Json{{"ok", false}, {"error", "HTTP " + std::to_string(resp.status) + ": " + core::cut_code_points(core::to_valid_utf8(resp.body), 200)}};
    }
    PullApplied done = apply_pull_answer(fs, installs, since, resp.body);
    // Acknowledged only after apply_pull_answer has committed and closed its connection. Failed
    // pulls carry no results and send nothing.
    if (!done.results.empty()) _ack_commands(fs, done.results);
    return std::move(done.summary);
}

PullApplied apply_pull_answer(FieldSync& fs, const identity::Installs& installs, const std::string& since,
                              std::string_view body) {
    auto read = core::read_json(body);
    if (!read) return {fail_offline(fs, "the pull answer is not JSON")};
    nlohmann::json answer = std::move(*read);
    if (!answer.is_object()) return {fail_offline(fs, "the pull answer is not a JSON object")};

    // All counters start at 0, so each key is present in the summary even when its list was
    // absent. "skipped" counts walklists that this computer does not have.
    Json applied{{"assignments", 0}, {"targets", 0}, {"canvassers", 0}, {"installs", 0}, {"skipped", 0}, {"commands", 0}};
    auto bump = [&](const char* k) { applied[k] = applied[k].get<std::int64_t>() + 1; };
    // An absent list is an empty one, while null or any other type throws. Call it only inside the
    // try blocks below, so that the error still passes through keep_applied.
    auto list = [&](const char* key) -> nlohmann::json {
        auto* v = member(answer, key);
        if (!v) return nlohmann::json::array();
        if (!v->is_array()) throw PullError(std::string(key) + " must be a list");
        return *v;
    };

    Json cursor;  // the summary's: null when the answer's server_time is null
    sql::Db db = get_db(fs);
    // Takes the write lock at the start. A transaction that began with reads could be refused the
    // lock at its first write if another connection had written in between.
    db.begin_immediate();
    // The flag is raised and lowered within one transaction, so other connections do not see it at
    // 1. Every path that commits the lists must set it back to 0 first.
    db.execute("UPDATE sync_control SET applying = 1 WHERE id = 1");
    // A failure part way keeps what was applied before it: every write sets an absolute value,
    // so the next pull, asking again from the unmoved cursor, applies the same answer over it.
    // The guard goes down in the same commit. Should that fail too, the error reaches the
    // caller and the connection rolls everything back as it goes.
    auto keep_applied = [&](const std::exception& e) {
        const std::string error = e.what();
        // After a failure among the commands the flag is already 0 and this changes nothing; it
        // matters for failures in the lists.
        db.execute("UPDATE sync_control SET applying = 0 WHERE id = 1");
        db.commit();
        return PullApplied{Json{{"ok", false}, {"error", error}}};
    };
    try {
        for (const auto& w : list("walklists")) {
            if (!w.is_object()) throw PullError("a walklist element must be an object");
            auto* wt = member(w, "walklist_tid");
            if (!non_empty(wt)) continue;
            auto wid = db.scalar("SELECT id FROM walklists WHERE walklist_tid = ?", {text_member(w, "walklist_tid")});
            if (wid.is_null()) {
                // An unknown walklist is counted and passed over whole, its assignment and target
                // included.
                bump("skipped");
                continue;
            }
            auto* at = member(w, "assigned_tid");
            // Absent and null both leave the stored assignment as it is; target_voters below
            // follows the same rule.
            if (at && !at->is_null()) {
                auto cid = db.scalar("SELECT id FROM canvassers WHERE canvasser_tid = ?", {text_member(w, "assigned_tid")});
                db.execute("UPDATE walklists SET assigned_to = ? WHERE id = ?", {cid, wid});
                bump("assignments");
            }
            auto* tv = member(w, "target_voters");
            if (tv && !tv->is_null()) {
                db.execute("UPDATE walklists SET target_voters = ? WHERE id = ?", {whole_number(*tv), wid});
                bump("targets");
            }
        }
        for (const auto& c : list("canvassers")) {
            if (!c.is_object()) throw PullError("a canvasser element must be an object");
            if (!non_empty(member(c, "canvasser_tid"))) continue;
            const std::string ctid = text_member(c, "canvasser_tid");
            auto existing = db.scalar("SELECT id FROM canvassers WHERE canvasser_tid = ?", {ctid});
            if (!existing.is_null()) {
                // For a canvasser already here only the name is taken over; username, campaign and
                // password stay as they are.
                db.execute("UPDATE canvassers SET full_name = ? WHERE id = ?", {text_member(c, "full_name"), existing});
            } else {
                // A campaign name not found here gives NULL, and the canvasser is inserted without
                // a campaign.
                auto camp = db.scalar("SELECT id FROM campaigns WHERE name = ?", {text_member(c, "campaign")});
                db.execute("SAVEPOINT pull_canvasser");
                try {
                    // The password starts empty. Because commands run after the lists, a
                    // set_password for this canvasser in the same answer already finds the row.
                    db.execute("INSERT INTO canvassers(username, pass, full_name, campaign_id, created_at, canvasser_tid) "
                               "VALUES (?, '', ?, ?, datetime('now'), ?)",
                               {text_member(c, "username"), text_member(c, "full_name"), camp, ctid});
                } catch (const sql::Error& e) {
                    // A broken constraint undoes only this INSERT and leaves the transaction
                    // usable, so one conflicting canvasser does not stop the rest. Any other
                    // database error ends the pull.
                    if (!sql::is_constraint(e)) throw;
                }
                db.execute("RELEASE pull_canvasser");
            }
            bump("canvassers");
        }
        for (const auto& i : list("installs")) {
            auto* r = member(i, "revoked");
            auto* t = member(i, "install_tid");
            // Unlike the lists above, an unusable element is skipped without an error, and so is
            // one that is not an object, since member then returns null.
            if (!r || !t || !t->is_string() || !identity::valid_install_tid(t->get<std::string>())) continue;
            // The open connection is handed over because a write through a second one would wait
            // for the lock held here. A revoked of null, 0 or "" counts as false.
            identity::apply_revocation(installs, t->get<std::string>(), non_empty(r), &db);
            bump("installs");
        }
    } catch (const std::exception& e) {
        return keep_applied(e);
    }
    db.execute("UPDATE sync_control SET applying = 0 WHERE id = 1");
    // No server_time keeps the value and rewrites the row, so that its updated_at tells when
    // a pull was last applied; a null one leaves the row as it is.
    auto* st = member(answer, "server_time");
    if (!st) cursor = _cursor(db, "pull_since", since);
    else if (!st->is_null()) cursor = _cursor(db, "pull_since", text_member(answer, "server_time"));
    // Has to come before the commands: the rollback of a failed command would otherwise throw away
    // the lists and the cursor as well.
    db.commit();

    // Each command commits by itself. One that cannot be read ends the pull unacknowledged:
    // those carried out before it come again with a later pull and are acknowledged then.
    // A null list of commands is none, as an absent one is (the other lists null are refused).
    nlohmann::json results;
    try {
        const auto* commands = member(answer, "commands");
        results = _apply_commands(fs, db, commands && commands->is_null() ? nlohmann::json::array() : list("commands"));
    } catch (const std::exception& e) {
        return keep_applied(e);
    }
    // Counts every command that was answered, refused ones included.
    applied["commands"] = results.size();
    // Closed explicitly so that the acknowledgement, which waits on the network, runs without an
    // open connection.
    db.close();
    return {Json{{"ok", true}, {"applied", applied}, {"cursor", cursor}}, std::move(results)};
}

// One turn of the worker. With nothing unsent it only pulls; offline it does neither and leaves
// the outbox for a later turn. Exceptions end here as last_error, so a failed turn does not escape
// into the worker thread.
void run_cycle(FieldSync& fs, const identity::Installs& installs) {
    try {
        const auto unsent = _pending_count(fs);
        const auto [ok, error] = is_online(fs);
        fs.update_state([&](SyncState& st) {
            st.online = ok;
            if (!ok) st.last_error = error;
        });
        if (!ok) return;
        if (unsent == 0) {
            pull_once(fs, installs);
            return;
        }
        fs.update_state([](SyncState& st) { st.syncing = true; });
        // Clears syncing on a normal end and on an exception alike. It lives to the end of the try
        // block, so syncing stays true during the pull that follows the send, and is already false
        // when the catch below runs.
        struct Reset {
            FieldSync& fs;
            ~Reset() {
                fs.update_state([](SyncState& st) { st.syncing = false; });
            }
        } reset{fs};
        drain_all(fs, 50, "auto");
        pull_once(fs, installs);
    } catch (const std::exception& e) {
        const std::string msg = std::string("worker: ") + e.what();
        fs.update_state([&](SyncState& st) { st.last_error = msg; });
    }
}

// Returns false when a worker is already alive or no secret is set. The lock covers the test and
// the start together, so two callers cannot both start a thread.
bool start_worker(FieldSync& fs, const identity::Installs& installs, web::App& app) {
    std::lock_guard lock(fs._worker_lock);
    if (fs._worker_alive && fs._worker_alive->load()) return false;
    if (fs.settings().SYNC_SECRET.empty()) return false;
    fs._stop = false;
    // Each worker gets a flag of its own, shared with its lambda, so a worker that ends lowers
    // only its own flag and not that of a later one.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto worker = std::make_shared<core::Worker>(
        "urnwell-sync", std::chrono::seconds(fs.settings().POLL_SECONDS),
        [&fs, &installs, alive](core::Worker& w) {
            // The stop request is looked at when a turn begins, so a cycle under way runs to its
            // end first.
            if (fs._stop) {
                alive->store(false);
                w.stop();  // from its own thread: only sets the flag
                return;
            }
            run_cycle(fs, installs);
        });
    fs._worker = worker;
    fs._worker_alive = alive;
    app.own(worker);  // the application joins it when it goes
    worker->start();
    return true;
}

// Only asks for the stop and does not wait for it. _stop is set before the wake, so the worker
// that wakes early from its pause sees it at once; the weak pointer gives nothing if the worker is
// gone.
void stop_worker(FieldSync& fs) {
    fs._stop = true;
    std::lock_guard lock(fs._worker_lock);
    if (auto worker = fs._worker.lock()) worker->wake();
}

// Before the first start there is no flag, which reads as not running. After stop_worker this
// stays true until the worker has noticed the request.
bool worker_running(FieldSync& fs) {
    std::lock_guard lock(fs._worker_lock);
    return fs._worker_alive && fs._worker_alive->load();
}

}  // namespace canvass::fieldsync
