// station run: which port and address, the phone front's lines, the server it starts, its
// stop on SIGTERM, and the health probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/files.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "release/release.h"
#include "station/commands.h"
#include "station/phone_front.h"
#include "station/run.h"
#include "station_fixture.h"
#include "support/fake_peer.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/station_folder.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// Each case is a mix of option, environment and info file with the address and ports that must
// come out of it. No server is started; plan_run just decides.
TEST(StationRun, PortAndAddress) {
    struct Case {
        std::optional<std::string> option;
        bool lan_option;
        // An unset variable (nullopt) and an empty one ("") are different inputs. The second case
        // has PORT empty and must treat it as not given, taking 8500 from the info file.
        std::optional<std::string> port_env;
        std::optional<std::string> https_env;
        // The text of the station's info file; nullopt means that no file is written at all.
        std::optional<std::string> facts;
        std::string host;
        int port;
        int https_port;
    };
    // The rows fix the order of precedence: option, then PORT, then the info file, then 8080. With
    // 9000, 8000 and 8500 all given, 9000 wins. The https port is the plain one plus 363, so 9000
    // gives 9363 and 8080 gives 8443. A file that is not JSON counts as no file. The address opens
    // to the network if either the option or the file asks for it, even when the file says false.
    const Case cases[] = {
        {"9000", false, "8000", std::nullopt, R"({"port": 8500})", "127.0.0.1", 9000, 9363},
        {std::nullopt, false, "", std::nullopt, R"({"port": 8500})", "127.0.0.1", 8500, 8863},
        {std::nullopt, false, "8000", std::nullopt, R"({"port": 8500})", "127.0.0.1", 8000, 8363},
        {std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, "127.0.0.1", 8080, 8443},
        {std::nullopt, false, std::nullopt, std::nullopt, "not json", "127.0.0.1", 8080, 8443},
        {std::nullopt, false, std::nullopt, std::nullopt, R"({"lan": true})", "0.0.0.0", 8080, 8443},
        {"9000", true, std::nullopt, std::nullopt, R"({"lan": false})", "0.0.0.0", 9000, 9363},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps one case's info file from deciding the next.
        StationFixture fx;
        ScopedEnv env{{"PORT", c.port_env}};
        if (c.facts) {
            // The folder has to exist first, because an ofstream does not create it and would fail
            // without a sound, leaving the case to run with no facts.
            fs::create_directories(fx.s.f.data);
            std::ofstream(fx.s.f.info_file) << *c.facts;
        }
        const auto plan = station::plan_run(fx.s, c.option, c.lan_option);
        EXPECT_EQ(plan.host, c.host) << c.facts.value_or("-");
        EXPECT_EQ(plan.port, c.port) << c.facts.value_or("-");
        EXPECT_EQ(plan.https_port, c.https_port) << c.facts.value_or("-");
    }
    StationFixture fx;
    // "80x" must be refused as a whole and not read as 80. The option 70000 is a proper number but
    // lies above 65535, the highest port there is.
    ScopedEnv env{{"PORT", "80x"}};
    EXPECT_THROW(station::plan_run(fx.s, std::nullopt, false), std::invalid_argument);
    EXPECT_THROW(station::plan_run(fx.s, std::string("70000"), false), std::invalid_argument);
}

// Takes the place of the https listener without opening a socket. It either fails on start, to
// bring out the warning, or hands back the very application it was given.
class FakeFront final : public station::PhoneFront {
public:
    // `seen` (when given) receives the configuration the front was started with.
    explicit FakeFront(bool fail, station::PhoneFrontConfig* seen = nullptr) : fail_(fail), seen_(seen) {}
    web::App& start(const station::PhoneFrontConfig& config) override {
        if (fail_) throw std::runtime_error("port 9363 is taken");
        // A copy is kept because the station's configuration is gone once the run has ended. The
        // test reads just its port and host afterwards.
        if (seen_) *seen_ = config;
        return *config.app;
    }
    // With no addresses to show, the line for phones ends right after its colon and two spaces,
    // which is what the expected text below looks like.
    std::vector<std::string> urls() const override { return {}; }
    std::vector<std::string> ips() const override { return {}; }

private:
    bool fail_;
    // Not owned and may be null; the caller's object has to outlive the run.
    station::PhoneFrontConfig* seen_;
};

// Runs `station run` in this process (by default `--lan` on a free port) and stops it at once.
std::string run_with_front(StationFixture& fx, std::function<std::unique_ptr<station::PhoneFront>()> front,
                           const station::RunArgs& args = {std::string("0"), true}) {
    // Brings the built station's plain files into the fixture's folder. The program itself and
    // whatever its owner may execute are left behind, because the station's code runs inside the
    // test process here.
    for (const auto& e : fs::directory_iterator(CANVASS_STATION_DIR)) {
        if (e.is_regular_file() && e.path().filename() != "station" &&
            (e.status().permissions() & fs::perms::owner_exec) == fs::perms::none)
            fs::copy_file(e.path(), fx.s.f.app / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    fs::copy(fs::path(CANVASS_STATION_DIR) / "premises", fx.s.f.here, fs::copy_options::overwrite_existing);
    // The station refuses to run without a database, so one has to be in place before cmd_run.
    fx.with_starter_db();
    // Clears whatever the test machine may have set for mode, address and ports, since a stray
    // PORT or HOST would change the printed lines. The old values come back when env goes out of
    // scope.
    ScopedEnv env{{"PREMISES_MODE", std::nullopt}, {"HOST", std::nullopt}, {"PORT", std::nullopt},
                  {"HTTPS_PORT", std::nullopt}, {"SECRET_KEY", "test-key"}, {"BACKUP_COPY_TO", std::nullopt}};
    // The working directory belongs to the whole process, so it is put back on both ways out,
    // after a normal return and after an exception. Later tests would otherwise start from this
    // fixture's folder.
    const auto cwd = fs::current_path();
    fx.s.phone_front = std::move(front);
    // Returning at once in place of waiting for a signal makes cmd_run start up, print its lines,
    // shut down and come back to the test.
    fx.s.wait_for_stop = [] { return 0; };
    try {
        station::cmd_run(fx.s, args);
    } catch (...) {
        fs::current_path(cwd);
        // The exception goes on to the caller, because the test for a port in use expects to see
        // the FatalStop itself.
        throw;
    }
    fs::current_path(cwd);
    return fx.out.str();
}

TEST(StationRun, PhoneFrontLines) {
    {
        StationFixture fx;
        station::PhoneFrontConfig seen;
        const auto out = run_with_front(fx, [&] { return std::make_unique<FakeFront>(false, &seen); });
        // Port 0 was asked for, and the lines print the number asked for and not the one the
        // system picked. That is why the expected text says localhost:0.
        EXPECT_NE(out.find("Phones on this Wi-Fi use the secure address(es):  \n"
                           "A phone installs the station certificate once from  http://this-computer:0/phone-setup\n"
                           "Tallyvox is running at http://localhost:0 (and on this network)\n"),
                  std::string::npos)
            << out;
        // The usual rule applied to port 0: 0 + 363 = 363. The fake opens nothing, so the low
        // number does no harm.
        EXPECT_EQ(seen.https_port, 363);
        EXPECT_EQ(seen.host, "0.0.0.0");
    }
    // A front that fails must not stop the station: the reason from the exception goes into the
    // warning, and the running line still follows directly after it.
    const std::string warning =
        "WARNING: could not start secure (https) access for phones: port 9363 is taken\n"
        "         Phones will use plain http, where offline use, GPS and install-to-home-screen are blocked by the "
        "browser.\nTallyvox is running at http://localhost:0 (and on this network)\n";
    {
        StationFixture fx;
        const auto out = run_with_front(fx, [] { return std::make_unique<FakeFront>(true); });
        EXPECT_NE(out.find(warning), std::string::npos) << out;
        // The lines that send phones to the secure address must not appear when there is none.
        EXPECT_EQ(out.find("Phones on this Wi-Fi"), std::string::npos);
    }
    {
        StationFixture fx;  // this build: no front at all
        // An empty function means there is no front to make. The warning still has to come, but
        // the reason after the colon is left open here.
        const auto out = run_with_front(fx, {});
        EXPECT_NE(out.find("WARNING: could not start secure (https) access for phones: "), std::string::npos) << out;
    }
}

TEST(StationRun, APortInUseStopsWithoutSayingItRuns) {
    // Holds its port until the end of the test, so the station's attempt to listen on it has to
    // fail.
    FakePeer taken;  // listens on a loopback port
    StationFixture fx;
    const std::string port = std::to_string(taken.port());
    EXPECT_THROW(run_with_front(fx, {}, {port, false}), station::FatalStop);
    // The running line may be printed only after listening has succeeded; an operator who saw it
    // here would go looking for the fault elsewhere.
    EXPECT_EQ(fx.out.str().find("is running"), std::string::npos) << fx.out.str();
    EXPECT_NE(fx.err.str().find("Could not listen on 127.0.0.1:" + port + ". The port may be in use"), std::string::npos)
        << fx.err.str();
}

TEST(StationRun, ServesOnLoopbackAsDoorsteadAndStopsOnSigterm) {
    StationFolder folder;
    ASSERT_EQ(folder.run({"install", "--no-service", "--admin-password", "x"}).status, 0);
    const int port = closed_loopback_port();
    // PORT=1 in the environment is a decoy. The option has to win in the real program too, not
    // just in plan_run.
    ASSERT_TRUE(folder.start({"--port", std::to_string(port)}, {{"PORT", "1"}})) << folder.run_err();
    EXPECT_NE(folder.run_out().find("Tallyvox is running at http://localhost:" + std::to_string(port) + "\n"),
              std::string::npos);
    // Without --lan there is no hint about the network and no line about phones, neither the
    // addresses nor the warning.
    EXPECT_EQ(folder.run_out().find("(and on this network)"), std::string::npos);
    EXPECT_EQ(folder.run_out().find("Phones"), std::string::npos);
    EXPECT_TRUE(station::health(port));
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/manifest.json";
    EXPECT_EQ(core::http_call(req).header("server"), "doorstead");
    for (const auto& ip : release::lan_ips()) {
        req.url = "http://" + ip + ":" + std::to_string(port) + "/manifest.json";
        EXPECT_THROW(core::http_call(req), core::HttpClientError) << "loopback only, not " << ip;
    }
    EXPECT_EQ(folder.stop(), 0) << folder.run_err();
}

TEST(StationRun, PhonesSetUpFromThePlainPortAndThenUseHttps) {
    StationFolder folder;
    ASSERT_EQ(folder.run({"install", "--no-service", "--admin-password", "x"}).status, 0);
    const int port = closed_loopback_port();
    // Nothing holds on to the first number, so the second call may return the same one; it is
    // drawn again until the two differ.
    int https_port = closed_loopback_port();
    while (https_port == port) https_port = closed_loopback_port();
    // HTTPS_PORT replaces the rule of adding 363, so both listeners get ports known to be free.
    ASSERT_TRUE(folder.start({"--lan", "--port", std::to_string(port)}, {{"HTTPS_PORT", std::to_string(https_port)}}))
        << folder.run_err();
    const std::string out = folder.run_out();
    EXPECT_NE(out.find("Phones on this Wi-Fi use the secure address(es):  "), std::string::npos) << out;
    EXPECT_NE(out.find("/phone-setup\nTallyvox is running at http://localhost:" + std::to_string(port) +
                       " (and on this network)\n"),
              std::string::npos)
        << out;
    // No warning means that the real front came up, where the earlier test had to use a fake.
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_TRUE(station::health(port));  // the computer itself still reaches the application

    // A phone: the setup page and the certificate from the plain port...
    const std::string phone_host = "192.168.1.20:" + std::to_string(port);
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/phone-setup";
    req.headers = {{"Host", phone_host}};
    const auto page = core::http_call(req);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("https://192.168.1.20:" + std::to_string(https_port) + "/"), std::string::npos);
    // The page shows the fingerprint of the certificate kept in the data folder, so a person can
    // compare the two.
    EXPECT_NE(page.body.find(release::ca_fingerprint(folder.data())), std::string::npos);
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/station-ca.crt";
    const auto der = core::http_call(req);
    ASSERT_EQ(der.status, 200);
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/manifest.json";
    // Other pages on the plain port are moved to https with the same host name and path. The
    // status is 301 here because http_call returns the redirect and does not follow it.
    const auto moved = core::http_call(req);
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.header("location"), "https://192.168.1.20:" + std::to_string(https_port) + "/manifest.json");

    // ...then HTTPS, trusted through that downloaded certificate alone.
    TempDir phone;
    // The certificate arrives as binary DER, hence the binary mode. The unnamed stream is closed
    // at the end of the statement, so openssl finds the complete file, which it turns into the PEM
    // form used for ca_file.
    std::ofstream(phone / "station.crt", std::ios::binary) << der.body;
    ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + (phone / "station.crt").string() + " -out " +
                           (phone / "station.pem").string())
                              .c_str()),
              0);
    core::HttpRequest secure;
    secure.url = "https://127.0.0.1:" + std::to_string(https_port) + "/manifest.json";
    secure.ca_file = (phone / "station.pem").string();
    secure.headers = {{"Host", "192.168.1.20:" + std::to_string(https_port)}};
    const auto answer = core::http_call(secure);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("server"), "doorstead");
    EXPECT_EQ(folder.stop(), 0) << folder.run_err();
}

TEST(StationRun, ABadPortStopsBeforeTheDatabaseIsTouched) {
    StationFolder folder;
    // In a fresh folder the missing database is reported first, before any port is looked at.
    auto r = folder.run({"run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nThere is no database yet. Run the installer first.\n\n");
    // With a database in place the same command gets as far as the port.
    fs::copy_file(folder.dir() / "premises" / "starter.db", folder.db());
    // The whole file is compared byte for byte afterwards, so even a small upgrade or setup step
    // done before the port is checked would be noticed.
    const auto before = core::read_file(folder.db());
    r = folder.run({"run", "--port", "eighty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("eighty"), std::string::npos) << r.err;
    EXPECT_EQ(core::read_file(folder.db()), before);
}

TEST(StationDaily, TheUpdateCheckRunsOnceADayUnlessTurnedOff) {
    StationFixture fx;
    fx.with_starter_db();
    FakePeer peer;
    // The check is made to fail with a 404, because a failure has to be remembered just like a
    // success; otherwise the station would ask again on each pass.
    peer.on("GET", "/latest.json", PeerAnswer::json(404, "{}"));
    // UPDATE_URL points the check at the fake peer, and the empty BACKUP_COPY_TO keeps a setting
    // of the test machine from sending copies anywhere.
    ScopedEnv env{{"BACKUP_COPY_TO", ""},
                  {"NO_UPDATE_CHECK", std::nullopt},
                  {"PREMISES_DIR", std::nullopt},
                  {"UPDATE_URL", peer.url() + "/latest.json"}};
    station::daily_pass(fx.s);
    EXPECT_EQ(peer.request_count(), 1u);
    const auto first = release::cached(fx.s.f.data);
    EXPECT_EQ(first["checked"], fx.clock.now_seconds());
    EXPECT_TRUE(first.contains("error")) << first.dump();  // a failed check is recorded, and waits a day too
    // The limit is strict. Exactly 86400 seconds after the last check is still too soon, and the
    // one second added below, 86401 in all, brings the second request.
    fx.clock.advance(86400);
    station::daily_pass(fx.s);
    EXPECT_EQ(peer.request_count(), 1u);
    fx.clock.advance(1);
    station::daily_pass(fx.s);
    EXPECT_EQ(peer.request_count(), 2u);
    {
        // Even the value "0" turns the check off, so it is not read as a yes or no. Two more days
        // go by first, which leaves this variable as the one thing holding the request back.
        ScopedEnv off{{"NO_UPDATE_CHECK", "0"}};
        fx.clock.advance(2 * 86400);
        station::daily_pass(fx.s);
        EXPECT_EQ(peer.request_count(), 2u);
    }
    // The pass runs unattended and stays silent, even though both checks failed.
    EXPECT_TRUE(fx.out.str().empty()) << fx.out.str();
}

TEST(StationRun, HealthIsTrueOnlyForA200InTime) {
    FakePeer peer;
    peer.on("GET", "/manifest.json", PeerAnswer::json(200, "{}"));
    EXPECT_TRUE(station::health(peer.port()));
    // The new answer replaces the earlier one for the same path. A server that responds with
    // something other than 200 does not count as healthy.
    peer.on("GET", "/manifest.json", PeerAnswer::json(404, "{}"));
    EXPECT_FALSE(station::health(peer.port()));
    // With nobody listening the answer is false and not an exception, so callers can ask at any
    // time.
    EXPECT_FALSE(station::health(closed_loopback_port()));
    PeerAnswer slow = PeerAnswer::json(200, "{}");
    // The answer would be a good 200, but it comes after 5 seconds. The probe has to give up
    // before that, or a station that hangs would pass as healthy.
    slow.delay = std::chrono::seconds(5);
    peer.on("GET", "/manifest.json", slow);
    EXPECT_FALSE(station::health(peer.port()));
}

}  // namespace
}  // namespace canvass::testing
