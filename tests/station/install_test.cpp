// Install and admin passwords, through the real executable where the operator's view matters.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/files.h"
#include "runtime/local_db.h"
#include "sql/db.h"
#include "station/install.h"
#include "station/settings_files.h"
#include "support/station_folder.h"
#include "support/temp_dir.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// Gives nothing when the sign-in line is absent, which the tests use both ways: a fresh install
// must show it, a re-run must not. The pattern has to follow the installer's wording and spacing
// exactly.
std::optional<std::string> shown_password(const std::string& out) {
    static const std::regex line("  First sign-in:  username  superadmin   password  (\\S+)\n");
    std::smatch m;
    if (!std::regex_search(out, m, line)) return std::nullopt;
    return m[1].str();
}

// Opens the database anew on each call, so it sees what the last command saved, and gives the
// stored form of the password, to be compared or passed to verify_password.
std::string stored_pass(const StationFolder& folder, const std::string& user = "superadmin") {
    auto db = sql::Db::open(folder.db());
    return db.scalar("SELECT pass FROM admins WHERE username = ?", {user}).as_text();
}

// Reads the file again on each call; a result kept from earlier stays as it was and can be
// compared with a later one.
station::EnvMap env_of(const StationFolder& folder) { return station::read_env(folder.data() / "premises.env"); }

// Three installs on one folder: a fresh one, a re-run over hand-edited files, and a re-run after
// superadmin was deleted. Each step builds on the files the one before it left.
TEST(StationInstall, FreshRerunAndADeletedSuperadmin) {
    StationFolder folder;
    // The spaces around the name are there to be trimmed: the station file and the campaign must
    // both hold plain "Kibera".
    auto r = folder.run({"install", "--no-service", "--name", "  Kibera  "});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto password = shown_password(r.out);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 12u);
    EXPECT_TRUE(runtime::verify_password(stored_pass(folder), *password));
    // The first and the last place where the password occurs are the same, so it occurs once.
    EXPECT_EQ(r.out.find(*password), r.out.rfind(*password)) << "shown once";
    EXPECT_NE(r.out.find("3/4  Backup ...\nBackup saved: "), std::string::npos);
    EXPECT_NE(r.out.find("4/4  Not set to start by itself. To start it yourself:  " + folder.exe().string() + " run\n"),
              std::string::npos);
    auto env = env_of(folder);
    std::vector<std::string> keys;
    for (const auto& [k, v] : env.items()) keys.push_back(k);
    // The whole list is compared, order included, so a sync or backup-copy setting written without
    // its option would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"SECRET_KEY", "MAP_TILES_DIR", "BACKUP_DIR"}));
    EXPECT_EQ(env.get("SECRET_KEY").size(), 64u);
    auto facts = nlohmann::json::parse(*core::read_file(folder.data() / "station.json"));
    EXPECT_EQ(facts["name"], "Kibera");
    EXPECT_EQ(facts["port"], 8080);
    EXPECT_EQ(facts["lan"], false);
    {
        auto db = sql::Db::open(folder.db());
        EXPECT_EQ(db.scalar("SELECT name FROM campaigns").as_text(), "Kibera");
        EXPECT_EQ(db.scalar("SELECT description FROM campaigns").as_text(), "Polling station");
    }
    // Both files are readable by their owner alone, and even so the password must not be in them.
    for (const auto& file : {folder.data() / "premises.env", folder.data() / "station.json"}) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(core::read_file(file)->find(*password), std::string::npos);
    }

    const std::string pass_before = stored_pass(folder);
    // Hand edits: a key of one's own stays, the folder keys are set again.
    std::ofstream(folder.data() / "premises.env", std::ios::app) << "# mine\nMY_SETTING=kept\nMAP_TILES_DIR=/elsewhere\n";
    // A re-run keeps the station's name, port and LAN choice, and says so.
    { std::ofstream(folder.data() / "station.json") << R"({"v": 1, "name": "Kibera", "port": 8123, "lan": true})"; }
    // Neither a name nor a port is given, so both come from the edited station.json. "Other"
    // changes nothing, as the campaign lives in the database, which is kept.
    r = folder.run({"install", "--no-service", "--campaign", "Other"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1/4  Settings ...\n  Kept from the earlier install (an option given now changes it): name \"Kibera\", "
                         "port 8123, access from the station Wi-Fi (--lan).\n"),
              std::string::npos)
        << r.out;
    facts = nlohmann::json::parse(*core::read_file(folder.data() / "station.json"));
    EXPECT_EQ(facts["name"], "Kibera");
    EXPECT_EQ(facts["port"], 8123);
    EXPECT_EQ(facts["lan"], true);
    EXPECT_FALSE(shown_password(r.out));
    EXPECT_NE(r.out.find("  The database already exists here: kept exactly as it is."), std::string::npos);
    // `env` still holds the values of the first install, so this shows that a re-run keeps the old
    // key and does not draw a new one.
    EXPECT_EQ(env_of(folder).get("SECRET_KEY"), env.get("SECRET_KEY"));
    EXPECT_EQ(env_of(folder).get("MY_SETTING"), "kept");
    // The edit added a second MAP_TILES_DIR line; the re-run must bring the value back to the
    // station's own folder.
    EXPECT_EQ(env_of(folder).get("MAP_TILES_DIR"), (folder.data() / "tiles").string());
    EXPECT_EQ(stored_pass(folder), pass_before);

    {
        auto db = sql::Db::open(folder.db());
        db.execute("DELETE FROM admins WHERE username = 'superadmin'");
        // Another admin stays behind, so the table is not empty: the next install has to miss
        // superadmin by name. The changes are committed and the database closed before the
        // executable opens it in its own process.
        db.execute("INSERT INTO admins (username, pass) VALUES ('clerk', 'x')");
        db.commit();
    }
    r = folder.run({"install", "--no-service", "--admin-password", "p", "--name", "Mathare", "--port", "8090"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Name and port are given this time, so only the Wi-Fi choice is listed as kept.
    EXPECT_NE(r.out.find("  Kept from the earlier install (an option given now changes it): access from the station "
                         "Wi-Fi (--lan).\n"),
              std::string::npos)
        << r.out;
    facts = nlohmann::json::parse(*core::read_file(folder.data() / "station.json"));
    EXPECT_EQ(facts["name"], "Mathare");
    EXPECT_EQ(facts["port"], 8090);
    EXPECT_FALSE(shown_password(r.out)) << "a given password is not shown";
    EXPECT_TRUE(runtime::verify_password(stored_pass(folder), "p"));
    auto db = sql::Db::open(folder.db());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM campaigns").as_int(), 1);
    // The new name goes to station.json only: the database still has its one campaign under the
    // first name.
    EXPECT_EQ(db.scalar("SELECT name FROM campaigns").as_text(), "Kibera");
}

TEST(StationInstall, EmptyDatabaseFileCountsAsAbsentAndAForeignOneIsRefused) {
    StationFolder folder;
    { std::ofstream(folder.db()); }
    // The file exists but has no bytes, and the installer must treat that as no database and make
    // one.
    auto r = folder.run({"install", "--no-service"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  Made a clean database for this station."), std::string::npos);

    StationFolder other;
    {
        auto db = sql::Db::open(other.db());
        // One table of someone else's is enough to make this a real database, which must be
        // refused and not filled in.
        db.execute("CREATE TABLE unrelated (x)");
    }
    r = other.run({"install", "--no-service"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lacks the base tables"), std::string::npos) << r.err;
}

TEST(StationInstall, RefusedOptionsStopWithTheirSentence) {
    const std::string both =
        "To send results to headquarters give both --urnwell-url (starting with http:// or https://) and --sync-secret.";
    struct Case {
        std::vector<std::string> args;
        std::string says;
        // Tells how far the install came. The headquarters options are checked before any settings
        // are written, the port and the map file after that; in no case is a database made.
        bool env_written;
    };
    const Case cases[] = {
        {{"--sync-secret", "s"}, both, false},
        {{"--urnwell-url", "https://hq.example"}, both, false},
        {{"--urnwell-url", "ftp://hq.example", "--sync-secret", "s"}, both, false},
        {{"--urnwell-url", "HTTPS://hq.example", "--sync-secret", "s"}, both, false},
        {{"--urnwell-url", "https://", "--sync-secret", "s"}, both, false},
        {{"--urnwell-url", "http://hq.example", "--sync-secret", "s"}, "--insecure", false},
        {{"--port", "80a"}, "--port", true},
        {{"--tiles", "/no/such/map.pmtiles"}, "Map file not found: /no/such/map.pmtiles", true},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so the files found afterwards can only come from this run.
        StationFolder folder;
        auto args = c.args;
        args.insert(args.begin(), {"install", "--no-service"});
        const auto r = folder.run(args);
        EXPECT_EQ(r.status, 1) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(folder.data() / "premises.env"), c.env_written) << c.says;
        EXPECT_FALSE(fs::exists(folder.db())) << c.says;
    }
}

TEST(StationInstall, SyncSettingsAndDeviceIds) {
    StationFolder folder;
    auto r = folder.run({"install", "--no-service", "--name", "St. Mary's School 2", "--urnwell-url",
                         "http://127.0.0.1:9///", "--sync-secret", "key.secret", "--copy-backups-to", "/mnt/usb"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto env = env_of(folder);
    // All three slashes at the end are dropped. Plain http passes without --insecure because the
    // address is this computer itself.
    EXPECT_EQ(env.get("URNWELL_URL"), "http://127.0.0.1:9");
    EXPECT_EQ(env.get("URNWELL_SYNC_SECRET"), "key.secret");
    EXPECT_EQ(env.get("DOORSTEAD_DEVICE_ID"), "device_stmarysschool2");
    EXPECT_EQ(env.get("BACKUP_COPY_TO"), "/mnt/usb");

    // The id keeps letters and digits in lower case and drops the rest. The second name is cut
    // after 24 characters, "upperhillsecondaryschool"; the third has nothing to keep, so only the
    // prefix is left.
    const std::pair<std::string, std::string> names[] = {
        {"St. Mary's School 2", "device_stmarysschool2"},
        {"Upper Hill Secondary School Polling Centre", "device_upperhillsecondaryschool"},
        {"☂ — ☂", "device_"},
    };
    for (const auto& [name, id] : names) EXPECT_EQ(station::device_id_for(name), id);

    const std::pair<std::string, bool> refusals[] = {
        {"https://hq.example", false}, {"http://localhost:8000", false}, {"http://127.9.0.1", false},
        {"http://[::1]:80", false},     {"http://hq.example", true},      {"http://127.0.0.1.evil.example", true},
        {"http://localhost.evil.example", true},
    };
    for (const auto& [url, refused] : refusals) {
        EXPECT_EQ(station::plain_http_refusal(url, false).has_value(), refused) << url;
        // With the second argument true, the same addresses all pass.
        EXPECT_FALSE(station::plain_http_refusal(url, true).has_value()) << url;
    }
}

// A computer where the user has no systemd session (over SSH, as root, in a container):
// systemctl answers as it does there, whatever this machine has.
TEST(StationInstall, WithoutASystemdSessionItSaysTheStationIsInstalledAndHowToStartIt) {
    StationFolder folder;
    TempDir tools{"canvass-no-session"};
    const fs::path systemctl = tools / "systemctl";
    std::ofstream(systemctl) << "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
    // A newly written file has no execute permission, and without it the script could not stand in
    // for systemctl.
    fs::permissions(systemctl, fs::perms::owner_all);
    // PATH holds only the folder with the script, so a real systemctl is not found; the script
    // needs nothing from PATH itself. HOME moves the user's service file into the temporary
    // folder.
    const StationFolder::Env env{{"PATH", tools.path().string()}, {"HOME", (tools / "home").string()}};
    auto r = folder.run({"install"}, env);
    EXPECT_EQ(r.status, 1);
    // The run ends with status 1, but the first password must still be shown: it is kept nowhere
    // else, and a re-run would not show it.
    EXPECT_TRUE(shown_password(r.out)) << r.out;
    EXPECT_NE(r.out.find("  After your first sign-in, change it with:  ./station admin-password   (it is not kept "
                         "anywhere else)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3/4  Backup ...\nBackup saved: "), std::string::npos);
    // The closing word is left out, so the operator does not take the failed last step for a
    // finished one.
    EXPECT_EQ(r.out.find("Done."), std::string::npos);
    EXPECT_EQ(r.err, "\nsystemd refused: Failed to connect to bus: No medium found\nThe station is installed, but it "
                     "cannot start by itself here: this computer has no systemd session for this user (as over SSH, as "
                     "root or in a container). Start it yourself with:  " +
                         folder.exe().string() + " run   (or install with --no-service to skip this step)\n\n");

    r = folder.run({"service", "status"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("\nsystemd could not be asked: Failed to connect to bus: No medium found\nThe station cannot "
                         "start by itself here: "),
              std::string::npos)
        << r.err;
    // The service file is in place although systemctl failed each time it was asked.
    EXPECT_TRUE(fs::exists(tools / "home" / ".config" / "systemd" / "user" / "doorstead.service"));
}

TEST(StationInstall, WaitsForTheAppUpToThirtyProbes) {
    int probes = 0, pauses = 0;
    // A pause follows each failed probe and none follows the successful one: three probes, two
    // pauses.
    EXPECT_TRUE(station::wait_for_app([&] { return ++probes == 3; }, [&] { ++pauses; }));
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(pauses, 2);
    probes = pauses = 0;
    EXPECT_FALSE(station::wait_for_app([&] { ++probes; return false; }, [&] { ++pauses; }));
    EXPECT_EQ(probes, 30);
    // When no probe succeeds there is a pause after the last one as well, so both counts are 30.
    EXPECT_EQ(pauses, 30);
}

TEST(StationAdminPassword, AnswersThroughStandardInputWhileTheStationServes) {
    StationFolder folder;
    ASSERT_EQ(folder.run({"install", "--no-service", "--admin-password", "first"}).status, 0);
    {
        auto db = sql::Db::open(folder.db());
        // The stored text is a mere placeholder: changing a password does not ask for the old one.
        db.execute("INSERT INTO admins (username, pass) VALUES ('clerk', 'old')");
        db.commit();
    }
    ASSERT_TRUE(folder.start({"--port", "0"})) << folder.run_err();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string user;      // whose password changes
        std::string password;  // to it
        std::string says;
        // Whether the second prompt appears, which shows if the first password was turned down at
        // once or only after the comparison.
        bool asks_again;
    };
    // Without a name the first input line picks the admin, and an empty line means superadmin;
    // with a name both lines are passwords. Six characters are enough. "  12345  " counts as five
    // once its spaces are trimmed, so it is refused before the repeat and the last line stays
    // unread.
    const Case cases[] = {
        {{}, "\nsecret\nsecret\n", 0, "superadmin", "secret", "Password changed for superadmin.", true},
        {{"clerk"}, "123456\n123456\n", 0, "clerk", "123456", "Password changed for clerk.", true},
        {{}, " clerk \n  12345  \nnever read\n", 1, "", "", "Too short or not the same - nothing changed.", false},
        {{}, "clerk\nabcdefg\nabcdefh\n", 1, "", "", "Too short or not the same - nothing changed.", true},
        {{"nobody"}, "", 1, "", "", "No admin called 'nobody'. Admins: superadmin, clerk", false},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), "admin-password");
        const std::string before = stored_pass(folder, "clerk");
        const auto r = folder.run(args, {}, c.input);
        EXPECT_EQ(r.status, c.status) << c.says << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(runtime::verify_password(stored_pass(folder, c.user), c.password));
        } else {
            // The refused inputs that pick an account both pick clerk, so it is clerk's stored
            // password that must stay the same.
            EXPECT_EQ(stored_pass(folder, "clerk"), before);
        }
        EXPECT_EQ(r.out.find("Type it again: ") != std::string::npos, c.asks_again) << r.out;
    }
    // The server must still end normally after its admins were changed by another process.
    EXPECT_EQ(folder.stop(), 0);

    auto db = sql::Db::open(folder.db());
    db.execute("DELETE FROM admins");
    db.commit();
    const auto r = folder.run({"admin-password"});
    EXPECT_EQ(r.status, 1);
    // With no admins left there is no default to offer: the name and the list are both empty, and
    // the command stops before its first question.
    EXPECT_EQ(r.err, "\nNo admin called ''. Admins: \n\n");
    EXPECT_TRUE(r.out.empty()) << "nothing is asked";
}

TEST(StationAdminPassword, OnTheTerminalHiddenAndCtrlCLeavesTheTerminalEchoing) {
    StationFolder folder;
    ASSERT_EQ(folder.run({"install", "--no-service", "--admin-password", "first"}).status, 0);
    const std::string before = stored_pass(folder);
    // Each step pairs a prompt to wait for with the keys typed once it appears. The admin is named
    // in the arguments, so the password prompt comes first.
    const auto asked = [&](const std::vector<TerminalStep>& steps) {
        return run_on_terminal(folder.exe(), {"admin-password", "superadmin"}, {}, steps);
    };

    // \x03 is what Ctrl-C sends, here in the middle of a password. Status 130 is 128 plus 2, the
    // number of the interrupt signal.
    const auto stopped = asked({{"New password (6+ characters, hidden): ", "half\x03"}});
    EXPECT_FALSE(stopped.timed_out) << stopped.screen;
    EXPECT_EQ(stopped.status, 130) << stopped.screen;
    // Echo is off while the password is typed, so the command has to turn it on again before it
    // ends, or the operator's shell would go on hiding what is typed.
    EXPECT_TRUE(stopped.echo_after) << stopped.screen;
    EXPECT_EQ(stored_pass(folder), before);

    // \r is what the Enter key sends on a terminal. The screen holds everything the terminal
    // showed, so the password would be found there if it had been echoed.
    const auto changed = asked({{"New password (6+ characters, hidden): ", "secret7\r"}, {"Type it again: ", "secret7\r"}});
    EXPECT_EQ(changed.status, 0) << changed.screen;
    EXPECT_NE(changed.screen.find("Password changed for superadmin."), std::string::npos) << changed.screen;
    EXPECT_EQ(changed.screen.find("secret7"), std::string::npos) << "never echoed: " << changed.screen;
    EXPECT_TRUE(changed.echo_after);
    EXPECT_TRUE(runtime::verify_password(stored_pass(folder), "secret7"));
}

}  // namespace
}  // namespace canvass::testing
