// Sign-in bodies reach the security layer's throttle and audit before any view: hostile ones
// must be answered like any bad body, by the real application, at the cost of their size.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hq_server_child.h"
#include "support/test_app.h"

namespace canvass::testing {
namespace {

using namespace std::chrono_literals;

TEST(SignInBodies, DeeplyNestedMembersAreAnsweredNotACrash) {
    TestApp t;
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');  // valid JSON, 100 KB
    for (const char* path : {"/api/login", "/api/v2/login"}) {
        for (const char* member : {"username", "station"}) {
            SCOPED_TRACE(std::string(path) + " " + member);
            const std::string body = std::string("{\"") + member + "\": " + deep + ", \"password\": \"x\"}";
            auto r = t.client().post_body(path, body, "application/json");
            EXPECT_GE(r.status, 400);
            EXPECT_LT(r.status, 500);
        }
    }
}

// 100,000 members before the ones a sign-in reads (1.4 MB).
std::string many_members(const std::string& tail) {
    std::string body = "{";
    for (int i = 0; i < 100000; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return body + tail + "}";
}

// The real program, as hq-server starts (its workers, its allocator settings), without a
// platform database: the first-generation sign-in answers from canvassing.db, the second
// generation's with a station code from the registry's (empty) local copy.
struct SignInServer : ::testing::Test {
    HqServer server;
    void SetUp() override {
        // Freed bodies are not held back by the sanitizers, so that the peak is the live bytes;
        // the refused sign-ins' password checks (one against a dummy hash when no account
        // matches) cost 64 KiB, not the service's 64 MiB each. The same wrong password is sent
        // many times at once: the lock-out after a few failures would answer 429 to whichever of
        // them the scheduler happens to serve after the others, so it is set out of reach here.
        const char* given = std::getenv("ASAN_OPTIONS");
        server.start({"SECRET_KEY=sign-in bodies", "PASSWORD_HASH_MEMORY_KIB=64", "LOGIN_MAX_FAILS=100000",
                      "LOGIN_IP_MAX_FAILS=100000", std::string("ASAN_OPTIONS=") + (given ? given : "") +
                                                       (given && *given ? ":" : "") +
                                                       "quarantine_size_mb=0:detect_stack_use_after_return=0"});
        ASSERT_TRUE(eventually([&] {
            try {
                return server.call("GET", "/api/where").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        }));
    }
    // Resident bytes of the server process: "VmRSS" now, "VmHWM" the peak.
    long status_bytes(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(server.child.pid.load()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) * 1024;
        return -1;
    }
    // Sends the bodies at once, one connection each; their statuses.
    std::vector<long> at_once(const std::string& path, const std::vector<std::string>& bodies) const {
        std::vector<long> statuses(bodies.size(), 0);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < bodies.size(); ++i)
            threads.emplace_back([&, i] {
                try {
                    statuses[i] = server.call("POST", path, bodies[i]).status;
                } catch (const std::exception&) {
                    statuses[i] = -1;
                }
            });
        for (auto& t : threads) t.join();
        return statuses;
    }
};

// Read member by member in an ordered object, each of these took some 30 seconds and eight of
// them held every worker. Read in one pass they are answered at once (a few hundred
// milliseconds under the sanitizers), and a request sent behind them is not kept waiting.
TEST_F(SignInServer, ManyMemberBodiesAreAnsweredAtOnceAndHoldNoWorker) {
    for (const char* path : {"/api/login", "/api/v2/login"}) {
        SCOPED_TRACE(path);
        const std::string body = many_members(R"("username": "nobody", "password": "wrong", "station": "NOPE")");
        const auto start = std::chrono::steady_clock::now();
        std::vector<long> statuses;
        std::thread eight([&] { statuses = at_once(path, std::vector<std::string>(8, body)); });
        std::this_thread::sleep_for(50ms);  // the eight are on their way
        core::HttpRequest fresh;
        fresh.url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/where";
        fresh.timeout = 15;
        long fresh_status = 0;
        try {
            fresh_status = core::http_call(fresh).status;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the fresh request was not answered: " << e.what();
        }
        eight.join();
        EXPECT_EQ(fresh_status, 200);
        EXPECT_EQ(statuses, std::vector<long>(8, 401));
        // Generous for a loaded machine with the sanitizers; the member-by-member reading took
        // minutes here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
}

// A username of 12 MiB, inside the body cap: the body is held once, and what the throttle, the
// view and the audit take of it is cut or read in place, so that four such sign-ins at once add
// at most three times their size to the process's peak (copies of the body, the parsed document,
// the throttle's keys and the audit's detail raised it by some 600 MiB).
TEST_F(SignInServer, FourHugeUsernamesAtOnceCostAFewTimesTheirSize) {
    constexpr long kBody = 12l << 20;
    const std::string name(static_cast<std::size_t>(kBody) - 200, 'n');
    struct Case {
        const char* path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/api/login", R"({"username": ")" + name + R"(", "password": "wrong"})"},
        {"/api/v2/login", R"({"station": "NOPE", "username": ")" + name + R"(", "password": "wrong"})"},
        {"/api/login", std::string(static_cast<std::size_t>(kBody) - 200, ' ') + R"({"username": "u", "password": "p"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 20));
        // The first one of each kind warms up what any such request needs once.
        ASSERT_EQ(at_once(c.path, {c.body}), std::vector<long>{401});
        const long start = status_bytes("VmRSS");
        std::ofstream("/proc/" + std::to_string(server.child.pid.load()) + "/clear_refs") << "5";  // the peak starts here
        EXPECT_EQ(at_once(c.path, std::vector<std::string>(4, c.body)), std::vector<long>(4, 401));
        const long rise = status_bytes("VmHWM") - start;
        EXPECT_LE(rise, 4 * 3 * kBody) << "peak rose by " << (rise >> 20) << " MiB";
        std::fprintf(stderr, "%s: peak rose by %ld MiB for four bodies of %ld MiB\n", c.path, rise >> 20, kBody >> 20);
    }
    // Every kept text was cut: the throttle's store holds no megabyte keys.
    std::uintmax_t stored = 0;
    for (const char* file : {"auth_throttle.sqlite3", "auth_throttle.sqlite3-wal"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(server.folder.dir() / "data" / file, ec);
        if (!ec) stored += size;
    }
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, 1u << 20);
}

}  // namespace
}  // namespace canvass::testing
