// A thin PostgreSQL connection over libpq: values always bound as $1..$n, rows as name-value
// JSON objects, errors carrying their SQLSTATE. Pooling policy lives with the owner of the
// platform database, not here.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>

namespace canvass::sql {

// One bound parameter: null, int64, double, text or bool. GCC 12 warns inside <variant> of
// alternatives "maybe used uninitialized" as it does for sql::Value (sql/db.h says why); excused alike.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
class PgValue {
public:
    PgValue() : v_(std::monostate{}) {}
    PgValue(std::nullptr_t) : v_(std::monostate{}) {}
    PgValue(int v) : v_(static_cast<std::int64_t>(v)) {}
    PgValue(long v) : v_(static_cast<std::int64_t>(v)) {}
    PgValue(long long v) : v_(static_cast<std::int64_t>(v)) {}
    PgValue(double v) : v_(v) {}
    PgValue(bool v) : v_(v) {}
    PgValue(const char* v) : v_(std::string(v)) {}
    PgValue(std::string v) : v_(std::move(v)) {}
    PgValue(std::string_view v) : v_(std::string(v)) {}
    template <class T>
    PgValue(const std::optional<T>& o) : PgValue(o ? PgValue(*o) : PgValue()) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    // The text form sent to the server; nullopt for null.
    std::optional<std::string> wire_text() const;
    // The text itself, when the value is one (sent as it stands, without a copy); else null.
    const std::string* text() const { return std::get_if<std::string>(&v_); }

private:
    std::variant<std::monostate, std::int64_t, double, bool, std::string> v_;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using PgParams = std::vector<PgValue>;

// The text form of a one-dimensional PostgreSQL array of these values ("{...}", NULL for null,
// every other element quoted), bound as one text parameter and cast in the statement
// ($1::text[], $2::float8[]), so that many rows go to the server in one statement.
std::string pg_array(const std::vector<PgValue>& items);
using PgRow = nlohmann::json;  // an object: column name -> value

// A failed statement or connection. `sqlstate` is the server's code ("23505", "P0001", ...),
// empty when the failure did not come from the server (connection refused, timeout, usage).
// The message never holds the connection string or its password.
struct PgError : std::runtime_error {
    PgError(const std::string& message, std::string sqlstate)
        : std::runtime_error(message), sqlstate(std::move(sqlstate)) {}
    std::string sqlstate;
};

// The SQLSTATE of text the server cannot hold (character_not_in_repertoire: bytes that are not
// UTF-8), which exec also gives a text parameter holding a NUL, with PG_NUL_REFUSED as its message.
inline constexpr const char* PG_TEXT_REFUSED = "22021";
inline constexpr std::string_view PG_NUL_REFUSED = "A text value holds a NUL character, which the database cannot store.";
// False for text that no PostgreSQL text column can hold (one with a NUL): such a value names no
// row, and a lookup by it can answer "none" without asking.
inline bool pg_text_can_match(std::string_view text) { return text.find('\0') == std::string_view::npos; }
// The text as a copy stored in PostgreSQL can hold it: invalid UTF-8 and every NUL replaced by
// U+FFFD, the rest as it stands. For copies whose source keeps the original (the audit log's
// record of a request, the admin copy of a station's rows), so that one such value can never
// stop a row, or every later row, from being stored.
std::string pg_storable_text(std::string text);

struct PgResult {
    bool has_columns = false;      // the statement produced a result set (SELECT, ... RETURNING)
    std::vector<PgRow> rows;       // in server order
    std::int64_t affected = 0;     // rows changed by INSERT/UPDATE/DELETE
};

// One row of a result where libpq holds it: the columns in the statement's select order, their
// text read in place. Valid only while the callback that was given it runs.
class PgRowView {
public:
    PgRowView(const void* result, int row) : result_(result), row_(row) {}
    bool is_null(int column) const;
    std::string_view text(int column) const;  // empty for null

private:
    const void* result_;
    int row_;
};

// Seconds added as connect_timeout to a connection string that names none.
inline constexpr int default_connect_timeout_seconds = 5;

// The connection string with connect_timeout added when it carries none; handles both the URI
// form (postgresql://..., postgres://...) and the key=value form.
std::string with_connect_timeout(const std::string& conninfo, int seconds = default_connect_timeout_seconds);

// `text` with the connection string and its password replaced, so that an error message can
// reach a log or a person safely.
std::string redact_conninfo(std::string text, const std::string& conninfo);

class PgConnection {
public:
    // Opens in autocommit mode; connect_timeout is added when missing. Throws PgError.
    static PgConnection open(const std::string& conninfo);
    PgConnection(PgConnection&&) noexcept;
    PgConnection& operator=(PgConnection&&) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // One statement with positional parameters $1..$n, always bound.
    PgResult exec(const std::string& sql, const PgParams& params = {});
    // One statement run once per parameter list (a batch insert); returns the affected rows in total.
    std::int64_t exec_many(const std::string& sql, const std::vector<PgParams>& batches);
    // The text as one simple-query execution with no parameters: several statements allowed,
    // applied by the server as one unit when the text holds no transaction control.
    void exec_script(const std::string& sql);

    // `sql` prepared on this session the first time `name` is used here, then run by name, so the
    // server parses and plans it once per session; each row is handed to `each_row` in place,
    // without being turned into JSON. Returns the number of rows. A statement the server no
    // longer holds under `name` (deallocated, or its plan outdated by a change of the table) is
    // prepared again once. `name` stands for `sql` on every session: one text per name.
    std::size_t exec_prepared(const char* name, const std::string& sql, const PgParams& params,
                              const std::function<void(const PgRowView&)>& each_row);

    // Convenience over exec.
    std::vector<PgRow> query(const std::string& sql, const PgParams& params = {});
    std::optional<PgRow> one(const std::string& sql, const PgParams& params = {});

    // Transaction control on this session (BEGIN / COMMIT / ROLLBACK).
    void begin();
    void commit();
    void rollback();

    bool is_open() const;
    // Cheap check of an idle session, no round trip: false when the server has closed it.
    bool looks_alive() const;

private:
    struct Impl;
    explicit PgConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace canvass::sql
