// POST /api/canvass (one knock as it is tapped) and POST /api/canvass/batch (a day's offline
// knocks, answered record by record).
#include <string>

#include "core/log.h"
#include "core/timefmt.h"
#include "field/field.h"
#include "runtime/local_db.h"
#include "runtime/session_rules.h"

namespace canvass::field {
namespace {

// Opens the file's write-ahead log and reads the schema, with a statement that returns nothing.
void read_schema(sql::Db& db) { db.one("SELECT 1 FROM canvass_results LIMIT 0"); }

// Closes the connection (rolling back what is open) when it leaves scope; declared after the
// writers' turn, it runs while the turn is still held.
struct CloseUnderTurn {
    sql::Db& db;
    ~CloseUnderTurn() { db.close(); }
};

constexpr const char* kNotYours = "canvasser_id is not the signed-in canvasser";

// The text a value compares by when a canvasser posts for himself: text unchanged, numbers in
// decimal notation (so 12.0 differs from 12).
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// Only an admin acts for another canvasser; a canvasser only for himself; any other role for
// nobody.
bool may_post_for(const Me& me, const Json& rec) {
    if (me.admin) return true;
    if (!me.canvasser_id) return false;
    auto it = rec.find("canvasser_id");
    return it != rec.end() && text_form(*it) == text_form(*me.canvasser_id);
}

Json body_object(const web::Request& request) {
    auto body = request.json_silent();
    return body && body->is_object() ? std::move(*body) : Json::object();
}

}  // namespace

web::Response save_canvass(runtime::Context& ctx, web::Request& request) {
    if (!runtime::_signed_in(request)) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    Json rec = body_object(request);
    if (!may_post_for(_me(request), rec)) return runtime::_deny(kNotYours);
    for (const char* key : {"voter_id", "walklist_id", "canvasser_id"}) {
        auto it = rec.find(key);
        if (it == rec.end() || is_blank(*it)) return web::Response::error(400, "Missing fields");
    }
    if (auto it = rec.find("result");
        it != rec.end() && (!it->is_string() || !is_result_type(it->get_ref<const std::string&>()))) {
        return web::Response::error(400, "Invalid result");
    }
    // The connection is opened and has read the schema before the turn is taken, so the turn
    // covers only the write itself.
    auto db = runtime::get_db(state.db_path);
    read_schema(db);
    // Held until the connection is closed (a rollback included), so that knock writers of this
    // process never sleep in SQLite's busy handler waiting for one another.
    std::lock_guard turn(state.knock_mutex);
    CloseUnderTurn close_first{db};
    if (auto it = rec.find("recorded_at"); it == rec.end() || is_blank(*it)) {
        rec["recorded_at"] = core::format_iso_micro(state.clock.now());
    }
    try {
        // The write lock first, so that two first knocks for one door cannot both find no row.
        db.begin_immediate();
        state.writer.apply_result(db, rec, request_install(request));
        db.commit();
    } catch (const Refusal& r) {
        return web::Response::error(400, r.what());
    } catch (const std::exception& e) {
        core::warning(std::string("knock not stored: ") + e.what());
        return web::Response::error(500, e.what());
    }
    return web::Response::json(Json{{"ok", true}});
}

web::Response canvass_batch(runtime::Context& ctx, web::Request& request) {
    const Me me = _me(request);
    if (!me.signed_in) return runtime::_deny();
    auto& state = ctx.state<FieldState>();
    auto body = request.json_silent();
    const Json* results = nullptr;
    if (body && body->is_object()) {
        if (auto it = body->find("results"); it != body->end() && it->is_array()) results = &*it;
    }
    if (!results) return web::Response::error(400, "results must be a list");
    if (results->size() > MAX_BATCH) {
        return web::Response::error(413, "at most " + std::to_string(MAX_BATCH) + " results per batch");
    }

    const auto install = request_install(request);
    Json applied = Json::array(), rejected = Json::array();
    int created = 0, updated = 0, stale = 0;
    auto reject = [&](const Json& tid, const std::string& error) {
        rejected.push_back(Json{{"result_tid", tid}, {"error", error}});
    };

    auto db = state.open_worker_db();
    read_schema(db);
    std::lock_guard turn(state.knock_mutex);
    CloseUnderTurn close_first{db};
    db.begin_immediate();
    for (const Json& rec : *results) {
        const Json tid = rec.is_object() ? rec.value("result_tid", Json()) : Json();
        if (!rec.is_object()) {
            reject(tid, "not an object");
            continue;
        }
        if (!may_post_for(me, rec)) {
            reject(tid, kNotYours);
            continue;
        }
        // Each record in its own savepoint: a constraint failure undoes that record alone.
        db.execute("SAVEPOINT knock");
        try {
            const auto outcome = state.writer.apply_result(db, rec, install);
            db.execute("RELEASE knock");
            (outcome == "created" ? created : outcome == "updated" ? updated : stale) += 1;
            applied.push_back(tid);
        } catch (const Refusal& r) {
            db.execute("ROLLBACK TO knock");
            db.execute("RELEASE knock");
            reject(tid, r.what());
        } catch (const sql::Error& e) {
            // Busy, I/O, a full disk and the rest fail the whole batch: the phone resends it.
            if (!sql::is_constraint(e) || !db.in_transaction()) throw;
            db.execute("ROLLBACK TO knock");
            db.execute("RELEASE knock");
            reject(tid, std::string("could not be stored: ") + e.what());
        }
    }
    db.commit();
    return web::Response::json(Json{{"ok", true},
                                    {"applied", applied},
                                    {"rejected", rejected},
                                    {"created", created},
                                    {"updated", updated},
                                    {"stale", stale}});
}

}  // namespace canvass::field
