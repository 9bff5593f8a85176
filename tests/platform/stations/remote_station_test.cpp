// The probe and the cache over a database behind the loopback pipeline server.
#include <gtest/gtest.h>

#include <mutex>

#include "fakes/fake_pipeline.h"
#include "sql/db.h"
#include "platform/stations/addresses.h"
#include "platform/stations/station_cache.h"
#include "platform/stations/station_schema.h"
#include "support/error_of.h"
#include "support/fake_clock.h"
#include "support/pg_database.h"
#include "support/temp_dir.h"

namespace canvass::store {
namespace {

using testing::error_of;
using testing::FakeClock;
using testing::FakePipeline;
using testing::PipelineFault;
using testing::TempDir;

// Lists the names of the file's schema objects and then its meta rows. Both queries are ordered,
// so an unchanged database gives equal text and two snapshots can be compared directly.
std::string schema_of(const std::filesystem::path& file) {
    auto db = sql::Db::open(file);
    std::string out;
    for (const auto& row : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
        out += row["type"].as_text() + " " + row["name"].as_text() + "\n";
    for (const auto& row : db.query("SELECT key, value FROM meta ORDER BY key"))
        out += row["key"].as_text() + "=" + row["value"].as_text() + "\n";
    return out;
}

TEST(RemoteProbe, GivesAnEmptyDatabaseTheSchemaOnceAndNamesRefusals) {
    TempDir dir("remote-probe");
    FakePipeline fake({.db = dir / "st.db", .token = "good", .forbidden_token = "other-db"});
    const std::string url = "libsql://127.0.0.1:" + std::to_string(fake.port());

    probe(url, "good");
    const auto first = schema_of(dir / "st.db");
    EXPECT_NE(first.find("table walklists"), std::string::npos);
    EXPECT_NE(first.find("triggers_version=" + std::to_string(TRIGGERS_VERSION)), std::string::npos) << first;
    // The newline ends the name, so a trigger whose name merely begins with the expected one does
    // not count as found.
    for (const auto& name : TRIGGER_NAMES) EXPECT_NE(first.find("trigger " + name + "\n"), std::string::npos) << name;
    // Probing a database that already has the schema must succeed and leave the snapshot equal to
    // the first.
    probe(url, "good");
    EXPECT_EQ(schema_of(dir / "st.db"), first);

    // An unknown token, one the server forbids and no token at all end in the same message, so a
    // caller cannot tell them apart by the text.
    EXPECT_EQ(error_of([&] { probe(url, "wrong"); }), "Turso rejected this database's token");
    EXPECT_EQ(error_of([&] { probe(url, "other-db"); }), "Turso rejected this database's token");
    EXPECT_EQ(error_of([&] { probe(url, std::nullopt); }), "Turso rejected this database's token");
    const std::string closed = "libsql://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    // Here the connection itself fails, before any token could be judged, and that surfaces as
    // StationUnavailable.
    EXPECT_THROW(probe(closed, "good"), StationUnavailable);

    // A database a newer version has upgraded is refused at the probe, untouched.
    {
        // The inner scope closes this handle before the next probe reaches the same file through
        // the server.
        auto db = sql::Db::open(dir / "st.db");
        db.execute("INSERT OR REPLACE INTO meta VALUES ('schema_compat_floor', '99')");
        // The missing index is a tripwire: if the probe ran its schema steps before checking the
        // floor of 99, the index would come back and the later snapshot would differ from
        // `before`.
        db.execute("DROP INDEX IF EXISTS " + INDEXES.front().first);
        db.commit();
    }
    const auto before = schema_of(dir / "st.db");
    const auto refusal = error_of([&] { probe(url, "good"); });
    EXPECT_NE(refusal.find("This station database"), std::string::npos) << refusal;
    EXPECT_EQ(schema_of(dir / "st.db"), before);
}

// Members are destroyed in reverse order, so the cache pointer goes before the mutex and lines its
// log callback reaches through `this`, and the server goes before its folder.
struct RemoteCache {
    TempDir dir{"remote-cache"};
    FakePipeline fake{{.db = dir / "st.db", .token = "tok"}};
    FakeClock clock;
    std::mutex mu;
    std::vector<std::string> lines;
    std::shared_ptr<StationCache> cache;

    RemoteCache() {
        StationDbSettings settings;
        settings.remote_timeout_s = 3.0;
        // The empty factory leaves the choice of back end to the cache, which lets the test check
        // that a libsql URL yields the kind "turso".
        cache = std::make_shared<StationCache>(clock, settings, StationCache::BackendFactory{}, [this](const std::string& l) {
            std::lock_guard lock(mu);
            lines.push_back(l);
        });
    }
    StationConn conn() const { return {"ST-R", "libsql://127.0.0.1:" + std::to_string(fake.port()), "tok"}; }
    std::vector<std::string> log() {
        std::lock_guard lock(mu);
        return lines;
    }
};

TEST(RemoteCache, OpensOverThePipelineAndATimeOutEvictsWithOneLine) {
    RemoteCache f;
    auto db = f.cache->get_station_db(f.conn());
    EXPECT_EQ(db->kind(), "turso");
    EXPECT_EQ(f.cache->get_station_db(f.conn()), db);
    db->execute("INSERT INTO canvassers (canvasser_tid, username, pass_hash) VALUES (?, ?, ?)", {"CV-1", "achieng", "x"});
    EXPECT_EQ(db->scalar("SELECT count(*) FROM canvassers"), sql::Value(1));

    // Answers are now held back for 6 s, twice the 3 s limit, so the next statement runs into the
    // time-out.
    f.fake.fault_always(PipelineFault{.delay = std::chrono::milliseconds(6000)});
    EXPECT_THROW(db->execute("SELECT 1"), StationUnavailable);
    EXPECT_THROW(db->execute("SELECT 1"), StationUnavailable);  // within 30 seconds: no second line
    EXPECT_EQ(f.cache->stats(), (nlohmann::json{{"open", 0}, {"max", 200}}));
    EXPECT_EQ(f.log(), (std::vector<std::string>{"[stations] 127.0.0.1 did not answer within 3s (station ST-R); its "
                                                 "connection is being reset."}));

    // While it stays silent, opening fails without an entry; once it answers, it opens again.
    EXPECT_THROW(f.cache->get_station_db(f.conn()), StationUnavailable);
    EXPECT_EQ(f.cache->stats()["open"], 0);
    f.fake.clear_faults();
    auto again = f.cache->get_station_db(f.conn());
    // The test still holds the evicted `db`, so its address cannot be reused and a different
    // pointer proves a new object.
    EXPECT_NE(again, db);
    // The row written before the time-out is still counted: eviction drops the connection, not the
    // data.
    EXPECT_EQ(again->scalar("SELECT count(*) FROM canvassers"), sql::Value(1));
    for (const auto& line : f.log()) EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

}  // namespace
}  // namespace canvass::store
