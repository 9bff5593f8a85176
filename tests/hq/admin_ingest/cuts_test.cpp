// The platform database's connection cut and restored at random moments (inside a batch's
// transaction, between its commit and the stamp, while a copy holds the station's lock) while
// knocks are written and corrected, track points and walklists added and edited, and the
// background copy, the sweep and the copy-now path all copy the station. Once the connection
// heals and a last copy has run, the field tables hold exactly what the copy rules allow.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "copy_check.h"
#include "copy_fixture.h"
#include "core/timefmt.h"
#include "hq/field/api_fixture.h"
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
};

TEST_F(Cuts, RandomCutsLoseAndDoubleNothing) {
    const StationRow station = row("ABC");
    auto d = db("ABC");
    std::mt19937 rng(20261101);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto at = [](int minute) { return core::format_utc_z(1793520000.0 + minute * 60.0); };

    History history;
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
            ++points;
            track(*d, "canvasser_1", at(points), -1.0 - points / 1000.0);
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
    wait_for_kicks(st);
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
    expect_copy_caught_up(*d, direct, "station_A", history);

    // No session keeps a station lock once the cut sessions have ended on the server.
    await_cut_sessions_ended();
    EXPECT_EQ(advisory_locks(), 0);
}

}  // namespace
}  // namespace canvass::store::admin_ingest
