// The six quality rules over one canvasser's knocks and fixes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/timefmt.h"
#include "hq/quality/quality.h"

namespace canvass::store::quality {
namespace {

constexpr Micros kSecond = 1000000;

// Integer division cuts towards zero, which would move times before 1970 forward, so negative
// values are rounded down by hand: -1500000 gives -(2499999 / 1000000) = -2.
Micros floor_seconds(Micros t) { return t >= 0 ? t / kSecond : -((-t + kSecond - 1) / kSecond); }

// "%Y-%m-%d %H:%M:%S" of a time, the fraction dropped.
std::string stamp(Micros t) { return core::format_sql_utc(static_cast<double>(floor_seconds(t))); }

// A number with no decimal places, an exact half going to the even neighbour.
std::string no_decimals(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
}

double seconds(Micros us) { return static_cast<double>(us) / kSecond; }
Micros micros(int s) { return static_cast<Micros>(s) * kSecond; }

// The rules walk the knocks in time order, so the samples kept are the earliest ones; a finding's
// count goes on past them.
void keep_sample(std::vector<std::string>& samples, std::string text) {
    if (samples.size() < SAMPLES) samples.push_back(std::move(text));
}

// Compares each knock with the next one only. A knock without a position breaks the chain: the
// knocks on either side of it are not compared with each other.
void speed_rule(const std::vector<Knock>& knocks, std::vector<Finding>& out) {
    Finding f{"impossible_speed", 0, "", {}};
    for (std::size_t i = 0; i + 1 < knocks.size(); ++i) {
        const Knock& a = knocks[i];
        const Knock& b = knocks[i + 1];
        if (!_located(a) || !_located(b)) continue;
        const Micros gap = b.t - a.t;
        if (gap > micros(SPEED_MAX_GAP_S)) continue;
        const double d = _km({*a.lat, *a.lng}, {*b.lat, *b.lng});
        if (d < SPEED_MIN_KM) continue;
        // A gap under one second is taken as one second, which avoids dividing by zero for knocks
        // at the same time: 0.2 km then gives 720 km/h. Doors 0.5 km apart in 60 s give 30 km/h
        // and are counted; 0.3 km gives 18 and is not.
        const double kmh = d / (std::max(seconds(gap), 1.0) / 3600);
        // Written as a negated test so that a speed that is not a number is skipped too.
        if (!(kmh > SPEED_KMH)) continue;
        ++f.count;
        // The second time drops its first 11 characters, the date and the blank, and shows the
        // time of day alone.
        keep_sample(f.samples, stamp(a.t) + " to " + stamp(b.t).substr(11) + ": doors " + no_decimals(d * 1000) +
                                   " m apart in " + std::to_string(gap / kSecond) + " s (about " + no_decimals(kmh) +
                                   " km/h)");
    }
    if (f.count == 0) return;
    f.why = std::to_string(f.count) + " pair(s) of knocks at doors too far apart for the time between them.";
    out.push_back(std::move(f));
}

void burst_rule(const std::vector<Knock>& knocks, std::vector<Finding>& out) {
    Finding f{"burst", 0, "", {}};
    std::size_t i = 0;
    while (i < knocks.size()) {
        // The window runs from knock `i` and excludes its end: knocks at 0, 10, 20, 30, 40 and 50
        // s make a burst of six, while at 0, 12, 24, 36, 48 and 60 s the sixth falls outside.
        std::size_t j = i;
        while (j + 1 < knocks.size() && knocks[j + 1].t - knocks[i].t < micros(BURST_WINDOW_S)) ++j;
        const std::size_t size = j - i + 1;
        if (size >= static_cast<std::size_t>(BURST_N)) {
            ++f.count;
            keep_sample(f.samples, std::to_string(size) + " knocks within " +
                                       std::to_string((knocks[j].t - knocks[i].t) / kSecond) + " s from " +
                                       stamp(knocks[i].t));
            // Going on after the last knock of the burst keeps a knock from being counted in two
            // bursts. Without a burst the start moves by one knock, since one may begin at the
            // next.
            i = j + 1;
        } else {
            ++i;
        }
    }
    if (f.count == 0) return;
    f.why = std::to_string(f.count) + " burst(s) of " + std::to_string(BURST_N) + " or more knocks within a minute.";
    out.push_back(std::move(f));
}

void night_rule(const std::vector<Knock>& knocks, std::vector<Finding>& out) {
    Finding f{"night_work", 0, "", {}};
    for (const Knock& k : knocks) {
        const Micros local = floor_seconds(k.t) + EAT_S;
        // The second modulo keeps the hour between 0 and 23 for times before 1970 as well. A knock
        // at 17:30 UTC is 20:30 local and counts; one at 03:00 UTC is 06:00 local and does not.
        const long long hour = ((local % 86400) + 86400) % 86400 / 3600;
        // The night passes midnight, so the daytime hours, 6 to 19, are the ones skipped.
        if (hour < NIGHT_FROM && hour >= NIGHT_TO) continue;
        ++f.count;
        // The time is already shifted to local, so the UTC formatter prints local time; 16
        // characters leave out the seconds.
        keep_sample(f.samples, core::format_sql_utc(static_cast<double>(local)).substr(0, 16) + " EAT");
    }
    if (f.count < NIGHT_MIN) return;
    f.why = std::to_string(f.count) + " knocks between " + std::to_string(NIGHT_FROM) + ":00 and 0" +
            std::to_string(NIGHT_TO) + ":00 East Africa Time.";
    out.push_back(std::move(f));
}

void uniform_rule(const std::vector<Knock>& knocks, std::vector<Finding>& out) {
    const std::size_t n = knocks.size();
    // Besides setting the minimum, this makes sure that `counts` is not empty when its largest
    // entry is read below.
    if (n < static_cast<std::size_t>(UNIFORM_MIN)) return;
    // Counts in order of first appearance: among equal counts the first value seen is the top.
    std::vector<std::pair<std::string, std::size_t>> counts;
    std::map<std::string, std::size_t> at;
    for (const Knock& k : knocks) {
        auto [it, fresh] = at.emplace(k.result, counts.size());
        if (fresh) counts.emplace_back(k.result, 0);
        ++counts[it->second].second;
    }
    const auto top = std::max_element(counts.begin(), counts.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::size_t cnt = top->second;
    // With 25 knocks, 24 alike are 96% and reported, while 23 alike are 92% and not.
    if (!(static_cast<double>(cnt) / static_cast<double>(n) >= UNIFORM_SHARE)) return;
    // The finding's count is the number of all knocks, not of those alike, and the report sorts by
    // it. The percentage is cut down: 39 of 41 shows as 95.
    out.push_back({"uniform_results", static_cast<long long>(n),
                   std::to_string(cnt) + " of " + std::to_string(n) + " knocks (" + std::to_string(100 * cnt / n) +
                       "%) have the same result: " + top->first + ".",
                   {}});
}

void gps_rules(const std::vector<Knock>& knocks, const std::vector<Fix>& fixes, std::vector<Finding>& out) {
    // With few fixes the phone may simply not record GPS, and the missing fixes would then say
    // nothing about the knocks.
    if (fixes.size() < static_cast<std::size_t>(GPS_MIN_FIXES)) return;
    std::size_t eligible = 0, nogps = 0, matched = 0, far = 0;
    std::vector<std::string> nogps_samples, far_samples;
    for (const Knock& k : knocks) {
        if (!_located(k)) continue;
        ++eligible;
        // The last fix before the knock and the first at or after it; on a tie the earlier wins.
        const auto pos = std::lower_bound(fixes.begin(), fixes.end(), k.t,
                                          [](const Fix& f, Micros t) { return f.t < t; });
        // As the fixes are sorted, the nearest one in time must be one of the two around the
        // knock, so no others are looked at.
        const Fix* best = nullptr;
        Micros gap = 0;
        auto consider = [&](const Fix& f) {
            const Micros g = f.t > k.t ? f.t - k.t : k.t - f.t;
            if (!best || g < gap) best = &f, gap = g;
        };
        if (pos != fixes.begin()) consider(*(pos - 1));
        if (pos != fixes.end()) consider(*pos);
        if (!best || gap > micros(NOGPS_GAP_S)) {
            ++nogps;
            keep_sample(nogps_samples, "knock at " + stamp(k.t) + ": no GPS fix within " +
                                           std::to_string(NOGPS_GAP_S / 60) + " minutes");
            continue;
        }
        // A nearest fix more than 2 and up to 15 minutes away shows that GPS was on but is too old
        // to place the phone. Such a knock counts in `eligible` but not in `matched`.
        if (gap > micros(FAR_MATCH_S)) continue;
        ++matched;
        const double d = _km({best->lat, best->lng}, {*k.lat, *k.lng});
        if (d > FAR_KM) {
            ++far;
            keep_sample(far_samples, "knock at " + stamp(k.t) + ": phone was " + no_decimals(d * 1000) +
                                         " m from the door");
        }
    }
    // The minimum is tested before the division, so an `eligible` of zero does not reach it. With
    // 20 eligible knocks, 10 without a fix are enough and 9 are not.
    if (eligible >= static_cast<std::size_t>(NOGPS_MIN_KNOCKS) &&
        static_cast<double>(nogps) / static_cast<double>(eligible) >= NOGPS_SHARE)
        out.push_back({"no_gps_nearby", static_cast<long long>(nogps),
                       std::to_string(nogps) + " of " + std::to_string(eligible) + " knocks have no GPS fix within " +
                           std::to_string(NOGPS_GAP_S / 60) + " minutes, although this canvasser records GPS.",
                       std::move(nogps_samples)});
    // The share is taken of the matched knocks alone: of 15, 5 far ones (33%) are reported and 4
    // (27%) are not.
    if (matched >= static_cast<std::size_t>(FAR_MIN_MATCHED) &&
        static_cast<double>(far) / static_cast<double>(matched) >= FAR_SHARE)
        out.push_back({"far_from_door", static_cast<long long>(far),
                       "At " + std::to_string(far) + " of " + std::to_string(matched) +
                           " knocks the phone was more than " + std::to_string(static_cast<int>(FAR_KM * 1000)) +
                           " m from the door.",
                       std::move(far_samples)});
}

}  // namespace

// The haversine formula, whose factor is the Earth's diameter in km. One degree of latitude gives
// about 111.2 km. Squaring the sine of half the longitude difference also makes pairs on either
// side of the 180th meridian come out right.
double _km(std::pair<double, double> a, std::pair<double, double> b) {
    constexpr double rad = M_PI / 180;
    const double p1 = a.first * rad, p2 = b.first * rad;
    const double s1 = std::sin((p2 - p1) / 2), s2 = std::sin((b.second - a.second) * rad / 2);
    const double h = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
    return 12742.0176 * std::asin(std::sqrt(h));
}

// Callers read both coordinates without a further check once this is true. Both must be near zero
// to be refused, so a door on the equator at longitude 36 still has a position.
bool _located(const Knock& k) {
    if (!k.lat || !k.lng) return false;
    return !(std::fabs(*k.lat) < 1e-09 && std::fabs(*k.lng) < 1e-09);
}

// The order of the calls is the order of the findings. Empty lists are fine and give none;
// unsorted ones would give wrong gaps and wrong nearest fixes, as nothing here checks the order.
std::vector<Finding> analyse(const std::vector<Knock>& knocks, const std::vector<Fix>& fixes) {
    std::vector<Finding> out;
    speed_rule(knocks, out);
    burst_rule(knocks, out);
    night_rule(knocks, out);
    uniform_rule(knocks, out);
    gps_rules(knocks, fixes, out);
    return out;
}

}  // namespace canvass::store::quality
