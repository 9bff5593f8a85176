// A real hq-server process for tests that need more than one headquarters process: its own
// program folder (the built station folder with a starter canvassing.db), a free loopback port,
// the settings it is started with, and a client that keeps the signed-in session's cookie.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "support/child_process.h"
#include "support/test_app.h"

namespace canvass::testing {

// A loopback port nothing listens on at the moment of asking.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Asks `done` every 100 ms until it answers true or `seconds` have passed: waits for a state
// that another process reaches, never for a guessed time.
template <class F>
bool eventually(F done, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// The platform database the two-process tests share: the schema, the admin "boss" (password
// "adminpw") and one active local station, station_R (code RIV), whose file is
// <data>/stations/station_R.db (returned; its folder is made).
inline std::filesystem::path seed_river_station(store::Platform& platform, const std::filesystem::path& data) {
    platform.platform_ready();
    platform.q("INSERT INTO admins (admin_tid, username, pass_hash) VALUES ('admin_1', 'boss', $1)",
               {store::field::hash_password("adminpw")});
    const auto file = data / "stations" / "station_R.db";
    std::filesystem::create_directories(file.parent_path());
    platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url, created_at) VALUES "
               "('station_R', 'RIV', 'River', 'active', 'local', $1, '2026-03-01 08:15:30+00')",
               {"file:" + file.string()});
    return file;
}

struct HqServer {
    // Where to send a request and with which session; a copy stays usable while the process
    // is restarted elsewhere.
    struct Session {
        int port = 0;
        std::string cookie;
        core::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") const {
            core::HttpRequest req;
            req.method = method;
            req.url = "http://127.0.0.1:" + std::to_string(port) + path;
            req.body = body;
            req.cookies = cookie;
            req.timeout = 60;
            if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
            return core::http_call(req);
        }
    };

    TestApp folder{TestApp::Options{.load = false}};
    Child child;
    int port = 0;
    std::string cookie;

    // Starts the program (again, after a kill, on a new port) with `env` ("NAME=value") beside
    // HOST and PORT; APP_ENV and FIELD_API of the test's own environment are left out.
    void start(const std::vector<std::string>& env) {
        const auto exe = folder.dir() / "hq-server";
        if (!std::filesystem::exists(exe))
            std::filesystem::copy_file(std::filesystem::path(CANVASS_STATION_DIR) / "hq-server", exe);
        port = free_port();
        cookie.clear();
        std::vector<std::string> all = env;
        all.push_back("HOST=127.0.0.1");
        all.push_back("PORT=" + std::to_string(port));
        child.start(exe, all, {"APP_ENV=", "FIELD_API="});
    }

    Session session() const { return Session{port, cookie}; }
    core::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") const {
        return session().call(method, path, body);
    }

    // Signs in through /api/v2/login once the process answers, keeping the session's cookie in
    // `into` (default: this server's own); false when it never answers.
    bool sign_in(const std::string& body, std::string* into = nullptr) {
        std::string& jar = into ? *into : cookie;
        return eventually([&] {
            try {
                const auto r = Session{port, ""}.call("POST", "/api/v2/login", body);
                const auto set = r.header("set-cookie");
                if (r.status != 200 || !set) return false;
                jar = set->substr(0, set->find(';'));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
    }
};

}  // namespace canvass::testing
