// The phone front of the plain port and the HTTPS runner, over real sockets on loopback.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/http_client.h"
#include "release/front.h"
#include "release/release.h"
#include "release/tls_runner.h"
#include "release_support.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "tls_client.h"
#include "web/server.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// The application behind the front: says which host it saw, keeps a session and marks its answers.
std::unique_ptr<web::App> small_app() {
    web::AppSettings settings;
    settings.secret_key = "front-test-key";
    auto app = std::make_unique<web::App>("app", settings);
    app->route("/walklists", {"GET", "POST"}, [](web::Request& r) {
        r.session->set("seen", true);
        return web::Response::json({{"host", r.host}, {"target", r.target}});
    });
    app->route("/hello", {"GET"}, [](web::Request&) { return web::Response::text(200, "hello from the app"); });
    app->after_request([](web::Request&, web::Response& resp) { resp.headers.set("X-App", "1"); });
    return app;
}

const std::string kFp = std::string(95, 'A');

class PhoneFront : public ::testing::Test {
protected:
    PhoneFront() {
        std::ofstream(dir / "ca.der.crt", std::ios::binary) << std::string("\x30\x82\x01\x00", 4) + "der" + '\0' + "bytes";
        front = release::front(*app, 8443, dir / "ca.der.crt", kFp);
        server = std::make_unique<web::Server>(*front);
        port = server->bind("127.0.0.1", 0);
        server->start();
    }
    core::HttpResponse get(const std::string& target, const std::string& host, const std::string& method = "GET") {
        core::HttpRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port) + target;
        req.headers = {{"Host", host}};
        return core::http_call(req);
    }
    // In process, with the peer and the raw target as given.
    web::Response handle(const std::string& path, std::optional<std::string> host, const std::string& peer,
                         const std::string& raw_target = "") {
        web::Request r;
        r.method = "GET";
        web::set_target(r, path);
        r.target = raw_target;
        if (host) r.headers.set("Host", *host);
        r.peer_addr = peer;
        return front->handle(r);
    }

    TempDir dir;
    std::unique_ptr<web::App> app = small_app();
    std::unique_ptr<web::App> front;
    std::unique_ptr<web::Server> server;
    int port = 0;
};

TEST_F(PhoneFront, TheComputerItselfReachesTheApplication) {
    for (const std::string host : {"localhost:8080", "127.0.0.1:8080", "[::1]:8080", "LOCALHOST", "127.0.0.1"}) {
        for (const std::string path : {"/walklists?x=1", "/station-ca.crt", "/setup"}) {
            const auto r = get(path, host);
            EXPECT_EQ(r.header("x-app"), "1") << host << path;
            if (path == "/walklists?x=1") {
                ASSERT_EQ(r.status, 200);
                EXPECT_EQ(r.json()->at("host"), host);
                EXPECT_EQ(r.json()->at("target"), "/walklists?x=1");
                EXPECT_NE(r.header("set-cookie").value_or("").find("session="), std::string::npos);  // its session
            } else {
                EXPECT_EQ(r.status, 404) << host << path;
            }
        }
    }
    // The host a caller names is not enough: a local name from another peer is a phone.
    const auto r = handle("/walklists", "localhost:8080", "192.168.1.20", "/walklists");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.get("Location"), "https://localhost:8443/walklists");
    EXPECT_EQ(handle("/walklists", "localhost:8080", "127.0.0.1", "/walklists").status, 200);
    EXPECT_EQ(handle("/walklists", "localhost:8080", "::ffff:127.0.0.1", "/walklists").status, 200);
}

TEST_F(PhoneFront, PhonesGetCertificatePageOrRedirect) {
    const std::string phone = "192.168.1.20:8080";
    const auto cert = get("/station-ca.crt", phone);
    EXPECT_EQ(cert.status, 200);
    EXPECT_EQ(cert.body, *core::read_file(dir / "ca.der.crt"));
    EXPECT_EQ(cert.header("content-type"), "application/x-x509-ca-cert");
    EXPECT_EQ(cert.header("content-disposition"), "attachment; filename=\"tallyvox-station.crt\"");
    EXPECT_EQ(cert.header("content-length"), "13");
    EXPECT_FALSE(cert.header("x-app"));

    const auto page = get("/phone-setup", phone);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("content-length"), std::to_string(page.body.size()));
    EXPECT_EQ(get("/setup", phone).body, page.body);
    EXPECT_EQ(get("/setup", phone, "POST").body, page.body);  // the method is not looked at
    std::size_t links = 0;
    for (auto at = page.body.find("https://192.168.1.20:8443/"); at != std::string::npos;
         at = page.body.find("https://192.168.1.20:8443/", at + 1))
        ++links;
    EXPECT_EQ(links, 4u);
    EXPECT_NE(page.body.find("<a href=\"https://192.168.1.20:8443/\">https://192.168.1.20:8443/</a> in Chrome."),
              std::string::npos);
    EXPECT_NE(page.body.find("<a href=\"https://192.168.1.20:8443/\">https://192.168.1.20:8443/</a> in Safari."),
              std::string::npos);
    EXPECT_NE(page.body.find("<div class=\"fp\">" + kFp + "</div>"), std::string::npos);
    EXPECT_NE(page.body.find("<a class=\"btn\" href=\"/station-ca.crt\">1. Download the station certificate</a>"),
              std::string::npos);
    EXPECT_EQ(page.body.find('%'), std::string::npos);

    struct Redirect {
        std::string target, host, location;
    };
    const Redirect redirects[] = {
        {"/walklists?x=1", phone, "https://192.168.1.20:8443/walklists?x=1"},
        {"/setup/", phone, "https://192.168.1.20:8443/setup/"},
        {"/Setup", phone, "https://192.168.1.20:8443/Setup"},
        {"/", "kiosk.local", "https://kiosk.local:8443/"},
        {"/a%20b?q=%C3%A9", "[fe80::1]:8080", "https://[fe80::1]:8443/a%20b?q=%C3%A9"},
    };
    for (const auto& r : redirects) {
        const auto got = get(r.target, r.host);
        EXPECT_EQ(got.status, 301) << r.target;
        EXPECT_EQ(got.header("location"), r.location);
        EXPECT_EQ(got.header("content-length"), "0");
        EXPECT_TRUE(got.body.empty());
    }
    // Without the raw target the query is lost; without a Host the host part is empty.
    EXPECT_EQ(handle("/walklists?x=1", phone, "192.168.1.20").headers.get("Location"),
              "https://192.168.1.20:8443/walklists");
    EXPECT_EQ(handle("/x", std::nullopt, "192.168.1.20", "/x").headers.get("Location"), "https://:8443/x");
    // A target in absolute form, or one that is no path, still leads to a path on the HTTPS address.
    const std::pair<std::string, std::string> odd_targets[] = {
        {"http://192.168.1.20:8080/walklists?x=1", "https://192.168.1.20:8443/walklists?x=1"},
        {"HTTP://evil.example/steal", "https://192.168.1.20:8443/steal"},
        {"http://192.168.1.20:8080", "https://192.168.1.20:8443/"},
        {"http://192.168.1.20:8080?x=1", "https://192.168.1.20:8443/?x=1"},
        {"*", "https://192.168.1.20:8443/"},
    };
    for (const auto& [target, location] : odd_targets)
        EXPECT_EQ(handle(target, phone, "192.168.1.20", target).headers.get("Location"), location) << target;

    // Markup in a Host header cannot break the page.
    const auto marked = handle("/setup", "a<b>\"c'&:8080", "192.168.1.20");
    EXPECT_EQ(marked.body.find("<b>\"c"), std::string::npos);
    EXPECT_NE(marked.body.find("https://a&lt;b&gt;&quot;c&#x27;&amp;:8443/"), std::string::npos) << marked.body;
    // Nor can a marker of the page in it: the address stays as sent and the fingerprint stands once.
    const auto markers = handle("/setup", "%(fp)s%(https)s", "192.168.1.20");
    EXPECT_NE(markers.body.find(">https://%(fp)s%(https)s:8443/</a> in Safari."), std::string::npos) << markers.body;
    EXPECT_EQ(markers.body.find(kFp), markers.body.rfind(kFp));
}

std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
}

// The computer as the runner sees it: its clock, its name and an address the test can move.
struct MovableMachine {
    FakeClock clock{1767225600.0};
    std::mutex mu;
    std::vector<std::string> addresses = {"192.168.1.9"};
    void set(std::vector<std::string> a) {
        std::lock_guard lock(mu);
        addresses = std::move(a);
    }
    release::Machine machine() {
        release::Machine m;
        m.clock = &clock;
        m.host_name = [] { return std::string("kiosk"); };
        m.route_probe = [] { return std::optional<std::string>(); };
        m.resolve_host = [this] {
            std::lock_guard lock(mu);
            return addresses;
        };
        return m;
    }
};

struct Said {
    std::mutex mu;
    std::vector<std::string> lines;
    release::TlsRunner::Say fn() {
        return [this](const std::string& l) {
            std::lock_guard lock(mu);
            lines.push_back(l);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return lines;
    }
};

TEST(HttpsRunner, ServesTheApplicationUnderItsOwnAuthority) {
    TempDir dir;
    auto app = small_app();
    MovableMachine mm;
    Said said;
    const std::size_t threads_before = thread_count();
    auto runner = std::make_unique<release::TlsRunner>(*app, dir.path(), "0.0.0.0", 8080, 0, said.fn(), 8,
                                                       mm.machine(), std::chrono::hours(1));
    EXPECT_TRUE(runner->urls().empty());
    web::App& front = runner->start();
    const int port = runner->https_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(runner->ips(), std::vector<std::string>{"192.168.1.9"});
    EXPECT_EQ(runner->urls(), std::vector<std::string>{"https://192.168.1.9:" + std::to_string(port) + "/"});

    // libcurl trusting only the station's authority reaches it by address and by name, and a LAN
    // Host gets the application itself on this port.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        core::HttpRequest req;
        req.url = "https://" + host + ":" + std::to_string(port) + "/hello";
        req.ca_file = (dir / "tls" / "ca.pem").string();
        const auto r = core::http_call(req);
        EXPECT_EQ(r.status, 200) << host;
        EXPECT_EQ(r.body, "hello from the app");
        EXPECT_EQ(r.header("server"), "doorstead");
    }
    TlsConnection open(port);  // stays open across the certificate change below
    EXPECT_NE(open.get("/walklists", "192.168.1.9:8080").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_TRUE(open.certificate_names("192.168.1.9"));

    // The front for the plain port: the setup page names the HTTPS port and the fingerprint.
    web::Request r;
    r.method = "GET";
    web::set_target(r, "/setup");
    r.headers.set("Host", "192.168.1.9:8080");
    r.peer_addr = "192.168.1.20";
    const auto page = front.handle(r);
    EXPECT_NE(page.body.find("https://192.168.1.9:" + std::to_string(port) + "/"), std::string::npos);
    EXPECT_NE(page.body.find(release::ca_fingerprint(dir.path())), std::string::npos);

    // The same addresses in another order: nothing happens.
    mm.set({"192.168.1.9"});
    const auto chain_before = core::read_file(dir / "tls" / "server.pem");
    runner->watch_once();
    EXPECT_TRUE(said.all().empty());
    EXPECT_EQ(core::read_file(dir / "tls" / "server.pem"), chain_before);

    // A new address: a new certificate for new connections, the exact line, new urls.
    mm.set({"192.168.1.30", "10.0.0.5"});
    runner->watch_once();
    ASSERT_EQ(said.all(), std::vector<std::string>{
                              "Network address changed; secure certificate renewed for: 10.0.0.5, 192.168.1.30"});
    EXPECT_EQ(runner->urls(), (std::vector<std::string>{"https://10.0.0.5:" + std::to_string(port) + "/",
                                                         "https://192.168.1.30:" + std::to_string(port) + "/"}));
    TlsConnection fresh(port);
    EXPECT_TRUE(fresh.certificate_names("192.168.1.30"));
    EXPECT_FALSE(fresh.certificate_names("192.168.1.9"));
    // The connection opened before the change keeps working.
    EXPECT_NE(open.get("/hello").find("hello from the app"), std::string::npos);

    // Reordered: nothing.
    mm.set({"10.0.0.5", "192.168.1.30"});
    runner->watch_once();
    EXPECT_EQ(said.all().size(), 1u);

    // A renewal that fails is told and tried again next turn; the addresses stay those loaded.
    const auto ca_pem = *core::read_file(dir / "tls" / "ca.pem");
    std::ofstream(dir / "tls" / "ca.pem") << "damaged";
    mm.set({"192.168.1.40"});
    runner->watch_once();
    ASSERT_EQ(said.all().size(), 2u);
    EXPECT_TRUE(said.all()[1].starts_with("Could not renew the secure certificate: ")) << said.all()[1];
    EXPECT_EQ(runner->ips(), (std::vector<std::string>{"10.0.0.5", "192.168.1.30"}));
    std::ofstream(dir / "tls" / "ca.pem") << ca_pem;
    runner->watch_once();
    ASSERT_EQ(said.all().size(), 3u);
    EXPECT_EQ(said.all()[2], "Network address changed; secure certificate renewed for: 192.168.1.40");
    EXPECT_EQ(runner->ips(), std::vector<std::string>{"192.168.1.40"});

    // Close to its end the certificate is renewed though the addresses stay.
    mm.clock.advance(336 * 86400.0);
    runner->watch_once();
    ASSERT_EQ(said.all().size(), 4u);
    EXPECT_EQ(said.all()[3], "Secure certificate renewed before its end for: 192.168.1.40");
    TlsConnection renewed(port);
    EXPECT_TRUE(renewed.certificate_names("192.168.1.40"));

    // stop joins every thread it started and frees the port.
    runner->stop();
    runner.reset();
    EXPECT_EQ(thread_count(), threads_before);
    web::Server again(*app);
    EXPECT_EQ(again.bind("0.0.0.0", port), port);
}

TEST(HttpsRunner, StartFailsWithoutLeavingThreads) {
    TempDir dir;
    auto app = small_app();
    MovableMachine mm;
    web::Server taken(*app);
    const int port = taken.bind("0.0.0.0", 0);
    const std::size_t before = thread_count();
    release::TlsRunner runner(*app, dir.path(), "0.0.0.0", 8080, port, {}, 8, mm.machine());
    EXPECT_THROW(runner.start(), std::runtime_error);
    EXPECT_EQ(thread_count(), before);
    EXPECT_TRUE(runner.ips().empty());

    // A certificate that cannot be made (the data folder is a file) fails as well.
    std::ofstream(dir / "file") << "x";
    release::TlsRunner broken(*app, dir / "file", "0.0.0.0", 8080, 0, {}, 8, mm.machine());
    EXPECT_ANY_THROW(broken.start());
    EXPECT_EQ(thread_count(), before);
}

TEST(HttpsRunner, TheWatcherLooksOnItsOwn) {
    TempDir dir;
    auto app = small_app();
    MovableMachine mm;
    mm.set({});
    Said said;
    release::TlsRunner runner(*app, dir.path(), "0.0.0.0", 8080, 0, said.fn(), 2, mm.machine(),
                              std::chrono::milliseconds(20));
    runner.start();
    EXPECT_TRUE(runner.urls().empty());  // no LAN address: loopback and .local names only
    mm.set({"192.168.7.7"});
    for (int i = 0; i < 2000 && runner.ips().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runner.ips(), std::vector<std::string>{"192.168.7.7"});
    runner.stop();
    const auto lines = said.all();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Network address changed; secure certificate renewed for: 192.168.7.7");
}

}  // namespace
}  // namespace canvass::testing
