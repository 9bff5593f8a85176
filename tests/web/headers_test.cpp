// The header list: names compared without case, every value kept in order, a replaced value in
// its first line's place, and values read from the list itself surviving the list's growth.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/http.h"

namespace canvass::web {
namespace {

std::vector<std::pair<std::string, std::string>> header_lines_of(const Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : h.items()) out.emplace_back(name, value);
    return out;
}

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

TEST(HeaderList, OrderCaseAndReplacement) {
    Headers h;
    h.add("Vary", "Origin");
    h.add("x-a", "1");
    h.add("VARY", "Cookie");
    EXPECT_EQ(h.get("vary"), "Origin");
    EXPECT_EQ(h.get_all("Vary"), (std::vector<std::string>{"Origin", "Cookie"}));
    EXPECT_TRUE(h.has("X-A"));
    EXPECT_FALSE(h.find("X-B").has_value());

    h.set("vary", "Accept-Encoding");  // every Vary goes; the first one's place holds the value
    h.set("X-B", "2");
    EXPECT_EQ(header_lines_of(h), (HeaderLines{{"Vary", "Accept-Encoding"}, {"x-a", "1"}, {"X-B", "2"}}));
    h.remove("X-A");
    EXPECT_EQ(header_lines_of(h), (HeaderLines{{"Vary", "Accept-Encoding"}, {"X-B", "2"}}));

    const Headers copy = h;
    h.set("X-B", "changed");
    EXPECT_EQ(copy.get("X-B"), "2");
    EXPECT_EQ(h.get("X-B"), "changed");
}

TEST(HeaderList, ValuesReadFromTheListItselfSurviveItsGrowth) {
    Headers h;
    h.add("Long", std::string(300, 'x'));
    for (int i = 0; i < 40; ++i) {
        // Each of these copies a line of the list into the list, which grows as it does.
        h.add("Copy", *h.find("Long"));
        h.set("Long", *h.find("Long"));
        h.add(h.find("Long")->substr(0, 4), "v");  // a name read from the list too
    }
    EXPECT_EQ(h.get("Long"), std::string(300, 'x'));
    EXPECT_EQ(h.get_all("Copy"), std::vector<std::string>(40, std::string(300, 'x')));
    EXPECT_EQ(h.get_all("xxxx").size(), 40u);
    EXPECT_EQ(h.items().size(), 81u);
}

}  // namespace
}  // namespace canvass::web
