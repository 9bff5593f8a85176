// The page and asset routes as one table: what each sends and the cache headers it sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"
#include "support/test_app.h"

namespace canvass::app {
namespace {

namespace fs = std::filesystem;

// The bytes a response would put on the wire, streamed bodies included.
std::string body_of(const web::Response& r) {
    if (!r.file) return r.body;
    std::ifstream in(r.file->path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(r.file->offset));
    std::string out(r.file->length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

struct PageRoutes : ::testing::Test {
    testing::TestApp t;
    void SetUp() override {
        fs::create_directories(t.dir() / "static" / "a");
        std::ofstream(t.dir() / "static" / "a" / "b.css") << "p { color: green; }\n";
    }
    std::string file(const std::string& rel) { return *core::read_file(t.dir() / rel); }
};

TEST_F(PageRoutes, EachRouteSendsItsFileWithItsCacheHeaders) {
    const std::string day = "public, max-age=86400";
    const struct {
        const char* path;
        const char* file;
        std::string cache;
        const char* content_type;
    } cases[] = {
        {"/", "index.html", "no-cache", "text/html"},
        {"/sw.js", "sw.js", "no-cache", "text/javascript"},
        {"/localstore.js", "localstore.js", "no-cache", "text/javascript"},
        {"/vendor/turso/libsql-client.js", "vendor/turso/libsql-client.js", day, "text/javascript"},
        {"/livemap.js", "livemap.js", "no-cache", "text/javascript"},
        {"/drive3d.js", "drive3d.js", "no-cache", "text/javascript"},
        {"/i18n.js", "i18n.js", "no-cache", "text/javascript"},
        {"/roadgraph.js", "roadgraph.js", "no-cache", "text/javascript"},
        {"/maps.js", "maps.js", "no-cache", "text/javascript"},
        {"/vendor/maps/style-light.json", "vendor/maps/style-light.json", day, "application/json"},
        {"/vendor/maps/style-dark.json", "vendor/maps/style-dark.json", day, "application/json"},
        {"/install-id.js", "install-id.js", "no-cache", "text/javascript"},
        {"/manifest.json", "manifest.json", "no-cache", "application/json"},
        {"/icon.svg", "icon.svg", "no-cache", "image/svg+xml"},
        {"/icon-180.png", "icon-180.png", "no-cache", "image/png"},
        {"/icon-192.png", "icon-192.png", "no-cache", "image/png"},
        {"/icon-512.png", "icon-512.png", "no-cache", "image/png"},
        {"/anchor", "anchor.html", "no-cache", "text/html"},
        {"/hq", "hq.html", "no-cache", "text/html"},
        {"/ops", "ops.html", "no-cache", "text/html"},
        {"/static/a/b.css", "static/a/b.css", "no-cache", "text/css"},
        {"/static/app.css", "static/app.css", "no-cache", "text/css"},
    };
    for (const auto& c : cases) {
        auto r = t.client().get(c.path, {{"Accept-Encoding", "gzip"}});
        ASSERT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(body_of(r), file(c.file)) << c.path;
        EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.path;
        EXPECT_EQ(r.mimetype(), c.content_type) << c.path;
        EXPECT_FALSE(r.headers.has("Content-Encoding")) << c.path;  // files stream, never compressed
        EXPECT_EQ(r.headers.has("Service-Worker-Allowed"), std::string(c.path) == "/sw.js") << c.path;
    }
    EXPECT_EQ(t.client().get("/sw.js").header("Service-Worker-Allowed"), "/");
}

TEST_F(PageRoutes, RefusedAndMissingNamesAnswer404) {
    const struct {
        const char* path;
        bool empty_body;
    } cases[] = {
        {"/icon-100.png", true},
        {"/icon-0.png", true},
        {"/icon-99999999999999999.png", true},
        {"/icon-18446744073709551616.png", true},  // past 64 bits
        {"/icon-big.png", false},
        {"/vendor/turso/../index.html", false},
        {"/vendor/maps/../../index.html", false},
        {"/static/../index.html", false},
        {"/static/a/../../index.html", false},
        {"/static/a", false},  // a folder, not a file
        {"/static/missing.css", false},
        {"/vendor/maps/style-blue.json", false},
    };
    for (const auto& c : cases) {
        auto r = t.client().get(c.path);
        EXPECT_EQ(r.status, 404) << c.path;
        if (c.empty_body) {
            EXPECT_EQ(body_of(r), "") << c.path;
        }
    }
}

TEST_F(PageRoutes, MissingFileGetsNoRouteHeaders) {
    fs::remove(t.dir() / "sw.js");
    fs::remove(t.dir() / "icon-192.png");
    auto r = t.client().get("/sw.js");
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.headers.has("Service-Worker-Allowed"));
    EXPECT_EQ(t.client().get("/icon-192.png").status, 404);
}

TEST_F(PageRoutes, ReplacedFileIsServedAtTheNextRequest) {
    EXPECT_EQ(body_of(t.client().get("/hq")), file("hq.html"));
    std::ofstream(t.dir() / "hq.html", std::ios::trunc) << "<!doctype html><title>new</title>";
    EXPECT_EQ(body_of(t.client().get("/hq")), "<!doctype html><title>new</title>");
}

}  // namespace
}  // namespace canvass::app
