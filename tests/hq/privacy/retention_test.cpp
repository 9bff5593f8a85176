// Track retention through the purge route and the operator command: the forms of days, the
// cutoff second in both stored time forms, suspended stations, a station that cannot be opened
// in the middle of the list, and the command's lines and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "core/files.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "hq/privacy/privacy.h"
#include "hq/privacy/privacy_fixture.h"

namespace canvass::store::privacy {
namespace {

// Purges old track points through the route and through canvass-admin, then looks at what is left
// in the station databases and in the admin copy on PostgreSQL. Route tests run on a fixed clock,
// so the times here sit within a second of the seven-day cutoff; the command is a separate process
// and gets times years away. Station points and copied points are seeded separately, so their
// counts can differ.
const char* const kOld[] = {"2026-11-23 11:59:59", "2026-11-23T11:59:59Z", "2026-11-23T11:59:59.9Z"};
// The cutoff second itself is kept. Both stored forms are needed because T sorts after a blank:
// compared as plain text with 2026-11-23 12:00:00, the old 2026-11-23T11:59:59Z would look later
// and stay.
const char* const kKept[] = {"2026-11-23 12:00:00", "2026-11-23T12:00:00Z", "2026-11-23T12:00:00.5Z"};

struct Retention : Privacy {
    void SetUp() override {
        Privacy::SetUp();
        // Seven days before this is 2026-11-23 12:00:00, the fraction dropped.
        app.clock().set(*core::parse_utc_z("2026-11-30T12:00:00Z") + 0.7);
    }
    void points(StationDB& d, std::initializer_list<const char*> times) {
        for (const char* t : times)
            d.execute("INSERT INTO track_points (canvasser_tid, lat, lng, recorded_at) VALUES ('canvasser_1', -1.28, 36.8, ?)",
                      {std::string(t)});
    }
    void copied_points(const std::string& station, std::initializer_list<const char*> times) {
        for (const char* t : times)
            platform.q("INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, lat, lng) "
                       "VALUES ($1, 'canvasser_1', $2, -1.28, 36.8)",
                       {station, std::string(t)});
    }
    std::vector<std::string> left(StationDB& d) {
        std::vector<std::string> out;
        for (const auto& r : d.query("SELECT recorded_at FROM track_points ORDER BY id")) out.push_back(r[0].as_text());
        return out;
    }
    long long copy_count() { return platform.q("SELECT COUNT(*) AS n FROM field_track_points")[0]["n"].get<long long>(); }
    // A station whose database cannot be opened.
    void unopenable(const std::string& tid, const std::string& code, const std::string& name, const std::string& status) {
        // Nothing can be created under /proc, so opening this file fails; the status decides
        // whether the purge tries to open it at all.
        platform.q("INSERT INTO polling_stations (station_tid, code, name, status, storage, db_url) "
                   "VALUES ($1, $2, $3, $4, 'local', 'file:/proc/no-such-folder/station.db')",
                   {tid, code, name, status});
    }
};

TEST_F(Retention, DaysComeInManyFormsAndAreChecked) {
    const std::string path = "/api/v2/privacy/purge-tracks";
    const std::string keep = "Keep at least 7 days: recent trails are what the coverage and live views use.";
    // Values that count as empty, such as null, 0, "" or [], give the default of 90 days. So do a
    // body that isn't valid JSON and a form body, whose days=5 is ignored. A list or string with
    // content as the whole body is refused.
    struct Case {
        std::string body;
        std::string type;
        int status;
        // Numbers lose their fraction and are held to the 64-bit range: 30.9 becomes 30, and 1e300
        // the largest long long. The test for empty comes first, so 0 means 90, while 0.5 turns
        // into 0 days and is refused. true counts as 1, also too few.
        long long days;
        // A string must spell a whole number, with blanks around it allowed: " 14 " passes but
        // "30.5" doesn't, though the number 30.9 does.
        std::string error;
    } cases[] = {
        {"", "", 200, 90, ""},
        {"days=5", "application/x-www-form-urlencoded", 200, 90, ""},
        {"{not json", "application/json", 200, 90, ""},
        {"null", "application/json", 200, 90, ""},
        {"0", "application/json", 200, 90, ""},
        {"{}", "application/json", 200, 90, ""},
        {R"({"days": null})", "application/json", 200, 90, ""},
        {R"({"days": 0})", "application/json", 200, 90, ""},
        {R"({"days": ""})", "application/json", 200, 90, ""},
        {R"({"days": []})", "application/json", 200, 90, ""},
        {R"({"days": 7})", "application/json", 200, 7, ""},
        {R"({"days": 30.9})", "application/json", 200, 30, ""},
        {R"({"days": "14"})", "application/json", 200, 14, ""},
        {R"({"days": " 14 "})", "application/json", 200, 14, ""},
        {R"({"days": 1e300})", "application/json", 200, 9223372036854775807LL, ""},
        {R"({"days": 99999999999999999999})", "application/json", 200, 9223372036854775807LL, ""},
        {R"({"days": 6})", "application/json", 400, 0, keep},
        {R"({"days": -1})", "application/json", 400, 0, keep},
        {R"({"days": 0.5})", "application/json", 400, 0, keep},
        {R"({"days": true})", "application/json", 400, 0, keep},
        {R"({"days": -1e300})", "application/json", 400, 0, keep},
        {R"({"days": "30.5"})", "application/json", 400, 0, "days must be a whole number"},
        {R"({"days": "abc"})", "application/json", 400, 0, "days must be a whole number"},
        {R"({"days": [5]})", "application/json", 400, 0, "days must be a whole number"},
        {R"({"days": {"n": 5}})", "application/json", 400, 0, "days must be a whole number"},
        {R"([7])", "application/json", 400, 0, "Send the request as a JSON object."},
        {R"("7")", "application/json", 400, 0, "Send the request as a JSON object."},
    };
    for (const auto& c : cases) {
        auto r = client.post_body(path, c.body, c.type);
        ASSERT_EQ(r.status, c.status) << c.body << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.json(), Json({{"error", c.error}})) << c.body;
            continue;
        }
        EXPECT_EQ(r.json()["days"], c.days) << c.body;
        EXPECT_EQ(r.json()["ok"], true) << c.body;
    }
    as_canvasser();
    EXPECT_EQ(client.post(path, Json::object()).json(), Json({{"error", "Not allowed"}}));
    testing::set_session(client, Json::object());
    auto r = client.post(path, Json::object());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), Json({{"error", "Sign in required"}}));
}

TEST_F(Retention, TheCutoffSecondBothFormsAndSuspendedStations) {
    auto abc = db("ABC");
    points(*abc, {kOld[0], kKept[0], kOld[1], kKept[1], kOld[2], kKept[2]});
    // Gamma has nothing old; a delete there would be refused.
    add("station_G", "GAM", "Gamma");
    auto gam = db("GAM");
    points(*gam, {kKept[0]});
    // The trigger fires for each row deleted, so a DELETE that matches nothing still passes;
    // taking the point at the cutoff would abort.
    gam->execute("CREATE TRIGGER no_delete BEFORE DELETE ON track_points BEGIN SELECT RAISE(ABORT, 'no delete'); END");
    // Zulu is suspended and its database could not even be opened.
    unopenable("station_Z", "ZED", "Zulu", "suspended");
    copied_points("station_A", {kOld[0], kKept[0], kOld[1], kKept[1]});
    // The copy is purged for suspended stations too: Zulu's old row goes although its own database
    // is skipped.
    copied_points("station_Z", {kOld[2], kKept[2]});

    auto r = client.post("/api/v2/privacy/purge-tracks", {{"days", 7}});
    ASSERT_EQ(r.status, 200) << r.body;
    // ABC loses three points; the copy loses two rows of ABC and one of Zulu. The total adds the
    // numbers, 3 + 0 + 3 = 6, and a skipped station adds nothing.
    EXPECT_EQ(r.json(), Json({{"ok", true},
                              {"days", 7},
                              {"deleted",
                               {{"ABC", 3}, {"GAM", 0}, {"SUS", "skipped (suspended)"}, {"ZED", "skipped (suspended)"},
                                {"_admin_copy", 3}}},
                              {"total", 6}}));
    EXPECT_EQ(left(*abc), (std::vector<std::string>{kKept[0], kKept[1], kKept[2]}));
    EXPECT_EQ(left(*gam), std::vector<std::string>{kKept[0]});
    EXPECT_EQ(copy_count(), 3);
    // A later run finds nothing more.
    EXPECT_EQ(client.post("/api/v2/privacy/purge-tracks", {{"days", 7}}).json()["total"], 0);
    // A trillion days back lies far before the start of the calendar, so the cutoff stops at the
    // first second of year 1.
    EXPECT_EQ(track_cutoff(1e9, 1000000000000LL), "0001-01-01 00:00:00");
    // The 0.999 is dropped, not rounded up to the next second.
    EXPECT_EQ(track_cutoff(*core::parse_utc_z("2026-11-30T12:00:00Z") + 0.999, 30), "2026-10-31 12:00:00");
}

TEST_F(Retention, AStationThatCannotBeOpenedStopsThePurgeThere) {
    auto abc = db("ABC");
    points(*abc, {kOld[0], kKept[0]});
    // Active, so the purge does try to open it, and its turn comes between ABC and GAM.
    unopenable("station_B", "BET", "Beta", "active");
    add("station_G", "GAM", "Gamma");
    auto gam = db("GAM");
    points(*gam, {kOld[1], kKept[1]});
    copied_points("station_A", {kOld[0], kKept[0]});
    auto r = client.post("/api/v2/privacy/purge-tracks", {{"days", 7}});
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.json(), Json({{"error", STATION_UNAVAILABLE_MESSAGE}}));
    // What ABC deleted before the failure stays deleted; there is no rollback across stations.
    EXPECT_EQ(left(*abc), std::vector<std::string>{kKept[0]});
    EXPECT_EQ(left(*gam), (std::vector<std::string>{kOld[1], kKept[1]}));
    // The admin copy is purged after the stations, so the stop at Beta leaves its old row in place
    // too.
    EXPECT_EQ(copy_count(), 2);
}

struct CliRun {
    int status;
    std::string out, err;
};

// canvass-admin run as the operator runs it, with this test's settings in its environment.
CliRun admin(const testing::TempDir& dir, const std::string& args) {
    const char* build = std::getenv("CANVASS_BUILD_DIR");
    if (!build) throw std::runtime_error("CANVASS_BUILD_DIR is not set; run the tests through ctest");
    const auto out = dir.path() / "out.txt", err = dir.path() / "err.txt";
    // The quotes keep paths with blanks whole; args stays unquoted so that the shell splits it
    // into words.
    const std::string cmd = "'" + std::string(build) + "/station/canvass-admin' " + args + " >'" + out.string() +
                            "' 2>'" + err.string() + "'";
    // system returns a wait status, not an exit code, so it is unpacked below; -1 stands for a
    // command that did not exit normally.
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, core::read_file(out).value_or(""), core::read_file(err).value_or("")};
}

TEST_F(Retention, TheOperatorCommand) {
    // The command reads the computer's clock: these times are long past and far ahead.
    auto abc = db("ABC");
    points(*abc, {"2020-01-01T00:00:00Z", "2020-01-02 00:00:00", "2099-01-01 00:00:00"});
    copied_points("station_A", {"2020-01-01T00:00:00Z", "2099-01-01 00:00:00"});
    // Wrong arguments exit with 2 and a purge that fails with 1, so a calling script can tell them
    // apart.
    for (const char* args : {"purge_old_data --days 6", "purge_old_data --days 30.5", "purge_old_data --days x",
                             "purge_old_data --days"}) {
        const CliRun r = admin(dir, args);
        EXPECT_EQ(r.status, 2) << args << r.err;
    }
    EXPECT_EQ(admin(dir, "purge_old_data --days 6").err, "days must be at least 7\n");
    EXPECT_EQ(admin(dir, "purge_old_data --days x").err, "days must be a whole number\n");
    EXPECT_EQ(left(*abc).size(), 3u);

    const CliRun ok = admin(dir, "purge_old_data");
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Without --days the default period applies: both 2020 points go from ABC and one from the
    // copy, 2 + 1 = 3.
    EXPECT_EQ(ok.out, "ABC: 2\nSUS: skipped (suspended)\n_admin_copy: 1\ntotal: 3\n");
    EXPECT_EQ(left(*abc), std::vector<std::string>{"2099-01-01 00:00:00"});
    EXPECT_EQ(admin(dir, "purge_old_data --days 7").out, "ABC: 0\nSUS: skipped (suspended)\n_admin_copy: 0\ntotal: 0\n");

    // Added only now, since an active station that can't be opened would have failed the runs
    // above.
    unopenable("station_B", "BET", "Beta", "active");
    const CliRun bad = admin(dir, "purge_old_data --days 7");
    EXPECT_EQ(bad.status, 1);
    // The reason goes to the log line before it; the message is the last line.
    EXPECT_TRUE(core::ends_with(bad.err, "\n" + std::string(STATION_UNAVAILABLE_MESSAGE) + "\n")) << bad.err;
    // The command inherits this process's environment, so the variable is gone for it as well.
    env.set("DATABASE_URL", std::nullopt);
    const CliRun none = admin(dir, "purge_old_data");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "DATABASE_URL is not set.\n");
}

}  // namespace
}  // namespace canvass::store::privacy
