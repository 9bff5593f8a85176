/*
 * Writes audit events to a PostgreSQL table and falls back to a spool of JSON lines when that
 * fails. `record` builds a row through `_row` and `console_row`, has `flush_pending` empty the
 * spool, then inserts the new row; a failure on that path ends in `append`. Rows refused as bad
 * data surface as `BadAuditRow` and go to the set-aside file, so they are not retried. The spool
 * and the set-aside file are changed only under `lock_`, which covers threads, and a lock file,
 * which covers processes.
 */
#include "platform/security/audit_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.h"
#include "core/json_text.h"
#include "core/text.h"
#include "platform/security/common.h"
#include "sql/pg.h"

namespace canvass::store::security {

namespace fs = std::filesystem;

// The first two characters of a SQLSTATE are its class: 23505 (a duplicate key) gives true, 08006
// (a lost connection) gives false. True means a retry of the same row would be refused again;
// false leaves the row waiting in the spool.
bool is_bad_data(const std::string& sqlstate) {
    return sqlstate.size() == 5 && (sqlstate.rfind("22", 0) == 0 || sqlstate.rfind("23", 0) == 0);
}

// ---------------------------------------------------------------------------------------------
// The database side.

PgAuditDatabase::PgAuditDatabase(Ready ready, InTransaction in_transaction, Query query)
    : ready_(std::move(ready)), tx_(std::move(in_transaction)), query_(std::move(query)) {}

void PgAuditDatabase::ready() { ready_(); }

namespace {

// The order here differs from ROW_FIELDS, where event comes first; the parameter list in
// `insert_audit_row` must follow this one.
constexpr const char* INSERT_SQL =
    "INSERT INTO audit_log (actor_tid, actor_role, event, method, path, status, ip, target, detail) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb)";

// A string goes without JSON quotes, so admin is stored as admin. A value of another type, which a
// line read back from the spool can hold, goes as its JSON text: 42 becomes the text 42.
sql::PgValue text_param(const OrderedJson& v) {
    if (v.is_null()) return sql::PgValue();
    if (v.is_string()) return sql::PgValue(v.get<std::string>());
    return sql::PgValue(v.dump());
}

sql::PgValue status_param(const OrderedJson& v) {
    if (v.is_null()) return sql::PgValue();
    if (v.is_number_integer()) return sql::PgValue(static_cast<long long>(v.get<std::int64_t>()));
    // Anything else goes as its text and the database judges it (a refusal sets the row aside).
    return text_param(v);
}

}  // namespace

// Needs all nine fields: `at` throws on a missing one, and that is not a PgError, so it would not
// count as a bad row. `flush_pending` therefore filters with `is_complete_row` first.
void insert_audit_row(sql::PgConnection& conn, const OrderedJson& row) {
    sql::PgParams params{
        text_param(row.at("actor_tid")), text_param(row.at("actor_role")),
        text_param(row.at("event")),     text_param(row.at("method")),
        text_param(row.at("path")),      status_param(row.at("status")),
        text_param(row.at("ip")),        text_param(row.at("target")),
        sql::PgValue(core::py_dumps(row.at("detail"))),
    };
    conn.exec(INSERT_SQL, params);
}

void PgAuditDatabase::insert(const std::vector<OrderedJson>& rows) {
    tx_([&](sql::PgConnection& conn) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            try {
                insert_audit_row(conn, rows[i]);
            } catch (const sql::PgError& e) {
                // The exception leaves the lambda, so the whole transaction rolls back, rows
                // before i included. The index i counts within the list passed in, which a caller
                // that sends a subset must map back.
                if (is_bad_data(e.sqlstate)) throw BadAuditRow(i, "SQLSTATE " + e.sqlstate);
                throw;
            }
        }
    });
}

std::vector<sql::PgRow> PgAuditDatabase::query(const std::string& sql, const sql::PgParams& params) {
    return query_(sql, params);
}

// ---------------------------------------------------------------------------------------------
// The store.

AuditStore::AuditStore(DatabaseFn database, FolderFn data_folder, core::LogEvery& log_every,
                       std::int64_t spool_max_bytes)
    : database_(std::move(database)),
      data_folder_(std::move(data_folder)),
      log_every_(log_every),
      spool_max_bytes_(spool_max_bytes) {}

fs::path AuditStore::_pending_path() const { return data_folder_() / SPOOL_FILE; }

namespace {

// PostgreSQL refuses NUL characters and invalid UTF-8 in text and jsonb; a row carrying them
// would never be stored, so a sign-in with such a user name could hide from the log.
std::string clean(const std::string& s) { return sql::pg_storable_text(s); }

// Cleans strings at every depth, member names included. If two names become equal after cleaning,
// they share one member and the later value wins.
OrderedJson clean_json(const OrderedJson& v) {
    if (v.is_string()) return clean(v.get<std::string>());
    if (v.is_array()) {
        OrderedJson out = OrderedJson::array();
        for (const auto& e : v) out.push_back(clean_json(e));
        return out;
    }
    if (v.is_object()) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [k, e] : v.items()) out[clean(k)] = clean_json(e);
        return out;
    }
    return v;
}

OrderedJson opt_text(const std::optional<std::string>& s) {
    return s ? OrderedJson(clean(*s)) : OrderedJson(nullptr);
}

// Checks only that the fields are present, not their types; a value of the wrong type is left for
// the database to judge. Valid JSON that is not an object, such as 5, fails here.
bool is_complete_row(const OrderedJson& row) {
    if (!row.is_object()) return false;
    for (const char* f : ROW_FIELDS)
        if (!row.contains(f)) return false;
    return true;
}

// JSON escapes line feeds inside strings, so the one added here is the row's only real one and the
// flush can split the file on it.
std::string spool_line(const OrderedJson& row) { return core::py_dumps(row) + "\n"; }

}  // namespace

OrderedJson console_row(const std::string& event, const RecordArgs& args) {
    OrderedJson row = OrderedJson::object();
    row["event"] = clean(event);
    row["actor_tid"] = opt_text(args.actor);
    row["actor_role"] = opt_text(args.role);
    row["method"] = nullptr;
    row["path"] = nullptr;
    row["status"] = args.status ? OrderedJson(*args.status) : OrderedJson(nullptr);
    row["ip"] = nullptr;
    row["target"] = opt_text(args.target);
    row["detail"] = truthy(args.detail) ? clean_json(args.detail) : OrderedJson::object();
    return row;
}

OrderedJson AuditStore::_row(const web::Request& request, const std::string& event, const RecordArgs& args) const {
    OrderedJson row = console_row(event, args);
    row["method"] = clean(request.method);
    // Cleaned before it is cut, so the limit of 200 counts the characters that are stored, and
    // whole code points are kept.
    row["path"] = core::cut_code_points(clean(request.path), 200);
    if (!request.remote_addr.empty()) row["ip"] = clean(request.remote_addr);
    return row;
}

void AuditStore::append(const fs::path& file, const std::string& line, const char* what) {
    // Read access is needed for the look at the last byte below. O_APPEND puts each write at the
    // end of the file, and O_NOFOLLOW makes the open fail if the name is a symbolic link.
    int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the audit spool");
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        // The mode given to `open` applies only to a new file; this narrows one that already
        // exists with other permissions.
        if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
        // A line that ends exactly at the limit still fits: with a limit of 1000 and 900 bytes in
        // the file, 100 more are accepted and 101 are dropped. A drop returns normally, so the
        // caller sees no error.
        if (static_cast<std::int64_t>(st.st_size) + static_cast<std::int64_t>(line.size()) > spool_max_bytes_) {
            ::close(fd);
            log_every_.warning(std::string("audit-spool-full:") + what,
                               std::string("the ") + what + " " + file.filename().string() +
                                   " has reached AUDIT_SPOOL_MAX_BYTES; audit rows are being dropped.");
            return;
        }
    }
    // A last line cut short (a power cut, or a disk that filled up mid-write) has no line feed:
    // the new row starts a line of its own instead of joining it, so that the flush skips only
    // the cut line, not the whole row appended after it.
    std::string own;
    const std::string* out = &line;
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
        own = "\n" + line;
        out = &own;
    }
    const char* p = out->data();
    std::size_t left = out->size();
    while (left > 0) {
        // `write` may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // error midway can leave a cut line, which the next append separates from its own.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot write the audit spool");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void AuditStore::record(const web::Request& request, const std::string& event, const RecordArgs& args) {
    OrderedJson row = _row(request, event, args);
    bool bad = false;
    try {
        AuditDatabase* db = database_();
        if (!db) throw std::runtime_error("DATABASE_URL is not set.");
        db->ready();
        // Kept rows go first, so the table receives them before this newer one. If the flush
        // throws, the insert is skipped and this row joins the end of the spool.
        flush_pending();
        db->insert({row});
        return;
    } catch (const BadAuditRow& e) {
        // Concerns this row alone, since `flush_pending` handles the refusals of kept rows itself.
        bad = true;
        log_every_.warning("audit-bad-row", "the platform database refused an audit row (" +
                                                std::string(e.what()) + "); it was set aside in " +
                                                SPOOL_BAD_FILE + ".");
    } catch (...) {
        // Not configured, unreachable or not ready: the row waits in the spool.
    }
    try {
        // Taken only now because `flush_pending` locks the same mutex, which is not recursive:
        // holding it during that call would deadlock. Both places take the mutex before the file
        // lock, and that order must stay the same.
        std::lock_guard guard(lock_);
        fs::path folder = data_folder_();
        FileLock file_lock(folder / SPOOL_LOCK_FILE);
        append(folder / (bad ? SPOOL_BAD_FILE : SPOOL_FILE), spool_line(row), bad ? "set-aside file" : "audit spool");
    } catch (const std::system_error& e) {
        log_every_.warning("audit-spool-write", std::string("an audit row was lost: ") + e.what() + ".");
    }
}

std::size_t AuditStore::flush_pending() {
    fs::path folder = data_folder_();
    fs::path spool = folder / SPOOL_FILE;
    // Held with the file lock until the spool is removed. Otherwise a row appended between the
    // read and the removal would be deleted without being written.
    std::lock_guard guard(lock_);
    std::error_code ec;
    if (!fs::exists(spool, ec)) return 0;
    FileLock file_lock(folder / SPOOL_LOCK_FILE);
    if (!fs::exists(spool, ec)) return 0;  // another process flushed it meanwhile

    auto text = core::read_file(spool);
    if (!text) throw std::runtime_error("the audit spool cannot be read");
    std::vector<OrderedJson> rows;        // rows to write, file order
    std::vector<std::string> raw;         // their lines
    std::vector<std::string> set_aside;   // lines that can never be written
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        // A last line without a line feed runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(start, end - start);
        start = end + 1;
        auto parsed = OrderedJson::parse(line, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) continue;  // a line cut short: nothing to recover
        if (!is_complete_row(parsed)) {
            set_aside.push_back(line);
            continue;
        }
        // `rows` and `raw` grow together, so one index serves both, and a refused row is set aside
        // as the exact text it had in the spool.
        rows.push_back(std::move(parsed));
        raw.push_back(std::move(line));
    }

    std::size_t written = 0;
    if (!rows.empty()) {
        AuditDatabase* db = database_();
        if (!db) throw std::runtime_error("DATABASE_URL is not set.");
        std::vector<bool> bad(rows.size(), false);
        for (;;) {
            std::vector<OrderedJson> batch;
            std::vector<std::size_t> index;
            // `index` maps a place in the batch to its place in `rows`. With four rows, a refusal
            // at 1 marks row 1; the next batch holds rows 0, 2 and 3, so another refusal at 1
            // marks row 2; the third batch writes rows 0 and 3 and `written` is 2. Each refusal
            // marks one more row, so the loop ends.
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (!bad[i]) {
                    batch.push_back(rows[i]);
                    index.push_back(i);
                }
            // Reached when every row was refused: nothing is written, yet the lines are still set
            // aside and the spool removed.
            if (batch.empty()) break;
            try {
                db->insert(batch);
                written = batch.size();
                break;
            } catch (const BadAuditRow& e) {
                // The transaction rolled back whole; set the refused line aside and try again.
                if (e.index >= index.size()) throw std::runtime_error(e.what());
                bad[index[e.index]] = true;
                log_every_.warning("audit-bad-row", "the platform database refused a kept audit row (" +
                                                        std::string(e.what()) + "); it was set aside in " +
                                                        SPOOL_BAD_FILE + ".");
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (bad[i]) set_aside.push_back(raw[i]);
    }
    // Runs only after the database work has succeeded or nothing was left to write. An earlier
    // failure leaves by exception before either file is touched, so a later flush does not set the
    // same lines aside twice.
    for (const std::string& line : set_aside) {
        try {
            append(folder / SPOOL_BAD_FILE, line + "\n", "set-aside file");
        } catch (const std::system_error&) {
            // The rows that could be written are written; a lost set-aside line is not worth
            // writing them twice.
        }
    }
    fs::remove(spool);  // throws on failure: the rows stay and are written again later
    return written;
}

}  // namespace canvass::store::security
