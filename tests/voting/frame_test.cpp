/*
 * Checks what the voting routes rest on: the schema migration, the constraints of the migrated
 * tables, which roles get through, and how station mode and the sign-in answer behave. The
 * migration tests work on database files of their own: they build an older layout, let the handle
 * go, migrate by path and reopen. The other tests share the fixture's app, its database and a
 * scripted voting system that counts the requests reaching it, so a test can also show that
 * nothing was sent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "voting/migration.h"
#include "voting/voting.h"
#include "voting_fixture.h"

namespace canvass::testing {
namespace {

// Flattens the catalogue into one string, so that two schemas compare with a single equality.
// ORDER BY makes the text independent of creation order, and IFNULL covers the automatic indexes,
// whose sql is NULL in SQLite.
std::string schema_text(sql::Db& db) {
    std::string out;
    for (const auto& r : db.query("SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name"))
        out += r[0].as_text() + " " + r[1].as_text() + " " + r[2].as_text() + "\n";
    return out;
}

// The poll table here exists already, holds a row and lacks urnwell_poll_id, so creating missing
// tables is not enough: the column has to be added to a table in use.
TEST(VotingMigration, SecondRunChangesNothingAndOldTablesGainTheirColumns) {
    TempDir dir;
    const auto path = dir.path() / "canvassing.db";
    {
        auto db = sql::Db::open(path);
        db.execute_script(
            "CREATE TABLE campaigns (id INTEGER PRIMARY KEY, name TEXT);"
            "CREATE TABLE canvassers (id INTEGER PRIMARY KEY, username TEXT, campaign_id INTEGER);"
            "CREATE TABLE voters (id INTEGER PRIMARY KEY, name TEXT);"
            "CREATE TABLE poll (id INTEGER PRIMARY KEY, title TEXT NOT NULL, lasts_from TEXT NOT NULL, "
            "lasts_until TEXT NOT NULL, secretkey BLOB NOT NULL DEFAULT X'', votes BLOB NOT NULL DEFAULT X'', "
            "poll_type TEXT NOT NULL DEFAULT 'election', poll_config TEXT NOT NULL DEFAULT '{}');"
            "INSERT INTO poll (title, lasts_from, lasts_until) VALUES ('Old', 'a', 'b');");
    }
    voting::apply_integration_migration(path);
    auto db = sql::Db::open(path);
    // Taken after the first run, since the claim is that the second run adds nothing to the first
    // one's result.
    const auto first = schema_text(db);
    for (const char* table : {"campaign_polls", "poll", "candidate", "users", "vote", "text_response"})
        EXPECT_TRUE(db.table_exists(table)) << table;
    const auto poll_cols = db.columns("poll");
    EXPECT_NE(std::find(poll_cols.begin(), poll_cols.end(), "urnwell_poll_id"), poll_cols.end());
    // The old row must survive with NULL in the new column. A default of 0 would be misleading,
    // because poll creation accepts 0 as a real id of the voting system.
    auto old = db.one("SELECT title, urnwell_poll_id FROM poll");
    ASSERT_TRUE(old);
    EXPECT_EQ((*old)["title"].as_text(), "Old");
    EXPECT_TRUE((*old)["urnwell_poll_id"].is_null());
    for (const char* index : {"idx_campaign_polls_campaign", "idx_campaign_polls_poll", "idx_voters_user_id",
                              "idx_canvassers_urnwell", "uix_vote_user_poll", "idx_poll_urnwell",
                              "idx_candidate_poll_urnwell"})
        EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?", {index})) << index;
    db.close();

    voting::apply_integration_migration(path);
    auto again = sql::Db::open(path);
    EXPECT_EQ(schema_text(again), first);
}

// The migration is not all or nothing: tables it has made stay when the step needing voters
// throws, so a later run has to cope with finding them.
TEST(VotingMigration, WithoutVotersItFailsAndTheSixTablesRemain) {
    TempDir dir;
    const auto path = dir.path() / "canvassing.db";
    {
        auto db = sql::Db::open(path);
        db.execute_script("CREATE TABLE campaigns (id INTEGER PRIMARY KEY, name TEXT);"
                          "CREATE TABLE canvassers (id INTEGER PRIMARY KEY, username TEXT);");
    }
    try {
        voting::apply_integration_migration(path);
        // Reached only if nothing was thrown. ADD_FAILURE records and carries on, so the tables
        // are still checked.
        ADD_FAILURE() << "the migration ran without a voters table";
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("voters"), std::string::npos) << e.what();
    }
    auto db = sql::Db::open(path);
    for (const char* table : {"campaign_polls", "poll", "candidate", "users", "vote", "text_response"})
        EXPECT_TRUE(db.table_exists(table)) << table;
}

class VotingFrame : public VotingTest {};

TEST_F(VotingFrame, TheDatabaseRefusesASecondBallotAndALinkToNoCampaign) {
    const auto poll = local_poll("P");
    auto db = app_.db();
    // SQLite keeps this setting per connection and ignores it inside an open transaction, so it
    // has to come before the first INSERT.
    db.execute("PRAGMA foreign_keys = ON");
    const auto user = db.execute("INSERT INTO users (username, pass) VALUES ('v', 'x')").lastrowid;
    db.execute("INSERT INTO vote (user_id, poll_id, vote) VALUES (?, ?, 'a')", {user, poll});
    // Committed so that the rollbacks below drop only the refused inserts, not the voter and the
    // first ballot.
    db.commit();
    try {
        db.execute("INSERT INTO vote (user_id, poll_id, vote) VALUES (?, ?, 'b')", {user, poll});
        ADD_FAILURE() << "a second ballot was stored";
    } catch (const sql::Error& e) {
        EXPECT_EQ(e.kind, sql::ErrorKind::unique);
    }
    db.rollback();
    try {
        // The poll is real and only the campaign is not, so the foreign key error can come from
        // campaign_id alone.
        db.execute("INSERT INTO campaign_polls (campaign_id, poll_id) VALUES (9999, ?)", {poll});
        ADD_FAILURE() << "a link to no campaign was stored";
    } catch (const sql::Error& e) {
        EXPECT_EQ(e.kind, sql::ErrorKind::foreign_key);
    }
    db.rollback();
    // A link to a poll without a row is the route's to refuse, not the table's.
    db.execute("INSERT INTO campaign_polls (campaign_id, poll_id) VALUES (?, 4242)", {campaign_});
    // The commit is part of the check: a deferred foreign key would be tested only here.
    db.commit();
}

// Who may call what: the roles as the session holds them.
TEST_F(VotingFrame, RolesAreReadExactlyFromTheSession) {
    struct Case {
        const char* what;
        Json session;
        // Expected statuses of the three requests sent below. Login and create get an empty
        // object, so a caller who is let in stops at 400, while 401 and 403 mean the caller was
        // turned away before that.
        int polls_all, login, create;
    };
    // "Admin" fares exactly like no session. A user_id held as text is enough to list polls but
    // not to log in to the voting system, and an admin is no canvasser there even with a valid
    // user_id.
    const Case cases[] = {
        {"no session", Json::object(), 401, 401, 403},
        {"role Admin with a capital", {{"role", "Admin"}, {"user_id", 1}}, 401, 401, 403},
        {"canvasser with a text user_id", {{"role", "canvasser"}, {"user_id", std::to_string(amina_)}}, 200, 401, 403},
        {"admin with a user_id", {{"role", "admin"}, {"user_id", amina_}}, 200, 401, 400},
        {"canvasser", {{"role", "canvasser"}, {"user_id", amina_}}, 200, 400, 403},
    };
    for (const auto& c : cases) {
        // A new client for each case, so no session carries over from the one before.
        web::TestClient client(app_.app());
        set_session(client, c.session);
        EXPECT_EQ(client.get("/api/voting/polls/all").status, c.polls_all) << c.what;
        EXPECT_EQ(client.post("/api/voting/urnwell-login", Json::object()).status, c.login) << c.what;
        EXPECT_EQ(client.post("/api/voting/polls/create", Json::object()).status, c.create) << c.what;
    }
    // Ids that cannot match a row, such as abc or -3, are answered as not found and not as a
    // malformed request.
    EXPECT_EQ(admin().get("/api/voting/results/abc").status, 404);
    EXPECT_EQ(admin().del("/api/voting/polls/unlink/-3").status, 404);
    EXPECT_EQ(admin().post("/api/voting/polls/link", Json::array({1})).error(), "Send the request as a JSON object.");
}

// In station mode the gate answers every voting path before the bridge runs.
TEST_F(VotingFrame, StationModeRefusesTheBridge) {
    ScopedEnv env{{"FIELD_API", "v2"}};
    for (const char* path : {"/api/voting/polls/all", "/api/voting/dashboard?campaign_id=1"}) {
        auto r = admin().get(path);
        EXPECT_EQ(r.status, 501) << path;
        EXPECT_EQ(r.json()["station_mode"], true);
    }
    EXPECT_EQ(amina().post("/api/voting/submit-vote", Json{{"poll_id", 1}, {"vote", "x"}}).status, 501);
    // The count covers the ballot as well: it was refused without being passed on.
    EXPECT_EQ(urnwell_.peer().request_count(), 0u);
}

// The sign-in answer and the admin's canvasser list carry the local voter row once there is one.
TEST_F(VotingFrame, SignInAndCanvasserListShowTheVoterRow) {
    const auto login = [&]() {
        web::TestClient c(app_.app());
        auto r = c.post("/api/login", Json{{"username", "amina"}, {"password", rows_.password}});
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile
        // in a lambda that returns one.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["urnwell_user_id"];
    };
    // Falls back to the text "missing", so a canvasser absent from the list fails the null check
    // below and does not pass for one without a voter row.
    const auto listed = [&]() {
        for (const auto& c : admin().get("/api/canvassers").json())
            if (c["id"] == amina_) return c["urnwell_user_id"];
        return Json("missing");
    };
    EXPECT_TRUE(login().is_null());
    EXPECT_TRUE(listed().is_null());
    auto r = amina().post("/api/voting/register-canvasser/" + std::to_string(amina_), Json{{"password", "pw"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The id from the registration answer is the reference: both other routes have to show this
    // same value.
    const auto users_id = r.json()["urnwell_user_id"];
    EXPECT_EQ(login(), users_id);
    EXPECT_EQ(listed(), users_id);
}

}  // namespace
}  // namespace canvass::testing
