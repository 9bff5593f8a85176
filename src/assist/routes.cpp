/*
 * Answers three GET routes under /api/ai: whether the model is switched on, a canvasser's briefing
 * and an admin's progress note. Each handler checks the session's role before doing anything else.
 * The two that write text load walklist rows, annotate them and reduce each to its facts, and let
 * the database handle go before a model call can hold up the request. Their JSON carries the
 * computed figures next to the text, so a client need not read numbers out of the prose.
 */
#include "assist/routes.h"

#include "assist/briefing.h"
#include "assist/facts.h"
#include "assist/model.h"
#include "core/timefmt.h"
#include "regions/eligibility.h"
#include "runtime/context.h"
#include "runtime/local_db.h"
#include "sql/row_json.h"
#include "web/session.h"

namespace canvass::assist {
namespace {

using web::Json;

// A missing session and a session without a role both give an empty string, which no role check
// below accepts.
std::string session_role(const web::Request& request) {
    if (!request.session) return "";
    return request.session->get_text("role").value_or("");
}

// Loads the whole result into one array because the annotation step works on all rows together.
// `args` fill the statement's placeholders in order.
Json rows_of(sql::Db& db, const std::string& statement, const sql::Params& args) {
    Json rows = Json::array();
    for (const auto& r : db.query(statement, args)) rows.push_back(sql::row_json(r));
    return rows;
}

}  // namespace

sql::Db _db(runtime::Context& ctx) { return runtime::get_db(ctx.db_path()); }

web::Response status(runtime::Context&, web::Request& request) {
    if (session_role(request).empty()) return web::Response::error(401, "Sign in required");
    const bool on = enabled();
    // Both arms are wrapped in Json because a conditional expression needs one common type. `on`
    // is read once, so the two members agree.
    return web::Response::json(Json{{"enabled", on}, {"model", on ? Json(_model()) : Json(nullptr)}});
}

web::Response briefing(runtime::Context& ctx, web::Request& request) {
    // Passing this check also proves that a session exists, since without one the role is empty;
    // the dereference below relies on that.
    if (session_role(request) != "canvasser") return web::Response::error(403, "Canvassers only");
    // Only a whole-number id names a canvassers row; any other reads as a canvasser with none.
    const auto uid = request.session->get("user_id");
    const std::optional<std::int64_t> me = uid ? core::json_int64(*uid) : std::nullopt;
    OrderedJson facts = OrderedJson::array();
    if (me) {
        sql::Db db = _db(ctx);  // closed before the model is asked
        // The order by name matters beyond display: rank keeps it for walklists that tie on
        // density and remaining doors.
        Json rows = rows_of(db, "SELECT * FROM walklists WHERE assigned_to = ? ORDER BY name", {*me});
        regions::annotate_walklists(db, rows, *me);
        for (const Json& w : rows) {
            const auto e = w.find("eligibility");
            // A row with no eligibility member is kept. A skipped one counts neither as ranked nor
            // as finished.
            if (e != w.end() && *e != "eligible") continue;
            facts.push_back(walklist_facts(db, w));
        }
    }
    const OrderedJson ranked = rank(facts);
    // rank drops just the walklists with nothing remaining, so 5 facts and 3 ranked mean 2
    // finished. One with no doors at all counts as finished too.
    const auto finished = static_cast<long long>(facts.size() - ranked.size());
    const Sourced text = brief(ctx, me ? std::to_string(*me) : std::string(), ranked, finished);
    return web::Response::json(
        Json{{"source", text.source}, {"text", text.text}, {"ranked", ranked}, {"finished", finished}});
}

web::Response summary(runtime::Context& ctx, web::Request& request) {
    if (session_role(request) != "admin") return web::Response::error(403, "Admin only");
    const std::string campaign = request.arg("campaign_id").value_or("");
    // Worked out once, so that all rows are measured against the same moment, 86400 seconds back.
    const std::string day_ago = core::format_sql_utc(ctx.clock().now() - 86400);
    StaffLabels labels;
    OrderedJson rows = OrderedJson::array();
    {
        sql::Db db = _db(ctx);  // closed before the model is asked
        // The left join keeps walklists with nobody assigned, with a null cname; an inner join
        // would lose them from the note.
        std::string statement =
            "SELECT w.*, c.full_name AS cname FROM walklists w LEFT JOIN canvassers c ON c.id = w.assigned_to";
        sql::Params args;
        if (!campaign.empty()) {
            statement += " WHERE w.campaign_id = ?";
            args.emplace_back(campaign);
        }
        Json walklists = rows_of(db, statement + " ORDER BY w.name", args);
        regions::annotate_walklists(db, walklists, std::nullopt);
        for (const Json& w : walklists) {
            OrderedJson row = walklist_facts(db, w);
            // Placeholders bind in order, the walklist id and then the time. A result recorded
            // exactly 24 hours ago still counts.
            const sql::Value n = db.scalar("SELECT COUNT(*) FROM canvass_results WHERE walklist_id = ? AND canvassed_at >= ?",
                                           {w.at("id").get<std::int64_t>(), day_ago});
            const auto cname = w.find("cname");
            // Only the label goes into the row; `labels` remembers the full name so that summarise
            // can put it back into the text. Labels follow the row order, so the first named
            // canvasser met is C1.
            row["canvasser"] = cname != w.end() && cname->is_string() && !cname->get_ref<const std::string&>().empty()
                                   ? OrderedJson(labels.label(cname->get<std::string>()))
                                   : OrderedJson(nullptr);
            row["knocks_last_24h"] = n.is_int() ? n.as_int() : 0;
            rows.push_back(std::move(row));
        }
    }
    const Summary s = summarise(ctx, "summary", rows, labels);
    return web::Response::json(
        Json{{"source", s.note.source}, {"text", s.note.text}, {"overall", s.overall}, {"attention", s.attention}});
}

web::RouteGroup ai_bp(runtime::Context& ctx) {
    web::RouteGroup bp("ai", "/api/ai");
    // The handlers copy this pointer and run after the function has returned, so the context must
    // outlive the route group.
    runtime::Context* c = &ctx;
    bp.route("/status", {"GET"}, [c](web::Request& r) { return status(*c, r); }, "status");
    bp.route("/briefing", {"GET"}, [c](web::Request& r) { return briefing(*c, r); }, "briefing");
    bp.route("/summary", {"GET"}, [c](web::Request& r) { return summary(*c, r); }, "summary");
    return bp;
}

}  // namespace canvass::assist
