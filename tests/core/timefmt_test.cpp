/*
 * Checks the time formatters and parsers against known instants, given as seconds since 1970. The
 * UTC forms are formatted with a zone three hours ahead in force, so that any use of local time
 * would show, and the local form is checked in that same zone. Later tests feed formatted text
 * back through the parsers and list the spellings each parser must take or refuse.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_env.h"

namespace canvass::core {
namespace {

constexpr double kT = 1709280930.25;  // 2024-03-01 08:15:30.25 UTC

TEST(TimeForms, FormatInUtcWhateverTheZoneSetting) {
    testing::ScopedEnv env{{"TZ", "Africa/Nairobi"}};
    // The C library picks up a changed TZ for certain only when told to read it again.
    tzset();
    EXPECT_EQ(format_utc_z(kT), "2024-03-01T08:15:30Z");
    EXPECT_EQ(format_sql_utc(kT), "2024-03-01 08:15:30");
    EXPECT_EQ(format_iso_micro(kT), "2024-03-01T08:15:30.250000+00:00");
    EXPECT_EQ(format_iso_micro(1709280930.0), "2024-03-01T08:15:30+00:00");  // no fraction when zero
    EXPECT_EQ(format_imf_fixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_date(kT), "2024-03-01");
    // Seconds are cut, never rounded up; before 1970 the floor still applies.
    EXPECT_EQ(format_utc_z(1709280930.9999), "2024-03-01T08:15:30Z");
    // Half a second before 1970 floors to -1, the last second of 1969; cutting toward zero would
    // give 1970-01-01 00:00:00.
    EXPECT_EQ(format_sql_utc(-0.5), "1969-12-31 23:59:59");
    EXPECT_FALSE(format_utc_z(1e300).empty());  // absurd input stays defined behaviour
    tzset();
}

TEST(TimeForms, LocalFormsFollowTheComputersZone) {
    {
        testing::ScopedEnv env{{"TZ", "Africa/Nairobi"}};
        tzset();
        EXPECT_EQ(format_local(kT, "%Y%m%d-%H%M%S"), "20240301-111530");
        EXPECT_EQ(format_local(kT + 0.7, "%Y-%m-%dT%H:%M:%S"), "2024-03-01T11:15:30");  // cut, not rounded
        // This instant is 21:00 UTC on 1 March, which three hours ahead is midnight on the 2nd.
        EXPECT_EQ(format_local(1709326800, "%Y-%m-%d %H:%M"), "2024-03-02 00:00");      // the local date
    }
    // Runs after the scope has put TZ back, so that later tests see the former zone.
    tzset();
}

TEST(TimeForms, RoundTripThroughTheirParsers) {
    // Whole seconds only, as three of the forms carry no fraction. They include a leap day in
    // 2000, the last second of 2099 and the first of year 1.
    for (double t : {0.0, 951782400.0, 1709280930.0, 4102444799.0, -62135596800.0}) {
        EXPECT_EQ(parse_utc_z(format_utc_z(t)), t);
        EXPECT_EQ(parse_sql_utc(format_sql_utc(t)), t);
        EXPECT_EQ(parse_imf_fixdate(format_imf_fixdate(t)), t);
        EXPECT_EQ(parse_iso8601(format_iso_micro(t)), t);
    }
    EXPECT_EQ(parse_iso8601(format_iso_micro(kT)), kT);
}

TEST(TimeForms, FixedFormsRefuseAnythingElse) {
    for (const char* bad : {"2024-03-01T08:15:30", "2024-03-01 08:15:30Z", "2024-3-01T08:15:30Z",
                            " 2024-03-01T08:15:30Z", "2024-02-30T00:00:00Z", "2024-03-01T24:00:00Z"}) {
        EXPECT_EQ(parse_utc_z(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(parse_sql_utc("2024-03-01T08:15:30"), std::nullopt);
    EXPECT_EQ(parse_imf_fixdate("Mon, 06 Nov 1994 08:49:37 GMT"), std::nullopt);  // wrong weekday
    EXPECT_EQ(parse_imf_fixdate("Sun, 06 Nov 1994 08:49:37 UTC"), std::nullopt);
}

TEST(DeviceTimes, ReadTheIsoFormsPhonesSend) {
    struct Case {
        const char* in;
        double want;
    };
    // An offset is subtracted to reach UTC: 08:15:30.25 at +03:00 is 05:15:30.25, and 08:15:30 at
    // -0130 is 09:45:30. Week dates count from Monday as day 1, so 2024-W09-5 is Friday 1 March,
    // and 2020-W53-7 falls on 3 January 2021.
    const Case cases[] = {
        {"2024-03-01T08:15:30.250+03:00", 1709270130.25},
        {"2024-03-01T08:15:30Z", 1709280930.0},
        {"2024-03-01 08:15:30", 1709280930.0},  // no offset means UTC
        {"20240301T0815", 1709280900.0},
        {"2024-03-01T08", 1709280000.0},
        {"2024-W09-5", 1709251200.0},
        {"2024W095", 1709251200.0},
        {"2020-W53-7", 1609632000.0},
        {"2024-02-29", 1709164800.0},
        {"2024-03-01 08:15:30,1234567+00:00", 1709280930.123456},  // digits past the sixth dropped
        {"2024-03-01T08:15:30-0130", 1709286330.0},
        {"2024-03-01T08:15:30+01", 1709277330.0},
    };
    for (const auto& c : cases) {
        auto got = parse_iso8601(c.in);
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_NEAR(*got, c.want, 1e-6) << c.in;
    }
    // Some of these are well formed but name no real time: 2023 has 52 ISO weeks, and the first
    // minute of year 1 at +00:01 lies before year 1 in UTC.
    for (const char* bad : {"", " 2024-03-01", "2024-03-01 ", "2024-03-01T08:15:30z", "2024-13-01", "2024-02-30",
                            "2023-W53-1", "2024-03", "yesterday", "2024-03-01T25:00", "2024-03-01T08:15:30+24:00",
                            "2024-03-01T08:1530", "2024-03-01T08:15:30.", "0001-01-01T00:00:00+00:01",
                            "2024-03-01T08:15:30+03:00 "}) {
        EXPECT_EQ(parse_iso8601(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace canvass::core
