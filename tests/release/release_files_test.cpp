// The station folder's RELEASE-FILES.json, as the build writes it (cmake/WriteReleaseFiles.cmake):
// it names only files the folder holds, so a build of some of the programs lists only those.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace canvass::release {
namespace {

namespace fs = std::filesystem;

// Runs the cmake script as a separate process on a small folder and compares the JSON it leaves
// there with a literal list. Two runs with a program added in between show that the list follows
// the folder's contents.
TEST(ReleaseFilesList, NamesTheProgramsTheFolderHoldsInOrder) {
    testing::TempDir dir;
    const fs::path station = dir / "station";
    fs::create_directories(station);
    // Deliberately unsorted, since the result must be sorted. These paths are listed although the
    // test never creates them; presence decides only about the names in PROGRAMS.
    std::ofstream(dir / "files.txt") << "premises/starter.db\nindex.html\nvendor/maps/style-light.json\n";
    auto write_list = [&] {
        const auto r = testing::run_program(
            CANVASS_CMAKE_COMMAND, {"-DSTATION_DIR=" + station.string(), "-DFILES_LIST=" + (dir / "files.txt").string(),
                                    "-DPROGRAMS=hq-server,canvass-admin,station",
                                    "-P", std::string(CANVASS_SOURCE_DIR) + "/cmake/WriteReleaseFiles.cmake"});
        EXPECT_EQ(r.status, 0) << r.err;
        // A missing list parses as JSON null, so the comparison fails with a readable message
        // instead of a parse error.
        return nlohmann::json::parse(core::read_file(station / "RELEASE-FILES.json").value_or("null"));
    };
    std::ofstream(station / "station") << "program";
    EXPECT_EQ(write_list(), nlohmann::json::parse(
                                R"({"files": ["index.html", "premises/starter.db", "station", "vendor/maps/style-light.json"]})"));
    // The second run must replace the first list and not name RELEASE-FILES.json itself. hq-server
    // never exists here, so it stays out both times.
    std::ofstream(station / "canvass-admin") << "program";
    EXPECT_EQ(write_list()["files"],
              nlohmann::json::parse(
                  R"(["canvass-admin", "index.html", "premises/starter.db", "station", "vendor/maps/style-light.json"])"));
}

}  // namespace
}  // namespace canvass::release
