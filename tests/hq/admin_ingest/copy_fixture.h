// The admin copy on a fresh PostgreSQL database and local station files (the field tests'
// registry fixture), with the copy's module state on the context and small writers of station
// rows: walklists with doors and voters, knocks and track points that go through the
// station's own outbox triggers.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "hq/admin_ingest/admin_ingest.h"
#include "hq/admin_ingest/state.h"
#include "hq/field/field_fixture.h"

namespace canvass::store::admin_ingest {

// Waits until no copy thread of any station runs (their own flags, no timing).
inline void wait_for_kicks(AdminIngest& st) {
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

struct CopyDb : field::FieldDb {
    AdminIngest& st = ctx.emplace_state<AdminIngest>(platform);

    // A walklist with one door and `voters` voters ("<walklist>_v<i>"); returns its local id.
    long long walklist(StationDB& d, const std::string& tid, int voters = 2) {
        const auto wl = d.execute(
            "INSERT INTO walklists (walklist_tid, name, total_doors, distance_miles, note) VALUES (?, ?, 1, 1.5, 'n')",
            {tid, "List " + tid});
        const auto door = d.execute(
            "INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, lng) "
            "VALUES (?, ?, 1, 'Moi Ave', 'Nairobi', -1.28, 36.82)",
            {"address_" + tid, *wl.lastrowid});
        for (int i = 0; i < voters; ++i)
            d.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, ?)",
                      {tid + "_v" + std::to_string(i), *door.lastrowid, "Voter " + std::to_string(i)});
        return *wl.lastrowid;
    }
    // A knock (insert, or a new result and time for the same voter and walklist).
    void knock(StationDB& d, const std::string& result_tid, const std::string& voter_tid,
               const std::string& walklist_tid, const std::string& result, const std::string& at,
               const std::string& cv = "canvasser_1") {
        d.execute(
            "INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes, canvassed_at) "
            "VALUES (?, (SELECT id FROM voters WHERE voter_tid = ?), (SELECT id FROM walklists WHERE walklist_tid = ?), "
            "?, ?, '', ?) ON CONFLICT(voter_id, walklist_id) DO UPDATE SET result = excluded.result, "
            "canvassed_at = excluded.canvassed_at",
            {result_tid, voter_tid, walklist_tid, cv, result, at});
    }
    void track(StationDB& d, const std::string& cv, const std::string& at, double lat = -1.28,
               const sql::Value& accuracy = 5.0) {
        d.execute("INSERT INTO track_points (canvasser_tid, walklist_id, lat, lng, accuracy_m, speed_ms, recorded_at) "
                  "VALUES (?, (SELECT MIN(id) FROM walklists), ?, 36.8, ?, NULL, ?)",
                  {cv, lat, accuracy, at});
    }
    long long pending(const std::string& code) {
        return db(code)->scalar("SELECT COUNT(*) FROM sync_outbox WHERE admin_synced_at IS NULL")->as_int();
    }
    long long pg_count(const std::string& sql, const sql::PgParams& args = {}) {
        return platform->q1(sql, args)->begin()->get<long long>();
    }
    long long advisory_locks() {
        return pg_count("SELECT COUNT(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                        "WHERE l.locktype = 'advisory' AND d.datname = current_database()");
    }
    // The server lets go of a cut session's locks only once its backend has seen the connection
    // close, which on a loaded machine can be well after the client has: waits (a minute at
    // most) until no session holds one.
    void await_cut_sessions_ended() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (advisory_locks() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace canvass::store::admin_ingest
