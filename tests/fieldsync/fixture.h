// A loaded application with a few field records, for the outbox tests.
#pragma once
#include <string>

#include "fieldsync/sync.h"
#include "sql/db.h"
#include "support/test_app.h"

namespace canvass::fieldsync::testing_support {

// An application whose start-up ran (outbox tables and triggers in place) plus one campaign,
// canvasser 1, walklist 1 with one door and voter 1. Their outbox rows are cleared so each
// test starts with an empty queue.
struct Field {
    canvass::testing::TestApp app;
    sql::Db db;

    explicit Field(canvass::testing::TestApp::Env env = {}, bool workers = false)
        : app(canvass::testing::TestApp::Options{.env = std::move(env), .workers = workers}), db(app.db()) {
        db.execute("INSERT INTO campaigns(id, name) VALUES (1, 'Nairobi Central')");
        db.execute("INSERT INTO canvassers(id, username, full_name, campaign_id, canvasser_tid) "
                   "VALUES (1, 'wanjiru', 'Wanjiru K', 1, 'canvasser_A')");
        db.execute("INSERT INTO walklists(id, name, campaign_id, assigned_to, total_doors, distance_miles, walklist_tid) "
                   "VALUES (1, 'Kilimani 1', 1, 1, 1, 1.0, 'walklist_A')");
        db.execute("INSERT INTO addresses(id, walklist_id, seq_num, street, city, lat, lng) "
                   "VALUES (1, 1, 1, 'Moi Avenue', 'Westlands', -1.28, 36.82)");
        db.execute("INSERT INTO voters(id, address_id, full_name, voter_tid) VALUES (1, 1, 'Achieng O', 'voter_A')");
        db.execute("DELETE FROM sync_outbox");
        db.commit();
    }

    FieldSync& fs() { return app.context().state<FieldSync>(); }

    void knock(int id, const std::string& tid, const std::string& at, const std::string& result = "Not Home") {
        db.execute("INSERT INTO canvass_results(id, voter_id, walklist_id, canvasser_id, result, canvassed_at, result_tid) "
                   "VALUES (?, 1, 1, 1, ?, ?, ?)",
                   {id, result, at, tid});
        db.commit();
    }
    std::int64_t count(const std::string& where = "1") {
        return db.scalar("SELECT COUNT(*) FROM sync_outbox WHERE " + where).as_int();
    }
};

}  // namespace canvass::fieldsync::testing_support
