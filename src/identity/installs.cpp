#include "identity/installs.h"

#include <stdexcept>

#include "core/crypto.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "sql/unsynced.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::identity {
namespace {

constexpr std::string_view kPrefix = "install_";
constexpr std::string_view kInstallAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr const char* kSlot = "install_tid";



// One body for both triggers: a new phone, or a phone used by a canvasser for the first time,
// queues the phone; a waiting row is made due at once and forgets the batch that may carry
// its older version.
std::string install_trigger(const std::string& name, const std::string& table) {
    return "CREATE TRIGGER " + name + " AFTER INSERT ON " + table +
           "\nWHEN (SELECT applying FROM sync_control WHERE id = 1) = 0\nBEGIN\n"
           "INSERT INTO sync_outbox(entity_type, entity_tid, canvasser_tid, payload, event_at, queued_at)\n"
           "VALUES ('install', NEW.install_tid, NULL, json_object('id', NEW.install_tid), NEW.first_seen_at,\n"
           "        datetime('now'))\n"
           "ON CONFLICT(entity_type, entity_tid) WHERE synced_at IS NULL\n"
           "DO UPDATE SET queued_at = excluded.queued_at, attempts = 0, next_attempt_at = '1970-01-01T00:00:00Z',\n"
           "last_error = '', batch_id = NULL;\nEND";
}

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS app_installs (
    install_tid TEXT PRIMARY KEY,
    label TEXT NOT NULL DEFAULT '',
    user_agent TEXT NOT NULL DEFAULT '',
    app_version TEXT NOT NULL DEFAULT '',
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    last_canvasser_id INTEGER,
    revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS install_canvassers (
    install_tid TEXT NOT NULL REFERENCES app_installs(install_tid) ON DELETE CASCADE,
    canvasser_id INTEGER NOT NULL REFERENCES canvassers(id) ON DELETE CASCADE,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    PRIMARY KEY (install_tid, canvasser_id)
);
)sql";

bool has_column(sql::Db& db, const std::string& table, const std::string& column) {
    for (const auto& name : db.columns(table))
        if (name == column) return true;
    return false;
}

// The blocked flag as stored: any value but 0 (or NULL, or empty text) blocks.
bool truthy(const sql::Value& v) {
    if (v.is_null()) return false;
    if (v.is_int()) return v.as_int() != 0;
    if (v.is_real()) return v.as_double() != 0.0;
    if (v.is_text()) return !v.as_text().empty();
    return !v.as_blob().bytes.empty();
}

}  // namespace

bool valid_install_tid(std::string_view text) {
    if (text.size() != kPrefix.size() + 22 || text.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char c : text.substr(kPrefix.size()))
        if (kInstallAlphabet.find(c) == std::string_view::npos) return false;
    return true;
}

std::string install_suffix(const std::string& bytes16) {
    if (bytes16.size() != 16) throw std::invalid_argument("an install identifier is made of 16 bytes");
    std::string digits = core::base58_encode(bytes16);
    // Leading zero bytes come out as "1" each; the rest is the number's base-58 digits.
    while (!digits.empty() && digits.front() == '1') digits.erase(digits.begin());
    return std::string(22 - digits.size(), '1') + digits;
}

std::string new_install_tid() { return std::string(kPrefix) + install_suffix(core::random_bytes(16)); }

void apply_install_migration(const std::filesystem::path& db_path) {
    if (db_path.empty()) throw std::invalid_argument("apply_install_migration needs the path of canvassing.db");
    sql::OpenOptions options;
    options.foreign_keys = false;
    auto db = sql::Db::open(db_path, options);
    apply_install_migration(db);
    db.close();
}

void apply_install_migration(sql::Db& db) {
    db.execute_script(kTables);
    for (const char* table : {"canvass_results", "track_points"}) {
        if (!has_column(db, table, "install_tid")) {
            db.execute_script(std::string("ALTER TABLE ") + table + " ADD COLUMN install_tid TEXT");
        }
    }
    db.execute_script("CREATE INDEX IF NOT EXISTS ix_cr_install ON canvass_results(install_tid);"
                      "CREATE INDEX IF NOT EXISTS ix_tp_install ON track_points(install_tid);");
    db.put_trigger("trg_outbox_install_ins", install_trigger("trg_outbox_install_ins", "app_installs"));
    db.put_trigger("trg_outbox_install_link_ins", install_trigger("trg_outbox_install_link_ins", "install_canvassers"));
}

Installs::Installs(const runtime::Context& ctx)
    : clock(&ctx.clock()), db_path(ctx.db_path()), write_turn(&ctx.write_turn()), _connections([this] { return _db(); }) {}

sql::Db Installs::_db() const { return runtime::get_worker_db(db_path); }

std::string Installs::_now() const { return core::format_utc_z(static_cast<double>(clock->now_seconds())); }

Installs& load_installs(runtime::Context& ctx) { return ctx.emplace_state<Installs>(ctx); }

std::optional<std::string> current_install(const web::Request& request) {
    const auto it = request.slots.find(kSlot);
    if (it == request.slots.end()) return std::nullopt;
    if (const auto* tid = std::any_cast<std::string>(&it->second)) return *tid;
    return std::nullopt;
}

std::string phone_user_agent(const web::Request& request) {
    return core::cut_code_points(core::to_valid_utf8(request.header("User-Agent").value_or("")), 300);
}

std::optional<web::Response> identify_install(const Installs& st, web::Request& request) {
    const auto sent = request.headers.find("X-Install-Id");
    const std::string tid = sent ? core::trim(*sent) : std::string();
    if (!valid_install_tid(tid)) {
        request.slots.erase(kSlot);
        return std::nullopt;
    }
    request.slots[kSlot] = tid;
    if (!core::starts_with(request.path, "/api/")) return std::nullopt;
    if (request.path == "/api/installs/me" || request.path == "/api/logout") return std::nullopt;
    auto db = st._connections.take();
    const auto row = db->one("SELECT revoked FROM app_installs WHERE install_tid=?", {tid});
    if (row && truthy((*row)[0])) {
        return web::Response::json(403, {{"error", "This phone has been blocked by HQ. Contact your coordinator."},
                                         {"code", "install_revoked"}});
    }
    return std::nullopt;
}

void record_install(Installs& st, web::Request& request, const web::Response& response) {
    const auto tid = current_install(request);
    const auto who = runtime::_session_canvasser_id(request);
    if (!tid || !who || !core::starts_with(request.path, "/api/") || response.status >= 500 ||
        request.path == "/api/logout") {
        return;
    }
    // Only an integer row id names a canvassers row; a station-mode session (a typed
    // identifier) still keeps the phone's row current, without a canvasser.
    std::optional<std::int64_t> cid;
    if (who->is_number_integer()) cid = who->get<std::int64_t>();

    const double now_m = st.clock->monotonic();
    bool due = false, new_pair = false;
    {
        std::lock_guard lock(st._lock);
        const auto it = st._touched.find(*tid);
        due = now_m - (it == st._touched.end() ? -1e9 : it->second) >= Installs::TOUCH_EVERY_S;
        new_pair = cid && !st._linked.count({*tid, *cid});
    }
    if (!due && !new_pair) return;

    try {
        auto lease = st._connections.take();
        sql::Db& db = *lease;
        const std::string ts = st._now();
        const std::string agent = phone_user_agent(request);
        runtime::WriteTurn turn(*st.write_turn, db);
        // Without a sync of its own: a phone's first request would otherwise wait for the disk
        // once more, and in turn with every other writer. Lost in a power cut, the record is
        // made again on the phone's next request after the restart (the maps below start
        // empty); the next synced commit on the file takes it to disk.
        sql::commit_unsynced(db, [&] {
            db.begin_immediate();
            db.execute("INSERT OR IGNORE INTO app_installs(install_tid, user_agent, first_seen_at, last_seen_at, "
                       "last_canvasser_id) VALUES (?, ?, ?, ?, ?)",
                       {*tid, agent, ts, ts, cid});
            db.execute("UPDATE app_installs SET last_seen_at=?, last_canvasser_id=? WHERE install_tid=?",
                       {ts, cid, *tid});
            if (cid) {
                db.execute("INSERT OR IGNORE INTO install_canvassers(install_tid, canvasser_id, first_seen_at, "
                           "last_seen_at) VALUES (?, ?, ?, ?)",
                           {*tid, *cid, ts, ts});
                db.execute("UPDATE install_canvassers SET last_seen_at=? WHERE install_tid=? AND canvasser_id=?",
                           {ts, *tid, *cid});
            }
        });
        std::lock_guard lock(st._lock);
        st._touched[*tid] = now_m;
        if (cid) st._linked.insert({*tid, *cid});
    } catch (const std::exception&) {
        // Not recorded this time; the maps are unchanged, so the phone's next request retries.
        // The answer goes on unchanged whatever failed here.
    }
}

void apply_revocation(const Installs& st, const std::string& install_tid, bool revoked, sql::Db* db) {
    std::optional<sql::Db> own;
    if (!db) {
        own.emplace(st._db());
        db = &*own;
    }
    const std::string now = st._now();
    db->execute("INSERT OR IGNORE INTO app_installs(install_tid, first_seen_at, last_seen_at, revoked) "
                "VALUES (?, ?, ?, ?)",
                {install_tid, now, now, revoked ? 1 : 0});
    db->execute("UPDATE app_installs SET revoked=? WHERE install_tid=?", {revoked ? 1 : 0, install_tid});
    if (own) {
        own->commit();
        own->close();
    }
}

}  // namespace canvass::identity
