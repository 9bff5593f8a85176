// A storm of knocks on the real start-up and the server settings hq-server uses: 2,000 phones
// knock at once, each on a connection of its own. Every knock waits for its group's commit and
// gives up its request slot meanwhile; the threads lent in its place stop at their ceiling, and
// every knock is still answered and stored.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/local_db.h"
#include "support/test_app.h"
#include "web/serve.h"
#include "web/server.h"
#include "web/session.h"

namespace canvass::testing {
namespace {

constexpr int kStormCanvassers = 20, kStormVoters = 100;  // 2,000 voters, one knock each
constexpr int kStormKnocks = kStormCanvassers * kStormVoters;

void seed_storm(const std::filesystem::path& db_path) {
    auto db = runtime::get_worker_db(db_path);
    db.begin_immediate();
    db.execute("INSERT INTO campaigns(id,name) VALUES(1,'Kibra')");
    for (int c = 1; c <= kStormCanvassers; ++c) {
        db.execute("INSERT INTO canvassers(id,username,pass,full_name,campaign_id,canvasser_tid) VALUES(?,?,'pw','C',1,?)",
                   {c, "cv" + std::to_string(c), "canvasser_storm" + std::to_string(c)});
        db.execute("INSERT INTO walklists(id,name,campaign_id,assigned_to,walklist_tid) VALUES(?,'Route',1,?,?)",
                   {c, c, "walklist_storm" + std::to_string(c)});
        for (int n = 0; n < kStormVoters; ++n) {
            const int id = (c - 1) * kStormVoters + n + 1;
            db.execute("INSERT INTO addresses(id,walklist_id,seq_num,street) VALUES(?,?,?,'Kibera Drive')", {id, c, n + 1});
            db.execute("INSERT INTO voters(id,address_id,full_name) VALUES(?,?,'Voter')", {id, id});
        }
    }
    db.commit();
}

std::size_t storm_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    return 0;
}

// The knock of voter `v` (its canvasser's own), as a phone sends it on a connection it closes.
std::string storm_knock(int v, const web::AppSettings& settings) {
    const int c = (v - 1) / kStormVoters + 1;
    const std::string body = "{\"voter_id\":" + std::to_string(v) + ",\"walklist_id\":" + std::to_string(c) +
                             ",\"canvasser_id\":" + std::to_string(c) +
                             ",\"result\":\"Canvassed\",\"recorded_at\":\"2024-05-01T10:00:00Z\"}";
    const std::string cookie =
        settings.session.cookie_name + "=" +
        web::sign_session(settings.secret_key, {{"user_id", c}, {"role", "canvasser"}, {"campaign_id", 1}});
    return "POST /api/canvass HTTP/1.1\r\nHost: station\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Cookie: " + cookie + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class StormPhone {
public:
    explicit StormPhone(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~StormPhone() {
        if (fd_ >= 0) ::close(fd_);
    }
    StormPhone(const StormPhone&) = delete;
    StormPhone& operator=(const StormPhone&) = delete;
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    std::string answer;

private:
    int fd_;
    bool connected_ = false;
};

TEST(KnockStorm, TwoThousandKnocksAtOnceAreAnsweredWithinTheCeilingOfLentThreads) {
    // 2,000 connections in this process and 2,000 more on the server's side.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 2 * kStormKnocks + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kStormKnocks + 256);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    ASSERT_GE(files.rlim_cur, 2 * kStormKnocks + 256) << "the test needs more open files than this machine allows";

    TestApp app;
    seed_storm(app.db_path());
    web::ServerOptions options;  // as hq-server sets them
    options.threads = 8;
    web::read_server_settings(options);
    web::Server server(app.app(), options);
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    const std::size_t ceiling = 16 * options.threads;
    const auto& settings = app.app().settings();

    // A first knock starts what knocks keep (the writer, the connections); the thread lent to it
    // goes back only after a couple of idle seconds, and is not counted as idle.
    {
        StormPhone first(port);
        const std::string request = storm_knock(1, settings);
        ASSERT_TRUE(first.connected());
        ASSERT_EQ(::send(first.fd(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(first.fd(), buf, sizeof buf, 0)) > 0) first.answer.append(buf, static_cast<std::size_t>(n));
        ASSERT_TRUE(first.answer.starts_with("HTTP/1.1 200 ")) << first.answer;
    }
    // (A thread given back counts until it has ended.)
    auto lent_back = [&server](std::size_t threads) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((server.lent_threads() > 0 || storm_threads() > threads) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server.lent_threads() == 0 && storm_threads() == threads;
    };
    const std::size_t idle = storm_threads() - server.lent_threads();

    // Every phone connects and sends its knock before any answer is read.
    std::size_t most_threads = 0, most_lent = 0;
    auto look = [&] {
        most_threads = std::max(most_threads, storm_threads());
        most_lent = std::max(most_lent, server.lent_threads());
    };
    const auto storm_start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<StormPhone>> phones;
    for (int v = 2; v <= kStormKnocks + 1; ++v) {
        // The last phone knocks on the first voter again (a correction of the warm-up's knock).
        const int voter = v <= kStormKnocks ? v : 1;
        phones.push_back(std::make_unique<StormPhone>(port));
        ASSERT_TRUE(phones.back()->connected());
        const std::string request = storm_knock(voter, settings);
        ASSERT_EQ(::send(phones.back()->fd(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        if (v % 16 == 0) look();
    }
    // Then every answer, read as it comes.
    std::vector<pollfd> waiting;
    for (auto& p : phones) waiting.push_back({p->fd(), POLLIN, 0});
    std::size_t open = phones.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(waiting.data(), waiting.size(), 100) < 0) break;
        look();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(waiting[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                phones[i]->answer.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                waiting[i].fd = -1;
                --open;
            }
        }
    }
    look();
    int answered = 0, other = 0;
    std::string first_other;
    for (const auto& p : phones) {
        if (p->answer.starts_with("HTTP/1.1 200 ")) ++answered;
        else if (other++ == 0) first_other = p->answer.substr(0, 300);
    }
    EXPECT_EQ(answered, kStormKnocks) << "the first other answer: " << first_other;
    EXPECT_LE(most_lent, ceiling);
    EXPECT_LE(most_threads, idle + ceiling);
    // Stored, one result a voter (the first voter's corrected in place).
    auto db = app.db();
    EXPECT_EQ(db.scalar("SELECT count(DISTINCT voter_id) FROM canvass_results").as_int(), kStormKnocks);
    std::fprintf(stderr, "threads: idle %zu, at most %zu during the storm; lent at most %zu of %zu; %.2f s\n", idle,
                 most_threads, most_lent, ceiling,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - storm_start).count());

    // The lent threads go back once the storm is over.
    phones.clear();
    EXPECT_TRUE(lent_back(idle)) << storm_threads() << " threads against " << idle << " before the storm";
    server.stop();
}

}  // namespace
}  // namespace canvass::testing
