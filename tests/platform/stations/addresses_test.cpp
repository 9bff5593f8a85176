/*
 * Checks how a station's database address is accepted and how the database behind it is made
 * ready. The address tests work on text alone: one runs pasted URLs through the validator under
 * different allowed-host settings, the other looks at the parts the splitter returns. The probe
 * test uses a real SQLite file in a temporary folder, and reads back through its own handle what
 * each probe wrote.
 */
#include <gtest/gtest.h>

#include "core/url.h"
#include "station_fixture.h"
#include "platform/database/schema_version.h"
#include "platform/stations/addresses.h"
#include "support/scoped_env.h"

namespace canvass::store {
namespace {

using testing::ScopedEnv;

TEST(StationUrl, PastedAddressesAreCheckedAndStoredByTheTable) {
    const std::string bad_parse = "That doesn't look like a valid database URL (expected libsql://your-db.turso.io).";
    const std::string bad_scheme = "Database URL must start with libsql:// or https://";
    const std::string bad_host = "Only Turso databases (*.turso.io) are supported.";
    struct Case {
        const char* allowed;
        const char* raw;
        std::string want;  // the stored form, or the refusal
        bool ok;
    };
    const Case cases[] = {
        {"", "  libsql://st-1.turso.io/path?q=1#f \n", "libsql://st-1.turso.io", true},
        {"", "LIBSQL://St-1.Turso.IO", "libsql://St-1.Turso.IO", true},
        {"", "https://user:pw@st-1.turso.io:8443/x", "https://user:pw@st-1.turso.io:8443", true},
        {"", "wss://st-1.turso.io", "wss://st-1.turso.io", true},
        {"", "", bad_scheme, false},
        {"", "http://st-1.turso.io", bad_scheme, false},
        {"", "file:/tmp/x.db", bad_scheme, false},
        {"", "libsql:st-1.turso.io", bad_scheme, false},
        {"", "libsql://turso.io", bad_host, false},
        {"", "libsql://evil.example.com", bad_host, false},
        {"", "libsql://st-1.turso.io.evil.com", bad_host, false},
        {"", "libsql://[::1", bad_parse, false},
        {"", "libsql://[nothex]:80", bad_parse, false},
        {"turso.io", "libsql://turso.io", "libsql://turso.io", true},
        {" DB.Example.COM , other.local ", "https://db.example.com", "https://db.example.com", true},
        {" DB.Example.COM , other.local ", "libsql://Other.Local:8080", "libsql://Other.Local:8080", true},
        {"a.local,,b.local", "libsql://x.local", bad_host, false},
        {"::1", "libsql://[::1]:8080", "libsql://[::1]:8080", true},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"TURSO_ALLOWED_HOSTS", std::string(c.allowed)}};
        try {
            auto got = validate_turso_url(c.raw);
            EXPECT_TRUE(c.ok) << c.raw << " accepted as " << got;
            if (c.ok) {
                EXPECT_EQ(got, c.want) << c.raw;
            }
        } catch (const InvalidStationUrl& e) {
            EXPECT_FALSE(c.ok) << c.raw << ": " << e.what();
            if (!c.ok) {
                EXPECT_EQ(e.what(), c.want) << c.raw;
            }
        }
    }
}

TEST(StationUrl, SplitterKeepsTheAuthorityAsWritten) {
    auto p = core::split_url("LibSQL://u:p@[FE80::1]:8080/a?b#c");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "libsql");
    EXPECT_EQ(p->authority, "u:p@[FE80::1]:8080");
    EXPECT_EQ(p->userinfo, "u:p");
    EXPECT_EQ(p->host, "fe80::1");
    EXPECT_EQ(p->port, "8080");
    EXPECT_EQ(p->rest, "/a?b#c");
    auto q = core::split_url("ht\ttps://Host\n.example");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->host, "host.example");
    EXPECT_FALSE(core::split_url("https://a]b"));
}

TEST(StationProbe, MigratesALocalFileOnceAndRefusesANewerOne) {
    testing::TempDir tmp("probe");
    const std::string url = "file:" + (tmp / "a/b/st.db").string();
    probe(url, std::nullopt);
    StationDB db(std::make_unique<LocalBackend>(url), url, "check");
    EXPECT_EQ(db.scalar("SELECT value FROM meta WHERE key = 'triggers_version'")->as_text(), "3");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")->as_int(), 5);
    probe(url, std::nullopt);  // a second probe changes nothing
    EXPECT_EQ(db.scalar("SELECT count(*) FROM meta")->as_int(), 1);

    // Versions 9 and 5 are both above the 3 that the first probe stored. The refusal must come
    // before any write, so the 9 has to survive.
    db.execute("INSERT INTO meta VALUES ('schema_compat_floor', '5')");
    db.execute("UPDATE meta SET value = '9' WHERE key = 'triggers_version'");
    EXPECT_THROW(probe(url, std::nullopt), SchemaTooNewError);
    EXPECT_EQ(db.scalar("SELECT value FROM meta WHERE key = 'triggers_version'")->as_text(), "9");
}

}  // namespace
}  // namespace canvass::store
