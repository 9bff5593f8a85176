// GET /summary on the admin group: the day's numbers over every walklist of the copy, put into
// prose by the language model (which sees walklist names, staff labels and counts, never a
// person's name) or, when it gives nothing, by fixed rules.
#include <map>

#include "assist/model.h"
#include "assist/rules.h"
#include "runtime/context.h"
#include "store/admin_ingest/dashboards.h"
#include "store/admin_ingest/state.h"
#include "store/security/admin_group.h"

namespace canvass::store::admin_ingest {
namespace {

using core::OrderedJson;

constexpr std::size_t kAttentionSent = 15;  // attention names the model is given
constexpr std::size_t kLinesSent = 40;      // walklist lines the model is given

// Null, or anything else that is not a number, counts as 0.
long long summary_count(const nlohmann::json& v) { return v.is_number() ? v.get<long long>() : 0; }

}  // namespace

// Builds one line per walklist, the totals and an attention list, then asks for prose. Canvassers
// appear as labels (C1, C2, ...) in what the model is given, and the names are put back into its
// answer afterwards.
web::Response summary(runtime::Context& ctx, web::Request& request) {
    // Comes before any query, so a refused request reads nothing.
    if (!security::_admin(request)) return security::_deny();
    Platform& pf = platform_of(ctx);
    // The inner join leaves out walklists whose polling station is not found, while the left join
    // keeps unassigned ones with a null full_name. Sorting by walklist_tid after the name fixes
    // the order of walklists that share a name, and with it the labels handed out below.
    const auto rows = pf.q(
        "SELECT w.walklist_tid, w.name, w.total_doors, w.completed_doors, c.full_name "
        "FROM field_walklists w JOIN polling_stations p ON p.station_tid = w.station_tid "
        "LEFT JOIN field_canvassers c ON c.canvasser_tid = w.assigned_to_tid ORDER BY w.name, w.walklist_tid");
    // Knocks received in the last day, counted per walklist (not per name: walklists that share
    // a name keep their own counts).
    std::map<std::string, long long> knocks;
    // Rows without a walklist are filtered out because the key is read as a string, which would
    // throw on null. A walklist with no knocks has no entry in the map and is read as 0 later.
    for (const auto& k : pf.q("SELECT walklist_tid, COUNT(*) AS n FROM field_results "
                              "WHERE walklist_tid IS NOT NULL AND received_at >= now() - interval '1 day' "
                              "GROUP BY walklist_tid"))
        knocks[k.at("walklist_tid").get<std::string>()] = k.at("n").get<long long>();

    std::vector<std::pair<std::string, std::string>> labels;  // full name -> label, in order given
    // Finds the label already given to a name, while the list above keeps the order. Two
    // canvassers with the same full name share one label.
    std::map<std::string, std::string> label_of;
    OrderedJson lines = OrderedJson::array();
    std::vector<std::string> attention;
    long long doors_sum = 0, done_sum = 0, unassigned = 0;
    for (const auto& row : rows) {
        // Stays null when nobody is assigned or the name is empty; the unassigned count below
        // relies on that.
        OrderedJson label = nullptr;
        if (const auto& name = row.at("full_name"); name.is_string() && !name.get_ref<const std::string&>().empty()) {
            const std::string& full = name.get_ref<const std::string&>();
            auto it = label_of.find(full);
            if (it == label_of.end()) {
                // The size is read before the new pair is added, so the first name gets C1 and the
                // second C2.
                it = label_of.emplace(full, "C" + std::to_string(labels.size() + 1)).first;
                labels.emplace_back(full, it->second);
            }
            label = it->second;
        }
        const long long doors = summary_count(row.at("total_doors"));
        const long long done = summary_count(row.at("completed_doors"));
        // More doors done than the total, say 53 of 50, gives 0 and not -3.
        const long long remaining = std::max(0LL, doors - done);
        const auto k = knocks.find(row.at("walklist_tid").get<std::string>());
        const long long recent = k == knocks.end() ? 0 : k->second;
        const std::string walklist_name = row.at("name").get<std::string>();
        // Attention is for assigned walklists with doors left and no knock in the last day. With
        // 50 doors, 20 done and no recent knock a walklist is listed; one recent knock or no
        // canvasser keeps it out.
        if (label.is_null()) ++unassigned;
        else if (remaining > 0 && recent == 0) attention.push_back(walklist_name);
        doors_sum += doors;
        done_sum += done;
        lines.push_back(OrderedJson{{"name", walklist_name},
                                    {"canvasser", label},
                                    {"doors", doors},
                                    {"done", done},
                                    {"remaining", remaining},
                                    {"knocks_last_24h", recent}});
    }
    // Totals cover all the rows, also those beyond the limit on lines sent to the model.
    const OrderedJson overall = {{"walklists", lines.size()},
                                 {"doors", doors_sum},
                                 {"done", done_sum},
                                 {"unassigned_walklists", unassigned}};
    // The limits shorten what the model is given; the rules and the response get the full
    // attention list.
    OrderedJson sent_attention = OrderedJson::array();
    for (std::size_t i = 0; i < attention.size() && i < kAttentionSent; ++i) sent_attention.push_back(attention[i]);
    OrderedJson sent_lines = OrderedJson::array();
    for (std::size_t i = 0; i < lines.size() && i < kLinesSent; ++i) sent_lines.push_back(lines[i]);
    const OrderedJson facts = {{"overall", overall}, {"no_knocks_in_24h", sent_attention}, {"walklists", sent_lines}};

    std::string source = "rules";
    std::optional<std::string> text;
    // With no walklists the model is not asked, and the fixed rules write the text.
    if (!lines.empty()) {
        // The same facts are given to the cache and to the model, so they must hold labels and
        // never full names. The question is passed as a function, leaving it to the cache whether
        // to call it.
        text = assist::cached(ctx, "summary-v2", "admin", facts,
                              [&] { return assist::ask_claude(ctx, assist::SYSTEM_SUMMARY, facts); });
        if (text && !text->empty()) {
            source = "ai";
            // The cache holds the labelled text; this request's labels turn it back into names.
            text = assist::swap_labels(*text, labels);
        }
    }
    // Covers no walklists, no answer and an empty answer alike; source is still "rules" in these
    // cases.
    if (!text || text->empty()) text = assist::rules_summary(lines, unassigned, attention);
    return web::Response::json(
        {{"source", source}, {"text", *text}, {"overall", overall}, {"attention", attention}});
}

// The handlers copy the pointer c, not the reference, so ctx must outlive the route group. The
// <tid> part of an address reaches its handler through view_args.
void add_dashboard_routes(web::RouteGroup& bp, runtime::Context& ctx) {
    runtime::Context* c = &ctx;
    bp.route("/live", {"GET"}, [c](web::Request& r) { return live(*c, r); }, "live");
    bp.route("/canvassers/<tid>/track", {"GET"},
             [c](web::Request& r) { return trail(*c, r, r.view_args.at("tid")); }, "trail");
    bp.route("/coverage", {"GET"}, [c](web::Request& r) { return coverage(*c, r); }, "coverage");
    bp.route("/summary", {"GET"}, [c](web::Request& r) { return summary(*c, r); }, "summary");
}

}  // namespace canvass::store::admin_ingest
