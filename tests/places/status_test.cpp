// GET /api/places/status through the real application: who may ask, no map file, each state of
// the index and of this process's build record, a build in another process; asking never builds.
#include <gtest/gtest.h>

#include <fstream>

#include "core/settings.h"
#include "places/build.h"
#include "places/index.h"
#include "places_app.h"
#include "places_fixture.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using canvass::testing::ScopedEnv;
using canvass::testing::set_session;
using canvass::testing::sign_in;
using canvass::testing::TestApp;

TEST(PlacesStatus, SignInAndNoMapFile) {
    PlacesApp a;
    auto r = a.t.client().get("/api/places/status");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), (web::Json{{"error", "Sign in required"}}));
    set_session(a.t.client(), {{"role", "canvasser"}, {"user_id", nullptr}});
    EXPECT_EQ(a.t.client().get("/api/places/status").status, 403);

    // Any signed-in user may ask, whatever the role.
    set_session(a.t.client(), {{"role", "supervisor"}, {"user_id", 0}});
    EXPECT_EQ(a.status(), (web::Json{{"available", false}, {"reason", "no offline map file on the server (see MAPS.md)"}}));
}

TEST(PlacesStatus, EachStateOfTheIndexAndTheBuild) {
    PlacesApp a;
    sign_in(a.t.client(), {.user_id = 7, .role = "canvasser"});
    a.write_places_map();
    const web::Json missing = {{"available", true}, {"index", "missing"}, {"places", 0}, {"building", false},
                               {"progress", {0, 0}}, {"error", ""}};
    EXPECT_EQ(a.status(), missing);
    EXPECT_EQ(a.status(), missing);  // asking never starts a build
    EXPECT_EQ(a.places().snapshot().state, "idle");
    EXPECT_FALSE(fs::exists(index_path(a.tiles)));

    ASSERT_TRUE(start_background_build(a.places(), a.map, a.tiles));
    a.places().wait_for_build();
    auto s = a.status();
    EXPECT_EQ(s["index"], "ready");
    EXPECT_EQ(s["places"], 2);
    EXPECT_EQ(s["building"], false);

    a.write_places_map(1700000500);
    s = a.status();
    EXPECT_EQ(s["index"], "stale");
    EXPECT_EQ(s["places"], 2);

    // Another process building: only its lock file shows.
    std::ofstream(lock_path(index_path(a.tiles))).close();
    EXPECT_EQ(a.status()["building"], true);
    fs::remove(lock_path(index_path(a.tiles)));

    // This process's record, as the build thread leaves it.
    a.places().set_record({"building", 500, 1200, ""});
    s = a.status();
    EXPECT_EQ(s["building"], true);
    EXPECT_EQ(s["progress"], (web::Json{500, 1200}));
    a.places().set_error("gzip_error: a tile does not inflate");
    s = a.status();
    EXPECT_EQ(s["building"], false);
    EXPECT_EQ(s["error"], "gzip_error: a tile does not inflate");
    EXPECT_EQ(s["progress"], (web::Json{500, 1200}));

    // A damaged index counts as missing.
    fs::remove(index_path(a.tiles));
    std::ofstream(index_path(a.tiles)) << "garbage, not an index";
    EXPECT_EQ(a.status()["index"], "missing");
}

TEST(PlacesStatus, AreasPerDayIsReadWhenTheModuleLoads) {
    EXPECT_EQ(PlacesApp("12").places().settings.MAX_PER_DAY, 12);
    EXPECT_EQ(PlacesApp("").places().settings.MAX_PER_DAY, 5);
    EXPECT_THROW({ PlacesApp stops("abc"); }, core::SettingError);
}

}  // namespace
}  // namespace canvass::places
