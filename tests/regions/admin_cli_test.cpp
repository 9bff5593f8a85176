/*
 * Runs the canvass-admin program through the shell and checks its exit status, its messages and
 * the database it leaves behind. Wrong usage exits with 2 and a failed import with 1. The region
 * list has to be loaded before the ward shapes, and an import that fails must leave the earlier
 * list as it was.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "core/files.h"
#include "regions/region_fixture.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/ward_geojson.h"

namespace canvass::testing {
namespace {

// status is -1 when the program did not exit normally; out and err hold what it printed, or
// nothing if a file could not be read.
struct CliRun {
    int status;
    std::string out, err;
};

class AdminCli : public ::testing::Test {
protected:
    // args goes to the shell as it stands, so one string can carry several arguments, and paths in
    // it must come quoted, as path() gives them. The program inherits the environment of the test,
    // which is how a ScopedEnv reaches it.
    CliRun admin(const std::string& args) {
        const char* build = std::getenv("CANVASS_BUILD_DIR");
        if (!build) throw std::runtime_error("CANVASS_BUILD_DIR is not set; run the tests through ctest");
        const auto out = dir_ / "out.txt", err = dir_ / "err.txt";
        const std::string cmd = "'" + std::string(build) + "/station/canvass-admin' " + args + " >'" + out.string() +
                                "' 2>'" + err.string() + "'";
        const int rc = std::system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, core::read_file(out).value_or(""),
                core::read_file(err).value_or("")};
    }
    std::string path(const std::string& name) { return "'" + (dir_ / name).string() + "'"; }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    // Puts the list into one text in a fixed order, so that a single comparison shows whether an
    // import changed it. Levels sort as text: constituency, county, ward.
    std::string list(const std::filesystem::path& db) {
        std::string out;
        for (const auto& r : regions::_db(db).query("SELECT level, code FROM regions ORDER BY level, code")) {
            out += r["level"].as_text() + ":" + r["code"].as_text() + " ";
        }
        return out;
    }
    TempDir dir_;
};

TEST_F(AdminCli, UsageErrorsExitTwo) {
    // The empty string runs the program without a command, and the last entry gives an option
    // without its value.
    for (const char* args : {"", "bogus", "import_wards", "import_regions", "import_regions --seed-sql"}) {
        EXPECT_EQ(admin(args).status, 2) << args;
    }
}

TEST_F(AdminCli, ImportRegionsReplacesTheListOrKeepsTheOldOne) {
    RegionDb f;
    const std::string db = "'" + f.path().string() + "'";
    write("good.sql",
          "INSERT INTO regions VALUES ('county','001','Mombasa',NULL);"
          "INSERT INTO regions VALUES ('constituency','001','Changamwe','001');"
          "INSERT INTO regions VALUES ('ward','0001','Port Reitz','001');");
    auto ok = admin("import_regions --seed-sql " + path("good.sql") + " --db " + db);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "Loaded regions: 1 counties, 1 constituencies, 1 wards.\n");
    const auto before = list(f.path());
    EXPECT_EQ(before, "constituency:001 county:001 ward:0001 ");
    // The county is valid, but the ward points to constituency 999, which does not exist. One bad
    // row refuses the whole file, so county 002 must not appear either.
    write("orphan.sql",
          "INSERT INTO regions VALUES ('county','002','Kwale',NULL);"
          "INSERT INTO regions VALUES ('ward','0020','Tsimba','999');");
    auto orphan = admin("import_regions --seed-sql " + path("orphan.sql") + " --db " + db);
    EXPECT_EQ(orphan.status, 1);
    EXPECT_EQ(orphan.err, "a ward names an unknown constituency\n");
    EXPECT_EQ(list(f.path()), before);
    write("broken.sql", "DROP TABLE canvassers;");  // runs in the scratch database only
    EXPECT_EQ(admin("import_regions --seed-sql " + path("broken.sql") + " --db " + db).status, 1);
    EXPECT_TRUE(f.db().table_exists("canvassers"));
    // A seed file that does not exist counts as a failed import, not as wrong usage.
    EXPECT_EQ(admin("import_regions --seed-sql " + path("none.sql") + " --db " + db).status, 1);
}

TEST_F(AdminCli, ImportWards) {
    RegionDb f;
    const std::string db = "'" + f.path().string() + "'";
    WardFile{}.ward("1", "Port Reitz", "Mombasa", {39.60, -4.05, 39.61, -4.04}).write(dir_ / "w.geojson");
    auto refused = admin("import_wards " + path("w.geojson") + " --db " + db);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Load the region list first (import_regions --seed-sql ...).\n");
    {
        // The tool is another process with its own connection, so it sees the list only after the
        // commit.
        auto c = f.db();
        load_small_list(c);
        c.commit();
    }
    {
        // With the region list in place, the import gets as far as the missing address of the
        // Postgres database.
        ScopedEnv no_url{{"DATABASE_URL", std::nullopt}};
        auto r = admin("import_wards " + path("w.geojson") + " --db " + db);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "DATABASE_URL is not set.\n");
    }
    // A full import needs both databases: the region list from --db and the Postgres database
    // named by DATABASE_URL.
    ScopedEnv url{{"DATABASE_URL", PgDatabase::shared().url()}};
    auto r = admin("import_wards " + path("w.geojson") + " --db " + db);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the start of the output is compared, so the tool may print more after this line.
    EXPECT_EQ(r.out.rfind("Loaded shapes: 1 counties, 1 constituencies, 1 wards.\n", 0), 0u) << r.out;
}

}  // namespace
}  // namespace canvass::testing
