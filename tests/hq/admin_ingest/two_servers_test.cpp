// Two real hq-server processes on one PostgreSQL database and one stations folder. The station's
// copy lock holds across processes: while one process copies the station (held inside its copy
// by a write the test keeps open on the station file), the other answers copy-now with the
// skip. Then several threads ask both processes to copy now while knocks are written and
// corrected (in the file and through the field API, whose knocks start the background copy),
// one process is killed in the middle and started again; after a last copy the field tables hold
// exactly what the copy rules allow.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "copy_check.h"
#include "core/timefmt.h"
#include "hq/admin_ingest/admin_ingest.h"
#include "platform/database/platform_db.h"
#include "platform/stations/local_backend.h"
#include "platform/stations/station_migrations.h"
#include "support/hq_server_child.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace canvass::store::admin_ingest {
namespace {

using Json = nlohmann::json;

constexpr const char* kStationBody = R"({"station": "RIV"})";

TEST(TwoServers, TheStationLockHoldsAcrossProcessesAndNothingIsLostOrDoubled) {
    testing::PgDatabase pg(false);
    testing::TempDir data("two_copy_servers");
    testing::ScopedEnv env{{"DATABASE_URL", pg.url()}, {"DB_DIR", data.path().string()}, {"APP_ENV", std::nullopt}};
    Platform platform;
    const auto file = testing::seed_river_station(platform, data.path());
    const std::string url = "file:" + file.string();
    StationDB d(std::make_unique<LocalBackend>(url), url, "station_R");
    run_migrations(d);
    d.execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash, full_name) VALUES ('canvasser_r', 'r', 'x', 'R')");

    testing::HqServer servers[2];
    auto settings = [&](int i) {
        // The application name tells the two processes' sessions apart in pg_locks.
        return std::vector<std::string>{"DATABASE_URL=" + pg.url(), "DB_DIR=" + data.path().string(),
                                        "SECRETS_KEY=two copy servers key", "SECRET_KEY=two copy servers session key",
                                        "SYNC_POLL_SECONDS=3600", "PGAPPNAME=hq_" + std::to_string(i)};
    };
    const std::string admin = R"({"username": "boss", "password": "adminpw"})";
    for (int i = 0; i < 2; ++i) servers[i].start(settings(i));
    for (auto& s : servers) ASSERT_TRUE(s.sign_in(admin));

    auto direct = sql::PgConnection::open(pg.url());
    auto held_by = [&](const std::string& app) {
        return direct.one(
                   "SELECT COUNT(*) AS n FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                   "WHERE l.locktype = 'advisory' AND l.granted AND a.application_name = $1 "
                   "AND l.objid::bigint = (hashtext('admin-ingest:station_R')::bigint & 4294967295)",
                   {app})
                   ->at("n")
                   .get<std::int64_t>() > 0;
    };
    const Json skipped = {{"skipped", SKIPPED}};

    // Another process (this test) holds the station's lock: both answer with the skip, alone
    // and in the copy of every station.
    direct.exec("SELECT pg_advisory_lock(hashtext('admin-ingest:station_R'))");
    for (auto& s : servers) {
        auto r = s.call("POST", "/api/v2/admin/sync", kStationBody);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Json::parse(r.body), skipped);
        r = s.call("POST", "/api/v2/admin/sync", "{}");
        EXPECT_EQ(Json::parse(r.body), (Json{{"RIV", skipped}})) << r.body;
        r = s.call("POST", "/api/v2/admin/backfill", kStationBody);
        EXPECT_EQ(Json::parse(r.body), skipped) << r.body;
    }
    direct.exec("SELECT pg_advisory_unlock(hashtext('admin-ingest:station_R'))");

    // Seed: walklists with voters, one knock waiting.
    History history;
    std::vector<std::string> free_voters, results;
    for (int w = 1; w <= 4; ++w) {
        const std::string tid = "walklist_r" + std::to_string(w);
        const auto wl = d.execute("INSERT INTO walklists (walklist_tid, name) VALUES (?, ?)", {tid, "River " + tid});
        const auto door = d.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES (?, ?, 1, 'A', 'B')",
                                    {"address_" + tid, *wl.lastrowid});
        for (int v = 0; v < 25; ++v) {
            const std::string voter = tid + "_v" + std::to_string(v);
            d.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, 'V')", {voter, *door.lastrowid});
            free_voters.push_back(voter);
        }
    }
    auto knock = [&](const std::string& tid, const std::string& voter, const Version& v) {
        d.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, canvassed_at) "
                  "SELECT ?, v.id, a.walklist_id, 'canvasser_r', ?, ? FROM voters v JOIN addresses a ON a.id = v.address_id "
                  "WHERE v.voter_tid = ?",
                  {tid, v.result, v.at, voter});
        history[tid].insert(v);
        results.push_back(tid);
    };
    knock("result_first", free_voters.back(), {"Supporter", "2026-11-01T08:00:00Z"});
    free_voters.pop_back();

    // One process copies, held inside its copy by the write this test keeps open on the file;
    // the other process finds the lock held. A copy held past the file's busy wait gives up and
    // lets go of the lock, so the skip counts only while the lock was seen held before and after.
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        auto hold = sql::Db::open(file, {.busy_ms = 30000});
        hold.execute("UPDATE sync_control SET applying = applying WHERE id = 1");  // takes the write lock
        std::thread first([&] {
            try {
                servers[0].call("POST", "/api/v2/admin/sync", kStationBody);
            } catch (const std::exception&) {
            }
        });
        const bool seen = testing::eventually([&] { return held_by("hq_0"); }, 30);
        if (seen) {
            const auto r = servers[1].call("POST", "/api/v2/admin/sync", kStationBody);
            if (held_by("hq_0")) {
                EXPECT_EQ(Json::parse(r.body), skipped) << r.body;
                shown = true;
            }
        }
        hold.rollback();
        first.join();
    }
    EXPECT_TRUE(shown);

    // Load: copy-now from four threads on both processes, knocks and corrections in the file,
    // knocks through the field API of the second process, the first process killed and restarted.
    const auto made = servers[0].call("POST", "/api/v2/canvassers",
                                      R"({"username": "kev", "password": "kev1234", "full_name": "Kev", "station": "RIV"})");
    ASSERT_EQ(made.status, 201) << made.body;
    testing::HqServer::Session kev{servers[1].port, ""};
    ASSERT_TRUE(servers[1].sign_in(R"({"username": "kev", "password": "kev1234", "station": "RIV"})", &kev.cookie));

    std::mutex servers_mu;
    bool down[2] = {false, false};
    std::atomic<bool> done{false};
    std::vector<std::thread> copiers;
    for (int c = 0; c < 4; ++c) {
        copiers.emplace_back([&, c] {
            for (int i = c; !done; ++i) {
                testing::HqServer::Session to;
                {
                    std::lock_guard lock(servers_mu);
                    if (down[i % 2]) continue;
                    to = servers[i % 2].session();
                }
                try {
                    const auto r = to.call("POST", "/api/v2/admin/sync", i % 3 ? kStationBody : "{}");
                    EXPECT_EQ(r.status, 200) << r.body;
                } catch (const std::exception&) {
                }
            }
        });
    }
    std::mt19937 rng(33);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int points = 0;
    for (int op = 0; op < 240; ++op) {
        const int what = pick(10);
        if (what < 3 && !free_voters.empty()) {
            const int i = pick(static_cast<int>(free_voters.size()));
            knock("result_" + std::to_string(op), free_voters[i], {"Supporter", core::format_utc_z(1793520000.0 + pick(600) * 60)});
            free_voters.erase(free_voters.begin() + i);
        } else if (what < 4 && !free_voters.empty()) {
            const std::string voter = free_voters.back();
            free_voters.pop_back();
            const auto r = kev.call("POST", "/api/v2/canvass", Json{{"voter_tid", voter}, {"result", "Canvassed"}}.dump());
            EXPECT_EQ(r.status, 200) << r.body;
            for (const auto& row : d.query("SELECT cr.result_tid, cr.result, cr.canvassed_at FROM canvass_results cr "
                                           "JOIN voters v ON v.id = cr.voter_id WHERE v.voter_tid = ?",
                                           {voter}))
                history[row["result_tid"].as_text()].insert({row["result"].as_text(), row["canvassed_at"].as_text()});
        } else if (what < 7 && !results.empty()) {
            const std::string tid = results[pick(static_cast<int>(results.size()))];
            const auto before = d.scalar("SELECT canvassed_at FROM canvass_results WHERE result_tid = ?", {tid})->as_text();
            const double t = core::parse_utc_z(before).value_or(0) + 60.0 * (pick(3) - 1) * (1 + pick(30));
            const Version v{"Corrected " + std::to_string(op), core::format_utc_z(t)};
            d.execute("UPDATE canvass_results SET result = ?, canvassed_at = ? WHERE result_tid = ?", {v.result, v.at, tid});
            history[tid].insert(v);
        } else if (what < 9) {
            d.execute("INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, recorded_at) VALUES ('canvasser_r', 1, -1, 36, ?)",
                      {core::format_utc_z(1793520000.0 + ++points)});
        } else {
            d.execute("UPDATE walklists SET note = ? WHERE walklist_tid = ?",
                      {"note " + std::to_string(op), "walklist_r" + std::to_string(1 + pick(4))});
        }
        if (op == 120) {
            {
                std::lock_guard lock(servers_mu);
                down[0] = true;
            }
            servers[0].child.kill9();  // whatever it was copying stops where it stood
            servers[0].start(settings(0));
            ASSERT_TRUE(servers[0].sign_in(admin));
            std::lock_guard lock(servers_mu);
            down[0] = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    for (auto& t : copiers) t.join();

    // A last copy through either process, until nothing waits (a background copy still running
    // in the second one answers with the skip meanwhile).
    int turn = 0;
    ASSERT_TRUE(testing::eventually([&] {
        servers[turn++ % 2].call("POST", "/api/v2/admin/sync", kStationBody);
        return d.scalar("SELECT COUNT(*) FROM sync_outbox WHERE admin_synced_at IS NULL")->as_int() == 0;
    }));
    for (auto& s : servers) s.child.kill9();

    expect_copy_caught_up(d, direct, "station_R", history);
    EXPECT_EQ(direct.one("SELECT COUNT(*) AS n FROM field_results")->at("n"),
              d.scalar("SELECT COUNT(*) FROM canvass_results")->as_int());
    ASSERT_TRUE(testing::eventually([&] {
        return direct.one("SELECT COUNT(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND database = "
                          "(SELECT oid FROM pg_database WHERE datname = current_database())")
                   ->at("n")
                   .get<std::int64_t>() == 0;
    }));
}

}  // namespace
}  // namespace canvass::store::admin_ingest
