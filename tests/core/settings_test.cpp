/*
 * Checks how environment settings are read: the Settings tests give one variable a raw value
 * through a ScopedEnv and compare what the readers return for it. The three integer readers are
 * held to different rules on bad input: one clamps, one falls back to the default and one throws.
 * The last test turns to ScopedEnv itself, whose restoring of old values keeps these tests from
 * leaking into one another.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace canvass::core {
namespace {

constexpr const char* kName = "CANVASS_TEST_SETTING";

TEST(Settings, TextReadersTellUnsetFromEmpty) {
    testing::ScopedEnv env{{kName, std::nullopt}};
    EXPECT_EQ(setting_text(kName, "def"), "def");
    EXPECT_EQ(setting_text_nonempty(kName, "def"), "def");
    EXPECT_FALSE(setting_present(kName));
    env.set(kName, "");
    EXPECT_EQ(setting_text(kName, "def"), "");
    EXPECT_EQ(setting_text_nonempty(kName, "def"), "def");
    EXPECT_FALSE(setting_present(kName));
    env.set(kName, " x ");
    EXPECT_EQ(setting_text(kName, "def"), " x ");
    EXPECT_TRUE(setting_present(kName));
}

TEST(Settings, IntegerReadersApplyTheirOwnRule) {
    struct Case {
        std::optional<std::string> raw;
        // The two readers part only when a whole number is out of range: 2 clamps to 5 and 99 to
        // 60, while the other reader gives 30 for both. A number too long for 64 bits counts as
        // unreadable, so it gives 30 and is not clamped to 60.
        std::int64_t clamped, or_default;
    };
    // Default 30, range 5..60.
    const Case cases[] = {
        {std::nullopt, 30, 30}, {"45", 45, 45},     {" 45 ", 45, 45}, {"2", 5, 30},  {"99", 60, 30},
        {"-1", 5, 30},          {"abc", 30, 30},    {"", 30, 30},     {"4.5", 30, 30}, {"1_0", 30, 30},
        {"99999999999999999999", 30, 30},
    };
    testing::ScopedEnv env;
    for (const auto& c : cases) {
        env.set(kName, c.raw);
        const std::string label = c.raw.value_or("(unset)");
        EXPECT_EQ(setting_int_clamped(kName, 30, 5, 60), c.clamped) << label;
        EXPECT_EQ(setting_int_or_default(kName, 30, 5, 60), c.or_default) << label;
    }
}

TEST(Settings, StrictIntegerStopsTheStartNamingTheSetting) {
    testing::ScopedEnv env{{kName, std::nullopt}};
    EXPECT_EQ(setting_int_strict(kName, 200, 1, 1000), 200);
    env.set(kName, " 50 ");
    EXPECT_EQ(setting_int_strict(kName, 200, 1, 1000), 50);
    // An empty value is an error here, although the two readers above take it for the default; 0
    // and 1001 sit just outside 1..1000.
    for (const char* bad : {"fifty", "", "0", "1001"}) {
        env.set(kName, bad);
        try {
            setting_int_strict(kName, 200, 1, 1000);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const SettingError& e) {
            EXPECT_NE(std::string(e.what()).find(kName), std::string::npos);
        }
    }
}

TEST(Settings, FlagIsOnOnlyForTheExactValue) {
    testing::ScopedEnv env;
    for (const char* off : {"true", "yes", " 1", "1 ", "01", ""}) {
        env.set(kName, off);
        EXPECT_FALSE(setting_flag(kName)) << off;
    }
    env.set(kName, "1");
    EXPECT_TRUE(setting_flag(kName));
    env.set(kName, "v2");
    EXPECT_TRUE(setting_flag(kName, "v2"));
    env.unset(kName);
    EXPECT_FALSE(setting_flag(kName));
}

TEST(ScopedEnv, RestoresPreviousValuesIncludingUnset) {
    env_set("CANVASS_TEST_A", "before");
    env_set("CANVASS_TEST_B", std::nullopt);
    {
        testing::ScopedEnv env{{"CANVASS_TEST_A", "during"}, {"CANVASS_TEST_B", "set"}};
        env.set("CANVASS_TEST_A", std::nullopt);
        EXPECT_EQ(env_get("CANVASS_TEST_A"), std::nullopt);
        EXPECT_EQ(env_get("CANVASS_TEST_B"), "set");
    }
    EXPECT_EQ(env_get("CANVASS_TEST_A"), "before");
    EXPECT_EQ(env_get("CANVASS_TEST_B"), std::nullopt);
    // The scope put back "before", so the variable this test made has to be removed by hand.
    env_set("CANVASS_TEST_A", std::nullopt);
}

}  // namespace
}  // namespace canvass::core
