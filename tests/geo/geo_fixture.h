// A loaded application with a campaign, two canvassers (7 and 8) and helpers that put
// walklists, doors, knocks and breadcrumbs straight into its canvassing.db.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "identity/typed_id.h"
#include "runtime/local_db.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::geo {

// Degrees of latitude in one kilometre along a meridian.
inline constexpr double kDegPerKm = 1.0 / 111.1950802335329;

// Base for tests that call the API and inspect the database behind it. Requests go through the
// client of t, while rows are written and read over the separate connection db on the same file. A
// helper that writes through db therefore commits before it returns: until then a request would
// not see the row and could be blocked by the open write.
class GeoApi : public ::testing::Test {
protected:
    void SetUp() override {
        db.execute("INSERT INTO campaigns(id, name) VALUES (1, 'Westlands')");
        for (auto [id, name] : {std::pair{7, "Amina"}, std::pair{8, "Baraka"}}) {
            db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) "
                       "VALUES (?, ?, ?, 1, ?)",
                       {id, "c" + std::to_string(id), name, identity::new_canvasser_id()});
        }
        db.commit();
    }
    void session(const web::Json& data) { testing::set_session(client(), data); }
    // The id is JSON rather than an int, so a test can also put a value of another type into the
    // session.
    void as_canvasser(const web::Json& id = 7) { session({{"user_id", id}, {"role", "canvasser"}}); }
    void as_admin() { session({{"user_id", 1}, {"role", "admin"}}); }

    // Sets no assignee and no totals; those columns keep their defaults.
    std::int64_t walklist(const std::string& name = "Route A") {
        const auto id = db.execute("INSERT INTO walklists(name, campaign_id, walklist_tid) VALUES (?, 1, ?)",
                                   {name, identity::new_walklist_id()})
                            .lastrowid;
        db.commit();
        return id;
    }
    // A door with one voter; returns the door id.
    std::int64_t door(std::int64_t wl, std::optional<double> lat, std::optional<double> lng, int seq = 0) {
        const auto id = db.execute("INSERT INTO addresses(walklist_id, seq_num, street, city, lat, lng) "
                                   "VALUES (?, ?, 'Moi Avenue', 'Nairobi', ?, ?)",
                                   {wl, seq, lat, lng})
                            .lastrowid;
        db.execute("INSERT INTO voters(address_id) VALUES (?)", {id});
        db.commit();
        return id;
    }
    // A knock at the door's first voter.
    void knock(std::int64_t door_id, std::int64_t wl, const std::string& at = "2026-05-01 09:00:00",
               const std::string& result = "Not Home", int cv = 7) {
        // MIN without GROUP BY yields one row even when nothing matches, so a door without voters
        // would give a NULL voter_id. The walklist comes from the argument, not from the door, so
        // the two may differ.
        db.execute("INSERT INTO canvass_results(voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                   "SELECT MIN(id), ?, ?, ?, ?, ? FROM voters WHERE address_id = ?",
                   {wl, cv, result, at, identity::new_result_id(), door_id});
        db.commit();
    }
    void crumb(int cv, std::optional<std::int64_t> wl, double lat, double lng, const std::string& at,
               double accuracy = 5.0) {
        f.breadcrumb(cv, wl, lat, lng, at, accuracy);
    }
    std::int64_t count(const std::string& sql) { return db.scalar(sql).as_int(); }

    web::TestClient& client() { return t.client(); }

    // Declaration order matters: f and db are built from the path held by t, and are destroyed
    // before it.
    testing::TestApp t;
    testing::Fixture f{t.db_path()};
    sql::Db db = runtime::get_db(t.db_path());
};

}  // namespace canvass::geo
