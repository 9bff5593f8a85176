// The hq-server program itself: its list of settings (--help, the README, the code that reads
// them) and a first start in a folder without canvassing.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/hq_settings.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace canvass::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_program;

fs::path hq_server() { return fs::path(CANVASS_STATION_DIR) / "hq-server"; }

fs::path source_dir() { return CANVASS_SOURCE_DIR; }

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(HqServerProgram, HelpListsTheSettingsAndExitsZero) {
    const auto help = run_program(hq_server(), {"--help"}, {{"DATABASE_URL", std::nullopt}});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out, hq_server_help(8));
    EXPECT_EQ(help.err, "");
    for (const auto& s : hq_settings()) EXPECT_THAT(help.out, HasSubstr("\n  " + std::string(s.name) + "  ")) << s.name;
    EXPECT_THAT(help.out, HasSubstr("8 worker threads"));

    const auto bogus = run_program(hq_server(), {"--bogus"});
    EXPECT_EQ(bogus.status, 2);
    EXPECT_THAT(bogus.err, HasSubstr("--help lists them"));
}

// The README's table of settings is the same list, row for row: name, what it does, default.
TEST(HqServerProgram, ReadmeListsExactlyTheSettingsOfHelp) {
    const std::string readme = text_of(source_dir() / "README.md");
    const auto start = readme.find("\n## Running headquarters\n");
    ASSERT_NE(start, std::string::npos) << "README.md has no section \"Running headquarters\"";
    const auto end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    const std::regex row(R"(^\| `([A-Z][A-Z0-9_]*)` \| (.*) \| (.*) \|$)");
    std::vector<std::string> listed;
    for (std::string line; std::getline(section, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) listed.push_back(m[1].str() + " | " + m[2].str() + " | " + m[3].str());
    }
    std::vector<std::string> expected;
    for (const auto& s : hq_settings())
        expected.push_back(std::string(s.name) + " | " + std::string(s.line) + " | " + std::string(s.fallback));
    EXPECT_EQ(listed, expected);
}

// True when the line calls one of the readers of settings (core/settings.h and the modules' own
// wrappers around it). Plain searches: std::regex over every source line is slow under the
// sanitizers.
constexpr const char* kReaders[] = {"env_get(",          "env_peek(",     "getenv(",       "_int(",
                                    "positive_setting(", "ai_whole_setting(", "host_setting(", "setting_host(",
                                    "raster_source("};

bool calls_a_setting_reader(const std::string& line) {
    for (const char* r : kReaders)
        if (line.find(r) != std::string::npos) return true;
    for (auto at = line.find("setting_"); at != std::string::npos; at = line.find("setting_", at + 1)) {
        auto end = at + 8;
        while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
        if (end < line.size() && line[end] == '(') return true;
    }
    return false;
}

// The quoted names of three or more capitals, digits and underscores in the line.
std::vector<std::string> quoted_names(const std::string& line) {
    std::vector<std::string> out;
    for (auto open = line.find('"'); open != std::string::npos; open = line.find('"', open + 1)) {
        const auto close = line.find('"', open + 1);
        if (close == std::string::npos) break;
        const std::string text = line.substr(open + 1, close - open - 1);
        const bool caps = text.size() >= 3 && std::isupper(static_cast<unsigned char>(text[0])) &&
                          std::all_of(text.begin(), text.end(), [](char c) {
                              return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
                          });
        if (caps) out.push_back(text);
        open = close;
    }
    return out;
}

// Every setting that the headquarters service's code reads is in the list, and nothing else is:
// a new setting fails this test until --help and the README say what it does.
TEST(HqServerProgram, TheListHoldsEverySettingTheCodeReads) {
    std::set<std::string> read;
    for (const auto& entry : fs::recursive_directory_iterator(source_dir() / "src")) {
        const auto rel = fs::relative(entry.path(), source_dir() / "src").generic_string();
        // The station program's own commands and its release installer are not hq-server's.
        if (!entry.is_regular_file() || rel.starts_with("station/") || rel.starts_with("release/")) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        std::istringstream in(text_of(entry.path()));
        for (std::string line; std::getline(in, line);) {
            if (!calls_a_setting_reader(line)) continue;
            for (auto& n : quoted_names(line)) read.insert(std::move(n));
        }
    }
    std::set<std::string> listed;
    for (const auto& s : hq_settings()) listed.insert(std::string(s.name));
    for (const auto& n : read)
        EXPECT_TRUE(listed.count(n)) << n << " is read by the code: add it to src/app/hq_settings.cpp and the README's table";
    for (const auto& n : listed)
        EXPECT_TRUE(read.count(n)) << n << " is listed but no code reads it: take it out of the list and the README";
}

TEST(HqServerProgram, AFirstStartWithoutCanvassingDbSaysWhatToDoAndLeavesNothing) {
    testing::TempDir folder("canvass-hq-first");
    fs::copy_file(hq_server(), folder / "hq-server");
    const auto r = run_program(folder / "hq-server", {},
                               {{"DATABASE_URL", std::nullopt}, {"PORT", "0"}, {"SECRET_KEY", "k"}}, "", folder.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("There is no canvassing.db in " + folder.path().string() +
                                 ": copy premises/starter.db from that folder to " + (folder / "canvassing.db").string() +
                                 " and start again.\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);  // hq-server alone
}

}  // namespace
}  // namespace canvass::app
