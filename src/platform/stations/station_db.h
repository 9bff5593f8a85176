// The one face every headquarters feature sees of a polling station's own database, whether a
// local SQLite file or a database at the hosted provider: rows, results, the address record,
// the back-end interface both kinds implement, the errors, and the layer's settings.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/db.h"

namespace canvass::store {

// The host domain of the hosted provider's databases; addresses elsewhere need
// TURSO_ALLOWED_HOSTS.
inline constexpr const char* TURSO_DB_DOMAIN = "turso.io";
// The origin of the hosted provider's Platform API (TURSO_API_BASE replaces it).
inline constexpr const char* TURSO_API_ORIGIN = "https://api.turso.tech";

inline constexpr const char* STATION_UNAVAILABLE_MESSAGE =
    "This polling station's data is temporarily unavailable. Please try again in a moment.";

// What people see when a station's database cannot be opened or does not answer in time; the
// real reason goes to the log only.
struct StationUnavailable : std::runtime_error {
    explicit StationUnavailable(const std::string& message = STATION_UNAVAILABLE_MESSAGE)
        : std::runtime_error(message) {}
};

// A statement refused or failed by the station database, for both back ends: the database's
// own message unchanged, and its kind so callers decide on the kind, not on the words.
struct OperationalError : std::runtime_error {
    OperationalError(sql::ErrorKind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    sql::ErrorKind kind;
};

// One result row: a name-value map in first-occurrence order whose values can also be read by
// position. Where several columns share a name, the name gives the last one's value.
class Row {
public:
    struct Shape;  // column names shared by the rows of one statement

    Row() = default;
    Row(const std::vector<std::string>& cols, std::vector<sql::Value> values);
    Row(std::shared_ptr<const Shape> shape, std::vector<sql::Value> values);

    // Position from the front, or from the end when negative; outside the row: std::out_of_range.
    const sql::Value& operator[](long long position) const;
    const sql::Value& operator[](int position) const { return (*this)[static_cast<long long>(position)]; }
    // Unknown name: std::out_of_range.
    const sql::Value& operator[](const std::string& name) const;
    const sql::Value& operator[](const char* name) const { return (*this)[std::string(name)]; }

    sql::Value get(const std::string& name, sql::Value fallback = {}) const;
    bool contains(const std::string& name) const;
    const std::vector<std::string>& names() const;  // distinct names, first-occurrence order
    std::size_t size() const { return names().size(); }  // distinct names
    const std::vector<sql::Value>& values() const { return vals_; }  // every column, in order
    // A JSON object of the names and values; blobs as {"blob": "<base64>"}.
    nlohmann::json to_json() const;
    // The distinct names in ascending order, each with the position of the column it names (the
    // last of that name): the members of to_json() in their order.
    const std::vector<std::pair<std::string, std::size_t>>& sorted_columns() const;
    // A value as to_json() holds it.
    static nlohmann::json value_json(const sql::Value& v);
    bool operator==(const Row& other) const;

private:
    std::shared_ptr<const Shape> shape_;
    std::vector<sql::Value> vals_;
};

// A shared column shape for many rows of one statement.
std::vector<Row> make_rows(const std::vector<std::string>& cols, std::vector<std::vector<sql::Value>> rows);

struct Result {
    std::vector<Row> rows;
    std::int64_t rowcount = 0;
    std::optional<std::int64_t> lastrowid;
};

// The address of one station's database.
struct StationConn {
    std::string id;
    std::string url;
    std::optional<std::string> token;
};

using Statement = std::pair<std::string, sql::Params>;

struct LocalWriters;  // local_backend.h

// The handle of an open transaction scope; valid only inside its block.
class StationTx {
public:
    virtual ~StationTx() = default;
    virtual Result execute(const std::string& sql, const sql::Params& args = {}) = 0;
};

class StationBackend {
public:
    virtual ~StationBackend() = default;
    virtual std::string kind() const = 0;
    virtual Result execute(const std::string& sql, const sql::Params& args) = 0;
    // All statements take effect or none.
    virtual std::vector<Result> batch(const std::vector<Statement>& stmts) = 0;
    // As batch, for marks whose loss in a crash or power cut only means that the work they mark
    // is done once more (the admin copy's stamps): a back end may commit them without waiting for
    // the disk. By default an ordinary batch.
    virtual std::vector<Result> batch_marks(const std::vector<Statement>& stmts) { return batch(stmts); }
    // Writes the batches `next` fills (it answers false when there is none left), in order, each
    // whole or not at all. At the first failure the batches before it stay written, that one is
    // not written at all, and its error comes out. By default every batch is its own batch call;
    // a back end may commit several together, so a batch counts as stored only once this returns.
    virtual void batches(const std::function<bool(std::vector<Statement>&)>& next) {
        std::vector<Statement> stmts;
        while (next(stmts)) {
            batch(stmts);
            stmts.clear();
        }
    }
    // Commits when `block` returns (early returns included); on any exception or a failing
    // COMMIT rolls back (ignoring the rollback's own failure) and lets the first error through.
    virtual void transaction(const std::function<void(StationTx&)>& block) = 0;
    virtual void close() = 0;

    // Writers of one local file share what its back ends hold for them (LocalWriters: their
    // turn, in arrival order, and the group commit of the file's log) rather than sleeping in
    // SQLite's busy handler and syncing each commit alone: the key it is kept under (the file),
    // empty for a database that shares nothing; the back end's own; and the one the owner of
    // open databases hands over before first use, so that every back end of the file shares it.
    virtual std::string writers_key() const { return {}; }
    virtual std::shared_ptr<LocalWriters> writers() const { return nullptr; }
    virtual void use_writers(std::shared_ptr<LocalWriters> writers) { (void)writers; }
};

// The facade: no state, lock or catch of its own; every call goes to the back end.
class StationDB {
public:
    StationDB(std::unique_ptr<StationBackend> backend, std::string url, std::string station_id)
        : b_(std::move(backend)), url(std::move(url)), station_id(std::move(station_id)) {}

    std::string kind() const { return b_->kind(); }
    Result execute(const std::string& sql, const sql::Params& args = {}) { return b_->execute(sql, args); }
    std::vector<Row> query(const std::string& sql, const sql::Params& args = {}) { return execute(sql, args).rows; }
    std::optional<Row> one(const std::string& sql, const sql::Params& args = {});
    // The first column of the first row; absent when there is no row or the value is NULL.
    std::optional<sql::Value> scalar(const std::string& sql, const sql::Params& args = {});
    std::vector<Result> batch(const std::vector<Statement>& stmts) { return b_->batch(stmts); }
    std::vector<Result> batch_marks(const std::vector<Statement>& stmts) { return b_->batch_marks(stmts); }
    void batches(const std::function<bool(std::vector<Statement>&)>& next) { b_->batches(next); }
    void transaction(const std::function<void(StationTx&)>& block) { b_->transaction(block); }
    void close() { b_->close(); }

    StationBackend& backend() { return *b_; }

private:
    std::unique_ptr<StationBackend> b_;

public:
    const std::string url;
    const std::string station_id;
};

// The integer-setting rule of this layer: unset, not an integer or outside [lo, hi] gives `def`.
std::int64_t _env_int(const std::string& name, std::int64_t def, std::int64_t lo, std::int64_t hi);

struct StationDbSettings {
    std::int64_t max_open = 200;      // STATION_CLIENT_CACHE, 2..5000
    std::int64_t idle_s = 900;        // STATION_CLIENT_IDLE_SECONDS, 5..86400
    std::int64_t min_idle_s = 60;     // STATION_CLIENT_MIN_IDLE_SECONDS, 0..3600
    double remote_timeout_s = 15.0;   // TURSO_TIMEOUT_MS (1000..120000) / 1000
};

// Read once when the layer is loaded.
StationDbSettings read_station_db_settings();

}  // namespace canvass::store
