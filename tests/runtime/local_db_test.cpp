/*
 * Pins down how typed passwords are checked against stored ones and how the two kinds of database
 * connection behave. A stored password may be Argon2 text, plain text or NULL: verify_password
 * chooses the comparison from the stored text, _ph accepts hashes only, and needs_rehash tells
 * which stored values are due for a new hash. The database tests work on files in a TempDir and
 * check foreign keys, lock waits and what one connection sees of another's uncommitted work.
 */
#include "runtime/local_db.h"

#include "support/temp_dir.h"
#include "support/scoped_env.h"

#include <argon2.h>
#include <gtest/gtest.h>

using canvass::runtime::_ph;
using canvass::runtime::get_db;
using canvass::runtime::needs_rehash;
using canvass::runtime::verify_password;
using canvass::testing::TempDir;

namespace {

// Argon2i with small parameters: a hash an older release could have stored.
std::string cheap_argon2i(const std::string& password) {
    // The encoded text takes 95 characters here: 29 for type, version and parameters, 22 for the
    // 16-byte salt, one separator and 43 for the 32-byte hash. With the closing NUL that is 96 of
    // the 128 bytes.
    char buf[128];
    const std::string salt = "0123456789abcdef";
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function must return a string.
    EXPECT_EQ(argon2i_hash_encoded(2, 1024, 1, password.data(), password.size(), salt.data(), salt.size(), 32, buf,
                                   sizeof buf),
              ARGON2_OK);
    return buf;
}

}  // namespace

TEST(VerifyPassword, StoredHashOrPlainTextAgainstTypedText) {
    // The prefix asserted below contains m=65536, so a memory setting in the environment of the
    // test run must not reach the hasher.
    canvass::testing::ScopedEnv standard{{"PASSWORD_HASH_MEMORY_KIB", std::nullopt}};
    const std::string hash = _ph.hash("Nairobi 2027!");
    ASSERT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << hash;
    const std::string old_hash = cheap_argon2i("pw");
    struct Case {
        std::optional<std::string> stored;
        std::string given;
        bool match;
        const char* why;
    };
    // The nested rfind finds the second-last '$', so the substring is the genuine "$salt$hash"
    // tail and only the parameters in front of it are changed; 4294967295 KiB is nearly 4 TiB,
    // which has to end in false, not in an exception. The explicit length 3 keeps the bytes after
    // the NUL: built from a bare literal, both strings would be "a" and would match.
    const Case cases[] = {
        {hash, "Nairobi 2027!", true, "hash, right password"},
        {hash, "Nairobi 2027! ", false, "hash, trailing blank counts"},
        {hash, "nairobi 2027!", false, "hash, case counts"},
        {hash, "", false, "hash, empty password"},
        {hash, hash, false, "typing the stored hash itself is no match"},
        {old_hash, "pw", true, "argon2i text is verified as argon2i"},
        {old_hash, old_hash, false, "argon2i text typed back"},
        {hash.substr(0, hash.size() - 6), "Nairobi 2027!", false, "hash cut short"},
        {hash.substr(0, hash.rfind('$')), "Nairobi 2027!", false, "hash part missing"},
        {"$argon2id$v=19$m=65536,t=3,p=4$!!!$???", "Nairobi 2027!", false, "damaged salt and hash"},
        {"$argon2", "$argon2", false, "bare prefix is not compared as plain text"},
        {"$argon2id$junk", "$argon2id$junk", false, "malformed hash typed back"},
        {"$argon2id$v=19$m=4294967295,t=3,p=4" + hash.substr(hash.rfind('$', hash.rfind('$') - 1)), "Nairobi 2027!",
         false, "absurd memory cost"},
        {"secret", "secret", true, "plain text, identical"},
        {"secret", "Secret", false, "plain text, case counts"},
        {"secret", " secret", false, "plain text, leading blank counts"},
        {"secret", "secret ", false, "plain text, trailing blank counts"},
        {"secret", "secre", false, "plain text, prefix of the stored text"},
        {"secret", "secretX", false, "plain text, stored text is a prefix"},
        {"secret", "", false, "plain text, nothing typed"},
        {"pässwörd", "pässwörd", true, "plain text, non-ASCII"},
        {std::string("a\0b", 3), std::string("a\0c", 3), false, "plain text, differs after a NUL"},
        {std::nullopt, "", false, "NULL stored value, nothing typed"},
        {std::nullopt, "None", false, "NULL stored value"},
        {std::nullopt, "NULL", false, "NULL stored value"},
    };
    for (const auto& c : cases) {
        // Starts as true so that a call that throws also fails the comparison in the rows that
        // expect false.
        bool got = true;
        EXPECT_NO_THROW(got = verify_password(c.stored, c.given)) << c.why;
        EXPECT_EQ(got, c.match) << c.why;
    }
}

TEST(VerifyPassword, HasherVerifiesHashesOnly) {
    const std::string hash = _ph.hash("pw");
    EXPECT_TRUE(_ph.verify(hash, "pw"));
    EXPECT_FALSE(_ph.verify(hash, "pW"));
    EXPECT_FALSE(_ph.verify("pw", "pw"));  // plain text is not a hash
    // Hashing the same password twice gives different texts, so two hashes can't be compared for
    // equality; only verify can tell.
    EXPECT_NE(_ph.hash("pw"), hash);
}

TEST(VerifyPassword, PlainTextAndOtherParametersNeedARehash) {
    const std::string hash = _ph.hash("pw");
    EXPECT_FALSE(needs_rehash(hash));
    EXPECT_FALSE(_ph.needs_rehash(hash));
    EXPECT_TRUE(needs_rehash("pw"));
    EXPECT_TRUE(needs_rehash(""));
    EXPECT_TRUE(needs_rehash(cheap_argon2i("pw")));
    // Genuine salt and hash behind a time cost of 2 instead of 3: a difference in one parameter is
    // enough.
    EXPECT_TRUE(needs_rehash("$argon2id$v=19$m=65536,t=2,p=4" + hash.substr(hash.rfind('$', hash.rfind('$') - 1))));
    // The parameters at the front are still the current ones, so the check has to look at the
    // whole text, not just its prefix.
    EXPECT_TRUE(needs_rehash(hash.substr(0, hash.size() - 4)));
}

TEST(GetDb, ForeignKeysCascadeAndTheLockWaitIsSet) {
    TempDir dir;
    auto db = get_db(dir / "canvassing.db");
    EXPECT_EQ(db.scalar("PRAGMA busy_timeout").as_int(), 5000);
    db.execute("CREATE TABLE walklists (id INTEGER PRIMARY KEY, name TEXT)");
    db.execute(
        "CREATE TABLE stops (id INTEGER PRIMARY KEY, walklist_id INTEGER NOT NULL "
        "REFERENCES walklists(id) ON DELETE CASCADE)");
    db.execute("INSERT INTO walklists (id, name) VALUES (1, 'North'), (2, 'South')");
    db.execute("INSERT INTO stops (walklist_id) VALUES (1), (1), (2)");
    db.commit();

    // Two of the three stops belong to walklist 1, so the cascade leaves one. SQLite enforces
    // foreign keys per connection, so this works only if get_db switched them on.
    db.execute("DELETE FROM walklists WHERE id = ?", {1});
    db.commit();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM stops").as_int(), 1);
    auto row = db.one("SELECT id, name FROM walklists");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["name"].as_text(), "South");  // by name
    EXPECT_EQ((*row)[1].as_text(), "South");       // by position

    try {
        db.execute("INSERT INTO stops (walklist_id) VALUES (99)");
        FAIL() << "a stop for a missing walklist was accepted";
    } catch (const canvass::sql::Error& e) {
        EXPECT_EQ(e.kind, canvass::sql::ErrorKind::foreign_key);
    }
}

TEST(GetDb, EachCallIsAnIndependentConnection) {
    TempDir dir;
    const auto path = dir / "canvassing.db";
    auto first = get_db(path);
    first.execute("CREATE TABLE knocks (id INTEGER PRIMARY KEY, result TEXT)");
    auto second = get_db(path);

    first.execute("INSERT INTO knocks (result) VALUES ('Not Home')");
    // No BEGIN was issued here: the INSERT itself opened the transaction, and it stays open until
    // commit.
    EXPECT_TRUE(first.in_transaction());
    EXPECT_EQ(first.scalar("SELECT COUNT(*) FROM knocks").as_int(), 1);
    EXPECT_EQ(second.scalar("SELECT COUNT(*) FROM knocks").as_int(), 0);  // not committed yet
    // The read left no transaction open on the second connection, which is why its next count can
    // see the commit.
    EXPECT_FALSE(second.in_transaction());
    first.commit();
    EXPECT_EQ(second.scalar("SELECT COUNT(*) FROM knocks").as_int(), 1);

    {
        auto discarded = get_db(path);
        discarded.execute("INSERT INTO knocks (result) VALUES ('Refused')");
    }  // closed without a commit
    // Closing rolled the 'Refused' row back, so the count is still 1, not 2.
    EXPECT_EQ(second.scalar("SELECT COUNT(*) FROM knocks").as_int(), 1);
}

TEST(GetDb, AMissingFolderRaises) {
    TempDir dir;
    // SQLite can create a missing file but not a missing folder.
    EXPECT_THROW(get_db(dir / "no-such-folder" / "canvassing.db"), canvass::sql::Error);
}

TEST(GetWorkerDb, WaitsThirtySecondsAndLeavesForeignKeysOff) {
    TempDir dir;
    auto db = canvass::runtime::get_worker_db(dir / "canvassing.db");
    EXPECT_EQ(db.scalar("PRAGMA busy_timeout").as_int(), 30000);
    EXPECT_EQ(db.scalar("PRAGMA foreign_keys").as_int(), 0);
    db.execute("CREATE TABLE walklists (id INTEGER PRIMARY KEY)");
    db.execute("CREATE TABLE stops (id INTEGER PRIMARY KEY, walklist_id INTEGER REFERENCES walklists(id))");
    db.execute("INSERT INTO stops (walklist_id) VALUES (99)");  // not enforced on this connection
    db.commit();
    auto row = db.one("SELECT walklist_id FROM stops");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["walklist_id"].as_int(), 99);
}
