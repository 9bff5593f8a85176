// A program folder with canvassing.db (starter tables, every migration run by the real start-up)
// and a few rows the campaign tests share: two campaigns, walklists, doors, voters, canvassers.
#pragma once
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/test_app.h"
#include "support/sessions.h"

namespace canvass::testing {

// Campaign 1 "North" and 2 "South"; canvassers 11 (campaign 1) and 12 (campaign 2); walklist 100
// (campaign 1, assigned to 11, 3 doors), 200 (campaign 2, assigned to 12, 1 door) and 300 (no
// campaign); addresses 1000-1002 on 100, 2000 on 200; voters 1..3 on 100 (one per door) and 21
// on 200.
inline void seed_campaigns(sql::Db& db) {
    db.execute_script(
        "INSERT INTO campaigns (id, name) VALUES (1, 'North'), (2, 'South');"
        "INSERT INTO canvassers (id, username, full_name, campaign_id, canvasser_tid) VALUES"
        " (11, 'amina', 'Amina', 1, 'canvasser_11'), (12, 'baraka', 'Baraka', 2, 'canvasser_12');"
        "INSERT INTO walklists (id, name, campaign_id, assigned_to, total_doors, walklist_tid) VALUES"
        " (100, 'North A', 1, 11, 3, 'walklist_100'), (200, 'South A', 2, 12, 1, 'walklist_200'),"
        " (300, 'Loose', NULL, NULL, 0, 'walklist_300');"
        "INSERT INTO addresses (id, walklist_id, seq_num, street, city, lat, lng) VALUES"
        " (1000, 100, 1, 'Moi Ave 1', 'Nairobi', -1.2864, 36.8172), (1001, 100, 2, 'Moi Ave 2', 'Nairobi', NULL, NULL),"
        " (1002, 100, 3, 'Moi Ave 3', 'Nairobi', NULL, NULL), (2000, 200, 1, 'Kenyatta Rd', 'Mombasa', NULL, NULL);"
        "INSERT INTO voters (id, address_id, full_name) VALUES"
        " (1, 1000, 'Achieng'), (2, 1001, 'Brian'), (3, 1002, 'Chebet'), (21, 2000, 'Dalmas');");
    db.commit();
}

class CampaignTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = app_.db();
        seed_campaigns(db);
    }
    web::TestClient& client() { return app_.client(); }
    void as_admin() { sign_in(client(), {.user_id = 1, .role = "admin"}); }
    void as_canvasser(std::int64_t id = 11, std::int64_t campaign = 1) {
        sign_in(client(), {.user_id = id, .role = "canvasser", .campaign_id = campaign});
    }
    void as_nobody() { client().clear_cookies(); }
    std::int64_t count(const std::string& sql) { return app_.db().scalar(sql).as_int(); }
    // A connection without foreign-key checks, for rows that point at rows a test does not need.
    sql::Db raw() { return sql::Db::open(app_.db_path(), {.busy_ms = 5000, .foreign_keys = false}); }
    // Seeded rows stand for records the sync already knows: written under the outbox's echo
    // guard they queue nothing, so they need no typed identifiers.
    void exec(const std::string& script) {
        auto db = raw();
        db.execute_script("UPDATE sync_control SET applying = 1;\n" + script +
                          "\n;UPDATE sync_control SET applying = 0;");
    }
    static void quiet(sql::Db& db, bool on) { db.execute("UPDATE sync_control SET applying = ?", {on ? 1 : 0}); }
    TestApp app_;
};

}  // namespace canvass::testing
