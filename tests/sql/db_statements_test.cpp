// Statements on one connection: parameters, rows, values, error kinds, the statement cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sql/db.h"
#include "support/temp_dir.h"

namespace canvass::sql {
namespace {

// Gives each test a new folder and an empty database, so tables and row ids from one test can't
// affect another.
class DbStatements : public ::testing::Test {
protected:
    // Declared before db on purpose: members are destroyed in reverse order, so the connection is
    // closed before the folder goes away.
    testing::TempDir dir;
    Db db = Db::open(dir.path() / "t.db");
};

TEST_F(DbStatements, MalformedStatementTextIsRefusedAsMisuse) {
    db.execute("CREATE TABLE t (a, b)");
    struct Case {
        const char* sql;
        Params params;
    };
    // The rows cover too few and too many parameters, a second statement after the first, named or
    // numbered placeholders, and text with no statement in it. The :a, $a and ?1 rows pass one
    // value for one placeholder, so the count is right and the placeholder style alone causes the
    // refusal.
    const Case cases[] = {
        {"INSERT INTO t VALUES (?, ?)", {1}},
        {"INSERT INTO t VALUES (?, ?)", {1, 2, 3}},
        {"SELECT * FROM t", {1}},
        {"INSERT INTO t VALUES (1, 2); DELETE FROM t", {}},
        {"SELECT 1; SELECT 2;", {}},
        {"SELECT * FROM t WHERE a = :a", {1}},
        {"SELECT * FROM t WHERE a = $a", {1}},
        {"SELECT * FROM t WHERE a = ?1", {1}},
        {"", {}},
        {"  -- only a comment\n", {}},
    };
    for (const auto& c : cases) {
        try {
            db.execute(c.sql, c.params);
            ADD_FAILURE() << "accepted: " << c.sql;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind, ErrorKind::misuse) << c.sql << ": " << e.what();
        }
    }
    // A refused statement never ran, not even partly.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t").as_int(), 0);
    // The refused INSERTs must not leave a transaction open either, or the next commit or rollback
    // would cover work nobody started.
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(DbStatements, ParameterCountMessageNamesBothCounts) {
    try {
        db.scalar("SELECT ? + ?", {1});
        FAIL();
    } catch (const Error& e) {
        // Looks only for the digits, 2 expected and 1 given, so the wording of the message can
        // change freely.
        std::string m = e.what();
        EXPECT_NE(m.find('2'), std::string::npos) << m;
        EXPECT_NE(m.find('1'), std::string::npos) << m;
    }
}

TEST_F(DbStatements, TrailingSeparatorsAndCommentsAreAccepted) {
    // What follows the first statement may hold separators, blanks and comments, but no further
    // statement.
    EXPECT_EQ(db.scalar("SELECT 7;  ;\n -- done\n /* really */ ").as_int(), 7);
    EXPECT_EQ(db.scalar("/* lead */ -- in\n SELECT 8 /* mid */;").as_int(), 8);
}

TEST_F(DbStatements, ValuesRoundTripUnchanged) {
    // The column has no declared type, so SQLite applies no conversion and stores each value as it
    // was bound. A REAL column, for example, would turn the integer 0 into 0.0.
    db.execute("CREATE TABLE v (x)");
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    // These are the values most easily changed on the way: both ends of the 64-bit range, the
    // smallest positive double, empty text beside an empty blob, multi-byte characters and a blob
    // with NUL bytes inside. The length 6 keeps the bytes after the first NUL.
    const Value values[] = {
        Value(),
        Value(static_cast<long long>(lo)),
        Value(static_cast<long long>(hi)),
        Value(0),
        Value(-0.5),
        Value(1e300),
        Value(std::numeric_limits<double>::denorm_min()),
        Value(std::string("")),
        Value(std::string("Nyeri — Kĩrĩnyaga 🗳️ ñ")),
        Value(Blob{std::string("a\0b\0\0c", 6)}),
        Value(Blob{""}),
    };
    for (const auto& v : values) db.execute("INSERT INTO v (x) VALUES (?)", {v});
    db.commit();
    auto rows = db.query("SELECT x FROM v ORDER BY rowid");
    ASSERT_EQ(rows.size(), std::size(values));
    // Rows were inserted one at a time into an empty table, so rowid order is the order of the
    // array and index i has rowid i + 1.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(rows[i][0] == values[i]) << "value " << i;
    // Blobs and text stay apart: an empty blob is not NULL and not text.
    EXPECT_TRUE(rows.back()[0].is_blob());
    // The empty blob is the eleventh value, hence rowid 11; typeof asks SQLite itself what was
    // stored.
    EXPECT_EQ(db.scalar("SELECT typeof(x) FROM v WHERE rowid = 11").as_text(), "blob");
}

TEST_F(DbStatements, ValueConversions) {
    // A double converts to an integer only when nothing is lost: 3.0 gives 3, 3.5 throws, and
    // 9.3e18 throws because the 64-bit limit is about 9.22e18. Text is never parsed as a number,
    // so "3" throws too.
    EXPECT_EQ(Value(3.0).as_int(), 3);
    EXPECT_DOUBLE_EQ(Value(3).as_double(), 3.0);
    EXPECT_THROW(Value(3.5).as_int(), Error);
    EXPECT_THROW(Value(9.3e18).as_int(), Error);
    EXPECT_THROW(Value("3").as_int(), Error);
    EXPECT_THROW(Value(3).as_text(), Error);
    EXPECT_THROW(Value().as_int(), Error);
    // The opt_ readers turn NULL into nullopt, where as_int throws.
    EXPECT_EQ(Value().opt_int(), std::nullopt);
    EXPECT_EQ(Value(4).opt_int(), 4);
    EXPECT_EQ(Value().opt_text(), std::nullopt);
    EXPECT_EQ(Value(std::optional<std::string>("x")).opt_text(), "x");
    EXPECT_TRUE(Value(std::optional<int>()).is_null());
    EXPECT_EQ(Value(std::size_t{7}).as_int(), 7);
    // The largest unsigned value doesn't fit a signed 64-bit integer, and building the Value
    // already throws instead of wrapping to -1.
    EXPECT_THROW(static_cast<void>(Value(std::numeric_limits<std::uint64_t>::max())), Error);
}

TEST_F(DbStatements, RowsReadByNameAndPosition) {
    auto row = db.one("SELECT 1 AS id, 'Wanjiru' AS full_name, NULL AS note");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->size(), 3u);
    EXPECT_EQ((*row)["id"].as_int(), 1);
    EXPECT_EQ((*row)[1].as_text(), "Wanjiru");
    EXPECT_EQ((*row)["FULL_NAME"].as_text(), "Wanjiru");  // SQL names ignore case
    EXPECT_TRUE((*row)["note"].is_null());
    EXPECT_EQ(row->names(), (std::vector<std::string>{"id", "full_name", "note"}));
    EXPECT_FALSE(row->has("missing"));
    // has and find report an unknown name quietly; operator[] throws for it, and for position 3,
    // the first one past a three-column row.
    EXPECT_EQ(row->find("missing"), nullptr);
    EXPECT_THROW((*row)["missing"], Error);
    EXPECT_THROW((*row)[3], Error);

    EXPECT_FALSE(db.one("SELECT 1 WHERE 0"));
    // With no row at all, scalar gives NULL, so it can't tell a missing row from a stored NULL.
    // Use one where that matters.
    EXPECT_TRUE(db.scalar("SELECT 1 WHERE 0").is_null());
}

TEST_F(DbStatements, ConstraintAndSchemaErrorsCarryTheirKind) {
    // Several statements need execute_script, since execute refuses text with a second one.
    db.execute_script(R"(
        CREATE TABLE parent (id INTEGER PRIMARY KEY, code TEXT UNIQUE);
        CREATE TABLE child (id INTEGER PRIMARY KEY,
                            parent_id INTEGER REFERENCES parent(id) ON DELETE CASCADE,
                            name TEXT NOT NULL,
                            age INTEGER CHECK (age >= 0));
        INSERT INTO parent VALUES (1, 'A');
    )");
    struct Case {
        const char* sql;
        ErrorKind kind;
        bool operational;  // what code tolerant of an older database may ignore
    };
    // Each statement breaks one rule, so the expected kind is unambiguous. A repeated primary key
    // is reported as unique, just like a repeated code. A wrong parameter count is a mistake in
    // the calling code and so is not operational, while a missing table or column and a syntax
    // error are.
    const Case cases[] = {
        {"INSERT INTO parent VALUES (2, 'A')", ErrorKind::unique, false},
        {"INSERT INTO parent VALUES (1, 'B')", ErrorKind::unique, false},
        {"INSERT INTO child (parent_id, name) VALUES (99, 'x')", ErrorKind::foreign_key, false},
        {"INSERT INTO child (parent_id, name) VALUES (1, NULL)", ErrorKind::not_null, false},
        {"INSERT INTO child (parent_id, name, age) VALUES (1, 'x', -1)", ErrorKind::check, false},
        {"SELECT * FROM nowhere", ErrorKind::no_such_table, true},
        {"SELECT missing_col FROM parent", ErrorKind::no_such_column, true},
        {"SELEC 1", ErrorKind::other, true},
        {"SELECT ?", ErrorKind::misuse, false},
    };
    for (const auto& c : cases) {
        try {
            db.execute(c.sql);
            ADD_FAILURE() << "accepted: " << c.sql;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind, c.kind) << c.sql << ": " << e.what();
            EXPECT_EQ(is_operational(e), c.operational) << c.sql;
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
    // Foreign keys are on: deleting a parent removes its children through the cascade.
    db.execute("INSERT INTO child (parent_id, name) VALUES (1, 'x')");
    db.execute("DELETE FROM parent WHERE id = 1");
    // The child inserts in the table above all failed, so the row just added was the only one, and
    // the count falls from 1 to 0.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM child").as_int(), 0);
}

TEST_F(DbStatements, ForeignKeysCanBeLeftOff) {
    Db loose = Db::open(dir.path() / "loose.db", OpenOptions{.foreign_keys = false});
    loose.execute_script("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id));");
    // The table p is empty, so 5 refers to nothing; the insert passes only because enforcement is
    // off for this connection.
    EXPECT_NO_THROW(loose.execute("INSERT INTO c VALUES (5)"));
}

TEST_F(DbStatements, ExecuteReportsChangedRowsAndLastRowid) {
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)");
    EXPECT_EQ(db.execute("INSERT INTO t (n) VALUES (1)").lastrowid, 1);
    auto second = db.execute("INSERT INTO t (n) VALUES (?), (?)", {2, 3});
    EXPECT_EQ(second.rowcount, 2);
    // Two rows went in with ids 2 and 3, and the last of them is reported.
    EXPECT_EQ(second.lastrowid, 3);
    // n holds 1, 2 and 3 at this point, so two rows match and become 3 and 4.
    EXPECT_EQ(db.execute("UPDATE t SET n = n + 1 WHERE n >= 2").rowcount, 2);
    EXPECT_EQ(db.execute("DELETE FROM t WHERE n > 100").rowcount, 0);
    // A statement that changes data keeps running after the first RETURNING row is read.
    auto first = db.one("UPDATE t SET n = 0 RETURNING id");
    ASSERT_TRUE(first);
    // one returned a single row, yet all three must have been updated.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t WHERE n = 0").as_int(), 3);
}

// A row id is reported only by the statement that inserted that row, however many statements the
// connection ran since; last_insert_rowid() in a later statement still answers as SQLite does.
TEST_F(DbStatements, OnlyTheStatementThatInsertedARowReportsItsId) {
    // The trigger inserts into log on every update of t, which shows that a row id produced inside
    // a trigger isn't reported as the id of the UPDATE that fired it.
    db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT UNIQUE, n INTEGER DEFAULT 0);"
                      "CREATE TABLE log (id INTEGER PRIMARY KEY);"
                      "CREATE TRIGGER t_upd AFTER UPDATE ON t BEGIN INSERT INTO log (id) VALUES (NULL); END");
    EXPECT_EQ(db.execute("INSERT INTO t (code) VALUES ('a')").lastrowid, 1);
    struct Case {
        const char* sql;
        std::int64_t rowcount;
    };
    for (const Case& c : {Case{"INSERT OR IGNORE INTO t (code) VALUES ('a')", 0},
                          Case{"INSERT INTO t (code) VALUES ('a') ON CONFLICT (code) DO UPDATE SET n = n + 1", 1},
                          Case{"UPDATE t SET n = n + 1", 1}, Case{"DELETE FROM t WHERE code = 'none'", 0}}) {
        // Each statement runs twice, through run and then through execute, and must report 0 both
        // times. The changed-row counts leave out the trigger's inserts: the UPDATE touches one
        // row of t and reports 1, although it also adds one to log.
        const auto r = db.run(c.sql);
        EXPECT_EQ(r.changes, c.rowcount) << c.sql;
        EXPECT_EQ(r.lastrowid, 0) << c.sql;
        EXPECT_EQ(db.execute(c.sql).lastrowid, 0) << c.sql;
        // SQLite's own value stays at 1, from the first insert, because none of these statements
        // adds a row to t and a trigger's insert no longer counts once the trigger ends.
        EXPECT_EQ(db.scalar("SELECT last_insert_rowid()").as_int(), 1) << c.sql;
    }
    // The same INSERT OR IGNORE form does report an id when the row really goes in: the next free
    // one after 1.
    EXPECT_EQ(db.run("INSERT OR IGNORE INTO t (code) VALUES ('b')").lastrowid, 2);
}

TEST_F(DbStatements, CachedStatementsStayUsable) {
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT UNIQUE)");
    // A failure leaves the cached statement reset and unbound, ready for the next call.
    db.execute("INSERT INTO t (code) VALUES (?)", {"a"});
    // The duplicate must fail without spoiling the statement, as the next line runs the very same
    // text with another value.
    EXPECT_THROW(db.execute("INSERT INTO t (code) VALUES (?)", {"a"}), Error);
    EXPECT_NO_THROW(db.execute("INSERT INTO t (code) VALUES (?)", {"b"}));
    // More distinct statements than the cache holds, then the first ones again.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 120; ++i)
            EXPECT_EQ(db.scalar("SELECT " + std::to_string(i) + " + ?", {1}).as_int(), i + 1);
    // A schema change shows in a statement prepared before it.
    const std::string all = "SELECT * FROM t ORDER BY id";
    // This first run puts the two-column form of the statement to use, so the later run with the
    // same text meets a changed table.
    EXPECT_EQ(db.query(all).at(0).size(), 2u);
    db.commit();
    db.execute("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'");
    auto rows = db.query(all);
    // Reading by the new name proves that the column names were refreshed along with the values;
    // rows that existed before the ALTER show the default.
    EXPECT_EQ(rows.at(0)["extra"].as_text(), "x");
}

TEST_F(DbStatements, HelpersDescribeTables) {
    db.execute("CREATE TABLE walklists (id INTEGER PRIMARY KEY, name TEXT, note TEXT)");
    EXPECT_TRUE(db.table_exists("walklists"));
    EXPECT_FALSE(db.table_exists("voters"));
    EXPECT_EQ(db.columns("walklists"), (std::vector<std::string>{"id", "name", "note"}));
    // An unknown table gives an empty list, not an error, so an empty result also means that the
    // table doesn't exist.
    EXPECT_TRUE(db.columns("voters").empty());
    EXPECT_EQ(db.path(), dir.path() / "t.db");
}

TEST_F(DbStatements, ClosedConnectionRefusesWork) {
    db.close();
    // Closing twice is allowed and does nothing the second time.
    db.close();
    EXPECT_THROW(db.execute("SELECT 1"), Error);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.handle(), nullptr);
}

TEST(DbOpen, MissingFileWithoutCreateFails) {
    testing::TempDir dir;
    EXPECT_THROW(Db::open(dir.path() / "absent.db", OpenOptions{.create = false}), Error);
    // A failed open must not leave an empty file behind, or a later check for the file would take
    // it for a database.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.db"));
    // Creating is allowed here, but that covers the file only, not its folder.
    EXPECT_THROW(Db::open(dir.path() / "no-such-folder" / "x.db"), Error);
}

TEST(DbOpen, ReadonlyConnectionRefusesWrites) {
    testing::TempDir dir;
    {
        // The inner scope closes the writing connection before the file is opened read-only.
        Db db = Db::open(dir.path() / "r.db");
        db.execute("CREATE TABLE t (a)");
    }
    Db ro = Db::open(dir.path() / "r.db", OpenOptions{.readonly = true});
    // A count of 0 rather than an exception shows that the table was there to read, even though
    // nothing was committed explicitly after creating it.
    EXPECT_EQ(ro.scalar("SELECT count(*) FROM t").as_int(), 0);
    EXPECT_THROW(ro.execute("INSERT INTO t VALUES (1)"), Error);
}

}  // namespace
}  // namespace canvass::sql
