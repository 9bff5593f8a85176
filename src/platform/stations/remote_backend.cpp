/*
 * Runs SQL on a station database over HTTP: statements are written as JSON, posted to the server's
 * pipeline path, and the reply is turned into Result values or exceptions. A lone statement and a
 * batch each take one request that also closes its stream. A transaction keeps its stream open
 * over several requests, carrying the baton and base address of one reply into the next. Requests
 * pass through _post_text, which picks the target, guards the token and maps connection failures;
 * _read_reply then checks the reply's outer shape, and _unwrap and _result its inner parts.
 * Malformed replies mostly become ProtocolError, while errors the server reports for a statement
 * become OperationalError.
 */
#include "platform/stations/remote_backend.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/stations/addresses.h"

namespace canvass::store {

namespace {

using json = nlohmann::json;

// Put last in a pipeline so that the server ends the stream with that request instead of holding
// it for a baton.
const json kClose = json{{"type", "close"}};

// For BEGIN, COMMIT and ROLLBACK inside a transaction, which take no values and so carry no args.
json fixed_stmt(const char* sql) { return json{{"sql", sql}}; }

// The kind of a server-side statement error, from SQLite's words in its message.
sql::ErrorKind kind_of_message(const std::string& message) {
    // The first match wins, compared in lower case because SQLite capitalises some of these words:
    // "UNIQUE constraint failed: t.a" gives unique. A message with none of the phrases gives
    // other.
    const std::string m = core::lower_ascii(message);
    if (m.find("no such table") != std::string::npos) return sql::ErrorKind::no_such_table;
    if (m.find("no such column") != std::string::npos) return sql::ErrorKind::no_such_column;
    if (m.find("unique constraint failed") != std::string::npos) return sql::ErrorKind::unique;
    if (m.find("foreign key constraint failed") != std::string::npos) return sql::ErrorKind::foreign_key;
    if (m.find("not null constraint failed") != std::string::npos) return sql::ErrorKind::not_null;
    if (m.find("check constraint failed") != std::string::npos) return sql::ErrorKind::check;
    if (m.find("database is locked") != std::string::npos) return sql::ErrorKind::busy;
    return sql::ErrorKind::other;
}

// Returns the exception for the caller to throw. The general message stays when the error is not
// an object, or when its message is missing, empty or not text.
OperationalError server_error(const json& error) {
    std::string message = "Turso error";
    if (error.is_object()) {
        auto it = error.find("message");
        if (it != error.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            message = it->get<std::string>();
    }
    return OperationalError(kind_of_message(message), message);
}


// Absent and null both mean that the server gave none; a value of another type is refused rather
// than converted.
std::optional<std::string> text_or_none(const json& reply, const char* name) {
    auto it = reply.find(name);
    if (it == reply.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ProtocolError(std::string("The station database server sent a ") + name + " that is not text.");
    return it->get<std::string>();
}

// The answer refers into `obj`, which must outlive it. A null member counts as missing, so callers
// need no null check of their own. `what` is put into the message as it stands, article included
// ("an integer").
const json& member(const json& obj, const char* name, const char* what) {
    if (!obj.is_object()) throw ProtocolError(std::string("The station database server sent ") + what + " that is not an object.");
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null())
        throw ProtocolError(std::string("The station database server sent ") + what + " without its " + name + ".");
    return *it;
}

// Takes a JSON integer or its decimal text, since 64-bit values travel as text in this protocol.
std::int64_t parse_int(const json& v, const char* what) {
    // A JSON integer above 2^63 - 1 is held unsigned; read as signed it would turn negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw ProtocolError(std::string("The station database server sent ") + what + " too large for 64 bits.");
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::int64_t out = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be used up: "42" gives 42, while "42x" stops early and is refused.
        // Digits beyond 64 bits set `ec` and are refused too.
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
    }
    throw ProtocolError(std::string("The station database server sent ") + what + " that is not a whole number.");
}

bool loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as four decimal parts
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        auto dot = host.find('.', at);
        auto part = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // The length and digit tests come before stoi, which therefore sees at most 999 and cannot
        // throw; 256 to 999 are then refused.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

// JSON text written straight into the request body, read by the server as the values nlohmann's
// dump() writes: a batch of a thousand statements built as a tree and then dumped took longer
// than the database took to run it. Text that is not UTF-8 is refused by the library, as the
// tree's dump refused it, before anything is sent.
void append_json_text(std::string& out, const std::string& s) {
    // The dump is made only for the exception it throws on such text; its result is dropped.
    if (!core::valid_utf8(s)) (void)json(s).dump();
    core::append_json_string_ascii(out, s);
}

// The value as RemoteBackend::_enc gives it, as text.
void append_value(std::string& out, const sql::Value& v) {
    // Batches are written here and single statements through _enc, so a change to one encoding has
    // to be made in the other as well.
    if (v.is_null()) {
        out += R"({"type":"null"})";
    } else if (v.is_int()) {
        // Written as text, so that an integer above 2^53 keeps all its digits even where JSON
        // numbers are read as doubles.
        out += R"({"type":"integer","value":")";
        out += std::to_string(v.as_int());
        out += "\"}";
    } else if (v.is_real()) {
        const double d = v.as_double();
        // JSON has no form for these values, and the library's dump would write null in their
        // place. The body is built before anything is posted, so a refused value leaves the
        // database untouched.
        if (!std::isfinite(d))
            throw std::invalid_argument("A station database value cannot be an infinite or not-a-number real.");
        char buf[64];
        // Writes no terminating zero, hence the append by range. A whole real keeps its fraction:
        // 1.0 goes out as "1.0".
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        out += R"({"type":"float","value":)";
        out.append(buf, end);
        out += '}';
    } else if (v.is_text()) {
        out += R"({"type":"text","value":)";
        append_json_text(out, v.as_text());
        out += '}';
    } else {
        out += R"({"type":"blob","base64":")";
        out += core::base64_encode(v.as_blob().bytes);
        out += "\"}";
    }
}

}  // namespace

// Keeps only the scheme and authority; a path or query is dropped. http and https stay as given,
// and another scheme such as libsql or wss becomes https, or http for the three local names below.
// Without a host the answer is empty, which the constructor accepts and _post_text refuses at the
// first request.
std::string remote_base(const std::string& url) {
    auto parts = core::split_url(url);
    if (!parts || parts->host.empty()) return {};
    const auto& host = parts->host;
    std::string scheme = parts->scheme;
    if (scheme != "http" && scheme != "https")
        scheme = (host == "localhost" || host == "127.0.0.1" || host == "::1") ? "http" : "https";
    return scheme + "://" + parts->authority;
}

RemoteBackend::RemoteBackend(const std::string& url, std::optional<std::string> token, OnTimeout on_timeout,
                             RemoteOptions options)
    : base_(remote_base(url)), token_(std::move(token)), on_timeout_(std::move(on_timeout)), options_(std::move(options)) {
    // Remembered so that _accept_base can recognise a continuation on the same host.
    if (auto parts = core::split_url(base_)) host_ = parts->host;
}

// Later requests of the transaction go to this address, and the token with them, so the server may
// name only its own host or one that turso_host_allowed accepts. The empty-host test comes before
// the comparison, so an empty host_ matches nothing.
std::string RemoteBackend::_accept_base(const std::string& base_url) const {
    auto parts = core::split_url(base_url);
    const std::string host = parts ? parts->host : std::string();
    const bool web = parts && (parts->scheme == "http" || parts->scheme == "https");
    if (!web || host.empty() || (host != host_ && !turso_host_allowed(host)))
        throw ProtocolError("The station database server asked to continue at " + (host.empty() ? "an unreadable address" : host) +
                            ", which is not an allowed station database host.");
    return base_url;
}

RemoteBackend::Reply RemoteBackend::_post(json reqs, const std::optional<std::string>& baton,
                                          const std::optional<std::string>& base) {
    json body = json::object();
    body["requests"] = std::move(reqs);
    // The baton ties this request to the stream an earlier reply left open; an empty one counts as
    // none, and the request then starts a new stream.
    if (baton && !baton->empty()) body["baton"] = *baton;
    return _post_text(body.dump(), base);
}

RemoteBackend::Reply RemoteBackend::_post_text(std::string body, const std::optional<std::string>& base) {
    const std::string& target_base = base && !base->empty() ? *base : base_;
    // Thrown outside the try below, so a missing host neither calls on_timeout_ nor turns into
    // StationUnavailable.
    if (target_base.empty()) throw core::HttpClientError("The station database address has no host.");

    core::HttpRequest req;
    req.method = "POST";
    req.url = target_base + "/v2/pipeline";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    req.connect_timeout = options_.connect_timeout_s;
    req.timeout = 0;
    req.read_timeout = options_.read_timeout_s;
    req.ca_file = options_.ca_file;
    req.send_once = true;  // a statement the server ran must not run twice
    if (token_ && !token_->empty()) {
        // Checked for the address actually used, so a base address taken from a reply is tested as
        // well. The refusal comes before the call, and nothing has been sent by then.
        auto parts = core::split_url(target_base);
        if (parts && parts->scheme == "http" && !loopback_host(parts->host) && !turso_host_allowed(parts->host))
            throw std::runtime_error("The station database token is sent over plain http only to this machine or a "
                                     "listed host; use an https address for " + parts->host + ".");
        req.headers.emplace_back("Authorization", "Bearer " + *token_);
    }

    core::HttpResponse res;
    try {
        res = s_.call(req);
    } catch (const core::HttpClientError& e) {
        // Kinds other than this one count as the station being out of reach: the callback runs
        // first, then the caller gets StationUnavailable in place of the HTTP client's error.
        if (e.kind == core::HttpErrorKind::other) throw;
        if (on_timeout_) on_timeout_();
        throw StationUnavailable();
    }
    return _read_reply(res.status, res.body);
}

RemoteBackend::Reply RemoteBackend::_read_reply(long status, const std::string& body) {
    if (status == 401 || status == 403) throw std::runtime_error("Turso rejected this database's token");
    // The body may be anything, a proxy's error page for instance, so it is made valid UTF-8 and
    // cut to 200 code points before it enters the message. Statuses outside 400 to 599 go on to
    // the parser, whose own exception comes out if the body is not JSON.
    if (status >= 400 && status <= 599)
        throw std::runtime_error("Turso HTTP " + std::to_string(status) + ": " +
                                 core::cut_code_points(core::to_valid_utf8(body), 200));

    json reply = json::parse(body);
    if (!reply.is_object()) throw ProtocolError("The station database server's reply is not a JSON object.");
    Reply out;
    auto results = reply.find("results");
    if (results == reply.end() || results->is_null()) {
        // An empty list lets nth_result report the shortage, as "0 results, fewer than the
        // requests sent".
        out.results = json::array();
    } else if (results->is_array()) {
        // Moves the list out instead of copying all its rows; the other members of `reply` stay
        // readable for the two lines that follow.
        out.results = std::move(*results);
    } else {
        throw ProtocolError("The station database server sent results that are not a list.");
    }
    out.baton = text_or_none(reply, "baton");
    out.base_url = text_or_none(reply, "base_url");
    return out;
}

namespace {

const json& nth_result(const json& results, std::size_t i) {
    // Indexing a const JSON array past its end is undefined, so the count is checked first.
    // Results after the one asked for, such as that of the close, are not looked at.
    if (i >= results.size())
        throw ProtocolError("The station database server sent " + std::to_string(results.size()) +
                            " results, fewer than the requests sent.");
    return results[i];
}

}  // namespace

const json& RemoteBackend::_unwrap(const json& res) {
    if (!res.is_object()) throw ProtocolError("The station database server sent a result that is not an object.");
    auto type = res.find("type");
    // A result without a type is not taken for an error; it must then have a response. The
    // contains test is needed because indexing a const object by an absent key is undefined.
    if (type != res.end() && *type == "error") throw server_error(res.contains("error") ? res["error"] : json());
    return member(res, "response", "a result");
}

json RemoteBackend::_enc(const sql::Value& v) {
    if (v.is_null()) return json{{"type", "null"}};
    if (v.is_int()) return json{{"type", "integer"}, {"value", std::to_string(v.as_int())}};
    if (v.is_real()) {
        const double d = v.as_double();
        if (!std::isfinite(d))
            throw std::invalid_argument("A station database value cannot be an infinite or not-a-number real.");
        return json{{"type", "float"}, {"value", d}};
    }
    if (v.is_text()) return json{{"type", "text"}, {"value", v.as_text()}};
    return json{{"type", "blob"}, {"base64", core::base64_encode(v.as_blob().bytes)}};
}

sql::Value RemoteBackend::_dec(const json& v) {
    if (!v.is_object()) throw ProtocolError("The station database server sent a value that is not an object.");
    const auto type = v.find("type");
    const std::string t = type != v.end() && type->is_string() ? type->get<std::string>() : std::string();
    if (t == "null") return sql::Value();
    if (t == "integer") return sql::Value(static_cast<long long>(parse_int(member(v, "value", "an integer"), "an integer")));
    if (t == "float") {
        const auto& f = member(v, "value", "a float");
        if (!f.is_number()) throw ProtocolError("The station database server sent a float that is not a number.");
        // A float sent without a fraction is accepted too: 3 becomes 3.0.
        return sql::Value(f.get<double>());
    }
    if (t == "blob") {
        const auto& b = member(v, "base64", "a blob");
        if (!b.is_string()) throw ProtocolError("The station database server sent a blob that is not text.");
        // The server may leave off the padding, which is put back up to a multiple of four: six
        // characters get two "=" and become eight.
        std::string text = b.get<std::string>();
        while (text.size() % 4 != 0) text.push_back('=');
        auto bytes = core::base64_decode(text);
        if (!bytes) throw ProtocolError("The station database server sent a blob that is not base64.");
        return sql::Value(sql::Blob{std::move(*bytes)});
    }
    // Reached by text and by types not named above. A missing or null value reads as null, and one
    // that is not text is kept as its JSON text, so true becomes "true".
    auto value = v.find("value");
    if (value == v.end() || value->is_null()) return sql::Value();
    if (!value->is_string()) return sql::Value(value->dump());
    return sql::Value(value->get<std::string>());
}

json RemoteBackend::_stmt(const std::string& sql, const sql::Params& args) {
    json a = json::array();
    for (const auto& v : args) a.push_back(_enc(v));
    return json{{"sql", sql}, {"args", std::move(a)}};
}

Result RemoteBackend::_result(const json& r) {
    if (!r.is_object()) throw ProtocolError("The station database server sent a statement result that is not an object.");
    std::vector<std::string> cols;
    if (auto c = r.find("cols"); c != r.end() && !c->is_null()) {
        if (!c->is_array()) throw ProtocolError("The station database server sent cols that are not a list.");
        for (const auto& col : *c) {
            auto name = col.is_object() ? col.find("name") : col.end();
            // A column without a usable name still takes its place under an empty name; otherwise
            // the width check on the rows would fail and values would shift.
            cols.push_back(col.is_object() && name != col.end() && name->is_string() ? name->get<std::string>() : "");
        }
    }
    std::vector<std::vector<sql::Value>> rows;
    if (auto rs = r.find("rows"); rs != r.end() && !rs->is_null()) {
        if (!rs->is_array()) throw ProtocolError("The station database server sent rows that are not a list.");
        for (const auto& row : *rs) {
            if (!row.is_array() || row.size() != cols.size())
                throw ProtocolError("The station database server sent a row that does not match its columns.");
            std::vector<sql::Value> values;
            values.reserve(row.size());
            for (const auto& v : row) values.push_back(_dec(v));
            rows.push_back(std::move(values));
        }
    }
    Result out;
    out.rows = make_rows(cols, std::move(rows));
    if (auto n = r.find("affected_row_count"); n != r.end() && !n->is_null())
        out.rowcount = parse_int(*n, "an affected row count");
    // An absent, null, empty or zero rowid leaves lastrowid unset, so callers can tell "no row"
    // from a real id. "7" and 7 both give 7.
    if (auto id = r.find("last_insert_rowid"); id != r.end() && !id->is_null() && !(id->is_string() && id->get_ref<const std::string&>().empty())) {
        const auto rowid = parse_int(*id, "a last insert rowid");
        if (rowid != 0) out.lastrowid = rowid;
    }
    return out;
}

Result RemoteBackend::_own_rowid(Result r, const std::string& sql) {
    // The server reports its connection's last insert, which a statement that inserted nothing
    // (an INSERT OR IGNORE that met its row, an UPDATE after an insert in the same stream) leaves
    // as an earlier statement's; only a changing INSERT or REPLACE made the row it names.
    const auto word = sql::first_keyword(sql);
    // An INSERT that changed one row keeps its rowid; an INSERT OR IGNORE that changed none, or an
    // UPDATE of three rows, loses it.
    if (r.rowcount <= 0 || (word != "INSERT" && word != "REPLACE")) r.lastrowid.reset();
    return r;
}

Result RemoteBackend::execute(const std::string& sql, const sql::Params& args) {
    json reqs = json::array({json{{"type", "execute"}, {"stmt", _stmt(sql, args)}}, kClose});
    // The Reply is a temporary that lives to the end of this expression; the references handed
    // along inside it point into it, and _result copies what it keeps.
    return _own_rowid(_statement_result(_post(std::move(reqs)).results), sql);
}

Result RemoteBackend::_statement_result(const json& results) {
    return _result(member(_unwrap(nth_result(results, 0)), "result", "a response"));
}

std::vector<Result> RemoteBackend::batch(const std::vector<Statement>& stmts) {
    // Nothing to run means no request at all, not even an empty transaction.
    if (stmts.empty()) return {};
    const std::size_t n = stmts.size();
    // BEGIN, each statement on the success of the one before, COMMIT on the last, and ROLLBACK
    // unless the COMMIT succeeded; then the stream is closed.
    std::string body;
    std::size_t guess = 160;
    // Only a reservation: a statement of 50 characters with 3 values adds 50 + 64 + 120 = 234
    // bytes. Too low a guess costs a reallocation, nothing more.
    for (const auto& [sql, args] : stmts) guess += sql.size() + 64 + args.size() * 40;
    body.reserve(guess);
    body += R"({"requests":[{"type":"batch","batch":{"steps":[{"stmt":{"sql":"BEGIN"}})";
    for (std::size_t i = 0; i < n; ++i) {
        body += R"(,{"stmt":{"sql":)";
        append_json_text(body, stmts[i].first);
        body += R"(,"args":[)";
        bool first = true;
        for (const auto& v : stmts[i].second) {
            if (!first) body += ',';
            first = false;
            append_value(body, v);
        }
        body += R"(]},"condition":{"type":"ok","step":)";
        // BEGIN is step 0, so statement i is step i + 1 and the step before it is i. With two
        // statements the steps are BEGIN 0, statements 1 and 2, COMMIT 3 if step 2 succeeded, and
        // ROLLBACK 4 unless step 3 did.
        body += std::to_string(i);
        body += "}}";
    }
    body += R"(,{"stmt":{"sql":"COMMIT"},"condition":{"type":"ok","step":)" + std::to_string(n) + "}}";
    body += R"(,{"stmt":{"sql":"ROLLBACK"},"condition":{"type":"not","cond":{"type":"ok","step":)" +
            std::to_string(n + 1) + "}}}";
    body += R"(]}},{"type":"close"}]})";
    auto results = _batch_results(_post_text(std::move(body)).results, n);
    for (std::size_t i = 0; i < n; ++i) results[i] = _own_rowid(std::move(results[i]), stmts[i].first);
    return results;
}

std::vector<Result> RemoteBackend::_batch_results(const json& results, std::size_t n) {
    const json& result = member(_unwrap(nth_result(results, 0)), "result", "a response");
    if (auto errors = result.find("step_errors"); errors != result.end() && errors->is_array()) {
        // Errors are listed by step, and the first one is the cause, since the steps after it are
        // skipped. The bound leaves out the ROLLBACK at n + 2, whose own failure would say nothing
        // about the batch: for two statements, steps 0 to 3 are read.
        for (std::size_t i = 0; i < errors->size() && i < n + 2; ++i) {
            const json& e = (*errors)[i];
            if (e.is_null() || (e.is_object() && e.empty())) continue;
            throw server_error(e);
        }
    }
    const json& step_results = member(result, "step_results", "a batch result");
    // Needs BEGIN's entry and one for each statement, so at least 3 for a batch of two.
    if (!step_results.is_array() || step_results.size() < n + 1)
        throw ProtocolError("The station database server sent fewer step results than the batch's statements.");
    std::vector<Result> out;
    out.reserve(n);
    // Starts at 1 to pass over BEGIN, which puts the result of statement i - 1 at step i.
    for (std::size_t i = 1; i <= n; ++i) {
        if (step_results[i].is_null())
            throw ProtocolError("The station database server did not run a statement of a batch that succeeded.");
        out.push_back(_result(step_results[i]));
    }
    return out;
}

Result RemoteTx::_send(const json& req, bool close) {
    json reqs = json::array({req});
    if (close) reqs.push_back(kClose);
    auto reply = b_._post(std::move(reqs), baton_, base_);
    // Stored before the statement's own result is read: when that result is an error, the next
    // request, usually the ROLLBACK, still continues from the newest baton. A reply without a
    // baton leaves the previous one in use.
    if (reply.baton && !reply.baton->empty()) baton_ = reply.baton;
    // Checked before it is stored, so a refused address leaves the old one in place for the
    // ROLLBACK.
    if (reply.base_url && !reply.base_url->empty()) base_ = b_._accept_base(*reply.base_url);
    return RemoteBackend::_statement_result(reply.results);
}

Result RemoteTx::execute(const std::string& sql, const sql::Params& args) {
    // The statements share one stream, where the last insert outlives the statement that made it,
    // so each result has its rowid checked against its own SQL.
    return RemoteBackend::_own_rowid(_send(json{{"type", "execute"}, {"stmt", RemoteBackend::_stmt(sql, args)}}), sql);
}

void RemoteBackend::transaction(const std::function<void(StationTx&)>& block) {
    RemoteTx tx(*this);
    // Outside the try: if BEGIN fails, there is no transaction to roll back.
    tx._send(json{{"type", "execute"}, {"stmt", fixed_stmt("BEGIN")}});
    // Without a baton the transaction's stream cannot be reached again: each statement would
    // open a stream of its own and commit there at once, out of reach of a later ROLLBACK.
    if (!tx.baton() || tx.baton()->empty())
        throw ProtocolError("The station database server began a transaction without a baton to continue it.");
    try {
        // The block runs here while the server holds the transaction open, and each statement in
        // it costs a round trip, unlike a batch. `tx` lives on this stack, so the block must not
        // keep it.
        block(tx);
        // Inside the try, so that a failed COMMIT is followed by a ROLLBACK as well; the close
        // ends the stream with the same request.
        tx._send(json{{"type", "execute"}, {"stmt", fixed_stmt("COMMIT")}}, true);
    } catch (...) {
        try {
            // A failure of the ROLLBACK itself is dropped, so that the caller gets the error that
            // ended the transaction. After a lost connection this request may wait and call
            // on_timeout_ once more.
            tx._send(json{{"type", "execute"}, {"stmt", fixed_stmt("ROLLBACK")}}, true);
        } catch (...) {
        }
        throw;
    }
}

}  // namespace canvass::store
