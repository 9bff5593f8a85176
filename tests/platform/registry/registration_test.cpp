// Registering, suspending and removing stations, and the provider account's Platform API client,
// against the loopback provider and pipeline stand-ins and real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "fakes/fake_pipeline.h"
#include "fakes/provider_api.h"
#include "registry_fixture.h"
#include "platform/database/secrets_box.h"
#include "platform/registry/turso_platform.h"
#include "platform/stations/addresses.h"
#include "platform/stations/local_backend.h"
#include "support/error_of.h"

namespace canvass::store {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::error_of;
using testing::FakePipeline;
using testing::PeerAnswer;
using testing::ProviderApi;

std::int64_t station_count(Platform& p) { return (*p.q1("SELECT count(*) AS n FROM polling_stations"))["n"].get<std::int64_t>(); }

// The provider account in the environment, its API and the pipeline that its databases live on.
struct WithProvider : RegistryDb {
    // The base class is built first, so its temporary folder can already be used here. The
    // pipeline accepts just this token, which is why the provider is told to hand out the same one
    // below.
    FakePipeline pipeline{{.db = dir / "remote.db", .token = "minted-token"}};
    ProviderApi api{"camp-org", "api-secret"};
    void SetUp() override {
        // This override hides the base version, which makes the platform ready, so it has to be
        // called here.
        RegistryDb::SetUp();
        env.set("TURSO_ORG", "camp-org");
        env.set("TURSO_API_TOKEN", "api-secret");
        env.set("TURSO_GROUP", std::nullopt);
        // The extra slashes must be trimmed when paths are joined: the requests seen later start
        // with a single "/v1".
        env.set("TURSO_API_BASE", api.url() + "//");
        // The loopback address is outside the provider's own domain, so unless it is listed here
        // the registry refuses to send it a token. The entry is a host without a port.
        env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
        api.set_hostname("127.0.0.1:" + std::to_string(pipeline.port()));
        api.set_jwt("minted-token");
    }
};

TEST_F(RegistryDb, RegistrationRefusalsLeaveNothingBehind) {
    // Gives the duplicate case something to collide with, and makes the expected row count 1, so a
    // lost row is noticed as well as an extra one.
    add("station_x", "TAKEN", "Taken");
    // Nothing listens on this port, so the connection attempt in the last case fails at once.
    const std::string closed = "libsql://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    env.set("TURSO_ALLOWED_HOSTS", "127.0.0.1");
    struct Case {
        RegisterArgs args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{.code = "bad code", .name = "n"}, "Station code may use letters, digits, '.', '_' and '-' (max 39 characters)."},
        {{.code = "", .name = "n"}, "Station code may use letters, digits, '.', '_' and '-' (max 39 characters)."},
        {{.code = "OK1", .name = "   "}, "A polling station needs a name."},
        {{.code = " TAKEN ", .name = "n"}, "That polling station is already registered."},
        {{.code = "OK1", .name = "n", .campaign_tid = "campaign_none"}, "Unknown campaign."},
        {{.code = "OK1", .name = "n", .turso_url = "http://db.turso.io"}, "Database URL must start with libsql:// or https://"},
        {{.code = "OK1", .name = "n", .turso_url = closed}, "Paste the database's auth token too."},
        {{.code = "OK1", .name = "n", .turso_url = closed, .turso_token = "t"},
         std::string("Could not connect to that Turso database: ") + STATION_UNAVAILABLE_MESSAGE},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { reg.register_station(c.args); }), c.message) << c.args.code;
    EXPECT_EQ(station_count(*platform), 1);

    // Outside production the same arguments would give a local file station. In production, with
    // no provider account and no supplied address, there is nowhere to put the database.
    env.set("APP_ENV", "production");
    EXPECT_EQ(error_of([&] { reg.register_station({.code = "OK1", .name = "n"}); }),
              "Registration isn't open yet: the campaign's Turso account hasn't been connected.");
    EXPECT_EQ(station_count(*platform), 1);
}

TEST_F(RegistryDb, ALocalStationLivesInTheStationsFolderUntilRemovedWithItsFiles) {
    // Code and name are stored without their outer blanks. With no provider account and no
    // supplied address, the station gets a local file.
    auto row = reg.register_station({.code = "  KE-9 ", .name = " Shule ", .ward_code = "W1", .created_by = "admin_1"});
    EXPECT_EQ(row.code, "KE-9");
    EXPECT_EQ(row.name, "Shule");
    EXPECT_EQ(row.storage, "local");
    // The file is named after the identifier, not the code.
    EXPECT_EQ(row.db_url, "file:" + (reg.data_dir() / (row.station_tid + ".db")).string());
    EXPECT_FALSE(row.db_token_enc.has_value());
    EXPECT_FALSE(row.db_name.has_value());
    EXPECT_EQ(row.status, "active");
    auto health = reg.station_health(row);
    EXPECT_EQ(health["ok"], true) << health.dump();
    EXPECT_EQ(health["schema_version"], "1");
    EXPECT_EQ(health["pending_sync"], 0);

    // Suspension: refused in other letter case; a suspended station is refused its database.
    EXPECT_EQ(error_of([&] { reg.set_status(row.station_tid, "Suspended"); }), "Bad status.");
    reg.set_status(row.station_tid, "suspended");
    // The row is read again because the one in hand still holds the status from registration.
    EXPECT_THROW(reg.db_for(*reg.get_by_tid(row.station_tid)), StationSuspended);
    // The copy has to carry the suspension too: during an outage lookups answer from it, and
    // db_for would otherwise open a suspended station.
    EXPECT_EQ(copy()[row.station_tid]["status"], "suspended");
    reg.set_status(row.station_tid, "active");
    EXPECT_TRUE(reg.db_for(*reg.get_by_tid(row.station_tid)));

    // A file outside the stations folder is never deleted.
    platform->q("UPDATE polling_stations SET db_url = $1 WHERE station_tid = $2",
                {"file:" + (dir / "elsewhere.db").string(), row.station_tid});
    // The folder is checked before anything is removed, so the refusal leaves the row in place.
    EXPECT_EQ(error_of([&] { reg.unregister_station(row.station_tid, true); }),
              "This station's database file is not in the stations folder; remove the station without deleting its "
              "database.");
    EXPECT_EQ(station_count(*platform), 1);
    // The real address goes back in, so that the removal below is allowed to delete the file.
    platform->q("UPDATE polling_stations SET db_url = $1 WHERE station_tid = $2", {row.db_url, row.station_tid});

    const fs::path file = local_path(row.db_url);
    // Put there by hand so that its removal is tested whether or not the database left one behind.
    std::ofstream(file.string() + "-shm") << "x";
    reg.unregister_station(row.station_tid, true);
    // The empty ending stands for the database file itself.
    for (const char* end : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(file.string() + end)) << end;
    EXPECT_EQ(station_count(*platform), 0);
    EXPECT_FALSE(copy().contains(row.station_tid));
    reg.unregister_station("station_unknown", true);  // nothing to do, no error
}

TEST_F(WithProvider, TheProviderMakesTheDatabaseAndTheRegistryKeepsItsSealedToken) {
    // No address is supplied and an account is configured, so the registry asks the provider for a
    // database.
    auto row = reg.register_station({.code = "KE_7.B", .name = "Pipeline"});
    EXPECT_EQ(row.storage, "turso");
    ASSERT_TRUE(row.db_name);
    // The name is "cvs-", the code in lower case with '_' and '.' turned into '-', another '-' and
    // six more characters: "KE_7.B" gives the 11 characters "cvs-ke-7-b-" and a name of 17.
    EXPECT_EQ(row.db_name->rfind("cvs-ke-7-b-", 0), 0u) << *row.db_name;
    EXPECT_EQ(row.db_name->size(), std::string("cvs-ke-7-b-").size() + 6);
    EXPECT_EQ(row.db_url, "libsql://127.0.0.1:" + std::to_string(pipeline.port()));
    EXPECT_EQ(decrypt_secret(*row.db_token_enc), "minted-token");
    EXPECT_EQ(api.databases(), std::set<std::string>{*row.db_name});
    // The copy lies on disk in the data folder, so the token must not appear there as plain text.
    EXPECT_EQ(read_file(copy_path()).find("minted-token"), std::string::npos);

    auto reqs = api.requests();
    // One request makes the database and a second one mints its token; the first must come first,
    // since the token's path contains the database name.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /v1/organizations/camp-org/databases");
    // The group is "default" because the fixture leaves TURSO_GROUP unset.
    EXPECT_EQ(reqs[0].body, R"({"name":")" + *row.db_name + R"(","group":"default"})");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer api-secret");
    // The scope of the token travels in the query, and the body stays empty.
    EXPECT_EQ(reqs[1].method + " " + reqs[1].path + "?" + reqs[1].query,
              "POST /v1/organizations/camp-org/databases/" + *row.db_name + "/auth/tokens?authorization=full-access");
    EXPECT_TRUE(reqs[1].body.empty());
    EXPECT_EQ(reg.station_health(row)["ok"], true);

    // Removal without deleting keeps the provider database; a failed delete keeps row and copy.
    auto second = reg.register_station({.code = "KE-8", .name = "Second"});
    // Queued after the registration has finished, so the next provider request, the delete, is the
    // one that meets it.
    api.fault_once(PeerAnswer::json(500, R"({"error": "try later"})"));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { reg.unregister_station(second.station_tid, true); }),
              "Could not delete the station's Turso database; the station was not removed.");
    // The log line carries the text of the "error" member of the answer, while the caller gets a
    // general message without the database name.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[turso] delete failed for " + *second.db_name + ": try later\n");
    EXPECT_TRUE(reg.get_by_tid(second.station_tid));
    EXPECT_TRUE(copy().contains(second.station_tid));
    // The fault was good for one request, so the same removal now succeeds. The next call leaves
    // out the second argument, which means that the database is kept.
    reg.unregister_station(second.station_tid, true);
    reg.unregister_station(row.station_tid);
    EXPECT_EQ(api.databases(), std::set<std::string>{*row.db_name});
    EXPECT_EQ(station_count(*platform), 0);
}

TEST_F(WithProvider, FailuresAfterTheProviderMadeADatabaseDeleteIt) {
    // The first opening is refused by the pipeline: row, copy entry and provider database go.
    api.set_jwt("a-token-the-pipeline-refuses");
    ::testing::internal::CaptureStdout();
    // The provider's part succeeds here; it is the opening of the new database that fails, after
    // the row has been stored.
    EXPECT_EQ(error_of([&] { reg.register_station({.code = "KE-1", .name = "n"}); }),
              "We couldn't finish setting up the station's database. Please try again.");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[register] schema setup failed: ", 0), 0u) << out;
    // Whatever the cause said, the report stays on one line of the log.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(station_count(*platform), 0);
    EXPECT_TRUE(api.databases().empty());
    // The copy may be absent or an empty object. The file is tested first because parsing a file
    // that isn't there would throw.
    EXPECT_FALSE(fs::exists(copy_path()) && copy().size() > 0);

    // A host outside the provider's domain and the listed hosts gets no token.
    api.set_jwt("minted-token");
    // This host is neither the provider's nor the listed 127.0.0.1.
    api.set_hostname("db.internal.example");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { reg.register_station({.code = "KE-2", .name = "n"}); }),
              "We couldn't create the station's database just now. Please try again in a minute.");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[register] provisioning failed: Unexpected response from Turso.\n");
    // The provider had made the database before its host name could be judged, so it has to be
    // deleted again.
    EXPECT_TRUE(api.databases().empty());

    // A rejected account: its own message, and no row.
    env.set("TURSO_API_TOKEN", "wrong");
    ::testing::internal::CaptureStdout();
    // The provider's own words go to the log; the caller is told of an account problem and sent to
    // support, since trying again would not help.
    EXPECT_EQ(error_of([&] { reg.register_station({.code = "KE-3", .name = "n"}); }),
              "Registration is temporarily unavailable (platform database account problem). Please contact support.");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[register] provisioning failed: invalid token\n");
    EXPECT_EQ(station_count(*platform), 0);
}

TEST_F(WithProvider, ASuppliedDatabaseIsNeverDeleted) {
    const std::string url = "libsql://127.0.0.1:" + std::to_string(pipeline.port());
    // Its probe succeeds; the first opening after it is answered with a server error.
    probe(url, "minted-token");
    // Counting starts after a first probe, so posts that only a first contact might need are left
    // out of the number.
    const auto before = pipeline.posts().size();
    probe(url, "minted-token");  // the registration's own probe costs as many posts as this one
    const auto probe_posts = pipeline.posts().size() - before;
    // One empty entry for each post of the probe lets it pass untouched, and the 500 queued next
    // meets the first post after it. If a probe took two posts, the queue would be empty, empty,
    // 500.
    for (std::size_t i = 0; i < probe_posts; ++i) pipeline.fault_once({});
    pipeline.fault_once(testing::PipelineFault{.status = 500, .body = "down"});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { reg.register_station({.code = "SUP", .name = "n", .turso_url = url, .turso_token = "minted-token"}); }),
              "We couldn't finish setting up the station's database. Please try again.");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(station_count(*platform), 0) << out;
    // The account is configured, yet neither the setup nor the clean-up may turn to the provider,
    // as it did not make this database.
    EXPECT_TRUE(api.requests().empty());  // no provider call, no deletion
    EXPECT_TRUE(fs::exists(dir / "remote.db"));
    // An entry left in the queue would spoil the second attempt.
    pipeline.clear_faults();
    // The same code is free again because the failed attempt took its row away.
    auto row = reg.register_station({.code = "SUP", .name = "n", .turso_url = url, .turso_token = "minted-token"});
    EXPECT_EQ(row.storage, "turso");
    // No provider name is kept for a supplied database, so the removal below sends no delete even
    // though it is asked to.
    EXPECT_FALSE(row.db_name.has_value());
    reg.unregister_station(row.station_tid, true);  // a supplied database stays
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(station_count(*platform), 0);
}

TEST_F(WithProvider, TwoRegistrationsOfOneCodeLeaveOneRowAndOneDatabase) {
    // Sized beforehand, so each thread writes its own element and no lock is needed.
    std::vector<std::string> outcomes(2);
    std::vector<std::thread> threads;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] { outcomes[i] = error_of([&] { reg.register_station({.code = "SAME", .name = "n"}); }); });
    for (auto& t : threads) t.join();
    ::testing::internal::GetCapturedStdout();
    // Either thread may win. After sorting, "(no error)" comes first because '(' sorts before
    // letters.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"(no error)", "That polling station is already registered."}));
    EXPECT_EQ(station_count(*platform), 1);
    // Whatever the losing registration had made is gone, and the remaining database is the one
    // that the stored row names.
    EXPECT_EQ(api.databases(), std::set<std::string>{*reg.get_by_code("SAME")->db_name});
}

TEST_F(WithProvider, TheAccountIsReadCheckedAndUsedAsTheTablesSay) {
    // Reading: the stored account wins when it opens; otherwise the environment.
    EXPECT_EQ(load_setup(*platform)->second, "env");
    // The environment's account is still set, so the "admin" that follows shows that a stored
    // account is preferred.
    save_setup(*platform, {"stored-org", "stored-token", "g1"});
    auto loaded = load_setup(*platform);
    EXPECT_EQ(loaded->second, "admin");
    EXPECT_EQ(loaded->first.group, "g1");
    EXPECT_EQ(platform->get_setting(SETTING_KEY)->find("stored-token"), std::string::npos);
    // Each value fails at a different point: nothing stored, a sealed object with an unexpected
    // member, a sealed text that is not JSON, and a text with four fields that cannot be opened.
    // None of them is reported as an error; the environment's account serves instead.
    for (const std::string& stored : {std::string(""), encrypt_secret(R"({"org":"o","token":"t","extra":1})"),
                                     encrypt_secret("not json"), std::string("v1:not:sealed:text")}) {
        platform->set_setting(SETTING_KEY, stored);
        EXPECT_EQ(load_setup(*platform)->second, "env") << stored;
    }
    clear_setup(*platform);
    // An empty group counts as unset and gives "default", while an empty token below means that
    // there is no account at all.
    env.set("TURSO_GROUP", "");
    EXPECT_EQ(load_setup(*platform)->first.group, "default");
    env.set("TURSO_API_TOKEN", "");
    EXPECT_FALSE(load_setup(*platform));
    env.set("TURSO_API_TOKEN", "api-secret");

    // Checking: names first, then the provider's answers.
    EXPECT_EQ(error_of([] { verify_setup({"bad org", "t", "default"}); }),
              "Organization and group may only contain letters, digits, '_' and '-'.");
    EXPECT_EQ(error_of([] { verify_setup({"camp-org", "wrong", "default"}); }),
              "Turso rejected the API token (or it has no access to that organization).");
    EXPECT_EQ(error_of([] { verify_setup({"camp-org", "api-secret", "nogroup"}); }),
              "Turso could not find group \"nogroup\" in organization \"camp-org\". Create it first (turso group create "
              "nogroup).");
    verify_setup({"camp-org", "api-secret", "default"});
    // The body is not JSON and so has no message to quote; the status code serves as the text and
    // is also kept in the exception.
    api.fault_once(PeerAnswer::json(502, "<html>bad gateway</html>"));
    try {
        verify_setup({"camp-org", "api-secret", "default"});
        ADD_FAILURE();
    } catch (const TursoError& e) {
        EXPECT_STREQ(e.what(), "HTTP 502");
        EXPECT_EQ(e.status, 502);
    }
    // The connection ends without an answer, so there is no status to report, only that the
    // provider could not be reached.
    api.fault_once(PeerAnswer::dropped());
    EXPECT_EQ(error_of([] { verify_setup({"camp-org", "api-secret", "default"}); }),
              "Could not reach the Turso API. Try again in a moment.");

    // Names outside their rules send nothing.
    const auto before = api.requests().size();
    // The organization becomes part of the request path, where "../" could lead to another
    // resource, so its form is checked before anything is sent.
    EXPECT_EQ(error_of([] { _api({"../x", "t", "default"}, "GET", "/groups/default"); }),
              "Organization and group may only contain letters, digits, '_' and '-'.");
    ::testing::internal::CaptureStdout();
    // Deleting reports a bad name by returning false, where _api throws.
    EXPECT_FALSE(delete_station_db({"camp-org", "api-secret", "default"}, "../../other"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(delete_station_db({"camp-org", "api-secret", "default"}, "cvs-unknown-000000"));  // 404: gone
    // The one new request is the delete of the unknown database; neither refused name reached the
    // provider.
    EXPECT_EQ(api.requests().size(), before + 1);

    // An empty base is taken as it stands and not replaced by a default address, so requests fail
    // as unreachable.
    env.set("TURSO_API_BASE", "");
    EXPECT_EQ(_base(), "");
    EXPECT_EQ(error_of([] { verify_setup({"camp-org", "api-secret", "default"}); }),
              "Could not reach the Turso API. Try again in a moment.");
}

}  // namespace
}  // namespace canvass::store
