// Joining headquarters from the station against a scripted headquarters: the address rule,
// every kind of refusal and network trouble, the request's state, the code's answer checked
// before anything is written, and forgetting the link.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "core/timefmt.h"
#include "sql/db.h"
#include "station/commands.h"
#include "station/connect.h"
#include "station/links.h"
#include "station/settings_files.h"
#include "station_fixture.h"
#include "support/fake_peer.h"
#include "support/test_certs.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A well-formed identifier: the kind, an underscore and 22 base58 characters. The key in
// link_answer starts with it, and the damaged identifiers further down are variations of it.
constexpr const char* kTid = "computer_4vJ2pQ8sT1uW3xY5zA7bC9";

// An empty platform or station_code leaves the member unset and not set to "", which is how a test
// stands for an option that was not given. The officer and phone are always filled in.
station::ConnectArgs connect_args(const std::string& what, const std::string& platform = "",
                                  const std::string& station_code = "KE-001", bool insecure = false) {
    station::ConnectArgs a;
    a.what = what;
    if (!platform.empty()) a.platform = platform;
    a.officer = "Amina Otieno";
    a.phone = "+254 712 345 678";
    if (!station_code.empty()) a.station_code = station_code;
    a.insecure = insecure;
    return a;
}

// The fixture of this file. It inherits the constructors, so a test can hand over the typed input,
// as in Joining fx("\n"), and it adds shortcuts for a waiting request and for commands that are
// expected to stop.
struct Joining : StationFixture {
    using StationFixture::StationFixture;
    // Runs a command; true when it stopped through its fatal stop.
    template <class F>
    bool stops(F f) {
        // Only FatalStop is turned into true. Any other exception passes through and fails the
        // test, so an unexpected error is not mistaken for a proper refusal.
        try {
            f();
        } catch (const station::FatalStop&) {
            return true;
        }
        return false;
    }
    // Leaves the file that an earlier request would have written, so status, code and forget can
    // be tested without sending one. Later tests look for premreq_X in the path and for s3cret in
    // the header or body, so these values must change together with them.
    void pending_at(const std::string& platform) {
        station::write_private(s.f.pending,
                               json{{"platform", platform}, {"request_tid", "premreq_X"}, {"request_secret", "s3cret"},
                                    {"read_back", "maize-river-lamp"}, {"station_code", "KE-001"}, {"officer", "Amina"},
                                    {"at", "2024-06-01T15:00:00"}}
                                   .dump());
    }
    void request(const std::string& platform, bool insecure = false) {
        station::cmd_connect(s, connect_args("request", platform, "KE-001", insecure));
    }
};

// The smallest answer that is accepted: the key is the identifier, a dot and a secret, and null is
// allowed for the campaign and both addresses. Tests change single members of it, so it must stay
// valid or the refusal cases would fail for the wrong reason.
json link_answer() {
    return json{{"ok", true},
                {"computer_tid", kTid},
                {"computer_key", std::string(kTid) + ".AbC-_9xyz"},
                {"station", {{"code", "KE-001"}, {"name", "Kibra Primary"}}},
                {"campaign", nullptr},
                {"app_url", nullptr},
                {"station_url", nullptr}};
}

TEST(StationConnect, TheHeadquartersAddressRule) {
    const std::string https = "The headquarters address must start with https://";
    const std::string example = "Give the headquarters address, for example  --platform https://";
    struct Case {
        std::optional<std::string> address;
        bool insecure;
        std::string result_or_error;
    };
    const std::vector<Case> cases = {
        {"  https://hq.example.org///  ", false, "https://hq.example.org"},
        {"https://hq.example.org/prefix/", false, "https://hq.example.org/prefix"},
        {"http://hq.example.org", false, https},
        {"http://hq.example.org", true, "http://hq.example.org"},
        {"http://localhost:8080", false, "http://localhost:8080"},
        {"http://127.0.0.1:5000", false, "http://127.0.0.1:5000"},
        {"http://[::1]:5000", false, "http://[::1]:5000"},
        {"http://localhost.example.com", false, https},
        {"HTTPS://hq.example.org", false, https},
        {"ftp://hq.example.org", false, https},
        {"ftp://hq.example.org", true, example},
        {"https://", false, https},
        {"https://", true, example},
        {std::nullopt, false, https},
        {"", true, example},
    };
    for (const auto& c : cases) {
        Joining fx;
        std::string got;
        // After a stop got takes the error text, so one search serves both kinds of case. The
        // fixture is new for each case, so err holds nothing from the one before.
        if (fx.stops([&] { got = station::check_platform(fx.s, c.address, c.insecure); })) got = fx.err.str();
        EXPECT_NE(got.find(c.result_or_error), std::string::npos)
            << c.address.value_or("(none)") << " insecure=" << c.insecure << " gave " << got;
    }
}

TEST(StationConnect, RefusalsAndNetworkTroubleWriteNothing) {
    TempDir certs_dir{"link-certs"};
    const TestCerts certs = make_test_certs(certs_dir.path());
    FakePeer tls(certs);
    // This peer would give a complete, valid answer. If its certificate were accepted, the request
    // would succeed and the pending file would appear, so the case can pass only through the
    // certificate check.
    tls.otherwise(PeerAnswer::json(201, R"({"request_tid": "premreq_A", "request_secret": "s", "read_back": "a-b-c"})"));
    int closed_port = 0;
    {
        // Starting a peer and letting it go at the end of the block yields a port that was free a
        // moment ago and that nothing in this test listens on, so the connection is refused at
        // once.
        FakePeer gone;
        closed_port = gone.port();
    }
    FakePeer peer;
    const std::string path = "/api/v2/premises/requests";
    PeerAnswer html;
    html.status = 502;
    html.body = "<html>Bad gateway</html>";
    html.content_type = "text/html";
    PeerAnswer moved = PeerAnswer::json(302, "");
    // The target is on the same peer, so a client that followed it would raise the count checked
    // below from 1 to 2.
    moved.headers = {{"Location", peer.url() + "/elsewhere"}};
    PeerAnswer not_json = PeerAnswer::json(201, "<html>hello</html>");
    const std::string unreachable = "Could not reach ";
    struct Case {
        std::string label;
        std::optional<PeerAnswer> answer;  // none: the address itself is the case
        std::string address;
        std::string message;
    };
    // A JSON error sentence is shown as it came, and an answer without one is named by its status
    // number. A 201 whose body is not JSON is reported like a failed connection, while JSON that
    // lacks the secret gets a message of its own. The expected addresses have no slash at the end
    // although the loop adds one, so its removal is covered here too.
    const std::vector<Case> cases = {
        {"429 with its sentence", PeerAnswer::json(429, R"({"error": "Too many attempts from this connection. Try again later."})"),
         peer.url(), "\nToo many attempts from this connection. Try again later.\n\n"},
        {"502 page", html, peer.url(), "\nHeadquarters answered 502.\n\n"},
        {"redirect", moved, peer.url(), "\nHeadquarters answered 302.\n\n"},
        {"201 that is not JSON", not_json, peer.url(),
         "\nCould not reach " + peer.url() + ". Check the internet connection and the address.\n("},
        {"201 without a secret", PeerAnswer::json(201, R"({"request_tid": "premreq_A", "read_back": "a-b-c"})"),
         peer.url(), "lacks the request's identifier, secret or read-back words"},
        {"refused", std::nullopt, "http://127.0.0.1:" + std::to_string(closed_port),
         "\nCould not reach http://127.0.0.1:" + std::to_string(closed_port) + ". Check the internet connection and the address.\n("},
        {"untrusted certificate", std::nullopt, tls.url(), "\nCould not reach " + tls.url() + ". Check the internet"},
    };
    for (const auto& c : cases) {
        Joining fx;
        // The peer is shared by all cases, so its log is emptied first and the count below belongs
        // to this case alone.
        peer.clear_log();
        if (c.answer) peer.then("POST", path, *c.answer);
        EXPECT_TRUE(fx.stops([&] { fx.request(c.address + "/"); })) << c.label;
        EXPECT_NE(fx.err.str().find(c.message), std::string::npos) << c.label << ": " << fx.err.str();
        EXPECT_FALSE(fs::exists(fx.s.f.pending)) << c.label;
        if (c.answer) {
            EXPECT_EQ(peer.request_count(), 1u) << c.label << ": a redirect is never followed";
        }
    }
    // Not one request was read over TLS: the connection was given up before the officer's name and
    // phone were sent.
    EXPECT_EQ(tls.request_count(), 0u);
}

TEST(StationConnect, HttpTimesOutAndSendsJsonUnderTheCallersHeaders) {
    FakePeer peer;
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    slow.delay = std::chrono::milliseconds(3000);
    peer.on("GET", "/api/slow", slow);
    peer.on("POST", "/api/echo", PeerAnswer::json(200, ""));
    Joining fx;
    // The limit is half a second and the answer takes three, so the call must give up by itself. A
    // timeout gets the same sentence as a refused connection, and the sentence names the address
    // without the path /api/slow.
    EXPECT_TRUE(fx.stops([&] { station::http(fx.s, "GET", peer.url() + "/api/slow", std::nullopt, {}, 0.5); }));
    EXPECT_NE(fx.err.str().find("Could not reach " + peer.url() + ". Check the internet connection and the address.\n("),
              std::string::npos)
        << fx.err.str();
    // A plain json object sorts its members and would send "a" first. The ordered type keeps "b"
    // in front, so its quote stands at position 1, right after the opening brace.
    nlohmann::ordered_json body;
    body["b"] = 1;
    body["a"] = "Ñairobi";
    const auto r = station::http(fx.s, "POST", peer.url() + "/api/echo", body, {{"X-Extra", "1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json::object()) << "an empty body counts as {}";
    const auto sent = peer.requests_to("POST", "/api/echo").at(0);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("x-extra"), "1");
    EXPECT_EQ(json::parse(sent.body), json({{"b", 1}, {"a", "Ñairobi"}}));
    EXPECT_EQ(sent.body.find("\"b\""), 1u) << "members in the caller's order";
    // A content type given by the caller, even in lower case, takes the place of the default
    // application/json.
    const auto own = station::http(fx.s, "POST", peer.url() + "/api/echo", json::object(), {{"content-type", "text/x"}});
    EXPECT_EQ(peer.requests_to("POST", "/api/echo").at(1).header("content-type"), "text/x");
    EXPECT_EQ(peer.requests_to("POST", "/api/echo").at(1).body, "{}");
}

TEST(StationConnect, RequestWritesThePendingFileAndNeedsItsOptions) {
    FakePeer peer;
    peer.on("POST", "/api/v2/premises/requests",
            PeerAnswer::json(201, R"({"ok": true, "request_tid": "premreq_A", "request_secret": "sec", "read_back": "maize-river-lamp", "status": "pending"})"));
    Joining fx;
    // A missing option stops before the address is looked at.
    EXPECT_TRUE(fx.stops([&] { station::cmd_connect(fx.s, connect_args("request", "ftp://x", "")); }));
    EXPECT_EQ(fx.err.str(), "\nGive --platform, --officer, --phone and --station-code.\n\n");
    // The name in the info file is what goes out as computer_name.
    station::write_private(fx.s.f.info_file, R"({"v": 1, "name": "Desk 1"})");
    fx.request(peer.url() + "//");
    const auto sent = json::parse(peer.requests().at(0).body);
    // The role was not given and is sent as an empty text, not left out.
    EXPECT_EQ(sent, json({{"officer_name", "Amina Otieno"}, {"officer_phone", "+254 712 345 678"}, {"officer_role", ""},
                          {"station_code", "KE-001"}, {"computer_name", "Desk 1"}}));
    // The file is compared as text, so the member order and the blanks after colons and commas
    // count as well. The platform is stored without the two slashes it was given with, and the
    // time is the fixture clock's local time without a zone.
    EXPECT_EQ(*core::read_file(fx.s.f.pending),
              "{\"platform\": \"" + peer.url() +
                  "\", \"request_tid\": \"premreq_A\", \"request_secret\": \"sec\", \"read_back\": \"maize-river-lamp\", "
                  "\"station_code\": \"KE-001\", \"officer\": \"Amina Otieno\", \"at\": \"" +
                  core::format_local(fx.clock.now(), "%Y-%m-%dT%H:%M:%S") + "\"}");
    EXPECT_EQ(fs::status(fx.s.f.pending).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(fx.out.str().find("  When the admin phones you, read out these three words:   maize-river-lamp\n"),
              std::string::npos);
    // A damaged link.json still blocks a new request.
    std::ofstream(fx.s.f.link) << "not json";
    EXPECT_TRUE(fx.stops([&] { fx.request(peer.url()); }));
    EXPECT_NE(fx.err.str().find("This computer is already connected to headquarters. To start again run:  station connect forget"),
              std::string::npos);
    // Only the one good request reached the peer: both the missing option and the existing link
    // stop the command before anything is sent.
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST(StationConnect, StatusLines) {
    FakePeer peer;
    const std::string gone =
        "Headquarters does not know this request any more. Make a new one with: station connect forget, then connect request.\n";
    const std::string head = "Request status: ";
    struct Case {
        PeerAnswer answer;
        std::string printed;
    };
    // A 404 with a proper error and a 500 whose body is not JSON both lead to the same advice. The
    // reason is put in as it came, with no full stop added, and an empty one is left out. A status
    // the station does not know is still printed, followed by an empty line in place of advice.
    const std::vector<Case> cases = {
        {PeerAnswer::json(404, R"({"error": "Request not found."})"), gone},
        {PeerAnswer::json(500, "oops"), gone},
        {PeerAnswer::json(200, R"({"status": "pending"})"),
         "Request status: pending   (read-back words: maize-river-lamp)\nWaiting for the admin to check you and approve. Keep your phone on.\n"},
        {PeerAnswer::json(200, R"({"status": "rejected", "reason": "Wrong station"})"),
         "Request status: rejected   (read-back words: maize-river-lamp)\nNot approved: Wrong station Contact headquarters.\n"},
        {PeerAnswer::json(200, R"({"status": "rejected", "reason": ""})"),
         "Request status: rejected   (read-back words: maize-river-lamp)\nNot approved. Contact headquarters.\n"},
        {PeerAnswer::json(200, R"({"status": "pondering"})"), "Request status: pondering   (read-back words: maize-river-lamp)\n\n"},
    };
    for (const auto& c : cases) {
        Joining fx;
        fx.pending_at(peer.url());
        std::ofstream(fx.s.f.link) << "{}";  // an empty link counts as none
        peer.clear_log();
        peer.then("GET", "/api/v2/premises/requests/premreq_X", c.answer);
        // None of these answers is a fatal stop: the command ends normally and prints to standard
        // output. No platform is given here, so the address has to come from the pending file.
        EXPECT_FALSE(fx.stops([&] { station::cmd_connect(fx.s, connect_args("status")); })) << fx.err.str();
        EXPECT_EQ(fx.out.str(), c.printed);
        // The secret from the pending file travels in a header, while the path carries only the
        // request's identifier.
        EXPECT_EQ(peer.requests().at(0).header("x-request-secret"), "s3cret");
    }
    Joining none;
    station::connect_status(none.s);
    EXPECT_EQ(none.out.str(), "Not connected, and no request has been made. Start with:  station connect request ...\n");
}

TEST(StationConnect, CodeAnswersAreCheckedBeforeAnythingIsWritten) {
    FakePeer peer;
    const std::string link = "/api/v2/premises/link";
    {
        Joining fx("\n");  // an empty line at the prompt
        fx.pending_at(peer.url());
        // A code of nothing but blanks counts as none, so the prompt appears. The empty line typed
        // there then stops the command.
        EXPECT_TRUE(fx.stops([&] { station::connect_code(fx.s, "   "); }));
        EXPECT_EQ(fx.out.str(), "Type the code headquarters gave you (like ABCDE-FGHJK): ");
        EXPECT_EQ(fx.err.str(), "\nA code is needed.\n\n");
        Joining eof;  // no input at all, and no request: the request is looked for first
        EXPECT_TRUE(eof.stops([&] { station::connect_code(eof.s, std::nullopt); }));
        EXPECT_EQ(eof.out.str(), "");
        EXPECT_NE(eof.err.str().find("There is no request on this computer."), std::string::npos);
        EXPECT_EQ(peer.request_count(), 0u);
    }
    // Returns a good answer with one member replaced, or removed when the value is the discarded
    // marker. Null could not serve as that marker, because it is a real value that some members
    // may have.
    auto with = [](const char* key, json value) {
        json a = link_answer();
        if (value.is_discarded()) {
            a.erase(key);
        } else {
            a[key] = std::move(value);
        }
        return a;
    };
    // Each entry breaks one rule. The identifier needs the right kind, its full length (the short
    // one has 12 characters after the underscore where 22 are wanted) and base58 characters, which
    // leave out 0. The key must start with that same identifier and a dot, followed by a secret. A
    // line break in the key matters because the key goes into the settings file, where "\nX=1"
    // would become a setting of its own.
    const std::vector<std::pair<std::string, json>> bad = {
        {"no identifier", with("computer_tid", json::value_t::discarded)},
        {"short identifier", with("computer_tid", "computer_4vJ2pQ8sT1uW")},
        {"other kind", with("computer_tid", "canvasser_4vJ2pQ8sT1uW3xY5zA7bC9")},
        {"0 is no base58", with("computer_tid", "computer_0vJ2pQ8sT1uW3xY5zA7bC9")},
        {"key of another computer", with("computer_key", "computer_5vJ2pQ8sT1uW3xY5zA7bC9.abc")},
        {"key with a line break", with("computer_key", std::string(kTid) + ".abc\nX=1")},
        {"key without secret", with("computer_key", std::string(kTid) + ".")},
        {"station without name", with("station", {{"code", "KE-001"}})},
        {"station a text", with("station", "KE-001")},
        {"campaign a number", with("campaign", 5)},
        {"answer a list", json::array({1})},
    };
    for (const auto& [label, answer] : bad) {
        Joining fx;
        fx.pending_at(peer.url());
        // A settings file must exist beforehand, so that the comparison below shows it was left as
        // it was and not merely that none was made.
        station::write_env(fx.s.f, [] {
            station::EnvMap e;
            e.set("SECRET_KEY", "k");
            return e;
        }());
        const auto env_before = core::read_file(fx.s.f.env_file);
        const auto pending_before = core::read_file(fx.s.f.pending);
        peer.then("POST", link, PeerAnswer::json(200, answer.dump()));
        EXPECT_TRUE(fx.stops([&] { station::connect_code(fx.s, "abcde-fghjk"); })) << label;
        EXPECT_NE(fx.err.str().find("so nothing was written"), std::string::npos) << label << fx.err.str();
        EXPECT_FALSE(fs::exists(fx.s.f.link)) << label;
        // The request stays as it was after a bad answer, so the same computer can try again
        // without asking for a new one.
        EXPECT_EQ(core::read_file(fx.s.f.pending), pending_before) << label;
        EXPECT_EQ(core::read_file(fx.s.f.env_file), env_before) << label;
        // Nothing was linked, so the app must not be restarted either.
        EXPECT_TRUE(fx.runner.calls.empty()) << label;
    }
    {
        Joining fx;
        fx.pending_at(peer.url());
        peer.then("POST", link, PeerAnswer::json(403, R"({"error": "That code is not right. 4 tries left."})"));
        EXPECT_TRUE(fx.stops([&] { station::connect_code(fx.s, "  abcde fghjk \t"); }));
        EXPECT_EQ(fx.err.str(), "\nThat code is not right. 4 tries left.\n\n");
        EXPECT_TRUE(fs::exists(fx.s.f.pending));
        const auto sent = peer.requests_to("POST", link).back().body;
        // Only the outer blanks are cut from the typed code. The blank in the middle and the small
        // letters are sent as they are, so reading the code leniently is left to headquarters. The
        // comparison also fixes the order of the members.
        EXPECT_EQ(sent, R"({"request_tid":"premreq_X","request_secret":"s3cret","code":"abcde fghjk"})");
    }
}

TEST(StationConnect, ASettingsFileThatCannotBeRewrittenStopsCodeAndForgetFirst) {
    // A name typed by hand that the settings writer refuses: the code is not spent at
    // headquarters and no link file is written or removed.
    FakePeer peer;
    const std::string link = "/api/v2/premises/link";
    // The hyphen in MY-SETTING is what the writer refuses, though the file can still be read. The
    // text is compared whole afterwards, so the comment line must survive too.
    const std::string typed = "# mine\nSECRET_KEY=k\nMY-SETTING=1\n";
    {
        Joining fx;
        fx.pending_at(peer.url());
        std::ofstream(fx.s.f.env_file, std::ios::binary) << typed;
        const auto pending_before = core::read_file(fx.s.f.pending);
        EXPECT_THROW(station::connect_code(fx.s, "abcde-fghjk"), std::runtime_error);
        // The exception alone would not show when the check happens. The empty list does: the
        // settings are checked before the POST, because a one-time code that had been sent could
        // not be used again once the file is put right.
        EXPECT_TRUE(peer.requests_to("POST", link).empty()) << "the one-time code was sent";
        EXPECT_FALSE(fs::exists(fx.s.f.link));
        EXPECT_EQ(core::read_file(fx.s.f.pending), pending_before);
        EXPECT_EQ(core::read_file(fx.s.f.env_file), typed);
    }
    {
        Joining fx;
        fx.pending_at("https://hq.example.org");
        station::write_private(fx.s.f.link, "{}");
        std::ofstream(fx.s.f.env_file, std::ios::binary) << typed;
        // Forget keeps the same order: it fails on the settings before it removes a file, so the
        // link and the settings still agree and the command can be run again.
        EXPECT_THROW(station::cmd_connect(fx.s, connect_args("forget")), std::runtime_error);
        EXPECT_TRUE(fs::exists(fx.s.f.link));
        EXPECT_TRUE(fs::exists(fx.s.f.pending));
        EXPECT_EQ(core::read_file(fx.s.f.env_file), typed);
    }
}

TEST(StationConnect, CodeLinksSettingsCampaignCardAndRestart) {
    FakePeer peer;
    struct Case {
        std::string label;
        json changes;
        std::string local_campaign;  // the placeholder's name
        std::string campaign_after;
        std::string lines;  // expected in the output
        bool card;
    };
    // The second case differs from the local name only in its letters' case: the local spelling
    // stays in the database while the output shows the spelling from headquarters. It also gives
    // only station_url, which is enough for a card. The third has neither address, so the output
    // says how to add one later.
    const std::vector<Case> cases = {
        {"app address, campaign renamed", {{"campaign", "Blue Wave"}, {"app_url", "https://app.example.org/"}},
         "Kibra", "Blue Wave",
         "  Canvassers here belong to the campaign \"Blue Wave\". New canvassers are approved by headquarters: they get "
         "a code by phone.\n\n  Canvassers do NOT use this computer. They open  https://app.example.org/  on their own "
         "phones (mobile data).\n  Print their card:  station card\n",
         true},
        {"same name in another case", {{"campaign", "Blue Wave"}, {"station_url", "https://ke-001.example.org/"}},
         "blue wave", "blue wave", "the campaign \"Blue Wave\"", true},
        {"no campaign, no address", {}, "Kibra", "Kibra",
         "  Headquarters has not named a campaign for this station yet. Ask them to, or canvassers cannot be activated.\n"
         "\n  Canvassers use their own phones with mobile data, not this computer. Ask headquarters for the station "
         "address, then:  station card --address <it>\n",
         false},
    };
    for (const auto& c : cases) {
        Joining fx;
        fx.with_starter_db();
        {
            auto db = sql::Db::open(fx.s.f.db);
            // Campaign 7 is the one expected to be renamed. Campaign 9 is there to show that the
            // other row keeps its name.
            db.execute("INSERT INTO campaigns(id, name) VALUES (7, ?), (9, 'Second')", {c.local_campaign});
            db.commit();
        }
        fx.pending_at(peer.url());
        station::EnvMap env;
        env.set("SECRET_KEY", "k");
        env.set("URNWELL_URL", "https://voting.example.org");
        env.set("MY_OWN", "kept");
        station::write_env(fx.s.f, env);
        json answer = link_answer();
        // The {} of the last case makes a null value and not an empty object, and update throws on
        // anything but an object.
        if (!c.changes.is_null()) answer.update(c.changes);
        peer.then("POST", "/api/v2/premises/link", PeerAnswer::json(200, answer.dump()));
        station::connect_code(fx.s, "abcde-fghjk");
        const auto link = json::parse(*core::read_file(fx.s.f.link));
        EXPECT_EQ(link["computer_tid"], kTid);
        EXPECT_EQ(link["station"], json({{"code", "KE-001"}, {"name", "Kibra Primary"}}));
        EXPECT_EQ(link["app_url"], answer["app_url"]) << c.label;
        EXPECT_EQ(link["station_url"], answer["station_url"]) << c.label;
        EXPECT_EQ(fs::status(fx.s.f.link).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(fx.s.f.pending));
        const auto saved = station::read_env(fx.s.f.env_file);
        // The items are compared in order. URNWELL_URL gets its new value in its old second place,
        // the unknown MY_OWN is kept, and the five new names are added at the end.
        std::vector<std::pair<std::string, std::string>> expected = {
            {"SECRET_KEY", "k"},
            {"URNWELL_URL", peer.url()},
            {"MY_OWN", "kept"},
            {"URNWELL_SYNC_SECRET", std::string(kTid) + ".AbC-_9xyz"},
            {"SYNC_PATH", "/api/v2/premises/sync"},
            {"DOORSTEAD_DEVICE_ID", kTid},
            {"APPROVAL_AUTHORITY", "urnwell"},
            {"APPLICATIONS_PATH", "/api/v2/premises/applications"}};
        EXPECT_EQ(saved.items(), expected) << c.label;
        {
            auto db = sql::Db::open(fx.s.f.db);
            EXPECT_EQ(db.scalar("SELECT name FROM campaigns WHERE id = 7").as_text(), c.campaign_after) << c.label;
            EXPECT_EQ(db.scalar("SELECT name FROM campaigns WHERE id = 9").as_text(), "Second") << c.label;
        }
        EXPECT_NE(fx.out.str().find("\n  Connected to headquarters as station KE-001 - Kibra Primary.\n"), std::string::npos);
        EXPECT_NE(fx.out.str().find(c.lines), std::string::npos) << c.label << "\n" << fx.out.str();
        // A card is written only when headquarters gave at least one of the two addresses.
        EXPECT_EQ(fs::exists(fx.s.f.card), c.card) << c.label;
        // An ASSERT, because the next line reads the first entry, which has to exist.
        ASSERT_EQ(fx.runner.argvs().size(), 1u);
        EXPECT_EQ(fx.runner.argvs()[0], (std::vector<std::string>{"systemctl", "--user", "restart", "doorstead.service"}));
        EXPECT_TRUE(fx.out.str().ends_with("  The app was restarted to start sending.\n")) << fx.out.str();
        // Only the part of the key after the identifier is looked for, since that part is the
        // secret one.
        EXPECT_EQ(fx.out.str().find(".AbC-_9xyz"), std::string::npos) << "the key is never shown";
        // Linked: a second code finds no request.
        EXPECT_TRUE(fx.stops([&] { station::connect_code(fx.s, "abcde-fghjk"); }));
    }
}

TEST(StationConnect, ForgetRemovesTheLinkAndRestarts) {
    Joining fx;
    fx.pending_at("https://hq.example.org");
    station::write_private(fx.s.f.link, "{}");
    station::EnvMap env;
    env.set("SECRET_KEY", "k");
    // Sets every name the program counts as part of the link, so a name added to LINK_KEYS later
    // is covered without a change here. SECRET_KEY and MY_OWN are not among them and must remain,
    // in their order.
    for (const char* key : station::LINK_KEYS) env.set(key, "x");
    env.set("MY_OWN", "kept");
    station::write_env(fx.s.f, env);
    station::cmd_connect(fx.s, connect_args("forget"));
    EXPECT_FALSE(fs::exists(fx.s.f.pending));
    EXPECT_FALSE(fs::exists(fx.s.f.link));
    EXPECT_EQ(station::read_env(fx.s.f.env_file).items(),
              (std::vector<std::pair<std::string, std::string>>{{"SECRET_KEY", "k"}, {"MY_OWN", "kept"}}));
    EXPECT_EQ(fx.out.str(),
              "This computer no longer sends to headquarters (nothing recorded here was deleted). Ask the admin to "
              "revoke it too.\n");
    EXPECT_EQ(fx.runner.argvs().size(), 1u);
}

TEST(StationConnect, ForgetSaysWhatWasTrue) {
    const std::string no_bus = "Failed to connect to bus: No medium found";
    struct Case {
        std::string label;
        bool linked, pending, install_sends;
        station::ProcessResult restart;
        std::string out;
        bool restarts;
    };
    // What is said depends on what was true before. A link, or sending set up in the settings
    // alone, needs a restart, and the second kind names the address it sent to. A mere request, or
    // nothing at all, needs none because nothing was being sent. When the restart fails, one more
    // sentence tells how to do it, and the bus error selects the wording for an app started by
    // hand.
    const std::vector<Case> cases = {
        {"linked, service not restarted", true, false, false, {1, "", ""},
         "This computer no longer sends to headquarters (nothing recorded here was deleted). Ask the admin to revoke it "
         "too.\nRestart the app (or this computer) so it stops sending.\n",
         true},
        {"linked, no systemd session", true, false, false, {1, "", no_bus},
         "This computer no longer sends to headquarters (nothing recorded here was deleted). Ask the admin to revoke it "
         "too.\nRestart the app so it stops sending: stop  station run  where it runs (Ctrl+C) and start it again.\n",
         true},
        {"sending set up by the install", false, false, true, {0, "", ""},
         "This computer no longer sends to https://voting.example.org (nothing recorded here was deleted).\n", true},
        {"a request only", false, true, false, {0, "", ""},
         "The request to headquarters was dropped on this computer (nothing recorded here was deleted). To connect "
         "later, make a new one:  station connect request ...\n",
         false},
        {"never joined", false, false, false, {0, "", ""},
         "This computer was not connected to headquarters and had no request waiting, so there was nothing to forget.\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Joining fx;
        if (c.linked) station::write_private(fx.s.f.link, "{}");
        if (c.pending) fx.pending_at("https://hq.example.org");
        station::EnvMap env;
        env.set("SECRET_KEY", "k");
        // Sending is set up here with an address and a secret in the settings but no link file, so
        // forget cannot judge by the file alone.
        if (c.install_sends) {
            env.set("URNWELL_URL", "https://voting.example.org");
            env.set("URNWELL_SYNC_SECRET", "s");
        }
        station::write_env(fx.s.f, env);
        // The key is only the beginning of the command: the full one also names doorstead.service.
        fx.runner.answers["systemctl --user restart"] = c.restart;
        station::connect_forget(fx.s);
        EXPECT_EQ(fx.out.str(), c.out);
        EXPECT_EQ(fx.runner.calls.size(), c.restarts ? 1u : 0u);
        EXPECT_FALSE(fs::exists(fx.s.f.link) || fs::exists(fx.s.f.pending));
        // In all five cases only SECRET_KEY is left, so the address and secret from the install
        // are removed as well as those of a link.
        EXPECT_EQ(station::read_env(fx.s.f.env_file).items(),
                  (std::vector<std::pair<std::string, std::string>>{{"SECRET_KEY", "k"}}));
    }
}

TEST(StationConnect, CodeEndsWithHowTheAppStartsSending) {
    FakePeer peer;
    // The last words follow the result of the restart. A missing unit points to installing the
    // service, while a bus error means there is no user session to ask, so the advice is to
    // restart by hand.
    const std::pair<station::ProcessResult, std::string> cases[] = {
        {{0, "", ""}, "  The app was restarted to start sending.\n"},
        {{5, "", "Unit doorstead.service not found."},
         "  Restart the app (or this computer) so it starts sending:  station service install\n"},
        {{1, "", "Failed to connect to bus: No medium found"},
         "  This computer cannot start the app by itself, so restart it by hand to start sending: stop  station run  "
         "where it runs (Ctrl+C) and start it again.\n"},
    };
    for (const auto& [restart, last] : cases) {
        Joining fx;
        fx.pending_at(peer.url());
        peer.then("POST", "/api/v2/premises/link", PeerAnswer::json(200, link_answer().dump()));
        fx.runner.answers["systemctl --user restart"] = restart;
        // Called without stops, so a failed restart must not end in a FatalStop: by then the link
        // is made, and only the closing advice changes.
        station::connect_code(fx.s, "abcde-fghjk");
        EXPECT_TRUE(fx.out.str().ends_with(last)) << fx.out.str();
    }
}

}  // namespace
}  // namespace canvass::testing
