// The strong name form the boundary import and the scope suggestion match names with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regions/regions_geo.h"

namespace canvass::regions::geo {
namespace {

TEST(NameForm, DropsParenthesisedPartsOnTheirLineThenAllButLettersAndDigits) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Central (North)", "central"},
        {"West-End", "westend"},
        {"west end", "westend"},
        {"Kilimani(1)(2) 3", "kilimani3"},
        {"a(b\nc)d", "abcd"},           // no ")" on the line: the "(" stays
        {"(\n(z)Mvita", "mvita"},       // the second "(" finds its ")"
        {"((x)y)", "y"},                // no nesting: the first ")" closes
        {"x(y", "xy"},                  // unmatched
        {"((\n((q)", ""},
        {"Ol'Kalou (Nyandarua) (", "olkalou"},
    };
    for (const auto& c : cases) EXPECT_EQ(_norm(std::string_view(c.in)), c.out) << c.in;
}

TEST(NameForm, ALongRunOfUnmatchedParenthesesIsReadInOnePass) {
    // Each "(" once looked ahead to the end of the text: this name took minutes, where it now
    // takes a few milliseconds, and the import matches every piece's name.
    const std::string name = std::string(400000, '(') + "Kilimani\n" + std::string(400000, '(') + "(x)";
    EXPECT_EQ(_norm(std::string_view(name)), "kilimani");
}

}  // namespace
}  // namespace canvass::regions::geo
