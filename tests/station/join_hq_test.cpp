// A station joins the real headquarters (PostgreSQL, served on loopback): the request and status
// through the station executable, the admin's approval through its own route, the code typed as
// an officer types it, the copy of the station's data, and forgetting the link.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "sql/db.h"
#include "station/connect.h"
#include "station/links.h"
#include "station/settings_files.h"
#include "hq/premises_link/premises_fixture.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/fake_peer.h"
#include "support/station_folder.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace canvass::store::premises_link {
namespace {
namespace fs = std::filesystem;

// The station program in this process over an assembled folder, with a recording runner.
struct StationHere {
    // The order of the members matters, because they are built in the order they are declared.
    // Standard streams cannot be copied, so console has to refer to out, err and in, and s in turn
    // is put together from console, platform, runner and clock. Moving s or console further up
    // would hand them parts that do not exist yet.
    std::ostringstream out, err;
    std::istringstream in;
    station::Console console{out, err, in, false};
    testing::FakePlatform platform;
    testing::FakeRunner runner;
    testing::FakeClock clock;
    station::Station s;
    // The input string is all that the officer will ever type; once it is used up, a prompt meets
    // the end of input instead of waiting. The folders are worked out from the same executable
    // that folder.run starts as a separate process, so both ways of running the station act on one
    // set of files.
    StationHere(const testing::StationFolder& folder, const std::string& input)
        : in(input),
          s{station::Folders::for_executable(folder.exe(), std::nullopt, folder.dir()), console, platform, runner, clock,
            {}, {}} {}
};

struct StationJoinTest : PremisesTest {
    testing::ScopedEnv host{{"APP_HOST", "app.example.org"}};
    // The server wraps the same application object that the base fixture holds, so what the
    // station sends over a real socket can be read back with request_row and approved with
    // approved_code.
    web::Server server{app.app(), web::ServerOptions{}};
    // Filled in by SetUp, since the port is not known earlier. It has no slash at the end, and the
    // tests compare stored addresses with it in exactly that form.
    std::string hq;
    testing::StationFolder folder;
    // The station's own processes never see headquarters' database.
    const testing::StationFolder::Env station_env{{"DATABASE_URL", std::nullopt}, {"PREMISES_DIR", std::nullopt}};

    // The base class sets up first. Port 0 lets the system choose a free port, and bind returns
    // the chosen number, so the address can be put together before start begins to answer.
    void SetUp() override {
        PremisesTest::SetUp();
        hq = "http://127.0.0.1:" + std::to_string(server.bind("127.0.0.1", 0));
        server.start();
    }
};

// One long test rather than several, because each stage feeds on what the last one left behind:
// the pending file gives the request id, the id gives the code, the code gives the link, and the
// link is what copy and forget work on.
TEST_F(StationJoinTest, RequestApprovalCodeAndForget) {
    // The campaign exists at headquarters alone at this point. Its name is looked for later in the
    // station's own database, which shows that joining brought it over.
    pg().q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_a', 'Blue Wave')");
    add_station("KE-001", "Kibra Primary", "campaign_a");
    // The install is given another server's address and an old secret on purpose. Joining has to
    // replace both, and the checks on URNWELL_URL and URNWELL_SYNC_SECRET further down would fail
    // if the old values were left.
    auto r = folder.run({"install", "--no-service", "--name", "Kibra", "--urnwell-url", "https://voting.example.org",
                         "--sync-secret", "old-secret"},
                        station_env);
    ASSERT_EQ(r.status, 0) << r.err;
    {
        // A line the station knows nothing about, added at the end as a person might do with an
        // editor. It has to survive both the rewrite on joining and the removal of the link keys
        // on forgetting.
        std::ofstream(folder.data() / "premises.env", std::ios::app) << "MY_OWN=kept\n";
    }

    // The address is given with a slash at the end, and the pending file must hold it without one.
    // Otherwise paths joined to it later would start with two slashes.
    r = folder.run({"connect", "request", "--platform", hq + "/", "--officer", "Amina Otieno", "--phone",
                    "+254 712 345 678", "--station-code", "KE-001", "--role", "Presiding officer"},
                   station_env);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path pending_file = folder.data() / "pending-link.json";
    // The file carries request_secret, so its mode must be exactly 0600. Masking with perms::all
    // leaves the file type out of the comparison, and a single extra bit for group or others fails
    // it.
    EXPECT_EQ(fs::status(pending_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The ordered JSON type keeps the keys as they stand in the file, where the plain type would
    // sort them by name. The comparison below therefore covers the order of writing as well as the
    // set of keys.
    const auto pending = nlohmann::ordered_json::parse(*core::read_file(pending_file));
    std::vector<std::string> keys;
    for (const auto& [k, v] : pending.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "request_tid", "request_secret", "read_back", "station_code",
                                              "officer", "at"}));
    EXPECT_EQ(pending["platform"], hq);
    const std::string tid = pending["request_tid"];
    const auto row = request_row(tid);
    // The request command was given no computer name; "Kibra" is the --name from the install, so
    // the request has to pick it up from what the installer saved.
    EXPECT_EQ(row["computer_name"], "Kibra");
    EXPECT_EQ(row["officer_role"], "Presiding officer");
    // The words printed for the officer must be the ones headquarters stored for this very
    // request, since comparing them aloud is how the two sides know they mean the same one.
    EXPECT_NE(r.out.find("read out these three words:   " + row["read_back"].get<std::string>() + "\n"), std::string::npos)
        << r.out;

    r = folder.run({"connect", "status"}, station_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Request status: pending   (read-back words: "), std::string::npos) << r.out;

    // Plays the admin's part and hands back the code. Eleven characters fit two groups of five
    // with a hyphen between, the shape of ABCDE-FGHJK used further down.
    const std::string code = approved_code(tid, {{"station_code", "KE-001"}});
    ASSERT_EQ(code.size(), 11u) << code;
    std::string typed = code;
    // Turns the code into what a hurried person types: ABCDE-FGHJK becomes "abcde fghjk", and two
    // spaces go in front of it below. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    {
        // This step runs inside the test process so that the restart goes to the recording runner
        // and not to a real service manager. Passing nullopt as the code makes the station ask for
        // it and read the typed line.
        StationHere here(folder, "  " + typed + "\n");
        station::connect_code(here.s, std::nullopt);
        const auto link = nlohmann::json::parse(*core::read_file(folder.data() / "link.json"));
        EXPECT_EQ(link["platform"], hq);
        // The station's name here is the one headquarters holds, "Kibra Primary", and not the
        // computer's own name "Kibra" from the install.
        EXPECT_EQ(link["station"], nlohmann::json({{"code", "KE-001"}, {"name", "Kibra Primary"}}));
        EXPECT_EQ(link["app_url"], "https://app.example.org/");
        const std::string computer = link["computer_tid"];
        EXPECT_EQ(request_row(tid)["status"], "linked");
        const auto env = station::read_env(folder.data() / "premises.env");
        EXPECT_EQ(env.get("URNWELL_URL"), hq);
        EXPECT_EQ(env.get("DOORSTEAD_DEVICE_ID"), computer);
        // The sync secret begins with the computer's id and a dot, so the key itself says which
        // computer is calling. The same id is also stored as DOORSTEAD_DEVICE_ID.
        EXPECT_TRUE(env.get("URNWELL_SYNC_SECRET").starts_with(computer + "."));
        EXPECT_EQ(env.get("SYNC_PATH"), "/api/v2/premises/sync");
        EXPECT_EQ(env.get("APPROVAL_AUTHORITY"), "urnwell");
        EXPECT_EQ(env.get("APPLICATIONS_PATH"), "/api/v2/premises/applications");
        EXPECT_EQ(env.get("MY_OWN"), "kept");
        // The rewrite changes values in place: the first entry of the file is still SECRET_KEY,
        // just as the hand-added line above is still there.
        EXPECT_EQ(env.items().front().first, "SECRET_KEY");
        // group_concat joins all names with commas, so equality with the bare name also proves
        // that there is no other campaign. A leftover one would give something like "Blue
        // Wave,Other".
        EXPECT_EQ(sql::Db::open(folder.db()).scalar("SELECT group_concat(name) FROM campaigns").as_text(), "Blue Wave");
        EXPECT_TRUE(fs::exists(folder.data() / "station-card.html"));
        // The pending request is spent once the link exists. The next connect code command relies
        // on this when it answers that there is no request on this computer.
        EXPECT_FALSE(fs::exists(pending_file));
        // Joining runs one outside command in all, the restart, and the printed line below reports
        // that it worked.
        EXPECT_EQ(here.runner.argvs().size(), 1u);
        EXPECT_NE(here.out.str().find("  The app was restarted to start sending.\n"), std::string::npos);
        // The key works at headquarters.
        EXPECT_EQ(station.get("/api/v2/premises/export?table=canvassers",
                              {{"X-Canvass-Sync-Secret", env.get("URNWELL_SYNC_SECRET")}})
                      .status,
                  200);
    }
    r = folder.run({"connect", "code", "ABCDE-FGHJK"}, station_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("There is no request on this computer."), std::string::npos) << r.err;
    // A linked computer is refused a second request. It would have to forget the current link
    // first, as the end of this test does.
    r = folder.run({"connect", "request", "--platform", hq, "--officer", "A", "--phone", "0712345678",
                    "--station-code", "KE-001"},
                   station_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("This computer is already connected to headquarters."), std::string::npos) << r.err;
    r = folder.run({"connect", "status"}, station_env);
    EXPECT_NE(r.out.find("Connected to headquarters (" + hq + ") as computer_"), std::string::npos) << r.out;

    // The station's rows at headquarters come back in its copy, readable with zcat.
    const std::string station_tid = request_row(tid)["station_tid"];
    // One row goes into each of four tables under this station's id, so the copy must report 4
    // rows. The canvasser comes first because the track point below names it.
    pg().q("INSERT INTO field_canvassers (canvasser_tid, station_tid, username, full_name) "
           "VALUES ('canvasser_A', $1, 'wanjiru', 'Wanjiru Kamau')",
           {station_tid});
    pg().q("INSERT INTO field_walklists (walklist_tid, station_tid, name) VALUES ('walklist_A', $1, 'Kilimani 1')",
           {station_tid});
    pg().q("INSERT INTO field_results (result_tid, station_tid, result, canvassed_at) "
           "VALUES ('result_A', $1, 'Supporter', '2026-05-01T10:00:00Z')",
           {station_tid});
    pg().q("INSERT INTO field_track_points (station_tid, canvasser_tid, recorded_at, lat, lng) "
           "VALUES ($1, 'canvasser_A', '2026-05-01T10:00:05Z', -1.28, 36.82)",
           {station_tid});
    r = folder.run({"copy"}, station_env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Copied 4 rows from headquarters to " + (folder.data() / "hq-copy").string()), std::string::npos)
        << r.out;
    {
        // The name of the copy is not known here, so a lambda called on the spot lists the folder.
        // Exactly one entry must be found before files[0] is used.
        const auto files = [&] {
            std::vector<fs::path> out;
            for (const auto& e : fs::directory_iterator(folder.data() / "hq-copy")) out.push_back(e.path());
            return out;
        }();
        ASSERT_EQ(files.size(), 1u);
        // An outside tool unpacks the copy, so the test does not depend on the station's own code
        // to read it. The loop reads until fread returns 0, and pclose then gives zcat's exit
        // status, which would not be 0 for a damaged or cut-off file.
        FILE* p = popen(("zcat '" + files[0].string() + "'").c_str(), "r");
        ASSERT_TRUE(p);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
        std::vector<nlohmann::json> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        // Each line is a JSON document of its own: one heading that names the station, then the 4
        // rows, which makes 5. The rows follow a fixed order of tables, canvassers, walklists,
        // results and track points, and "t" says which table a row came from.
        ASSERT_EQ(lines.size(), 5u) << text;
        EXPECT_EQ(lines[0]["_"], "hq-copy");
        EXPECT_EQ(lines[0]["station"]["code"], "KE-001");
        EXPECT_EQ(lines[1]["t"], "canvassers");
        EXPECT_EQ(lines[1]["full_name"], "Wanjiru Kamau");
        EXPECT_EQ(lines[2]["t"], "walklists");
        EXPECT_EQ(lines[3]["t"], "results");
        EXPECT_EQ(lines[3]["result"], "Supporter");
        EXPECT_EQ(lines[4]["t"], "track_points");
        EXPECT_EQ(lines[4]["canvasser_tid"], "canvasser_A");
    }

    {
        // A new StationHere has an empty runner, so the single command counted below is the
        // restart after forgetting and not the one from joining.
        StationHere here(folder, "");
        station::connect_forget(here.s);
        EXPECT_FALSE(fs::exists(folder.data() / "link.json"));
        const auto env = station::read_env(folder.data() / "premises.env");
        // Forgetting takes each link key out altogether instead of leaving it empty, while the
        // line added by hand stays.
        for (const char* key : station::LINK_KEYS) EXPECT_FALSE(env.has(key)) << key;
        EXPECT_EQ(env.get("MY_OWN"), "kept");
        EXPECT_EQ(here.runner.argvs().size(), 1u);
    }
}


// What a new officer does: install with the headquarters options while the station runs, the
// admin's approval, `station connect code`, a restart, and a knock recorded at the station
// reaches headquarters' copy of the station's data.
TEST_F(StationJoinTest, ANewOfficerJoinsAndAKnockArrivesAtHeadquarters) {
    pg().q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_a', 'Blue Wave')");
    add_station("KE-001", "Kibra Primary", "campaign_a");
    testing::TempDir no_tools{"no-tools"};
    testing::StationFolder::Env env = station_env;
    env["PATH"] = no_tools.path().string();  // no service manager: the station is run by hand
    int port = 0;
    {
        // The probe has to be gone before the station starts, since the station binds this port
        // itself. The number is fixed early because several commands below must name the same one.
        testing::FakePeer probe;  // a free port
        port = probe.port();
    }
    // The first install mentions no headquarters. The request is sent by the second install, which
    // runs over a station that is already up.
    auto r = folder.run({"install", "--no-service", "--name", "Kibra"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(folder.start({"--port", std::to_string(port)}, env)) << folder.run_err();

    // Install takes the role as --officer-role, where connect request takes it as --role; both
    // must end up in officer_role at headquarters.
    r = folder.run({"install", "--port", std::to_string(port), "--platform", hq, "--officer", "Amina Otieno", "--phone",
                    "+254 712 345 678", "--station-code", "KE-001", "--officer-role", "Presiding officer"},
                   env);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("  Your request was sent to headquarters.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Done. Open  http://localhost:" + std::to_string(port) + "  and sign in."), std::string::npos);
    const auto pending = nlohmann::json::parse(*core::read_file(folder.data() / "pending-link.json"));
    const std::string tid = pending["request_tid"];
    EXPECT_EQ(request_row(tid)["officer_role"], "Presiding officer");

    const std::string code = approved_code(tid, {{"station_code", "KE-001"}});
    // The code goes in as an argument here, exactly as issued, while the other test types it at
    // the prompt.
    r = folder.run({"connect", "code", code}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Connected to headquarters as station KE-001 - Kibra Primary.\n"), std::string::npos) << r.out;
    // Nothing here can restart it by itself, so the operator is told to do it by hand.
    EXPECT_NE(r.out.find("  This computer cannot start the app by itself, so restart it by hand to start sending: stop  "
                         "station run  where it runs (Ctrl+C) and start it again.\n"),
              std::string::npos)
        << r.out;
    // A second install keeps the link and sends no second request.
    const auto requests = count("premises_requests");
    // Unlike connect request, which fails on a linked computer, a repeated install must succeed
    // and just leave the link alone. The unchanged count of rows shows that nothing was sent.
    r = folder.run({"install", "--no-service", "--platform", hq, "--officer", "A", "--phone", "0712345678",
                    "--station-code", "KE-001"},
                   env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count("premises_requests"), requests);

    // The officer restarts the app; a knock recorded meanwhile goes out with the new key.
    EXPECT_EQ(folder.stop(), 0);
    {
        // The station is stopped while the rows go straight into its database. They must be
        // committed and the connection closed by the end of this block, so that the restarted
        // process finds them.
        sql::Db db = sql::Db::open(folder.db());
        // The campaign came with the join, so its local id is looked up and not assumed.
        const auto campaign = db.scalar("SELECT id FROM campaigns ORDER BY id LIMIT 1").as_int();
        // The rows form a chain and go in parents first: canvasser, walklist, address, voter,
        // result. All of them use id 501, which makes the references easy to follow; the _tid
        // values are the names that headquarters knows them by.
        db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid, pass) "
                   "VALUES (501, 'wanjiru', 'Wanjiru Kamau', ?, 'canvasser_A', 'x')",
                   {campaign});
        db.execute("INSERT INTO walklists(id, name, campaign_id, assigned_to, total_doors, walklist_tid) "
                   "VALUES (501, 'Kilimani 1', ?, 501, 1, 'walklist_A')",
                   {campaign});
        db.execute("INSERT INTO addresses(id, walklist_id, seq_num, street, city, lat, lng) "
                   "VALUES (501, 501, 1, 'Moi Avenue', 'Westlands', -1.28, 36.82)");
        db.execute("INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES (501, 501, 'Achieng O', 'voter_A')");
        db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                   "VALUES (501, 501, 501, 501, 'Supporter', '2026-05-01 10:00:00', 'result_A')");
        db.commit();
    }
    ASSERT_TRUE(folder.start({"--port", std::to_string(port)}, env)) << folder.run_err();
    std::optional<sql::PgRow> knock;
    // Sending happens in the background, so the test looks up to 600 times with 100 ms between,
    // about a minute at most, and stops as soon as the row is there.
    for (int i = 0; i < 600 && !knock; ++i) {
        knock = pg().q1("SELECT * FROM field_results WHERE result_tid = 'result_A'");
        if (!knock) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(knock) << folder.run_out() << folder.run_err();
    EXPECT_EQ((*knock)["result"], "Supporter");
    // The station's local row holds no station id. The one stored at headquarters must match the
    // station this request was approved for.
    EXPECT_EQ((*knock)["station_tid"], request_row(tid)["station_tid"]);
    EXPECT_EQ(folder.stop(), 0);
}

}  // namespace
}  // namespace canvass::store::premises_link
