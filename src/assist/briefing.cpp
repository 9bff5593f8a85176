/*
 * Turns walklist figures into a short text, either a briefing over ranked walklists or a summary
 * over rows of walklists. The figures are cut to a fixed set of members and put to the language
 * model through the cache. When that yields no text, or an empty one, a text built by rules takes
 * its place, and the result is marked "ai" or "rules" accordingly.
 */
#include "assist/briefing.h"

#include <algorithm>

#include "assist/facts.h"
#include "assist/model.h"
#include "assist/rules.h"

namespace canvass::assist {
namespace {

using core::OrderedJson;

constexpr const char* kBriefingMembers[] = {"name",        "region",         "doors",        "remaining",
                                            "route_miles", "doors_per_mile", "doors_per_km2"};
constexpr const char* kSummaryMembers[] = {"name", "canvasser", "doors", "done", "remaining", "knocks_last_24h"};
constexpr std::size_t kSummaryRowsSent = 40, kAttentionNamesSent = 15;

// A listed member missing from f makes at() throw, so the rows must carry each one, if only as
// null. The copy follows the order of keys, not that of f.
template <std::size_t N>
OrderedJson cut_to(const OrderedJson& f, const char* const (&keys)[N]) {
    OrderedJson out = OrderedJson::object();
    for (const char* k : keys) out[k] = f.at(k);
    return out;
}

// Null or text counts as 0, so one incomplete row cannot break the totals.
long long whole(const OrderedJson& v) { return v.is_number() ? v.get<long long>() : 0; }

}  // namespace

OrderedJson walklist_facts(sql::Db& db, const nlohmann::json& w) {
    const sql::Value id(w.at("id").get<std::int64_t>());
    std::vector<LatLng> pts;
    // Addresses lacking a coordinate, or lying at exactly 0,0, give no point.
    for (const auto& r : db.query("SELECT lat,lng FROM addresses WHERE walklist_id=? AND lat IS NOT NULL AND lng IS "
                                  "NOT NULL AND NOT (lat=0 AND lng=0)",
                                  {id}))
        pts.emplace_back(r[0].as_double(), r[1].as_double());
    // A voter with several results counts once, and only while the voter's address still belongs
    // to this walklist.
    const sql::Value done = db.scalar(
        "SELECT COUNT(DISTINCT cr.voter_id) FROM canvass_results cr JOIN voters v ON v.id=cr.voter_id\n"
        "            JOIN addresses a ON a.id=v.address_id WHERE cr.walklist_id=? AND a.walklist_id=?",
        {id, id});
    return facts_from(w, pts, done.is_int() ? done.as_int() : 0);
}

OrderedJson briefing_facts(const OrderedJson& ranked, long long finished) {
    OrderedJson sent = OrderedJson::array();
    for (const auto& f : ranked) sent.push_back(cut_to(f, kBriefingMembers));
    return {{"walklists_in_priority_order", std::move(sent)}, {"finished_walklists", finished}};
}

Sourced brief(runtime::Context& ctx, const std::string& who, const OrderedJson& ranked, long long finished) {
    std::optional<std::string> text;
    // With nothing ranked the model is not asked, and the rules write the text.
    if (!ranked.empty()) {
        const OrderedJson facts = briefing_facts(ranked, finished);
        text = cached(ctx, "brief", who, facts, [&] { return ask_claude(ctx, SYSTEM_BRIEFING, facts); });
    }
    if (text && !text->empty()) return {"ai", *text};
    return {"rules", rules_briefing(ranked, finished)};
}

// The first name gets C1, the second C2, and a repeated name keeps its label. Both containers grow
// together, so the next number is always unused.
std::string StaffLabels::label(const std::string& full_name) {
    auto it = by_name_.find(full_name);
    if (it == by_name_.end()) {
        it = by_name_.emplace(full_name, "C" + std::to_string(given_.size() + 1)).first;
        given_.emplace_back(full_name, it->second);
    }
    return it->second;
}

Summary summarise(runtime::Context& ctx, const std::string& kind, const OrderedJson& rows, const StaffLabels& labels) {
    Summary s;
    long long doors = 0, done = 0, unassigned = 0;
    OrderedJson lines = OrderedJson::array();
    for (const auto& row : rows) {
        doors += whole(row.at("doors"));
        done += whole(row.at("done"));
        // An unassigned walklist is only counted; an assigned one needs attention when doors
        // remain but the last 24 hours brought no knock.
        if (row.at("canvasser").is_null()) ++unassigned;
        else if (whole(row.at("remaining")) > 0 && whole(row.at("knocks_last_24h")) == 0)
            s.attention.push_back(row.at("name").get<std::string>());
        // The totals cover every row, but only the first 40 are sent: 55 rows give "walklists" 55
        // and 40 lines.
        if (lines.size() < kSummaryRowsSent) lines.push_back(cut_to(row, kSummaryMembers));
    }
    s.overall = {{"walklists", rows.size()}, {"doors", doors}, {"done", done}, {"unassigned_walklists", unassigned}};
    OrderedJson names = OrderedJson::array();
    // The model sees at most 15 of these names, while s.attention and the rules text keep them
    // all.
    for (std::size_t i = 0; i < s.attention.size() && i < kAttentionNamesSent; ++i) names.push_back(s.attention[i]);
    const OrderedJson facts = {{"overall", s.overall}, {"no_knocks_in_24h", std::move(names)}, {"walklists", std::move(lines)}};

    std::optional<std::string> text;
    if (!rows.empty())
        text = cached(ctx, kind, "admin", facts, [&] { return ask_claude(ctx, SYSTEM_SUMMARY, facts); });
    if (text && !text->empty()) {
        // The cache holds the labelled text; this request's labels turn it back into names.
        s.note = {"ai", swap_labels(*text, labels.given())};
    } else {
        s.note = {"rules", rules_summary(rows, unassigned, s.attention)};
    }
    return s;
}

}  // namespace canvass::assist
