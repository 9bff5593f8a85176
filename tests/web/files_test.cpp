// File responses through the application, in process: names that leave the folder, conditional
// answers, byte ranges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "web/app.h"
#include "web/files.h"
#include "web/test_client.h"

namespace canvass::web {
namespace {

// Gives each test its own folders, app and client. Three routes lead to send_file over the same
// root: one with default options, one with an empty 404 body, and one with a fixed type and cache
// lifetime.
class FileResponses : public ::testing::Test {
protected:
    FileResponses() {
        // The range tests rest on this size: 100 bytes, so the last valid offset is 99.
        write("hello.txt", std::string(100, 'x'));
        write("page.html", "<p>hi</p>");
        write("empty.bin", "");
        std::filesystem::create_directories(dir.path() / "sub");
        write("sub/b.css", "b{}");
        std::filesystem::create_directories(dir.path() / "adir");
        // A real file in another folder, so a 404 for its absolute path means the name was
        // refused, not that nothing was there.
        std::ofstream(outside.path() / "secret.txt") << "secret";
        std::filesystem::path root = dir.path();
        // The root is captured by value, so the handler keeps its own copy of the path.
        app.route("/files/<path:name>", {"GET"}, [root](Request& req) {
            return send_file(req, root, req.view_args.at("name"));
        });
        FileOptions quiet;
        quiet.empty_404 = true;
        app.route("/quiet/<path:name>", {"GET"}, [root, quiet](Request& req) {
            return send_file(req, root, req.view_args.at("name"), quiet);
        });
        // Unlike the path rules above, this one takes a single segment. The options are set inside
        // the handler and replace what the extension and the defaults would give.
        app.route("/tile/<name>", {"GET"}, [root](Request& req) {
            FileOptions tile;
            tile.content_type = "application/octet-stream";
            tile.cache_control = "public, max-age=86400";
            return send_file(req, root, req.view_args.at("name"), tile);
        });
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // request asks for it. Binary mode keeps the byte count as given.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
    }

    // Members are built in this order before the constructor body runs: the folders exist when
    // files are written, and the app exists when the client is built on it. The routes are added
    // after the client, which still reaches them because it works on this same app.
    testing::TempDir dir{"files-test"};
    testing::TempDir outside{"files-outside"};
    App app;
    TestClient client{app};
};

TEST_F(FileResponses, WholeFileCarriesTypeTagDateAndStreamsFromDisk) {
    auto r = client.get("/files/hello.txt");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    auto etag = r.header("ETag").value_or("");
    // More than two characters means there is something between the quotes.
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_TRUE(r.header("Last-Modified").value_or("").ends_with(" GMT"));
    // The answer names a stretch of the file and leaves the body empty. ASSERT stops the test
    // here, because the lines below dereference the optional.
    ASSERT_TRUE(r.file.has_value());
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.file->path, dir.path() / "hello.txt");
    EXPECT_EQ(r.file->offset, 0u);
    EXPECT_EQ(r.file->length, 100u);

    auto sub = client.get("/files/sub/b.css");
    EXPECT_EQ(sub.status, 200);
    EXPECT_EQ(sub.header("Content-Type"), "text/css; charset=utf-8");

    auto tile = client.get("/tile/page.html");
    // The extension alone would give text/html; the route's option wins.
    EXPECT_EQ(tile.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(tile.header("Cache-Control"), "public, max-age=86400");
}

TEST_F(FileResponses, NamesOutsideTheFolderOrNotRegularFilesAre404) {
    // These names climb out with dot segments, hold an empty or single-dot segment, are absolute,
    // or lead to a directory or to nothing. Absolute names matter because joining one to a root
    // with the filesystem slash operator drops the root. Even /files/./hello.txt, which would
    // resolve to a file inside the folder, is refused.
    for (std::string target : std::vector<std::string>{"/files/../secret.txt", "/files/sub/../../secret.txt", "/files/%2Fetc%2Fpasswd",
                               "/files/sub//b.css", "/files/./hello.txt", "/files/adir", "/files/missing.txt",
                               "/files/" + (outside.path() / "secret.txt").string()}) {
        auto r = client.get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_FALSE(r.file.has_value()) << target;
        EXPECT_FALSE(r.error().empty()) << target;
    }
    // Same refusal, but empty_404 leaves out the error text that the other route sends.
    auto quiet = client.get("/quiet/../secret.txt");
    EXPECT_EQ(quiet.status, 404);
    EXPECT_TRUE(quiet.body.empty());
}

TEST_F(FileResponses, ConditionalRequestsAnswer304) {
    // The validators come from a real answer, so the cases hold whatever form the tag takes.
    auto first = client.get("/files/hello.txt");
    auto etag = *first.header("ETag");
    auto modified = *first.header("Last-Modified");
    // If-None-Match may be a list, a weak tag or a star; one match anywhere in it gives 304, and
    // the W/ prefix does not prevent a match. A date that cannot be parsed is ignored, so the file
    // is sent.
    struct Case {
        HeaderList headers;
        int status;
    } cases[] = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "\"other\", W/" + etag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
        {{{"If-Modified-Since", "not a date"}}, 200},
        // A tag that does not match wins over a date that would.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
    };
    for (const auto& c : cases) {
        auto r = client.get("/files/hello.txt", c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
        if (c.status == 304) {
            EXPECT_FALSE(r.file.has_value());
            EXPECT_TRUE(r.body.empty());
            // A 304 has no content but repeats the tag, so the client knows which copy is
            // confirmed.
            EXPECT_EQ(r.header("ETag"), etag);
        }
    }
}

TEST_F(FileResponses, ByteRanges) {
    // Both ends of a range are inclusive, so the length is last minus first plus one: 90 to 99 is
    // 10 bytes. An end past the file is cut to 99, so 95-200 gives 5 bytes, and a suffix longer
    // than the file gives all 100. A start at 100 or beyond, or a suffix of zero, selects no byte
    // and gives 416 with the size after the star.
    struct Case {
        std::string range;
        int status;
        std::uint64_t offset, length;
        std::string content_range;
    } cases[] = {
        {"bytes=0-9", 206, 0, 10, "bytes 0-9/100"},
        {"bytes=90-", 206, 90, 10, "bytes 90-99/100"},
        {"bytes=-10", 206, 90, 10, "bytes 90-99/100"},
        {"bytes=-500", 206, 0, 100, "bytes 0-99/100"},
        {"bytes=95-200", 206, 95, 5, "bytes 95-99/100"},
        {"bytes=99-99", 206, 99, 1, "bytes 99-99/100"},
        {"bytes=100-", 416, 0, 0, "bytes */100"},
        {"bytes=100-200", 416, 0, 0, "bytes */100"},
        {"bytes=-0", 416, 0, 0, "bytes */100"},
        // Ranges that cannot be read are ignored: the whole file.
        {"bytes=5-2", 200, 0, 100, ""},
        {"items=0-1", 200, 0, 100, ""},
        {"bytes=0-1,5-6", 200, 0, 100, ""},
        {"bytes=abc", 200, 0, 100, ""},
        {"bytes=0-99999999999999999999999", 200, 0, 100, ""},
        {"bytes=", 200, 0, 100, ""},
    };
    for (const auto& c : cases) {
        auto r = client.get("/files/hello.txt", {{"Range", c.range}});
        ASSERT_EQ(r.status, c.status) << c.range;
        // A whole-file answer has no Content-Range, which reads as the empty string in the table.
        EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << c.range;
        if (c.status == 416) {
            EXPECT_FALSE(r.file.has_value()) << c.range;
            EXPECT_FALSE(r.error().empty()) << c.range;
            // A 416 carries an error text and no file, so the offset checks below do not apply.
            continue;
        }
        ASSERT_TRUE(r.file.has_value()) << c.range;
        EXPECT_EQ(r.file->offset, c.offset) << c.range;
        EXPECT_EQ(r.file->length, c.length) << c.range;
    }
}

TEST_F(FileResponses, IfRangeSendsTheWholeFileWhenTheCopyIsStale) {
    auto etag = *client.get("/files/hello.txt").header("ETag");
    // The tag matches the current file, so the range is honoured; below, an outdated tag drops the
    // range, which keeps a client from joining parts of two different copies.
    auto fresh = client.get("/files/hello.txt", {{"Range", "bytes=0-9"}, {"If-Range", etag}});
    EXPECT_EQ(fresh.status, 206);
    auto stale = client.get("/files/hello.txt", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.file->length, 100u);
}

TEST_F(FileResponses, EmptyFileIgnoresRangeAndHeadKeepsHeaders) {
    // No byte range fits a file of length zero, yet the answer is a plain 200 with length 0 and
    // not a 416.
    auto empty = client.get("/files/empty.bin", {{"Range", "bytes=0-"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.content_length(), 0u);

    // HEAD goes through the same range handling as GET and reports the part it would have sent.
    auto head = client.head("/files/hello.txt", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-9/100");
}

// Each application keeps its own small files. A write through a shared mapping to a page written
// before leaves the file's times as they were, so what an application keeps can differ from the
// file under the same identity (as its entity tag does); another application has kept nothing of
// it and reads the file.
TEST_F(FileResponses, ApplicationsDoNotShareTheSmallFilesTheyKeep) {
    write("mapped.txt", "first");
    // A shared writable mapping needs a descriptor opened for both reading and writing.
    const int fd = ::open((dir.path() / "mapped.txt").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The length 5 is that of the word written above.
    auto* mapped = static_cast<char*>(::mmap(nullptr, 5, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(mapped, MAP_FAILED);
    // Returns the content held in memory with the answer. If there is none it returns the status
    // as text, so a failed comparison shows what came back.
    auto answer = [](TestClient& c) {
        const auto r = c.get("/files/mapped.txt");
        return r.file && r.file->bytes ? *r.file->bytes : "status " + std::to_string(r.status);
    };
    mapped[0] = 'F';  // the first write through the mapping moves the file's times
    // This request also makes the first app keep the content, before the next write changes the
    // file beneath it.
    EXPECT_EQ(answer(client), "First");
    mapped[1] = 'I';  // the page is written already: the times stay
    App other;
    const std::filesystem::path root = dir.path();
    other.route("/files/<path:name>", {"GET"}, [root](Request& req) { return send_file(req, root, req.view_args.at("name")); });
    TestClient other_client{other};
    // Both capitals show that the second app read the file itself; a copy shared with the first
    // would still say First.
    EXPECT_EQ(answer(other_client), "FIrst");
    ::munmap(mapped, 5);
    ::close(fd);
}

TEST(ContentTypes, FollowTheExtension) {
    // The extension is matched without case and taken from the last path component only, so
    // dir.html/file has none. A leading dot does not start an extension, and unknown or absent
    // ones give application/octet-stream.
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"sw.js", "text/javascript; charset=utf-8"},
        {"mod.mjs", "text/javascript; charset=utf-8"},
        {"style-light.json", "application/json"},
        {"app.webmanifest", "application/manifest+json"},
        {"icon-192.png", "image/png"},
        {"icon.svg", "image/svg+xml"},
        {"favicon.ico", "image/vnd.microsoft.icon"},
        {"photo.JPG", "image/jpeg"},
        {"font.woff2", "font/woff2"},
        {"kenya.pmtiles", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".hidden", "application/octet-stream"},
        {"dir.html/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace canvass::web
