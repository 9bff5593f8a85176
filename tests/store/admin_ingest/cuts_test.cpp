// The platform database's connection cut and restored at random moments (inside a batch's
// transaction, between its commit and the stamp, while a copy holds the station's lock) while
// knocks are written and corrected, track points and walklists added and edited, and the
// background copy, the sweep and the copy-now path all copy the station. Once the connection
// heals and a last copy has run, the field tables hold exactly what the copy rules allow.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "copy_fixture.h"
#include "core/timefmt.h"
#include "store/field/api_fixture.h"
#include "support/tcp_relay.h"

namespace canvass::store::admin_ingest {
namespace {

using Json = nlohmann::json;

struct Cuts : CopyDb {
    testing::TcpRelay relay{"127.0.0.1", field::port_of(pg.url())};
    std::mutex relay_mu;  // one relay command at a time, whoever sends it
    bool is_cut = false;

    // Everything, the registry included, reaches PostgreSQL through the relay.
    Cuts() { env.set("DATABASE_URL", testing::with_port(pg.url(), relay.port())); }

    void cut() {
        std::lock_guard lock(relay_mu);
        if (!is_cut) relay.cut();
        is_cut = true;
    }
    void restore() {
        std::lock_guard lock(relay_mu);
        if (is_cut) relay.restore();
        is_cut = false;
    }
    void settle() {
        for (;;) {
            {
                std::lock_guard lock(st._kick_lock);
                bool idle = true;
                for (auto& [tid, e] : st._kicks) idle = idle && !e->running;
                for (auto& t : st.threads) idle = idle && t.done->load();
                if (idle) return;
            }
            std::this_thread::yield();
        }
    }
};

// One version of a knock as the station held it at some moment.
struct Version {
    std::string result, at;
    bool operator<(const Version& o) const { return std::tie(result, at) < std::tie(o.result, o.at); }
};

TEST_F(Cuts, RandomCutsLoseAndDoubleNothing) {
    const StationRow station = row("ABC");
    auto d = db("ABC");
    std::mt19937 rng(20261101);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto at = [](int minute) { return core::format_utc_z(1793520000.0 + minute * 60.0); };

    std::map<std::string, std::set<Version>> history;  // result_tid -> every version written
    std::vector<std::string> voters_free, results;
    int walklists = 0, points = 0;
    auto add_walklist = [&] {
        const std::string tid = "walklist_" + std::to_string(++walklists);
        walklist(*d, tid, 6);
        for (int i = 0; i < 6; ++i) voters_free.push_back(tid + "_v" + std::to_string(i));
    };
    add_walklist();
    field::create(reg, clock, station, "amy", "pw1234", "Amy");

    std::atomic<bool> done{false};
    std::atomic<int> cuts{0};
    // Cuts at chosen moments, taken by the copy's own seams now and then.
    std::mutex hook_mu;
    std::mt19937 hook_rng(7);
    auto maybe_cut = [&] {
        bool now;
        {
            std::lock_guard lock(hook_mu);
            now = hook_rng() % 3 == 0;
        }
        if (now && !done) {
            cut();
            ++cuts;
        }
    };
    st.before_stamp = [&](const StationRow&) { maybe_cut(); };
    st.on_kick_pass = [&](const StationRow&) { maybe_cut(); };

    std::thread cutter([&] {
        std::mt19937 r(99);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(r() % 40));
            if (r() % 2) {
                cut();
                ++cuts;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(r() % 25));
            restore();
        }
    });
    // The copy-now path and the sweep, over and over; their failures are the cuts'.
    std::thread copier([&] {
        for (int i = 0; !done; ++i) {
            try {
                if (i % 2)
                    _locked(ctx, station, [&] { return drain_all(ctx, station); });
                else
                    sweep(ctx);
            } catch (const std::exception&) {
            }
        }
    });

    for (int op = 0; op < 400; ++op) {
        const int what = pick(10);
        if (what < 4 && !voters_free.empty()) {  // a new knock
            const int i = pick(static_cast<int>(voters_free.size()));
            const std::string voter = voters_free[i];
            voters_free.erase(voters_free.begin() + i);
            const std::string tid = "result_" + std::to_string(op);
            const Version v{"Supporter", at(pick(600))};
            knock(*d, tid, voter, voter.substr(0, voter.rfind("_v")), v.result, v.at);
            history[tid].insert(v);
            results.push_back(tid);
        } else if (what < 7 && !results.empty()) {  // a correction: later, equal or earlier
            const std::string tid = results[pick(static_cast<int>(results.size()))];
            const std::string before = d->scalar("SELECT canvassed_at FROM canvass_results WHERE result_tid = ?", {tid})->as_text();
            const double t = core::parse_utc_z(before).value_or(0) + 60.0 * (pick(3) - 1) * (1 + pick(30));
            const Version v{"Corrected " + std::to_string(op), core::format_utc_z(t)};
            d->execute("UPDATE canvass_results SET result = ?, canvassed_at = ? WHERE result_tid = ?", {v.result, v.at, tid});
            history[tid].insert(v);
        } else if (what < 9) {  // a track point
            track(*d, "canvasser_1", at(++points), -1.0 - points / 1000.0);
        } else if (pick(2)) {  // a walklist edited
            d->execute("UPDATE walklists SET name = ?, note = ? WHERE walklist_tid = ?",
                       {"Edited " + std::to_string(op), "note " + std::to_string(op),
                        "walklist_" + std::to_string(1 + pick(walklists))});
        } else {
            add_walklist();
        }
        if (pick(3) == 0) kick(ctx, station);
        if (op % 50 == 0) std::this_thread::yield();
    }
    done = true;
    cutter.join();
    copier.join();
    settle();
    restore();
    st.before_stamp = nullptr;
    st.on_kick_pass = nullptr;
    EXPECT_GT(cuts, 0);

    // Healed: copy until nothing waits (a copy may first meet a pooled session the cut broke).
    clock.advance(FAILED_OPENING_MEMORY_SECONDS + 1);
    for (int i = 0; i < 20 && pending("ABC") > 0; ++i) {
        try {
            _locked(ctx, station, [&] { return drain_all(ctx, station); });
        } catch (const std::exception&) {
        }
    }
    ASSERT_EQ(pending("ABC"), 0);

    auto direct = sql::PgConnection::open(pg.url());
    // Results: each once, at the station's version unless a version with a later device time
    // was copied first (which the rules keep).
    const auto station_results = d->query("SELECT result_tid, result, canvassed_at FROM canvass_results");
    EXPECT_EQ(direct.one("SELECT COUNT(*) AS n FROM field_results")->at("n"), static_cast<std::int64_t>(station_results.size()));
    for (const auto& r : station_results) {
        const std::string tid = r["result_tid"].as_text();
        const auto copy = direct.one("SELECT result, canvassed_at, station_tid FROM field_results WHERE result_tid = $1", {tid});
        ASSERT_TRUE(copy) << tid;
        const Version now{r["result"].as_text(), r["canvassed_at"].as_text()};
        const Version got{copy->at("result").get<std::string>(), copy->at("canvassed_at").get<std::string>()};
        EXPECT_EQ(copy->at("station_tid"), "station_A");
        if (got.at <= now.at)
            EXPECT_TRUE(got.result == now.result && got.at == now.at) << tid << " holds " << got.result << " " << got.at;
        else
            EXPECT_TRUE(history[tid].count(got)) << tid << " holds a version never written: " << got.result;
    }
    // Walklists: every one, with its current figures.
    const auto lists = d->query(_WALKLIST_SQL + " ORDER BY w.walklist_tid");
    ASSERT_EQ(direct.one("SELECT COUNT(*) AS n FROM field_walklists")->at("n"), static_cast<std::int64_t>(lists.size()));
    for (const auto& w : lists) {
        const std::string tid = w["walklist_tid"].as_text();
        const auto copy = direct.one("SELECT name, note, completed_doors, last_knock_at FROM field_walklists WHERE walklist_tid = $1", {tid});
        ASSERT_TRUE(copy) << tid;
        EXPECT_EQ(copy->at("name"), w["name"].as_text()) << tid;
        EXPECT_EQ(copy->at("note"), w["note"].as_text()) << tid;
        EXPECT_EQ(copy->at("completed_doors"), w["completed_doors"].as_int()) << tid;
        EXPECT_EQ(copy->at("last_knock_at").is_null() ? "" : copy->at("last_knock_at").get<std::string>(),
                  w["last_knock_at"].opt_text().value_or(""))
            << tid;
    }
    // Track points: each once.
    EXPECT_EQ(direct.one("SELECT COUNT(*) AS n, COUNT(DISTINCT recorded_at) AS k FROM field_track_points")->at("n"), points);
    EXPECT_EQ(direct.one("SELECT COUNT(DISTINCT recorded_at) AS k FROM field_track_points")->at("k"), points);
    EXPECT_EQ(direct.one("SELECT COUNT(*) AS n FROM field_canvassers")->at("n"), 1);

    // No session keeps a station lock once the cut sessions have ended on the server.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (advisory_locks() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(advisory_locks(), 0);
}

}  // namespace
}  // namespace canvass::store::admin_ingest
