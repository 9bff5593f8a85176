/*
 * Serves a SQLite file through an HTTP pipeline protocol, with faults that can be injected per
 * POST. handle() parses the body, picks the fault, logs the POST and drops idle streams; answer()
 * then finds or opens the stream, runs its requests in order and builds the reply. A stream is one
 * database connection that outlives a POST and is reached again by its baton, which is replaced
 * after use. The maps, logs and faults are shared between handler threads under mu_, while SQL
 * runs outside that lock. Most SQL errors travel inside a 200 reply; protocol errors get their own
 * status.
 */
#include "fakes/fake_pipeline.h"

#include <sqlite3.h>

// Boost.JSON's definitions are compiled once, in the core library (core/json_read.cpp).
#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/text.h"
#include "support/test_certs.h"

namespace canvass::testing {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
namespace bj = boost::json;

namespace {

// A statement the database refused, in SQLite's words.
struct StmtError {
    std::string message;
};

// A request whose members do not have the protocol's shape (missing, or of the wrong kind).
struct Malformed {
    std::string message;
};

// The requests are read with Boost.JSON into one arena per POST and the reply is written as
// text: a fast provider's parse and its answer, so that the stand-in costs no more than one.
const bj::value* member(const bj::value& obj, std::string_view name) {
    // The lenient lookup: a value that is not an object and a missing name both give null.
    // required() is the strict one and throws Malformed for either.
    const auto* o = obj.if_object();
    if (!o) return nullptr;
    auto it = o->find(name);
    return it == o->end() ? nullptr : &it->value();
}

const bj::value& required(const bj::value& obj, std::string_view name) {
    if (!obj.is_object()) throw Malformed{"a " + std::string(name) + " was looked for in a value that is not an object"};
    const bj::value* m = member(obj, name);
    if (!m) throw Malformed{"the member " + std::string(name) + " is missing"};
    return *m;
}

// A text member: empty when absent; any other kind of value is malformed.
std::string_view text_member(const bj::value& obj, std::string_view name) {
    if (!obj.is_object()) throw Malformed{"a " + std::string(name) + " was looked for in a value that is not an object"};
    const bj::value* m = member(obj, name);
    if (!m) return {};
    if (!m->is_string()) throw Malformed{"the member " + std::string(name) + " is not text"};
    return m->get_string();
}

const bj::array& list_or_empty(const bj::value* v, std::string_view name) {
    // Static, because the function returns a reference that must outlive the call.
    static const bj::array none;
    if (!v || v->is_null()) return none;
    if (!v->is_array()) throw Malformed{"the member " + std::string(name) + " is not a list"};
    return v->get_array();
}

void put_text(std::string& out, std::string_view s) {
    // SQLite does not check that stored text is UTF-8, and JSON cannot carry broken sequences, so
    // such text is repaired on its way out.
    if (core::valid_utf8(s)) {
        core::append_json_string_ascii(out, s);
    } else {
        core::append_json_string_ascii(out, core::to_valid_utf8(s));
    }
}

void put_double(std::string& out, double d) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    // Writes no terminating zero, hence the append up to the returned end.
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, end);
}

void put_ok(std::string& out, const char* type) {
    // The type goes in unescaped, so it has to be a plain literal such as "close".
    out += R"({"type":"ok","response":{"type":")";
    out += type;
    out += "\"}}";
}

void put_error(std::string& out, std::string_view message) {
    out += R"({"type":"error","error":{"message":)";
    put_text(out, message);
    out += "}}";
}

// The protocol's blobs go out without padding: the single byte "a" encodes as "YQ==" and leaves as
// "YQ".
std::string unpadded_base64(std::string_view bytes) {
    std::string out = core::base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The body for refusals of a whole POST; put_error() writes the error of a single request within a
// reply.
json http_error(const std::string& message) { return json{{"error", message}}; }

}  // namespace

// One SQLite connection with its compiled statements and, through the connection, any open
// transaction. A stream serves one POST at a time, because answer() takes it out of the shared
// maps while it works.
struct FakePipeline::Stream {
    // Statement texts looked up without a copy of the text.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    sqlite3* db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> prepared;  // prepared once per stream
    SteadyClock::time_point last_used = SteadyClock::now();
    bool closed = false;

    explicit Stream(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("FakePipeline: cannot open ") + path.string() + ": " + sqlite3_errmsg(db));
        // The same settings as the local station back end.
        sqlite3_busy_timeout(db, 5000);
        // SQLite keeps this setting per connection, so every new stream has to turn it on again.
        sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        // In this mode readers and a writer on other connections do not block one another.
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    }
    ~Stream() {
        // Statements are finalized before the close; with any left over, sqlite3_close_v2 would
        // keep the connection alive.
        for (auto& [sql, stmt] : prepared) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);  // an open transaction is rolled back
    }

    sqlite3_stmt* prepare(std::string_view sql) {
        if (auto it = prepared.find(sql); it != prepared.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK)
            throw StmtError{sqlite3_errmsg(db)};
        // Empty text or a lone comment compiles without an error but yields no statement.
        if (!stmt) throw StmtError{"SQL string does not contain any statement"};
        // SQLite compiles only the first statement and points tail past it. After "SELECT 1; "
        // just a blank is left, which passes; after "SELECT 1; SELECT 2" the S is found and the
        // text is refused. The statement is not in the map yet, so it must be finalized here.
        for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != ';') {
                sqlite3_finalize(stmt);
                throw StmtError{"SQL string contains more than one statement"};
            }
        }
        prepared.emplace(std::string(sql), stmt);
        return stmt;
    }

    // The bound texts stay in the request's arena until the statement is reset.
    static void bind(sqlite3_stmt* stmt, int index, const bj::value& v) {
        const std::string_view type = text_member(v, "type");
        int rc = SQLITE_OK;
        if (type == "null") {
            rc = sqlite3_bind_null(stmt, index);
        } else if (type == "integer") {
            // Integers travel as text because many JSON readers hold numbers as doubles, which are
            // exact only up to 2^53.
            const auto& value = required(v, "value");
            if (!value.is_string()) throw Malformed{"an integer value is not text"};
            const std::string_view text = value.get_string();
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // The whole text must be used up: "12x" stops early, an empty text has no digits and a
            // value beyond 64 bits sets ec.
            if (ec != std::errc() || end != text.data() + text.size())
                throw StmtError{"invalid integer value: " + std::string(text)};
            rc = sqlite3_bind_int64(stmt, index, n);
        } else if (type == "float") {
            const auto& value = required(v, "value");
            // A float such as 2 may be written without a point and is then parsed as an integer,
            // so all three number kinds are taken and bound as a double.
            if (value.is_double()) {
                rc = sqlite3_bind_double(stmt, index, value.get_double());
            } else if (value.is_int64()) {
                rc = sqlite3_bind_double(stmt, index, static_cast<double>(value.get_int64()));
            } else if (value.is_uint64()) {
                rc = sqlite3_bind_double(stmt, index, static_cast<double>(value.get_uint64()));
            } else {
                throw Malformed{"a float value is not a number"};
            }
        } else if (type == "text") {
            const auto& value = required(v, "value");
            if (!value.is_string()) throw Malformed{"a text value is not text"};
            const std::string_view s = value.get_string();
            // SQLITE_STATIC makes SQLite keep this pointer without copying, which avoids a copy of
            // large texts but ties the binding to the parsed request.
            rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
        } else if (type == "blob") {
            const auto& value = required(v, "base64");
            if (!value.is_string()) throw Malformed{"a blob value is not text"};
            // Puts back the padding the sender may leave off, up to a multiple of four: "YQ"
            // becomes "YQ==".
            std::string text(value.get_string());
            while (text.size() % 4) text.push_back('=');
            auto bytes = core::base64_decode(text);
            if (!bytes) throw StmtError{"invalid base64 in a blob value"};
            // The decoded bytes die at the end of this branch, so SQLite must take its own copy,
            // unlike for text.
            rc = sqlite3_bind_blob(stmt, index, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
        } else {
            throw StmtError{"unknown value type: " + std::string(type)};
        }
        if (rc != SQLITE_OK) throw StmtError{sqlite3_errstr(rc)};
    }

    static void put_column(std::string& out, sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                out += R"({"type":"integer","value":")";
                out += std::to_string(sqlite3_column_int64(stmt, i));
                out += "\"}";
                return;
            case SQLITE_FLOAT:
                out += R"({"type":"float","value":)";
                put_double(out, sqlite3_column_double(stmt, i));
                out += '}';
                return;
            case SQLITE_TEXT:
                out += R"({"type":"text","value":)";
                put_text(out, std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
                out += '}';
                return;
            case SQLITE_BLOB: {
                // SQLite returns a null pointer for a blob of length zero, hence the empty string
                // used in its place below.
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                out += R"({"type":"blob","base64":")";
                out += unpadded_base64(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
                out += "\"}";
                return;
            }
            default:
                out += R"({"type":"null"})";
        }
    }

    // Writes the statement result to `out`; on a throw, `out` may hold part of it.
    void execute(const bj::value& s, std::string& out) {
        const bj::value* sql = member(s, "sql");
        if (!sql || !sql->is_string()) throw StmtError{"a statement needs its sql text"};
        sqlite3_stmt* stmt = prepare(sql->get_string());
        // Runs on every way out, throws included. The statement stays cached, so without the reset
        // it could keep a read open, and without the clearing it would hold pointers into a
        // request that is gone.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        const bj::value* args_v = member(s, "args");
        const bj::value* named_v = member(s, "named_args");
        static const bj::array none;
        const bj::array& args = args_v && args_v->is_array() ? args_v->get_array() : none;
        const bj::array& named = named_v && named_v->is_array() ? named_v->get_array() : none;
        const int expected = sqlite3_bind_parameter_count(stmt);
        // SQLite reads an unbound parameter as NULL without complaint, so a wrong count is refused
        // before anything runs. A named parameter used twice in the SQL counts once.
        if (static_cast<int>(args.size() + named.size()) != expected)
            throw StmtError{std::string(sqlite3_errstr(SQLITE_RANGE)) + ": the statement takes " + std::to_string(expected) +
                            " arguments, " + std::to_string(args.size() + named.size()) + " were given"};
        for (std::size_t i = 0; i < args.size(); ++i) bind(stmt, static_cast<int>(i + 1), args[i]);
        for (const auto& na : named) {
            const std::string name(text_member(na, "name"));
            // The name is tried as given and then with each SQLite prefix, so both "id" and ":id"
            // find :id.
            int index = sqlite3_bind_parameter_index(stmt, name.c_str());
            for (const char* prefix : {":", "@", "$"})
                if (index == 0) index = sqlite3_bind_parameter_index(stmt, (prefix + name).c_str());
            if (index == 0) throw StmtError{std::string(sqlite3_errstr(SQLITE_RANGE)) + ": no parameter named " + name};
            bind(stmt, index, required(na, "value"));
        }
        bool want_rows = true;
        if (const bj::value* w = member(s, "want_rows")) {
            if (!w->is_bool()) throw Malformed{"want_rows is not true or false"};
            want_rows = w->get_bool();
        }
        const int ncols = sqlite3_column_count(stmt);
        out += R"({"cols":[)";
        for (int i = 0; i < ncols; ++i) {
            if (i) out += ',';
            out += R"({"name":)";
            put_text(out, sqlite3_column_name(stmt, i));
            out += R"(,"decltype":)";
            // Null for a column that is an expression, such as count(*), since only table columns
            // have a declared type.
            if (const char* decl = sqlite3_column_decltype(stmt, i)) {
                put_text(out, decl);
            } else {
                out += "null";
            }
            out += '}';
        }
        out += R"(],"rows":[)";
        bool first_row = true;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) throw StmtError{sqlite3_errmsg(db)};
            // Skips only the output: the statement is still stepped to its end so that all its
            // work is done.
            if (!want_rows) continue;
            if (!first_row) out += ',';
            first_row = false;
            out += '[';
            for (int i = 0; i < ncols; ++i) {
                if (i) out += ',';
                put_column(out, stmt, i);
            }
            out += ']';
        }
        // sqlite3_changes64 keeps the count of the last write, so after an UPDATE of 3 rows a
        // SELECT would report 3 as well; read-only statements therefore report 0.
        const bool writes = !sqlite3_stmt_readonly(stmt);
        out += R"(],"affected_row_count":)";
        out += std::to_string(writes ? sqlite3_changes64(db) : 0);
        out += R"(,"last_insert_rowid":")";
        out += std::to_string(sqlite3_last_insert_rowid(db));
        out += "\"}";
    }

    // Decides whether a batch step runs, from the outcomes of the steps before it. Nested
    // conditions recurse, and an unknown type throws.
    bool holds(const bj::value& cond, const std::vector<int>& outcome) {  // outcome: 1 ok, -1 error, 0 not run
        const std::string_view type = text_member(cond, "type");
        auto step = [&]() -> int {
            long long i = -1;
            if (const bj::value* v = member(cond, "step")) {
                if (v->is_int64()) {
                    i = v->get_int64();
                } else if (v->is_uint64()) {
                    return 0;  // beyond any step
                } else if (v->is_double()) {
                    i = static_cast<long long>(v->get_double());
                } else {
                    throw Malformed{"a condition's step is not a number"};
                }
            }
            // A missing, negative or too large step counts as not run. With outcomes {1, -1}, step
            // 1 reads -1 and step 5 reads 0, so for step 5 both "ok" and "error" are false and a
            // "not" around either is true.
            return i >= 0 && static_cast<std::size_t>(i) < outcome.size() ? outcome[static_cast<std::size_t>(i)] : 0;
        };
        if (type == "ok") return step() == 1;
        if (type == "error") return step() == -1;
        if (type == "not") return !holds(required(cond, "cond"), outcome);
        if (type == "and" || type == "or") {
            const bj::value& conds = required(cond, "conds");
            if (!conds.is_array()) throw Malformed{"a condition's conds is not a list"};
            if (type == "and") {
                // An empty list makes "and" true and "or" false.
                for (const auto& c : conds.get_array())
                    if (!holds(c, outcome)) return false;
                return true;
            }
            for (const auto& c : conds.get_array())
                if (holds(c, outcome)) return true;
            return false;
        }
        // Non-zero means no transaction is open, which lets a batch roll back only when there is
        // something to roll back.
        if (type == "is_autocommit") return sqlite3_get_autocommit(db) != 0;
        throw StmtError{"unknown batch condition: " + std::string(type)};
    }

    void batch(const bj::value& b, std::string& out) {
        const bj::array& steps = list_or_empty(member(b, "steps"), "steps");
        // Collected apart because the reply lists every result first and every error after, with
        // one entry per step in both lists.
        std::string errors;
        std::vector<int> outcome;
        outcome.reserve(steps.size());
        out += R"({"step_results":[)";
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const bj::value& step = steps[i];
            if (!step.is_object()) throw Malformed{"a batch step is not an object"};
            if (i) {
                out += ',';
                errors += ',';
            }
            const bj::value* condition = member(step, "condition");
            // The condition is judged outside the try below, so a bad one fails the whole batch
            // and not just this step.
            const bool run = !condition || condition->is_null() || holds(*condition, outcome);
            if (!run) {
                out += "null";
                errors += "null";
                outcome.push_back(0);
                continue;
            }
            const std::size_t mark = out.size();
            try {
                // A StmtError is kept as this step's error and the batch goes on, leaving later
                // steps to their conditions. Malformed is not caught here: it ends the batch, and
                // run() answers for it.
                execute(required(step, "stmt"), out);
                errors += "null";
                outcome.push_back(1);
            } catch (const StmtError& e) {
                out.resize(mark);
                out += "null";
                errors += R"({"message":)";
                put_text(errors, e.message);
                errors += '}';
                outcome.push_back(-1);
            }
        }
        out += R"(],"step_errors":[)";
        out += errors;
        out += "]}";
    }
};

FakePipeline::FakePipeline(Options options) : opt_(std::move(options)) {
    peer_ = opt_.certs ? std::make_unique<FakePeer>(*opt_.certs, opt_.port) : std::make_unique<FakePeer>(opt_.port);
    peer_->log_bodies(opt_.keep_bodies);
    peer_->on("GET", "/v2", PeerAnswer::json(200, "{}"));
    // The handler holds this, so the object must stay where it is while the peer runs.
    peer_->on("POST", "/v2/pipeline", PeerHandler([this](const PeerRequest& r) { return handle(r); }));
}

FakePipeline::~FakePipeline() {
    // Must come first, since a running handler uses the maps cleared below.
    peer_.reset();  // no handler runs any more
    std::lock_guard lock(mu_);
    streams_.clear();
    idle_.clear();
}

void FakePipeline::fault_once(PipelineFault fault) {
    std::lock_guard lock(mu_);
    once_.push_back(std::move(fault));
}

void FakePipeline::fault_always(PipelineFault fault) {
    std::lock_guard lock(mu_);
    always_ = std::move(fault);
}

void FakePipeline::clear_faults() {
    std::lock_guard lock(mu_);
    once_.clear();
    always_.reset();
}

void FakePipeline::expire_all() {
    std::lock_guard lock(mu_);
    // Reaches only streams waiting between POSTs. One that is serving a POST has been taken out of
    // the map and carries on.
    for (auto& [baton, stream] : streams_) spent_.insert(baton);
    streams_.clear();
}

std::vector<json> FakePipeline::posts() const {
    std::lock_guard lock(mu_);
    return posts_;
}

std::vector<json> FakePipeline::bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
}

std::size_t FakePipeline::open_streams() const {
    std::lock_guard lock(mu_);
    return streams_.size();
}

// Appends exactly one result for one request. Failures become error entries instead of leaving the
// function, so the POST's other requests still run and results stay matched to requests by
// position.
void FakePipeline::run(Stream& s, const bj::value& request, std::string& out) {
    static const bj::value kNull;  // a missing member, read as null without a copy
    const std::size_t mark = out.size();
    try {
        const std::string_view type = request.is_object() ? text_member(request, "type") : std::string_view();
        // Earlier requests in the same POST may have closed the stream; whatever follows the close
        // gets this error.
        if (s.closed) return put_error(out, "The stream is closed.");
        if (type == "execute" || type == "batch") {
            const bool execute = type == "execute";
            out += execute ? R"({"type":"ok","response":{"type":"execute","result":)"
                           : R"({"type":"ok","response":{"type":"batch","result":)";
            // A missing stmt is read as null and ends in the error about its sql text; a missing
            // batch is read as one without steps and succeeds with empty lists.
            const bj::value* what = member(request, execute ? "stmt" : "batch");
            if (execute) {
                s.execute(what ? *what : kNull, out);
            } else {
                s.batch(what ? *what : kNull, out);
            }
            out += "}}";
            return;
        }
        if (type == "sequence") {
            const std::string sql(text_member(request, "sql"));
            char* err = nullptr;
            // Takes any number of statements and returns no rows. It stops at the first failure,
            // and what ran before stays in effect unless a transaction undoes it.
            if (sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
                // Copied before the free below releases SQLite's message.
                std::string message = err ? err : sqlite3_errmsg(s.db);
                sqlite3_free(err);
                return put_error(out, message);
            }
            return put_ok(out, "sequence");
        }
        if (type == "close") {
            s.closed = true;
            return put_ok(out, "close");
        }
        put_error(out, "unsupported request type: " + std::string(type));
    } catch (const StmtError& e) {
        // Cuts off the half-written result so that the error entry stands alone and the reply
        // stays valid JSON.
        out.resize(mark);
        put_error(out, e.message);
    } catch (const Malformed& e) {
        out.resize(mark);
        put_error(out, "malformed request: " + e.message);
    }
}

namespace {

// The value as nlohmann's tree, for the log of POSTs.
json logged(const bj::value& v) {
    // Null and text, the usual batons, are converted directly; anything else goes through its JSON
    // text.
    if (v.is_null()) return nullptr;
    if (v.is_string()) return json(std::string(v.get_string()));
    return json::parse(bj::serialize(v));
}

}  // namespace

PeerAnswer FakePipeline::handle(const PeerRequest& req) {
    // One arena holds the whole parsed body and goes at once. Its first block is kept by the
    // thread for the next POST, so that a server busy with large bodies does not ask the
    // system for fresh memory each time.
    thread_local std::vector<unsigned char> block;
    // Room for the tree beside the text: a body of 1000 bytes asks for 7096. The arena takes
    // further memory by itself if this is too little, so the figure affects speed only.
    const std::size_t want = req.body.size() * 3 + 4096;
    if (block.size() < want) block.assign(want, 0);
    bj::monotonic_resource arena(block.data(), block.size());
    bj::parse_options limits;
    // Boost.JSON's default limit is 32 levels, which nested batch conditions could pass.
    limits.max_depth = 10000;
    bj::error_code ec;
    // Declared after the arena and so destroyed before it. The pointers bound with SQLITE_STATIC
    // lead into this tree, which therefore has to last through answer().
    bj::value parsed = bj::parse(req.body, ec, &arena, limits);
    const bool is_json = !ec;
    // With null, the lookups below find nothing, so a body that is not JSON is still logged, with
    // no types and a null baton.
    if (!is_json) parsed = nullptr;

    const auto auth = req.header("authorization");
    PipelineFault fault;
    {
        // Fault and log entry are settled under one lock, so one-shot faults are used up in the
        // order the POSTs are logged. The block ends before answer(), which locks mu_ for itself.
        std::lock_guard lock(mu_);
        // A one-shot fault goes first; the standing one applies once the queue is empty.
        if (!once_.empty()) {
            fault = once_.front();
            once_.pop_front();
        } else if (always_) {
            fault = *always_;
        }
        json types = json::array();
        json baton = nullptr;
        if (const bj::value* b = member(parsed, "baton")) baton = logged(*b);
        if (const bj::value* rs = member(parsed, "requests"); rs && rs->is_array()) {
            for (const auto& r : rs->get_array()) {
                const bj::value* t = member(r, "type");
                types.push_back(t && t->is_string() ? std::string(t->get_string()) : std::string());
            }
        }
        // Records only whether an authorization header came, not what it held.
        json line = {{"baton", baton}, {"types", types}, {"auth", auth.has_value()}};
        if (opt_.log_file) {
            std::ofstream(*opt_.log_file, std::ios::app) << line.dump() << "\n" << std::flush;
        }
        posts_.push_back(std::move(line));
        if (opt_.keep_bodies) {
            // The false makes a failed parse return a discarded value instead of throwing, and the
            // raw text is then kept.
            auto tree = json::parse(req.body, nullptr, false);
            bodies_.push_back(tree.is_discarded() ? json(req.body) : std::move(tree));
        }

        const auto now = SteadyClock::now();
        for (auto it = streams_.begin(); it != streams_.end();) {
            // There is no timer: idle streams go when the next POST arrives, before its baton is
            // looked up, so a baton that has been idle too long is refused in that same POST.
            if (now - it->second->last_used > opt_.stream_idle) {
                spent_.insert(it->first);
                it = streams_.erase(it);
            } else {
                ++it;
            }
        }
    }
    PeerAnswer a = answer(req, is_json ? &parsed : nullptr, fault);
    a.delay = fault.delay;
    return a;
}

PeerAnswer FakePipeline::answer(const PeerRequest& req, const bj::value* parsed, const PipelineFault& fault) {
    const auto auth = req.header("authorization");
    // A drop or a set status answers before any SQL runs. The faults further down act after it, so
    // the client gets a bad reply although its writes took place.
    if (fault.drop) return PeerAnswer::dropped();
    if (fault.status) return PeerAnswer::json(*fault.status, fault.body);

    if (opt_.token) {
        // Tested first, since this token would also fail the check below and get 401 instead of
        // 403. With no token configured, neither check is made.
        if (opt_.forbidden_token && auth == "Bearer " + *opt_.forbidden_token)
            return PeerAnswer::json(403, http_error("This token may not use this database.").dump());
        if (auth != "Bearer " + *opt_.token) return PeerAnswer::json(401, http_error("Unauthorized").dump());
    }
    const bj::value* requests = parsed ? member(*parsed, "requests") : nullptr;
    if (!requests || !requests->is_array())
        return PeerAnswer::json(400, http_error("The body must be a JSON object with a list of requests.").dump());

    std::shared_ptr<Stream> stream;
    std::string old_baton;
    {
        std::lock_guard lock(mu_);
        const bj::value* b = member(*parsed, "baton");
        if (b && b->is_string()) {
            old_baton = std::string(b->get_string());
            auto it = streams_.find(old_baton);
            if (it == streams_.end())
                return PeerAnswer::json(400, http_error("Received an invalid baton: it is unknown, used or expired.").dump());
            stream = it->second;
            // Taking the stream out makes a baton good for one POST: a second one sent with it
            // meanwhile gets the 400 above. It also lets this thread use the connection without
            // holding mu_.
            streams_.erase(it);
        } else if (b && !b->is_null()) {
            return PeerAnswer::json(400, http_error("The baton must be text or null.").dump());
        }
    }
    // A kept connection brings its prepared statements along, so a new stream need not open the
    // file or compile them again.
    if (!stream && opt_.keep_connections) {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            stream = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!stream) stream = std::make_shared<Stream>(opt_.db);

    std::string results;
    results.reserve(4096);
    bool first = true;
    for (const auto& r : requests->get_array()) {
        if (!first) results += ',';
        first = false;
        run(*stream, r, results);
    }
    stream->last_used = SteadyClock::now();

    std::optional<std::string> new_baton;
    {
        std::lock_guard lock(mu_);
        if (!old_baton.empty()) spent_.insert(old_baton);
        // A connection is kept only if no transaction is open, as the next client would inherit
        // it. A closed stream that fails this test or finds eight already waiting is let go, which
        // rolls back its open work.
        if (stream->closed && opt_.keep_connections && sqlite3_get_autocommit(stream->db) && idle_.size() < 8) {
            stream->closed = false;
            idle_.push_back(std::move(stream));
        } else if (!stream->closed) {
            // The stream goes back under the old baton, so a client that reads null as "keep the
            // one you have" can go on with it.
            if (fault.null_baton && !old_baton.empty()) {
                spent_.erase(old_baton);
                streams_[old_baton] = stream;
            } else {
                // 24 random bytes give a baton of 32 characters.
                std::string baton = core::base64url_encode(core::random_bytes(24));
                streams_[baton] = stream;
                // When the fault hits a first POST there is no old baton to keep: the stream is
                // stored but the client gets no key to it, and it stays until it idles out or is
                // expired.
                if (!fault.null_baton) new_baton = std::move(baton);
            }
        }
    }
    // Gives up this thread's hold before the reply is built, so a stream that was let go is closed
    // and rolled back by the time the client reads its answer.
    stream.reset();
    // The statements have run, but the reply says "results":[] and no longer matches the requests.
    if (fault.too_few_results) results.clear();

    if (fault.non_json) {
        PeerAnswer a;
        a.status = 200;
        a.body = "<html>upstream said no</html>";
        a.content_type = "text/html";
        return a;
    }
    std::string text;
    text.reserve(results.size() + 256);
    text += R"({"baton":)";
    if (new_baton) {
        put_text(text, *new_baton);
    } else {
        text += "null";
    }
    text += R"(,"base_url":)";
    if (fault.base_url) {
        put_text(text, *fault.base_url);
    } else {
        text += "null";
    }
    text += R"(,"results":[)";
    text += results;
    text += "]}";
    if (fault.cut_body) {
        PeerAnswer a;
        // Promises 100 bytes more than the body holds, so the client finds the reply incomplete.
        a.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size() + 100) +
                "\r\n\r\n" + text;
        return a;
    }
    PeerAnswer a;
    a.body = std::move(text);
    return a;
}

}  // namespace canvass::testing
