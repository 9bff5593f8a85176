#include "sql/db.h"
#include "sql/log_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <list>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"

namespace canvass::sql {

namespace {

constexpr std::size_t kStatementCacheSize = 48;
constexpr int kAutoCheckpointFrames = 1000;  // SQLite's own default

ErrorKind kind_for(int code, const std::string& message) {
    switch (code) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return ErrorKind::unique;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            return ErrorKind::foreign_key;
        case SQLITE_CONSTRAINT_NOTNULL:
            return ErrorKind::not_null;
        case SQLITE_CONSTRAINT_CHECK:
            return ErrorKind::check;
        default:
            break;
    }
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ErrorKind::busy;
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return ErrorKind::misuse;
        case SQLITE_ERROR:
            // SQLite reports a missing table or column only through the generic code; this is
            // the one place that reads the message, so callers can decide on the kind.
            if (message.rfind("no such table", 0) == 0) return ErrorKind::no_such_table;
            if (message.rfind("no such column", 0) == 0) return ErrorKind::no_such_column;
            return ErrorKind::other;
        default:
            return ErrorKind::other;
    }
}

[[noreturn]] void fail(sqlite3* db, int code) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    int extended = db ? sqlite3_extended_errcode(db) : code;
    if (extended == 0) extended = code;
    throw Error(kind_for(extended, message), message, extended);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Skips blanks, comments and (when `semicolons`) statement separators; returns the index of
// the first other character, or text.size().
std::size_t skip_filler(const char* text, std::size_t size, std::size_t i, bool semicolons) {
    while (i < size) {
        char c = text[i];
        if (is_space(c) || (semicolons && c == ';')) {
            ++i;
        } else if (c == '-' && i + 1 < size && text[i + 1] == '-') {
            while (i < size && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < size && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < size && !(text[i] == '*' && text[i + 1] == '/')) ++i;
            i = (i + 1 < size) ? i + 2 : size;
        } else {
            break;
        }
    }
    return i;
}

const char* type_name(const Value& v) {
    if (v.is_null()) return "null";
    if (v.is_int()) return "integer";
    if (v.is_real()) return "real";
    if (v.is_text()) return "text";
    return "blob";
}

[[noreturn]] void wrong_type(const Value& v, const char* wanted) {
    throw Error(ErrorKind::other, std::string("expected a ") + wanted + " value, found " + type_name(v));
}

}  // namespace

std::string stopped_line(const DatabaseSyncError& e) {
    return std::string("FATAL: ") + e.what() +
           ". Writing has stopped and the program ends without copying the log into the database again: start it "
           "again (the service manager does), and the log, which holds every committed change, is read back into "
           "the database.";
}

void end_process(const std::string& line) {
    core::error_line(line);
    std::_Exit(EXIT_FAILURE);
}

std::string first_keyword(const std::string& sql) {
    std::size_t i = skip_filler(sql.data(), sql.size(), 0, false);
    std::string word;
    while (i < sql.size()) {
        char c = sql[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        word.push_back(c);
        ++i;
    }
    return word;
}

bool is_constraint(const Error& e) {
    switch (e.kind) {
        case ErrorKind::unique:
        case ErrorKind::foreign_key:
        case ErrorKind::not_null:
        case ErrorKind::check:
            return true;
        default:
            return (e.code & 0xff) == SQLITE_CONSTRAINT;
    }
}

bool is_operational(const Error& e) {
    if (e.code == 0) return false;  // raised by this layer, not by SQLite
    switch (e.code & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------- Value

namespace {
std::int64_t checked_unsigned(unsigned long long v) {
    if (v > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
        throw Error(ErrorKind::misuse, "the value " + std::to_string(v) + " does not fit in a 64-bit integer column");
    return static_cast<std::int64_t>(v);
}
}  // namespace

Value::Value(unsigned long v) : v_(checked_unsigned(v)) {}
Value::Value(unsigned long long v) : v_(checked_unsigned(v)) {}

std::int64_t Value::as_int() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    if (auto d = std::get_if<double>(&v_)) {
        // Only a whole double that fits is an integer; the bounds are -2^63 and 2^63.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<std::int64_t>(*d);
    }
    wrong_type(*this, "integer");
}

double Value::as_double() const {
    if (auto d = std::get_if<double>(&v_)) return *d;
    if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    wrong_type(*this, "real");
}

const std::string& Value::as_text() const {
    if (auto s = std::get_if<std::string>(&v_)) return *s;
    wrong_type(*this, "text");
}

const Blob& Value::as_blob() const {
    if (auto b = std::get_if<Blob>(&v_)) return *b;
    wrong_type(*this, "blob");
}

std::optional<std::int64_t> Value::opt_int() const {
    if (is_null()) return std::nullopt;
    return as_int();
}

std::optional<std::string> Value::opt_text() const {
    if (is_null()) return std::nullopt;
    return as_text();
}

// ---------------------------------------------------------------- Row

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const Value& Row::operator[](std::size_t i) const {
    if (i >= values_.size())
        throw Error(ErrorKind::no_such_column,
                    "column index " + std::to_string(i) + " is out of range (row has " + std::to_string(values_.size()) + " columns)");
    return values_[i];
}

const Value& Row::operator[](const std::string& name) const {
    if (auto v = find(name)) return *v;
    throw Error(ErrorKind::no_such_column, "no such column in row: " + name);
}

const Value* Row::find(const std::string& name) const {
    if (!names_) return nullptr;
    const auto& n = *names_;
    for (std::size_t i = 0; i < n.size() && i < values_.size(); ++i)
        if (n[i] == name) return &values_[i];
    // Column names are case-insensitive in SQL, so a row answers to any spelling of one.
    for (std::size_t i = 0; i < n.size() && i < values_.size(); ++i)
        if (core::iequals_ascii(n[i], name)) return &values_[i];
    return nullptr;
}

const std::vector<std::string>& Row::names() const {
    static const std::vector<std::string> none;
    return names_ ? *names_ : none;
}

// ---------------------------------------------------------------- Db

struct Db::Impl {
    struct StmtDeleter {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

    struct CachedStatement {
        StmtPtr stmt;
        bool changes_data = false;  // INSERT/UPDATE/DELETE/REPLACE (possibly behind a WITH clause)
        bool read_only = true;      // sqlite3_stmt_readonly
    };

    sqlite3* db = nullptr;
    std::filesystem::path path;
    int busy_ms = 0;
    std::function<void(const std::string&)> stop;  // OpenOptions::stop
    int log_frames = 0;         // see count_log_frames
    std::uint64_t log_commits = 0;  // likewise

    // Least recently used first; the map points into the list.
    std::list<std::pair<std::string, CachedStatement>> lru;
    std::unordered_map<std::string, decltype(lru)::iterator> cache;

    // The statements that begin and end transactions, prepared once each: every write runs two.
    enum Control { begin_deferred, begin_immediate, commit, rollback, kControls };
    StmtPtr control[kControls];
    // BEGIN IMMEDIATE locks the databases the connection had when it was prepared, and SQLite
    // keeps a statement prepared before an ATTACH as it was: it is prepared again whenever their
    // number has changed since.
    int immediate_databases = 0;

    int database_count() const {
        int n = 0;
        while (sqlite3_db_name(db, n)) ++n;
        return n;
    }

    ~Impl() { close(); }

    void close() noexcept {
        if (!db) return;
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        for (auto& c : control) c.reset();
        cache.clear();
        lru.clear();
        sqlite3_close_v2(db);
        db = nullptr;
    }

    CachedStatement& prepare(const std::string& sql) {
        // A batch runs one text many times in a row: the last one used is tried before hashing.
        if (!lru.empty() && lru.back().first == sql) return lru.back().second;
        if (auto it = cache.find(sql); it != cache.end()) {
            lru.splice(lru.end(), lru, it->second);
            return it->second->second;
        }
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
        StmtPtr stmt(raw);
        if (rc != SQLITE_OK) fail(db, rc);
        if (!stmt) throw Error(ErrorKind::misuse, "the SQL text holds no statement");
        std::size_t rest = tail ? static_cast<std::size_t>(tail - sql.c_str()) : sql.size();
        if (skip_filler(sql.data(), sql.size(), rest, true) != sql.size())
            throw Error(ErrorKind::misuse, "only one SQL statement may be run at a time; use execute_script for several");
        int count = sqlite3_bind_parameter_count(stmt.get());
        for (int i = 1; i <= count; ++i) {
            if (sqlite3_bind_parameter_name(stmt.get(), i) != nullptr)
                throw Error(ErrorKind::misuse, std::string("only positional ? parameters are accepted, found ") +
                                                   sqlite3_bind_parameter_name(stmt.get(), i));
        }
        CachedStatement entry;
        std::string keyword = first_keyword(sql);
        entry.read_only = sqlite3_stmt_readonly(stmt.get()) != 0;
        entry.changes_data = !entry.read_only &&
                             (keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" || keyword == "REPLACE" ||
                              keyword == "WITH");
        entry.stmt = std::move(stmt);
        if (lru.size() >= kStatementCacheSize) {
            cache.erase(lru.front().first);
            lru.pop_front();
        }
        lru.emplace_back(sql, std::move(entry));
        cache.emplace(sql, std::prev(lru.end()));
        return lru.back().second;
    }

    void bind(sqlite3_stmt* stmt, const Params& params) {
        int expected = sqlite3_bind_parameter_count(stmt);
        if (static_cast<std::size_t>(expected) != params.size())
            throw Error(ErrorKind::misuse, "the statement has " + std::to_string(expected) + " parameters but " +
                                               std::to_string(params.size()) + " values were given");
        for (int i = 0; i < expected; ++i) {
            const Value& v = params[static_cast<std::size_t>(i)];
            int rc = SQLITE_OK;
            int at = i + 1;
            if (v.is_null()) {
                rc = sqlite3_bind_null(stmt, at);
            } else if (v.is_int()) {
                rc = sqlite3_bind_int64(stmt, at, v.as_int());
            } else if (v.is_real()) {
                rc = sqlite3_bind_double(stmt, at, v.as_double());
            } else if (v.is_text()) {
                // Bound in place: `run` steps the statement and clears its bindings while the
                // values it was given live, so SQLite needs no copy of its own.
                const auto& s = v.as_text();
                rc = sqlite3_bind_text64(stmt, at, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
                const auto& b = v.as_blob().bytes;
                // An empty blob must stay a blob, not turn into NULL.
                rc = b.empty() ? sqlite3_bind_zeroblob(stmt, at, 0)
                               : sqlite3_bind_blob64(stmt, at, b.data(), b.size(), SQLITE_STATIC);
            }
            if (rc != SQLITE_OK) fail(db, rc);
        }
    }

    // Runs one statement; rows are handed to `on_row` until it answers false.
    template <class OnRow>
    // `columns`, when given, receives the result column names even when no row came.
    ExecResult run(const std::string& sql, const Params& params, OnRow on_row,
                   std::vector<std::string>* columns_out = nullptr) {
        if (!db) throw Error(ErrorKind::misuse, "the database connection is closed");
        CachedStatement& entry = prepare(sql);
        sqlite3_stmt* stmt = entry.stmt.get();
        // The row id is the statement's own: cleared before it runs, and what it was before put
        // back when the statement inserted nothing, so that last_insert_rowid() in a later
        // statement still answers as SQLite would.
        struct Reset {
            sqlite3* db;
            sqlite3_stmt* s;
            bool own_rowid;
            sqlite3_int64 rowid_before;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
                if (own_rowid && sqlite3_last_insert_rowid(db) == 0) sqlite3_set_last_insert_rowid(db, rowid_before);
            }
        } reset{db, stmt, !entry.read_only, sqlite3_last_insert_rowid(db)};
        if (reset.own_rowid) sqlite3_set_last_insert_rowid(db, 0);
        bind(stmt, params);
        if (entry.changes_data && sqlite3_get_autocommit(db)) run_control(begin_deferred);

        // The column list is read after the first step: a statement that SQLite prepares
        // again after a schema change may have gained or lost columns.
        int columns = 0;
        std::shared_ptr<std::vector<std::string>> names;
        bool wanted = true;
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail(db, rc);
            if (!wanted) {
                // A read can stop at once; a statement that changes data must run to its end.
                if (!entry.changes_data && sqlite3_stmt_readonly(stmt)) break;
                continue;
            }
            if (!names) {
                columns = sqlite3_column_count(stmt);
                names = std::make_shared<std::vector<std::string>>();
                names->reserve(static_cast<std::size_t>(columns));
                for (int c = 0; c < columns; ++c) {
                    const char* n = sqlite3_column_name(stmt, c);
                    names->emplace_back(n ? n : "");
                }
            }
            std::vector<Value> values;
            values.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) values.push_back(column_value(stmt, c));
            wanted = on_row(Row(names, std::move(values)));
        }
        if (columns_out) {
            if (names) {
                *columns_out = *names;
            } else {
                int n = sqlite3_column_count(stmt);
                columns_out->clear();
                for (int c = 0; c < n; ++c) {
                    const char* name = sqlite3_column_name(stmt, c);
                    columns_out->emplace_back(name ? name : "");
                }
            }
        }
        ExecResult result;
        if (entry.changes_data) result.rowcount = sqlite3_changes64(db);
        if (reset.own_rowid) result.lastrowid = sqlite3_last_insert_rowid(db);
        return result;
    }

    static Value column_value(sqlite3_stmt* stmt, int c) {
        switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
                return Value(static_cast<long long>(sqlite3_column_int64(stmt, c)));
            case SQLITE_FLOAT:
                return Value(sqlite3_column_double(stmt, c));
            case SQLITE_TEXT: {
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                int n = sqlite3_column_bytes(stmt, c);
                return Value(std::string(p ? p : "", static_cast<std::size_t>(n)));
            }
            case SQLITE_BLOB: {
                auto p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
                int n = sqlite3_column_bytes(stmt, c);
                return Value(Blob{std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0)});
            }
            default:
                return Value();
        }
    }

    // The open write-ahead log (or rollback journal) file, or null. A connection opens the log
    // at its first read, which this makes when none is open.
    sqlite3_file* log_file() {
        auto open_one = [this] {
            sqlite3_file* log = nullptr;
            if (int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log); rc != SQLITE_OK) {
                throw Error(kind_for(rc, ""), std::string("the database's log could not be found: ") + sqlite3_errstr(rc),
                            rc);
            }
            return log && log->pMethods ? log : nullptr;
        };
        if (sqlite3_file* log = open_one()) return log;
        exec_plain("PRAGMA schema_version");
        return open_one();
    }

    void exec_plain(const char* sql) {
        if (!db) throw Error(ErrorKind::misuse, "the database connection is closed");
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(db, rc);
    }

    void run_control(Control which) {
        static constexpr const char* kText[kControls] = {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
        if (!db) throw Error(ErrorKind::misuse, "the database connection is closed");
        StmtPtr& slot = control[which];
        if (which == begin_immediate && slot && database_count() != immediate_databases) slot.reset();
        if (!slot) {
            sqlite3_stmt* raw = nullptr;
            int rc = sqlite3_prepare_v3(db, kText[which], -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
            slot.reset(raw);
            if (rc != SQLITE_OK) {
                slot.reset();
                fail(db, rc);
            }
            if (which == begin_immediate) immediate_databases = database_count();
        }
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() { sqlite3_reset(s); }
        } reset{slot.get()};
        // The error is read before the reset, as for any other statement.
        if (int rc = sqlite3_step(slot.get()); rc != SQLITE_DONE) fail(db, rc);
    }

    void sync_log() {
        sqlite3_file* log = log_file();
        if (!log) return;  // another journal mode, with no journal open
        if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
            throw Error(kind_for(rc, ""),
                        std::string("the database's log could not be written to disk: ") + sqlite3_errstr(rc), rc);
        }
    }

    // See Db::checkpoint.
    bool checkpoint(int* copied, bool restart, int wait_ms = -1) {
        // The log is synced first, on its own (which opens it on a connection that has not read
        // yet): SQLite reports a failed sync of the log and of the database file with the same
        // code, and only the second is a DatabaseSyncError. What the checkpoint's own sync of the
        // log then covers are the commits made in between, if any.
        sync_log();
        struct Wait {
            Impl& impl;
            bool own;
            ~Wait() {
                if (own) sqlite3_busy_timeout(impl.db, impl.busy_ms);
            }
        } wait{*this, wait_ms >= 0};
        if (wait.own) sqlite3_busy_timeout(db, wait_ms);
        int log = 0, done = 0;
        const int rc =
            sqlite3_wal_checkpoint_v2(db, "main", restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, &log, &done);
        if (rc == SQLITE_BUSY) return false;
        if (rc != SQLITE_OK && (rc == SQLITE_IOERR_FSYNC || sqlite3_extended_errcode(db) == SQLITE_IOERR_FSYNC)) {
            throw DatabaseSyncError("the database file " + path.string() +
                                        " could not be written to disk while its log was copied into it (" +
                                        sqlite3_errstr(SQLITE_IOERR_FSYNC) + ")",
                                    SQLITE_IOERR_FSYNC);
        }
        if (rc != SQLITE_OK) fail(db, rc);
        if (copied) *copied = std::max(done, 0);
        return true;
    }

    // In place of SQLite's own checkpoint at the end of a commit (see OpenOptions::stop): the
    // same passive checkpoint once the log holds its 1000 frames, whose other failures are left
    // for the next commit to try again, as SQLite leaves them.
    static int auto_checkpoint(void* self, sqlite3*, const char*, int frames) {
        if (frames < kAutoCheckpointFrames) return SQLITE_OK;
        auto* impl = static_cast<Impl*>(self);
        try {
            impl->checkpoint(nullptr, false);
        } catch (const DatabaseSyncError& e) {
            if (impl->stop) impl->stop(stopped_line(e));
        } catch (...) {
        }
        return SQLITE_OK;
    }
};

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Db::~Db() = default;

namespace {

// SQLite keeps memory statistics by default, behind one process-wide mutex taken on every
// allocation; with many connections parsing and running statements on several threads that
// mutex becomes the busiest lock in the process. Nothing here reads the statistics, so they are
// switched off before SQLite initialises (a no-op if something initialised it first).
void configure_sqlite_once() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

}  // namespace

Db Db::open(const std::filesystem::path& path, const OpenOptions& options) {
    configure_sqlite_once();
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->busy_ms = options.busy_ms;
    int flags = SQLITE_OPEN_NOMUTEX;
    if (options.readonly)
        flags |= SQLITE_OPEN_READONLY;
    else
        flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, options.batch_log_writes ? log_writes_vfs() : nullptr);
    impl->db = db;  // closed by Impl even when the open failed
    if (rc != SQLITE_OK) {
        std::string message = std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ": " + path.string();
        int code = db ? sqlite3_extended_errcode(db) : rc;
        throw Error(kind_for(code, message), message, code);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busy_ms);
    impl->stop = options.stop;
    sqlite3_wal_hook(db, &Impl::auto_checkpoint, impl.get());
    impl->exec_plain(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    return Db(std::move(impl));
}

Db::Impl& Db::live() const {
    if (!impl_ || !impl_->db) throw Error(ErrorKind::misuse, "the database connection is closed");
    return *impl_;
}

ExecResult Db::execute(const std::string& sql, const Params& params) {
    return live().run(sql, params, [](Row&&) { return false; });
}

std::vector<Row> Db::query(const std::string& sql, const Params& params) {
    std::vector<Row> rows;
    live().run(sql, params, [&](Row&& row) {
        rows.push_back(std::move(row));
        return true;
    });
    return rows;
}

std::optional<Row> Db::one(const std::string& sql, const Params& params) {
    std::optional<Row> first;
    // The statement still runs to its end, so a data-changing statement with RETURNING
    // changes every row it names, not just the first.
    live().run(sql, params, [&](Row&& row) {
        first = std::move(row);
        return false;
    });
    return first;
}

Value Db::scalar(const std::string& sql, const Params& params) {
    auto row = one(sql, params);
    if (!row || row->size() == 0) return Value();
    return (*row)[0];
}

StatementResult Db::run(const std::string& sql, const Params& params) {
    StatementResult out;
    auto& impl = live();
    auto result = impl.run(
        sql, params,
        [&](Row&& row) {
            out.rows.push_back(row.take_values());
            return true;
        },
        &out.columns);
    out.changes = sqlite3_changes64(impl.db);
    out.lastrowid = result.lastrowid;
    return out;
}

void Db::execute_script(const std::string& sql) { live().exec_plain(sql.c_str()); }

bool Db::read_only(const std::string& sql) { return live().prepare(sql).read_only; }

void Db::begin() { live().run_control(Impl::begin_deferred); }
void Db::begin_immediate() { live().run_control(Impl::begin_immediate); }

void Db::commit() {
    auto& impl = live();
    if (!sqlite3_get_autocommit(impl.db)) impl.run_control(Impl::commit);
}

void Db::rollback() {
    auto& impl = live();
    if (!sqlite3_get_autocommit(impl.db)) impl.run_control(Impl::rollback);
}

void Db::sync_log() { live().sync_log(); }

void Db::count_log_frames() {
    auto& impl = live();
    sqlite3_wal_hook(
        impl.db,
        [](void* self, sqlite3*, const char*, int frames) {
            auto* impl = static_cast<Impl*>(self);
            impl->log_frames = frames;
            ++impl->log_commits;
            return SQLITE_OK;
        },
        &impl);
}

int Db::log_frames() const { return impl_ ? impl_->log_frames : 0; }

std::uint64_t Db::log_commits() const { return impl_ ? impl_->log_commits : 0; }

bool Db::checkpoint(int* copied, bool restart, int wait_ms) { return live().checkpoint(copied, restart, wait_ms); }

bool Db::in_transaction() const { return impl_ && impl_->db && !sqlite3_get_autocommit(impl_->db); }

void Db::close() {
    if (impl_) impl_->close();
}

std::string Db::integrity_check() {
    auto v = scalar("PRAGMA integrity_check");
    return v.is_text() ? v.as_text() : std::string("integrity_check gave no answer");
}

void Db::backup_to(const std::filesystem::path& dest) {
    auto& impl = live();
    // SQLite cannot copy a database through a connection that is writing to it; it would
    // only report "locked" after the whole busy timeout.
    if (sqlite3_txn_state(impl.db, "main") == SQLITE_TXN_WRITE)
        throw Error(ErrorKind::misuse, "commit or roll back the open transaction before making a backup");
    // The copy is made and checked under a side name, so a failed backup never replaces a
    // good earlier file at `dest`.
    std::filesystem::path part = dest;
    part += ".part";
    std::error_code ec;
    std::filesystem::remove(part, ec);
    {
        Db copy = Db::open(part, OpenOptions{.busy_ms = impl.busy_ms, .foreign_keys = false});
        sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", impl.db, "main");
        if (!backup) {
            std::string message = sqlite3_errmsg(copy.handle());
            int code = sqlite3_extended_errcode(copy.handle());
            copy.close();
            std::filesystem::remove(part, ec);
            throw Error(kind_for(code, message), "backup failed: " + message, code);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(impl.busy_ms);
        int rc;
        for (;;) {
            rc = sqlite3_backup_step(backup, -1);
            if (rc == SQLITE_DONE || rc == SQLITE_OK) {
                if (rc == SQLITE_DONE) break;
                continue;
            }
            if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                continue;
            }
            break;
        }
        int finish = sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE || finish != SQLITE_OK) {
            std::string message = sqlite3_errmsg(copy.handle());
            int code = sqlite3_extended_errcode(copy.handle());
            if (code == SQLITE_OK) code = rc;
            copy.close();
            std::filesystem::remove(part, ec);
            throw Error(kind_for(code, message), "backup failed: " + message, code);
        }
        std::string check;
        try {
            check = copy.integrity_check();
        } catch (const Error& e) {
            // A copy too damaged to check at all fails the check like any other.
            check = e.what();
        }
        copy.close();
        if (check != "ok") {
            std::filesystem::remove(part, ec);
            throw IntegrityError("the backup copy failed its integrity check: " + check);
        }
    }
    std::filesystem::rename(part, dest, ec);
    if (ec) {
        std::filesystem::remove(part, ec);
        throw Error(ErrorKind::other, "could not move the backup into place at " + dest.string() + ": " + ec.message());
    }
}

bool Db::table_exists(const std::string& table) {
    return one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE", {table}).has_value();
}

void Db::put_trigger(const std::string& name, const std::string& create_sql) {
    const Value stored = scalar("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {name});
    if (stored.is_text() && stored.as_text() == create_sql) return;
    const bool own = !in_transaction();
    if (own) begin_immediate();
    try {
        execute_script("DROP TRIGGER IF EXISTS " + name);
        execute_script(create_sql);
        if (own) commit();
    } catch (...) {
        if (own) rollback();
        throw;
    }
}

std::vector<std::string> Db::columns(const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}))
        names.push_back(row[0].as_text());
    return names;
}

const std::filesystem::path& Db::path() const {
    if (!impl_) throw Error(ErrorKind::misuse, "the database connection has been moved from");
    return impl_->path;
}

sqlite3* Db::handle() { return impl_ ? impl_->db : nullptr; }

}  // namespace canvass::sql
