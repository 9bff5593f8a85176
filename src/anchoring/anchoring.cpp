/*
 * Sets up the anchoring tables and keeps the state that requests share: the chain factory, the
 * mutex for the chain file and the set of elections now locked. load_anchoring places that state
 * in the context, where get_chain and ElectionLock look it up, so it has to run before either. A
 * chain is built anew for each operation, while the mutex it appends under belongs to the state
 * and is common to them. The remaining functions are thin helpers for routes, turning the context
 * or a request into a connection, a time, a caller's id or a JSON body.
 */
#include "anchoring/anchoring.h"


#include "core/json_text.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"
#include "web/errors.h"

namespace canvass::anchoring {
namespace {

// Times are whole Unix seconds in INTEGER columns; only captured_at is the phone's own text.
constexpr const char* kTables[][2] = {
    {"anchor_elections",
     "CREATE TABLE anchor_elections ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name TEXT NOT NULL,"
     "candidates TEXT NOT NULL,"
     "quorum INTEGER NOT NULL DEFAULT 2,"
     "veto_window_seconds INTEGER NOT NULL DEFAULT 86400,"
     "status TEXT NOT NULL DEFAULT 'open',"
     "closed_at INTEGER,"
     "finalizable_at INTEGER,"
     "finalized_at INTEGER,"
     "final_tx TEXT,"
     "created_at INTEGER NOT NULL)"},
    {"anchor_stations",
     "CREATE TABLE anchor_stations ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "election_id INTEGER NOT NULL REFERENCES anchor_elections(id) ON DELETE CASCADE,"
     "code TEXT NOT NULL,"
     "name TEXT NOT NULL DEFAULT '',"
     "registered INTEGER NOT NULL DEFAULT 0,"
     "UNIQUE (election_id, code))"},
    {"anchor_assignments",
     "CREATE TABLE anchor_assignments ("
     "station_id INTEGER NOT NULL REFERENCES anchor_stations(id) ON DELETE CASCADE,"
     "canvasser_id INTEGER NOT NULL REFERENCES canvassers(id) ON DELETE CASCADE,"
     "PRIMARY KEY (station_id, canvasser_id))"},
    {"anchor_keys",
     "CREATE TABLE anchor_keys ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "canvasser_id INTEGER NOT NULL REFERENCES canvassers(id) ON DELETE CASCADE,"
     "public_key TEXT NOT NULL,"
     "status TEXT NOT NULL DEFAULT 'pending',"
     "created_at INTEGER NOT NULL,"
     "UNIQUE (canvasser_id, public_key))"},
    // A text primary key: the table keeps its rowid, the order of insertion that readers sort by
    // after received_at.
    {"anchor_submissions",
     "CREATE TABLE anchor_submissions ("
     "client_id TEXT PRIMARY KEY,"
     "election_id INTEGER NOT NULL,"
     "station_id INTEGER NOT NULL REFERENCES anchor_stations(id),"
     "canvasser_id INTEGER NOT NULL,"
     "key_id INTEGER NOT NULL,"
     "result_hash TEXT NOT NULL,"
     "submission_hash TEXT NOT NULL,"
     "core_json TEXT NOT NULL,"
     "photo_hash TEXT NOT NULL DEFAULT '',"
     "captured_at TEXT NOT NULL DEFAULT '',"
     "signature TEXT NOT NULL,"
     "received_at INTEGER NOT NULL,"
     "tx_id TEXT,"
     "seq INTEGER)"},
    {"ix_anchor_sub_station", "CREATE INDEX IF NOT EXISTS ix_anchor_sub_station ON anchor_submissions(station_id)"},
    {"anchor_disputes",
     "CREATE TABLE anchor_disputes ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "election_id INTEGER NOT NULL,"
     "station_id INTEGER NOT NULL REFERENCES anchor_stations(id),"
     "raised_by_role TEXT NOT NULL,"
     "raised_by_id INTEGER NOT NULL,"
     "reason TEXT NOT NULL,"
     "evidence_hash TEXT NOT NULL DEFAULT '',"
     "status TEXT NOT NULL DEFAULT 'open',"
     "accepted_hash TEXT,"
     "note TEXT,"
     "created_at INTEGER NOT NULL,"
     "resolved_at INTEGER,"
     "tx_id TEXT,"
     "resolution_tx TEXT)"},
};

}  // namespace

bool CLIENT_ID_RE(std::string_view client_id) {
    // Length is counted in bytes, and both ends are allowed: "abc-1234" has 8 and passes,
    // "abc-123" has 7 and does not.
    if (client_id.size() < 8 || client_id.size() > 80) return false;
    for (char c : client_id) {
        // The ranges are spelled out so that the locale plays no part; a byte of a non-ASCII
        // character matches none of them.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The clock is kept by reference and must outlive this object.
Anchoring::Anchoring(std::filesystem::path program_dir, const core::Clock& clock)
    : program_dir_(std::move(program_dir)), clock_(clock) {
    // The lambda holds `this`, so the factory may be called only while this object lives. Each
    // FileChain it makes gets the same chain_file_mu_; a mutex per chain would not keep two
    // appends in this process apart.
    factory_ = [this] {
        return std::make_shared<FileChain>(program_dir_ / "anchor_chain.jsonl", chain_file_mu_, clock_);
    };
}

std::shared_ptr<Chain> Anchoring::get_chain() const {
    // The factory is copied under the mutex and called after its release, so a slow factory holds
    // up nobody, and one that calls set_chain_factory does not deadlock.
    ChainFactory factory;
    {
        std::lock_guard lock(factory_mu_);
        factory = factory_;
    }
    auto chain = factory();
    // Turns an empty pointer into the error used for an unreachable chain, so callers can use the
    // result without a null test.
    if (!chain) throw ChainError("no chain is available");
    return chain;
}

void Anchoring::set_chain_factory(ChainFactory factory) {
    std::lock_guard lock(factory_mu_);
    // Takes effect at the next get_chain; chains already handed out stay as they are.
    factory_ = std::move(factory);
}

void Anchoring::lock_election(std::int64_t election_id) const {
    std::unique_lock lock(elections_mu_);
    // The wait gives up the mutex while asleep and holds it again when the test passes, so the
    // test and the insert below form one step and two threads cannot both claim the election. The
    // lock is not recursive: a thread that asks again for an election it holds waits for itself.
    election_freed_.wait(lock, [&] { return !elections_held_.contains(election_id); });
    elections_held_.insert(election_id);
}

void Anchoring::unlock_election(std::int64_t election_id) const {
    {
        std::lock_guard lock(elections_mu_);
        elections_held_.erase(election_id);
    }
    // All elections share one condition variable, so every waiter is woken. With notify_one,
    // freeing election 4 might wake only a thread waiting for 9, which would sleep again while the
    // one waiting for 4 is never told.
    election_freed_.notify_all();
}

ElectionLock::ElectionLock(const runtime::Context& ctx, std::int64_t election_id)
    : state_(ctx.state<Anchoring>()), election_id_(election_id) {
    // Blocks until the election is free; once the constructor returns, the lock is held.
    state_.lock_election(election_id_);
}

// Runs on each way out of the scope, exceptions included, so an early return or a failed chain
// call does not leave the election locked.
ElectionLock::~ElectionLock() { state_.unlock_election(election_id_); }

void load_anchoring(runtime::Context& ctx) { ctx.emplace_state<Anchoring>(ctx.program_dir(), ctx.clock()); }

std::shared_ptr<Chain> get_chain(const runtime::Context& ctx) { return ctx.state<Anchoring>().get_chain(); }

std::filesystem::path PHOTO_DIR(const runtime::Context& ctx) { return ctx.program_dir() / "anchor_photos"; }

sql::Db db(const runtime::Context& ctx) { return runtime::get_db(ctx.db_path()); }

void apply_anchoring_migration(const std::filesystem::path& db_path) {
    auto c = runtime::get_db(db_path);
    apply_anchoring_migration(c);
    c.close();
}

// Walks kTables in order, which puts anchor_stations after anchor_elections and before the tables
// that refer to it. Tables are created only when absent, so a column changed in kTables does not
// reach a database that already has the table.
void apply_anchoring_migration(sql::Db& c) {
    for (const auto& [name, ddl] : kTables) {
        // The index statement carries its own IF NOT EXISTS and can run each time; the table
        // statements do not, and would fail on a table that exists.
        if (std::string_view(name).starts_with("ix_") || !c.table_exists(name)) c.execute_script(ddl);
    }
    c.commit();
}

std::int64_t _now(const runtime::Context& ctx) { return ctx.clock().now_seconds(); }

web::Response _err(const std::string& msg, int code) { return web::Response::error(code, msg); }

bool _admin(const web::Request& request) { return runtime::_is_admin(request); }

std::optional<std::int64_t> json_int(const Json& v) { return core::json_int64(v); }

std::optional<std::int64_t> _agent(const web::Request& request) {
    const auto id = runtime::_session_canvasser_id(request);
    // An id that is not a 64-bit JSON integer ends up as no agent, the same answer as for a
    // session without one.
    return id ? json_int(*id) : std::nullopt;
}

Json read_body(const web::Request& request) {
    Json body = request.json_strict();
    // Tested before the type, so a body such as null becomes an empty object and is not refused.
    // Callers can rely on getting an object.
    if (!core::truthy(body)) return Json::object();
    if (!body.is_object()) throw web::HttpError(400, "Send the request as a JSON object.");
    return body;
}

}  // namespace canvass::anchoring
