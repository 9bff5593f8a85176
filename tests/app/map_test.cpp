// Locating and vetting the map file, the map configuration, and the map file over a socket.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/map_file.h"
#include "core/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "web/server.h"

namespace canvass::app {
namespace {

namespace fs = std::filesystem;
using runtime::_vector_file;
using testing::ScopedEnv;
using testing::TempDir;

const std::initializer_list<ScopedEnv::Entry> kNoMapSettings = {
    {"MAP_TILES_DIR", std::nullopt},     {"DB_DIR", std::nullopt},          {"MAP_VECTOR_FILE", std::nullopt},
    {"MAP_TILE_CORS", std::nullopt},     {"MAP_STYLE", std::nullopt},       {"MAP_ROAD_TILES", std::nullopt},
    {"MAP_ROAD_ATTRIBUTION", std::nullopt}, {"MAP_SAT_TILES", std::nullopt}, {"MAP_SAT_ATTRIBUTION", std::nullopt},
};

// A file of `size` bytes beginning with `magic`, the rest a counting pattern.
void write_map(const fs::path& path, std::size_t size, const std::string& magic = "PMTiles") {
    fs::create_directories(path.parent_path());
    std::string bytes = magic.substr(0, std::min(magic.size(), size));
    while (bytes.size() < size) bytes.push_back(static_cast<char>(bytes.size() % 251));
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void set_mtime(const fs::path& path, time_t t) {
    utimbuf times{t, t};
    ::utime(path.c_str(), &times);
}

TEST(VectorFile, SizeMagicAndNameChecks) {
    ScopedEnv env(kNoMapSettings);
    const struct {
        const char* what;
        std::size_t size;
        std::string magic;
        std::string name;
        bool found;
    } cases[] = {
        {"127 bytes is a whole header", 127, "PMTiles", "kenya.pmtiles", true},
        {"126 bytes is too short", 126, "PMTiles", "kenya.pmtiles", false},
        {"capital magic", 4096, "PMTILES", "kenya.pmtiles", false},
        {"other magic", 4096, "SQLite ", "kenya.pmtiles", false},
        {"capital extension", 4096, "PMTiles", "kenya.PMTILES", false},
        {"no extension", 4096, "PMTiles", "kenya", false},
    };
    for (const auto& c : cases) {
        TempDir program;
        env.set("MAP_VECTOR_FILE", c.name);
        write_map(program / "data" / "tiles" / c.name, c.size, c.magic);
        set_mtime(program / "data" / "tiles" / c.name, 1700000000);
        const auto vf = _vector_file(program.path());
        ASSERT_EQ(vf.has_value(), c.found) << c.what;
        if (vf) {
            EXPECT_EQ(vf->name, c.name);
            EXPECT_EQ(vf->path, program / "data" / "tiles" / c.name);
            EXPECT_EQ(vf->version, 1700000000);
        }
    }
}

TEST(VectorFile, FolderFallbacksAndFolderPartOfTheNameDropped) {
    TempDir program, tiles, db_dir, elsewhere;
    write_map(tiles / "kenya.pmtiles", 200);
    write_map(db_dir / "tiles" / "kenya.pmtiles", 200);
    write_map(program / "data" / "tiles" / "kenya.pmtiles", 200);
    write_map(elsewhere / "other.pmtiles", 200);
    write_map(tiles / "other.pmtiles", 200);

    ScopedEnv env(kNoMapSettings);
    EXPECT_EQ(_vector_file(program.path())->path, program / "data" / "tiles" / "kenya.pmtiles");
    env.set("DB_DIR", db_dir.path().string());
    EXPECT_EQ(_vector_file(program.path())->path, db_dir / "tiles" / "kenya.pmtiles");
    env.set("MAP_TILES_DIR", "");  // empty counts as unset
    EXPECT_EQ(_vector_file(program.path())->path, db_dir / "tiles" / "kenya.pmtiles");
    env.set("MAP_TILES_DIR", tiles.path().string());
    EXPECT_EQ(_vector_file(program.path())->path, tiles / "kenya.pmtiles");
    env.set("MAP_VECTOR_FILE", (elsewhere / "other.pmtiles").string());
    EXPECT_EQ(_vector_file(program.path())->path, tiles / "other.pmtiles");
    env.set("MAP_TILES_DIR", (tiles / "no-such-folder").string());
    EXPECT_FALSE(_vector_file(program.path()).has_value());
}

// A named pipe (or anything else that is not a regular file) under the map file's name is no map
// file, and looking at it never waits for a writer.
TEST(VectorFile, NamedPipeIsNoMapFileAndNeverBlocks) {
    ScopedEnv env(kNoMapSettings);
    testing::TestApp t;
    const auto tiles = t.dir() / "data" / "tiles";
    fs::create_directories(tiles);
    ASSERT_EQ(::mkfifo((tiles / "kenya.pmtiles").c_str(), 0600), 0);
    fs::create_directories(tiles / "dir.pmtiles");
    auto looked = std::async(std::launch::async, [&] { return _vector_file(t.dir()); });
    if (looked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "looking at the map file waits on the named pipe";
        Fd writer{::open((tiles / "kenya.pmtiles").c_str(), O_WRONLY | O_NONBLOCK)};  // lets the open return
    }
    EXPECT_FALSE(looked.get().has_value());
    env.set("MAP_VECTOR_FILE", "dir.pmtiles");
    EXPECT_FALSE(_vector_file(t.dir()).has_value());
    env.unset("MAP_VECTOR_FILE");
    auto r = t.client().get("/api/map-config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["vector"], (web::Json{{"available", false}}));
}

TEST(MapConfig, AnswersBySettings) {
    testing::TestApp t;
    write_map(t.dir() / "data" / "tiles" / "kenya.pmtiles", 300);
    set_mtime(t.dir() / "data" / "tiles" / "kenya.pmtiles", 1712345678);
    const auto vector_with = [](const char* theme) {
        return web::Json{{"available", true}, {"url", "/tiles/kenya.pmtiles"}, {"version", "1712345678"},
                         {"theme", theme}, {"style", std::string("/vendor/maps/style-") + theme + ".json"}};
    };
    const struct {
        std::vector<ScopedEnv::Entry> env;
        web::Json expected;
    } cases[] = {
        {{}, {{"cors", true}, {"road", web::Json::object()}, {"sat", web::Json::object()}, {"vector", vector_with("light")}}},
        {{{"MAP_TILE_CORS", "0"}, {"MAP_STYLE", "DARK"}},
         {{"cors", false}, {"road", web::Json::object()}, {"sat", web::Json::object()}, {"vector", vector_with("dark")}}},
        {{{"MAP_TILE_CORS", "false"}, {"MAP_STYLE", " dark"}},
         {{"cors", true}, {"road", web::Json::object()}, {"sat", web::Json::object()}, {"vector", vector_with("light")}}},
        {{{"MAP_STYLE", "blue"}, {"MAP_ROAD_TILES", ""}, {"MAP_ROAD_ATTRIBUTION", ""}},
         {{"cors", true}, {"road", {{"attribution", ""}}}, {"sat", web::Json::object()}, {"vector", vector_with("light")}}},
        {{{"MAP_STYLE", ""}, {"MAP_SAT_TILES", "https://sat.example/{z}/{x}/{y}.jpg"}, {"MAP_ROAD_TILES", "https://r.example/{z}"},
          {"MAP_ROAD_ATTRIBUTION", "© roads"}},
         {{"cors", true},
          {"road", {{"url", "https://r.example/{z}"}, {"attribution", "© roads"}}},
          {"sat", {{"url", "https://sat.example/{z}/{x}/{y}.jpg"}}},
          {"vector", vector_with("light")}}},
        {{{"MAP_VECTOR_FILE", "missing.pmtiles"}},
         {{"cors", true}, {"road", web::Json::object()}, {"sat", web::Json::object()}, {"vector", {{"available", false}}}}},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kNoMapSettings);
        for (const auto& [k, v] : c.env) env.set(k, v);
        auto r = t.client().get("/api/map-config");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Cache-Control"), "no-cache");
        EXPECT_EQ(r.json(), c.expected) << r.body;
    }
}

TEST(MapTiles, RangeReadOverASocket) {
    ScopedEnv env(kNoMapSettings);
    testing::TestApp t;
    write_map(t.dir() / "data" / "tiles" / "kenya.pmtiles", 1000);
    std::ofstream(t.dir() / "data" / "tiles" / "notes.txt") << "not a map";
    const std::string whole = *core::read_file(t.dir() / "data" / "tiles" / "kenya.pmtiles");

    web::Server server(t.app());
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    httplib::Client client("127.0.0.1", port);

    auto r = client.Get("/tiles/kenya.pmtiles", {{"Range", "bytes=0-126"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, whole.substr(0, 127));
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 0-126/1000");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache");

    auto notes = client.Get("/tiles/notes.txt");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->status, 404);
    EXPECT_EQ(notes->body, "");
    auto missing = client.Get("/tiles/other.pmtiles");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    server.stop();
}

// The map file cut short, then rewritten in place (as cp onto it does), between requests: each
// answer is of the file as it is then, and a range asked of the old file's tag gets the new
// file whole. (A file cut short while it is being sent ends the connection; the transport's
// tests show that.)
TEST(MapTiles, FileCutShortOrRewrittenInPlaceBetweenRequests) {
    ScopedEnv env(kNoMapSettings);
    testing::TestApp t;
    const fs::path map = t.dir() / "data" / "tiles" / "kenya.pmtiles";
    write_map(map, 1000);
    set_mtime(map, 1700000000);
    web::Server server(t.app());
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    httplib::Client client("127.0.0.1", port);

    auto before = client.Get("/tiles/kenya.pmtiles", {{"Range", "bytes=900-999"}});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 206);
    const std::string old_tag = before->get_header_value("ETag");

    fs::resize_file(map, 500);
    set_mtime(map, 1700000100);
    auto past_the_end = client.Get("/tiles/kenya.pmtiles", {{"Range", "bytes=900-999"}});
    ASSERT_TRUE(past_the_end);
    EXPECT_EQ(past_the_end->status, 416);
    EXPECT_EQ(past_the_end->get_header_value("Content-Range"), "bytes */500");
    auto cut = client.Get("/tiles/kenya.pmtiles");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 200);
    EXPECT_EQ(cut->body.size(), 500u);

    const std::string next = "PMTiles" + std::string(1993, 'n');
    std::ofstream(map, std::ios::binary | std::ios::trunc) << next;
    set_mtime(map, 1700000200);
    auto rewritten = client.Get("/tiles/kenya.pmtiles", {{"Range", "bytes=900-999"}, {"If-Range", old_tag}});
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->status, 200);
    EXPECT_EQ(rewritten->body, next);
    EXPECT_NE(rewritten->get_header_value("ETag"), old_tag);
    server.stop();
}

// The tiles folder follows MAP_TILES_DIR, then DB_DIR, at every request, and the file's name at
// every request too, though both are remembered between requests of one thread.
TEST(MapTiles, FolderAndNameFollowEachRequest) {
    ScopedEnv env(kNoMapSettings);
    testing::TestApp t;
    TempDir db_dir, tiles;
    const fs::path own = t.dir() / "data" / "tiles";
    write_map(own / "kenya.pmtiles", 1000);
    write_map(db_dir / "tiles" / "kenya.pmtiles", 1500);
    write_map(db_dir / "tiles" / "other.pmtiles", 1200);
    write_map(tiles / "kenya.pmtiles", 2000);
    struct Step {
        const char* what;
        std::vector<std::pair<std::string, std::optional<std::string>>> settings;
        std::string name;
        fs::path path;  // empty: answered 404
        std::uint64_t size;
    };
    const std::vector<Step> steps = {
        {"program folder", {}, "kenya.pmtiles", own / "kenya.pmtiles", 1000},
        {"DB_DIR", {{"DB_DIR", db_dir.path().string()}}, "kenya.pmtiles", db_dir / "tiles" / "kenya.pmtiles", 1500},
        {"MAP_TILES_DIR", {{"MAP_TILES_DIR", tiles.path().string()}}, "kenya.pmtiles", tiles / "kenya.pmtiles", 2000},
        {"a name missing there", {}, "other.pmtiles", {}, 0},
        {"empty MAP_TILES_DIR", {{"MAP_TILES_DIR", ""}}, "other.pmtiles", db_dir / "tiles" / "other.pmtiles", 1200},
        {"the first name again", {}, "kenya.pmtiles", db_dir / "tiles" / "kenya.pmtiles", 1500},
        {"DB_DIR unset", {{"DB_DIR", std::nullopt}}, "kenya.pmtiles", own / "kenya.pmtiles", 1000},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& [name, value] : step.settings) env.set(name, value);
        auto r = t.client().get("/tiles/" + step.name);
        if (step.path.empty()) {
            EXPECT_EQ(r.status, 404);
            EXPECT_FALSE(r.file.has_value());
            continue;
        }
        EXPECT_EQ(r.status, 200);
        ASSERT_TRUE(r.file.has_value());
        EXPECT_EQ(r.file->path, step.path);
        EXPECT_EQ(r.file->length, step.size);
    }
    // The same name and folder once more, the file replaced meanwhile: the new one is sent.
    write_map(own / "kenya.pmtiles", 700);
    auto r = t.client().get("/tiles/kenya.pmtiles");
    ASSERT_TRUE(r.file.has_value());
    EXPECT_EQ(r.file->length, 700u);
}

}  // namespace
}  // namespace canvass::app
