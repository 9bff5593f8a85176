// The link's small rules: text cleaning, codes and their hashes, identifiers, file names, times,
// the lifetime reader and the throttle tables.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/crypto.h"
#include "hq/premises_link/common.h"
#include "platform/database/platform_db.h"
#include "hq/premises_link/install_codes.h"
#include "web/test_client.h"

namespace canvass::store::premises_link {
namespace {

using web::Json;

// _clean turns JSON false values and structured values into an empty text, while a nonzero number
// becomes its own text and is then cut like one: 12345678 with n = 4 gives "1234". White space is
// trimmed and collapsed first and the cut made last, so "abc def" cut at 4 keeps its trailing
// space.
TEST(PremisesHelpers, CleaningCutsAndCollapsesOnlyWhitespace) {
    struct Case {
        Json value;
        std::size_t n;
        std::string want;
    };
    const std::vector<Case> cases = {
        {" two\t\nwords ", 80, "two words"},
        {nullptr, 80, ""},
        {false, 80, ""},
        {0, 80, ""},
        {"", 80, ""},
        {true, 80, ""},
        {Json::array({"a"}), 80, ""},
        {Json{{"a", 1}}, 80, ""},
        {12345678, 4, "1234"},
        {12.5, 80, "12.5"},
        {"abc def", 4, "abc "},                       // the cut comes after the trim
        {"a\u00a0\u2003\u3000b", 80, "a b"},           // Unicode spaces are whitespace
        {"a\u0001b\u200bc", 80, "a\u0001b\u200bc"},   // other controls and a zero-width space stay
        {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},     // cut by code points
        {"0", 80, "0"},                                // a text "0" is not a false value
    };
    for (const auto& c : cases) EXPECT_EQ(_clean(c.value, c.n), c.want) << c.value.dump();
}

// A code's hash is SHA-256 over the owner, a colon and the normalised code, so dashes, spaces and
// letter case do not matter when an officer types it.
TEST(PremisesHelpers, CodesNormaliseAndHashPerOwner) {
    EXPECT_EQ(_norm_code("abcde-fgh23"), "ABCDEFGH23");
    EXPECT_EQ(_norm_code(" ABCDE  FGH23 "), "ABCDEFGH23");
    EXPECT_EQ(_norm_code(nullptr), "");
    EXPECT_EQ(_code_hash("premreq_x", "abcde-fgh23"), _code_hash("premreq_x", " ABCDE FGH23 "));
    EXPECT_EQ(_code_hash("premreq_x", "abcde-fgh23"), core::sha256_hex("premreq_x:ABCDEFGH23"));
    // The owner goes into the hash, so one code under two requests gives two hashes and a hash
    // cannot be matched against another request.
    EXPECT_NE(_code_hash("premreq_x", "ABCDEFGH23"), _code_hash("premreq_y", "ABCDEFGH23"));
    // The computer key in the link tests counts on this length: 31 characters of identifier, a dot
    // and 43 of secret make 75.
    EXPECT_EQ(_secret().size(), 43u);
}

TEST(PremisesHelpers, IdentifiersAndFileNames) {
    const std::string tid = _tid("command");
    // Seven letters of prefix and the underscore make 8, followed by 22 characters drawn from
    // _ALPHA.
    ASSERT_EQ(tid.size(), 8u + 22u);
    EXPECT_EQ(tid.substr(0, 8), "command_");
    for (char c : tid.substr(8)) EXPECT_NE(_ALPHA.find(c), std::string_view::npos);
    EXPECT_TRUE(_TID(tid));
    EXPECT_FALSE(_TID(tid.substr(0, tid.size() - 1)));             // 21 characters
    EXPECT_FALSE(_TID("Command_" + tid.substr(8)));                 // capital in the prefix
    EXPECT_FALSE(_TID("_" + tid.substr(8)));
    // The length is right here (21 + 1 = 22), so only the character outside the alphabet can cause
    // the refusal.
    EXPECT_FALSE(_TID("command_" + std::string(21, 'a') + "0"));  // 0 is not in the alphabet
    EXPECT_FALSE(_TID(""));

    // _SAFE_ID is looser than _TID: 1 to 64 letters, digits, underscores or dashes, with no prefix
    // asked for. Both ends of the length are tried, 64 accepted and 65 and 0 refused.
    EXPECT_TRUE(_SAFE_ID(std::string(64, 'a')));
    EXPECT_TRUE(_SAFE_ID("a_B-9"));
    for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a.b"),
                                  std::string("a/b")})
        EXPECT_FALSE(_SAFE_ID(bad)) << bad;

    // The manifest may carry a channel name, and an archive's version may hold dots, dashes and
    // underscores.
    for (const char* in : {"latest.json", "latest-beta_2.json", "tallyvox-station-1.2.3.zip", "tallyvox-station-1_rc-2.zip",
                           "install.sh", "install-binary.sh", "install.ps1"})
        EXPECT_TRUE(_DL_FILE(in)) << in;
    // The whole name has to match: an empty or capitalised channel, an empty version, a further
    // suffix and a slash anywhere are all refused. Refusing slashes keeps a requested name from
    // leading out of the release folder.
    for (const char* out : {"VERSION", "latest-.json", "latest-Beta.json", "latest.json.bak", "other-station-1.zip",
                            "tallyvox-station-.zip", "tallyvox-station-1.ZIP", "tallyvox-station-1/2.zip", "install.bat",
                            "../install.sh", "install-binary.ps1", ""})
        EXPECT_FALSE(_DL_FILE(out)) << out;
}

TEST(PremisesHelpers, TimesAreUtcWithAFractionOnlyWhenThereIsOne) {
    EXPECT_EQ(_iso(1717243200.0), "2024-06-01T12:00:00+00:00");
    // A quarter second is exact in binary, so the six digits come out without rounding noise.
    EXPECT_EQ(_iso(1717243200.25), "2024-06-01T12:00:00.250000+00:00");
    // "at" and "text" hold the same string, which shows that _row goes by the column names it is
    // given and not by how a value looks.
    sql::PgRow row = {{"at", "2026-03-01 08:15:30"}, {"n", 3}, {"none", nullptr}, {"text", "2026-03-01 08:15:30"}};
    Json out = _row(row, {"at", "none"});
    EXPECT_EQ(out["at"], "2026-03-01T08:15:30+00:00");
    EXPECT_TRUE(out["none"].is_null());
    EXPECT_EQ(out["n"], 3);
    EXPECT_EQ(out["text"], "2026-03-01 08:15:30");  // not a time column: unchanged
}

// Values that are false in JSON terms, lists, objects and unreadable texts give the default of 30;
// what can be read is made whole and then held within 5 to 1440. So the number 0 gives 30 but the
// text "0" is read as zero and raised to 5, and 12.9 is cut to 12 while the text "12.9" is not a
// whole number and gives 30.
TEST(PremisesHelpers, TheLifetimeReader) {
    struct Case {
        Json value;
        std::int64_t want;
    };
    // Default 30, held within 5..1440.
    const std::vector<Case> cases = {
        {nullptr, 30}, {0, 30},     {false, 30}, {"", 30},     {Json::array(), 30}, {"0", 5},
        {2000, 1440},  {-10, 5},    {12.9, 12},  {-12.9, 5},   {"12.9", 30},        {"abc", 30},
        {true, 5},     {" +45 ", 45}, {"-7", 5}, {Json::array({60}), 30}, {Json{{"a", 1}}, 30},
        {"99999999999999999999999", 1440}, {1e300, 1440},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_lifetime(Json{{"ttl", c.value}}, "ttl", 30, 5, 1440), c.want) << c.value.dump();
    // A missing key is treated like a null one.
    EXPECT_EQ(_lifetime(Json::object(), "ttl", 30, 5, 1440), 30);
    // Neither an inner space nor a sign without digits makes a whole number.
    EXPECT_FALSE(_whole("1 2"));
    EXPECT_FALSE(_whole("+"));
}

TEST(PremisesHelpers, ThrottleTablesCountInsideTheirWindow) {
    HitTable t;
    // The eight hits land at seconds 100 to 107, which fills the limit for the hour.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(t.admit("a", 100.0 + i, 8, 3600));
    EXPECT_FALSE(t.admit("a", 200, 8, 3600));
    EXPECT_FALSE(t.admit("a", 3699, 8, 3600));  // refusals are not recorded and do not prolong the block
    EXPECT_TRUE(t.admit("b", 200, 8, 3600));     // another address counts apart
    EXPECT_TRUE(t.admit("a", 3700, 8, 3600));    // the oldest hit is 3600 s old
    EXPECT_FALSE(t.admit("a", 3700, 8, 3600));
    // The hit at 100 has dropped out, so the seven from 101 to 107 and the new one at 3700 remain.
    EXPECT_EQ(t.count("a", 3700, 3600), 8u);
    EXPECT_EQ(t.count("a", 3700 + 3600, 3600), 0u);
}

TEST(PremisesHelpers, ThrottleTablesForgetAddressesThatStoppedOnceTheyGrow) {
    HitTable t;
    // The loop runs to SWEEP_ABOVE inclusive, so it leaves one address more than the mark, all
    // with a hit at second 0.
    for (std::size_t i = 0; i <= SWEEP_ABOVE; ++i) t.record("old-" + std::to_string(i), 0, 600);
    EXPECT_EQ(t.addresses(), SWEEP_ABOVE + 1);
    t.record("recent", 10, 600);  // past the mark: a sweep, but everything is inside its window
    EXPECT_EQ(t.addresses(), SWEEP_ABOVE + 2);
    // At 700 the old hits are 700 s old and the recent one 690 s, both beyond the window of 600,
    // so the sweep leaves only the address just recorded.
    t.record("new", 700, 600);    // every old address is past its window now
    EXPECT_EQ(t.addresses(), 1u);
}

TEST(PremisesHelpers, SixteenThreadsOfOneAddressGetExactlyTheLimit) {
    HitTable t;
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    // All threads ask at the same moment, 50, so no hit can age out. The count is exact only if
    // admit checks and records as one step; otherwise two threads could both see seven hits and
    // both get in.
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] { admitted += t.admit("10.0.0.1", 50, _MAX_HITS, _WINDOW) ? 1 : 0; });
    for (auto& th : threads) th.join();
    EXPECT_EQ(admitted.load(), 8);
}

TEST(PremisesHelpers, InstallCodeState) {
    auto row = [](const char* status, double expires, int downloads, int max) {
        return sql::PgRow{{"status", status}, {"expires_epoch", expires}, {"downloads", downloads}, {"max_downloads", max}};
    };
    // The states are tried in a fixed order: revoked, expired, used up, active. This row is all of
    // the first three at once and reports the first.
    EXPECT_EQ(_dl_status(row("revoked", 0, 9, 1), 100), "revoked");
    EXPECT_EQ(_dl_status(row("active", 100, 9, 1), 100), "expired");  // exactly now is expired
    EXPECT_EQ(_dl_status(row("active", 101, 2, 2), 100), "used up");
    EXPECT_EQ(_dl_status(row("active", 101, 1, 2), 100), "active");
    // The label stands between double quotes in both commands, which is why the route that makes
    // codes refuses a label containing one.
    EXPECT_EQ(_install_lines("https://hq.example/dl/C", "Kibra 1")["mac_linux"],
              "curl -fsSL https://hq.example/dl/C/install.sh | sh -s -- --name \"Kibra 1\"");
    EXPECT_EQ(_install_lines("https://hq.example/dl/C", "Kibra 1")["windows"],
              "& ([scriptblock]::Create((irm https://hq.example/dl/C/install.ps1))) -Name \"Kibra 1\"");
}

TEST(PremisesHelpers, OnlyAPlainRequestRootIsWrittenIntoScripts) {
    struct Case {
        std::string scheme, host;
        std::optional<std::string> want;
    };
    // The root ends up inside shell and PowerShell text, so the host must be a plain name, an IPv4
    // address or a bracketed IPv6 address, with an optional port of at most 65535. The host with
    // zero bytes is built with its length of 11, since a plain literal would end at the first
    // zero.
    const std::vector<Case> cases = {
        {"http", "hq.example.org", "http://hq.example.org"},
        {"https", "hq.example.org:8443", "https://hq.example.org:8443"},
        {"http", "10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"http", "[::1]:8080", "http://[::1]:8080"},
        {"http", "[fe80::1]", "http://[fe80::1]"},
        {"http", "hq\".example", std::nullopt},
        {"http", "hq.example;rm", std::nullopt},
        {"http", "hq example", std::nullopt},
        {"http", "hq.example:99999", std::nullopt},
        {"http", "hq.example:", std::nullopt},
        {"http", "[zz::1]", std::nullopt},
        {"http", std::string("[::1\0\0]:880", 11), std::nullopt},  // found by the fuzz target
        {"http", "-hq.example", std::nullopt},
        {"http", "user@hq.example", std::nullopt},
        {"ftp", "hq.example", std::nullopt},
        {"http", "", std::nullopt},
    };
    for (const auto& c : cases) {
        web::Request r;
        r.scheme = c.scheme;
        r.host = c.host;
        EXPECT_EQ(_plain_root(r), c.want) << c.scheme << "://" << c.host;
    }
}

TEST(PremisesHelpers, TheGroupsAnswersToRefusalsAndFailures) {
    web::App app;
    web::RouteGroup bp("premises");
    // The third argument adds fields to the JSON body beside "error".
    bp.get("/revoked", [](web::Request&) -> web::Response { throw Deny("This computer was cut off.", 401, {{"revoked", true}}); });
    bp.get("/paused", [](web::Request&) -> web::Response { throw DenyAfterPause("Request not found.", 404); });
    bp.get("/unset", [](web::Request&) -> web::Response { throw PlatformUnavailable(); });
    // The two database errors differ in their SQLSTATE: a failed connection is answered 503, as a
    // passing condition, while 42601, a syntax error, stays a 500.
    bp.get("/away", [](web::Request&) -> web::Response { throw sql::PgError("could not connect to server", ""); });
    bp.get("/broken", [](web::Request&) -> web::Response { throw sql::PgError("syntax error", "42601"); });
    add_error_handlers(bp);
    app.register_group(bp);
    web::TestClient c(app);

    auto revoked = c.get("/revoked");
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(revoked.json(), (Json{{"error", "This computer was cut off."}, {"revoked", true}}));
    EXPECT_EQ(revoked.hold.count(), 0);
    auto paused = c.get("/paused");
    EXPECT_EQ(paused.status, 404);
    // The wait is carried on the response as a hold, so it can be checked here directly.
    EXPECT_EQ(paused.hold, PAUSE);
    EXPECT_EQ(c.get("/unset").error(), "DATABASE_URL is not set.");
    EXPECT_EQ(c.get("/unset").status, 503);
    EXPECT_EQ(c.get("/away").status, 503);
    EXPECT_EQ(c.get("/away").error(), PLATFORM_UNREACHABLE_MESSAGE);
    EXPECT_EQ(c.get("/broken").status, 500);
}

}  // namespace
}  // namespace canvass::store::premises_link
