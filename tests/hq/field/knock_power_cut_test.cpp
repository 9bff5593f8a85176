// Door knocks through POST /api/v2/canvass into a station's own file on a disk that keeps only
// what was synced (the stand-in file system's synced copies): whenever the power is cut, every
// knock answered 200 before the cut is in the file the machine finds when the power comes back,
// and that file is whole. The power is cut while phones knock at once, right after one of them
// is answered, and after one phone alone has knocked until the log was copied into the database
// and started afresh. A knock whose log cannot be synced is answered as not stored, and stored
// when it is sent again.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "hq/field/knocks.h"
#include "knock_seed.h"
#include "platform/stations/local_backend.h"
#include "sql/db.h"
#include "support/sync_vfs.h"

namespace canvass::store::field {
namespace {

using testing::SyncVfs;
using web::Json;

constexpr int kPhones = 4, kVoters = 900;  // fresh voters for each phone

struct StationDisk : FieldApi {
    SyncVfs& vfs = SyncVfs::get();
    SyncVfs::Default use;         // every connection to the station file, from its first
    SyncVfs::SyncedCopies disk;  // before the file is first opened (in SetUp)
    testing::TempDir images{"station_cut"};
    std::filesystem::path file;

    void SetUp() override {
        vfs.fail_log_syncs = false;
        FieldApi::SetUp();
        seed(*db("ABC"), kPhones * kVoters);
        admin_copy_slot(ctx).kick = [](const StationRow&) {};  // no copy reading the file meanwhile
        file = static_cast<LocalBackend&>(db("ABC")->backend()).path();
        auto r = client.post("/api/v2/login", {{"username", "jo"}, {"password", "pw1234"}, {"station", "ABC"}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The file a power cut now leaves, as the machine finds it when the power comes back.
    sql::Db cut(const std::string& name) {
        const auto image = images.path() / (name + ".db");
        vfs.disk_image(file, image);
        return sql::Db::open(image);  // recovers the log the disk kept
    }
};

// The knocks answered 200, in the order the phones noted them.
struct Answers {
    std::mutex mu;
    std::vector<std::string> voters;
};

TEST_F(StationDisk, EveryKnockAnsweredBeforeACutIsInTheFileTheMachineFindsAfterIt) {
    std::deque<web::TestClient> phones;
    for (int p = 0; p < kPhones; ++p) {
        phones.emplace_back(app.app());
        for (const auto& [name, value] : client.cookies()) phones.back().set_cookie(name, value);
    }
    std::vector<int> next(kPhones, 0);
    Answers answers;
    std::atomic<int> failures{0}, cuts{0};
    auto knock = [&](int p) {
        const std::string voter = "voter_fresh" + std::to_string(p * kVoters + next[p]++);
        const auto r = phones[p].post("/api/v2/canvass", {{"voter_tid", voter}, {"recorded_at", "2024-05-01T10:00:00Z"}});
        if (r.status != 200) {
            ADD_FAILURE() << r.status << " " << r.body;
            ++failures;
            return;
        }
        std::lock_guard lock(answers.mu);
        answers.voters.push_back(voter);
    };
    // A power cut now: the knocks answered before it are all in the file, which is whole.
    auto check_cut = [&] {
        std::vector<std::string> before;
        {
            std::lock_guard lock(answers.mu);
            before = answers.voters;
        }
        const int n = ++cuts;
        auto image = cut("cut" + std::to_string(n));
        EXPECT_EQ(image.integrity_check(), "ok") << "cut " << n;
        int missing = 0;
        for (const auto& v : before)
            if (image.scalar("SELECT count(*) FROM canvass_results r JOIN voters v ON v.id = r.voter_id "
                             "WHERE v.voter_tid = ?",
                             {v})
                    .as_int() != 1)
                ++missing;
        EXPECT_EQ(missing, 0) << "of " << before.size() << " knocks answered 200 before cut " << n;
    };
    // All phones at once, 30 knocks each; each phone cuts the power right after every tenth of
    // its knocks is answered, while the others go on.
    auto together = [&] {
        std::vector<std::thread> threads;
        for (int p = 0; p < kPhones; ++p) {
            threads.emplace_back([&, p] {
                for (int k = 1; k <= 30; ++k) {
                    knock(p);
                    if (k % 10 == 0) check_cut();
                }
            });
        }
        for (auto& t : threads) t.join();
    };
    // Phone 0 alone until the log has been copied (when due, by a knock's own thread) and started
    // afresh at the next knock.
    auto alone_until_the_log_starts_afresh = [&] {
        const int logs = vfs.logs_started;
        for (int k = 0; k < 600 && vfs.logs_started == logs; ++k) knock(0);
        EXPECT_GT(vfs.logs_started, logs) << "the log was started afresh";
        check_cut();
    };
    for (int round = 0; round < 2; ++round) {
        together();
        alone_until_the_log_starts_afresh();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(StationDisk, AKnockWhoseLogCannotBeSyncedIsAnsweredNotStoredAndStoredWhenSentAgain) {
    const Json knock{{"voter_tid", "voter_a"}, {"recorded_at", "2024-05-01T10:00:00Z"}};
    vfs.fail_log_syncs = true;
    auto r = client.post("/api/v2/canvass", knock);
    EXPECT_EQ(r.status, 500) << r.body;
    r = client.post("/api/v2/canvass/batch", {{"results", Json::array({knock, {{"voter_tid", "voter_b"}}})}});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(client.post("/api/v2/canvass", {{"voter_tid", "ghost"}}).error(), "Unknown voter for this station")
        << "a refusal keeps its own answer";
    vfs.fail_log_syncs = false;
    EXPECT_EQ(cut("failed").scalar("SELECT count(*) FROM canvass_results").as_int(), 0) << "nothing on disk yet";

    const int synced = vfs.log_syncs;
    r = client.post("/api/v2/canvass", knock);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_GT(vfs.log_syncs, synced);
    EXPECT_EQ(cut("again").scalar("SELECT count(*) FROM canvass_results r JOIN voters v ON v.id = r.voter_id "
                                  "WHERE v.voter_tid = 'voter_a'")
                  .as_int(),
              1);
}

}  // namespace
}  // namespace canvass::store::field
