// Schema preparation under the advisory lock, the schema's own rules, health and settings.
#include <gtest/gtest.h>

#include <thread>

#include "sql/pg.h"
#include "platform/database/platform_db.h"
#include "platform/database/schema.h"
#include "platform/database/schema_version.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"

using canvass::sql::PgConnection;
using canvass::sql::PgError;
using canvass::store::Platform;
using canvass::store::SchemaTooNewError;
using canvass::testing::PgDatabase;
using canvass::testing::ScopedEnv;

namespace {

// A database of its own, empty, with DATABASE_URL pointing at it.
struct FreshDb : ::testing::Test {
    PgDatabase db{false};
    ScopedEnv env{{"DATABASE_URL", db.url()}, {"PG_POOL_MAX", std::nullopt}};

    PgConnection direct() { return PgConnection::open(db.url()); }
    std::map<std::string, std::string> schema_info() {
        std::map<std::string, std::string> out;
        for (auto& r : direct().query("SELECT key, value FROM schema_info"))
            out[r["key"].get<std::string>()] = r["value"].get<std::string>();
        return out;
    }
    bool schema_lock_free() {
        // Advisory locks belong to one database; other test programs share the server.
        return direct()
                   .one("SELECT count(*) AS n FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                        "WHERE l.locktype = 'advisory' AND l.objid = 727001 AND d.datname = current_database()")
                   ->at("n") == 0;
    }
};

std::string what_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(FreshDb, ConcurrentFirstCallsCreateTheSchemaOnceAndRecordGenerationOne) {
    Platform a, b;  // two processes' worth of state
    std::string err_a, err_b;
    std::thread ta([&] { err_a = what_of([&] { a.platform_ready(); }); });
    std::thread tb([&] { err_b = what_of([&] { b.platform_ready(); }); });
    ta.join();
    tb.join();
    EXPECT_EQ(err_a, "");
    EXPECT_EQ(err_b, "");
    EXPECT_TRUE(a.ready() && b.ready());
    EXPECT_EQ(schema_info(), (std::map<std::string, std::string>{{"schema_compat_floor", "1"}, {"schema_version", "1"}}));
    EXPECT_TRUE(schema_lock_free());

    // Ready means no further round trip: a second call succeeds with the server unreachable.
    env.set("DATABASE_URL", db.unreachable_url());
    EXPECT_NO_THROW(a.platform_ready());
}

TEST_F(FreshDb, PreparationWaitsForTheSchemaLockBeforeTouchingAnything) {
    auto holder = direct();
    holder.exec("SELECT pg_advisory_lock(727001)");
    Platform platform;
    std::string err = "not finished";
    std::thread t([&] { err = what_of([&] { platform.platform_ready(); }); });
    // Wait (bounded, so a fault fails instead of hanging) until the call queues for the lock.
    auto watch = direct();
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = watch.one("SELECT count(*) AS n FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                            "WHERE l.locktype = 'advisory' AND l.objid = 727001 AND NOT l.granted "
                            "AND d.datname = current_database()")->at("n") == 1;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(watch.one("SELECT to_regclass('schema_info') AS t")->at("t").is_string());
    holder.exec("SELECT pg_advisory_unlock(727001)");
    t.join();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(platform.ready());
    EXPECT_TRUE(schema_lock_free());
}

TEST_F(FreshDb, TooNewDatabaseIsRefusedBeforeTheSchemaRuns) {
    auto c = direct();
    c.exec("CREATE TABLE schema_info (key text PRIMARY KEY, value text NOT NULL)");
    c.exec("INSERT INTO schema_info VALUES ('schema_compat_floor', '2'), ('schema_version', '2')");
    Platform platform;
    const std::string expected =
        "The platform database was upgraded by a newer version of this app (it needs schema generation 2 or "
        "newer; this code is generation 1). Deploy the newer version again, or restore a backup taken before "
        "the upgrade.";
    EXPECT_EQ(what_of([&] { platform.platform_ready(); }), expected);
    try {
        platform.platform_ready();
        ADD_FAILURE() << "not refused";
    } catch (const SchemaTooNewError& e) {
        EXPECT_EQ(canvass::store::platform_outage_answer(e, "test"), expected);  // the routes' 503
    }
    EXPECT_FALSE(platform.ready());
    EXPECT_TRUE(schema_lock_free());
    EXPECT_FALSE(c.one("SELECT to_regclass('polling_stations') AS t")->at("t").is_string());

    auto health = platform.platform_health();
    EXPECT_EQ(health["ok"], false);
    EXPECT_EQ(health["error"], expected.substr(0, 200));
}

TEST_F(FreshDb, GenerationsCompareAsIntegersAndAreNeverLowered) {
    auto c = direct();
    c.exec("CREATE TABLE schema_info (key text PRIMARY KEY, value text NOT NULL)");
    c.exec("INSERT INTO schema_info VALUES ('schema_version', '10'), ('schema_compat_floor', '0')");
    Platform platform;
    platform.platform_ready();
    EXPECT_EQ(schema_info(), (std::map<std::string, std::string>{{"schema_compat_floor", "1"}, {"schema_version", "10"}}));
}

TEST_F(FreshDb, SchemaTextRunsTwiceAndMigratesOlderTables) {
    auto c = direct();
    // An older database: global unique usernames, canvassers without urnwell_synced_at.
    c.exec_script(
        "CREATE TABLE registrations (registration_tid text PRIMARY KEY, username text NOT NULL UNIQUE, "
        "pass_hash text NOT NULL, full_name text NOT NULL, region text NOT NULL DEFAULT '', "
        "constituency text NOT NULL DEFAULT '', locality text NOT NULL DEFAULT '', county_code text, "
        "constituency_code text, ward_code text, phone text, id_number text, station_code text, "
        "status text NOT NULL DEFAULT 'pending', reject_reason text NOT NULL DEFAULT '', install_tid text, "
        "created_at timestamptz NOT NULL DEFAULT now(), decided_at timestamptz, decided_by text, "
        "canvasser_tid text);"
        "CREATE TABLE canvassers (canvasser_tid text PRIMARY KEY, username text NOT NULL UNIQUE, "
        "pass_hash text NOT NULL, full_name text NOT NULL DEFAULT '', campaign_tid text, station_tid text, "
        "region text, constituency text, locality text, county_code text, constituency_code text, "
        "ward_code text, region_set_at text, region_locked_at text, urnwell_user_id bigint, "
        "created_at timestamptz NOT NULL DEFAULT now());"
        "INSERT INTO canvassers VALUES ('canvasser_1', 'u', 'h');");
    c.exec_script(canvass::store::platform_schema());
    c.exec_script(canvass::store::platform_schema());
    c.exec("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code) "
           "VALUES ('r1', 'amy', 'h', 'Amy', 'ST-1'), ('r2', 'amy', 'h', 'Amy', 'ST-2')");
    EXPECT_THROW(c.exec("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code) "
                        "VALUES ('r3', 'amy', 'h', 'Amy', 'ST-1')"),
                 PgError);
    EXPECT_TRUE(c.one("SELECT urnwell_synced_at FROM canvassers")->at("urnwell_synced_at").is_null());
}

TEST_F(FreshDb, AuditLogIsAppendOnly) {
    Platform platform;
    platform.platform_ready();
    auto row = platform.q1("INSERT INTO audit_log (event) VALUES ('login') RETURNING id, detail");
    EXPECT_EQ((*row)["detail"], nlohmann::json::object());
    for (const char* stmt : {"UPDATE audit_log SET event = 'x'", "DELETE FROM audit_log", "TRUNCATE audit_log"}) {
        try {
            platform.q(stmt);
            ADD_FAILURE() << stmt << " was allowed";
        } catch (const PgError& e) {
            EXPECT_NE(std::string(e.what()).find("audit_log is append-only"), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(platform.q("DELETE FROM audit_log WHERE id = -1"));  // no row, no trigger
    EXPECT_EQ(platform.q("SELECT id FROM audit_log").size(), 1u);
}

TEST_F(FreshDb, StationCodeCheck) {
    Platform platform;
    platform.platform_ready();
    const std::string c39 = "A" + std::string(38, 'b');
    struct Case {
        std::string code;
        bool ok;
    };
    const Case cases[] = {
        {"a", true}, {"Kib-01_a.B9", true}, {c39, true},   {c39 + "c", false}, {c39.substr(1) + "\n", false},
        {"ST1\n", false}, {"", false},   {"-ST1", false}, {"ST 1", false},      {"_ST1", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto tid = "station_" + std::to_string(n++);
        auto insert = [&] {
            platform.q("INSERT INTO polling_stations (station_tid, code, name, storage, db_url) "
                       "VALUES ($1, $2, 'n', 'local', 'file')",
                       {tid, c.code});
        };
        if (c.ok) {
            EXPECT_NO_THROW(insert()) << c.code;
        } else {
            try {
                insert();
                ADD_FAILURE() << "accepted code '" << c.code << "'";
            } catch (const PgError& e) {
                EXPECT_EQ(e.sqlstate, "23514") << c.code;
            }
        }
    }
}

TEST_F(FreshDb, DeletingAStationOrCampaignFollowsTheReferenceRules) {
    Platform platform;
    platform.platform_ready();
    auto c = direct();
    c.exec_script(
        "INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_1', 'C1'), ('campaign_2', 'C2');"
        "INSERT INTO polling_stations (station_tid, code, name, storage, db_url, campaign_tid) VALUES "
        "  ('station_1', 'S1', 'One', 'local', 'f1', 'campaign_1'), ('station_2', 'S2', 'Two', 'local', 'f2', NULL);"
        "INSERT INTO field_canvassers (canvasser_tid, station_tid, username) VALUES "
        "  ('canvasser_1', 'station_1', 'u'), ('canvasser_2', 'station_2', 'v');"
        "INSERT INTO field_walklists (walklist_tid, station_tid, name) VALUES ('walklist_1', 'station_1', 'w');"
        "INSERT INTO field_results (result_tid, station_tid, result) VALUES ('result_1', 'station_1', 'yes');"
        "INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, lat, lng) "
        "  VALUES ('station_1', 'canvasser_1', 't', 0, 0);"
        "INSERT INTO canvassers (canvasser_tid, username, pass_hash, station_tid, campaign_tid) "
        "  VALUES ('canvasser_9', 'z', 'h', 'station_1', 'campaign_2');"
        "INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code) "
        "  VALUES ('registration_1', 'r', 'h', 'R', 'S1');");

    c.exec("DELETE FROM campaigns WHERE campaign_tid = 'campaign_1'");
    EXPECT_TRUE(c.one("SELECT campaign_tid FROM polling_stations WHERE station_tid = 'station_1'")
                    ->at("campaign_tid")
                    .is_null());
    c.exec("DELETE FROM polling_stations WHERE station_tid = 'station_1'");
    auto n = [&](const std::string& table) { return c.query("SELECT 1 FROM " + table).size(); };
    EXPECT_EQ(n("field_canvassers"), 1u);  // only station_2's
    EXPECT_EQ(n("field_walklists") + n("field_results") + n("field_track_points"), 0u);
    EXPECT_EQ(n("registrations"), 1u);
    EXPECT_TRUE(c.one("SELECT station_tid FROM canvassers")->at("station_tid").is_null());
    // A campaign that an account names cannot go.
    EXPECT_THROW(c.exec("DELETE FROM campaigns WHERE campaign_tid = 'campaign_2'"), PgError);
    // Status and storage take only their listed values.
    EXPECT_THROW(c.exec("UPDATE polling_stations SET status = 'closed'"), PgError);
    EXPECT_THROW(c.exec("UPDATE polling_stations SET storage = 's3'"), PgError);
}

TEST_F(FreshDb, HealthAndSettings) {
    Platform platform;
    auto health = platform.platform_health();
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["stations"], 0);
    EXPECT_TRUE(health["ms"].is_number_integer());

    EXPECT_FALSE(platform.get_setting("turso_setup"));
    platform.set_setting("turso_setup", "a");
    platform.set_setting("turso_setup", "b");
    platform.set_setting("empty", "");
    EXPECT_EQ(platform.get_setting("turso_setup"), "b");
    EXPECT_EQ(platform.get_setting("empty"), "");
    EXPECT_EQ(platform.q("SELECT key FROM platform_settings WHERE key = 'turso_setup'").size(), 1u);
    platform.delete_setting("turso_setup");
    platform.delete_setting("never-stored");
    EXPECT_FALSE(platform.get_setting("turso_setup"));

    // After close_pool the schema sequence runs again on the next call.
    platform.close_pool();
    EXPECT_FALSE(platform.ready());
    EXPECT_EQ(platform.get_setting("empty"), "");
    EXPECT_TRUE(platform.ready());
}

}  // namespace
