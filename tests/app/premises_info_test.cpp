// GET /api/premises/info: which folder the two files come from and how each member is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::app {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using web::Json;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

const std::string kLink = R"({"station": {"name": "Kibra Primary", "code": "KB_01"}, "station_url": "https://kb-01.example", "app_url": "https://app.example"})";
const std::string kUpdate = R"({"current": "0.1.0", "latest": "0.2.0", "available": true, "checked_at": "x"})";

Json premises(const Json& station, const Json& url, const Json& update) {
    return Json{{"premises", true}, {"station", station}, {"canvasser_url", url}, {"update", update}};
}

TEST(PremisesInfo, FolderPrecedenceAndMissingFiles) {
    testing::TestApp t;
    testing::TempDir dir_folder, data_folder;
    write(dir_folder / "link.json", kLink);
    write(dir_folder / "update.json", kUpdate);
    write(data_folder / "link.json", R"({"station": {"name": "From data"}, "app_url": "https://d.example"})");
    write(t.dir() / "premises-data" / "update.json", R"({"current": "9", "available": 0})");
    const Json from_dir = premises("Kibra Primary", "https://kb-01.example",
                                   {{"current", "0.1.0"}, {"latest", "0.2.0"}, {"available", true}});

    const struct {
        const char* what;
        std::vector<ScopedEnv::Entry> env;
        Json expected;
    } cases[] = {
        {"not a premises station, files present", {{"PREMISES_MODE", std::nullopt}, {"PREMISES_DIR", dir_folder.path().string()}},
         {{"premises", false}}},
        {"empty mode counts as unset", {{"PREMISES_MODE", ""}, {"PREMISES_DIR", dir_folder.path().string()}},
         {{"premises", false}}},
        {"files from PREMISES_DIR", {{"PREMISES_MODE", "1"}, {"PREMISES_DIR", dir_folder.path().string()}}, from_dir},
        {"empty PREMISES_DATA falls back",
         {{"PREMISES_MODE", "1"}, {"PREMISES_DATA", ""}, {"PREMISES_DIR", dir_folder.path().string()}}, from_dir},
        {"PREMISES_DATA wins, both files from it",
         {{"PREMISES_MODE", "1"}, {"PREMISES_DATA", data_folder.path().string()}, {"PREMISES_DIR", dir_folder.path().string()}},
         premises("From data", "https://d.example", Json::object())},
        {"default folder in the program folder", {{"PREMISES_MODE", "1"}},
         premises(nullptr, nullptr, {{"current", "9"}, {"latest", nullptr}, {"available", false}})},
        {"no files at all", {{"PREMISES_MODE", "1"}, {"PREMISES_DIR", (dir_folder / "none").string()}},
         premises(nullptr, nullptr, Json::object())},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"PREMISES_DATA", std::nullopt}, {"PREMISES_DIR", std::nullopt}};
        for (const auto& [k, v] : c.env) env.set(k, v);
        auto r = t.client().get("/api/premises/info");
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.json(), c.expected) << c.what << ": " << r.body;
    }
}

TEST(PremisesInfo, HowEachMemberIsRead) {
    testing::TestApp t;
    testing::TempDir data;
    ScopedEnv env{{"PREMISES_MODE", "1"}, {"PREMISES_DATA", data.path().string()}};
    const struct {
        const char* what;
        std::string link;
        std::string update;
        Json station, url, update_member;
    } cases[] = {
        {"empty station_url gives app_url", R"({"station": {"name": "S"}, "station_url": "", "app_url": "https://a.example"})",
         "", "S", "https://a.example", Json::object()},
        {"failed update check", "{}", R"({"current": "0.1.0", "available": false, "error": "offline"})", nullptr, nullptr,
         {{"current", "0.1.0"}, {"latest", nullptr}, {"available", false}}},
        {"update as a list", "{}", "[1, 2]", nullptr, nullptr, Json::object()},
        {"damaged files", "{\"station\":", "{", nullptr, nullptr, Json::object()},
        {"station without name, empty station", R"({"station": {}, "app_url": null})", "", nullptr, nullptr, Json::object()},
        {"station not an object", R"({"station": "S1"})", "", nullptr, nullptr, Json::object()},
        {"link that is not an object", "[\"S\"]", "", nullptr, nullptr, Json::object()},
        {"available as a non-empty text", "{}", R"({"available": "yes"})", nullptr, nullptr,
         {{"current", nullptr}, {"latest", nullptr}, {"available", true}}},
    };
    for (const auto& c : cases) {
        fs::remove(data / "link.json");
        fs::remove(data / "update.json");
        if (!c.link.empty()) write(data / "link.json", c.link);
        if (!c.update.empty()) write(data / "update.json", c.update);
        auto r = t.client().get("/api/premises/info");
        EXPECT_EQ(r.json(), premises(c.station, c.url, c.update_member)) << c.what << ": " << r.body;
    }
}

}  // namespace
}  // namespace canvass::app
