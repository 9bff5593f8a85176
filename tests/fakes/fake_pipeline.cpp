#include "fakes/fake_pipeline.h"

#include <sqlite3.h>

#include <charconv>
#include <fstream>
#include <stdexcept>

#include "core/crypto.h"
#include "support/test_certs.h"

namespace canvass::testing {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A statement the database refused, in SQLite's words.
struct StmtError {
    std::string message;
};

json ok_result(const char* type, json result = nullptr) {
    json response = {{"type", type}};
    if (!result.is_null()) response["result"] = std::move(result);
    return json{{"type", "ok"}, {"response", std::move(response)}};
}

json error_result(const std::string& message) { return json{{"type", "error"}, {"error", {{"message", message}}}}; }

std::string unpadded_base64(const std::string& bytes) {
    std::string out = core::base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

json http_error(const std::string& message) { return json{{"error", message}}; }

}  // namespace

struct FakePipeline::Stream {
    sqlite3* db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> prepared;  // prepared once per stream
    SteadyClock::time_point last_used = SteadyClock::now();
    bool closed = false;

    explicit Stream(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("FakePipeline: cannot open ") + path.string() + ": " + sqlite3_errmsg(db));
        // The same settings as the local station back end.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    }
    ~Stream() {
        for (auto& [sql, stmt] : prepared) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);  // an open transaction is rolled back
    }

    sqlite3_stmt* prepare(const std::string& sql) {
        if (auto it = prepared.find(sql); it != prepared.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK)
            throw StmtError{sqlite3_errmsg(db)};
        if (!stmt) throw StmtError{"SQL string does not contain any statement"};
        for (const char* p = tail; p && *p; ++p) {
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != ';') {
                sqlite3_finalize(stmt);
                throw StmtError{"SQL string contains more than one statement"};
            }
        }
        prepared.emplace(sql, stmt);
        return stmt;
    }

    static void bind(sqlite3_stmt* stmt, int index, const json& v) {
        const std::string type = v.value("type", "");
        int rc = SQLITE_OK;
        if (type == "null") {
            rc = sqlite3_bind_null(stmt, index);
        } else if (type == "integer") {
            const std::string text = v.at("value").get<std::string>();
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size()) throw StmtError{"invalid integer value: " + text};
            rc = sqlite3_bind_int64(stmt, index, n);
        } else if (type == "float") {
            rc = sqlite3_bind_double(stmt, index, v.at("value").get<double>());
        } else if (type == "text") {
            const auto& s = v.at("value").get_ref<const std::string&>();
            rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        } else if (type == "blob") {
            std::string text = v.at("base64").get<std::string>();
            while (text.size() % 4) text.push_back('=');
            auto bytes = core::base64_decode(text);
            if (!bytes) throw StmtError{"invalid base64 in a blob value"};
            rc = sqlite3_bind_blob(stmt, index, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
        } else {
            throw StmtError{"unknown value type: " + type};
        }
        if (rc != SQLITE_OK) throw StmtError{sqlite3_errstr(rc)};
    }

    static json column(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                return json{{"type", "integer"}, {"value", std::to_string(sqlite3_column_int64(stmt, i))}};
            case SQLITE_FLOAT:
                return json{{"type", "float"}, {"value", sqlite3_column_double(stmt, i)}};
            case SQLITE_TEXT:
                return json{{"type", "text"},
                            {"value", std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))}};
            case SQLITE_BLOB: {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                return json{{"type", "blob"},
                            {"base64", unpadded_base64(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))))}};
            }
            default:
                return json{{"type", "null"}};
        }
    }

    json execute(const json& s) {
        if (!s.is_object() || !s.contains("sql") || !s["sql"].is_string()) throw StmtError{"a statement needs its sql text"};
        sqlite3_stmt* stmt = prepare(s["sql"].get<std::string>());
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        static const json none = json::array();
        const json& args = s.contains("args") && s["args"].is_array() ? s["args"] : none;
        const json& named = s.contains("named_args") && s["named_args"].is_array() ? s["named_args"] : none;
        const int expected = sqlite3_bind_parameter_count(stmt);
        if (static_cast<int>(args.size() + named.size()) != expected)
            throw StmtError{std::string(sqlite3_errstr(SQLITE_RANGE)) + ": the statement takes " + std::to_string(expected) +
                            " arguments, " + std::to_string(args.size() + named.size()) + " were given"};
        for (std::size_t i = 0; i < args.size(); ++i) bind(stmt, static_cast<int>(i + 1), args[i]);
        for (const auto& na : named) {
            const std::string name = na.value("name", "");
            int index = sqlite3_bind_parameter_index(stmt, name.c_str());
            for (const char* prefix : {":", "@", "$"})
                if (index == 0) index = sqlite3_bind_parameter_index(stmt, (prefix + name).c_str());
            if (index == 0) throw StmtError{std::string(sqlite3_errstr(SQLITE_RANGE)) + ": no parameter named " + name};
            bind(stmt, index, na.at("value"));
        }
        const bool want_rows = s.value("want_rows", true);
        json cols = json::array();
        const int ncols = sqlite3_column_count(stmt);
        for (int i = 0; i < ncols; ++i) {
            const char* decl = sqlite3_column_decltype(stmt, i);
            cols.push_back(json{{"name", sqlite3_column_name(stmt, i)}, {"decltype", decl ? json(decl) : json(nullptr)}});
        }
        json rows = json::array();
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) throw StmtError{sqlite3_errmsg(db)};
            if (!want_rows) continue;
            json row = json::array();
            for (int i = 0; i < ncols; ++i) row.push_back(column(stmt, i));
            rows.push_back(std::move(row));
        }
        const bool writes = !sqlite3_stmt_readonly(stmt);
        return json{{"cols", std::move(cols)},
                    {"rows", std::move(rows)},
                    {"affected_row_count", writes ? sqlite3_changes64(db) : 0},
                    {"last_insert_rowid", std::to_string(sqlite3_last_insert_rowid(db))}};
    }

    bool holds(const json& cond, const std::vector<int>& outcome) {  // outcome: 1 ok, -1 error, 0 not run
        const std::string type = cond.value("type", "");
        auto step = [&]() -> int {
            const auto i = cond.value("step", -1);
            return i >= 0 && static_cast<std::size_t>(i) < outcome.size() ? outcome[static_cast<std::size_t>(i)] : 0;
        };
        if (type == "ok") return step() == 1;
        if (type == "error") return step() == -1;
        if (type == "not") return !holds(cond.at("cond"), outcome);
        if (type == "and") {
            for (const auto& c : cond.at("conds"))
                if (!holds(c, outcome)) return false;
            return true;
        }
        if (type == "or") {
            for (const auto& c : cond.at("conds"))
                if (holds(c, outcome)) return true;
            return false;
        }
        if (type == "is_autocommit") return sqlite3_get_autocommit(db) != 0;
        throw StmtError{"unknown batch condition: " + type};
    }

    json batch(const json& b) {
        static const json none = json::array();
        const json& steps = b.is_object() && b.contains("steps") ? b["steps"] : none;
        json results = json::array(), errors = json::array();
        std::vector<int> outcome;
        for (const auto& step : steps) {
            const bool run = !step.contains("condition") || step["condition"].is_null() || holds(step["condition"], outcome);
            if (!run) {
                results.push_back(nullptr);
                errors.push_back(nullptr);
                outcome.push_back(0);
                continue;
            }
            try {
                results.push_back(execute(step.at("stmt")));
                errors.push_back(nullptr);
                outcome.push_back(1);
            } catch (const StmtError& e) {
                results.push_back(nullptr);
                errors.push_back(json{{"message", e.message}});
                outcome.push_back(-1);
            }
        }
        return json{{"step_results", std::move(results)}, {"step_errors", std::move(errors)}};
    }
};

FakePipeline::FakePipeline(Options options) : opt_(std::move(options)) {
    peer_ = opt_.certs ? std::make_unique<FakePeer>(*opt_.certs, opt_.port) : std::make_unique<FakePeer>(opt_.port);
    peer_->on("GET", "/v2", PeerAnswer::json(200, "{}"));
    peer_->on("POST", "/v2/pipeline", PeerHandler([this](const PeerRequest& r) { return handle(r); }));
}

FakePipeline::~FakePipeline() {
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

json FakePipeline::run(Stream& s, const json& request) {
    const std::string type = request.is_object() ? request.value("type", "") : "";
    if (s.closed) return error_result("The stream is closed.");
    try {
        static const json null_json;
        auto member = [&](const char* name) -> const json& {
            auto it = request.find(name);
            return it == request.end() ? null_json : *it;
        };
        if (type == "execute") return ok_result("execute", s.execute(member("stmt")));
        if (type == "batch") return ok_result("batch", s.batch(member("batch")));
        if (type == "sequence") {
            char* err = nullptr;
            if (sqlite3_exec(s.db, request.value("sql", "").c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
                std::string message = err ? err : sqlite3_errmsg(s.db);
                sqlite3_free(err);
                return error_result(message);
            }
            return ok_result("sequence");
        }
        if (type == "close") {
            s.closed = true;
            return ok_result("close");
        }
    } catch (const StmtError& e) {
        return error_result(e.message);
    } catch (const json::exception& e) {
        return error_result(std::string("malformed request: ") + e.what());
    }
    return error_result("unsupported request type: " + type);
}

PeerAnswer FakePipeline::handle(const PeerRequest& req) {
    const auto parsed = json::parse(req.body, nullptr, false);
    const auto auth = req.header("authorization");
    PipelineFault fault;
    {
        std::lock_guard lock(mu_);
        if (!once_.empty()) {
            fault = once_.front();
            once_.pop_front();
        } else if (always_) {
            fault = *always_;
        }
        json types = json::array();
        json baton = nullptr;
        if (parsed.is_object()) {
            if (parsed.contains("baton")) baton = parsed["baton"];
            if (parsed.contains("requests") && parsed["requests"].is_array())
                for (const auto& r : parsed["requests"]) types.push_back(r.is_object() ? r.value("type", "") : "");
        }
        json line = {{"baton", baton}, {"types", types}, {"auth", auth.has_value()}};
        if (opt_.log_file) {
            std::ofstream(*opt_.log_file, std::ios::app) << line.dump() << "\n" << std::flush;
        }
        posts_.push_back(std::move(line));
        if (opt_.keep_bodies) bodies_.push_back(parsed.is_discarded() ? json(req.body) : parsed);

        const auto now = SteadyClock::now();
        for (auto it = streams_.begin(); it != streams_.end();) {
            if (now - it->second->last_used > opt_.stream_idle) {
                spent_.insert(it->first);
                it = streams_.erase(it);
            } else {
                ++it;
            }
        }
    }
    PeerAnswer a = answer(req, parsed, fault);
    a.delay = fault.delay;
    return a;
}

PeerAnswer FakePipeline::answer(const PeerRequest& req, const json& parsed, const PipelineFault& fault) {
    const auto auth = req.header("authorization");
    if (fault.drop) return PeerAnswer::dropped();
    if (fault.status) return PeerAnswer::json(*fault.status, fault.body);

    if (opt_.token) {
        if (opt_.forbidden_token && auth == "Bearer " + *opt_.forbidden_token)
            return PeerAnswer::json(403, http_error("This token may not use this database.").dump());
        if (auth != "Bearer " + *opt_.token) return PeerAnswer::json(401, http_error("Unauthorized").dump());
    }
    if (!parsed.is_object() || !parsed.contains("requests") || !parsed["requests"].is_array())
        return PeerAnswer::json(400, http_error("The body must be a JSON object with a list of requests.").dump());

    std::shared_ptr<Stream> stream;
    std::string old_baton;
    {
        std::lock_guard lock(mu_);
        const json& b = parsed.contains("baton") ? parsed["baton"] : json();
        if (b.is_string()) {
            old_baton = b.get<std::string>();
            auto it = streams_.find(old_baton);
            if (it == streams_.end())
                return PeerAnswer::json(400, http_error("Received an invalid baton: it is unknown, used or expired.").dump());
            stream = it->second;
            streams_.erase(it);
        } else if (!b.is_null()) {
            return PeerAnswer::json(400, http_error("The baton must be text or null.").dump());
        }
    }
    if (!stream && opt_.keep_connections) {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            stream = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!stream) stream = std::make_shared<Stream>(opt_.db);

    json results = json::array();
    for (const auto& r : parsed["requests"]) results.push_back(run(*stream, r));
    stream->last_used = SteadyClock::now();

    json reply = {{"baton", nullptr}, {"base_url", fault.base_url ? json(*fault.base_url) : json(nullptr)}};
    {
        std::lock_guard lock(mu_);
        if (!old_baton.empty()) spent_.insert(old_baton);
        if (stream->closed && opt_.keep_connections && sqlite3_get_autocommit(stream->db) && idle_.size() < 8) {
            stream->closed = false;
            idle_.push_back(std::move(stream));
        } else if (!stream->closed) {
            if (fault.null_baton && !old_baton.empty()) {
                spent_.erase(old_baton);
                streams_[old_baton] = stream;
            } else {
                std::string baton = core::base64url_encode(core::random_bytes(24));
                streams_[baton] = stream;
                if (!fault.null_baton) reply["baton"] = baton;
            }
        }
    }
    stream.reset();
    if (fault.too_few_results) results = json::array();
    reply["results"] = std::move(results);

    if (fault.non_json) {
        PeerAnswer a;
        a.status = 200;
        a.body = "<html>upstream said no</html>";
        a.content_type = "text/html";
        return a;
    }
    const std::string text = reply.dump();
    if (fault.cut_body) {
        PeerAnswer a;
        a.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size() + 100) +
                "\r\n\r\n" + text;
        return a;
    }
    return PeerAnswer::json(200, text);
}

}  // namespace canvass::testing
