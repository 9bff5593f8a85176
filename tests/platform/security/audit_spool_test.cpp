// The audit spool without a platform database: every row is appended, the file never goes
// away, it is owner-only, and it stops growing at its cap with one warning per interval; and
// two processes sharing one data folder lose no line between appends and flushes.
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "security_fixture.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {

std::size_t lines_of(const std::filesystem::path& file) {
    auto text = core::read_file(file);
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

TEST(AuditSpool, WithoutPlatformEveryRowIsKeptUntilTheCapWithOneWarning) {
    // One sign-in line is about 200 bytes: room for four.
    ScopedEnv env{{"DATABASE_URL", std::nullopt}, {"DB_DIR", std::nullopt}, {"AUDIT_SPOOL_MAX_BYTES", "900"},
                  {"LOGIN_MAX_FAILS", "1000"}, {"LOGIN_IP_MAX_FAILS", "1000"}};
    SecurityApp s;
    const auto spool = s.data_folder() / "audit_pending.jsonl";
    for (int i = 0; i < 3; ++i) s.sign_in("/api/v2/login", {{"username", "u" + std::to_string(i)}, {"password", "x"}});
    EXPECT_EQ(lines_of(spool), 3u);

    ::testing::internal::CaptureStdout();
    for (int i = 3; i < 10; ++i) s.sign_in("/api/v2/login", {{"username", "u" + std::to_string(i)}, {"password", "x"}});
    std::string err = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_of(spool), 4u);
    EXPECT_LE(std::filesystem::file_size(spool), 900u);
    auto text = core::read_file(spool).value_or("");
    EXPECT_NE(text.find("\"u3\""), std::string::npos);
    EXPECT_EQ(text.find("\"u4\""), std::string::npos);
    // One warning for the six dropped rows, and it names no user.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
    EXPECT_EQ(err.find("u5"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(spool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The read route cannot flush without a database; the spool stays whole.
    s.set_session({{"role", "admin"}, {"admin_tid", ADMIN_TID}});
    auto r = s.client->get("/api/v2/admin/audit");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), "DATABASE_URL is not set.");
    EXPECT_EQ(lines_of(spool), 4u);
}

TEST(AuditSpool, MissingDataFolderLosesTheRowButNeverFailsTheRequest) {
    ScopedEnv env{{"DATABASE_URL", std::nullopt}, {"DB_DIR", std::nullopt}};
    SecurityApp s;
    s.set_session({{"role", "admin"}, {"admin_tid", ADMIN_TID}});
    auto r = s.client->post("/api/v2/x/thing", {{"a", 1}});  // nothing made the data folder
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(std::filesystem::exists(s.data_folder()));
}

// Two stores over one data folder stand for two processes: each has its own in-process lock, so
// only the file lock keeps a flush from deleting a line appended after it read the spool.
TEST(AuditSpool, AppendsAndFlushesOfTwoProcessesLoseNoLine) {
    using namespace store::security;
    struct Down : AuditDatabase {
        void ready() override { throw std::runtime_error("unreachable"); }
        void insert(const std::vector<OrderedJson>&) override { throw std::runtime_error("unreachable"); }
        std::vector<sql::PgRow> query(const std::string&, const sql::PgParams&) override { return {}; }
    } down;
    struct Up : AuditDatabase {
        std::mutex mu;
        std::vector<std::string> targets;
        void ready() override {}
        void insert(const std::vector<OrderedJson>& rows) override {
            std::lock_guard lock(mu);
            for (const auto& r : rows) targets.push_back(r.at("target").get<std::string>());
        }
        std::vector<sql::PgRow> query(const std::string&, const sql::PgParams&) override { return {}; }
    } up;
    TempDir dir;
    FakeClock clock;
    core::LogEvery log(clock);
    auto folder = [&] { return dir.path(); };
    AuditStore writer([&]() -> AuditDatabase* { return &down; }, folder, log);
    AuditStore reader([&]() -> AuditDatabase* { return &up; }, folder, log);

    web::Request request;
    request.method = "POST";
    request.path = "/api/v2/x";
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done) reader.flush_pending();
    });
    constexpr int N = 300;
    for (int i = 0; i < N; ++i) {
        RecordArgs args;
        args.target = std::to_string(i);
        writer.record(request, "e", args);
    }
    done = true;
    flusher.join();
    reader.flush_pending();

    std::vector<std::string> expected;
    for (int i = 0; i < N; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(up.targets, expected);
}

// A spool whose last line was cut short (a power cut or a full disk in the middle of an append):
// the rows kept after it must not be lost with it.
TEST(AuditSpool, ARowKeptAfterALineCutShortIsWritten) {
    using namespace store::security;
    struct Switch : AuditDatabase {
        bool up = false;
        std::vector<std::string> targets;
        void ready() override {
            if (!up) throw std::runtime_error("unreachable");
        }
        void insert(const std::vector<OrderedJson>& rows) override {
            if (!up) throw std::runtime_error("unreachable");
            for (const auto& r : rows) targets.push_back(r.at("target").get<std::string>());
        }
        std::vector<sql::PgRow> query(const std::string&, const sql::PgParams&) override { return {}; }
    } db;
    TempDir dir;
    FakeClock clock;
    core::LogEvery log(clock);
    AuditStore store([&]() -> AuditDatabase* { return &db; }, [&] { return dir.path(); }, log);
    web::Request request;
    request.method = "POST";
    request.path = "/api/v2/x";
    auto record = [&](const char* target) {
        RecordArgs args;
        args.target = target;
        store.record(request, "e", args);
    };

    record("before");
    const auto spool = dir.path() / "audit_pending.jsonl";
    const std::string kept = core::read_file(spool).value_or("");
    ASSERT_FALSE(kept.empty());
    core::write_private_atomic(spool, kept + kept.substr(0, kept.size() / 2));  // the next append was cut
    record("after");
    db.up = true;
    EXPECT_EQ(store.flush_pending(), 2u);
    EXPECT_EQ(db.targets, (std::vector<std::string>{"before", "after"}));
    EXPECT_FALSE(std::filesystem::exists(spool));
}

}  // namespace
}  // namespace canvass::testing
