// The quality rules on hand-made knocks and fixes: each rule's edges, its texts character for
// character, and the order of the findings.
#include <gtest/gtest.h>

#include <cmath>

#include "core/timefmt.h"
#include "hq/quality/quality.h"

namespace canvass::store::quality {
namespace {

// The default door of located(), so knocks made without coordinates all stand at one spot and no
// distance rule can fire between them.
constexpr double kDoorLat = -1.28, kDoorLng = 36.8;
// 12742.0176 km halved is the sphere's radius. In metres and times pi/180 it gives about 111195 m
// per degree, the figure DistanceAndPosition expects from _km. north(200) therefore adds roughly
// 0.0018 degrees.
constexpr double kMetresPerDegree = 12742.0176 / 2 * 1000 * M_PI / 180;  // along a meridian

// The parsed time is dereferenced unchecked, so the text must be a valid UTC time. The offset is
// scaled before rounding to whole microseconds: 0.75 s becomes 750000, and a negative offset moves
// back in time.
Micros at(const std::string& sql_utc, double plus_seconds = 0) {
    return static_cast<Micros>(*core::parse_sql_utc(sql_utc)) * 1000000 + std::llround(plus_seconds * 1e6);
}
double north(double metres) { return kDoorLat + metres / kMetresPerDegree; }

// With the default result every knock is a "Supporter". Tests that look at the whole list of
// findings must therefore stay under 25 knocks, or uniform_results would join in.
Knock located(Micros t, double lat = kDoorLat, double lng = kDoorLng, std::string result = "Supporter") {
    return {t, std::move(result), lat, lng, "result_x"};
}
// Without a position a knock takes no part in the speed and GPS rules, which leaves the time and
// result rules to be tested alone.
Knock unlocated(Micros t, std::string result = "Supporter") { return {t, std::move(result), std::nullopt, std::nullopt, "r"}; }

// analyse runs its rules together, and one set of knocks may set off several. Picking the finding
// by rule name lets a test judge one rule and ignore the others; an empty result means the rule
// did not fire.
std::optional<Finding> rule_of(const std::vector<Finding>& all, const std::string& rule) {
    for (const auto& f : all)
        if (f.rule == rule) return f;
    return std::nullopt;
}
std::vector<std::string> rules(const std::vector<Finding>& all) {
    std::vector<std::string> out;
    for (const auto& f : all) out.push_back(f.rule);
    return out;
}

TEST(QualityRules, DistanceAndPosition) {
    // One degree along the equator must equal one degree along a meridian, the length on which
    // north() rests.
    EXPECT_NEAR(_km({0, 0}, {0, 1}), 111.195, 0.001);
    EXPECT_EQ(_km({-1.28, 36.8}, {-1.28, 36.8}), 0.0);
    EXPECT_DOUBLE_EQ(_km({-1.28, 36.8}, {1.5, 30.1}), _km({1.5, 30.1}, {-1.28, 36.8}));
    // Only a pair of near-zero coordinates counts as no position. A single zero is a real place on
    // the equator or the prime meridian. The last two rows fix the tolerance: 1e-10 on both axes
    // is still zero, while 1e-09 on one axis is already a location.
    struct {
        std::optional<double> lat, lng;
        bool located;
    } cases[] = {
        {0.0, 0.0, false}, {std::nullopt, 36.8, false}, {-1.2, std::nullopt, false}, {0.0, 36.8, true},
        {1.5, 0.0, true},  {1e-10, -1e-10, false},      {1e-09, 0.0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_located({0, "x", c.lat, c.lng, "r"}), c.located)
            << c.lat.value_or(-999) << "," << c.lng.value_or(-999);
    EXPECT_TRUE(analyse({}, {{at("2026-11-01 08:00:00"), 0, 0}}).empty());
}

TEST(QualityRules, ImpossibleSpeed) {
    const Micros t0 = at("2026-11-01 08:00:00");
    // A door on the equator (located) and one 12.5 km north of it, found on the representable
    // grid so that the speed over 1800 s comes out at exactly 25.0 km/h.
    double lo = 0, hi = 0.2;
    // Bisection with lo kept below 12.5 km and hi at or above it. The 200 halvings are more than a
    // double can resolve, so lo and hi end as neighbours and further rounds change nothing; hi is
    // then the first latitude that reaches 12.5 km, about 0.1124 degrees.
    for (int i = 0; i < 200; ++i) {
        const double mid = lo + (hi - lo) / 2;
        (_km({0, kDoorLng}, {mid, kDoorLng}) < 12.5 ? lo = mid : hi = mid);
    }
    // 12.5 km in half an hour is 25 km/h. The comparison is exact on purpose, and it stops the
    // test because the "not above" case means nothing if hi is off by even one representable step.
    ASSERT_EQ(_km({0, kDoorLng}, {hi, kDoorLng}) / (1800.0 / 3600), 25.0);
    // Latitude 0 still counts as located here, since the longitude is not zero.
    const Knock equator = located(t0, 0, kDoorLng);

    struct Case {
        const char* name;
        std::vector<Knock> knocks;
        // Zero means the finding must be absent, not present with a count of 0.
        long long count;
        // Left empty, the texts are not compared. In the first case 200 m in 0 s is reckoned over
        // 1 s, which is 0.2 km * 3600 = 720 km/h. In the second the real gap of 89.5 s is cut to
        // 89 s, although the printed clock times lie 90 s apart.
        std::vector<std::string> samples;
    } cases[] = {
        {"same time counts as one second",
         {located(t0), located(t0, north(200))},
         1,
         {"2026-11-01 08:00:00 to 08:00:00: doors 200 m apart in 0 s (about 720 km/h)"}},
        {"fractions of a second are cut from the gap",
         {located(t0 + 500000), located(at("2026-11-01 08:01:30"), north(900))},
         1,
         {"2026-11-01 08:00:00 to 08:01:30: doors 900 m apart in 89 s (about 36 km/h)"}},
        {"exactly 25 km/h is not above", {equator, located(t0 + 1800000000LL, hi)}, 0, {}},
        {"1800 s apart is examined", {equator, located(t0 + 1800000000LL, hi + 1e-6)}, 1, {}},
        {"1801 s apart is not", {located(t0), located(t0 + 1801000000LL, north(50000))}, 0, {}},
        {"closer than 150 m is not examined", {located(t0), located(t0, north(149))}, 0, {}},
        {"a knock without a position breaks the chain",
         {located(t0), unlocated(t0 + 30000000), located(t0 + 60000000, north(50000))},
         0,
         {}},
        {"counting goes on past three samples",
         {located(t0), located(t0 + 1000000, north(500)), located(t0 + 2000000), located(t0 + 3000000, north(500)),
          located(t0 + 4000000)},
         4,
         {}},
    };
    // In the last case five knocks swing 500 m back and forth a second apart, giving four pairs.
    // The count must report all four even though the samples stop at three.
    for (const auto& c : cases) {
        const auto f = rule_of(analyse(c.knocks, {}), "impossible_speed");
        ASSERT_EQ(f.has_value(), c.count > 0) << c.name;
        if (!f) continue;
        EXPECT_EQ(f->count, c.count) << c.name;
        EXPECT_EQ(f->why, std::to_string(c.count) + " pair(s) of knocks at doors too far apart for the time between them.")
            << c.name;
        EXPECT_LE(f->samples.size(), 3u);
        if (!c.samples.empty()) {
            EXPECT_EQ(f->samples, c.samples) << c.name;
        }
    }
}

TEST(QualityRules, Bursts) {
    const Micros t0 = at("2026-11-01 08:00:00");
    // Offsets are seconds after 08:00:00 and must be given in ascending order to form a sequence
    // of knocks; fractions survive because they are rounded to microseconds.
    auto run = [&](std::vector<double> offsets) {
        std::vector<Knock> ks;
        for (double s : offsets) ks.push_back(unlocated(t0 + std::llround(s * 1e6)));
        return rule_of(analyse(ks, {}), "burst");
    };
    // Six knocks with the last at 59 s just fit. Moving it to 60 s leaves five in the first window
    // and only five from 10 s on, so the end of the minute is exclusive.
    auto b = run({0, 10, 20, 30, 40, 59});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(b->why, "1 burst(s) of 6 or more knocks within a minute.");
    EXPECT_EQ(b->samples, std::vector<std::string>{"6 knocks within 59 s from 2026-11-01 08:00:00"});
    EXPECT_FALSE(run({0, 10, 20, 30, 40, 60}));
    // Twelve inside 30 s are one burst, not two.
    b = run({0, 2.5, 5, 7.5, 10, 12.5, 15, 17.5, 20, 22.5, 25, 27.5});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(b->samples, std::vector<std::string>{"12 knocks within 27 s from 2026-11-01 08:00:00"});
    // The window runs from the run's first knock: five from 0 s, then six from 15 s; the scan
    // goes on after a burst, never inside it.
    b = run({0, 15, 30, 45, 59.9, 65, 70, 80, 90, 100, 110, 120, 300, 301, 302, 303, 304, 305});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->count, 2);
    EXPECT_EQ(b->samples, (std::vector<std::string>{"6 knocks within 55 s from 2026-11-01 08:00:15",
                                                    "6 knocks within 5 s from 2026-11-01 08:05:00"}));
}

TEST(QualityRules, NightWorkInEastAfricaTime) {
    // East Africa Time is UTC+3, so these fall at 20:00, 05:59, 06:00 and 17:00 local time. The
    // start of the night is inclusive and its end exclusive, which leaves two night knocks, too
    // few for a finding.
    const std::vector<Knock> two = {unlocated(at("2026-11-01 17:00:00")), unlocated(at("2026-11-02 02:59:00")),
                                    unlocated(at("2026-11-02 03:00:00")), unlocated(at("2026-11-02 14:00:00"))};
    EXPECT_FALSE(rule_of(analyse(two, {}), "night_work"));
    std::vector<Knock> four = two;
    // Put second to keep the knocks in time order. 23:00 UTC is already 02:00 on the next day in
    // East Africa, so the sample must carry the local date, not the UTC one.
    four.insert(four.begin() + 1, unlocated(at("2026-11-01 23:00:00", 0.75)));
    // 23:30 local time, the fourth night knock. It counts in the total but is missing from the
    // samples, which hold the first three.
    four.push_back(unlocated(at("2026-11-02 20:30:00")));
    const auto f = rule_of(analyse(four, {}), "night_work");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->count, 4);
    EXPECT_EQ(f->why, "4 knocks between 20:00 and 06:00 East Africa Time.");
    EXPECT_EQ(f->samples, (std::vector<std::string>{"2026-11-01 20:00 EAT", "2026-11-02 02:00 EAT",
                                                    "2026-11-02 05:59 EAT"}));
}

TEST(QualityRules, UniformResults) {
    auto run = [](int n, int alike) {
        std::vector<Knock> ks;
        for (int i = 0; i < n; ++i)
            ks.push_back(unlocated(at("2026-11-01 07:00:00", i * 600.0), i < alike ? "Not Home" : "Supporter"));
        return rule_of(analyse(ks, {}), "uniform_results");
    };
    // Even complete agreement is no finding at 24 knocks; the rule starts at 25.
    EXPECT_FALSE(run(24, 24));
    auto f = run(25, 24);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (Finding{"uniform_results", 25, "24 of 25 knocks (96%) have the same result: Not Home.", {}}));
    // 38 of 40 is exactly 95% and still fires, while 37 of 40 is 92.5% and does not.
    f = run(40, 38);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->why, "38 of 40 knocks (95%) have the same result: Not Home.");
    EXPECT_FALSE(run(40, 37));
}

// Knocks an hour apart at one door, each with one fix `offset` seconds from it: 300 m north of
// the door for the first `far` knocks, at the door for the rest; only the first `fixes` fixes
// exist; `blind` knocks without a position are added.
struct GpsCase {
    const char* name;
    int knocks;
    // Negative means the fix comes before its knock. Knocks are an hour apart, so with offsets
    // this small the next knock's fix is always farther off and cannot stand in.
    double offset;
    int far;
    int fixes;
    int blind;
    // No value means the rule must stay silent. An expected no_gps_nearby with empty samples skips
    // the comparison of its texts; far_finding is compared whole.
    std::optional<Finding> nogps, far_finding;
};

std::vector<Finding> run_gps(const GpsCase& c) {
    std::vector<Knock> ks;
    std::vector<Fix> fs;
    for (int i = 0; i < c.knocks; ++i) {
        const Micros t = at("2026-11-01 06:00:00", i * 3600.0);
        ks.push_back(located(t));
        if (i < c.fixes) fs.push_back({t + std::llround(c.offset * 1e6), i < c.far ? north(300) : kDoorLat, kDoorLng});
    }
    // These start on 3 November, after the last of the hourly knocks, so the list stays in time
    // order.
    for (int i = 0; i < c.blind; ++i) ks.push_back(unlocated(at("2026-11-03 06:00:00", i * 3600.0)));
    std::stable_sort(fs.begin(), fs.end(), [](const Fix& a, const Fix& b) { return a.t < b.t; });
    return analyse(ks, fs);
}

TEST(QualityRules, GpsRules) {
    const std::vector<std::string> nogps3 = {"knock at 2026-11-01 06:00:00: no GPS fix within 15 minutes",
                                             "knock at 2026-11-01 07:00:00: no GPS fix within 15 minutes",
                                             "knock at 2026-11-01 08:00:00: no GPS fix within 15 minutes"};
    const std::vector<std::string> far3 = {"knock at 2026-11-01 06:00:00: phone was 300 m from the door",
                                           "knock at 2026-11-01 07:00:00: phone was 300 m from the door",
                                           "knock at 2026-11-01 08:00:00: phone was 300 m from the door"};
    const std::string nogps_why = " knocks have no GPS fix within 15 minutes, although this canvasser records GPS.";
    // The rows come in pairs around each limit: 900 s is near and 901 s is not; 120 s is matched
    // and 121 s is not; ten fixes show a canvasser who records GPS and nine do not; 20 located
    // knocks are enough and 19 are not; half without a fix fires and 9 of 20 does not; five far
    // knocks of 15 fire and four do not.
    const GpsCase cases[] = {
        {"900 s is near, not matched", 20, -900, 20, 20, 0, std::nullopt, std::nullopt},
        {"901 s is no fix nearby; blind knocks count nowhere", 20, -901, 0, 20, 5,
         Finding{"no_gps_nearby", 20, "20 of 20" + nogps_why, nogps3}, std::nullopt},
        {"nine fixes: neither rule", 20, -901, 20, 9, 0, std::nullopt, std::nullopt},
        {"19 eligible knocks are too few", 19, -901, 0, 19, 0, std::nullopt, std::nullopt},
        {"10 of 20 without a fix is half", 20, 0, 0, 10, 0, Finding{"no_gps_nearby", 10, "10 of 20" + nogps_why, {}},
         std::nullopt},
        {"9 of 20 without a fix is less", 20, 0, 0, 11, 0, std::nullopt, std::nullopt},
        {"120 s before is matched: 5 of 15 far", 15, -120, 5, 15, 0, std::nullopt,
         Finding{"far_from_door", 5, "At 5 of 15 knocks the phone was more than 250 m from the door.", far3}},
        {"120 s after is matched too", 15, 120, 5, 15, 0, std::nullopt,
         Finding{"far_from_door", 5, "At 5 of 15 knocks the phone was more than 250 m from the door.", far3}},
        {"4 of 15 far is too few", 15, -120, 4, 15, 0, std::nullopt, std::nullopt},
        {"121 s is not matched", 15, -121, 15, 15, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto all = run_gps(c);
        auto nogps = rule_of(all, "no_gps_nearby");
        auto far = rule_of(all, "far_from_door");
        EXPECT_EQ(nogps.has_value(), c.nogps.has_value()) << c.name;
        EXPECT_EQ(far.has_value(), c.far_finding.has_value()) << c.name;
        // Presence was compared just above, so a finding on one side only is reported there and
        // never dereferenced here.
        if (nogps && c.nogps) {
            EXPECT_EQ(nogps->count, c.nogps->count) << c.name;
            EXPECT_EQ(nogps->why, c.nogps->why) << c.name;
            if (!c.nogps->samples.empty()) {
                EXPECT_EQ(nogps->samples, c.nogps->samples) << c.name;
            }
        }
        if (far && c.far_finding) {
            EXPECT_EQ(*far, *c.far_finding) << c.name;
        }
    }
}

TEST(QualityRules, AKnockHalfWayBetweenTwoFixesTakesTheEarlier) {
    std::vector<Knock> ks;
    std::vector<Fix> fs;
    // Both fixes lie 60 s from the knock, one 300 m away and one at the door, so the far count
    // shows which fix was chosen: 15 if the earlier wins the tie, none if the later does.
    for (int i = 0; i < 15; ++i) {
        const Micros t = at("2026-11-01 06:00:00", i * 3600.0);
        ks.push_back(located(t));
        fs.push_back({t - 60000000, north(300), kDoorLng});
        fs.push_back({t + 60000000, kDoorLat, kDoorLng});
    }
    const auto far = rule_of(analyse(ks, fs), "far_from_door");
    ASSERT_TRUE(far);
    EXPECT_EQ(far->count, 15);
    // The later fix of each pair, moved a microsecond closer, wins instead.
    for (std::size_t i = 1; i < fs.size(); i += 2) fs[i].t -= 1;
    EXPECT_FALSE(rule_of(analyse(ks, fs), "far_from_door"));
}

TEST(QualityRules, FindingsComeInRuleOrder) {
    // 1000 m in 60 s is 60 km/h, enough for impossible_speed. At 07:00 local time neither knock is
    // night work, and neither has a fix near it.
    std::vector<Knock> ks = {located(at("2026-11-01 04:00:00")), located(at("2026-11-01 04:01:00"), north(1000))};
    std::vector<Fix> fs;
    for (int i = 0; i < 15; ++i) {
        const Micros t = at("2026-11-01 06:00:00", i * 3600.0);  // 18:00 to 20:00 UTC is night
        ks.push_back(located(t));
        // Five of the 15 matched knocks are far, just enough for far_from_door. The knocks at
        // 17:00 to 20:00 UTC are 20:00 to 23:00 local time, four at night. In all there are 17
        // knocks, below the 20 that no_gps_nearby and the 25 that uniform_results need.
        fs.push_back({t - 60000000, i < 5 ? north(300) : kDoorLat, kDoorLng});
    }
    EXPECT_EQ(rules(analyse(ks, fs)), (std::vector<std::string>{"impossible_speed", "night_work", "far_from_door"}));
}

}  // namespace
}  // namespace canvass::store::quality
