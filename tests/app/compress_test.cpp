// The shell's after-hooks on a real application: which answers are gzip-compressed, and the
// isolation headers on every answer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "app/shell_hooks.h"
#include "web/app.h"
#include "web/test_client.h"

namespace canvass::app {
namespace {

using web::Response;

// The tests send requests through an in-process client to small applications and check what the
// after-request hooks did to the answers. In the first test one route builds its answer from a
// shared variable, which the loop sets before each request. The body generator gives the same text
// for the same size, so the expected body is built again and compared with what the client
// received, decompressed first where needed. The second test registers both hooks and looks at the
// headers of a normal page and of a path without a route.
std::string inflate_gzip(const std::string& in) {
    z_stream zs{};
    // 31 is 15 + 16: the largest window, 32 KiB, plus the flag that accepts a gzip wrapper only. A
    // zlib or raw deflate stream would fail.
    EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
    // inflate is called once, so the whole text must fit in this 1 MiB. A longer one would not
    // reach Z_STREAM_END.
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    // For gzip this result also means that the checksum and length at the end of the stream
    // matched.
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u);  // one member, nothing after it
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// Each piece holds the offset at which it starts, and the last one is cut to give exactly n bytes:
// body_of(20) is {"door": 0} followed by a space and {"door":. The cut text need not be valid
// JSON, as the hook goes by the content type.
std::string body_of(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "{\"door\": " + std::to_string(s.size()) + "} ";
    s.resize(n);
    return s;
}

// What the view answers for the next request.
struct Answer {
    // The defaults describe an answer that is compressed for a gzip client, so a case that changes
    // one field tests that field alone.
    int status = 200;
    std::string content_type = "application/json";
    std::size_t size = 2000;
    std::optional<std::string> content_encoding = std::nullopt;  // every member has its default, so that
    std::optional<std::string> vary = std::nullopt;              // a case names only those that differ
    bool streamed = false;
};

// The size limit includes 1024 itself. The client's header is searched for "gzip" as a
// case-sensitive substring, so "x-gzip" counts and "GZIP" does not.
TEST(CompressHook, CompressesOnlyLargeJsonAndHtmlOkAnswersForGzipClients) {
    struct Case {
        const char* what;
        Answer answer;
        std::vector<std::string> accept;  // Accept-Encoding lines
        bool compressed;
    } cases[] = {
        {"json of 1024 bytes", {.size = 1024}, {"gzip, deflate"}, true},
        {"json of 1023 bytes", {.size = 1023}, {"gzip, deflate"}, false},
        {"no Accept-Encoding", {}, {}, false},
        {"deflate and br only", {}, {"deflate, br"}, false},
        {"gzip in capitals", {}, {"GZIP"}, false},
        {"gzip as a substring", {}, {"x-gzip"}, true},
        {"status 201", {.status = 201}, {"gzip"}, false},
        {"status 400", {.status = 400}, {"gzip"}, false},
        {"status 404", {.status = 404}, {"gzip"}, false},
        {"already encoded", {.content_encoding = "identity"}, {"gzip"}, false},
        {"html with charset", {.content_type = "text/html; charset=utf-8"}, {"gzip"}, true},
        {"plain text", {.content_type = "text/plain; charset=utf-8"}, {"gzip"}, false},
        {"css", {.content_type = "text/css"}, {"gzip"}, false},
        {"png", {.content_type = "image/png"}, {"gzip"}, false},
        {"json streamed from a file", {.streamed = true}, {"gzip"}, false},
        {"existing Vary", {.vary = "Origin"}, {"gzip"}, true},
        {"gzip on a second line", {}, {"deflate", "gzip"}, true},
    };

    Answer next;
    web::App app;
    // The view holds a reference to next, so next must outlive app and is declared before it.
    app.route("/r", {"GET"}, [&next](web::Request&) {
        Response r = Response::text(next.status, body_of(next.size), next.content_type);
        if (next.content_encoding) r.headers.set("Content-Encoding", *next.content_encoding);
        if (next.vary) r.headers.add("Vary", *next.vary);
        if (next.streamed) {
            // The declared size stays at 2000, above the limit, so it is the file body that keeps
            // this answer uncompressed.
            r.body.clear();
            r.file = web::FileBody{"/dev/null", 0, next.size, nullptr};  // no descriptor: the transport opens the path
        }
        return r;
    });
    app.after_request(_compress);
    web::TestClient client(app);

    for (const auto& c : cases) {
        next = c.answer;
        web::HeaderList headers;
        // Each entry becomes a header line of its own, so {"deflate", "gzip"} sends
        // Accept-Encoding twice.
        for (const auto& line : c.accept) headers.emplace_back("Accept-Encoding", line);
        auto r = client.get("/r", headers);
        EXPECT_EQ(r.status, c.answer.status) << c.what;
        if (!c.compressed) {
            // Both sides are optional: "identity" must survive in the already encoded case, and
            // the header must be absent in the others.
            EXPECT_EQ(r.header("Content-Encoding"), c.answer.content_encoding) << c.what;
            // An answer left alone gains no Vary line.
            EXPECT_EQ(r.headers.get_all("Vary").size(), c.answer.vary ? 1u : 0u) << c.what;
            if (!c.answer.streamed) {
                EXPECT_EQ(r.body, body_of(c.answer.size)) << c.what;
            }
            continue;
        }
        EXPECT_EQ(r.header("Content-Encoding"), "gzip") << c.what;
        EXPECT_EQ(r.header("Content-Type"), c.answer.content_type) << c.what;
        auto vary = r.headers.get_all("Vary");
        // back() and front() on an empty vector are undefined, so the case must stop here.
        ASSERT_FALSE(vary.empty()) << c.what;
        // The hook adds its line after one the view has set: with "Origin" there, the list is
        // "Origin", then "Accept-Encoding".
        EXPECT_EQ(vary.back(), "Accept-Encoding") << c.what;
        if (c.answer.vary) {
            EXPECT_EQ(vary.front(), *c.answer.vary) << c.what;
        }
        EXPECT_LT(r.body.size(), c.answer.size) << c.what;
        EXPECT_EQ(inflate_gzip(r.body), body_of(c.answer.size)) << c.what;
    }
}

TEST(IsolateHook, MarksEveryAnswerIncludingErrors) {
    web::App app;
    app.route("/page", {"GET"}, [](web::Request&) {
        Response r = Response::text(200, std::string(3000, 'h'), "text/html; charset=utf-8");
        // A weaker value set by the view, which the hook must replace and not merely add to.
        r.headers.set("Cross-Origin-Opener-Policy", "unsafe-none");
        return r;
    });
    // Registered as the start-up does: compression first, isolation after it (so it runs first).
    app.after_request(_compress);
    app.after_request(_isolate);
    web::TestClient client(app);

    // No route matches /missing, so the application makes that answer itself, and the hook must
    // reach it too.
    for (const char* target : {"/page", "/missing"}) {
        auto r = client.get(target, {{"Accept-Encoding", "gzip"}});
        // All lines are compared, so an "unsafe-none" left beside "same-origin" would fail.
        EXPECT_EQ(r.headers.get_all("Cross-Origin-Opener-Policy"), std::vector<std::string>{"same-origin"}) << target;
        EXPECT_EQ(r.header("Cross-Origin-Embedder-Policy"), "credentialless") << target;
    }
    EXPECT_EQ(client.get("/page", {{"Accept-Encoding", "gzip"}}).header("Content-Encoding"), "gzip");
}

}  // namespace
}  // namespace canvass::app
