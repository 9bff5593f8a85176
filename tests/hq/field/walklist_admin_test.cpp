/*
 * Drives the admin's walklist writes (create, assign, note) through HTTP requests and then reads
 * station ABC's database directly, so both the answer and the stored rows are checked. Requests
 * name the station in the body or in the query string. The creation tests cover how loosely typed
 * JSON values become columns and which values are refused. The later tests first make one walklist
 * and then change its holder or its note; canvassers of other stations are looked up in
 * PostgreSQL, and the last test cuts that link.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "api_fixture.h"

namespace canvass::store::field {
namespace {

using web::Json;

struct WalklistAdmin : FieldApi {
    void SetUp() override {
        FieldApi::SetUp();
        as_admin();
    }
    web::TestResponse post(const std::string& path, const Json& body) { return client.post(path, body); }
    // The result is dereferenced unchecked, so this suits queries that yield a row whatever the
    // tables hold, such as COUNT(*).
    long n(const std::string& sql) { return db("ABC")->scalar(sql)->as_int(); }
    // The walklist must exist, since the row is dereferenced unchecked. The result is a copy taken
    // at that moment, so read it again after each request that may change it.
    Row wl(const std::string& tid) { return *db("ABC")->one("SELECT * FROM walklists WHERE walklist_tid = ?", {tid}); }
};

TEST_F(WalklistAdmin, CreationStoresTheWalklistDoorsAndVotersByTheValueRules) {
    auto r = post("/api/v2/walklists", {{"station", "ABC"}, {"name", "  Kibra North  "}});
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string plain = r.json()["walklist_tid"];
    EXPECT_TRUE(plain.starts_with("walklist_"));
    EXPECT_EQ(r.json()["doors"], 0);
    // With no optional field sent, each column shows its own default: the name is trimmed,
    // target_date is empty text, but the holder is NULL.
    Row w = wl(plain);
    EXPECT_EQ(w["name"].as_text(), "Kibra North");
    EXPECT_EQ(w["scope_level"].as_text(), "national");
    EXPECT_EQ(w["target_voters"].as_int(), 0);
    EXPECT_EQ(w["target_date"].as_text(), "");
    EXPECT_TRUE(w["assigned_to_tid"].is_null());
    EXPECT_EQ(w["total_doors"].as_int(), 0);

    // Values arrive in deliberately loose types: numbers as text ("12", "-1.29"), nulls for text,
    // a fractional age, and flags as text, number and boolean. The third door brings its own
    // address_tid, which must not be used.
    const Json body = {
        {"station", "ABC"},
        {"name", "Full"},
        {"walklist_tid", "walklist_mine"},
        {"campaign_tid", "campaign_x"},
        {"scope_level", "ward"},
        {"target_voters", "12"},
        {"addresses",
         {{{"street", "One"}, {"city", "Nbi"}, {"lat", "-1.29"}, {"state", nullptr}, {"voters", {{{"full_name", "A"}, {"age", 40.9}, {"is_priority", "false"}}, {{"full_name", "B"}, {"is_priority", 0}}}}},
          {{"street", nullptr}, {"city", "Nbi"}},
          {{"street", "Three"}, {"city", "Nbi"}, {"address_tid", "address_ignored"}, {"voters", {{{"full_name", "C"}, {"is_priority", true}, {"age", true}}}}}}},
    };
    r = post("/api/v2/walklists", body);
    ASSERT_EQ(r.status, 201) << r.body;
    // The walklist keeps the identifier it was sent, and doors is the length of the address list,
    // here 3.
    EXPECT_EQ(r.json(), (Json{{"walklist_tid", "walklist_mine"}, {"doors", 3}}));
    w = wl("walklist_mine");
    EXPECT_EQ(w["total_doors"].as_int(), 3);
    EXPECT_EQ(w["target_voters"].as_int(), 12);
    EXPECT_EQ(w["campaign_tid"].as_text(), "campaign_x");
    // An omitted ward_code is stored as NULL, unlike target_date above, which becomes empty text.
    EXPECT_TRUE(w["ward_code"].is_null());
    // Doors point at the walklist's integer id, not at its walklist_tid, hence w["id"].
    const auto doors = db("ABC")->query("SELECT * FROM addresses WHERE walklist_id = ? ORDER BY seq_num", {w["id"]});
    ASSERT_EQ(doors.size(), 3u);
    EXPECT_EQ(doors[0]["lat"].as_double(), -1.29);
    // The first door gave a latitude but no longitude; the missing coordinate is stored as 0.0,
    // not NULL.
    EXPECT_EQ(doors[0]["lng"].as_double(), 0.0);
    EXPECT_EQ(doors[0]["state"].as_text(), "");
    EXPECT_EQ(doors[1]["street"].as_text(), "");
    // seq_num counts from 1 in the order sent, so the door at index 2 has number 3.
    EXPECT_EQ(doors[2]["seq_num"].as_int(), 3);
    EXPECT_NE(doors[2]["address_tid"].as_text(), "address_ignored");
    // Ordering by voter id gives the order of insertion: A and B from the first door, then C from
    // the third. The second door has no voters.
    const auto voters = db("ABC")->query("SELECT v.* FROM voters v JOIN addresses a ON a.id = v.address_id WHERE a.walklist_id = ? ORDER BY v.id", {w["id"]});
    ASSERT_EQ(voters.size(), 3u);
    // The fraction is dropped, not rounded: 40.9 becomes 40.
    EXPECT_EQ(voters[0]["age"].as_int(), 40);
    EXPECT_EQ(voters[0]["is_priority"].as_int(), 1);  // any non-empty text
    EXPECT_EQ(voters[1]["is_priority"].as_int(), 0);
    EXPECT_EQ(voters[2]["is_priority"].as_int(), 1);
    // A JSON true is accepted where a whole number is expected and counts as 1.
    EXPECT_EQ(voters[2]["age"].as_int(), 1);
    // One queued change per walklist written.
    EXPECT_EQ(n("SELECT COUNT(*) FROM sync_outbox WHERE entity_type = 'walklist'"), 2);

    // The same identifier again: 409, nothing changes.
    const long before = n("SELECT COUNT(*) FROM addresses");
    r = post("/api/v2/walklists", body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "That walklist already exists.");
    EXPECT_EQ(n("SELECT COUNT(*) FROM addresses"), before);
}

// The cases share one database, and the tables are counted after the last one, so a row left
// behind by any of them fails the test.
TEST_F(WalklistAdmin, BadValuesAre400AndStoreNothing) {
    // A valid door placed ahead of a bad one: the refusal of the second door must also keep the
    // first from being stored.
    const Json door_ok = {{"street", "S"}, {"city", "C"}};
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // The large numbers probe the signed 64-bit range, whose top is 9223372036854775807. One more
    // than that is refused both as a JSON number (1 << 63) and as text, and so is ~0, which a
    // plain cast would turn into -1. 1e300 is whole but far too big. Nested values, such as a
    // voter's age, follow the same rule and name their own field in the error.
    const std::vector<Case> cases = {
        {{{"name", "   "}}, 400, "A walklist needs a name."},
        {{{"name", nullptr}}, 400, "A walklist needs a name."},
        {Json::object(), 400, "A walklist needs a name."},
        {{{"name", true}}, 400, "name must be text."},
        {{{"name", "x"}, {"target_voters", "12.5"}}, 400, "target_voters must be a whole number."},
        {{{"name", "x"}, {"target_voters", "many"}}, 400, "target_voters must be a whole number."},
        {{{"name", "x"}, {"target_voters", 1e300}}, 400, "target_voters must be a whole number."},
        {{{"name", "x"}, {"target_voters", std::uint64_t{1} << 63}}, 400, "target_voters must be a whole number."},
        {{{"name", "x"}, {"target_voters", ~std::uint64_t{0}}}, 400, "target_voters must be a whole number."},
        {{{"name", "x"}, {"target_voters", "9223372036854775808"}}, 400, "target_voters must be a whole number."},
        {{{"name", "x"}, {"addresses", {{{"street", "S"}, {"voters", {{{"age", ~std::uint64_t{0}}}}}}}}}, 400,
         "age must be a whole number."},
        {{{"name", "x"}, {"target_voters", Json::array({1})}}, 400, "target_voters must be a whole number."},
        {{{"name", "x"}, {"addresses", "door"}}, 400, "addresses must be a list of objects."},
        {{{"name", "x"}, {"addresses", {1, 2}}}, 400, "addresses must be a list of objects."},
        {{{"name", "x"}, {"addresses", {door_ok, {{"street", "S"}, {"lat", "north"}}}}}, 400, "lat must be a decimal number."},
        {{{"name", "x"}, {"addresses", {{{"street", "S"}, {"voters", {"Ann"}}}}}}, 400, "voters must be a list of objects."},
        {{{"name", "x"}, {"addresses", {{{"street", "S"}, {"voters", {{{"full_name", "A"}, {"age", "old"}}}}}}}}, 400,
         "age must be a whole number."},
        {{{"name", "x"}, {"ward_code", Json::object({{"a", 1}})}}, 400, "ward_code must be text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // The station goes in the query so that each body holds just the values under test.
        auto r = client.post("/api/v2/walklists?station=ABC", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.error(), c.error);
    }
    // Sent as raw text because the body is valid JSON but a list, which must be refused before any
    // field is read.
    auto r = client.post_body("/api/v2/walklists?station=ABC", "[1]", "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "Send the request as a JSON object.");
    // sync_outbox is counted too: a refused creation must not queue a change.
    for (const char* table : {"walklists", "addresses", "voters", "sync_outbox"}) EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

// The cases run in order against one walklist, and each expects the holder left by the steps
// before it. Moving or removing a case changes what the later ones should see.
TEST_F(WalklistAdmin, AssignAndNote) {
    ASSERT_EQ(post("/api/v2/walklists?station=ABC", {{"name", "W"}, {"walklist_tid", "walklist_w"}}).status, 201);
    // This canvasser is put in the platform's table under another station and not in ABC's
    // database. That is what separates the 409 for an outsider from the 404 for an identifier
    // known nowhere.
    platform.q("INSERT INTO field_canvassers (canvasser_tid, station_tid, username) VALUES ('canvasser_far', 'station_S', 'far')");
    const std::string outside =
        "outside_station: this canvasser belongs to another polling station. Their account lives in that station's "
        "database, so work can only be given to someone in the same station.";
    struct Case {
        std::string path;
        Json body;
        int status;
        std::string error;
        Json assigned;  // afterwards
    };
    // An unknown walklist is reported ahead of an unknown canvasser. Both an empty canvasser_tid
    // and a missing one take the walklist back, so jo is assigned again in between to make the
    // second clearing visible.
    const std::vector<Case> cases = {
        {"walklist_w/assign", {{"canvasser_tid", offy}}, 200, "", offy},  // switched off still assignable
        {"walklist_w/assign", {{"canvasser_tid", "canvasser_far"}}, 409, outside, offy},
        {"walklist_w/assign", {{"canvasser_tid", "canvasser_none"}}, 404, "Unknown canvasser", offy},
        {"walklist_nope/assign", {{"canvasser_tid", "canvasser_none"}}, 404, "Not found", offy},
        {"walklist_w/assign", {{"canvasser_tid", jo}}, 200, "", jo},
        {"walklist_w/assign", {{"canvasser_tid", ""}}, 200, "", nullptr},
        {"walklist_w/assign", {{"canvasser_tid", jo}}, 200, "", jo},
        {"walklist_w/assign", Json::object(), 200, "", nullptr},
        {"walklist_w/assign", Json::array({1}), 400, "Send the request as a JSON object.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.dump());
        auto r = client.post("/api/v2/walklists/" + c.path + "?station=ABC", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.error(), c.error);
        const Row w = wl("walklist_w");
        // NULL becomes JSON null while stored text stays text, so clearing the holder must write
        // NULL; an empty string in the column would fail here.
        EXPECT_EQ(w["assigned_to_tid"].is_null() ? Json(nullptr) : Json(w["assigned_to_tid"].as_text()), c.assigned);
    }
    // A canvasser may not write.
    as_canvasser();
    EXPECT_EQ(client.post("/api/v2/walklists/walklist_w/note", {{"note", "x"}}).status, 403);
    as_admin();
    // 500 characters over what is kept: the stored note is the first 2000.
    const std::string long_note(2500, 'n');
    // 2000 characters of two bytes each make 4000 bytes. The note must come back whole, which
    // shows that the limit counts characters and not bytes.
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";  // é
    EXPECT_EQ(post("/api/v2/walklists/walklist_w/note?station=ABC", {{"note", long_note}}).status, 200);
    EXPECT_EQ(wl("walklist_w")["note"].as_text(), long_note.substr(0, 2000));
    EXPECT_EQ(post("/api/v2/walklists/walklist_w/note?station=ABC", {{"note", wide}}).status, 200);
    EXPECT_EQ(wl("walklist_w")["note"].as_text(), wide);
    // A request without a note is accepted and empties the stored one.
    EXPECT_EQ(post("/api/v2/walklists/walklist_w/note?station=ABC", Json::object()).json(), (Json{{"ok", true}}));
    EXPECT_EQ(wl("walklist_w")["note"].as_text(), "");
    auto r = post("/api/v2/walklists/walklist_nope/note?station=ABC", {{"note", "x"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "Not found");
}

TEST_F(WalklistAdmin, AssigningAnOutsideCanvasserWhilePostgresIsDownIs503) {
    // The walklist is made while PostgreSQL still answers, so the cut affects the assignments
    // alone.
    ASSERT_EQ(post("/api/v2/walklists?station=ABC", {{"name", "W"}, {"walklist_tid", "walklist_w"}}).status, 201);
    relay.cut();
    // Station work goes on from the local registry copy; only the admin copy lookup needs PostgreSQL.
    EXPECT_EQ(post("/api/v2/walklists/walklist_w/assign?station=ABC", {{"canvasser_tid", jo}}).status, 200);
    // No row for canvasser_far was inserted in this test. With the lookup down the server cannot
    // tell an outsider from an unknown person, so it must answer 503 rather than 404 or 409.
    auto r = post("/api/v2/walklists/walklist_w/assign?station=ABC", {{"canvasser_tid", "canvasser_far"}});
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
    // The checks after the cut are EXPECTs, which do not leave the test when they fail, so the
    // link is restored even then.
    relay.restore();
}

}  // namespace
}  // namespace canvass::store::field
