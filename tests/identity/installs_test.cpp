/*
 * Checks phone identifiers from their making to their use on each request. The first tests cover
 * the identifier format and the database triggers that queue phones in sync_outbox, the latter
 * through the Outbox fixture and plain SQL. The others send requests through the Phone fixture: a
 * blocked phone is refused before routing, and after an answer the phone and its canvasser may be
 * recorded in app_installs and install_canvassers. That recording is throttled by the test clock,
 * skipped for some sessions and answers, and waits for the process's write turn.
 */
#include "identity/installs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::identity {
namespace {

using testing::TestApp;

const std::string kPhoneTid = "install_" + std::string(22, 'a');
const std::string kOther = "install_" + std::string(22, 'b');

TEST(InstallIds, ValidatorAndMaker) {
    const std::string alpha22 = "123456789ABCDEFGHJKLMN";
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"install_" + alpha22, true},
        {"install_" + alpha22.substr(1), false},
        {"install_" + alpha22 + "P", false},
        {"install_0" + alpha22.substr(1), false},
        {"install_O" + alpha22.substr(1), false},
        {"install_I" + alpha22.substr(1), false},
        {"install_l" + alpha22.substr(1), false},
        {"Install_" + alpha22, false},
        {" install_" + alpha22, false},
        {"install_" + alpha22 + " ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_install_tid(c.text), c.ok) << "[" << c.text << "]";
    for (int i = 0; i < 500; ++i) {
        const auto tid = new_install_tid();
        // Eight characters of prefix and 22 of suffix, however small the random value is.
        ASSERT_EQ(tid.size(), 30u);
        ASSERT_TRUE(valid_install_tid(tid)) << tid;
    }
    // Below 58^21 the suffix is padded with the zero digit "1".
    EXPECT_EQ(install_suffix(std::string(16, '\0')), std::string(22, '1'));
    // The 16 bytes are read as one big-endian number, so a final byte of 1 gives the digit "2"
    // after 21 zero digits.
    EXPECT_EQ(install_suffix(std::string(15, '\0') + "\x01"), std::string(21, '1') + "2");
    // With two leading zero bytes the value stays below 2^112, about 5.2e33, and 58^21 is about
    // 1.1e37, so the first of the 22 digits must be zero.
    const std::string small = std::string(2, '\0') + core::random_bytes(14);
    EXPECT_EQ(install_suffix(small).front(), '1');
}

// Works on the application's database with one connection kept open. The queue is emptied after
// the canvassers are inserted, so that the tests start from a known state.
struct Outbox {
    TestApp app;
    sql::Db db{app.db()};
    Outbox() {
        db.execute("INSERT INTO canvassers(id, username, canvasser_tid) VALUES (1, 'a', 'canvasser_1'), "
                   "(2, 'b', 'canvasser_2')");
        db.execute("DELETE FROM sync_outbox");
        db.commit();
    }
    // The condition is pasted after AND, so one that contains OR needs its own brackets. The
    // default "1" is true for each row.
    std::int64_t rows(const std::string& where = "1") {
        return db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'install' AND " + where).as_int();
    }
    void phone(const std::string& tid, const std::string& at = "2024-06-01T10:00:00Z") {
        // A second insert of the same phone is ignored instead of failing, and an ignored insert
        // does not fire the trigger.
        db.execute("INSERT OR IGNORE INTO app_installs(install_tid, first_seen_at, last_seen_at) VALUES (?, ?, ?)",
                   {tid, at, at});
        db.commit();
    }
    void pair(const std::string& tid, int canvasser, const std::string& at) {
        db.execute("INSERT OR IGNORE INTO install_canvassers VALUES (?, ?, ?, ?)", {tid, canvasser, at, at});
        db.commit();
    }
};

TEST(InstallMigration, RunsTwiceAndQueuesPhonesByTheRules) {
    Outbox o;
    // The application has already prepared this database, so this is the repeat run; it must
    // neither fail nor add a column twice.
    apply_install_migration(o.app.db_path());
    for (const char* table : {"canvass_results", "track_points"}) {
        const auto cols = o.db.columns(table);
        EXPECT_EQ(std::count(cols.begin(), cols.end(), "install_tid"), 1) << table;
    }
    EXPECT_EQ(o.db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('ix_cr_install', 'ix_tp_install', "
                          "'trg_outbox_install_ins', 'trg_outbox_install_link_ins')"),
              sql::Value(4));

    // A new phone, then a new pair while it waits: one row, re-armed, first event_at kept.
    o.phone(kPhoneTid, "2024-06-01T10:00:00Z");
    o.db.execute("UPDATE sync_outbox SET attempts = 4, next_attempt_at = '2099-01-01T00:00:00Z', "
                 "last_error = 'HTTP 422', batch_id = 'batch_x'");
    o.db.commit();
    // The queued row had failed four times and was put off until 2099. The new pair makes it due
    // again at once, with its error and batch cleared.
    o.pair(kPhoneTid, 1, "2024-06-01T11:00:00Z");
    EXPECT_EQ(o.rows(), 1);
    EXPECT_EQ(o.rows("attempts = 0 AND next_attempt_at = '1970-01-01T00:00:00Z' AND last_error = '' AND "
                     "batch_id IS NULL AND event_at = '2024-06-01T10:00:00Z' AND payload = '{\"id\":\"" + kPhoneTid + "\"}'"),
              1);
    // Ignored inserts and updates queue nothing, even after delivery.
    o.db.execute("UPDATE sync_outbox SET synced_at = '2024-06-01T12:00:00Z'");
    o.db.commit();
    o.phone(kPhoneTid);
    o.pair(kPhoneTid, 1, "2024-06-01T12:30:00Z");
    // A change of label or of the blocked flag is not a reason to queue: the triggers react to
    // inserts.
    o.db.execute("UPDATE app_installs SET label = 'x', revoked = 1");
    o.db.execute("UPDATE install_canvassers SET last_seen_at = 'y'");
    o.db.commit();
    EXPECT_EQ(o.rows(), 1);
    // A new pair after delivery starts a pending row.
    o.pair(kPhoneTid, 2, "2024-06-01T13:00:00Z");
    // The new entry carries the time of the second pair, since the first one's event was already
    // delivered.
    EXPECT_EQ(o.rows("synced_at IS NULL AND event_at = '2024-06-01T13:00:00Z'"), 1);
    // Under the echo guard nothing is queued.
    o.db.execute("UPDATE sync_control SET applying = 1");
    o.db.commit();
    o.phone(kOther);
    EXPECT_EQ(o.rows("entity_tid = '" + kOther + "'"), 0);
}

// A loaded application with a phone-using canvasser 7.
struct Phone {
    TestApp app;
    Phone() {
        auto db = app.db();
        db.execute("INSERT INTO canvassers(id, username, canvasser_tid) VALUES (7, 'c7', 'canvasser_7'), "
                   "(8, 'c8', 'canvasser_8')");
        db.commit();
    }
    web::TestClient& client() { return app.client(); }
    web::TestResponse call(const std::string& method, const std::string& path, const std::string& tid = kPhoneTid) {
        return client().request(method, path, "", {{"X-Install-Id", tid}, {"User-Agent", "Phone/1.0"}});
    }
    // Without a value the session has the canvasser role but no user, a case the recorder must
    // cope with.
    void as(std::optional<std::int64_t> canvasser) {
        testing::sign_in(client(), {.user_id = canvasser, .role = "canvasser"});
    }
    std::optional<sql::Row> row() {
        auto db = app.db();
        return db.one("SELECT * FROM app_installs WHERE install_tid = ?", {kPhoneTid});
    }
    // Empty when the phone has no row, so the very first write also shows as a change.
    std::string seen() {
        auto r = row();
        return r ? (*r)["last_seen_at"].as_text() : "";
    }
    // Blocks straight in the database, creating the row if needed, so no admin session or voting
    // system is involved. The update has no condition and blocks each phone in the table.
    void block() {
        auto db = app.db();
        db.execute("INSERT OR IGNORE INTO app_installs(install_tid, first_seen_at, last_seen_at) VALUES (?, 'a', 'a')",
                   {kPhoneTid});
        db.execute("UPDATE app_installs SET revoked = 1");
        db.commit();
    }
};

TEST(InstallIdentification, HeadersAndTheBlockedPhone) {
    Phone p;
    // Blanks around the header value are trimmed before it is validated, and a malformed
    // identifier is treated as if none had been sent.
    EXPECT_EQ(p.call("GET", "/api/installs/me", "  " + kPhoneTid + " ").json()["install_tid"], kPhoneTid);
    EXPECT_EQ(p.call("GET", "/api/installs/me", "install_" + std::string(21, 'a')).json()["install_tid"], nullptr);

    // The status is not enough, since the cross-site guard answers 403 as well; the code in the
    // body tells the two apart.
    const auto blocked = [](const web::TestResponse& r) {
        return r.status == 403 && r.body.find("\"install_revoked\"") != std::string::npos;
    };
    // A phone without a row is never refused.
    EXPECT_FALSE(blocked(p.call("GET", "/api/walklists")));
    p.block();
    struct Case {
        const char* method;
        const char* path;
        bool refused;
    };
    // The two exceptions for a blocked phone match exactly, so the same paths with a trailing
    // slash are refused. Paths outside /api/ are not checked, and an unknown API path is refused
    // before routing could answer that it does not exist.
    const Case cases[] = {
        {"GET", "/api/installs/me", false},  {"POST", "/api/logout", false},    {"GET", "/api/installs/me/", true},
        {"POST", "/api/logout/", true},      {"GET", "/api/walklists", true},   {"POST", "/api/canvass", true},
        {"DELETE", "/api/walklists/1", true}, {"PUT", "/api/nowhere", true},    {"GET", "/", false},
        {"GET", "/static/app.js", false},    {"POST", "/api/installs/register", true},
    };
    for (const auto& c : cases) {
        const auto r = p.call(c.method, c.path);
        EXPECT_EQ(blocked(r), c.refused) << c.method << " " << c.path << " " << r.status;
        if (c.refused) {
            EXPECT_EQ(r.json()["error"], "This phone has been blocked by HQ. Contact your coordinator.");
        }
    }
    EXPECT_FALSE(blocked(p.call("GET", "/api/walklists", kOther)));

    // Identification comes before the security guard: a cross-site write from another phone is
    // the guard's to refuse, from the blocked phone it is refused as blocked.
    const web::HeaderList cross = {{"Sec-Fetch-Site", "cross-site"}};
    auto other = cross;
    other.emplace_back("X-Install-Id", kOther);
    // This phone has no row and so is not blocked, which lets the request reach the guard.
    const auto guarded = p.client().request("POST", "/api/canvass", "{}", other);
    EXPECT_EQ(guarded.status, 403);
    EXPECT_EQ(guarded.error(), "Cross-site request refused.");
    auto mine = cross;
    mine.emplace_back("X-Install-Id", kPhoneTid);
    EXPECT_TRUE(blocked(p.client().request("POST", "/api/canvass", "{}", mine)));

    // A failing read is a server error, not a pass.
    auto db = p.app.db();
    db.execute_script("DROP TABLE install_canvassers; DROP TABLE app_installs;");
    EXPECT_EQ(p.call("GET", "/api/walklists").status, 500);
}

TEST(InstallRecording, ThrottledPerPhoneWithNewPairsAtOnce) {
    Phone p;
    p.as(7);
    struct Step {
        double at;  // seconds since the start
        int canvasser;
        bool written;
    };
    // Writes for a known pair are at least 60 seconds apart: 59 is too early and 60 is enough. At
    // 70 canvasser 8 is new on this phone and is written at once. At 100 canvasser 7 is already
    // known and waits, and 130 is 60 seconds after the write at 70.
    const Step steps[] = {{0, 7, true},   {30, 7, false}, {59, 7, false}, {60, 7, true},
                          {70, 8, true},  {100, 7, false}, {130, 7, true}};
    const double start = p.app.clock().now();
    for (const auto& s : steps) {
        // The clock moves by a difference, so the step's time since the start is converted to what
        // is still missing.
        p.app.clock().advance(start + s.at - p.app.clock().now());
        p.as(s.canvasser);
        const auto before = p.seen();
        EXPECT_EQ(p.call("GET", "/api/installs/me").status, 200);
        // A write is recognised by a changed last_seen_at, which works because the steps lie whole
        // seconds apart.
        EXPECT_EQ(p.seen() != before, s.written) << "at " << s.at;
    }
    auto db = p.app.db();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM install_canvassers WHERE install_tid = ?", {kPhoneTid}), sql::Value(2));
    // Canvasser 8 was recorded in between, but the write at 130 set the last user back to 7.
    EXPECT_EQ(db.scalar("SELECT user_agent || ' ' || last_canvasser_id FROM app_installs"), sql::Value("Phone/1.0 7"));
}

// A User-Agent with bytes that are not UTF-8 is stored as UTF-8 text, by the recorder and by the
// registration route alike: the phone's record must still be sendable to the voting system.
TEST(InstallRecording, StoresTheUserAgentAsUtf8Text) {
    Phone p;
    p.as(7);
    const std::string bad = "Phone\xff\xfe/1 " + std::string(400, 'u');
    // Each invalid byte becomes one replacement character of three bytes. The limit of 300 counts
    // characters, not bytes: 5 for "Phone", 2 replacements and 3 for "/1 " make 10, which leaves
    // 290 letters.
    const std::string stored = "Phone\xEF\xBF\xBD\xEF\xBF\xBD/1 " + std::string(300 - 10, 'u');
    ASSERT_EQ(p.client().request("GET", "/api/installs/me", "", {{"X-Install-Id", kPhoneTid}, {"User-Agent", bad}}).status,
              200);
    ASSERT_TRUE(p.row());
    EXPECT_EQ((*p.row())["user_agent"].as_text(), stored);

    const auto r = p.client().request("POST", "/api/installs/register", "{}",
                                      {{"X-Install-Id", kOther}, {"User-Agent", bad}, {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto db = p.app.db();
    EXPECT_EQ(db.scalar("SELECT user_agent FROM app_installs WHERE install_tid = ?", {kOther}), sql::Value(stored));
}

TEST(InstallRecording, RecordsNothingWithoutASignedInCanvasserAndAPhone) {
    Phone p;
    // Three sessions without a usable canvasser: an admin, a canvasser session with no user, and
    // no session at all.
    const std::function<void()> setups[] = {
        [&] { testing::sign_in(p.client(), {.user_id = 1, .role = "admin"}); },
        [&] { p.as(std::nullopt); },
        [&] { p.client().clear_cookies(); },
    };
    for (const auto& setup : setups) {
        setup();
        p.call("GET", "/api/installs/me");
    }
    p.as(7);
    p.client().get("/api/installs/me");                    // no header
    p.call("GET", "/api/installs/me", "install_short");     // not an install id
    p.call("GET", "/static/app.js");                        // not the API
    p.call("POST", "/api/logout");                          // signing out
    // A route that fails on demand, to show that a request answered with a server error does not
    // record the phone.
    p.app.app().route("/api/test/broken", {"GET"}, [](web::Request&) {
        return web::Response::error(500, "Broken on purpose.");
    });
    EXPECT_EQ(p.call("GET", "/api/test/broken").status, 500);  // a server error
    // A row written by any call above would still be there, so one check at the end covers them
    // together.
    EXPECT_FALSE(p.row().has_value());

    // A station-mode session (typed identifier) keeps the phone current without a canvasser.
    testing::set_session(p.client(), {{"user_id", "canvasser_7"}, {"role", "canvasser"}});
    p.call("GET", "/api/installs/me");
    ASSERT_TRUE(p.row().has_value());
    // The text identifier is not a local canvasser number, so the last user stays NULL and no pair
    // is stored.
    EXPECT_TRUE((*p.row())["last_canvasser_id"].is_null());
    auto db = p.app.db();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM install_canvassers"), sql::Value(0));
}

TEST(InstallRecording, BlockedPhonesAreRecordedAndFailedWritesRetried) {
    Phone p;
    p.block();
    p.as(7);
    EXPECT_EQ(p.call("GET", "/api/walklists").status, 403);
    // The refusal does not stop the recording, so it stays visible who is using a blocked phone.
    EXPECT_EQ((*p.row())["last_canvasser_id"], sql::Value(7));

    Phone q;
    q.as(7);
    {
        auto db = q.app.db();
        // Makes the recorder's update of app_installs fail while reads go on working.
        db.execute_script("CREATE TRIGGER test_refuse BEFORE UPDATE ON app_installs BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    const auto r = q.call("GET", "/api/installs/me");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["registered"], false);
    // The phone had no row before, so nothing of the failed write may remain, and the request
    // itself still succeeded. A failure does not start the 60 second wait either.
    EXPECT_FALSE(q.row().has_value());
    {
        auto db = q.app.db();
        db.execute_script("DROP TRIGGER test_refuse");
    }
    q.call("GET", "/api/installs/me");  // same second: retried at once
    EXPECT_TRUE(q.row().has_value());
}

// The recorder writes beside the knocks: it queues for the process's writers' turn rather than
// sleeping in SQLite's busy handler while a knock group holds the write lock.
TEST(InstallRecording, WaitsForTheWritersTurnAndWritesWhenItIsFree) {
    Phone p;
    p.as(7);
    // The test holds the write turn itself, standing in for a group of knocks being written.
    std::unique_lock turn(p.app.context().write_turn());
    // Needs a thread of its own, because the call blocks until the turn is free. The future's
    // destructor waits for that thread and runs before the lock's, so leaving the test with the
    // turn still held would hang.
    auto answer = std::async(std::launch::async, [&] { return p.call("GET", "/api/installs/me").status; });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The turn is a lock inside the process, not SQLite's, so reading the database here does not
    // block.
    EXPECT_FALSE(p.row().has_value());
    turn.unlock();
    EXPECT_EQ(answer.get(), 200);
    EXPECT_EQ((*p.row())["last_canvasser_id"], sql::Value(7));
}

}  // namespace
}  // namespace canvass::identity
