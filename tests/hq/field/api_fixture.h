// The whole application through the real start-up on a fresh PostgreSQL database reached
// through a relay (so a test can cut it), with polling stations whose databases are local
// files, accounts in them, and an admin in the platform table.
#pragma once
#include <gtest/gtest.h>

#include <regex>

#include "hq/field/canvasser_accounts.h"
#include "platform/database/platform_db.h"
#include "platform/registry/registry.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/sessions.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace canvass::store::field {

// Reads the port from either form of connection string: ":5433/" in a URL or "port=5433" in a
// keyword list both give 5433. With neither it falls back to 5432, PostgreSQL's default. The "://"
// of a URL does not match, as digits must stand between the colon and the slash.
inline int port_of(const std::string& url) {
    std::smatch m;
    if (std::regex_search(url, m, std::regex(R"(:(\d+)/)"))) return std::stoi(m[1]);
    if (std::regex_search(url, m, std::regex(R"(port=(\d+))"))) return std::stoi(m[1]);
    return 5432;
}

// The order of the members matters, as they are built from top to bottom: the relay needs the
// database's port, the environment needs the relay's port, and the application starts with that
// environment. The references below point into the application.
struct FieldApi : ::testing::Test {
    testing::PgDatabase pg{false};
    testing::TempDir dir{"field_api"};
    testing::TcpRelay relay{"127.0.0.1", port_of(pg.url())};
    // The application gets the relay's port, not the server's own, so cutting the relay cuts its
    // way to PostgreSQL while the server keeps running.
    testing::ScopedEnv env{{"DATABASE_URL", testing::with_port(pg.url(), relay.port())},
                           {"DB_DIR", dir.path().string()},
                           {"SECRETS_KEY", "field api test key"},
                           {"APP_ENV", std::nullopt}};
    testing::TestApp app{testing::TestApp::Env{}};
    web::TestClient& client = app.client();
    runtime::Context& ctx = app.context();
    Registry& reg = ctx.state<Registry>();
    Platform& platform = *ctx.platform;
    std::string jo, offy, sus;  // canvasser_tids

    void SetUp() override {
        // Must come first: the database is fresh, and the inserts below need their tables.
        platform.platform_ready();
        add("station_A", "ABC", "Alpha");
        add("station_S", "SUS", "Suspended", "suspended");
        jo = create(reg, app.clock(), row("ABC"), "jo", "pw1234", "Jo Kamau");
        offy = create(reg, app.clock(), row("ABC"), "offy", "pw1234", "Off Y");
        deactivate(*db("ABC"), app.clock(), offy);
        StationRow s = row("SUS");
        // Changes this copy of the row alone, so the station's database can be opened for set-up
        // while the platform table still says suspended.
        s.status = "active";
        sus = create(reg, app.clock(), s, "sus", "pw1234", "Sus");
        deactivate(*reg.db_for(s), app.clock(), sus);
        platform.q("INSERT INTO admins (admin_tid, username, pass_hash) VALUES ('admin_1', 'boss', $1)",
                   {hash_password("adminpw")});
    }

    void add(const std::string& tid, const std::string& code, const std::string& name,
             const std::string& status = "active") {
        const std::string url = "file:" + (reg.data_dir() / (tid + ".db")).string();
        platform.q("INSERT INTO polling_stations (station_tid, code, name, ward_code, status, storage, db_url, "
                   "created_at) VALUES ($1, $2, $3, 'ward1', $4, 'local', $5, '2026-03-01 08:15:30+00')",
                   {tid, code, name, status, url});
    }
    // Dereferences the look-up at once, so the code must belong to a station that was added.
    StationRow row(const std::string& code) { return *reg.get_by_code(code); }
    std::shared_ptr<StationDB> db(const std::string& code) { return reg.db_for(row(code)); }

    void as_admin() { testing::set_session(client, {{"role", "admin"}, {"user_id", "admin_1"}, {"admin_tid", "admin_1"}}); }
    // An empty tid stands for jo, because a default argument cannot name a non-static member.
    void as_canvasser(const std::string& tid = "", const std::string& station = "station_A") {
        testing::set_session(client, {{"role", "canvasser"}, {"user_id", tid.empty() ? jo : tid},
                                      {"canvasser_tid", tid.empty() ? jo : tid}, {"station_tid", station}});
    }
    // No answer of the group may carry a password hash.
    static void no_secret(const web::TestResponse& r) {
        // Looks for the column name and for the start of a hash, so a value sent under another
        // name is caught too.
        EXPECT_EQ(r.body.find("pass_hash"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("$argon2"), std::string::npos) << r.body;
    }
};

}  // namespace canvass::store::field
