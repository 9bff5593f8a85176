// A registry on a fresh PostgreSQL database with two local stations (their databases are
// files in a temporary folder), shared by the field API v2 tests.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_cache.h"
#include "runtime/context.h"
#include "platform/stations/addresses.h"
#include "support/fake_clock.h"
#include "support/recording_backend.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace canvass::store::field {

// Sets up for each test an empty platform database, a temporary folder and environment variables
// pointing at both, then a station cache and a registry held by one runtime context. Members are
// built from top to bottom, so their order matters: the environment takes the database URL and the
// folder path, and the registry takes the cache. SetUp readies the platform before the first
// insert, then adds campaigns and stations by plain SQL. Tests go from a station code through row
// and db to that station's own database.
struct FieldDb : ::testing::Test {
    testing::PgDatabase pg{false};
    testing::TempDir dir{"field"};
    testing::ScopedEnv env{{"DATABASE_URL", pg.url()},
                           {"DB_DIR", dir.path().string()},
                           {"SECRETS_KEY", "field test key"},
                           {"APP_ENV", std::nullopt}};
    std::shared_ptr<Platform> platform = std::make_shared<Platform>();
    testing::FakeClock clock;
    // Every station database is a local file behind a statement recorder.
    std::mutex made_mu;
    std::map<std::string, testing::RecordingBackend*> made;  // by station id; owned by the cache
    runtime::Context ctx{clock, dir / "program"};
    StationCache& cache = ctx.emplace_state<StationCache>(
        clock, StationDbSettings{}, [this](const StationConn& c, OnTimeout t) -> std::unique_ptr<StationBackend> {
            // Wraps the real backend so that tests can reach it and make chosen statements fail.
            // The raw pointer noted in made lasts only as long as the backend itself, and a second
            // backend built for the same station takes its place in the map.
            auto b = std::make_unique<testing::RecordingBackend>(make_station_backend(c.url, c.token, std::move(t)));
            std::lock_guard lock(made_mu);
            made[c.id] = b.get();
            return b;
        });
    Registry& reg = ctx.emplace_state<Registry>(platform, cache, dir / "program");

    void SetUp() override {
        platform->platform_ready();
        platform->q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_1', 'One'), ('campaign_9', 'Nine')");
        add("station_A", "ABC", "Alpha", "county1", "const1", "ward1", "campaign_1");
        add("station_X", "XYZ", "Xray");
    }

    void add(const std::string& tid, const std::string& code, const std::string& name, const std::string& county = "",
             const std::string& constituency = "", const std::string& ward = "",
             const std::optional<std::string>& campaign = std::nullopt, const std::string& status = "active") {
        // Each station_tid leads to its own file in the registry's data folder: station_A gets
        // station_A.db.
        const std::string url = "file:" + (reg.data_dir() / (tid + ".db")).string();
        platform->q("INSERT INTO polling_stations (station_tid, code, name, county_code, constituency_code, ward_code, "
                    "campaign_tid, status, storage, db_url, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
                    "'local', $9, '2026-03-01 08:15:30+00')",
                    {tid, code, name, county, constituency, ward, campaign, status, url});
    }
    // Dereferences the lookup at once, so the code must belong to a station already added.
    StationRow row(const std::string& code) { return *reg.get_by_code(code); }
    std::shared_ptr<StationDB> db(const std::string& code) { return reg.db_for(row(code)); }
    // The table name is joined into the statement because SQL cannot bind one as a parameter.
    long count(const std::string& code, const std::string& table) {
        return db(code)->scalar("SELECT COUNT(*) FROM " + table)->as_int();
    }
};

}  // namespace canvass::store::field
