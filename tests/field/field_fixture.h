// A started application with a small canvassing.db for the field API tests: one campaign, two
// canvassers, a walklist of one door with three voters, and a second walklist scoped to a ward.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include "runtime/local_db.h"
#include "support/test_app.h"
#include "support/sessions.h"
#include "web/test_client.h"

namespace canvass::testing {

// Base of the field API tests. A derived class with its own SetUp must call this one first, or its
// requests meet a database without these rows.
class FieldApp : public ::testing::Test {
protected:
    TestApp app_;

    void SetUp() override {
        auto db = runtime::get_worker_db(app_.db_path());
        // Parents go in before the rows that name them. Canvasser 7 has walklist 1 with voters 1
        // to 3 behind address 1; canvasser 8 has walklist 2 with voter 4, and the UPDATE gives
        // only that list a ward scope. Passwords are stored as plain text.
        db.execute_script(
            "INSERT INTO campaigns(id,name) VALUES(1,'Westlands');"
            "INSERT INTO canvassers(id,username,pass,full_name,campaign_id,canvasser_tid) VALUES"
            " (7,'amina','pw','Amina',1,'canvasser_7tid'),(8,'brian','pw','Brian',1,'canvasser_8tid');"
            "INSERT INTO walklists(id,name,campaign_id,assigned_to,walklist_tid) VALUES"
            " (1,'Route A',1,7,'walklist_1tid'),(2,'Ward route',1,8,'walklist_2tid');"
            "UPDATE walklists SET scope_level='ward', county_code='001', constituency_code='001',"
            " ward_code='0001' WHERE id=2;"
            "INSERT INTO addresses(id,walklist_id,seq_num,street) VALUES(1,1,1,'Moi Avenue'),(2,2,1,'Kenyatta');"
            "INSERT INTO voters(id,address_id,full_name) VALUES(1,1,'Wanjiru'),(2,1,'Otieno'),(3,1,'Kamau'),"
            " (4,2,'Njeri');");
        db.close();
    }

    web::TestClient& client() { return app_.client(); }
    static void session(web::TestClient& c, const web::Json& data) { set_session(c, data); }
    // The session names campaign 1 whatever id is passed, which suits the seeded canvassers 7 and
    // 8.
    static void as_canvasser(web::TestClient& c, std::int64_t id) {
        sign_in(c, {.user_id = id, .role = "canvasser", .campaign_id = 1});
    }
    static void as_admin(web::TestClient& c) { sign_in(c, {.user_id = 1, .role = "admin"}); }

    // The query must yield a single whole number, such as a count(*).
    std::int64_t count(const std::string& sql) { return app_.db().scalar(sql).as_int(); }
};

}  // namespace canvass::testing
