// The whole application through the real start-up on a fresh PostgreSQL database behind a relay
// (the field API v2's fixture: stations ABC and suspended SUS as local files, an admin), plus a
// station with region codes and a campaign, and helpers for the registration routes.
#pragma once
#include <gtest/gtest.h>

#include "hq/field/api_fixture.h"
#include "hq/registrations/registrations.h"

namespace canvass::store {

using web::Json;

struct Registrations : field::FieldApi {
    void SetUp() override {
        FieldApi::SetUp();
        platform.q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_1', 'One')");
        const std::string url = "file:" + (reg.data_dir() / "station_K.db").string();
        platform.q("INSERT INTO polling_stations (station_tid, code, name, county_code, constituency_code, ward_code, "
                   "campaign_tid, status, storage, db_url, created_at) VALUES ('station_K', 'KIB', 'Kibera', "
                   "'047', '274', '1370', 'campaign_1', 'active', 'local', $1, '2026-03-01 08:15:30+00')",
                   {url});
    }

    static Json form(const std::string& name, const std::string& station = "ABC", const std::string& password = "pw1234") {
        return Json{{"station", station}, {"full_name", name}, {"password", password}};
    }
    web::TestResponse apply(const Json& body) { return client.post("/api/v2/register", body); }
    // Applies and returns the new registration's identifier (the test fails on any other answer).
    std::string applied(const Json& body) {
        const auto r = apply(body);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.json().value("registration_tid", "");
    }
    web::TestResponse status_of(const std::string& tid) {
        return client.get("/api/v2/register/status?registration_tid=" + tid);
    }
    web::TestResponse approve(const std::string& tid, const Json& body = Json::object()) {
        return client.post("/api/v2/registrations/" + tid + "/approve", body);
    }
    web::TestResponse reject(const std::string& tid, const Json& body = Json::object()) {
        return client.post("/api/v2/registrations/" + tid + "/reject", body);
    }
    web::TestResponse sign_in(const std::string& station, const std::string& username, const std::string& password) {
        return client.post("/api/v2/login", Json{{"station", station}, {"username", username}, {"password", password}});
    }
    sql::PgRow stored(const std::string& tid) {
        auto row = platform.q1("SELECT * FROM registrations WHERE registration_tid = $1", {tid});
        EXPECT_TRUE(row) << tid;
        return row.value_or(sql::PgRow::object());
    }
    long rows() { return platform.q1("SELECT count(*) AS n FROM registrations")->at("n").get<long>(); }
    long accounts(const std::string& code) {
        return db(code)->scalar("SELECT COUNT(*) FROM canvassers")->as_int();
    }
    // A registration written straight into the table, with a hash of `password`.
    void seed(const std::string& tid, const std::string& username, const std::string& station,
              const std::string& status = "pending", const std::string& password = "regpw1") {
        platform.q("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code, status, "
                   "canvasser_tid) VALUES ($1, $2, $3, 'Seeded', $4, $5, $6)",
                   {tid, username, field::hash_password(password), station, status, "canvasser_of_" + tid});
    }
};

}  // namespace canvass::store
