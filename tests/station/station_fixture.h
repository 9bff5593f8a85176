// A station value over a temporary station folder for in-process tests: captured console,
// recording platform and runner, a fake clock.
#pragma once
#include <filesystem>
#include <sstream>
#include <string>

#include "station/station.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace canvass::testing {

struct StationFixture {
    TempDir dir{"canvass-station-unit"};
    std::ostringstream out, err;
    std::istringstream in;
    station::Console console{out, err, in, false};
    FakePlatform platform;
    FakeRunner runner;
    FakeClock clock;
    station::Station s{station::Folders::for_executable(dir.path() / "station", std::nullopt, dir.path()),
                       console, platform, runner, clock, {}, {}};

    explicit StationFixture(const std::string& input = "") : in(input) {
        std::filesystem::create_directories(s.f.here);
    }
    // Copies the build's starter database in as canvassing.db.
    void with_starter_db() const {
        std::filesystem::copy_file(std::filesystem::path(CANVASS_STATION_DIR) / "premises" / "starter.db", s.f.db);
    }
};

}  // namespace canvass::testing
