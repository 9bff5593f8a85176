// A station joins the real headquarters (PostgreSQL, served on loopback): the request and status
// through the station executable, the admin's approval through its own route, the code typed as
// an officer types it, the copy of the station's data, and forgetting the link.
#include <gtest/gtest.h>

#include <sstream>

#include "core/files.h"
#include "sql/db.h"
#include "station/connect.h"
#include "station/links.h"
#include "station/settings_files.h"
#include "store/premises_link/premises_fixture.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/station_folder.h"
#include "web/server.h"

namespace canvass::store::premises_link {
namespace {
namespace fs = std::filesystem;

// The station program in this process over an assembled folder, with a recording runner.
struct StationHere {
    std::ostringstream out, err;
    std::istringstream in;
    station::Console console{out, err, in, false};
    testing::FakePlatform platform;
    testing::FakeRunner runner;
    testing::FakeClock clock;
    station::Station s;
    StationHere(const testing::StationFolder& folder, const std::string& input)
        : in(input),
          s{station::Folders::for_executable(folder.exe(), std::nullopt, folder.dir()), console, platform, runner, clock,
            {}, {}} {}
};

struct StationJoinTest : PremisesTest {
    testing::ScopedEnv host{{"APP_HOST", "app.example.org"}};
    web::Server server{app.app(), web::ServerOptions{}};
    std::string hq;
    testing::StationFolder folder;
    // The station's own processes never see headquarters' database.
    const testing::StationFolder::Env station_env{{"DATABASE_URL", std::nullopt}, {"PREMISES_DIR", std::nullopt}};

    void SetUp() override {
        PremisesTest::SetUp();
        hq = "http://127.0.0.1:" + std::to_string(server.bind("127.0.0.1", 0));
        server.start();
    }
};

TEST_F(StationJoinTest, RequestApprovalCodeAndForget) {
    pg().q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_a', 'Blue Wave')");
    add_station("KE-001", "Kibra Primary", "campaign_a");
    auto r = folder.run({"install", "--no-service", "--name", "Kibra", "--urnwell-url", "https://voting.example.org",
                         "--sync-secret", "old-secret"},
                        station_env);
    ASSERT_EQ(r.status, 0) << r.err;
    {
        std::ofstream(folder.data() / "premises.env", std::ios::app) << "MY_OWN=kept\n";
    }

    r = folder.run({"connect", "request", "--platform", hq + "/", "--officer", "Amina Otieno", "--phone",
                    "+254 712 345 678", "--station-code", "KE-001", "--role", "Presiding officer"},
                   station_env);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path pending_file = folder.data() / "pending-link.json";
    EXPECT_EQ(fs::status(pending_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto pending = nlohmann::ordered_json::parse(*core::read_file(pending_file));
    std::vector<std::string> keys;
    for (const auto& [k, v] : pending.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"platform", "request_tid", "request_secret", "read_back", "station_code",
                                              "officer", "at"}));
    EXPECT_EQ(pending["platform"], hq);
    const std::string tid = pending["request_tid"];
    const auto row = request_row(tid);
    EXPECT_EQ(row["computer_name"], "Kibra");
    EXPECT_EQ(row["officer_role"], "Presiding officer");
    EXPECT_NE(r.out.find("read out these three words:   " + row["read_back"].get<std::string>() + "\n"), std::string::npos)
        << r.out;

    r = folder.run({"connect", "status"}, station_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Request status: pending   (read-back words: "), std::string::npos) << r.out;

    const std::string code = approved_code(tid, {{"station_code", "KE-001"}});
    ASSERT_EQ(code.size(), 11u) << code;
    std::string typed = code;
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    {
        StationHere here(folder, "  " + typed + "\n");
        station::connect_code(here.s, std::nullopt);
        const auto link = nlohmann::json::parse(*core::read_file(folder.data() / "link.json"));
        EXPECT_EQ(link["platform"], hq);
        EXPECT_EQ(link["station"], nlohmann::json({{"code", "KE-001"}, {"name", "Kibra Primary"}}));
        EXPECT_EQ(link["app_url"], "https://app.example.org/");
        const std::string computer = link["computer_tid"];
        EXPECT_EQ(request_row(tid)["status"], "linked");
        const auto env = station::read_env(folder.data() / "premises.env");
        EXPECT_EQ(env.get("URNWELL_URL"), hq);
        EXPECT_EQ(env.get("DOORSTEAD_DEVICE_ID"), computer);
        EXPECT_TRUE(env.get("URNWELL_SYNC_SECRET").starts_with(computer + "."));
        EXPECT_EQ(env.get("SYNC_PATH"), "/api/v2/premises/sync");
        EXPECT_EQ(env.get("APPROVAL_AUTHORITY"), "urnwell");
        EXPECT_EQ(env.get("APPLICATIONS_PATH"), "/api/v2/premises/applications");
        EXPECT_EQ(env.get("MY_OWN"), "kept");
        EXPECT_EQ(env.items().front().first, "SECRET_KEY");
        EXPECT_EQ(sql::Db::open(folder.db()).scalar("SELECT group_concat(name) FROM campaigns").as_text(), "Blue Wave");
        EXPECT_TRUE(fs::exists(folder.data() / "station-card.html"));
        EXPECT_FALSE(fs::exists(pending_file));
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
    r = folder.run({"connect", "request", "--platform", hq, "--officer", "A", "--phone", "0712345678",
                    "--station-code", "KE-001"},
                   station_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("This computer is already connected to headquarters."), std::string::npos) << r.err;
    r = folder.run({"connect", "status"}, station_env);
    EXPECT_NE(r.out.find("Connected to headquarters (" + hq + ") as computer_"), std::string::npos) << r.out;

    {
        StationHere here(folder, "");
        station::connect_forget(here.s);
        EXPECT_FALSE(fs::exists(folder.data() / "link.json"));
        const auto env = station::read_env(folder.data() / "premises.env");
        for (const char* key : station::LINK_KEYS) EXPECT_FALSE(env.has(key)) << key;
        EXPECT_EQ(env.get("MY_OWN"), "kept");
        EXPECT_EQ(here.runner.argvs().size(), 1u);
    }
}

}  // namespace
}  // namespace canvass::store::premises_link
