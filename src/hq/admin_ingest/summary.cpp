// GET /summary on the admin group: the day's numbers over every walklist of the copy, put into
// prose by the language model (which sees walklist names, staff labels and counts, never a
// person's name) or, when it gives nothing, by fixed rules.
#include <algorithm>
#include <map>

#include "assist/briefing.h"
#include "runtime/context.h"
#include "hq/admin_ingest/dashboards.h"
#include "hq/admin_ingest/state.h"
#include "platform/security/admin_group.h"

namespace canvass::store::admin_ingest {
namespace {

using core::OrderedJson;

long long summary_count(const nlohmann::json& v) { return v.is_number() ? v.get<long long>() : 0; }

}  // namespace

web::Response summary(runtime::Context& ctx, web::Request& request) {
    if (!security::_admin(request)) return security::_deny();
    Platform& pf = platform_of(ctx);
    const auto rows = pf.q(
        "SELECT w.walklist_tid, w.name, w.total_doors, w.completed_doors, c.full_name "
        "FROM field_walklists w JOIN polling_stations p ON p.station_tid = w.station_tid "
        "LEFT JOIN field_canvassers c ON c.canvasser_tid = w.assigned_to_tid ORDER BY w.name, w.walklist_tid");
    // Knocks received in the last day, counted per walklist (not per name: walklists that share
    // a name keep their own counts).
    std::map<std::string, long long> knocks;
    for (const auto& k : pf.q("SELECT walklist_tid, COUNT(*) AS n FROM field_results "
                              "WHERE walklist_tid IS NOT NULL AND received_at >= now() - interval '1 day' "
                              "GROUP BY walklist_tid"))
        knocks[k.at("walklist_tid").get<std::string>()] = k.at("n").get<long long>();

    assist::StaffLabels labels;
    OrderedJson lines = OrderedJson::array();
    for (const auto& row : rows) {
        OrderedJson label = nullptr;
        if (const auto& name = row.at("full_name"); name.is_string() && !name.get_ref<const std::string&>().empty())
            label = labels.label(name.get<std::string>());
        const long long doors = summary_count(row.at("total_doors"));
        const long long done = summary_count(row.at("completed_doors"));
        const auto k = knocks.find(row.at("walklist_tid").get<std::string>());
        lines.push_back(OrderedJson{{"name", row.at("name").get<std::string>()},
                                    {"canvasser", label},
                                    {"doors", doors},
                                    {"done", done},
                                    {"remaining", std::max(0LL, doors - done)},
                                    {"knocks_last_24h", k == knocks.end() ? 0 : k->second}});
    }
    const assist::Summary s = assist::summarise(ctx, "summary-v2", lines, labels);
    return web::Response::json(
        {{"source", s.note.source}, {"text", s.note.text}, {"overall", s.overall}, {"attention", s.attention}});
}

void add_dashboard_routes(web::RouteGroup& bp, runtime::Context& ctx) {
    runtime::Context* c = &ctx;
    bp.route("/live", {"GET"}, [c](web::Request& r) { return live(*c, r); }, "live");
    bp.route("/canvassers/<tid>/track", {"GET"},
             [c](web::Request& r) { return trail(*c, r, r.view_args.at("tid")); }, "trail");
    bp.route("/coverage", {"GET"}, [c](web::Request& r) { return coverage(*c, r); }, "coverage");
    bp.route("/summary", {"GET"}, [c](web::Request& r) { return summary(*c, r); }, "summary");
}

}  // namespace canvass::store::admin_ingest
