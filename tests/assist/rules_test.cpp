// The rule-based progress note and the swap of staff labels back to names.
#include <gtest/gtest.h>

#include "assist/rules.h"

namespace canvass::assist {
namespace {

using core::OrderedJson;

// Each pair is done first, then doors, the order in which the summary text prints them.
OrderedJson rows_of(std::initializer_list<std::pair<int, int>> done_doors) {
    OrderedJson rows = OrderedJson::array();
    for (auto [done, doors] : done_doors) rows.push_back({{"name", "W"}, {"done", done}, {"doors", doors}});
    return rows;
}

// The total is taken over all rows, so eight empty walklists raise the count to 9 and leave 120 /
// 400 at 30%. Halves round to even: 12.5 becomes 12 and 37.5 becomes 38. Zero doors give 0%
// instead of a division by zero, and more done than doors is not capped. Five stale names are
// listed in full; from the sixth on, "and more" stands in.
TEST(RulesSummary, WorkedExampleAndEdges) {
    OrderedJson nine = rows_of({{120, 400}});
    for (int i = 0; i < 8; ++i) nine.push_back({{"done", 0}, {"doors", 0}});
    const std::vector<std::string> seven = {"S1", "S2", "S3", "S4", "S5", "S6", "S7"};
    struct Case {
        OrderedJson rows;
        long long unassigned;
        std::vector<std::string> stale;
        const char* text;
    } cases[] = {
        {nine, 2, seven,
         "120 of 400 doors done (30%) across 9 walklists. 2 walklist(s) have no canvasser. "
         "No knocks in the last 24 hours on: S1, S2, S3, S4, S5 and more."},
        {OrderedJson::array(), 0, {}, "0 of 0 doors done (0%) across 0 walklists."},
        {rows_of({{1, 8}}), 1, {}, "1 of 8 doors done (12%) across 1 walklists. 1 walklist(s) have no canvasser."},
        {rows_of({{3, 8}}), 0, {"A", "B", "C", "D", "E"},
         "3 of 8 doors done (38%) across 1 walklists. No knocks in the last 24 hours on: A, B, C, D, E."},
        {rows_of({{12, 10}, {0, 0}}), 0, {}, "12 of 10 doors done (120%) across 2 walklists."},
        {rows_of({{5, 0}}), 0, {"Kibera North"}, "5 of 0 doors done (0%) across 1 walklists. No knocks in the last 24 hours on: Kibera North."},
    };
    for (const auto& c : cases) EXPECT_EQ(rules_summary(c.rows, c.unassigned, c.stale), c.text);
    // A row without its doors count is an error, not a zero.
    EXPECT_ANY_THROW(rules_summary(OrderedJson::array({{{"done", 1}}}), 0, {}));
}

// Pairs are name first, label second. A letter, digit or underscore on either side, non-ASCII ones
// included, makes a label part of a longer word and leaves it alone.
TEST(SwapLabels, WholeWordsOnceAndLiterally) {
    const std::vector<std::pair<std::string, std::string>> labels = {{"Ann", "C1"}, {"Ben", "C2"}, {"Joy", "C10"}};
    struct Case {
        const char* text;
        const char* swapped;
    } cases[] = {
        {"C1 and C10 are behind; C2 is done.", "Ann and Joy are behind; Ben is done."},
        {"AC1, C1_x, C1é, C1٣ and 2C2 stay; (C1) and C2. change", "AC1, C1_x, C1é, C1٣ and 2C2 stay; (Ann) and Ben. change"},
        {"C3 is nobody; c1 is lower case", "C3 is nobody; c1 is lower case"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(swap_labels(c.text, labels), c.swapped) << c.text;
    // A name holding a label, or characters a pattern would read, is inserted as written.
    EXPECT_EQ(swap_labels("C1 then C2", {{"Team C2 $1 \\1", "C1"}, {"Ben", "C2"}}), "Team C2 $1 \\1 then Ben");
}

}  // namespace
}  // namespace canvass::assist
