// premises.env and station.json: reading what a person may have typed, writing safely.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/settings.h"
#include "station/settings_files.h"
#include "station_fixture.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using station::EnvMap;

// Exercises the settings code over a temporary station folder that a StationFixture makes:
// reading, rewriting and applying the env file, replacing a private file, reading the info file,
// and working out folder paths. parsed puts raw text in env_file and returns what read_env makes
// of it, so tests use it both to check parsing and to seed a file before write_env or apply_env
// runs. What counts afterwards is the bytes on disk, the file mode or the process environment, not
// only return values.
std::vector<std::pair<std::string, std::string>> parsed(const StationFixture& fx, const std::string& text) {
    fs::create_directories(fx.s.f.data);
    // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before
    // read_env opens it on the next line.
    std::ofstream(fx.s.f.env_file, std::ios::binary) << text;
    return station::read_env(fx.s.f.env_file).items();
}

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(StationSettings, ReadsWhatAPersonTyped) {
    StationFixture fx;
    struct Case {
        std::string text;
        Items expected;
    };
    // The split is at the first equals sign, so A=b=c gives A the value b=c, and a line without
    // one is ignored. Quotes and a trailing # stay in the value. A repeated key keeps its first
    // place but takes its last value: A=1, B=2, A=3 reads as A=3, then B=2.
    const Case cases[] = {
        {"  KEY  =  value  \n", {{"KEY", "value"}}},
        {"A=b=c\nno equals sign\n", {{"A", "b=c"}}},
        {"Q=\"quoted\" # kept\n", {{"Q", "\"quoted\" # kept"}}},
        {"A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
        {"# comment\n\n  # indented comment\nEMPTY=\n", {{"EMPTY", ""}}},
        {"WIN=dows\r\nX=y\r\n", {{"WIN", "dows"}, {"X", "y"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(fx, c.text), c.expected) << c.text;
    // A missing file reads as no settings; it is not an error.
    fs::remove(fx.s.f.env_file);
    EXPECT_TRUE(station::read_env(fx.s.f.env_file).items().empty());
}

TEST(StationSettings, RewriteKeepsOrderDropsEmptiesAndRestoresTheHeader) {
    StationFixture fx;
    auto env = station::read_env(fx.s.f.env_file);
    // Called only to put the file on disk. Reading it back already merges A=1 and A=2 into one
    // entry in the place of the first.
    parsed(fx, "# mine\nPORT=9000\nA=1\nGONE=\nA=2\n");
    env = station::read_env(fx.s.f.env_file);
    env.set("NEW", "x");
    station::write_env(fx.s.f, env);
    // The person's own comment gives way to the fixed header, GONE disappears because its value is
    // empty, and NEW lands last because it was set last.
    EXPECT_EQ(*core::read_file(fx.s.f.env_file),
              "# Settings for this polling-station computer. Written by station install; safe to edit, then restart "
              "the app.\n# Keep this file private: it holds the key that signs people in.\nPORT=9000\nA=2\nNEW=x\n");
}

TEST(StationSettings, RefusesUnsafeSettingsBeforeWriting) {
    StationFixture fx;
    EnvMap good;
    good.set("A", "1");
    station::write_env(fx.s.f, good);
    const auto before = core::read_file(fx.s.f.env_file);
    // Two bad names, then three bad values. A line feed would start a second setting, INJECTED=1,
    // on the next read. The NUL case passes its length, because a string built from the bare
    // literal would end at the NUL.
    for (const auto& [key, value] : Items{{"BAD KEY", "1"}, {"1ST", "1"}, {"X", "a\nINJECTED=1"}, {"Y", "a\rb"},
                                          {"Z", std::string("a\0b", 3)}}) {
        // Starts from a map that write_env has accepted, so the one added entry is the sole reason
        // for a refusal.
        EnvMap env = good;
        env.set(key, value);
        try {
            station::write_env(fx.s.f, env);
            ADD_FAILURE() << "accepted " << key;
        } catch (const std::runtime_error& e) {
            // The message has to name the key, so that the operator can find the bad line.
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
        }
        EXPECT_EQ(core::read_file(fx.s.f.env_file), before);
    }
}

TEST(StationSettings, ApplyLetsTheEnvironmentWinAndSkipsBadNames) {
    StationFixture fx;
    parsed(fx, "CANVASS_T_SET=file\nCANVASS_T_EMPTY=file\nCANVASS_T_NEW=file\nBAD-NAME=x\n");
    // Three states of a variable: set, set but empty, and absent. Empty counts as set, so only the
    // absent one takes the file's value.
    ScopedEnv env{{"CANVASS_T_SET", "process"}, {"CANVASS_T_EMPTY", ""}, {"CANVASS_T_NEW", std::nullopt}};
    station::apply_env(fx.s.f);
    EXPECT_EQ(core::env_get("CANVASS_T_SET"), "process");
    EXPECT_EQ(core::env_get("CANVASS_T_EMPTY"), "");
    EXPECT_EQ(core::env_get("CANVASS_T_NEW"), "file");
    EXPECT_EQ(core::env_get("BAD-NAME"), std::nullopt);
}

TEST(StationSettings, PrivateFilesEndOwnerOnlyAndAreNeverSeenHalfWritten) {
    StationFixture fx;
    const auto path = fx.s.f.data / "deep" / "file.txt";
    fs::create_directories(path.parent_path());
    // The file exists beforehand with mode 0644. Opening an existing file ignores the mode
    // argument, so overwriting it in place would leave it readable by others.
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0644);
    station::write_private(path, "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Each text is one repeated letter, so a short read or a mixture of the two equals neither.
    const std::string a(200000, 'a'), b(200000, 'b');
    // The long text must be in place before the reader starts, or the earlier "new" would be
    // counted as torn.
    station::write_private(path, a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto text = core::read_file(path);
            if (text && *text != a && *text != b) ++torn;
        }
    });
    // Even rounds write b and odd rounds write a. The file starts as a, so each write changes the
    // content.
    for (int i = 0; i < 200; ++i) station::write_private(path, i % 2 ? a : b);
    // The reader loops until it sees this flag, so it must be set before join or the test would
    // hang.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST(StationSettings, InfoIsAnObjectOrEmpty) {
    StationFixture fx;
    fs::create_directories(fx.s.f.data);
    // Broken JSON and valid JSON of another kind both come back as an empty object, so a caller
    // can look up keys without checking the type first.
    for (const char* text : {"not json", "[1, 2]", "\"text\""}) {
        std::ofstream(fx.s.f.info_file) << text;
        EXPECT_EQ(station::info(fx.s.f), nlohmann::json::object()) << text;
    }
    std::ofstream(fx.s.f.info_file) << R"({"name": "A", "port": 9000})";
    EXPECT_EQ(station::info(fx.s.f)["port"], 9000);
}

}  // namespace
}  // namespace canvass::testing

namespace canvass::testing {
namespace {

// A relative folder is joined to the starting folder: rel/data from /home/op becomes
// /home/op/rel/data. Unset and empty both mean premises-data beside the executable. The database
// and the premises folder stay beside the executable wherever the data goes.
TEST(StationFolders, DataFolderIsFixedOnceAgainstTheStartingFolder) {
    const struct {
        std::optional<std::string> premises_dir;
        std::string data;
    } cases[] = {
        {std::nullopt, "/opt/station/premises-data"},
        {std::string(""), "/opt/station/premises-data"},
        {std::string("/srv/data"), "/srv/data"},
        {std::string("rel/data"), "/home/op/rel/data"},
    };
    for (const auto& c : cases) {
        const auto f = station::Folders::for_executable("/opt/station/station", c.premises_dir, "/home/op");
        EXPECT_EQ(f.data, c.data);
        EXPECT_EQ(f.env_file, std::filesystem::path(c.data) / "premises.env");
        EXPECT_EQ(f.db, "/opt/station/canvassing.db");
        EXPECT_EQ(f.here, "/opt/station/premises");
    }
}

}  // namespace
}  // namespace canvass::testing
