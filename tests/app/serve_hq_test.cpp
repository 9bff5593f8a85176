// scripts/serve-hq's own steps (--prepare-only: the headquarters folder, the database and the
// first admin, with the test build's programs), on the test server and on a private cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "core/crypto.h"
#include "core/files.h"
#include "sql/db.h"
#include "sql/pg.h"
#include "support/pg_database.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

struct ServeHq : ::testing::Test {
    TempDir root{"canvass-serve-hq"};
    fs::path folder = root / "hq";

    ProgramResult prepare(const EnvOverlay& database) {
        EnvOverlay env = database;
        env["SERVE_HQ_PROGRAM_FILES"] = CANVASS_STATION_DIR;
        for (const char* name : {"SECRET_KEY", "SECRETS_KEY", "DB_DIR", "PGPORT", "PORT"}) env[name] = std::nullopt;
        return run_program("/bin/bash", {fs::path(CANVASS_SOURCE_DIR) / "scripts" / "serve-hq", "--prepare-only", folder},
                           env);
    }
    std::string settings() const { return core::read_file(folder / "hq.env").value_or(""); }
    // The value of NAME in hq.env.
    std::string setting(const std::string& name) const {
        std::smatch m;
        const std::string text = settings();
        return std::regex_search(text, m, std::regex("(^|\n)" + name + "=([^\n]*)\n")) ? m[2].str() : "";
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

// The first admin's password, from the summary the script prints.
std::string shown_password(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("First admin: +admin, password ([A-Za-z0-9]+)\n")) ? m[1].str() : "";
}

TEST_F(ServeHq, OnAGivenDatabaseTheFolderAndTheFirstAdminAreMadeOnce) {
    PgDatabase pg{false};
    const auto first = prepare({{"DATABASE_URL", pg.url()}});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    for (const char* name : {"hq-server", "canvass-admin", "premises/starter.db", "canvassing.db", "data"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    // The ward file the CSV import's ward check looks for in the folder headquarters runs in.
    EXPECT_EQ(core::read_file(folder / "kenya_wards.geojson"), core::read_file(CANVASS_KENYA_WARDS));
    EXPECT_FALSE(fs::exists(folder / "pg"));  // the database is the one DATABASE_URL names
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "hq.env"), 0600u);
    EXPECT_THAT(setting("SECRET_KEY"), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(setting("SECRETS_KEY"), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(setting("SECRET_KEY"), setting("SECRETS_KEY"));
    EXPECT_EQ(setting("DB_DIR"), (folder / "data").string());
    EXPECT_EQ(setting("DATABASE_URL"), "");  // never written for a database the environment names
    EXPECT_TRUE(sql::Db::open(folder / "canvassing.db").table_exists("admins"));

    const std::string password = shown_password(first.out);
    ASSERT_FALSE(password.empty()) << first.out;
    auto c = sql::PgConnection::open(pg.url());
    const auto admins = c.query("SELECT username, pass_hash FROM admins");
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0]["username"], "admin");
    EXPECT_TRUE(core::argon2_verify(admins[0]["pass_hash"].get<std::string>(), password));
    EXPECT_THAT(settings(), Not(HasSubstr(password)));  // shown, never kept

    // A second run keeps the settings, the data and the admin, and shows no password.
    const std::string kept = settings();
    std::ofstream(folder / "kenya_wards.geojson") << "{\"type\": \"FeatureCollection\", \"features\": []}";
    {
        auto db = sql::Db::open(folder / "canvassing.db");
        db.execute("INSERT INTO campaigns (name) VALUES ('kept')");
        db.commit();
    }
    const auto second = prepare({{"DATABASE_URL", pg.url()}});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_THAT(second.out, Not(HasSubstr("password ")));
    EXPECT_THAT(second.out, HasSubstr("Admins:              as before"));
    EXPECT_EQ(settings(), kept);
    EXPECT_EQ(core::read_file(folder / "kenya_wards.geojson"), "{\"type\": \"FeatureCollection\", \"features\": []}");
    EXPECT_EQ(sql::Db::open(folder / "canvassing.db").scalar("SELECT count(*) FROM campaigns WHERE name = 'kept'").as_int(), 1);
    EXPECT_EQ(c.query("SELECT 1 FROM admins").size(), 1u);
}

// Stops a cluster the script left running (a failed run), so that the folder can go.
struct ClusterGuard {
    fs::path data;
    ~ClusterGuard() {
        if (!fs::exists(data / "postmaster.pid")) return;
        const std::string stop = "pg=$(ls -d /usr/lib/postgresql/*/bin | sort -rn | head -n 1); "
                                 "if [ \"$(id -u)\" -eq 0 ]; then runuser -u postgres -- \"$pg/pg_ctl\" -D \"$0\" -m immediate stop; "
                                 "else \"$pg/pg_ctl\" -D \"$0\" -m immediate stop; fi";
        run_program("/bin/sh", {"-c", stop, data.string()});
    }
};

TEST_F(ServeHq, WithoutDatabaseUrlAPrivateClusterIsMadeKeptAndStartedAgain) {
    ClusterGuard guard{folder / "pg" / "data"};
    // The address of a cluster whose folder was removed, left in hq.env: the new cluster's replaces it.
    fs::create_directories(folder);
    std::ofstream(folder / "hq.env") << "SECRET_KEY=kept\nDATABASE_URL=postgresql://canvass:gone@127.0.0.1:1/canvass\n";
    const auto first = prepare({{"DATABASE_URL", std::nullopt}});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(fs::exists(folder / "pg" / "data" / "PG_VERSION"));
    const std::string url = setting("DATABASE_URL");
    EXPECT_THAT(url, MatchesRegex("postgresql://canvass:[0-9a-f]{48}@127\\.0\\.0\\.1:[0-9]+/canvass"));
    EXPECT_EQ(setting("SECRET_KEY"), "kept");
    EXPECT_THAT(first.out, HasSubstr("Platform database:   PostgreSQL in " + (folder / "pg").string() + " on 127.0.0.1:"));
    EXPECT_FALSE(shown_password(first.out).empty()) << first.out;
    // It started the cluster, so it stopped it on the way out.
    EXPECT_FALSE(fs::exists(folder / "pg" / "data" / "postmaster.pid"));

    const auto second = prepare({{"DATABASE_URL", std::nullopt}});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(setting("DATABASE_URL"), url);
    EXPECT_THAT(second.out, HasSubstr("Admins:              as before"));  // the cluster's data was kept
    EXPECT_THAT(second.out, Not(HasSubstr("making a PostgreSQL cluster")));
    EXPECT_FALSE(fs::exists(folder / "pg" / "data" / "postmaster.pid"));
}

// Both serve scripts refresh a folder's program files from the build's station folder at every
// run. A station once installed or run in the build's folder leaves its database, its settings
// and its data folder there; none of that may reach the folder being served, whose own data stays.
TEST(ServeScripts, RefreshingTheProgramFilesLeavesTheFoldersOwnDataAlone) {
    TempDir root{"canvass-serve-copy"};
    const fs::path from = root / "build-station", to = root / "station";
    auto put = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    };
    for (const auto& [name, text] : std::map<std::string, std::string>{
             {"station", "new program"}, {"index.html", "new page"}, {"premises/VERSION", "2.0"},
             {"canvassing.db", "the build's database"}, {"canvassing.db-wal", "the build's log"},
             {"premises-data/premises.env", "SECRET_KEY=build"}, {"data/auth_throttle.sqlite3", "build"}})
        put(from / name, text);
    const std::map<std::string, std::string> kept = {
        {"canvassing.db", "field data"}, {"premises-data/premises.env", "SECRET_KEY=mine"},
        {"premises-data/backups/canvassing-20260101-000000.db", "a backup"}, {"data/audit_pending.jsonl", "spool"}};
    put(to / "station", "old program");
    put(to / "index.html", "old page");
    for (const auto& [name, text] : kept) put(to / name, text);

    const auto r = run_program("/bin/bash",
                               {"-c", "set -euo pipefail; . \"$1\"; serve_copy_program_files \"$2\" \"$3\"", "serve",
                                (fs::path(CANVASS_SOURCE_DIR) / "scripts" / "serve-common.sh").string(), from.string(),
                                to.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(core::read_file(to / "station"), "new program");
    EXPECT_EQ(core::read_file(to / "index.html"), "new page");
    EXPECT_EQ(core::read_file(to / "premises" / "VERSION"), "2.0");
    for (const auto& [name, text] : kept) EXPECT_EQ(core::read_file(to / name), text) << name;
    // A log of another database would be read into this one at its next opening.
    EXPECT_FALSE(fs::exists(to / "canvassing.db-wal"));
    EXPECT_FALSE(fs::exists(to / "data" / "auth_throttle.sqlite3"));
}

}  // namespace
}  // namespace canvass::testing
