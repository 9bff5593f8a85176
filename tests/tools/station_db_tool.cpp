// station-db-tool URL: answers one JSON line on stdout for each JSON request line on stdin, run
// against one station database through the StationDB facade, so a station database can be
// checked from outside a test program (scripts, other clients of the same database). A remote
// address uses the token in STATION_DB_TOKEN, when set.
//
// Requests: {"op":"execute","sql":..,"args":[..]}, {"op":"batch","stmts":[[sql,args],..]},
// {"op":"transaction","stmts":[[sql,args],..],"fail":bool} (fail: the block throws after its
// statements), {"op":"migrate"} (generation check, migrations, generation record),
// {"op":"probe"} (the probe a new station's address gets, on its own back end).
// Answers: {"ok":true,"results":[{"rows":[{..}],"values":[[..]],"rowcount":n,"lastrowid":n|null}]}
// or {"ok":false,"type":..,"error":..}. JSON integers bind as integers, other numbers as reals,
// {"blob":"<base64>"} as blobs.
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/settings.h"
#include "platform/database/schema_version.h"
#include "platform/stations/addresses.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/station_db.h"
#include "platform/stations/station_migrations.h"

namespace {

using canvass::sql::Value;
using json = nlohmann::json;
namespace store = canvass::store;

// The request itself is malformed. main() reports it under this name, apart from errors of the
// database.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown inside a transaction block when the request asks for it. A type of its own lets the
// client tell this failure from one that a statement caused.
struct BlockFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Converts one JSON argument to a bound value. The parser keeps 1 and 1.0 apart, so the first
// binds as an integer and the second as a real.
Value to_value(const json& j) {
    if (j.is_null()) return Value();
    if (j.is_boolean()) return Value(j.get<bool>());
    if (j.is_number_integer()) return Value(j.get<long long>());
    if (j.is_number_unsigned()) return Value(j.get<unsigned long long>());
    if (j.is_number_float()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    // Only an object whose single key is blob counts: {"blob":"aGk="} binds the two bytes of "hi".
    // Any other object, and any list, ends in the error below.
    if (j.is_object() && j.size() == 1 && j.contains("blob") && j["blob"].is_string()) {
        auto bytes = canvass::core::base64_decode(j["blob"].get<std::string>());
        if (!bytes) throw BadRequest("a blob must be standard base64");
        return Value(canvass::sql::Blob{*bytes});
    }
    throw BadRequest("an argument must be null, a boolean, a number, a text or {\"blob\": base64}");
}

// The way back from to_value(). The blob comes last because as_blob() is taken for whatever is
// neither null, number nor text.
json from_value(const Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    if (v.is_text()) return v.as_text();
    return json{{"blob", canvass::core::base64_encode(v.as_blob().bytes)}};
}

// A null gives no parameters; callers pass null for a missing args key.
canvass::sql::Params to_params(const json& args) {
    canvass::sql::Params out;
    if (args.is_null()) return out;
    if (!args.is_array()) throw BadRequest("args must be a list");
    for (const auto& a : args) out.push_back(to_value(a));
    return out;
}

// Checks and converts the whole list before returning. Both callers do this before they touch the
// database, so a malformed third statement means that the first two do not run either.
std::vector<store::Statement> to_stmts(const json& stmts) {
    if (!stmts.is_array()) throw BadRequest("stmts must be a list of [sql, args] pairs");
    std::vector<store::Statement> out;
    for (const auto& s : stmts) {
        if (!s.is_array() || s.empty() || s.size() > 2 || !s[0].is_string())
            throw BadRequest("each statement must be [sql] or [sql, args]");
        out.emplace_back(s[0].get<std::string>(), to_params(s.size() > 1 ? s[1] : json()));
    }
    return out;
}

// Gives each row twice. An object holds one value per name, so the list in values is what keeps
// the column order, and both columns of SELECT 1 AS a, 2 AS a.
json result_json(const store::Result& r) {
    json rows = json::array(), values = json::array();
    for (const auto& row : r.rows) {
        rows.push_back(row.to_json());
        json vals = json::array();
        for (const auto& v : row.values()) vals.push_back(from_value(v));
        values.push_back(std::move(vals));
    }
    return json{{"rows", rows},
                {"values", values},
                {"rowcount", r.rowcount},
                {"lastrowid", r.lastrowid ? json(*r.lastrowid) : json(nullptr)}};
}

// Carries out one request and returns only the successful answer; failures leave as exceptions,
// which main() turns into answers. The results list stays empty for migrate and probe.
json run(store::StationDB& db, const std::optional<std::string>& token, const json& req) {
    if (!req.is_object() || !req.contains("op") || !req["op"].is_string()) throw BadRequest("a request needs an op");
    const auto op = req["op"].get<std::string>();
    json results = json::array();
    if (op == "execute") {
        if (!req.contains("sql") || !req["sql"].is_string()) throw BadRequest("execute needs sql");
        results.push_back(result_json(db.execute(req["sql"].get<std::string>(), to_params(req.value("args", json())))));
    } else if (op == "batch") {
        for (const auto& r : db.batch(to_stmts(req.value("stmts", json())))) results.push_back(result_json(r));
    } else if (op == "transaction") {
        auto stmts = to_stmts(req.value("stmts", json()));
        // A fail that is not a boolean throws here, before the transaction starts.
        const bool fail = req.value("fail", false);
        // Results are collected while the block runs. If it throws, they are dropped with this
        // call, and the client gets the failure alone.
        db.transaction([&](store::StationTx& tx) {
            for (const auto& [sql, args] : stmts) results.push_back(result_json(tx.execute(sql, args)));
            if (fail) throw BlockFailure("the block failed after its statements, as asked");
        });
    } else if (op == "migrate") {
        // The order matters: the check comes first, so a database with too new a schema is refused
        // before any migration runs, and the record comes last, so it is not written when a
        // migration throws.
        auto kv = store::_meta_kv(db);
        store::check_schema(kv, "This station database");
        store::run_migrations(db);
        store::record_schema(kv);
    } else if (op == "probe") {
        // Takes the address and token rather than the open connection, which is why run() is
        // handed the token.
        store::probe(db.url, token);
    } else {
        throw BadRequest("unknown op " + op);
    }
    return json{{"ok", true}, {"results", results}};
}

// Keys in extra are merged last and would replace a basic key of the same name.
json failure(const std::string& type, const std::string& message, const json& extra = json::object()) {
    json out{{"ok", false}, {"type", type}, {"error", message}};
    out.update(extra);
    return out;
}

// These names are part of the answers that clients read. The switch has no default, so a compiler
// can warn about a new kind; the last return covers values outside the list.
const char* kind_name(canvass::sql::ErrorKind k) {
    using K = canvass::sql::ErrorKind;
    switch (k) {
        case K::busy: return "busy";
        case K::unique: return "unique";
        case K::foreign_key: return "foreign_key";
        case K::not_null: return "not_null";
        case K::check: return "check";
        case K::no_such_table: return "no_such_table";
        case K::no_such_column: return "no_such_column";
        case K::misuse: return "misuse";
        case K::other: return "other";
    }
    return "other";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: station-db-tool URL  (JSON requests on stdin, one per line)\n";
        return 2;
    }
    const std::string url = argv[1];
    const auto token = canvass::core::env_get("STATION_DB_TOKEN");
    std::unique_ptr<store::StationBackend> backend;
    try {
        // A bad address ends the program here with status 1, before any request is read.
        backend = store::make_station_backend(url, token, [] {});
    } catch (const std::exception& e) {
        std::cerr << "station-db-tool: " << e.what() << "\n";
        return 1;
    }
    store::StationDB db(std::move(backend), url, "tool");
    std::string line;
    while (std::getline(std::cin, line)) {
        // A blank line gets no answer, so a client must not wait for one.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json answer;
        try {
            // Every standard exception becomes an answer, so one bad request does not end the
            // loop. The first handler that matches wins, which is why std::exception stands last.
            answer = run(db, token, json::parse(line));
        } catch (const json::exception& e) {
            // Covers lines that are not JSON as well as fields of the wrong type found later in
            // run().
            answer = failure("BadRequest", e.what());
        } catch (const BadRequest& e) {
            answer = failure("BadRequest", e.what());
        } catch (const BlockFailure& e) {
            answer = failure("BlockFailure", e.what());
        } catch (const store::OperationalError& e) {
            answer = failure("OperationalError", e.what(), json{{"kind", kind_name(e.kind)}});
        } catch (const store::StationUnavailable& e) {
            answer = failure("StationUnavailable", e.what());
        } catch (const store::SchemaTooNewError& e) {
            answer = failure("SchemaTooNewError", e.what());
        } catch (const std::exception& e) {
            answer = failure("Error", e.what());
        }
        // endl flushes after each answer; a client on a pipe that waits for it before sending the
        // next request would otherwise hang.
        std::cout << answer.dump() << std::endl;
    }
    db.close();
    return 0;
}
