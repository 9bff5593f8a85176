// The door survey: the fixed vocabulary of what a canvasser records at the door, and the cleaner
// that keeps only acceptable values of a phone's raw survey, field by field, never failing.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace canvass::campaign {

using Json = nlohmann::json;

struct ScaleEntry {
    int v;
    const char* label;
};
inline constexpr ScaleEntry SUPPORT_SCALE[] = {{1, "Strong supporter"},
                                               {2, "Leaning supporter"},
                                               {3, "Undecided"},
                                               {4, "Leaning other"},
                                               {5, "Opposed"}};
inline constexpr const char* TURNOUT[] = {"will", "maybe", "wont"};
inline constexpr const char* REGISTERED[] = {"yes", "no", "unsure"};
struct CodeLabel {
    const char* code;
    const char* label;
};
inline constexpr CodeLabel LANGUAGES[] = {{"en", "English"}, {"sw", "Kiswahili"}, {"sheng", "Sheng"}, {"other", "Other"}};
inline constexpr CodeLabel DEFAULT_ISSUES[] = {{"cost_of_living", "Cost of living"},
                                               {"jobs", "Jobs and youth unemployment"},
                                               {"healthcare", "Healthcare"},
                                               {"education", "Education and fees"},
                                               {"corruption", "Corruption"},
                                               {"security", "Security"},
                                               {"farming", "Farming and produce prices"},
                                               {"housing", "Housing"},
                                               {"taxes", "Taxes"},
                                               {"roads", "Roads and infrastructure"},
                                               {"water", "Water and power"},
                                               {"land", "Land"}};
inline constexpr std::size_t MAX_ISSUES = 3;

// The cleaned door survey of `raw` (any JSON value; null for an absent member): a member that
// is not acceptable is left out, the six flags are always there, an opt-out keeps only
// {"do_not_contact": 1}, and anything that is not an object gives an empty object.
Json clean_survey(const Json& raw, const std::set<std::string>& allowed_issues);

// 1 for true, a number equal to 1, and the texts "1", "true", "True", "yes"; else 0.
int _flag(const Json& v);

// A whole number as the survey reads one: a finite number cut toward zero (only when it fits
// 64 bits), a text that spells a decimal whole number after trimming, true as 1 and false as 0.
std::optional<std::int64_t> _whole(const Json& v);

// A value as the service writes it as text: a JSON text unchanged, true as "True", numbers in
// the shortest form that reads back, anything else as its JSON text.
std::string _text(const Json& v);

// The phone number pattern: an optional "+" then 9 to 13 ASCII digits, nothing else.
bool _phone_ok(const std::string& s);
// The date pattern: four digits, "-", two digits, "-", two digits (not checked as a calendar date).
bool _date_ok(const std::string& s);

}  // namespace canvass::campaign
