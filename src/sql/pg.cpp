#include "sql/pg.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <poll.h>
#include <unordered_set>

#include <libpq-fe.h>

#include "core/shared_library.h"
#include "core/text.h"

namespace canvass::sql {
namespace {

// libpq is loaded on the first connection, not at program start: it brings Kerberos, LDAP,
// SASL and GnuTLS with it (about twenty libraries) that every start would map and link, and a
// station or a headquarters on its SQLite default never connects. The header's declarations give
// the types; the library's ABI name has been libpq.so.5 since PostgreSQL 8.
struct PqApi {
    decltype(&::PQconnectdb) connectdb = nullptr;
    decltype(&::PQstatus) status = nullptr;
    decltype(&::PQerrorMessage) error_message = nullptr;
    decltype(&::PQfinish) finish = nullptr;
    decltype(&::PQsetNoticeProcessor) set_notice_processor = nullptr;
    decltype(&::PQsocket) socket = nullptr;
    decltype(&::PQexec) exec = nullptr;
    decltype(&::PQexecParams) exec_params = nullptr;
    decltype(&::PQprepare) prepare = nullptr;
    decltype(&::PQexecPrepared) exec_prepared = nullptr;
    decltype(&::PQresultStatus) result_status = nullptr;
    decltype(&::PQresultErrorMessage) result_error_message = nullptr;
    decltype(&::PQresultErrorField) result_error_field = nullptr;
    decltype(&::PQclear) clear = nullptr;
    decltype(&::PQntuples) ntuples = nullptr;
    decltype(&::PQnfields) nfields = nullptr;
    decltype(&::PQfname) fname = nullptr;
    decltype(&::PQftype) ftype = nullptr;
    decltype(&::PQgetisnull) getisnull = nullptr;
    decltype(&::PQgetvalue) getvalue = nullptr;
    decltype(&::PQgetlength) getlength = nullptr;
    decltype(&::PQcmdTuples) cmd_tuples = nullptr;
    std::string failure;  // why the library could not be loaded, empty once it is
};

PqApi load_pq() {
    core::SharedLibrary lib("libpq.so.5");
    PqApi api;
    lib.bind(api.connectdb, "PQconnectdb");
    lib.bind(api.status, "PQstatus");
    lib.bind(api.error_message, "PQerrorMessage");
    lib.bind(api.finish, "PQfinish");
    lib.bind(api.set_notice_processor, "PQsetNoticeProcessor");
    lib.bind(api.socket, "PQsocket");
    lib.bind(api.exec, "PQexec");
    lib.bind(api.exec_params, "PQexecParams");
    lib.bind(api.prepare, "PQprepare");
    lib.bind(api.exec_prepared, "PQexecPrepared");
    lib.bind(api.result_status, "PQresultStatus");
    lib.bind(api.result_error_message, "PQresultErrorMessage");
    lib.bind(api.result_error_field, "PQresultErrorField");
    lib.bind(api.clear, "PQclear");
    lib.bind(api.ntuples, "PQntuples");
    lib.bind(api.nfields, "PQnfields");
    lib.bind(api.fname, "PQfname");
    lib.bind(api.ftype, "PQftype");
    lib.bind(api.getisnull, "PQgetisnull");
    lib.bind(api.getvalue, "PQgetvalue");
    lib.bind(api.getlength, "PQgetlength");
    lib.bind(api.cmd_tuples, "PQcmdTuples");
    api.failure = lib.failure();
    return api;
}

// Only reached on a connection that pq() has opened: the library is loaded.
const PqApi& loaded_pq() { return core::loaded_once<load_pq>(); }

const PqApi& pq() {
    return core::loaded_or<load_pq>([](const std::string& why) { throw PgError("PostgreSQL cannot be reached: " + why, ""); },
                                    "libpq5");
}

constexpr unsigned oid_bool = 16, oid_int8 = 20, oid_int2 = 21, oid_int4 = 23, oid_oid = 26,
                   oid_json = 114, oid_float4 = 700, oid_float8 = 701, oid_numeric = 1700,
                   oid_jsonb = 3802;

bool is_uri(const std::string& s) {
    return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

bool conninfo_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            if (ec == std::errc() && p == s.data() + i + 3) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Keys and values of a key=value connection string, as libpq reads them (values may be
// single-quoted with backslash escapes). nullopt when the text does not parse.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_keyvalue(const std::string& s) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    auto skip = [&] { while (i < s.size() && conninfo_space(s[i])) ++i; };
    while (true) {
        skip();
        if (i >= s.size()) break;
        std::string key;
        while (i < s.size() && s[i] != '=' && !conninfo_space(s[i])) key.push_back(s[i++]);
        skip();
        if (i >= s.size() || s[i] != '=' || key.empty()) return std::nullopt;
        ++i;
        skip();
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '\\' && i + 1 < s.size()) { value.push_back(s[i + 1]); i += 2; continue; }
                if (s[i] == '\'') { closed = true; ++i; break; }
                value.push_back(s[i++]);
            }
            if (!closed) return std::nullopt;
        } else {
            while (i < s.size() && !conninfo_space(s[i])) {
                if (s[i] == '\\' && i + 1 < s.size()) { value.push_back(s[i + 1]); i += 2; continue; }
                value.push_back(s[i++]);
            }
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// The query keys of a connection URI.
std::vector<std::string> uri_query_keys(const std::string& uri) {
    std::vector<std::string> keys;
    auto q = uri.find('?');
    if (q == std::string::npos) return keys;
    std::size_t start = q + 1;
    while (start <= uri.size()) {
        auto amp = uri.find('&', start);
        std::string item = uri.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!item.empty()) keys.push_back(percent_decode(item.substr(0, item.find('='))));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return keys;
}

std::vector<std::string> passwords_in(const std::string& conninfo) {
    std::vector<std::string> out;
    if (is_uri(conninfo)) {
        auto rest = conninfo.substr(conninfo.find("://") + 3);
        auto end = rest.find_first_of("/?");
        auto authority = rest.substr(0, end);
        auto at = authority.rfind('@');
        if (at != std::string::npos) {
            auto userinfo = authority.substr(0, at);
            auto colon = userinfo.find(':');
            if (colon != std::string::npos) {
                auto pw = userinfo.substr(colon + 1);
                out.push_back(pw);
                out.push_back(percent_decode(pw));
            }
        }
        auto q = conninfo.find('?');
        if (q != std::string::npos) {
            std::size_t start = q + 1;
            while (start < conninfo.size()) {
                auto amp = conninfo.find('&', start);
                auto item = conninfo.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
                auto eq = item.find('=');
                if (eq != std::string::npos && percent_decode(item.substr(0, eq)) == "password") {
                    out.push_back(item.substr(eq + 1));
                    out.push_back(percent_decode(item.substr(eq + 1)));
                }
                if (amp == std::string::npos) break;
                start = amp + 1;
            }
        }
    } else if (auto kv = parse_keyvalue(conninfo)) {
        for (auto& [k, v] : *kv)
            if (k == "password") out.push_back(v);
    }
    return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

std::string trim_end(std::string s) {
    while (!s.empty() && conninfo_space(s.back())) s.pop_back();
    return s;
}

nlohmann::json field_value(const PGresult* r, int row, int col, unsigned oid) {
    const PqApi& api = loaded_pq();
    if (api.getisnull(r, row, col)) return nullptr;
    const char* text = api.getvalue(r, row, col);
    switch (oid) {
        case oid_bool: return text[0] == 't';
        case oid_int2: case oid_int4: case oid_int8: case oid_oid:
            return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
        case oid_float4: case oid_float8: case oid_numeric:
            return std::strtod(text, nullptr);
        case oid_json: case oid_jsonb: {
            auto j = nlohmann::json::parse(text, nullptr, false);
            if (!j.is_discarded()) return j;
            return std::string(text);
        }
        default: return std::string(text, static_cast<std::size_t>(api.getlength(r, row, col)));
    }
}

PgResult convert(const PGresult* r) {
    const PqApi& api = loaded_pq();
    PgResult out;
    const int ncols = api.nfields(r);
    out.has_columns = ncols > 0;
    out.affected = static_cast<std::int64_t>(std::strtoll(api.cmd_tuples(const_cast<PGresult*>(r)), nullptr, 10));
    if (!out.has_columns) return out;
    std::vector<std::string> names;
    std::vector<unsigned> types;
    for (int c = 0; c < ncols; ++c) {
        names.emplace_back(api.fname(r, c));
        types.push_back(static_cast<unsigned>(api.ftype(r, c)));
    }
    const int nrows = api.ntuples(r);
    out.rows.reserve(static_cast<std::size_t>(nrows));
    for (int row = 0; row < nrows; ++row) {
        PgRow obj = nlohmann::json::object();
        // A later column of the same name wins, as a name-value map would have it.
        for (int c = 0; c < ncols; ++c) obj[names[c]] = field_value(r, row, c, types[c]);
        out.rows.push_back(std::move(obj));
    }
    return out;
}

struct ResultFree {
    void operator()(PGresult* r) const { loaded_pq().clear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Notices (e.g. "relation already exists, skipping") are not this layer's to print.
void ignore_notice(void*, const char*) {}

}  // namespace

std::optional<std::string> PgValue::wire_text() const {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v)) return std::string("NaN");
                if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
                char buf[64];
                auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
                return std::string(buf, p);
            } else if constexpr (std::is_same_v<T, bool>) {
                return std::string(v ? "true" : "false");
            } else {
                return v;
            }
        },
        v_);
}

std::string pg_array(const std::vector<PgValue>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        const auto text = items[i].wire_text();
        if (!text) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (char ch : *text) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        out += '"';
    }
    return out + "}";
}

std::string with_connect_timeout(const std::string& conninfo, int seconds) {
    const std::string setting = "connect_timeout=" + std::to_string(seconds);
    if (is_uri(conninfo)) {
        for (const auto& k : uri_query_keys(conninfo))
            if (k == "connect_timeout") return conninfo;
        auto q = conninfo.find('?');
        if (q == std::string::npos) return conninfo + "?" + setting;
        if (q + 1 == conninfo.size() || conninfo.back() == '&') return conninfo + setting;
        return conninfo + "&" + setting;
    }
    if (auto kv = parse_keyvalue(conninfo)) {
        for (const auto& [k, v] : *kv)
            if (k == "connect_timeout") return conninfo;
    }
    auto trimmed = trim_end(conninfo);
    return trimmed.empty() ? setting : trimmed + " " + setting;
}

std::string redact_conninfo(std::string text, const std::string& conninfo) {
    if (conninfo.empty()) return text;
    replace_all(text, with_connect_timeout(conninfo), "<connection string>");
    replace_all(text, conninfo, "<connection string>");
    for (const auto& pw : passwords_in(conninfo)) replace_all(text, pw, "***");
    return text;
}

struct PgConnection::Impl {
    std::string conninfo;  // kept only to scrub error messages
    PGconn* c = nullptr;
    std::unordered_set<std::string> prepared;  // statement names this session holds

    ~Impl() {
        if (c) loaded_pq().finish(c);
    }

    [[noreturn]] void fail(const std::string& message, const std::string& sqlstate) const {
        throw PgError(redact_conninfo(trim_end(message), conninfo), sqlstate);
    }

    // The statement's result, or PgError: the server's SQLSTATE, "08006" when the session is gone
    // (the server closed it, or the connection broke mid-statement), empty for a client-side failure.
    Result checked(PGresult* raw) const {
        const PqApi& api = loaded_pq();
        Result r(raw);
        if (api.status(c) != CONNECTION_OK) {
            const std::string why = r ? api.result_error_message(r.get()) : "";
            fail(why.empty() ? std::string(api.error_message(c)) : why, "08006");
        }
        if (!r) fail(api.error_message(c), "");
        switch (api.result_status(r.get())) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            case PGRES_EMPTY_QUERY:
                return r;
            case PGRES_FATAL_ERROR:
            case PGRES_NONFATAL_ERROR:
            case PGRES_BAD_RESPONSE: {
                const char* state = api.result_error_field(r.get(), PG_DIAG_SQLSTATE);
                fail(api.result_error_message(r.get()), state ? state : "");
            }
            default:
                fail("The statement asked for a transfer mode this connection does not use (COPY or pipeline).", "");
        }
    }
};

std::string pg_storable_text(std::string text) {
    if (!core::valid_utf8(text)) text = core::to_valid_utf8(text);
    if (pg_text_can_match(text)) return text;
    std::string fixed;
    fixed.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\0') fixed += "\xEF\xBF\xBD";
        else fixed += c;
    }
    return fixed;
}

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

PgConnection PgConnection::open(const std::string& conninfo) {
    const PqApi& api = pq();
    auto impl = std::make_unique<Impl>();
    impl->conninfo = conninfo;
    impl->c = api.connectdb(with_connect_timeout(conninfo).c_str());
    if (!impl->c) throw PgError("The PostgreSQL client ran out of memory.", "");
    if (api.status(impl->c) != CONNECTION_OK) impl->fail(api.error_message(impl->c), "08006");
    api.set_notice_processor(impl->c, ignore_notice, nullptr);
    return PgConnection(std::move(impl));
}

namespace {

// The values as libpq takes them, C strings or null. Texts are sent from the values themselves;
// only the other kinds are written out, into `texts`.
std::vector<const char*> wire_values(const PgParams& params, std::vector<std::optional<std::string>>& texts) {
    texts.reserve(params.size());
    std::vector<const char*> ptrs;
    ptrs.reserve(params.size());
    for (const auto& p : params) {
        const std::string* sent = p.text();
        if (!sent) {
            texts.push_back(p.wire_text());
            sent = texts.back() ? &*texts.back() : nullptr;
        }
        // libpq takes C strings: a NUL would silently cut the value short. PostgreSQL text
        // cannot hold one anyway, so refuse the statement as the server would.
        if (sent && !pg_text_can_match(*sent)) throw PgError(std::string(PG_NUL_REFUSED), PG_TEXT_REFUSED);
        ptrs.push_back(sent ? sent->c_str() : nullptr);
    }
    return ptrs;
}

// invalid_sql_statement_name, and feature_not_supported (which the server gives a prepared
// statement whose result columns a change of its table altered).
bool stale_prepared(const PgError& e) { return e.sqlstate == "26000" || e.sqlstate == "0A000"; }

}  // namespace

bool PgRowView::is_null(int column) const {
    return loaded_pq().getisnull(static_cast<const PGresult*>(result_), row_, column) != 0;
}

std::string_view PgRowView::text(int column) const {
    const PqApi& api = loaded_pq();
    const auto* r = static_cast<const PGresult*>(result_);
    return {api.getvalue(r, row_, column), static_cast<std::size_t>(api.getlength(r, row_, column))};
}

PgResult PgConnection::exec(const std::string& sql, const PgParams& params) {
    std::vector<std::optional<std::string>> texts;
    const auto ptrs = wire_values(params, texts);
    // The statement and its values travel apart (the extended protocol), values as text.
    const Result r = impl_->checked(loaded_pq().exec_params(impl_->c, sql.c_str(), static_cast<int>(ptrs.size()), nullptr,
                                                            ptrs.data(), nullptr, nullptr, 0));
    return convert(r.get());
}

std::size_t PgConnection::exec_prepared(const char* name, const std::string& sql, const PgParams& params,
                                        const std::function<void(const PgRowView&)>& each_row) {
    const PqApi& api = pq();
    std::vector<std::optional<std::string>> texts;
    const auto ptrs = wire_values(params, texts);
    const int n = static_cast<int>(ptrs.size());
    auto run = [&] {
        if (!impl_->prepared.contains(name)) {
            try {
                (void)impl_->checked(api.prepare(impl_->c, name, sql.c_str(), n, nullptr));
            } catch (const PgError& e) {
                // duplicate_prepared_statement: a DEALLOCATE below did not go through (it was
                // refused inside a failed transaction); the server's statement is used, and
                // replaced by the next call should it be stale.
                if (e.sqlstate != "42P05") throw;
            }
            impl_->prepared.emplace(name);
        }
        return impl_->checked(api.exec_prepared(impl_->c, name, n, ptrs.data(), nullptr, nullptr, 0));
    };
    Result r;
    try {
        r = run();
    } catch (const PgError& e) {
        if (!stale_prepared(e) || !impl_->prepared.contains(name)) throw;
        // Forgotten on both sides before the one new try; a DEALLOCATE of a name the server no
        // longer holds fails harmlessly.
        impl_->prepared.erase(name);
        (void)api.clear(api.exec(impl_->c, ("DEALLOCATE \"" + std::string(name) + "\"").c_str()));
        r = run();
    }
    const int rows = api.ntuples(r.get());
    for (int row = 0; row < rows; ++row) each_row(PgRowView(r.get(), row));
    return static_cast<std::size_t>(rows);
}

std::int64_t PgConnection::exec_many(const std::string& sql, const std::vector<PgParams>& batches) {
    std::int64_t total = 0;
    for (const auto& params : batches) total += exec(sql, params).affected;
    return total;
}

void PgConnection::exec_script(const std::string& sql) {
    // The simple protocol: several statements in one text, stopping at the first that fails.
    (void)impl_->checked(loaded_pq().exec(impl_->c, sql.c_str()));
}

std::vector<PgRow> PgConnection::query(const std::string& sql, const PgParams& params) {
    return exec(sql, params).rows;
}

std::optional<PgRow> PgConnection::one(const std::string& sql, const PgParams& params) {
    auto rows = exec(sql, params).rows;
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

void PgConnection::begin() { exec_script("BEGIN"); }

void PgConnection::commit() {
    // The server answers COMMIT of a failed transaction with a silent ROLLBACK. The probe in
    // front of it fails (25P02) in exactly that case, so a caller that swallowed a statement's
    // error still does not see success; the same round trip carries both.
    exec_script("SELECT 1; COMMIT");
}

void PgConnection::rollback() { exec_script("ROLLBACK"); }

bool PgConnection::is_open() const { return impl_ && impl_->c && loaded_pq().status(impl_->c) == CONNECTION_OK; }

bool PgConnection::looks_alive() const {
    if (!is_open()) return false;
    const int fd = loaded_pq().socket(impl_->c);
    if (fd < 0) return false;
    // An idle session has nothing to read; data or a hang-up means the server ended it.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace canvass::sql
