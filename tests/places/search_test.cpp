// The place search: scoring of index rows, the index search with its fallback, the streets around
// the person, and GET /api/places/search through the real application (landmarks, index and
// streets in that order, the index missing, stale or absent, no map file).
#include <gtest/gtest.h>

#include <fstream>

#include "../roads/roads_fixture.h"
#include "core/numbers.h"
#include "core/url.h"
#include "places/index.h"
#include "places/search.h"
#include "places_app.h"
#include "roads/landmarks.h"
#include "support/sessions.h"
#include "support/temp_dir.h"

namespace canvass::places {
namespace {

using namespace testing_support;
using canvass::testing::sign_in;
using canvass::testing::TempDir;
using roads::testing_support::kX;
using roads::testing_support::kY;

struct Row {
    std::string name, kind, detail;
    double lat, lng, weight;
};

// An index written by hand, rows in the order given, recorded as built from a file of `mtime`.
void write_index(const fs::path& path, const std::vector<Row>& rows, std::int64_t mtime = 1700000000) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    auto db = sql::Db::open(path);
    db.execute_script(
        "CREATE TABLE places(id INTEGER PRIMARY KEY, name TEXT, norm TEXT, kind TEXT, detail TEXT, lat REAL, lng REAL, "
        "weight REAL);CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);");
    for (const auto& r : rows) {
        db.execute("INSERT INTO places(name,norm,kind,detail,lat,lng,weight) VALUES(?,?,?,?,?,?,?)",
                   {r.name, norm(r.name), r.kind, r.detail, r.lat, r.lng, r.weight});
    }
    db.execute("INSERT INTO meta VALUES('source_mtime',?)", {std::to_string(mtime)});
    db.commit();
}

std::vector<std::string> names(const std::vector<web::Json>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m["name"].get<std::string>());
    return out;
}
std::vector<std::string> names(const web::Json& results) {
    std::vector<std::string> out;
    for (const auto& m : results) out.push_back(m["name"].get<std::string>() + "/" + m["source"].get<std::string>());
    return out;
}

constexpr double kLat = -1.2921, kLng = 36.8219;
// Degrees of latitude for `km` kilometres north.
double north_km(double km) { return km * 1000 / (hav_m(0, 0, 1, 0)); }

TEST(PlaceSearch, ScoringOfIndexRows) {
    const std::vector<IndexRow> rows = {
        {"Market", "market", "village", "", kLat, kLng, 0},
        {"Market Square", "market square", "locality", "square", kLat, kLng, 0},
        {"Old Market", "old market", "village", "", kLat, kLng, 0},
        {"Supermarket", "supermarket", "village", "", kLat, kLng, 0},
    };
    auto scored = _rank(rows, "market", {"market"}, std::nullopt);
    ASSERT_EQ(scored.size(), 4u);
    EXPECT_EQ(scored[0].score, 100);
    EXPECT_EQ(scored[1].score, 80);
    EXPECT_EQ(scored[2].score, 60);
    EXPECT_EQ(scored[3].score, 30);
    EXPECT_EQ(scored[1].match["kind"], "square");  // the detail when there is one
    EXPECT_EQ(scored[0].match["kind"], "village");

    // Weight added, 0.3 a kilometre taken off up to 25.
    const std::vector<IndexRow> far = {{"Kapsoya", "kapsoya", "village", "", kLat + north_km(10), kLng, 6},
                                       {"Kapsoya", "kapsoya", "village", "", kLat + north_km(200), kLng, 6}};
    scored = _rank(far, "kapsoya", {"kapsoya"}, Hint{kLat, kLng});
    EXPECT_NEAR(scored[0].score, 103, 1e-9);
    EXPECT_NEAR(scored[1].score, 81, 1e-9);
    EXPECT_EQ(scored[0].match["lat"], core::round_half_even(kLat + north_km(10), 5));
}

TEST(PlaceSearch, IndexSearchAndItsFallback) {
    TempDir dir;
    const fs::path db = dir / "places.db";
    write_index(db, {
                        {"Supermarket", "village", "", kLat, kLng, 5},
                        {"Old Market", "village", "", kLat, kLng, 5},
                        {"Market Square", "village", "", kLat, kLng, 5},
                        {"Market", "village", "", kLat, kLng, 5},
                        // Equal scores: the nearer first; past 83 km the cut makes them equal again.
                        {"Baraka Far", "village", "", kLat + north_km(200), kLng, 5},
                        {"Baraka Farther", "village", "", kLat + north_km(100), kLng, 5},
                        {"Baraka Near", "village", "", kLat + north_km(1), kLng, 5},
                        {"Moiben Centre", "village", "", kLat, kLng, 5},
                        {"Moiben Centre", "town", "", kLat, kLng, 5},
                        {"Kapsoya Estate", "suburb", "", kLat + 0.01, kLng, 6},
                        {"Ngara", "suburb", "", kLat, kLng, 6},
                    });
    struct Case {
        const char* what;
        std::string q;
        std::optional<Hint> hint;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"base scores", "market", std::nullopt, {"Market", "Market Square", "Old Market", "Supermarket"}},
        {"distance on equal scores", "baraka", Hint{kLat, kLng}, {"Baraka Near", "Baraka Far", "Baraka Farther"}},
        {"no hint: table order", "baraka", std::nullopt, {"Baraka Far", "Baraka Farther", "Baraka Near"}},
        {"parts merged once", "Moiben, Kapsoya", std::nullopt, {"Kapsoya Estate", "Moiben Centre"}},
        {"slash and semicolon", "Kapsoya;/Moiben", std::nullopt, {"Kapsoya Estate", "Moiben Centre"}},
        {"words without a comma", "Kapsoya Moiben", std::nullopt, {"Kapsoya Estate", "Moiben Centre"}},
        {"a two-letter word is dropped", "Ng Moiben", std::nullopt, {"Moiben Centre"}},
        {"one word that matches nothing", "Zanzibar", std::nullopt, {}},
        {"one letter", "m", std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(search_index(db, c.q, c.hint)), c.expected) << c.what;

    // The match kept of a place found twice is the first one; the limit cuts the list.
    const auto merged = search_index(db, "Moiben, Kapsoya");
    EXPECT_EQ(merged[1]["kind"], "village");
    EXPECT_EQ(search_index(db, "market", std::nullopt, 2).size(), 2u);
    EXPECT_THROW(search_index(dir / "none.db", "market"), sql::Error);
}

// ---- Streets ---------------------------------------------------------------------------------

canvass::testing::MvtFeature street(std::vector<canvass::testing::MvtPoint> pts, std::string name,
                                    std::string detail = "residential") {
    canvass::testing::MvtProperties p{{"kind", std::string("minor_road")}, {"kind_detail", std::move(detail)}};
    if (!name.empty()) p.emplace_back("name", std::move(name));
    return roads::testing_support::road(std::move(pts), std::move(p));
}

// A map with the streets in tile (kX, kY) at zoom 15, its bounds that one tile.
void write_street_map(const fs::path& path, std::vector<canvass::testing::MvtFeature> features,
                      time_t mtime = 1700000000) {
    write_map(path, {{15, std::uint64_t(kX), std::uint64_t(kY), roads::testing_support::roads_tile(std::move(features))}},
              bounds_of(kX, kY, kX, kY, 15), mtime);
}

// The middle of the tile: where the person stands.
Hint middle() {
    const auto [lng, lat] = roads::testing_support::at(kX, kY, 2048, 2048);
    return {lat, lng};
}

std::vector<canvass::testing::MvtFeature> moiben_streets() {
    return {street({{2300, 1000}, {2300, 3000}}, "Moiben Road"),  // the farther piece first
            street({{2100, 1000}, {2100, 3000}}, "Moiben Road"),
            street({{1000, 2000}, {1500, 2000}}, "Kapsoya Lane"),
            street({{1000, 2500}, {1500, 2500}}, "")};
}

TEST(PlaceSearch, StreetsAroundThePerson) {
    TempDir dir;
    const fs::path map = dir / "kenya.pmtiles";
    write_street_map(map, moiben_streets());
    const Hint h = middle();

    const auto found = search_streets(map, "moiben r", h);
    ASSERT_EQ(found.size(), 1u);
    // One match per name, at the nearer road's point nearest to the person.
    const double near_lng = core::round_half_even(roads::testing_support::at(kX, kY, 2100, 2048).first, 6);
    EXPECT_EQ(found[0]["lng"], core::round_half_even(near_lng, 5));
    EXPECT_EQ(found[0]["lat"], core::round_half_even(h.first, 5));
    EXPECT_EQ(found[0]["kind"], "street");
    EXPECT_EQ(found[0]["source"], "street");

    EXPECT_TRUE(search_streets(map, "road moiben", h).empty());  // one piece of the name, in order
    EXPECT_TRUE(search_streets(map, "mo", h).empty());           // streets need 3 letters
    EXPECT_TRUE(search_streets(map, "moiben", std::nullopt).empty());
    EXPECT_EQ(names(search_streets(map, "a", h)).size(), 0u);
    EXPECT_EQ(names(search_streets(map, "oad", h)), (std::vector<std::string>{"Moiben Road"}));
    EXPECT_EQ(names(search_streets(map, "lan", h)), (std::vector<std::string>{"Kapsoya Lane"}));
    // A file that cannot be read gives no streets and no error.
    EXPECT_TRUE(search_streets(dir / "none.pmtiles", "moiben", h).empty());
    std::ofstream(dir / "bad.pmtiles") << std::string(200, 'x');
    EXPECT_TRUE(search_streets(dir / "bad.pmtiles", "moiben", h).empty());
}

// ---- The route -------------------------------------------------------------------------------

void add_landmark(const fs::path& db_path, const std::string& name, const std::string& kind, double lat, double lng) {
    auto db = sql::Db::open(db_path);
    roads::landmarks::ensure(db);
    db.execute("INSERT INTO landmarks(name,norm,kind,lat,lng) VALUES(?,?,?,?,?)", {name, norm(name), kind, lat, lng});
    db.commit();
}

std::string exact(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

struct SearchApp : PlacesApp {
    SearchApp() { sign_in(t.client(), {.user_id = 7, .role = "canvasser"}); }
    web::Json search(const std::string& q, std::optional<std::string> lat = std::nullopt,
                     std::optional<std::string> lng = std::nullopt) {
        std::string target = "/api/places/search?q=" + core::percent_encode(q);
        if (lat) target += "&lat=" + core::percent_encode(*lat);
        if (lng) target += "&lng=" + core::percent_encode(*lng);
        auto r = t.client().get(target);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    web::Json search_here(const std::string& q) {
        const auto [lat, lng] = middle();
        return search(q, exact(lat), exact(lng));
    }
};

TEST(PlaceSearchRoute, ShortQueriesAndNoMapFile) {
    SearchApp a;
    a.t.client().clear_cookies();
    EXPECT_EQ(a.t.client().get("/api/places/search?q=moiben").status, 403);
    sign_in(a.t.client(), {.user_id = 7, .role = "canvasser"});

    const web::Json note = {{"available", true}, {"results", web::Json::array()}, {"note", "Type at least 2 letters."}};
    EXPECT_EQ(a.search("a"), note);
    EXPECT_EQ(a.search("!?"), note);
    EXPECT_EQ(a.search(""), note);

    // No map file: landmarks alone, or the reason.
    EXPECT_EQ(a.search("moiben"), (web::Json{{"available", false},
                                             {"results", web::Json::array()},
                                             {"reason", "no offline map file on the server (see MAPS.md)"}}));
    add_landmark(a.t.db_path(), "Moiben Primary", "school", kLat, kLng);
    add_landmark(a.t.db_path(), std::string(60, 'x'), "nonsense", kLat, kLng);
    const auto r = a.search("moiben");
    EXPECT_EQ(r, (web::Json{{"available", true},
                            {"results",
                             {{{"name", "Moiben Primary"},
                               {"kind", "School"},
                               {"lat", kLat},
                               {"lng", kLng},
                               {"source", "landmark"}}}},
                            {"index", "missing"},
                            {"building", false},
                            {"progress", {0, 0}}}));
    // Trimmed, then cut to 60 characters: the 61st letter is never searched.
    const auto cut = a.search("   " + std::string(60, 'x') + "y  ");
    ASSERT_EQ(cut["results"].size(), 1u);
    EXPECT_EQ(cut["results"][0]["kind"], "Other place");
    EXPECT_EQ(a.places().snapshot().state, "idle");  // no build without a map file
}

TEST(PlaceSearchRoute, SourcesInOrderAndTheIndexState) {
    SearchApp a;
    write_street_map(a.map, moiben_streets());

    // Index missing: the build starts; landmarks and streets meanwhile.
    add_landmark(a.t.db_path(), "Kapsoya Lane", "market", kLat, kLng);
    auto r = a.search_here("kapsoya");
    EXPECT_EQ(r["index"], "missing");
    EXPECT_EQ(r["building"], true);
    EXPECT_EQ(names(r["results"]), (std::vector<std::string>{"Kapsoya Lane/landmark"}));  // the street of its name left out
    a.places().wait_for_build();
    EXPECT_EQ(a.search_here("kapsoya")["index"], "ready");

    // An index of the map as it is: ready, nothing started.
    write_index(index_path(a.tiles), {{"Moiben Centre", "village", "", kLat, kLng, 6}, {"Moiben", "ward", "", kLat, kLng, 4}});
    r = a.search_here("moiben");
    EXPECT_EQ(r["index"], "ready");
    EXPECT_EQ(r["building"], false);
    EXPECT_EQ(names(r["results"]), (std::vector<std::string>{"Moiben/place", "Moiben Centre/place", "Moiben Road/street"}));

    // No hint, half a hint or one out of range: no streets, the index unscored by distance.
    for (const auto& [lat, lng] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, std::nullopt}, {"-1.29", std::nullopt}, {"91", "36.82"}, {"abc", "36.82"}}) {
        EXPECT_EQ(names(a.search("moiben", lat, lng)["results"]),
                  (std::vector<std::string>{"Moiben/place", "Moiben Centre/place"}));
    }
    // Two letters: landmarks and index, no streets.
    EXPECT_EQ(names(a.search_here("mo")["results"]), (std::vector<std::string>{"Moiben Centre/place", "Moiben/place"}));

    // More than 10: five landmarks, then the index, and the cut falls on the later sources.
    std::vector<Row> many;
    for (int i = 0; i < 9; ++i) {
        add_landmark(a.t.db_path(), "Moiben Shop " + std::to_string(i), "shop", kLat, kLng);
        many.push_back({"Moiben Place " + std::to_string(i), "village", "", kLat, kLng, 1});
    }
    write_index(index_path(a.tiles), many);
    r = a.search_here("moiben");
    ASSERT_EQ(r["results"].size(), 10u);
    EXPECT_EQ(names(r["results"]), (std::vector<std::string>{
                                       "Moiben Shop 0/landmark", "Moiben Shop 1/landmark", "Moiben Shop 2/landmark",
                                       "Moiben Shop 3/landmark", "Moiben Shop 4/landmark", "Moiben Place 0/place",
                                       "Moiben Place 1/place", "Moiben Place 2/place", "Moiben Place 3/place",
                                       "Moiben Place 4/place"}));

    // A newer map file: the stale index is still searched while the build runs.
    write_street_map(a.map, moiben_streets(), 1700000900);
    r = a.search("moiben place 1");
    EXPECT_EQ(r["index"], "stale");
    EXPECT_EQ(r["building"], true);
    EXPECT_EQ(names(r["results"]), (std::vector<std::string>{"Moiben Place 1/place"}));
    a.places().wait_for_build();
}

}  // namespace
}  // namespace canvass::places
