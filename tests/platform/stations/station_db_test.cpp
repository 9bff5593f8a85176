/*
 * Runs real SQL through StationDB and checks how the answers come back as rows and values, along
 * with the facade's error text and its settings. The database tests each build their own
 * LocalStation on a new SQLite file, so none depends on another's tables or on the order they run
 * in. The settings test needs no database: it changes environment variables and then calls
 * read_station_db_settings.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "station_fixture.h"
#include "support/scoped_env.h"

namespace canvass::store {
namespace {

using testing::LocalStation;
using testing::ScopedEnv;

TEST(StationRow, ReadsByPositionFromEitherEndAndByName) {
    LocalStation st;
    auto row = st.db.one("SELECT 1 AS a, 'two' AS b, NULL AS c, x'00ff' AS d");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].as_int(), 1);
    // The blob starts with a zero byte, so the expected string is given its length; built from the
    // literal alone it would end at once and be empty.
    EXPECT_EQ((*row)[-1].as_blob().bytes, std::string("\x00\xff", 2));
    // With four columns the valid positions run from -4 to 3. Position -4 is column a again, and 4
    // and -5 are the first ones past each end.
    EXPECT_EQ((*row)[-4].as_int(), 1);
    EXPECT_THROW((*row)[4], std::out_of_range);
    EXPECT_THROW((*row)[-5], std::out_of_range);
    EXPECT_EQ((*row)["b"].as_text(), "two");
    EXPECT_THROW((*row)["nope"], std::out_of_range);
    EXPECT_TRUE(row->contains("c"));
    // contains takes column names only, so the text "0" does not stand for the first position.
    EXPECT_FALSE(row->contains("0"));
    EXPECT_EQ(row->get("nope", 7).as_int(), 7);
    // The fallback serves a missing column, not a NULL one: c exists, so the 7 is ignored.
    EXPECT_TRUE(row->get("c", 7).is_null());
    // JSON has no type for bytes, so a blob becomes an object holding base64 text; the bytes 00 ff
    // encode to AP8=.
    EXPECT_EQ(row->to_json().dump(), R"({"a":1,"b":"two","c":null,"d":{"blob":"AP8="}})");
}

TEST(StationRow, TwoColumnsNamedAlikeGiveTheLastValueAtTheFirstPlace) {
    LocalStation st;
    auto row = st.db.one("SELECT 1 AS x, 2 AS y, 3 AS x");
    ASSERT_TRUE(row);
    // The name x leads to the last of its two columns, while the positions still reach both: 3 by
    // name, 1 at position 0.
    EXPECT_EQ((*row)["x"].as_int(), 3);
    EXPECT_EQ((*row)[0].as_int(), 1);
    EXPECT_EQ((*row)[2].as_int(), 3);
    // size counts distinct names, here x and y, but values keeps one entry for each selected
    // column.
    EXPECT_EQ(row->size(), 2u);
    EXPECT_EQ(row->values().size(), 3u);
    EXPECT_EQ(row->names(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(row->to_json().dump(), R"({"x":3,"y":2})");
    // Equality goes by name and ignores column order and the hidden first x. With x as 1 the rows
    // differ, although 1 does stand at position 0.
    EXPECT_EQ(*row, Row({"y", "x"}, {2, 3}));
    EXPECT_FALSE(*row == Row({"y", "x"}, {2, 1}));
}

TEST(StationFacade, OneAndScalarAreAbsentOnNoRowAndOnNull) {
    LocalStation st;
    st.db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    EXPECT_FALSE(st.db.one("SELECT v FROM t WHERE id = ?", {1}));
    EXPECT_FALSE(st.db.scalar("SELECT v FROM t WHERE id = ?", {1}));
    st.db.execute("INSERT INTO t (id, v) VALUES (?, ?)", {1, nullptr});
    EXPECT_TRUE(st.db.one("SELECT v FROM t WHERE id = ?", {1}));
    // The row exists now, so one finds it, but scalar answers a NULL value just as it answers no
    // row. Use one where the difference matters.
    EXPECT_FALSE(st.db.scalar("SELECT v FROM t WHERE id = ?", {1}));
    EXPECT_EQ(st.db.scalar("SELECT count(*) FROM t")->as_int(), 1);
    // A boolean argument is stored as the integer 1.
    st.db.execute("INSERT INTO t (id, v) VALUES (?, ?)", {2, true});
    // The column is declared TEXT, so SQLite turns the stored integer into the text '1', which is
    // why typeof says text.
    EXPECT_EQ(st.db.scalar("SELECT typeof(v) || ':' || v FROM t WHERE id = 2")->as_text(), "text:1");
}

TEST(StationFacade, AnUpdateThroughOneOrQueryGivesNoRowsButChangesTheRow) {
    LocalStation st;
    st.db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
    st.db.execute("INSERT INTO t (id, v) VALUES (1, 0)");
    EXPECT_FALSE(st.db.one("UPDATE t SET v = v + 1 WHERE id = 1"));
    EXPECT_TRUE(st.db.query("UPDATE t SET v = v + 1 WHERE id = 1").empty());
    auto r = st.db.execute("UPDATE t SET v = v + 1 WHERE id = 1");
    EXPECT_EQ(r.rowcount, 1);
    EXPECT_TRUE(r.rows.empty());
    // The row started at 0, and one, query and execute each added 1, so 3 shows that each update
    // ran exactly once.
    EXPECT_EQ(st.db.scalar("SELECT v FROM t")->as_int(), 3);
}

TEST(StationFacade, EmptyBatchGivesNoResults) {
    LocalStation st;
    EXPECT_TRUE(st.db.batch({}).empty());
    EXPECT_EQ(st.db.kind(), "local");
    EXPECT_EQ(st.db.station_id, "ST-1");
    EXPECT_EQ(st.db.url, st.url);
}

TEST(StationFacade, UnavailableCarriesTheFixedSentenceUnlessGivenOne) {
    EXPECT_STREQ(StationUnavailable().what(),
                 "This polling station's data is temporarily unavailable. Please try again in a moment.");
    EXPECT_STREQ(StationUnavailable("other").what(), "other");
}

TEST(StationSettings, OutOfRangeOrUnreadableValuesGiveTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        double want;
    };
    // A value outside its range gives the default, not the nearest limit: a cache size of 6000
    // becomes 200. Spaces around a number are accepted, and 0 is a valid minimum idle time.
    const Case cases[] = {
        {"STATION_CLIENT_IDLE_SECONDS", std::nullopt, 900}, {"STATION_CLIENT_IDLE_SECONDS", "", 900},
        {"STATION_CLIENT_IDLE_SECONDS", "abc", 900},        {"STATION_CLIENT_IDLE_SECONDS", "4", 900},
        {"STATION_CLIENT_IDLE_SECONDS", "90000", 900},      {"STATION_CLIENT_IDLE_SECONDS", " 300 ", 300},
        {"STATION_CLIENT_CACHE", "1", 200},                 {"STATION_CLIENT_CACHE", "6000", 200},
        {"STATION_CLIENT_CACHE", "2", 2},                   {"STATION_CLIENT_MIN_IDLE_SECONDS", "0", 0},
        {"TURSO_TIMEOUT_MS", "500", 15.0},                  {"TURSO_TIMEOUT_MS", "2500", 2.5},
    };
    for (const auto& c : cases) {
        // Clears the four variables before one is set, so a value from the surrounding environment
        // cannot decide a case.
        ScopedEnv env{{"STATION_CLIENT_IDLE_SECONDS", std::nullopt},
                      {"STATION_CLIENT_CACHE", std::nullopt},
                      {"STATION_CLIENT_MIN_IDLE_SECONDS", std::nullopt},
                      {"TURSO_TIMEOUT_MS", std::nullopt}};
        env.set(c.name, c.value);
        auto s = read_station_db_settings();
        // Picks the field that belongs to the variable. The timeout is given in milliseconds and
        // kept in seconds, so 2500 is expected as 2.5.
        double got = std::string(c.name) == "STATION_CLIENT_IDLE_SECONDS" ? s.idle_s
                     : std::string(c.name) == "STATION_CLIENT_CACHE"      ? s.max_open
                     : std::string(c.name) == "TURSO_TIMEOUT_MS"          ? s.remote_timeout_s
                                                                          : s.min_idle_s;
        EXPECT_EQ(got, c.want) << c.name << "=" << c.value.value_or("<unset>");
    }
    ScopedEnv none{{"STATION_CLIENT_IDLE_SECONDS", std::nullopt},
                   {"STATION_CLIENT_CACHE", std::nullopt},
                   {"STATION_CLIENT_MIN_IDLE_SECONDS", std::nullopt},
                   {"TURSO_TIMEOUT_MS", std::nullopt}};
    auto d = read_station_db_settings();
    EXPECT_EQ(d.max_open, 200);
    EXPECT_EQ(d.min_idle_s, 60);
    EXPECT_EQ(d.remote_timeout_s, 15.0);
}

}  // namespace
}  // namespace canvass::store
