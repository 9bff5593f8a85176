// The audit trail store: `record` turns an event of the request being answered into one row of
// the append-only platform table audit_log; while the platform database cannot take it the row
// waits, one JSON line each, in audit_pending.jsonl of the data folder, and every kept row is
// written in order before the next row that reaches the database. Lines the database refuses
// as bad data are set aside in audit_pending.bad.jsonl so they never hold the others back.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>
#include "core/log.h"
#include "sql/pg.h"
#include "web/http.h"

namespace canvass::store::security {

using OrderedJson = nlohmann::ordered_json;

inline constexpr const char* SPOOL_FILE = "audit_pending.jsonl";
inline constexpr const char* SPOOL_BAD_FILE = "audit_pending.bad.jsonl";
inline constexpr const char* SPOOL_LOCK_FILE = "audit_pending.lock";
// AUDIT_SPOOL_MAX_BYTES: the largest size of the spool (and of the set-aside file).
inline constexpr std::int64_t DEFAULT_SPOOL_MAX_BYTES = 64LL * 1024 * 1024;

// The nine fields of an audit row, in their order.
inline constexpr const char* ROW_FIELDS[] = {"event", "actor_tid", "actor_role", "method", "path",
                                             "status", "ip", "target", "detail"};

// A row the database refused as bad data (SQLSTATE classes 22 and 23), by its place in the
// list handed to `insert`.
struct BadAuditRow : std::runtime_error {
    BadAuditRow(std::size_t index, const std::string& message) : std::runtime_error(message), index(index) {}
    std::size_t index;
};

// What the audit needs of the platform database. Every method throws when the database is
// not configured, not reachable or not ready.
class AuditDatabase {
public:
    virtual ~AuditDatabase() = default;
    virtual void ready() = 0;
    // All rows in order in one transaction; a refused row throws BadAuditRow and nothing stays.
    virtual void insert(const std::vector<OrderedJson>& rows) = 0;
    // One statement in autocommit, rows as name-value objects.
    virtual std::vector<sql::PgRow> query(const std::string& sql, const sql::PgParams& params) = 0;
};

// The audit database over the three things it needs of the platform database.
class PgAuditDatabase : public AuditDatabase {
public:
    using Ready = std::function<void()>;
    // Runs the function on a connection inside one transaction (commit at the end, rollback
    // when it throws).
    using InTransaction = std::function<void(const std::function<void(sql::PgConnection&)>&)>;
    // One statement on a connection in autocommit.
    using Query = std::function<std::vector<sql::PgRow>(const std::string&, const sql::PgParams&)>;
    PgAuditDatabase(Ready ready, InTransaction in_transaction, Query query);
    void ready() override;
    void insert(const std::vector<OrderedJson>& rows) override;
    std::vector<sql::PgRow> query(const std::string& sql, const sql::PgParams& params) override;

private:
    Ready ready_;
    InTransaction tx_;
    Query query_;
};

// Optional members of one event; absent ones are stored as null (detail as {}).
struct RecordArgs {
    std::optional<std::string> actor;
    std::optional<std::string> role;
    std::optional<int> status;
    std::optional<std::string> target;
    OrderedJson detail;  // null counts as absent
};

// A row of something done outside any request (an operator command): method, path and client
// address are null. Built as `record` builds the request's rows.
OrderedJson console_row(const std::string& event, const RecordArgs& args);
// Inserts one row on `conn`, inside whatever transaction the caller holds; throws the database's
// error as it is.
void insert_audit_row(sql::PgConnection& conn, const OrderedJson& row);

class AuditStore {
public:
    // `database` gives the audit database, or nullptr while none is configured.
    using DatabaseFn = std::function<AuditDatabase*()>;
    using FolderFn = std::function<std::filesystem::path()>;
    AuditStore(DatabaseFn database, FolderFn data_folder, core::LogEvery& log_every,
               std::int64_t spool_max_bytes = DEFAULT_SPOOL_MAX_BYTES);

    // Writes the row, or keeps it in the spool. Lets no failure of the database or of the
    // spool file through; building the row (a request that is not being answered) may throw.
    void record(const web::Request& request, const std::string& event, const RecordArgs& args = {});
    // Writes every kept row in order; returns how many. A database failure passes on and
    // leaves the spool as it was.
    std::size_t flush_pending();

    OrderedJson _row(const web::Request& request, const std::string& event, const RecordArgs& args) const;
    std::filesystem::path _pending_path() const;
    AuditDatabase* database() const { return database_(); }

private:
    std::size_t flush_locked(AuditDatabase& db);
    void append(const std::filesystem::path& file, const std::string& line, const char* what);
    DatabaseFn database_;
    FolderFn data_folder_;
    core::LogEvery& log_every_;
    std::int64_t spool_max_bytes_;
    std::mutex lock_;
};

// True for SQLSTATE classes 22 (data exception) and 23 (integrity constraint violation).
bool is_bad_data(const std::string& sqlstate);

}  // namespace canvass::store::security
