/*
 * Pins what the sync module relies on before it sends anything: how stored times become wire
 * times, how settings are read or refused, what the state holds at start, and how batch and device
 * ids are built. The settings rules are checked by swapping environment variables through
 * ScopedEnv and reading the struct that read_sync_settings returns. The start, state and device id
 * checks build a whole TestApp from overrides instead, so there the settings pass through
 * application start. FakeClock makes the time used for a missing value exact.
 */
#include "fieldsync/sync.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/settings.h"
#include "fieldsync/batch.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/test_app.h"

namespace canvass::fieldsync {
namespace {

using testing::FakeClock;
using testing::ScopedEnv;
using testing::TestApp;

TEST(SyncTimes, IsoTurnsStoredTimesIntoTheWireForm) {
    FakeClock clock;  // 2024-06-01T12:00:00Z
    const struct {
        sql::Value in;
        const char* out;
    } cases[] = {
        {"2024-03-05 14:07:09", "2024-03-05T14:07:09Z"},
        {"  2024-03-05 14:07:09 ", "2024-03-05T14:07:09Z"},
        {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
        {"2024-03-05T14:07:09+03:00", "2024-03-05T14:07:09+03:00"},
        {"2024-03-05T14:07:09-03:00", "2024-03-05T14:07:09-03:00"},
        {"2024-03-05T14:07:09", "2024-03-05T14:07:09Z"},
        {"2024-03-05T14:07:09.250", "2024-03-05T14:07:09.250Z"},
        {"2024-03-05", "2024-03-05Z"},
        {"", "2024-06-01T12:00:00Z"},
        {sql::Value(), "2024-06-01T12:00:00Z"},
    };
    // Outer spaces go, the space between date and time becomes T, and Z is added only where no
    // zone is present. The -03:00 case keeps its offset, so the hyphens of a date must not be
    // taken for a zone: "2024-03-05" still gains its Z. Empty and null both fall back to the
    // clock.
    for (const auto& c : cases) EXPECT_EQ(_iso(c.in, clock), c.out) << c.out;
    // At 12:00:00.75 the wire form still reads 12:00:00Z: the fraction is dropped, not rounded up.
    clock.advance(0.75);
    EXPECT_EQ(_now(clock), "2024-06-01T12:00:00Z");
}

TEST(SyncSettings, ReadOnceWithTheirRules) {
    {
        // nullopt removes a variable, so a value from the surrounding shell cannot hide a default.
        // Unset and empty differ for the integers: unset gives 200, 30 and 20, while "" is refused
        // further down.
        ScopedEnv env{{"URNWELL_URL", std::nullopt},        {"URNWELL_SYNC_SECRET", std::nullopt},
                      {"SYNC_PATH", std::nullopt},          {"DOORSTEAD_DEVICE_ID", std::nullopt},
                      {"SYNC_BATCH_SIZE", std::nullopt},    {"SYNC_POLL_SECONDS", std::nullopt},
                      {"SYNC_HTTP_TIMEOUT", std::nullopt}};
        const auto s = read_sync_settings();
        EXPECT_EQ(s.URNWELL_URL, core::kDefaultUrnwellUrl);
        EXPECT_EQ(s.SYNC_SECRET, "");
        EXPECT_EQ(s.SYNC_PATH, "/api/canvass/sync");
        EXPECT_EQ(s.DEVICE_ID, "");
        EXPECT_EQ(s.BATCH_SIZE, 200);
        EXPECT_EQ(s.POLL_SECONDS, 30);
        EXPECT_EQ(s.HTTP_TIMEOUT, 20);
        EXPECT_EQ(s.BACKOFF_BASE_S, 5);
        EXPECT_EQ(s.BACKOFF_CAP_S, 1800);
    }
    {
        // The address keeps its trailing slash but the path loses all of its own, and receiver_url
        // joins the two with a single slash. Spaces around an integer are tolerated, and the
        // largest signed 64-bit value is accepted unchanged.
        ScopedEnv env{{"URNWELL_URL", "https://urnwell.example/"}, {"SYNC_PATH", "/api/canvass/sync//"},
                      {"SYNC_BATCH_SIZE", " 50 "}, {"SYNC_HTTP_TIMEOUT", "9223372036854775807"}};
        const auto s = read_sync_settings();
        EXPECT_EQ(s.URNWELL_URL, "https://urnwell.example/");
        EXPECT_EQ(s.SYNC_PATH, "/api/canvass/sync");
        EXPECT_EQ(receiver_url(s, "/health"), "https://urnwell.example/api/canvass/sync/health");
        EXPECT_EQ(s.BATCH_SIZE, 50);
        EXPECT_EQ(s.HTTP_TIMEOUT, INT64_MAX);
    }
    for (const char* name : {"SYNC_BATCH_SIZE", "SYNC_POLL_SECONDS", "SYNC_HTTP_TIMEOUT"}) {
        // "0" and "-1" are valid integers that break the minimum of one, and "2.5" is refused
        // rather than cut to 2.
        for (const char* bad : {"fifty", "0", "-1", "2.5", ""}) {
            ScopedEnv env{{name, bad}};
            try {
                read_sync_settings();
                ADD_FAILURE() << name << "=" << bad << " was accepted";
            } catch (const core::SettingError& e) {
                // The message has to carry the variable's name, or whoever starts the program
                // could not tell which of the three to correct.
                EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            }
        }
    }
}

TEST(SyncSettings, ABadIntegerStopsTheStartAndTheStateStartsEmpty) {
    EXPECT_THROW(TestApp(TestApp::Env{{"SYNC_POLL_SECONDS", "soon"}}), core::SettingError);

    TestApp t(TestApp::Env{{"URNWELL_SYNC_SECRET", std::nullopt}});
    const auto st = t.context().state<FieldSync>().state();
    // An empty optional means no probe has finished yet, which is different from false, the result
    // of a failed probe.
    EXPECT_FALSE(st.online.has_value());
    EXPECT_FALSE(st.last_ok.has_value());
    EXPECT_EQ(st.last_error, "");
    EXPECT_FALSE(st.last_attempt.has_value());
    EXPECT_FALSE(st.syncing);
    EXPECT_EQ(st.consecutive_failures, 0);
}

TEST(SyncEnvelope, BatchIdsAreRandomVersionFourPrefixes) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const auto id = new_batch_id();
        ASSERT_EQ(id.size(), 30u) << id;
        ASSERT_EQ(id.substr(0, 6), "batch_");
        // Six characters of prefix and 24 hex digits make the 30. The digits are the start of a
        // version 4 UUID without hyphens: index 12 holds the version, always 4, and index 16 the
        // variant, whose top two bits are 10 and so give 8, 9, a or b.
        const auto hex = id.substr(6);
        ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ASSERT_EQ(hex[12], '4') << id;
        ASSERT_NE(std::string("89ab").find(hex[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(SyncEnvelope, DeviceIdIsTheSettingElseStableFromTheHardware) {
    TestApp set(TestApp::Env{{"DOORSTEAD_DEVICE_ID", "station_abc"}});
    EXPECT_EQ(set.context().state<FieldSync>().device_id(), "station_abc");

    // An empty setting counts as no setting, so both applications derive the id themselves and
    // must agree on it. The length is 7 for the prefix plus 12 hex digits, 19 in all.
    TestApp a(TestApp::Env{{"DOORSTEAD_DEVICE_ID", ""}});
    TestApp b(TestApp::Env{{"DOORSTEAD_DEVICE_ID", std::nullopt}});
    const auto& id = a.context().state<FieldSync>().device_id();
    ASSERT_EQ(id.size(), 19u) << id;
    EXPECT_EQ(id.substr(0, 7), "device_");
    EXPECT_EQ(id.substr(7).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(b.context().state<FieldSync>().device_id(), id);
}

}  // namespace
}  // namespace canvass::fieldsync
