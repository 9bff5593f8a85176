/*
 * Turns HTTP requests under one prefix into reads of the sync_outbox table and calls into the
 * delivery, outbox and worker code. Each request first passes a session check in sync_bp, then
 * reaches a handler that gets the shared FieldSync object and, where it needs rows, opens its own
 * database connection. Worker state is read as a copy and changed through update_state, so
 * handlers can run beside the background worker. A manual send additionally claims the
 * _manual_drain flag, which has to be given back on every way out.
 */
#include "fieldsync/routes.h"

#include <cmath>
#include <string>

#include "core/http_client.h"
#include "core/text.h"
#include "fieldsync/deliver.h"
#include "fieldsync/outbox.h"
#include "fieldsync/worker.h"
#include "sql/row_json.h"
#include "web/errors.h"

namespace canvass::fieldsync {
namespace {

using WebJson = web::Json;
using web::Request;
using web::Response;

// Signed in means that the session holds a user_id that is not null; the value itself is not
// compared with any table here.
bool _signed_in(const Request& req) {
    if (!req.session) return false;
    auto v = req.session->get("user_id");
    return v && !v->is_null();
}

// The role must be exactly the string "admin". A missing session, a missing role or a role of
// another JSON type counts as not admin.
bool _is_admin(const Request& req) {
    if (!req.session) return false;
    auto v = req.session->get("role");
    return v && v->is_string() && v->get<std::string>() == "admin";
}

// Both refusals carry status 403, also when nobody is signed in; the flag only chooses the
// message.
Response _deny(bool admin_only = false) {
    return Response::json(403, WebJson{{"error", admin_only ? "Only an admin can change the sync queue"
                                                          : "Sign in to view sync status"}});
}

// Starting from an explicit array makes an empty result come out as [] and not as null.
WebJson rows_json(const std::vector<sql::Row>& rows) {
    WebJson out = WebJson::array();
    for (const auto& r : rows) out.push_back(sql::row_json(r));
    return out;
}

// These conditions compare times as text, which works because ISO forms sort in time order. A
// next_attempt_at past the start of 2090 marks a row as parked: one in 2089 is still pending,
// while "2090-01-01T00:00:00Z" is longer than the bound, sorts after it and is parked. Change the
// bound in both constants together, or rows fall into both groups or neither.
constexpr const char* kPending = "synced_at IS NULL AND next_attempt_at <= '2090-01-01'";
constexpr const char* kParked = "synced_at IS NULL AND next_attempt_at > '2090-01-01'";
constexpr const char* kSynced = "synced_at IS NOT NULL";

// Database figures are gathered in an inner block, so the connection is gone before the in-memory
// worker state is added to the answer.
Response status(FieldSync& fs) {
    WebJson out = WebJson::object();
    {
        sql::Db db = get_db(fs);
        WebJson by_type = WebJson::object();
        std::int64_t pending = 0;
        // The total is summed from the groups: two types with 3 and 2 unsent rows give 5. Parked
        // rows are included, because only synced_at is tested, so this figure can exceed what the
        // queue handler lists as pending.
        for (const auto& r : db.query("SELECT entity_type, COUNT(*) AS n FROM sync_outbox WHERE synced_at IS NULL "
                                      "GROUP BY entity_type")) {
            by_type[r["entity_type"].as_text()] = r["n"].as_int();
            pending += r["n"].as_int();
        }
        // Only whether a secret is set goes out, not the secret; the address below is likewise the
        // form without user information.
        out["configured"] = !fs.settings().SYNC_SECRET.empty();
        out["urnwell_url"] = fs.public_url();
        // "auto" tells that the setting is empty; the id derived in its place is held by
        // fs.device_id().
        out["device_id"] = fs.settings().DEVICE_ID.empty() ? "auto" : fs.settings().DEVICE_ID;
        out["worker_running"] = worker_running(fs);
        out["pending"] = pending;
        out["pending_by_type"] = by_type;
        out["parked"] = db.scalar(std::string("SELECT COUNT(*) FROM sync_outbox WHERE ") + kParked).as_int();
        out["synced"] = db.scalar(std::string("SELECT COUNT(*) FROM sync_outbox WHERE ") + kSynced).as_int();
        // MIN over no rows is NULL, so there is no oldest time when everything has been sent.
        out["oldest_unsent"] = sql::value_json(db.scalar("SELECT MIN(event_at) FROM sync_outbox WHERE synced_at IS NULL"));
        // In SQLite a comparison yields 1 or 0, so each SUM counts the rows for which it holds.
        // The LEFT JOIN keeps outbox rows whose canvasser is not in the canvassers table; their
        // full_name is NULL.
        out["canvassers"] = rows_json(db.query(
            "SELECT o.canvasser_tid, c.full_name, SUM(o.synced_at IS NULL) AS pending, "
            "SUM(o.synced_at IS NOT NULL) AS synced FROM sync_outbox o "
            "LEFT JOIN canvassers c ON c.canvasser_tid = o.canvasser_tid WHERE o.canvasser_tid IS NOT NULL "
            "GROUP BY o.canvasser_tid ORDER BY pending DESC"));
        out["recent_runs"] = rows_json(db.query("SELECT * FROM sync_runs ORDER BY id DESC LIMIT 10"));
        // Errors of rows that were sent in the end are left out by the synced_at test, so this
        // lists only trouble that still stands.
        out["recent_errors"] = rows_json(
            db.query("SELECT entity_type, entity_tid, attempts, last_error, next_attempt_at FROM sync_outbox "
                     "WHERE synced_at IS NULL AND last_error != '' ORDER BY attempts DESC LIMIT 10"));
    }
    // One copy taken under the lock keeps the fields below consistent with each other, even if the
    // worker changes its state meanwhile.
    const SyncState st = fs.state();
    out["online"] = st.online ? WebJson(*st.online) : WebJson(nullptr);
    out["last_ok"] = st.last_ok ? WebJson(*st.last_ok) : WebJson(nullptr);
    out["last_error"] = st.last_error;
    out["last_attempt"] = st.last_attempt ? WebJson(*st.last_attempt) : WebJson(nullptr);
    out["syncing"] = st.syncing;
    out["consecutive_failures"] = st.consecutive_failures;
    return Response::json(200, out);
}

// Sends the outbox while the caller waits. The order matters: the health check comes first, so an
// unreachable receiver gives 503 whatever the body holds, and the body is read before the flag is
// claimed, so a parse failure cannot leave the flag set.
Response sync_now(FieldSync& fs, Request& req) {
    const auto [ok, reason] = is_online(fs);
    if (!ok) {
        return Response::json(503, WebJson{{"ok", false}, {"online", false}, {"error", reason}, {"pending", _pending_count(fs)}});
    }
    // The label handed to drain_all. A body that is not an object, or a trigger that is empty or
    // not a string, leaves it at "manual".
    std::string trigger = "manual";
    if (req.is_json()) {
        const WebJson body = req.json_strict();  // 400 when it does not parse, before anything is sent
        if (body.is_object()) {
            auto it = body.find("trigger");
            if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
                trigger = it->get<std::string>();
            }
        }
    }
    bool idle = false;
    // The exchange tests and sets the flag in one step, so of two requests arriving together one
    // sends and the other gets 409. A separate load and store would let both through.
    if (!fs._manual_drain.compare_exchange_strong(idle, true)) {
        return Response::json(409, WebJson{{"error", "A send is already running; wait for it to finish and try again."}});
    }
    WebJson out;
    try {
        out = WebJson(drain_all(fs, 50, trigger));
    } catch (...) {
        // Without this reset a send that throws would leave the flag set, and later requests would
        // get 409 until the next start.
        fs._manual_drain = false;
        throw;
    }
    fs._manual_drain = false;
    out["online"] = true;
    out["pending"] = _pending_count(fs);
    return Response::json(200, out);
}

// Probes the receiver now and stores only the online flag. The reason goes into the answer but not
// into the state's last_error, and the status is 200 even when the receiver is offline.
Response check(FieldSync& fs) {
    const auto [ok, reason] = is_online(fs);
    fs.update_state([&](SyncState& st) { st.online = ok; });
    return Response::json(200, WebJson{{"online", ok}, {"error", reason}, {"pending", _pending_count(fs)}});
}

Response backfill(FieldSync& fs) {
    const auto queued = backfill_outbox(fs);
    return Response::json(200, WebJson{{"ok", true}, {"queued", queued}, {"pending", _pending_count(fs)}});
}

// Puts every unsent row back to a first attempt. The 1970 time brings parked rows under kPending
// again, and rows that were merely waiting lose their delay too, so requeued counts both kinds.
Response retry(FieldSync& fs) {
    sql::Db db = get_db(fs);
    const auto n = db.execute("UPDATE sync_outbox SET next_attempt_at = '1970-01-01T00:00:00Z', attempts = 0, "
                              "last_error = '' WHERE synced_at IS NULL")
                       .rowcount;
    db.commit();
    return Response::json(200, WebJson{{"ok", true}, {"requeued", n}});
}

constexpr const char* kBadKeepDays = "keep_days must be a whole number of days; send a number such as 14.";

// Without a JSON body, or without keep_days in it, 14 days are kept. Every refusal returns before
// prune_outbox is called, so a bad value deletes nothing.
Response prune(FieldSync& fs, Request& req) {
    double keep = 14;
    if (req.is_json()) {
        WebJson body = req.json_strict();  // 400 when it does not parse, before anything is deleted
        // Null, false, 0, "", [] and {} all count as an empty body and mean the default; any other
        // value that is not an object, such as 3 or [1], is refused.
        const bool empty = body.is_null() || (body.is_boolean() && !body.get<bool>()) ||
                           (body.is_number() && body.get<double>() == 0) || (body.is_string() && body.get<std::string>().empty()) ||
                           ((body.is_array() || body.is_object()) && body.empty());
        if (empty) body = WebJson::object();
        if (!body.is_object()) return Response::json(400, WebJson{{"error", kBadKeepDays}});
        auto it = body.find("keep_days");
        if (it != body.end()) {
            if (it->is_number_integer() || it->is_number_unsigned()) {
                keep = static_cast<double>(it->get<std::int64_t>());
            } else if (it->is_number_float()) {
                // 14.9 becomes 14. Truncation leaves infinity and NaN as they are, so the test
                // after it still catches them.
                keep = std::trunc(it->get<double>());
                if (!std::isfinite(keep)) return Response::json(400, WebJson{{"error", kBadKeepDays}});
            } else if (it->is_boolean()) {
                keep = it->get<bool>() ? 1 : 0;
            } else if (it->is_string()) {
                // The whole trimmed text must be a number: " 14 " gives 14 with used equal to the
                // length 2, while "14d" stops at 2 of 3 characters and is refused. A text that
                // stoll cannot read leaves used at 0; the separate empty test is needed because an
                // empty text also has length 0.
                const std::string t = core::trim(it->get<std::string>());
                std::size_t used = 0;
                try {
                    keep = static_cast<double>(std::stoll(t, &used, 10));
                } catch (const std::exception&) {
                    used = 0;
                }
                if (t.empty() || used != t.size()) return Response::json(400, WebJson{{"error", kBadKeepDays}});
            } else {
                return Response::json(400, WebJson{{"error", kBadKeepDays}});
            }
        }
    }
    const auto removed = prune_outbox(fs, keep);
    return Response::json(200, WebJson{{"ok", true}, {"removed", removed}});
}

Response queue(FieldSync& fs, Request& req) {
    const std::string state = req.arg("state").value_or("pending");
    // The condition is picked from fixed texts, so nothing from the request enters the SQL built
    // below; an unknown state leaves a null pointer and is answered with 400.
    const char* cond = state == "pending" ? kPending : state == "parked" ? kParked : state == "synced" ? kSynced : nullptr;
    if (!cond) return Response::json(400, WebJson{{"error", "state must be pending, parked or synced"}});
    sql::Db db = get_db(fs);
    // At most 200 rows come back, those with the latest event_at first.
    auto rows = db.query(std::string("SELECT id, entity_type, entity_tid, canvasser_tid, event_at, queued_at, attempts, "
                                     "last_error, next_attempt_at, synced_at FROM sync_outbox WHERE ") +
                         cond + " ORDER BY event_at DESC LIMIT 200");
    return Response::json(200, WebJson{{"state", state}, {"rows", rows_json(rows)}});
}

// The status is 200 for a pull that failed as well; the caller has to look at "ok" in the summary.
Response pull(FieldSync& fs, const identity::Installs& installs) {
    return Response::json(200, WebJson(pull_once(fs, installs)));
}

// Passes the request on to the receiver and relays its status and JSON answer, so a 404 from there
// is a 404 here. No local table is written.
Response revoke_device(FieldSync& fs, Request& req) {
    if (fs.settings().SYNC_SECRET.empty()) return Response::json(400, WebJson{{"error", "URNWELL_SYNC_SECRET is not set"}});
    WebJson body = WebJson::object();
    if (!req.body().empty()) {
        body = req.json_strict();
        if (body.is_null()) body = WebJson::object();
    }
    if (!body.is_object()) return Response::json(400, WebJson{{"error", "device_id is required"}});
    auto d = body.find("device_id");
    std::string device_id;
    // An id that is not a string is taken as its JSON text, so 42 becomes "42". A string of blanks
    // trims to nothing and is refused like a missing id.
    if (d != body.end() && !d->is_null()) device_id = core::trim(d->is_string() ? d->get<std::string>() : d->dump());
    if (device_id.empty()) return Response::json(400, WebJson{{"error", "device_id is required"}});
    auto r = body.find("revoked");
    // Leaving out "revoked" means true; a given value, null included, is forwarded as it stands.
    const WebJson revoked = r == body.end() ? WebJson(true) : *r;

    warn_if_plain_secret(fs);
    core::HttpRequest call = contract_request(fs, "POST", "/devices/revoke");
    call.json = WebJson{{"device_id", device_id}, {"revoked", revoked}};
    try {
        const auto resp = core::http_call(call);
        auto answer = resp.json();
        if (!answer) return Response::json(502, WebJson{{"error", "The voting system's answer is not JSON; try again later."}});
        return Response::json(static_cast<int>(resp.status), *answer);
    } catch (const core::HttpClientError& e) {
        return Response::json(502, WebJson{{"error", e.what()}});
    }
}

}  // namespace

// The handlers keep plain pointers to the two state objects, so the context has to outlive the
// returned group.
web::RouteGroup sync_bp(runtime::Context& ctx) {
    web::RouteGroup bp("sync", "/api/sync");
    FieldSync* fs = &ctx.state<FieldSync>();
    const identity::Installs* installs = &ctx.state<identity::Installs>();
    // Wraps a handler so that the session is tested anew at each request, before the handler runs.
    // The inner lambda holds its own copy of the handler, as the argument is gone once the route
    // is set up.
    auto signed_in = [](auto handler) {
        return [handler](Request& req) { return _signed_in(req) ? handler(req) : _deny(); };
    };
    auto admin = [](auto handler) {
        return [handler](Request& req) { return _is_admin(req) ? handler(req) : _deny(true); };
    };
    bp.route("/status", {"GET"}, signed_in([fs](Request&) { return status(*fs); }), "status");
    bp.route("/now", {"POST"}, signed_in([fs](Request& r) { return sync_now(*fs, r); }), "sync_now");
    bp.route("/check", {"GET"}, signed_in([fs](Request&) { return check(*fs); }), "check");
    bp.route("/backfill", {"POST"}, admin([fs](Request&) { return backfill(*fs); }), "backfill");
    bp.route("/retry", {"POST"}, admin([fs](Request&) { return retry(*fs); }), "retry");
    bp.route("/prune", {"POST"}, admin([fs](Request& r) { return prune(*fs, r); }), "prune");
    bp.route("/queue", {"GET"}, signed_in([fs](Request& r) { return queue(*fs, r); }), "queue");
    bp.route("/pull", {"POST"}, admin([fs, installs](Request&) { return pull(*fs, *installs); }), "pull");
    bp.route("/devices/revoke", {"POST"}, admin([fs](Request& r) { return revoke_device(*fs, r); }), "revoke_device");
    return bp;
}

}  // namespace canvass::fieldsync
