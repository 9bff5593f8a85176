#include "sql/pg.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <poll.h>

#include <pqxx/pqxx>

namespace canvass::sql {
namespace {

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

nlohmann::json field_value(const pqxx::field& f, unsigned oid) {
    if (f.is_null()) return nullptr;
    const char* text = f.c_str();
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
        default: return std::string(text, f.size());
    }
}

PgResult convert(const pqxx::result& r) {
    PgResult out;
    out.has_columns = r.columns() > 0;
    out.affected = static_cast<std::int64_t>(r.affected_rows());
    if (!out.has_columns) return out;
    const auto ncols = r.columns();
    std::vector<std::string> names;
    std::vector<unsigned> types;
    for (pqxx::row::size_type c = 0; c < ncols; ++c) {
        names.emplace_back(r.column_name(c));
        types.push_back(static_cast<unsigned>(r.column_type(c)));
    }
    out.rows.reserve(r.size());
    for (const auto& row : r) {
        PgRow obj = nlohmann::json::object();
        // A later column of the same name wins, as a name-value map would have it.
        for (pqxx::row::size_type c = 0; c < ncols; ++c) obj[names[c]] = field_value(row[c], types[c]);
        out.rows.push_back(std::move(obj));
    }
    return out;
}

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
    std::unique_ptr<pqxx::connection> c;
    std::unique_ptr<pqxx::quiet_errorhandler> quiet;  // declared after c: destroyed first

    template <class F>
    auto guarded(F&& fn) -> decltype(fn()) {
        try {
            return fn();
        } catch (const pqxx::sql_error& e) {
            throw PgError(redact_conninfo(trim_end(e.what()), conninfo), e.sqlstate());
        } catch (const pqxx::broken_connection& e) {
            throw PgError(redact_conninfo(trim_end(e.what()), conninfo), "08006");
        } catch (const PgError&) {
            throw;
        } catch (const std::exception& e) {
            throw PgError(redact_conninfo(trim_end(e.what()), conninfo), "");
        }
    }
};

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

PgConnection PgConnection::open(const std::string& conninfo) {
    auto impl = std::make_unique<Impl>();
    impl->conninfo = conninfo;
    impl->guarded([&] {
        impl->c = std::make_unique<pqxx::connection>(with_connect_timeout(conninfo));
        // A silent reconnect in the middle of a caller's transaction would lose its BEGIN.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        impl->c->inhibit_reactivation(true);
#pragma GCC diagnostic pop
        // Notices (e.g. "relation already exists, skipping") are not this layer's to print.
        impl->quiet = std::make_unique<pqxx::quiet_errorhandler>(*impl->c);
        return 0;
    });
    return PgConnection(std::move(impl));
}

PgResult PgConnection::exec(const std::string& sql, const PgParams& params) {
    return impl_->guarded([&] {
        std::vector<std::optional<std::string>> texts;
        texts.reserve(params.size());
        for (const auto& p : params) {
            texts.push_back(p.wire_text());
            // libpq takes C strings: a NUL would silently cut the value short. PostgreSQL text
            // cannot hold one anyway, so refuse the statement as the server would.
            if (texts.back() && texts.back()->find('\0') != std::string::npos)
                throw PgError("A text value holds a NUL character, which the database cannot store.", "22021");
        }
        std::vector<const char*> ptrs;
        ptrs.reserve(texts.size());
        for (const auto& t : texts) ptrs.push_back(t ? t->c_str() : nullptr);
        pqxx::nontransaction w(*impl_->c);
        auto r = w.exec_params(sql, pqxx::prepare::make_dynamic_params(ptrs));
        w.commit();
        return convert(r);
    });
}

std::int64_t PgConnection::exec_many(const std::string& sql, const std::vector<PgParams>& batches) {
    std::int64_t total = 0;
    for (const auto& params : batches) total += exec(sql, params).affected;
    return total;
}

void PgConnection::exec_script(const std::string& sql) {
    impl_->guarded([&] {
        pqxx::nontransaction w(*impl_->c);
        w.exec(sql);
        w.commit();
        return 0;
    });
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

bool PgConnection::is_open() const { return impl_ && impl_->c && impl_->c->is_open(); }

bool PgConnection::looks_alive() const {
    if (!is_open()) return false;
    const int fd = impl_->c->sock();
    if (fd < 0) return false;
    // An idle session has nothing to read; data or a hang-up means the server ended it.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace canvass::sql
