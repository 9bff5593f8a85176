// The whole application through the real start-up with station mode on, on a fresh PostgreSQL
// database reached through a relay (so a test can cut it): polling stations whose databases
// are local files, accounts in them, an admin and campaigns in the platform tables, and the
// reference region list in canvassing.db. Sessions are made by POST /api/login itself.
#pragma once
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "regions/reference_load.h"
#include "runtime/context.h"
#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_db.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::store::station_mode {

using web::Json;

// Builds the surroundings that the station-mode tests share and gives them short helpers to fill
// in the rest. The members come up in order: database, directory, a relay aimed at the database's
// port, the environment naming both, and only then the application that runs on it. SetUp adds the
// platform rows, two stations, two accounts at ABC and the region list. The row helpers write
// directly into a station's database and return row ids, so parents come before children:
// walklist, door, voter.
inline int pg_port_of(const std::string& url) {
    std::smatch m;
    // The digits must stand between a colon and a slash, so host:5433/name gives 5433. The key and
    // value form, port=5433, is tried next; text with neither falls back to PostgreSQL's default
    // port.
    if (std::regex_search(url, m, std::regex(R"(:(\d+)/)"))) return std::stoi(m[1]);
    if (std::regex_search(url, m, std::regex(R"(port=(\d+))"))) return std::stoi(m[1]);
    return 5432;
}

// One hash for every test account: hashing costs as much as a sign-in.
inline const std::string& shared_hash() {
    // Hashed on first use and then kept for the whole process. The text must stay equal to the
    // default password of sign_in, or every default sign-in would fail.
    static const std::string h = field::hash_password("pw1234");
    return h;
}

// Members are destroyed in reverse order, so the application goes before the environment, relay,
// directory and database it uses. Keep that in mind when adding or moving one.
struct StationMode : ::testing::Test {
    testing::PgDatabase pg{false};
    testing::TempDir dir{"station_mode"};
    testing::TcpRelay relay{"127.0.0.1", pg_port_of(pg.url())};
    // The URL carries the relay's port in place of the server's; without that, cutting the relay
    // would not touch the application.
    testing::ScopedEnv env{{"DATABASE_URL", testing::with_port(pg.url(), relay.port())},
                           {"DB_DIR", dir.path().string()},
                           {"SECRETS_KEY", "station mode test key"},
                           {"APP_ENV", std::nullopt},
                           {"ADMIN_INGEST_KICK", "0"},
                           {"FIELD_API", "v2"}};
    testing::TestApp app{testing::TestApp::Env{}};
    // These references point into app, so they must be declared after it.
    web::TestClient& client = app.client();
    runtime::Context& ctx = app.context();
    Registry& reg = ctx.state<Registry>();
    Platform& platform = *ctx.platform;
    std::string jo, ann;  // canvasser_tids at ABC

    void SetUp() override {
        platform.platform_ready();
        platform.q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_1', 'Harambee'), ('campaign_0', 'Amani')");
        platform.q("INSERT INTO admins (admin_tid, username, pass_hash) VALUES ('admin_1', 'boss', $1)", {shared_hash()});
        add("station_A", "ABC", "Alpha");
        add("station_B", "BCD", "Beta");
        // Must stay the first account made at ABC: the sign-in test expects its integer id to
        // equal that of the first account at BCD.
        jo = account("ABC", "jo", "Jo Kamau", "campaign_1");
        ann = account("ABC", "ann", "Ann Wanjiru");
        // Hides the method of the same name until the end of SetUp.
        auto db = app.db();
        // Each ward names its constituency and each constituency its county, so 047, 288, 1441 is
        // the one complete chain a test can choose.
        regions::load_reference(db, Json::array({{{"code", "047"}, {"name", "Nairobi"}}}),
                                Json::array({{{"code", "288"}, {"name", "Westlands"}, {"county_code", "047"}}}),
                                Json::array({{{"code", "1441"}, {"name", "Parklands"}, {"constituency_code", "288"}}}));
    }

    // The database file is named after the typed id, not the code: station_A gives station_A.db.
    // Every station gets ward 1441, so tests can tell an account's own missing codes from those of
    // its station.
    void add(const std::string& tid, const std::string& code, const std::string& name,
             const std::string& status = "active") {
        const std::string url = "file:" + (reg.data_dir() / (tid + ".db")).string();
        platform.q("INSERT INTO polling_stations (station_tid, code, name, ward_code, status, storage, db_url, "
                   "created_at) VALUES ($1, $2, $3, '1441', $4, 'local', $5, '2026-03-01 08:15:30+00')",
                   {tid, code, name, status, url});
    }
    // Returns the new canvasser_tid. The station must have been added before, and the ready-made
    // hash must belong to the password passed beside it.
    std::string account(const std::string& code, const std::string& username, const std::string& full_name,
                        const std::optional<std::string>& campaign = std::nullopt) {
        // No region until a test gives one: a new account never takes its station's codes.
        return field::create(reg, app.clock(), row(code), username, "pw1234", full_name,
                             {.campaign_tid = campaign, .pass_hash = shared_hash()});
    }
    // The lookup's result is dereferenced at once, so the code must be that of a station already
    // added.
    StationRow row(const std::string& code) { return *reg.get_by_code(code); }
    std::shared_ptr<StationDB> db(const std::string& code) { return reg.db_for(row(code)); }

    // A walklist with its scope and assignee; its row id.
    static std::int64_t walklist(StationDB& d, const std::string& tid, const std::string& name,
                                 const std::optional<std::string>& assignee, const std::string& scope = "national",
                                 const std::optional<std::string>& ward = std::nullopt,
                                 const std::optional<std::string>& campaign = std::nullopt, int total_doors = 0) {
        // A null assignee leaves the list unassigned. total_doors is stored as given and is not
        // counted from the doors added later.
        return *d.execute("INSERT INTO walklists (walklist_tid, name, assigned_to_tid, scope_level, ward_code, "
                          "campaign_tid, total_doors) VALUES (?,?,?,?,?,?,?)",
                          {tid, name, assignee, scope, ward, campaign, total_doors})
                    .lastrowid;
    }
    static std::int64_t door(StationDB& d, std::int64_t walklist_id, int seq, double lat, double lng) {
        // The typed id joins the list's row id and the position: door 1 of list 3 becomes
        // address_3_1. Use each seq once per list to keep the ids distinct.
        return *d.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, lat, lng) "
                          "VALUES (?, ?, ?, 'Moi Ave', 'Nairobi', ?, ?)",
                          {"address_" + std::to_string(walklist_id) + "_" + std::to_string(seq), walklist_id, seq, lat, lng})
                    .lastrowid;
    }
    static std::int64_t voter(StationDB& d, std::int64_t address_id, const std::string& tid) {
        // The address_id is the row id returned by door, not the address's typed id.
        return *d.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, 'Voter')",
                          {tid, address_id})
                    .lastrowid;
    }

    web::TestResponse sign_in(const std::string& username, const std::string& station = "ABC",
                              const std::string& password = "pw1234") {
        Json body{{"username", username}, {"password", password}};
        // An empty station leaves the field out, which makes this an admin sign-in.
        if (!station.empty()) body["station"] = station;
        return client.post("/api/login", body);
    }
    // No answer of station mode may carry a password hash.
    static void no_secret(const web::TestResponse& r) {
        // Looks for the column's name and also for the start of an Argon2 hash, so a hash sent
        // under another name is caught as well.
        EXPECT_EQ(r.body.find("pass_hash"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("$argon2"), std::string::npos) << r.body;
    }
};

}  // namespace canvass::store::station_mode
