// The canvasser's briefing and the supervisor's daily note, as every caller builds them: the
// facts the model is given (walklist names and numbers, staff as labels C1, C2 ...), the text by
// the model through the answer cache, or by the rules when it gives nothing.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "sql/db.h"

namespace canvass::runtime {
class Context;
}

namespace canvass::assist {

// A text with the source that wrote it: "ai" or "rules".
struct Sourced {
    std::string source;
    std::string text;
};

// The facts of one canvassing.db walklist row (id, name, total_doors, distance_miles, and
// scope_label when annotated): its located doors (both coordinates present, not both 0) and the
// distinct voters of its own doors with a result recorded on it.
core::OrderedJson walklist_facts(sql::Db& db, const nlohmann::json& w);

// What the model is told for a briefing: the ranked walklists cut to name, region, doors,
// remaining, route_miles, doors_per_mile and doors_per_km2, and the finished count.
core::OrderedJson briefing_facts(const core::OrderedJson& ranked, long long finished);
// The briefing text for canvasser `who`: asked of the model (cached per canvasser and facts)
// only when something is ranked; the rules' text whenever the model gives nothing.
Sourced brief(runtime::Context& ctx, const std::string& who, const core::OrderedJson& ranked, long long finished);

// Staff labels of one request: a full name met first gets C<n+1>, a name met again its label.
class StaffLabels {
public:
    std::string label(const std::string& full_name);
    // (full name, label) in the order given.
    const std::vector<std::pair<std::string, std::string>>& given() const { return given_; }

private:
    std::map<std::string, std::string> by_name_;
    std::vector<std::pair<std::string, std::string>> given_;
};

// The daily note over summary rows (objects with name, canvasser (a label or null), doors, done,
// remaining and knocks_last_24h): `overall`, the attention list (labelled walklists with doors
// left and no knock in 24 hours, all of them), and the text by the model (cached under `kind`
// for every admin; at most 40 rows and 15 attention names sent, labels swapped back to names
// once) or by the rules.
struct Summary {
    core::OrderedJson overall;
    std::vector<std::string> attention;
    Sourced note;
};
Summary summarise(runtime::Context& ctx, const std::string& kind, const core::OrderedJson& rows,
                  const StaffLabels& labels);

}  // namespace canvass::assist
