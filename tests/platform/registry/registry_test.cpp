// Registry lookups on real PostgreSQL, with the local registry copy as the fall-back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/timefmt.h"
#include "platform/database/platform_db.h"
#include "platform/database/secrets_box.h"
#include "platform/registry/registry.h"
#include "platform/stations/station_cache.h"
#include "support/fake_clock.h"
#include "support/pg_database.h"
#include "support/scoped_env.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "registry_fixture.h"

namespace canvass::store {
namespace {

namespace fs = std::filesystem;
using core::OrderedJson;
using testing::PgDatabase;
using testing::ScopedEnv;
using testing::TempDir;

// Checks how the registry finds stations and keeps its local copy. A lookup or listing reads the
// platform and merges the rows it found into station_registry.json. When the platform cannot be
// reached, a single lookup answers from that file and prints a line saying so. A listing falls
// back to the file if the platform was never ready, but fails if a ready platform drops out. Rows
// inserted with add are unknown to the copy until the registry has read them, and several tests
// build on that.
TEST(RegistryRules, CodesAndTimesFollowTheirForms) {
    // The code of 39 letters stands at the upper limit, and the one of 40 below is just past it.
    const std::vector<std::string> good = {"A", "0", "KE-001.a_b", "station_x", std::string(39, 'a')};
    for (const auto& ok : good) EXPECT_TRUE(code_matches(ok)) << ok;
    // The first character has to be a letter or digit, so "-A", ".a" and "_a" fail. The literal
    // with the hex bytes is split because "1" would otherwise be read as part of the escape. "a\n"
    // catches a pattern whose end also matches before a final line break.
    const std::vector<std::string> bad = {"", "-A", ".a", "_a", "A B", std::string(40, 'a'), "\xc3\x9c" "1", "a/b", "a\n"};
    for (const auto& b : bad) EXPECT_FALSE(code_matches(b)) << b;

    // The fraction is brought to six digits, cut and not rounded: .25 becomes .250000 and .1234567
    // becomes .123456. A fraction of zeros is dropped, and a time without an offset is taken as
    // UTC. Text that does not fit the form, such as one with a bare dot or an offset ending in
    // ":3", comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> times = {
        {"2026-03-01 08:15:30.25+00", "2026-03-01T08:15:30.250000+00:00"},
        {"2026-03-01 08:15:30+00", "2026-03-01T08:15:30+00:00"},
        {"2026-03-01 08:15:30.000000+03", "2026-03-01T08:15:30+03:00"},
        {"2026-03-01 08:15:30.123456-05:30", "2026-03-01T08:15:30.123456-05:30"},
        {"2026-03-01T08:15:30.250000+00:00", "2026-03-01T08:15:30.250000+00:00"},
        {"2026-03-01 08:15:30", "2026-03-01T08:15:30+00:00"},
        {"2026-03-01 08:15:30.1234567+0530", "2026-03-01T08:15:30.123456+05:30"},
        {"2026-03-01 08:15:30+05:30:15", "2026-03-01T08:15:30+05:30:15"},
        {"2026-03-01 08:15:30.+00", "2026-03-01 08:15:30.+00"},
        {"2026-03-01 08:15:30+05:3", "2026-03-01 08:15:30+05:3"},
        {"", ""},
        {"not a time", "not a time"},
    };
    for (const auto& [in, want] : times) EXPECT_EQ(core::iso_from_pg_timestamp(in), want) << in;
}

TEST_F(RegistryDb, LookupsFindExactlyWhatTheyAreAskedFor) {
    add("station_aaa", "KE-1", "Alpha");
    add("station_bbb", "station_b", "Beta");  // a code that looks like an identifier
    struct Case {
        std::string what;
        std::function<std::optional<StationRow>()> look;
        std::optional<std::string> tid;
    };
    // Codes are trimmed and identifiers are not. resolve goes by the "station_" prefix:
    // "station_b" is looked up as an identifier and finds nothing, although a station has exactly
    // that code.
    const std::vector<Case> cases = {
        {"code", [&] { return reg.get_by_code("KE-1"); }, "station_aaa"},
        {"code with blanks", [&] { return reg.get_by_code("  KE-1\t"); }, "station_aaa"},
        {"code in other case", [&] { return reg.get_by_code("ke-1"); }, std::nullopt},
        {"no code", [&] { return reg.get_by_code(std::nullopt); }, std::nullopt},
        {"blank code", [&] { return reg.get_by_code("   "); }, std::nullopt},
        {"identifier", [&] { return reg.get_by_tid("station_aaa"); }, "station_aaa"},
        {"identifier with blanks", [&] { return reg.get_by_tid(" station_aaa"); }, std::nullopt},
        {"resolve identifier", [&] { return reg.resolve("station_aaa"); }, "station_aaa"},
        {"resolve code", [&] { return reg.resolve("KE-1"); }, "station_aaa"},
        {"resolve prefix in capitals", [&] { return reg.resolve("STATION_aaa"); }, std::nullopt},
        {"resolve a code that looks like an identifier", [&] { return reg.resolve("station_b"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        auto row = c.look();
        EXPECT_EQ(row ? std::optional<std::string>(row->station_tid) : std::nullopt, c.tid) << c.what;
    }
    auto row = reg.get_by_code("KE-1");
    EXPECT_EQ(row->created_at, "2026-03-01T08:15:30.250000+00:00");
    EXPECT_FALSE(row->campaign_tid.has_value());

    // The public form is alike from the platform and from the copy, and holds no address or token.
    const auto pub = Registry::public_form(*row);
    // The lookup above merged this one row into the copy; the other station has not been read yet,
    // nor would the condition match it.
    const auto stored = reg._from_copy([](const StationRow& r) { return r.code == "KE-1"; });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(Registry::public_form(stored[0]), pub);
    EXPECT_FALSE(pub.contains("db_url"));
    EXPECT_FALSE(pub.contains("db_token_enc"));
    EXPECT_TRUE(pub.contains("db_name"));
    // The count makes a newly added field fail here, so that someone decides whether it may be
    // public.
    EXPECT_EQ(pub.size(), 13u);
}

// A single-station lookup reads its row column by column where a listing goes through JSON: both
// give the same row, every field set or every optional one null, and the lookup still reads the
// platform's row of now after the server forgot the statements of its pooled session.
TEST_F(RegistryDb, ASingleLookupReadsTheRowAsAListingDoesAndOutlivesForgottenStatements) {
    platform->q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_x', 'X')");
    // Each optional column is filled in this row, while the bare one leaves them null, so a column
    // read from the wrong position or a mishandled null shows up in the comparison.
    platform->q("INSERT INTO polling_stations (station_tid, code, name, county_code, constituency_code, ward_code, "
                "campaign_tid, status, storage, db_url, db_token_enc, db_name, created_by, created_at, updated_at) "
                "VALUES ('station_full', 'FULL', 'Full', 'C1', 'K1', 'W1', 'campaign_x', 'suspended', 'turso', "
                "'libsql://full.example', 'sealed-text', 'full-db', 'admin_1', '2026-03-01 08:15:30+03', "
                "'2026-03-02 09:00:00.5+00')");
    add("station_bare", "BARE", "Bare");
    const auto listed = reg.list_stations();
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& want : listed) {
        const auto by_tid = reg.get_by_tid(want.station_tid);
        const auto by_code = reg.get_by_code(want.code);
        ASSERT_TRUE(by_tid && by_code) << want.station_tid;
        // Whole rows are compared, so the two ways of reading must agree in every field, times
        // included.
        EXPECT_EQ(*by_tid, want) << want.station_tid;
        EXPECT_EQ(*by_code, want) << want.station_tid;
    }
    const auto full = *reg.get_by_tid("station_full");
    EXPECT_EQ(full.campaign_tid, "campaign_x");
    EXPECT_EQ(full.db_token_enc, "sealed-text");
    EXPECT_EQ(full.updated_at, "2026-03-02T09:00:00.500000+00:00");
    const auto bare = *reg.get_by_tid("station_bare");
    EXPECT_FALSE(bare.campaign_tid || bare.db_token_enc || bare.db_name);
    // A null creator reads as an empty string, unlike the optional fields above, which stay
    // absent.
    EXPECT_EQ(bare.created_by, "");

    // The server drops its prepared statements while the client still believes that they exist, so
    // the next lookup has to prepare them again.
    platform->conn([](sql::PgConnection& c) { c.exec_script("DEALLOCATE ALL"); });
    platform->q("UPDATE polling_stations SET name = 'Renamed' WHERE station_tid = 'station_bare'");
    // If the failed statement were taken for an outage, the lookup would fall back to the copy and
    // return "Bare"; the new name shows that the platform was read.
    EXPECT_EQ(reg.get_by_tid("station_bare")->name, "Renamed");  // the copy still says Bare
    EXPECT_EQ(reg.get_by_code("BARE")->name, "Renamed");
}

TEST_F(RegistryDb, ListingsFilterExactlyOrderByNameAndMergeOnlyWhatTheyList) {
    add("station_c", "C", "charlie", "W2");
    add("station_a", "A", "Alpha", "W1");
    add("station_b", "B", "bravo", "W1", "suspended");
    auto names = [](const std::vector<StationRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    };
    EXPECT_EQ(names(reg.list_stations({.ward_code = "W1"})), (std::vector<std::string>{"Alpha", "bravo"}));
    // Only the two listed stations are merged. The third joins the copy after the unfiltered
    // listing below.
    EXPECT_EQ(copy_tids(), (std::vector<std::string>{"station_a", "station_b"}));
    // The status is compared by case, so "Active" matches none of the rows.
    EXPECT_TRUE(reg.list_stations({.status = "Active"}).empty());
    EXPECT_EQ(names(reg.list_stations({.ward_code = "W1", .status = "active"})), (std::vector<std::string>{"Alpha"}));
    EXPECT_EQ(reg.list_stations().size(), 3u);
    EXPECT_EQ(copy_tids(), (std::vector<std::string>{"station_a", "station_b", "station_c"}));
}

TEST_F(RegistryDb, TheCopyIsWrittenOnlyOnChangeInPlaceAndPrivately) {
    add("station_a", "A", "Nyumbani \xc3\xa9");
    add("station_b", "B", "Beta");
    ASSERT_TRUE(reg.get_by_code("A"));
    struct stat st {};
    ASSERT_EQ(::stat(copy_path().c_str(), &st), 0);
    // Only the owner may read or write the file, as its rows carry addresses and sealed tokens.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(copy_path());
    EXPECT_NE(text.find("Nyumbani \\u00e9"), std::string::npos) << text;  // ASCII escapes
    // rfind with position 0 returns 0 just when the name begins with a dot, so this asks that no
    // hidden working file is left beside the copy.
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().filename().string().rfind('.', 0), 0u);

    // An unchanged row writes nothing; a changed one keeps its place.
    const auto before = st.st_mtim;
    ASSERT_TRUE(reg.get_by_code("B"));
    ASSERT_EQ(::stat(copy_path().c_str(), &st), 0);
    const auto after_b = st.st_mtim;
    // Long enough for a rewrite to get a different file time, so that equal times really mean that
    // nothing was written.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(reg.get_by_code("A"));
    ASSERT_EQ(::stat(copy_path().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mtim.tv_sec == after_b.tv_sec && st.st_mtim.tv_nsec == after_b.tv_nsec);
    // The counterpart: merging B did move the time, so this file system can show a rewrite.
    EXPECT_FALSE(before.tv_sec == after_b.tv_sec && before.tv_nsec == after_b.tv_nsec);
    platform->q("UPDATE polling_stations SET status = 'suspended', updated_at = now() WHERE code = 'A'");
    ASSERT_EQ(reg.get_by_code("A")->status, "suspended");
    // The changed row keeps its first place and is not moved to the end.
    EXPECT_EQ(copy_tids(), (std::vector<std::string>{"station_a", "station_b"}));
    EXPECT_EQ(copy()["station_a"]["status"], "suspended");

    // Drops: an unknown station writes nothing; a known one leaves no gap.
    reg._cache_drop("station_zzz");
    reg._cache_drop("station_a");
    EXPECT_EQ(copy_tids(), (std::vector<std::string>{"station_b"}));

    // Another process's rewrite is seen; an unreadable copy reads as empty and the next merge
    // replaces it with only what it merges.
    std::ofstream(copy_path()) << R"({"station_q": {"station_tid": "station_q", "code": "Q", "status": "active"}})";
    EXPECT_EQ(reg._from_copy([](const StationRow&) { return true; }).at(0).code, "Q");
    // One text is no JSON, one is JSON but not an object, and one is not valid UTF-8; none of them
    // may throw.
    for (const char* bad : {"not json", "[1, 2]", "\xff\xfe{}"}) {
        std::ofstream(copy_path()) << bad;
        EXPECT_TRUE(reg._from_copy([](const StationRow&) { return true; }).empty()) << bad;
    }
    // The file still holds the last bad text here, so the merge starts from nothing and writes B
    // alone.
    ASSERT_TRUE(reg.get_by_code("B"));
    EXPECT_EQ(copy_tids(), (std::vector<std::string>{"station_b"}));
}

TEST_F(RegistryDb, ACopyThatCannotBeWrittenIsReportedAndTheLookupStillAnswers) {
    add("station_a", "A", "Alpha");
    // A file cannot be renamed over a folder, so the write fails even for a user with full rights,
    // where taking away permissions might not be enough.
    fs::create_directories(dir / "station_registry.json" / "in-the-way");  // the copy's name is a folder
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(reg.get_by_code("A"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[stations] could not write the registry copy: ", 0), 0u) << out;
    // The failed write must clear up after itself as well.
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().filename().string().rfind('.', 0), 0u);
}

TEST_F(RegistryDb, EightThreadsMergingDifferentStationsLoseNone) {
    for (int i = 0; i < 8; ++i) add("station_" + std::to_string(i), "S" + std::to_string(i), "n");
    std::vector<std::thread> threads;
    // Each merge reads the whole file, adds its row and writes all of it back. Unless these steps
    // are done under a lock, two threads could start from the same text and the later write would
    // lose the other's row.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { reg.get_by_code("S" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(copy().size(), 8u);
}

TEST_F(RegistryDb, DuringAnOutageSingleLookupsAnswerFromTheCopyAndListingsFail) {
    auto where = platform->q1("SELECT inet_server_port() AS port");
    // The server reports no port for a connection over a Unix socket, and the relay could not be
    // put in front of one.
    ASSERT_TRUE(where && (*where)["port"].is_number());
    testing::TcpRelay relay("127.0.0.1", (*where)["port"].get<int>());
    // The address is changed before the pool is closed and the platform made ready again, so that
    // the new connections run through the relay and can be cut.
    env.set("DATABASE_URL", testing::with_port(db.url(), relay.port()));
    platform->close_pool();
    platform->platform_ready();

    add("station_a", "A", "Alpha");
    add("station_s", "S", "Suspended", "", "suspended");
    // These lookups put both stations into the copy. The third station is added afterwards and
    // never read, so the copy cannot know it.
    ASSERT_TRUE(reg.get_by_code("A"));
    ASSERT_TRUE(reg.get_by_code("S"));
    add("station_n", "N", "Never looked up");

    relay.cut();
    ::testing::internal::CaptureStdout();
    auto a = reg.get_by_code("A");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "Alpha");
    // The reason in brackets depends on how the connection failed, so only the text before and
    // after it is compared.
    EXPECT_EQ(out.substr(0, out.find('(')), "[stations] Postgres unreachable ");
    EXPECT_NE(out.find("); using the local copy of the registry\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // A station that the copy lacks is reported as not found, not as an error.
    EXPECT_FALSE(reg.get_by_tid("station_n"));
    // The copy may hold only part of the stations, as it does here, and a listing made from it
    // would look complete.
    EXPECT_THROW(reg.list_stations(), std::exception);

    // db_for opens a copied row and refuses a suspended one.
    auto opened = reg.db_for(*a);
    EXPECT_EQ(opened->kind(), "local");
    // Reading a table shows that the station's own database is usable while the platform is away.
    EXPECT_TRUE(opened->scalar("SELECT count(*) FROM canvassers"));
    try {
        // The suspended status comes from the copy here, so an outage does not lift a suspension.
        reg.db_for(*reg.get_by_code("S"));
        ADD_FAILURE() << "no refusal";
    } catch (const StationSuspended& e) {
        EXPECT_STREQ(e.what(), "This polling station is suspended.");
    }
    relay.restore();
}

TEST_F(RegistryDb, NeverReadyPlatformListsFromTheCopySortedByCodePoint) {
    add("station_b", "B", "beta");
    add("station_a", "A", "Alpha");
    add("station_n", "N", "");
    add("station_x", "X", "Xray", "", "suspended");
    // Fills the copy that the second registry is about to read.
    reg.list_stations();
    // Shares the data folder, and so the copy, but its platform has never been made ready, unlike
    // the one that was cut off in the outage test. This is the case in which a listing may use the
    // copy.
    Registry fresh(std::make_shared<Platform>(), *cache, dir / "program");
    env.set("DATABASE_URL", "");
    ::testing::internal::CaptureStdout();
    auto rows = fresh.list_stations({.status = "active"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    // The suspended station is filtered out. The empty name sorts first, and "Alpha" comes before
    // "beta" because 'A' is 65 and 'b' is 98.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Alpha", "beta"}));
    EXPECT_EQ(out, "[stations] Postgres unreachable (PlatformUnavailable); using the local copy of the registry\n");
}

TEST_F(RegistryDb, ConnectionsOpenTheSealedTokenAndRefuseUnknownCodes) {
    add("station_a", "A", "Alpha");
    auto row = *reg.get_by_code("A");
    EXPECT_FALSE(Registry::conn_of(row).token.has_value());
    row.db_token_enc = encrypt_secret("tok-1");
    EXPECT_EQ(Registry::conn_of(row).token, "tok-1");
    // The key is read when the token is opened. A token sealed under another key must raise an
    // error, so that no connection is attempted without one.
    env.set("SECRETS_KEY", "another key");
    EXPECT_THROW(Registry::conn_of(row), std::exception);
    try {
        reg.db_for_code("nope");
        ADD_FAILURE() << "no refusal";
    } catch (const StationError& e) {
        EXPECT_STREQ(e.what(), "Unknown polling station.");
    }
}

TEST(RegistrySettings, LocalFilesAndTheDataFolder) {
    struct Case {
        std::optional<std::string> app_env, allow;
        bool allowed;
    };
    // Outside production local files are allowed. APP_ENV is compared without regard to case, but
    // the override has to be exactly "true": "TRUE" and " true" do not count.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true}, {"staging", std::nullopt, true},     {"Production", std::nullopt, false},
        {"production", "true", true},       {"production", "TRUE", false},       {"production", " true", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"APP_ENV", c.app_env}, {"ALLOW_LOCAL_STATION_DB", c.allow}};
        EXPECT_EQ(Registry::local_allowed(), c.allowed) << c.app_env.value_or("-") << " " << c.allow.value_or("-");
    }
    testing::FakeClock clock;
    StationCache cache(clock, StationDbSettings{});
    Registry reg(std::make_shared<Platform>(), cache, "/opt/canvass");
    {
        ScopedEnv env{{"DB_DIR", "/srv/data"}};
        EXPECT_EQ(reg.data_dir(), fs::path("/srv/data/stations"));
        // The copy lies beside the stations folder, not inside it.
        EXPECT_EQ(reg._cache_path(), fs::path("/srv/data/station_registry.json"));
    }
    // An empty value counts as unset, so the data folder falls back to "data" below the program
    // folder.
    ScopedEnv env{{"DB_DIR", ""}};
    EXPECT_EQ(reg.data_dir(), fs::path("/opt/canvass/data/stations"));
}

TEST(RegistryCopy, WithoutAPlatformDatabaseEveryLookupSaysSoAndReadsTheCopyOfTheDataFolderOfNow) {
    TempDir dir("registry-copy");
    ScopedEnv env{{"DATABASE_URL", std::nullopt}, {"DB_DIR", (dir / "a").string()}, {"APP_ENV", std::nullopt}};
    testing::FakeClock clock;
    StationCache cache(clock, StationDbSettings{});
    Registry reg(std::make_shared<Platform>(), cache, dir / "program");
    StationRow a;
    a.station_tid = "station_a";
    a.code = "A";
    a.name = "Alpha";
    a.status = "active";
    a.storage = "local";
    StationRow b = a;
    b.station_tid = "station_b";
    b.code = "B";
    // Stores both rows directly, with no platform involved. Nothing here has made the folder "a",
    // so this write also has to create it.
    reg._cache_put({a, b});

    ::testing::internal::CaptureStdout();
    const auto by_tid = reg.get_by_tid("station_b");
    const auto by_code = reg.get_by_code(" A ");
    const auto unknown = reg.get_by_tid("station_c");
    const auto blank = reg.get_by_tid(" station_a");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(by_tid && by_code);
    EXPECT_EQ(*by_tid, b);
    EXPECT_EQ(*by_code, a);
    EXPECT_FALSE(unknown);
    EXPECT_FALSE(blank);
    std::string lines;
    // Each of the four lookups prints its own line, whether it finds a station or not.
    for (int i = 0; i < 4; ++i) lines += "[stations] Postgres unreachable (PlatformUnavailable); using the local copy of the registry\n";
    EXPECT_EQ(out, lines);

    // The copy is the one of the data folder named when the lookup runs.
    env.set("DB_DIR", (dir / "b").string());
    // Folder "b" has no copy, so the station is not found although the same registry returned
    // stations a moment ago; rows from the earlier folder must not be remembered across the
    // change.
    EXPECT_FALSE(reg.get_by_tid("station_a"));
    env.set("DB_DIR", "");
    EXPECT_FALSE(reg.get_by_tid("station_a"));
    env.set("DB_DIR", (dir / "a").string());
    EXPECT_TRUE(reg.get_by_tid("station_a"));

    // A copy edited by hand: a lookup by identifier takes the first row that holds it, whatever
    // the member's name.
    std::ofstream(dir / "a" / "station_registry.json", std::ios::trunc)
        << R"({"x": {"station_tid": "station_q", "code": "Q1", "status": "active"}, )"
        << R"("station_q": {"station_tid": "station_q", "code": "Q2", "status": "active"}})";
    // The identifier inside the row decides, and the file's order breaks the tie: member "x" comes
    // first and holds "station_q", so code Q1 wins over the member that is itself called
    // "station_q".
    ASSERT_TRUE(reg.get_by_tid("station_q"));
    EXPECT_EQ(reg.get_by_tid("station_q")->code, "Q1");
    // "x" is just the name of a member; no row has it as its identifier.
    EXPECT_FALSE(reg.get_by_tid("x"));
}

}  // namespace
}  // namespace canvass::store
