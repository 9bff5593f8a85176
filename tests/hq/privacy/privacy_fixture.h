// The whole application through the real start-up on PostgreSQL (behind a relay that a test can
// cut), with doors, voters and results seeded in the local station ABC and an admin signed in.
#pragma once
#include <gtest/gtest.h>

#include "hq/field/api_fixture.h"

namespace canvass::store::privacy {

using Json = nlohmann::json;

struct Privacy : field::FieldApi {
    void SetUp() override {
        FieldApi::SetUp();
        as_admin();
    }
    // "admin", "canvasser", or anything else for nobody.
    void sign_in_as(const std::string& who) {
        if (who == "admin")
            as_admin();
        else if (who == "canvasser")
            as_canvasser();
        else
            testing::set_session(client, Json::object());
    }
    // Ids of the rows made.
    std::int64_t walklist(StationDB& d, const std::string& tid, const std::string& name) {
        return d.execute("INSERT INTO walklists (walklist_tid, name) VALUES (?, ?)", {tid, name}).lastrowid.value();
    }
    std::int64_t door(StationDB& d, std::int64_t walklist_id, const std::string& street, double lat = -1.28,
                      double lng = 36.8) {
        static int n = 0;
        return d.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city, state, zip, lat, lng) "
                         "VALUES (?, ?, 1, ?, 'Nairobi', 'NRB', '00100', ?, ?)",
                         {"address_" + std::to_string(++n), walklist_id, street, lat, lng})
            .lastrowid.value();
    }
    std::int64_t voter(StationDB& d, const std::string& tid, std::int64_t door_id, const std::string& name, int age = 40,
                       int priority = 1) {
        return d.execute("INSERT INTO voters (voter_tid, address_id, full_name, age, is_priority) VALUES (?, ?, ?, ?, ?)",
                         {tid, door_id, name, age, priority})
            .lastrowid.value();
    }
    void result(StationDB& d, const std::string& tid, std::int64_t voter_id, std::int64_t walklist_id,
                const std::string& canvasser, const std::optional<std::string>& notes, const std::string& at) {
        d.execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result, notes, "
                  "canvassed_at) VALUES (?, ?, ?, ?, 'Supporter', ?, ?)",
                  {tid, voter_id, walklist_id, canvasser, notes, at});
    }
    // One row of the admin copy for a result of `voter` in `station`.
    void copied(const std::string& result_tid, const std::string& station, const std::string& voter) {
        platform.q("INSERT INTO field_results (result_tid, station_tid, voter_tid, voter_name, street, notes, result, "
                   "lat, lng, canvassed_at) VALUES ($1, $2, $3, 'Amina Bakari', 'Moi Avenue 1', 'dog', 'Supporter', "
                   "-1.28, 36.8, '2026-11-01 08:00:00')",
                   {result_tid, station, voter});
    }
    web::TestResponse post(const std::string& path, const Json& body) { return client.post(path, body); }
    static std::string text(const std::optional<sql::Value>& v) { return v && !v->is_null() ? v->as_text() : "null"; }
};

}  // namespace canvass::store::privacy
