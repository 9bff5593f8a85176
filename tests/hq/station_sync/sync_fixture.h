// The station sync on a fresh PostgreSQL database with local station files (the admin copy's
// fixture), the field sync's settings pointed at a fake voting system, and small writers of
// station rows and accounts.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/timefmt.h"
#include "fakes/fake_receiver.h"
#include "fieldsync/batch.h"
#include "fieldsync/sync.h"
#include "hq/admin_ingest/copy_fixture.h"
#include "hq/station_sync/station_sync.h"

namespace canvass::store::station_sync {

struct SyncDb : admin_ingest::CopyDb {
    testing::FakeReceiver rx{fieldsync::kDefaultSyncPath, "s3cret"};
    StationSync& ss = ctx.emplace_state<StationSync>(platform);
    fieldsync::FieldSync* fs = nullptr;
    int stations = 0;

    // The field sync's settings as the module would read them; once per test.
    fieldsync::SyncSettings defaults() {
        fieldsync::SyncSettings s;
        s.URNWELL_URL = rx.url();
        s.SYNC_SECRET = "s3cret";
        s.SYNC_PATH = fieldsync::kDefaultSyncPath;
        s.DEVICE_ID = "device_test";
        return s;
    }
    void use(const fieldsync::SyncSettings& s) { fs = &ctx.emplace_state<fieldsync::FieldSync>(ctx, s); }

    // A fresh active station of its own: code "S<n>".
    StationRow station() {
        const auto n = std::to_string(++stations);
        add("station_s" + n, "S" + n, "Station " + n, "", "", "", "campaign_1");
        return row("S" + n);
    }
    void account(StationDB& d, const std::string& tid, const std::string& created = "2026-01-01 00:00:00",
                 const sql::Value& campaign = "campaign_1", int active = 1) {
        d.execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash, full_name, campaign_tid, active, "
                  "created_at) VALUES (?, ?, 'x', ?, ?, ?, ?)",
                  {tid, "u_" + tid, "Name " + tid, campaign, active, created});
    }
    // The outbox row of an entity (the newest one).
    Row outbox(StationDB& d, const std::string& entity_tid) {
        return *d.one("SELECT * FROM sync_outbox WHERE entity_tid = ? ORDER BY id DESC LIMIT 1", {entity_tid});
    }
    long long n(StationDB& d, const std::string& sql, const sql::Params& args = {}) {
        return d.scalar(sql, args)->as_int();
    }
    // Seconds from the clock's now to a stored "%Y-%m-%dT%H:%M:%SZ" time.
    double wait_of(const sql::Value& at) { return *core::parse_utc_z(at.as_text()) - clock.now(); }
};

}  // namespace canvass::store::station_sync
