// SQLite connection with the semantics the system's rules assume: rows by name and position,
// implicit transactions opened by data-changing statements, explicit busy timeout, typed errors.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace canvass::sql {

struct Null {
    bool operator==(const Null&) const = default;
};
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// null, int64, double, text, blob
//
// GCC 12 does not tie a std::variant's index to the alternative it holds: where a Value is made,
// copied or moved inline, it can warn that the bytes of an alternative the index does not name
// "may be used uninitialized" (inside <variant>), though only the named one is ever read. The
// excuse covers what is inlined through this class's members; -Wuninitialized still reports a
// value that is certainly unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
class Value {
public:
    Value() : v_(Null{}) {}
    Value(std::nullptr_t) : v_(Null{}) {}
    Value(Null) : v_(Null{}) {}
    Value(int v) : v_(static_cast<std::int64_t>(v)) {}
    Value(long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
    Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
    Value(unsigned long v);       // sizes and counts; throws sql::Error (misuse) above INT64_MAX
    Value(unsigned long long v);  // likewise
    Value(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
    Value(double v) : v_(v) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(Blob v) : v_(std::move(v)) {}
    template <class T>
    Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}

    bool is_null() const { return std::holds_alternative<Null>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_blob() const { return std::holds_alternative<Blob>(v_); }
    // Conversions throw sql::Error (kind other) when the value is of another type,
    // except that as_double accepts an integer and as_int64 a double with no fraction.
    std::int64_t as_int() const;
    double as_double() const;
    const std::string& as_text() const;
    const Blob& as_blob() const;
    std::optional<std::int64_t> opt_int() const;
    std::optional<std::string> opt_text() const;
    bool operator==(const Value&) const = default;
    const auto& raw() const { return v_; }

private:
    std::variant<Null, std::int64_t, double, std::string, Blob> v_;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using Params = std::vector<Value>;

// A row readable by column name and by position.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);
    const Value& operator[](std::size_t i) const;
    const Value& operator[](const std::string& name) const;  // throws sql::Error (no such column)
    const Value* find(const std::string& name) const;         // nullptr when absent
    bool has(const std::string& name) const { return find(name) != nullptr; }
    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& names() const;
    const std::vector<Value>& values() const { return values_; }
    // The values moved out, for a caller that keeps them instead of the row.
    std::vector<Value> take_values() { return std::move(values_); }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

enum class ErrorKind { busy, unique, foreign_key, not_null, check, no_such_table, no_such_column, misuse, other };

struct Error : std::runtime_error {
    Error(ErrorKind kind, const std::string& message, int code = 0)
        : std::runtime_error(message), kind(kind), code(code) {}
    ErrorKind kind;
    int code;  // SQLite extended result code, 0 when not from SQLite
};

// A copy that SQLite's own integrity check refused (a damaged source, a bad disk): the copy is
// gone and nothing was replaced.
struct IntegrityError : Error {
    explicit IntegrityError(const std::string& message) : Error(ErrorKind::other, message) {}
};

// A sync of the database file itself failed while a checkpoint copied the log into it. The
// system may have dropped the pages it could not write, those of earlier checkpoints that were
// never synced included, and it reports that only once: a later sync of the file succeeds
// without them. Only the write-ahead log still holds them, so the log must never be started
// afresh after this (see LogSync).
struct DatabaseSyncError : Error {
    DatabaseSyncError(const std::string& message, int code) : Error(ErrorKind::other, message, code) {}
};

// The line that says so when writing stops after a DatabaseSyncError (see LogSync).
std::string stopped_line(const DatabaseSyncError& e);

// The real program's end after a failed sync of a database file: `line` to the error log, then
// the process ends at once with a failure status. No destructor runs: closing the last connection
// of a file would checkpoint it once more.
[[noreturn]] void end_process(const std::string& line);

// The failures SQLite reports as operational: result codes ERROR (a missing table or column,
// among others), PERM, ABORT, BUSY, LOCKED, READONLY, INTERRUPT, IOERR, FULL, CANTOPEN,
// PROTOCOL, EMPTY and SCHEMA. Code that must work on a database predating a feature's tables
// ignores exactly these and lets every other failure (constraints, misuse) pass.
bool is_operational(const Error& e);

// A constraint refused the write: unique, foreign key, not null, check, or a trigger's RAISE.
bool is_constraint(const Error& e);

// The first word of a statement in upper case, after blanks and comments ("INSERT", "WITH").
std::string first_keyword(const std::string& sql);

struct ExecResult {
    std::int64_t rowcount = 0;
    std::int64_t lastrowid = 0;  // the row this statement inserted; 0 when none
};

// Everything one statement gave: its result column names (empty when it returns no columns),
// every row, SQLite's change count for the connection as it stands after the statement (the
// latest data-changing statement's, so callers decide from the statement text whether it
// applies) and the row id of the row the statement itself inserted (0 when it inserted none:
// a kept connection's earlier insert is not reported again).
struct StatementResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    std::int64_t changes = 0;
    std::int64_t lastrowid = 0;
};

struct OpenOptions {
    int busy_ms = 5000;
    bool foreign_keys = true;
    bool create = true;       // create the file when missing
    bool readonly = false;
    // The frames of each commit go to the write-ahead log in one write (sql/log_writes.h).
    bool batch_log_writes = false;
    // Called with the line of stopped_line when the checkpoint SQLite runs at the end of this
    // connection's commits (once the log holds 1000 frames) fails to sync the database file.
    // SQLite's own checkpoint would ignore that failure, and the next one, succeeding without the
    // dropped pages, would let the log start afresh. A test puts its own in place.
    std::function<void(const std::string& line)> stop = end_process;
};

class Db {
public:
    static Db open(const std::filesystem::path& path, const OpenOptions& options = {});
    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();  // rolls back an open transaction, then closes

    // One statement; text after it (other than blanks, comments and ';') is refused.
    // INSERT/UPDATE/DELETE/REPLACE first open a deferred transaction when none is open.
    ExecResult execute(const std::string& sql, const Params& params = {});
    std::vector<Row> query(const std::string& sql, const Params& params = {});
    std::optional<Row> one(const std::string& sql, const Params& params = {});
    // First column of the first row; Null when there is no row.
    Value scalar(const std::string& sql, const Params& params = {});
    // The statement run to its end with every row read, under the same checks and implicit
    // transaction rule as execute.
    StatementResult run(const std::string& sql, const Params& params = {});
    // Several statements with no parameters (schema scripts); runs as sqlite3_exec does.
    void execute_script(const std::string& sql);
    // True when the statement (one, as for execute) changes nothing in the database file: a
    // query, or a PRAGMA that only reads or sets the connection. Prepares it (and keeps it).
    bool read_only(const std::string& sql);

    void begin();             // BEGIN (deferred)
    void begin_immediate();   // BEGIN IMMEDIATE: waits for the write lock up to the busy timeout
    void commit();            // no-op when no transaction is open
    void rollback();          // no-op when no transaction is open
    bool in_transaction() const;
    void close();             // rollback if needed, then close; safe to call twice
    // Waits until everything written to its file's write-ahead log (by any connection) is on
    // disk: the very sync a commit makes under synchronous FULL, with the directory entry of a
    // log that is new. It is for commits that leave that sync out (see log_sync.h). In another
    // journal mode it syncs the rollback journal if one is open, else nothing. Run it outside a
    // transaction; throws sql::Error when the sync fails.
    void sync_log();
    // Stops SQLite's own checkpoint at the end of this connection's commits (which copies the
    // log into the database and syncs both before the commit returns, the write lock still held)
    // and counts instead: log_frames() is the size of the write-ahead log, in frames, after the
    // latest commit on this connection. Whoever commits on it checkpoints in its place (see
    // LogSync::checkpoint_when_due).
    void count_log_frames();
    int log_frames() const;
    // The commits on this connection that wrote to the log since count_log_frames: a
    // transaction that leaves it unchanged wrote nothing.
    std::uint64_t log_commits() const;
    // A passive checkpoint: copies what it can of the write-ahead log into the database without
    // waiting for any reader or writer, syncing the log before and the database after, and sets
    // `copied` to the frames of the log now in the database. False when another connection's
    // checkpoint was under way; throws sql::Error, and sql::DatabaseSyncError when the sync of
    // the database file failed. (SQLite syncs the database only when the checkpoint copied the
    // whole log; one held back by a reader copies pages without it.) With `restart`, it waits (up
    // to the busy timeout, or `wait_ms` when that is not negative) for the writers and then for
    // every reader of the log, copies all of it, and returns true only when the next commit on
    // the file, whoever makes it, starts the log afresh.
    bool checkpoint(int* copied = nullptr, bool restart = false, int wait_ms = -1);

    // Online backup of this database into `dest` (replaced), then PRAGMA integrity_check on
    // the copy; throws sql::IntegrityError when the check does not answer "ok" (dest is then left
    // as it was). Refused with kind misuse while this connection has uncommitted changes.
    void backup_to(const std::filesystem::path& dest);
    // "ok" or the first problem reported by PRAGMA integrity_check.
    std::string integrity_check();

    bool table_exists(const std::string& table);
    std::vector<std::string> columns(const std::string& table);  // PRAGMA table_info names
    // Makes the trigger `name` the one `create_sql` (its CREATE TRIGGER statement) creates. A file
    // that already holds that very statement is left alone, so that a start on a current file
    // writes nothing (each rewrite is a commit and a sync of the disk); otherwise the old trigger
    // is dropped and the new one made in one transaction (the caller's, when one is open).
    void put_trigger(const std::string& name, const std::string& create_sql);
    const std::filesystem::path& path() const;
    sqlite3* handle();

private:
    struct Impl;
    explicit Db(std::unique_ptr<Impl> impl);
    Impl& live() const;  // the open connection, or throws Error(misuse)
    std::unique_ptr<Impl> impl_;
};

}  // namespace canvass::sql
