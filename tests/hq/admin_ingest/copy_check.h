// What the field tables must hold once a station's copy has caught up, whatever happened on the
// way: every result once, at the station's version unless a version with a later device time
// was copied first (the copy keeps the later one); every walklist with its current figures;
// every track point once; nothing of the station left unstamped.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "sql/pg.h"
#include "hq/admin_ingest/writers.h"
#include "platform/stations/station_db.h"

namespace canvass::store::admin_ingest {

// One version of a knock as the station held it at some moment.
struct Version {
    std::string result, at;
    bool operator<(const Version& o) const { return std::tie(result, at) < std::tie(o.result, o.at); }
};
using History = std::map<std::string, std::set<Version>>;  // result_tid -> every version written

inline void expect_copy_caught_up(StationDB& d, sql::PgConnection& pg, const std::string& station_tid,
                                  const History& history) {
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM sync_outbox WHERE admin_synced_at IS NULL")->as_int(), 0);
    const sql::PgParams tid{station_tid};

    const auto results = d.query("SELECT result_tid, result, canvassed_at FROM canvass_results");
    EXPECT_EQ(pg.one("SELECT COUNT(*) AS n FROM field_results WHERE station_tid = $1", tid)->at("n"),
              static_cast<std::int64_t>(results.size()));
    for (const auto& r : results) {
        const std::string key = r["result_tid"].as_text();
        const auto copy = pg.one("SELECT result, canvassed_at FROM field_results WHERE result_tid = $1 AND station_tid = $2",
                                 {key, station_tid});
        ASSERT_TRUE(copy) << key;
        const Version now{r["result"].as_text(), r["canvassed_at"].as_text()};
        const Version got{copy->at("result").get<std::string>(), copy->at("canvassed_at").get<std::string>()};
        if (got.at <= now.at) {
            EXPECT_TRUE(got.result == now.result && got.at == now.at) << key << " holds " << got.result << " " << got.at;
        } else {
            const auto it = history.find(key);
            EXPECT_TRUE(it != history.end() && it->second.count(got))
                << key << " holds a version never written: " << got.result << " " << got.at;
        }
    }

    const auto lists = d.query(_WALKLIST_SQL);
    EXPECT_EQ(pg.one("SELECT COUNT(*) AS n FROM field_walklists WHERE station_tid = $1", tid)->at("n"),
              static_cast<std::int64_t>(lists.size()));
    for (const auto& w : lists) {
        const std::string key = w["walklist_tid"].as_text();
        const auto copy = pg.one(
            "SELECT name, note, assigned_to_tid, completed_doors, last_knock_at FROM field_walklists "
            "WHERE walklist_tid = $1 AND station_tid = $2",
            {key, station_tid});
        ASSERT_TRUE(copy) << key;
        EXPECT_EQ(copy->at("name"), w["name"].as_text()) << key;
        EXPECT_EQ(copy->at("note"), w["note"].opt_text().value_or("")) << key;
        EXPECT_EQ(copy->at("assigned_to_tid").is_null() ? "" : copy->at("assigned_to_tid").get<std::string>(),
                  w["assigned_to_tid"].opt_text().value_or(""))
            << key;
        EXPECT_EQ(copy->at("completed_doors"), w["completed_doors"].as_int()) << key;
        EXPECT_EQ(copy->at("last_knock_at").is_null() ? "" : copy->at("last_knock_at").get<std::string>(),
                  w["last_knock_at"].opt_text().value_or(""))
            << key;
    }

    const auto points = d.scalar("SELECT COUNT(DISTINCT canvasser_tid || '@' || recorded_at) FROM track_points")->as_int();
    const auto copied = pg.one(
        "SELECT COUNT(*) AS n, COUNT(DISTINCT (canvasser_tid, recorded_at)) AS k FROM field_track_points "
        "WHERE station_tid = $1",
        tid);
    EXPECT_EQ(copied->at("n"), points);
    EXPECT_EQ(copied->at("k"), points);

    const auto canvassers = d.scalar("SELECT COUNT(*) FROM canvassers")->as_int();
    EXPECT_EQ(pg.one("SELECT COUNT(*) AS n FROM field_canvassers WHERE station_tid = $1", tid)->at("n"), canvassers);
}

}  // namespace canvass::store::admin_ingest
