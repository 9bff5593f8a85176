// The PostgreSQL connection wrapper: connection strings, bound values, row values, error codes.
#include <gtest/gtest.h>

#include "sql/pg.h"
#include "support/pg_database.h"

using canvass::sql::PgConnection;
using canvass::sql::PgError;
using canvass::sql::redact_conninfo;
using canvass::sql::with_connect_timeout;
using canvass::testing::PgDatabase;

TEST(PgConnectionString, ConnectTimeoutIsAddedOnlyWhenMissing) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"postgresql://u:p@h:5/db", "postgresql://u:p@h:5/db?connect_timeout=5"},
        {"postgres://h/db?sslmode=disable", "postgres://h/db?sslmode=disable&connect_timeout=5"},
        {"postgresql://h/db?", "postgresql://h/db?connect_timeout=5"},
        {"postgresql://h/db?connect_timeout=30", "postgresql://h/db?connect_timeout=30"},
        {"postgresql://h/db?sslmode=disable&connect_timeout=1", "postgresql://h/db?sslmode=disable&connect_timeout=1"},
        {"host=h dbname=db", "host=h dbname=db connect_timeout=5"},
        {"host=h connect_timeout = 9", "host=h connect_timeout = 9"},
        // A value that merely mentions the key is not the key.
        {"host=h password='connect_timeout=1'", "host=h password='connect_timeout=1' connect_timeout=5"},
        {"", "connect_timeout=5"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_connect_timeout(c.in), c.out) << c.in;
}

TEST(PgConnectionString, RedactionRemovesAddressAndPassword) {
    const std::string uri = "postgresql://bob:s3cr%40t@db.example:5432/app";
    auto text = redact_conninfo("failed for " + uri + " with s3cr%40t and s3cr@t", uri);
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("bob:"), std::string::npos) << text;

    const std::string kv = "host=h user=bob password='hunter 2'";
    text = redact_conninfo("password hunter 2 was refused", kv);
    EXPECT_EQ(text.find("hunter 2"), std::string::npos) << text;
}

TEST(PgConnection, ValuesAreBoundAndRowsCarryNativeTypes) {
    auto c = PgConnection::open(PgDatabase::shared().url());
    auto row = c.one(
        "SELECT $1::bigint AS i, $2::float8 AS d, $3::text AS t, $4::bool AS b, $5::text AS n, "
        "'{\"k\": [1, 2]}'::jsonb AS j, 1 AS dup, 2 AS dup",
        {std::int64_t{9007199254740993}, 0.1, "it's; DROP TABLE x; --", true, nullptr});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["i"], 9007199254740993LL);
    EXPECT_EQ((*row)["d"], 0.1);
    EXPECT_EQ((*row)["t"], "it's; DROP TABLE x; --");
    EXPECT_EQ((*row)["b"], true);
    EXPECT_TRUE((*row)["n"].is_null());
    EXPECT_EQ((*row)["j"]["k"][1], 2);
    EXPECT_EQ((*row)["dup"], 2);  // a later column of the same name wins
}

TEST(PgConnection, ErrorsKeepTheirSqlstate) {
    auto c = PgConnection::open(PgDatabase::shared().url());
    c.exec("CREATE TEMP TABLE u (k text PRIMARY KEY)");
    c.exec("INSERT INTO u VALUES ($1)", {"a"});
    try {
        c.exec("INSERT INTO u VALUES ($1)", {"a"});
        FAIL() << "duplicate key accepted";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate, "23505");
    }
    try {
        c.exec("SELEC 1");
        FAIL() << "syntax error accepted";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate, "42601");
    }
    // The session stays usable after a failed statement outside a transaction.
    EXPECT_EQ(c.query("SELECT k FROM u").size(), 1u);
}

TEST(PgConnection, TextHoldingNulIsRefusedNotCut) {
    auto c = PgConnection::open(PgDatabase::shared().url());
    c.exec("CREATE TEMP TABLE nul_t (v text)");
    try {
        c.exec("INSERT INTO nul_t VALUES ($1)", {std::string("abc\0def", 7)});
        FAIL() << "a text holding NUL was stored";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate, "22021");
    }
    EXPECT_TRUE(c.query("SELECT v FROM nul_t").empty());
}

TEST(PgConnection, TransactionControlOnTheSession) {
    auto c = PgConnection::open(PgDatabase::shared().url());
    c.exec("CREATE TEMP TABLE t (v int)");
    c.begin();
    c.exec("INSERT INTO t VALUES (1)");
    c.rollback();
    c.begin();
    EXPECT_EQ(c.exec_many("INSERT INTO t VALUES ($1)", {{2}, {3}}), 2);
    c.commit();
    EXPECT_EQ(c.query("SELECT v FROM t ORDER BY v"), (std::vector<canvass::sql::PgRow>{{{"v", 2}}, {{"v", 3}}}));
}

// A prepared statement is run by name on its session: its rows are read in place, and it goes on
// answering after the server forgot it, after its table changed under it, and after the
// transaction it was first prepared in rolled back.
TEST(PgConnection, PreparedStatementSurvivesWhatTheServerDoesToIt) {
    auto c = PgConnection::open(PgDatabase::shared().url());
    c.exec("CREATE TEMP TABLE p (k text PRIMARY KEY, v int, n text)");
    c.exec("INSERT INTO p VALUES ('a', 1, NULL), ('b', 2, 'x')");
    const std::string sql = "SELECT k, v, n FROM p WHERE k >= $1 ORDER BY k";
    auto read = [&](const std::string& from) {
        std::vector<std::string> out;
        const auto n = c.exec_prepared("test_p", sql, {from}, [&](const canvass::sql::PgRowView& row) {
            out.push_back(std::string(row.text(0)) + "|" + std::string(row.text(1)) + "|" +
                          (row.is_null(2) ? "null" : std::string(row.text(2))));
        });
        EXPECT_EQ(n, out.size());
        return out;
    };
    const std::vector<std::string> both{"a|1|null", "b|2|x"};

    c.begin();
    EXPECT_EQ(read("a"), both);
    c.rollback();
    EXPECT_EQ(read("b"), (std::vector<std::string>{"b|2|x"}));  // prepared in a transaction that rolled back
    c.exec_script("DEALLOCATE ALL");
    EXPECT_EQ(read("a"), both);
    c.exec("ALTER TABLE p ALTER COLUMN v TYPE bigint");  // the statement's result type changes
    EXPECT_EQ(read("a"), both);
    EXPECT_TRUE(read("c").empty());
    try {
        (void)c.exec_prepared("test_p", sql, {std::string("a\0", 2)}, [](const canvass::sql::PgRowView&) {});
        FAIL() << "a text holding NUL was sent";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate, "22021");
    }
}

TEST(PgConnection, RefusedConnectionFailsWithoutShowingThePassword) {
    const auto url = PgDatabase::shared().unreachable_url();
    const std::string password = url.substr(url.find(':', 14) + 1, url.find('@') - url.find(':', 14) - 1);
    ASSERT_FALSE(password.empty());
    try {
        PgConnection::open(url);
        FAIL() << "connected to a closed port";
    } catch (const PgError& e) {
        EXPECT_EQ(std::string(e.what()).find(password), std::string::npos) << e.what();
    }
}

TEST(PgConnection, PostgisIsInstalled) {
    auto c = PgConnection::open(PgDatabase::shared().url());
    auto row = c.one("SELECT postgis_version() AS v");
    ASSERT_TRUE(row);
    EXPECT_FALSE((*row)["v"].get<std::string>().empty());
}
