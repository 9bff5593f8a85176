// Stops along the streets: sampling a line, which roads get stops and what they are called, the
// circle, one stop per grid cell, the cap, the walking order and its length; the nearest named
// road to a point read from a map file.
#include <gtest/gtest.h>

#include <cmath>

#include "../roads/roads_fixture.h"
#include "core/numbers.h"
#include "places/stops.h"
#include "support/temp_dir.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;
using canvass::testing::TempDir;

constexpr double kStopLat = -1.2915, kStopLng = 36.82;  // kStopLat / 0.000225 is a whole number
constexpr double kCell = 0.000225;

double kx_at(double lat) { return 111320.0 * std::cos(lat * M_PI / 180.0); }
// Degrees of longitude for `m` great-circle metres east at kStopLat.
double east(double m) { return m / (hav_m(kStopLat, kStopLng, kStopLat, kStopLng + 0.001) / 0.001); }

roads::Micro micro(double lat, double lng) {
    return {static_cast<std::int32_t>(std::lround(lat * 1e6)), static_cast<std::int32_t>(std::lround(lng * 1e6))};
}

struct PackBuilder {
    roads::RoadPack pack;
    PackBuilder& road(int detail, std::string name, std::vector<LatLng> pts) {
        roads::Road r;
        r.detail = detail;
        r.name = std::move(name);
        r.first = static_cast<std::uint32_t>(pack.points.size());
        r.count = static_cast<std::uint32_t>(pts.size());
        for (const auto& p : pts) pack.points.push_back(micro(p[0], p[1]));
        pack.roads.push_back(std::move(r));
        return *this;
    }
};
constexpr int kResidential = 5, kPrimary = 2, kFootway = 11, kService = 6;

// The pack's points as they are stored (six decimals), for the line as generate_stops sees it.
std::vector<LatLng> stored(const roads::RoadPack& p, std::size_t i) { return p.latlngs_of(p.roads[i]); }

StopsResult stops_of(const PackBuilder& b, double radius, std::string_view place = "", int cap = MAX_STOPS) {
    return generate_stops(b.pack, roads::DETAILS, {kStopLat, kStopLng}, radius, place, SPACING_M, cap);
}

TEST(StreetStops, SamplingALine) {
    EXPECT_TRUE(_sample({}, 35).empty());
    EXPECT_TRUE(_sample({{kStopLat, kStopLng}}, 35).empty());
    EXPECT_TRUE(_sample({{kStopLat, kStopLng}, {kStopLat, kStopLng}, {kStopLat, kStopLng}}, 35).empty());
    EXPECT_TRUE(_sample({{kStopLat, kStopLng}, {kStopLat, kStopLng + east(17)}}, 35).empty());  // shorter than half a step

    const std::vector<LatLng> line = {{kStopLat, kStopLng}, {kStopLat, kStopLng + east(100)}};
    const double length = hav_m(kStopLat, kStopLng, kStopLat, line[1][1]);
    ASSERT_NEAR(length, 100, 0.01);
    const auto pts = _sample(line, 35);
    ASSERT_EQ(pts.size(), 3u);
    const double expected[] = {17.5, 52.5, 87.5};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(hav_m(kStopLat, kStopLng, pts[i][0], pts[i][1]), expected[i], 0.001) << i;

    // Distances are summed segment by segment: a bend changes nothing of the spacing along it.
    const auto bent = _sample({{kStopLat, kStopLng}, {kStopLat, kStopLng + east(30)}, {kStopLat + 30 / 110574.0, kStopLng + east(30)}}, 35);
    ASSERT_EQ(bent.size(), 2u);
    EXPECT_NEAR(hav_m(kStopLat, kStopLng + east(30), bent[1][0], bent[1][1]), 22.5, 0.01);

    // A spacing that is not a positive number gives nothing rather than a loop without end.
    for (double s : {0.0, -35.0, std::nan(""), double(INFINITY)}) EXPECT_TRUE(_sample(line, s).empty()) << s;
}

TEST(StreetStops, WhichRoadsGetStopsAndTheirNames) {
    const std::vector<LatLng> line = {{kStopLat, kStopLng}, {kStopLat, kStopLng + east(100)}};
    struct Case {
        const char* what;
        int detail;
        std::string name, place;
        std::optional<std::string> street;  // nothing: no stops
    };
    const Case cases[] = {
        {"detail below the list", -1, "A", "", std::nullopt},
        {"detail past the list", 18, "A", "", std::nullopt},
        {"primary", kPrimary, "A", "", std::nullopt},
        {"footway", kFootway, "A", "", std::nullopt},
        {"residential, named", kResidential, "Moi Road", "Kapsoya", "Moi Road"},
        {"service, unnamed in an area", kService, "", "Kapsoya", "Road near Kapsoya"},
        {"unnamed without an area name", kResidential, "", "", "Unnamed road"},
    };
    for (const auto& c : cases) {
        PackBuilder b;
        b.road(c.detail, c.name, line);
        const auto out = stops_of(b, 500, c.place);
        if (!c.street) {
            EXPECT_TRUE(out.stops.empty()) << c.what;
            EXPECT_EQ(out.metres, 0.0) << c.what;
            continue;
        }
        ASSERT_EQ(out.stops.size(), 3u) << c.what;
        for (const auto& s : out.stops) EXPECT_EQ(s.street, *c.street) << c.what;
    }
    // No road at all, and a cap of 0.
    EXPECT_TRUE(stops_of(PackBuilder{}, 500).stops.empty());
    PackBuilder b;
    b.road(kResidential, "A", line);
    const auto none = stops_of(b, 500, "", 0);
    EXPECT_TRUE(none.stops.empty());
    EXPECT_EQ(none.metres, 0.0);
}

TEST(StreetStops, TheCircleTheCellsAndTheCap) {
    // A sample exactly on the radius counts; the next one out does not.
    PackBuilder on;
    on.road(kResidential, "A", {{kStopLat, kStopLng + east(10)}, {kStopLat, kStopLng + east(300)}});
    const auto samples = _sample(stored(on.pack, 0), SPACING_M);
    const double r = hav_m(kStopLat, kStopLng, samples[1][0], samples[1][1]);
    const auto inside = stops_of(on, r);
    ASSERT_EQ(inside.stops.size(), 2u);
    EXPECT_EQ(inside.stops[1].lat, core::round_half_even(samples[1][0], 6));
    EXPECT_EQ(inside.stops[1].lng, core::round_half_even(samples[1][1], 6));
    // One street with stops from the centre: the walk is the centre to the first and then along.
    EXPECT_NEAR(inside.metres, r, 1e-6);
    PackBuilder one;
    one.road(kResidential, "A", {{kStopLat, kStopLng + east(10)}, {kStopLat, kStopLng + east(40)}});
    const auto single = stops_of(one, 500);
    ASSERT_EQ(single.stops.size(), 1u);
    EXPECT_NEAR(single.metres, 27.5, 0.01);

    // A later street over the same ground loses every sample to the earlier one's cells; a street
    // one cell north keeps all of its own.
    PackBuilder cross;
    const std::vector<LatLng> main = {{kStopLat, kStopLng}, {kStopLat, kStopLng + east(200)}};
    cross.road(kResidential, "Main", main)
        .road(kResidential, "Copy", main)
        .road(kResidential, "North", {{kStopLat + kCell, kStopLng}, {kStopLat + kCell, kStopLng + east(200)}});
    const auto crossed = stops_of(cross, 1000);
    int main_stops = 0, copy_stops = 0, north_stops = 0;
    for (const auto& s : crossed.stops) {
        main_stops += s.street == "Main";
        copy_stops += s.street == "Copy";
        north_stops += s.street == "North";
    }
    EXPECT_EQ(main_stops, 6);
    EXPECT_EQ(copy_stops, 0);
    EXPECT_EQ(north_stops, 6);

    // The cap keeps the stops nearest the centre: the near end of a long street survives, a far
    // street drops out of the walk.
    PackBuilder capped;
    capped.road(kResidential, "Far", {{kStopLat + 600 / 110574.0, kStopLng}, {kStopLat + 600 / 110574.0, kStopLng + east(100)}})
        .road(kResidential, "Long", {{kStopLat, kStopLng}, {kStopLat, kStopLng + east(1000)}});
    const auto cut = stops_of(capped, 2000, "", 5);
    ASSERT_EQ(cut.stops.size(), 5u);
    for (std::size_t i = 0; i < cut.stops.size(); ++i) {
        EXPECT_EQ(cut.stops[i].street, "Long");
        EXPECT_NEAR(hav_m(kStopLat, kStopLng, cut.stops[i].lat, cut.stops[i].lng), 17.5 + 35.0 * i, 0.1) << i;
    }
}

TEST(StreetStops, TheWalkGoesStreetByStreetFromTheNearerEnd) {
    // "Back" is drawn from its far end towards the centre, so it is walked backwards; then the
    // walk jumps to the nearer end of "Next".
    PackBuilder b;
    b.road(kResidential, "Next", {{kStopLat + 200 / 110574.0, kStopLng + east(100)}, {kStopLat + 200 / 110574.0, kStopLng}})
        .road(kResidential, "Back", {{kStopLat, kStopLng + east(110)}, {kStopLat, kStopLng + east(5)}});
    const auto out = stops_of(b, 1000);
    ASSERT_EQ(out.stops.size(), 6u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.stops[i].street, "Back");
    for (int i = 3; i < 6; ++i) EXPECT_EQ(out.stops[i].street, "Next");
    // Walked from the centre outward: each Back stop farther than the one before.
    EXPECT_LT(out.stops[0].lng, out.stops[1].lng);
    EXPECT_LT(out.stops[1].lng, out.stops[2].lng);
    // Next is drawn east to west; its east end is nearer to where Back ended, so it runs as drawn.
    EXPECT_GT(out.stops[3].lng, out.stops[4].lng);

    // The length: every straight leg from the centre through the stops, on unrounded positions.
    const auto back = _sample(stored(b.pack, 1), SPACING_M);
    const auto next = _sample(stored(b.pack, 0), SPACING_M);
    std::vector<LatLng> walk = {{kStopLat, kStopLng}, back[2], back[1], back[0], next[0], next[1], next[2]};
    double metres = 0;
    for (std::size_t i = 1; i < walk.size(); ++i) metres += hav_m(walk[i - 1][0], walk[i - 1][1], walk[i][0], walk[i][1]);
    EXPECT_DOUBLE_EQ(out.metres, metres);
}

// ---- The nearest named road ------------------------------------------------------------------

using roads::testing_support::kX;
using roads::testing_support::kY;
using roads::testing_support::kZ;

struct StreetMap {
    TempDir dir;
    fs::path path = dir / "kenya.pmtiles";
    explicit StreetMap(std::vector<canvass::testing::MvtFeature> features, int zoom = kZ) {
        canvass::testing::PmtilesOptions o;
        o.max_zoom = zoom;
        const auto shift = kZ - zoom;
        canvass::testing::write_pmtiles(
            path, {{zoom, std::uint64_t(kX >> shift), std::uint64_t(kY >> shift), roads::testing_support::roads_tile(features)}},
            o);
    }
};

canvass::testing::MvtFeature named(std::int64_t px, std::int64_t y0, std::int64_t y1, std::string name) {
    canvass::testing::MvtProperties p{{"kind", std::string("minor_road")}, {"kind_detail", std::string("residential")}};
    if (!name.empty()) p.emplace_back("name", std::move(name));
    return roads::testing_support::road({{px, y0}, {px, y1}}, std::move(p));
}

// The longitude of tile column px as the pack stores it, and a latitude along the middle of the tile.
double lng_of(std::int64_t px) { return core::round_half_even(roads::testing_support::at(kX, kY, px, 2048).first, 6); }
double mid_lat() { return roads::testing_support::at(kX, kY, 2048, 2048).second; }

TEST(NearestStreet, ReachNamesAndTies) {
    StreetMap m({named(2048, 1000, 3000, "Moi Road")});
    const double lat = mid_lat(), kx = kx_at(lat);
    EXPECT_EQ(nearest_street(m.path, lat, lng_of(2048) + 40.5 / kx), "Moi Road");
    EXPECT_EQ(nearest_street(m.path, lat, lng_of(2048) + 41.01 / kx), std::nullopt);
    EXPECT_EQ(nearest_street(m.path, lat, lng_of(2048) + 60 / kx, 60), "Moi Road");

    // An unnamed road 2 m away gives way to a named one 30 m away; of two named roads equally near,
    // the earlier in the map wins.
    StreetMap near({named(2048, 1000, 3000, ""), named(2148, 1000, 3000, "Far Lane"), named(2148, 1500, 3500, "Twin Lane")});
    const double l0 = lng_of(2048), l1 = lng_of(2148);
    const double between = l0 + 2 / kx;
    ASSERT_NEAR((l1 - between) * kx, 30, 5);
    EXPECT_EQ(nearest_street(near.path, lat, between), "Far Lane");

    // A missing file, and a map without zoom 15: nothing.
    EXPECT_EQ(nearest_street(m.dir / "none.pmtiles", lat, lng_of(2048)), std::nullopt);
    StreetMap low({named(3072, 2500, 3500, "Moi Road")}, 14);  // right under the point
    EXPECT_EQ(nearest_street(low.path, lat, lng_of(2048)), std::nullopt);
}

}  // namespace
}  // namespace canvass::places
