// Texts made by fixed rules from the same numbers the model would be given, for when the model
// gives nothing, and the swap of staff labels in a model's text back to the staff's names.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace canvass::assist {

// The supervisor's progress note: done of total doors with the whole per cent (half to even,
// 0 with no doors), the number of walklists, then the unassigned sentence when `unassigned` is
// not 0 and the no-knocks sentence naming the first five of `stale` when it is not empty.
// `rows` is an array of objects with whole-number `done` and `doors`; other members are ignored.
std::string rules_summary(const core::OrderedJson& rows, long long unassigned, const std::vector<std::string>& stale);

// The canvasser's briefing from his ranked walklist facts (name, remaining, doors_per_mile,
// route_miles read): the first walklist with its doors left and doors per mile, then either the
// last one when it is more than twice as long to walk as the first or else the second. With
// nothing ranked, the finished or the nothing-assigned sentence by whether `finished` is 0.
std::string rules_briefing(const core::OrderedJson& ranked, long long finished);

// `text` scanned once: every label standing as a whole word (letters, digits and the underscore
// of any script are word characters, so C1 inside C10 or AC1 stays) becomes its name, taken
// literally; an inserted name is never scanned again. `labels` pairs a name with its label.
std::string swap_labels(const std::string& text, const std::vector<std::pair<std::string, std::string>>& labels);

}  // namespace canvass::assist
