// The whole application on a test folder whose map files live in tiles/ (MAP_TILES_DIR), with
// AREAS_PER_DAY as a test gives it, for the tests of the place routes.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "places/build.h"
#include "places_fixture.h"
#include "support/scoped_env.h"
#include "support/test_app.h"

namespace canvass::places::testing_support {

namespace fs = std::filesystem;
using canvass::testing::ScopedEnv;
using canvass::testing::TestApp;

struct PlacesApp {
    ScopedEnv env;
    TestApp t;
    fs::path tiles, map;
    explicit PlacesApp(std::optional<std::string> areas_per_day = std::nullopt) : t(TestApp::Options{.load = false}) {
        tiles = t.dir() / "tiles";
        map = tiles / "kenya.pmtiles";
        env.set("MAP_TILES_DIR", tiles.string());
        env.unset("MAP_VECTOR_FILE");
        env.unset("DB_DIR");
        env.set("AREAS_PER_DAY", areas_per_day);
        t.load();
    }
    Places& places() { return t.context().state<Places>(); }
    web::Json status() {
        auto r = t.client().get("/api/places/status");
        EXPECT_EQ(r.status, 200);
        return r.json();
    }
    void write_places_map(time_t mtime = 1700000000) {
        const auto [x0, y0] = kNairobi;
        write_map(map,
                  {{kZ, std::uint64_t(x0), std::uint64_t(y0),
                    places_tile({place({9, 9}, {{"name", text("Runda")}}), place({99, 9}, {{"name", text("Muthaiga")}})})}},
                  bounds_of(x0, y0, x0, y0), mtime);
    }
};

}  // namespace canvass::places::testing_support
