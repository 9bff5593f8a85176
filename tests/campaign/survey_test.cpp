/*
 * Feeds raw door survey answers to campaign::clean_survey and compares the whole cleaned object
 * with the expected one. Input that is not an object gives an empty object. An object gives six
 * flags plus the fields whose values were accepted, and a bad field is dropped without spoiling
 * the others. An opt-out is the exception, since it leaves nothing but its own flag.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "campaign/survey.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

// Collects the codes that clean_survey accepts in "issues". The cases below count on jobs, water
// and land being among the defaults.
std::set<std::string> default_keys() {
    std::set<std::string> keys;
    for (const auto& issue : campaign::DEFAULT_ISSUES) keys.insert(issue.code);
    return keys;
}

// The six flags at 0 plus the members given.
Json flags_and(const Json& extra = Json::object()) {
    Json out = {{"callback", 0}, {"volunteer", 0}, {"poster", 0}, {"host_event", 0}, {"consent_contact", 0},
                {"do_not_contact", 0}};
    // update overwrites members already there, so an extra {"callback", 1} replaces the 0 and does
    // not add a second entry.
    out.update(extra);
    return out;
}

// Each case gives one raw value and the complete result. Because whole objects are compared, a
// member that should have been dropped fails the case just as a missing one does.
TEST(DoorSurvey, CleansFieldByField) {
    const Json consent = {{"consent_contact", "yes"}};
    // A phone number is kept only together with consent, so the phone cases go through this
    // helper. Otherwise they would all lose the number for the same reason and say nothing about
    // its format.
    auto with_consent = [&](const Json& phone) {
        Json raw = consent;
        raw["phone"] = phone;
        return raw;
    };
    struct Case {
        const char* what;
        // Numbers are cut toward zero before the range check: 4.9 becomes 4, while -0.5 becomes 0
        // and falls outside 1 to 5. Text must be a plain integer, so " 4 " passes and "4.0" does
        // not.
        Json raw;
        // Repeated issues go before the cut to three, so jobs, jobs, water, land, roads gives
        // jobs, water, land. For phones, blanks, hyphens and brackets are removed first, and
        // 0712345678 then becomes +254712345678. Dates are checked for shape only, which is why
        // month 13 stays.
        Json want;
    } cases[] = {
        {"null", nullptr, Json::object()},
        {"text", "support 1", Json::object()},
        {"list", Json::array({1}), Json::object()},
        {"empty object", Json::object(), flags_and()},
        {"support text", {{"support", "4"}}, flags_and({{"support", 4}})},
        {"support blanks", {{"support", " 4 "}}, flags_and({{"support", 4}})},
        {"support float cut", {{"support", 4.9}}, flags_and({{"support", 4}})},
        {"support true", {{"support", true}}, flags_and({{"support", 1}})},
        {"support 0", {{"support", 0}}, flags_and()},
        {"support 6", {{"support", 6}}, flags_and()},
        {"support 4.0 text", {{"support", "4.0"}}, flags_and()},
        {"support separators", {{"support", "1_0"}}, flags_and()},
        {"support huge", {{"support", 1e300}}, flags_and()},
        {"support -0.5", {{"support", -0.5}}, flags_and()},
        {"turnout case", {{"turnout", "Will"}}, flags_and()},
        {"turnout", {{"turnout", "wont"}, {"registered", "unsure"}}, flags_and({{"turnout", "wont"}, {"registered", "unsure"}})},
        {"language upper", {{"language", "EN"}}, flags_and()},
        {"language list", {{"language", Json::array({"en"})}}, flags_and()},
        {"language", {{"language", "sheng"}}, flags_and({{"language", "sheng"}})},
        {"issues repeat and cut", {{"issues", {"jobs", "jobs", "water", "land", "roads"}}},
         flags_and({{"issues", {"jobs", "water", "land"}}})},
        {"issues unknown", {{"issues", {"unknown", 7, "jobs"}}}, flags_and({{"issues", {"jobs"}}})},
        {"issues text", {{"issues", "jobs"}}, flags_and()},
        {"issues empty", {{"issues", Json::array()}}, flags_and({{"issues", Json::array()}})},
        {"flags true forms", {{"callback", "True"}, {"volunteer", 1.0}, {"poster", "1"}, {"host_event", true}},
         flags_and({{"callback", 1}, {"volunteer", 1}, {"poster", 1}, {"host_event", 1}})},
        {"flags false forms", {{"callback", "Yes"}, {"volunteer", "TRUE"}, {"poster", 2}, {"host_event", "on"}},
         flags_and()},
        {"date kept unchecked", {{"followup_due", "2027-13-45"}}, flags_and({{"followup_due", "2027-13-45"}})},
        {"date", {{"followup_due", "2027-06-01"}}, flags_and({{"followup_due", "2027-06-01"}})},
        {"date slashes", {{"followup_due", "1/6/2027"}}, flags_and()},
        {"date number", {{"followup_due", 20270601}}, flags_and()},
        {"phone spaced", with_consent("0712 345-678"), flags_and({{"consent_contact", 1}, {"phone", "+254712345678"}})},
        {"phone brackets", with_consent("(0712)345678"), flags_and({{"consent_contact", 1}, {"phone", "+254712345678"}})},
        {"phone 254", with_consent("254712345678"), flags_and({{"consent_contact", 1}, {"phone", "+254712345678"}})},
        {"phone plus", with_consent("+254712345678"), flags_and({{"consent_contact", 1}, {"phone", "+254712345678"}})},
        {"phone 9 digits", with_consent("712345678"), flags_and({{"consent_contact", 1}, {"phone", "712345678"}})},
        {"phone number", with_consent(712345678), flags_and({{"consent_contact", 1}, {"phone", "712345678"}})},
        {"phone 071234567", with_consent("071234567"), flags_and({{"consent_contact", 1}, {"phone", "071234567"}})},
        {"phone 14 digits", with_consent("00254712345678"), flags_and({{"consent_contact", 1}})},
        {"phone dots", with_consent("0712.345.678"), flags_and({{"consent_contact", 1}})},
        {"phone float", with_consent(712345678.0), flags_and({{"consent_contact", 1}})},
        {"phone without consent", {{"phone", "0712345678"}, {"support", 2}}, flags_and({{"support", 2}})},
        {"opt-out keeps only itself",
         {{"do_not_contact", "yes"}, {"support", 1}, {"consent_contact", 1}, {"phone", "0712345678"}},
         {{"do_not_contact", 1}}},
        {"unknown member", {{"colour", "red"}}, flags_and()},
    };
    const auto keys = default_keys();
    for (const auto& c : cases) {
        // A failed expectation does not end the loop, so one run reports every broken case by its
        // name.
        EXPECT_EQ(campaign::clean_survey(c.raw, keys), c.want) << c.what;
    }
}

}  // namespace
}  // namespace canvass::testing
