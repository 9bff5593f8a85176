// Install codes and the software download, through the whole application on real PostgreSQL.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

const std::string kCodes = "/api/v2/admin/premises/install-codes";

// Gives each test its own release folder with one file of each served kind. The folder is declared
// before the environment setting because members are built in that order and the setting needs the
// folder's path; both exist before SetUp runs.
struct InstallCodes : PremisesTest {
    testing::TempDir releases{"releases"};
    testing::ScopedEnv releases_env{{"STATION_RELEASES_DIR", releases.path().string()}};

    void SetUp() override {
        PremisesTest::SetUp();
        put("latest.json", R"({"version": "1.0"})");
        put("tallyvox-station-1.0.zip", "PK zip bytes");
        // The placeholder stands twice in this script, so a replacement that stopped at the first
        // would show.
        put("install.sh", "#!/bin/sh\nBASE=@@BASE@@\necho @@BASE@@/latest.json\n");
        put("install.ps1", "$base = '@@BASE@@'\n");
        // A directory under a name that the file name rule accepts, to prove that the route serves
        // regular files only.
        std::filesystem::create_directories(releases / "latest-dir.json");
    }
    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(releases / name, std::ios::binary) << bytes;
    }
    // Checks the status without stopping the test, so a failed request shows up here with its body
    // before later lines trip over missing fields.
    Json make(Json body) {
        auto r = admin.post(kCodes, body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    web::TestResponse fetch(const std::string& code, const std::string& name, web::TestClient* c = nullptr) {
        return (c ? *c : station).get("/dl/" + code + "/" + name);
    }
    // Reads the failure table directly at the application's own clock, so advancing that clock
    // also ages the failures seen here.
    std::size_t fails(const std::string& ip = "127.0.0.1") {
        return state()._DL_FAILS.count(ip, app.clock().now(), DL_WINDOW);
    }
    // The row is taken without a check, so the identifier must belong to a code that exists.
    sql::PgRow code_row(const std::string& tid) {
        return *pg().q1("SELECT * FROM premises_install_codes WHERE code_tid = $1", {tid});
    }
};

TEST_F(InstallCodes, MakingACodeChecksItsNameAndHoldsItsNumbers) {
    struct Refusal {
        Json body;
        std::string error;
    };
    const std::string name_error = "Give the code a name: the polling station it is for (letters, numbers, spaces).";
    const std::string number_error = "Days and downloads must be numbers.";
    // A label needs more than one character, cannot begin with a dash and cannot hold signs such
    // as # or a quote. A number given as text must be whole, so "1.5" is refused, although the
    // JSON number 2.9 is accepted further down.
    const std::vector<Refusal> refusals = {
        {Json::object(), name_error},
        {{{"label", "K"}}, name_error},
        {{{"label", "Kibra #1"}}, name_error},
        {{{"label", "-Kibra"}}, name_error},
        {{{"label", "K\"x"}}, name_error},
        {{{"label", "#"}, {"days", "abc"}}, name_error},  // the label is tested first
        {{{"label", "Kibra"}, {"days", "abc"}}, number_error},
        {{{"label", "Kibra"}, {"days", "1.5"}}, number_error},
        {{{"label", "Kibra"}, {"days", Json::array({1})}}, number_error},
        {{{"label", "Kibra"}, {"max_downloads", Json{{"n", 1}}}}, number_error},
        {Json::array({1}), "Send the request as a JSON object."},
    };
    for (const auto& r : refusals) {
        auto a = admin.post(kCodes, r.body);
        EXPECT_EQ(a.status, 400) << r.body.dump();
        EXPECT_EQ(a.error(), r.error) << r.body.dump();
    }
    ready(state());
    // None of the refusals may leave a row, so this is checked before the first code is made.
    EXPECT_EQ(count("premises_install_codes"), 0);

    struct Numbers {
        Json days, max;
        std::int64_t want_days, want_max;
    };
    // A missing, zero, false or empty value gives the defaults of 7 days and 5 downloads; anything
    // else is cut to a whole number and held within 1 to 30 days and 1 to 20 downloads. So 45 and
    // 50 become 30 and 20, -3 becomes 1, 2.9 becomes 2 and true counts as 1.
    const std::vector<Numbers> numbers = {
        {nullptr, nullptr, 7, 5}, {0, 0, 7, 5},     {45, 50, 30, 20},  {-3, -3, 1, 1},
        {" 12 ", "3", 12, 3},     {2.9, true, 2, 1}, {false, "", 7, 5},
    };
    for (const auto& n : numbers) {
        Json body{{"label", "Kibra North"}, {"station_code", " KIB \t 01 "}};
        // A null in the table means that the key is left out of the request.
        if (!n.days.is_null()) body["days"] = n.days;
        if (!n.max.is_null()) body["max_downloads"] = n.max;
        // The clock moves only when a test advances it, so the expiry can be compared exactly: 7
        // days is now + 604800 seconds.
        const double now = app.clock().now();
        const Json a = make(body);
        EXPECT_EQ(a["max_downloads"], n.want_max) << body.dump();
        EXPECT_EQ(a["expires_at"], _iso(now + static_cast<double>(n.want_days) * 86400)) << body.dump();
        const auto row = code_row(a["code_tid"]);
        EXPECT_EQ(row["max_downloads"], n.want_max);
        EXPECT_EQ(row["station_code"], "KIB 01");
    }

    // Six characters and 64 more make 70, and the label is cut to 60 rather than refused.
    const std::string long_label = std::string("Kibra ") + std::string(64, 'x');
    const Json a = make({{"label", long_label}});
    EXPECT_EQ(a["label"], long_label.substr(0, 60));
    const std::string code = a["code"], tid = a["code_tid"];
    ASSERT_EQ(code.size(), 24u);
    for (char c : code) EXPECT_NE(_ALPHA.find(c), std::string_view::npos);
    EXPECT_TRUE(_TID(tid));
    EXPECT_EQ(tid.substr(0, 6), "icode_");
    const auto row = code_row(tid);
    // Only the hash and the first four characters are stored, so the reply to this request is the
    // one place where the full code can be read. The hash is taken over the code as issued, with
    // "dl" standing where a join code has its request.
    EXPECT_EQ(row["code_hash"], core::sha256_hex("dl:" + code));
    EXPECT_EQ(row["prefix"], code.substr(0, 4));
    EXPECT_EQ(row["created_by"], kAdminTid);
    EXPECT_EQ(row["downloads"], 0);
    EXPECT_EQ(a["lines"]["mac_linux"],
              "curl -fsSL http://localhost/dl/" + code + "/install.sh | sh -s -- --name \"" + long_label.substr(0, 60) + "\"");
}

TEST_F(InstallCodes, TheBaseAddressComesFromAppHostOrAPlainRequestRoot) {
    {
        // The setting is trimmed and put in lower case, and its addresses are https even though
        // the station's request comes over http.
        testing::ScopedEnv host{{"APP_HOST", " HQ.Example.org "}};
        station.scheme = "http";
        const Json a = make({{"label", "Kibra"}});
        const std::string code = a["code"];
        EXPECT_EQ(a["lines"]["windows"], "& ([scriptblock]::Create((irm https://hq.example.org/dl/" + code +
                                             "/install.ps1))) -Name \"Kibra\"");
        auto script = fetch(code, "install.sh", &station);
        ASSERT_EQ(script.status, 200) << script.body;
        EXPECT_EQ(script.body, "#!/bin/sh\nBASE=https://hq.example.org/dl/" + code + "\necho https://hq.example.org/dl/" +
                                   code + "/latest.json\n");
        EXPECT_EQ(script.header("Content-Type"), "text/plain; charset=utf-8");
        // With APP_HOST set, a hostile Host header changes nothing.
        auto odd = station.get("/dl/" + code + "/install.ps1", {{"Host", "evil\";rm -rf /"}});
        ASSERT_EQ(odd.status, 200);
        EXPECT_EQ(odd.body, "$base = 'https://hq.example.org/dl/" + code + "'\n");
    }

    // The setting ended with the block above, so from here on the base address is built from the
    // scheme and Host of each request. The station client still has the http scheme it was given
    // there.
    const Json a = make({{"label", "Kibra"}});
    const std::string code = a["code"];
    auto own = station.get("/dl/" + code + "/install.sh", {{"Host", "10.0.0.5:8080"}});
    EXPECT_EQ(own.body, "#!/bin/sh\nBASE=http://10.0.0.5:8080/dl/" + code + "\necho http://10.0.0.5:8080/dl/" + code +
                            "/latest.json\n");

    // A Host that cannot stand in a shell line: no code is made, no script is served, nothing counts.
    for (const std::string host : {"hq\".example", "hq.example;id", "hq.example:80 x"}) {
        // The refusal comes before anything is stored, so the admin is told which setting to fill
        // in and no unusable code is left behind.
        auto made = admin.post(kCodes, Json{{"label", "Kibra"}}, {{"Host", host}});
        EXPECT_EQ(made.status, 400) << host;
        EXPECT_EQ(made.error(), "Set APP_HOST to headquarters' public host name, then make the code again.");
        auto script = station.get("/dl/" + code + "/install.sh", {{"Host", host}});
        EXPECT_EQ(script.status, 404) << host;
        EXPECT_EQ(script.body, "Not found");
        // The manifest holds no base address, so the same Host does not keep it from being served.
        EXPECT_EQ(station.get("/dl/" + code + "/latest.json", {{"Host", host}}).status, 200);
    }
    // One code was made inside the block and one after it; the three refused ones left no row.
    EXPECT_EQ(count("premises_install_codes"), 2);
    // The code itself was right, so an unusable Host is not held against the address as a failed
    // try.
    EXPECT_EQ(fails(), 0u);
}

TEST_F(InstallCodes, DownloadEdgeCases) {
    // Two downloads and one day are what the later steps count on: two archives use the code up,
    // and 86400 seconds expire it.
    const Json a = make({{"label", "Kibra"}, {"max_downloads", 2}, {"days", 1}});
    const std::string code = a["code"], tid = a["code_tid"];

    struct Case {
        std::string label, code, name;
        int status;
        bool counted;
    };
    // A failure is counted when the code is malformed or unknown, or when the name is not one the
    // route serves. A right code asking for an allowed name that is not in the folder gets the
    // same 404 but is not counted, so a missing release does not lock a station out.
    const std::vector<Case> cases = {
        {"15 characters", code.substr(0, 15), "latest.json", 404, true},
        {"a dot in the code", code.substr(0, 20) + ".abc", "latest.json", 404, true},
        {"a name outside the list", code, "VERSION", 404, true},
        {"another product", code, "other-station-1.0.zip", 404, true},
        {"no such code", std::string(24, 'z'), "latest.json", 404, true},
        {"an archive not in the folder", code, "tallyvox-station-9.zip", 404, false},
        {"a folder of that name", code, "latest-dir.json", 404, false},
        {"the manifest", code, "latest.json", 200, false},
        {"a channel manifest missing", code, "latest-beta.json", 404, false},
    };
    for (const auto& c : cases) {
        // Failures add up over the cases, so each one is judged by the difference it makes.
        const auto before = fails();
        auto r = fetch(c.code, c.name);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(fails() - before, c.counted ? 1u : 0u) << c.label;
        if (c.status == 404) {
            EXPECT_EQ(r.body, "Not found") << c.label;
            EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.label;
        }
    }
    // The manifest was served once above, and only archives use up downloads.
    EXPECT_EQ(code_row(tid)["downloads"], 0);

    // A HEAD request is sent no archive, so it uses none of the code's downloads.
    for (int i = 0; i < 3; ++i) {
        auto head = station.head("/dl/" + code + "/tallyvox-station-1.0.zip");
        ASSERT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Type"), "application/zip");
        EXPECT_EQ(head.header("Cache-Control"), "no-store");
    }
    EXPECT_EQ(code_row(tid)["downloads"], 0);
    // The address is noted even when no download is used.
    EXPECT_EQ(code_row(tid)["last_ip"], "127.0.0.1");

    // Two archives, then the code is used up for archives only.
    for (int i = 0; i < 2; ++i) {
        auto zip = fetch(code, "tallyvox-station-1.0.zip");
        ASSERT_EQ(zip.status, 200);
        EXPECT_TRUE(zip.is_streamed());
        // "PK zip bytes" is 12 bytes long, so the length is that of the file on disk.
        EXPECT_EQ(zip.content_length(), 12u);
        EXPECT_EQ(zip.header("Content-Type"), "application/zip");
        EXPECT_EQ(zip.header("Cache-Control"), "no-store");
        EXPECT_EQ(zip.header("X-Robots-Tag"), "noindex, nofollow");
        EXPECT_EQ(zip.header("X-Content-Type-Options"), "nosniff");
        // With no-store and no ETag, a client has nothing to keep and no tag to ask again with.
        EXPECT_FALSE(zip.header("ETag"));
    }
    auto row = code_row(tid);
    EXPECT_EQ(row["downloads"], 2);
    EXPECT_EQ(row["last_ip"], "127.0.0.1");
    EXPECT_FALSE(row["last_used_at"].is_null());
    const auto before = fails();
    // Asking for a third archive is counted as a failure, unlike asking for a missing file with a
    // code that still has downloads.
    EXPECT_EQ(fetch(code, "tallyvox-station-1.0.zip").status, 404);
    EXPECT_EQ(fails(), before + 1);
    EXPECT_EQ(station.head("/dl/" + code + "/tallyvox-station-1.0.zip").status, 404);  // used up for HEAD too
    EXPECT_EQ(fails(), before + 2);
    auto manifest = fetch(code, "latest.json");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.header("Content-Type"), "application/json");
    // Scripts and the manifest stay open after the last archive, so an installer already under way
    // can still read them.
    EXPECT_EQ(fetch(code, "install.sh").status, 200);
    EXPECT_EQ(code_row(tid)["downloads"], 2);

    auto list = admin.get(kCodes).json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["state"], "used up");
    // The list shows neither the code nor its hash; the four-character prefix is what lets an
    // admin tell codes apart.
    EXPECT_FALSE(list[0].contains("code_hash"));
    EXPECT_FALSE(list[0].contains("code"));
    EXPECT_EQ(list[0]["prefix"], code.substr(0, 4));

    // A code is expired from the very moment of its expiry, used up or not.
    app.clock().advance(86400);
    testing::sign_in(admin, {.user_id = 1, .role = "admin", .admin_tid = kAdminTid});  // the old session lapsed
    EXPECT_EQ(admin.get(kCodes).json()[0]["state"], "expired");
    EXPECT_EQ(fails(), 0u);  // the earlier failures are past their window
    // Expiry closes the manifest as well, which being used up did not, and the try is counted.
    EXPECT_EQ(fetch(code, "latest.json").status, 404);
    EXPECT_EQ(fails(), 1u);
}

TEST_F(InstallCodes, RevokingOnceStopsEveryFile) {
    const Json a = make({{"label", "Kibra"}});
    const std::string code = a["code"], tid = a["code_tid"];
    // The request carries neither a body nor a content type, and revoking must work without them.
    EXPECT_EQ(admin.post_body(kCodes + "/" + tid + "/revoke", "", "").status, 200);
    auto again = admin.post_body(kCodes + "/" + tid + "/revoke", "", "");
    // A second revoke changes nothing and says so with a 404, in the same words as for an unknown
    // code.
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.error(), "Unknown or already revoked");
    // A dot is not allowed in an identifier, so this gets a different message from a well-formed
    // one that matches no row.
    auto bad = admin.post_body(kCodes + "/a.b/revoke", "", "");
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(bad.error(), "Unknown code");
    EXPECT_EQ(code_row(tid)["revoked_by"], kAdminTid);
    for (const char* name : {"latest.json", "install.sh", "tallyvox-station-1.0.zip"})
        EXPECT_EQ(fetch(code, name).status, 404) << name;
    // Each of the three files asked for with the revoked code adds one failure.
    EXPECT_EQ(fails(), 3u);
    EXPECT_EQ(admin.get(kCodes).json()[0]["state"], "revoked");
}

TEST_F(InstallCodes, ThirtyFailuresCloseTheRouteToThatAddressForTenMinutes) {
    const std::string code = make({{"label", "Kibra"}})["code"];
    // The failures fall at seconds 0 to 29 and the clock stands at 30 after the loop. The code is
    // refused for its length alone.
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(fetch("short", "latest.json").status, 404);
        app.clock().advance(1);
    }
    // The right code is refused too: the throttle looks at the address before the code.
    for (int i = 0; i < 3; ++i) {
        auto r = fetch(code, "latest.json");
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.body, "Too many tries. Wait a few minutes.");
        EXPECT_EQ(r.header("Retry-After"), "600");
    }
    EXPECT_EQ(fails(), 30u);  // the refusals add nothing
    web::TestClient other(app.app());
    other.peer_addr = "10.3.3.3";
    EXPECT_EQ(fetch(code, "latest.json", &other).status, 200);
    // This brings the clock to 600, where the failure at second 0 leaves the window. 29 remain,
    // one below the limit, so the route opens again.
    app.clock().advance(600 - 30);  // the oldest failure is 600 s old
    EXPECT_EQ(fetch(code, "latest.json").status, 200);
}

TEST_F(InstallCodes, TenParallelDownloadsServeExactlyTheLimit) {
    const std::string code = make({{"label", "Kibra"}, {"max_downloads", 2}})["code"];
    // Sized in advance, so each thread writes its own element and the vector never moves while
    // they run.
    std::vector<int> statuses(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            web::TestClient c(app.app());
            // Separate addresses keep the eight refusals from adding up against one of them.
            c.peer_addr = "10.5.0." + std::to_string(i);
            statuses[i] = c.get("/dl/" + code + "/tallyvox-station-1.0.zip").status;
        });
    for (auto& t : threads) t.join();
    // Taking a download must be one step in the database: if reading the count and raising it were
    // apart, several threads could see a free place and more than two would be served.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 2);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), 8);
    // The counter stops at the limit; the eight refused requests did not raise it.
    EXPECT_EQ(count("premises_install_codes WHERE downloads = 2"), 1);
}

TEST_F(InstallCodes, ALargeArchiveIsStreamedFromDisk) {
    const std::uint64_t size = 50ull * 1024 * 1024;
    // The left side of the comma creates the empty file and the right side hands its path to
    // resize_file, which fails on a file that does not exist. Growing the file this way avoids
    // writing 50 MiB.
    std::filesystem::resize_file((std::ofstream(releases / "tallyvox-station-2.0.zip"), releases / "tallyvox-station-2.0.zip"),
                                 size);
    const std::string code = make({{"label", "Kibra"}})["code"];
    auto r = fetch(code, "tallyvox-station-2.0.zip");
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.is_streamed());
    // The archive is not read into the response; only its length, 52428800 bytes, is known up
    // front.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.content_length(), size);
    EXPECT_TRUE(r.file->open);  // sent from the descriptor it was checked through
}

}  // namespace
}  // namespace canvass::store::premises_link
