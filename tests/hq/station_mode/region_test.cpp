// My Region in station mode: the caller's codes, checked and locked once he has results.
#include <gtest/gtest.h>

#include <thread>

#include "station_mode_fixture.h"

namespace canvass::store::station_mode {
namespace {

// Drives the caller's own region record over HTTP and compares the answers with the row kept in
// the station's database. Each test signs in before its first put; result_for adds recorded work
// directly in the database, which is what turns a complete region from freely changeable into one
// refused with 409. The stored row is the witness that a refusal wrote nothing. The codes that
// pass come from the fixture's reference list, where ward 1441 belongs to constituency 288 and
// that to county 047.
struct Region : StationMode {
    // Selects updated_at and both region stamps beside the codes, so comparing two snapshots also
    // catches a write that stored the same codes again.
    Json row(const std::string& tid) {
        return db("ABC")
            ->one("SELECT county_code, constituency_code, ward_code, region_set_at, region_locked_at, updated_at "
                  "FROM canvassers WHERE canvasser_tid = ?",
                  {tid})
            ->to_json();
    }
    // Builds the chain a result hangs on, from walklist to door to voter, and then the result
    // itself. The walklist, voter and result ids derive from tid, so call it once per canvasser: a
    // second call would repeat all three.
    void result_for(const std::string& tid) {
        auto d = db("ABC");
        const auto w = walklist(*d, "walklist_r" + tid, "R", tid);
        const auto v = voter(*d, door(*d, w, 1, -1.28, 36.8), "voter_r" + tid);
        d->execute("INSERT INTO canvass_results (result_tid, voter_id, walklist_id, canvasser_tid, result) "
                   "VALUES (?, ?, ?, ?, 'Supporter')",
                   {"result_r" + tid, v, w, tid});
    }
    web::TestResponse put(const Json& body) { return client.put("/api/canvasser/region", body); }
    // Untidy on purpose: the padded county and the numeric constituency make every accepted put a
    // check of the clean-up too.
    const Json good{{"county_code", " 047 "}, {"constituency_code", 288}, {"ward_code", "1441"}};
};

TEST_F(Region, ReadChangeAndRefusals) {
    ASSERT_EQ(sign_in("jo").status, 200);
    // A new account of a station that has a ward holds no codes; an older row holding empty
    // texts for them reads the same.
    const Json unset{{"county_code", nullptr}, {"constituency_code", nullptr}, {"ward_code", nullptr},
                     {"names", {{"county", nullptr}, {"constituency", nullptr}, {"ward", nullptr}}},
                     {"complete", false}, {"locked", false}, {"set_at", nullptr}, {"required", "scoped"}};
    auto r = client.get("/api/canvasser/region");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), unset);
    EXPECT_TRUE(row(jo)["ward_code"].is_null());
    no_secret(r);
    db("ABC")->execute("UPDATE canvassers SET county_code = '', constituency_code = '', ward_code = '' WHERE canvasser_tid = ?",
                       {ann});
    ASSERT_EQ(sign_in("ann").status, 200);
    EXPECT_EQ(client.get("/api/canvasser/region").json(), unset);
    // Back to jo, because the client holds one session and the row compared below is jo's.
    ASSERT_EQ(sign_in("jo").status, 200);

    const Json before = row(jo);
    struct Bad {
        Json body;
        int status;
        std::string error, code;
    };
    // The last two cases rule out loose matching: 1441x must not pass for its leading digits, and
    // 47 must not pass for 047. The null body is answered like a form with a code left out.
    for (const auto& c : {Bad{{{"county_code", "047"}, {"constituency_code", "288"}}, 400,
                              "Choose a county, a constituency and a ward", "region_incomplete"},
                          Bad{Json(nullptr), 400, "Choose a county, a constituency and a ward", "region_incomplete"},
                          Bad{{{"county_code", "047"}, {"constituency_code", "288"}, {"ward_code", "9999"}}, 400,
                              "that ward is not in that constituency", "region_invalid"},
                          Bad{{{"county_code", "047"}, {"constituency_code", "288"}, {"ward_code", "1441x"}}, 400,
                              "that ward is not in that constituency", "region_invalid"},
                          Bad{{{"county_code", "47"}, {"constituency_code", "288"}, {"ward_code", "1441"}}, 400,
                              "unknown county", "region_invalid"}}) {
        r = put(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json(), (Json{{"error", c.error}, {"code", c.code}})) << c.body;
        EXPECT_EQ(row(jo), before) << c.body;
    }

    // Trimmed, a number as its text; without results any number of changes, never locked.
    for (int i = 0; i < 2; ++i) {
        // The second pass sends codes that are already stored, so a complete region by itself must
        // not cause a refusal.
        r = put(good);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json a = r.json();
        EXPECT_EQ(a["county_code"], "047");
        EXPECT_EQ(a["constituency_code"], "288");
        EXPECT_EQ(a["names"], (Json{{"county", "Nairobi"}, {"constituency", "Westlands"}, {"ward", "Parklands"}}));
        EXPECT_TRUE(a["complete"]);
        EXPECT_FALSE(a["locked"]);
        EXPECT_EQ(a["set_at"], row(jo)["region_set_at"]);
        EXPECT_FALSE(a["set_at"].is_null());
    }
    EXPECT_TRUE(row(jo)["region_locked_at"].is_null());

    // A stamp without results locks nothing, and stays.
    db("ABC")->execute("UPDATE canvassers SET region_locked_at = '2026-01-01 00:00:00' WHERE canvasser_tid = ?", {jo});
    r = put(good);
    ASSERT_EQ(r.status, 200) << r.body;
    // The flag in the answer follows the stamp already in the row, although the put itself was
    // accepted.
    EXPECT_TRUE(r.json()["locked"]);
    EXPECT_EQ(row(jo)["region_locked_at"], "2026-01-01 00:00:00");

    // Results and a complete region: refused, even with the same codes, nothing changed.
    result_for(jo);
    // Taken after the result is inserted, so it is exactly the state that both refused puts meet.
    const Json locked = row(jo);
    r = put(good);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json(), (Json{{"error", "Your region is locked because you have already recorded results. Ask an "
                                        "admin to change it."},
                              {"code", "region_locked"}}));
    EXPECT_EQ(row(jo), locked);
    // A locked region is refused as locked also for codes the reference list does not chain:
    // fixing the codes would only meet the lock next.
    r = put({{"county_code", "047"}, {"constituency_code", "288"}, {"ward_code", "9999"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json()["code"], "region_locked");
    EXPECT_EQ(row(jo), locked);
}

// The account of ann starts without codes, so her result does not block the first put. That put
// fills the region and stamps the lock in one go; the second finds results and a complete region
// together and gets 409.
TEST_F(Region, ResultsWithAnIncompleteRegionCompleteItOnce) {
    ASSERT_EQ(sign_in("ann").status, 200);
    result_for(ann);
    auto r = put(good);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.json()["locked"]);
    EXPECT_FALSE(row(ann)["region_locked_at"].is_null());
    EXPECT_EQ(put(good).status, 409);
}

TEST_F(Region, EmptyReferenceListTakesAnyCodes) {
    auto ref = app.db();
    ref.execute("DELETE FROM regions");
    // Until the commit, the delete is visible to this connection only.
    ref.commit();
    ASSERT_EQ(sign_in("jo").status, 200);
    // With no reference rows there is no chain to check, so X, Y and Z are stored as sent, and
    // there is nothing to take names from.
    const auto r = put({{"county_code", "X"}, {"constituency_code", "Y"}, {"ward_code", "Z"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["names"], (Json{{"county", nullptr}, {"constituency", nullptr}, {"ward", nullptr}}));
    EXPECT_EQ(row(jo)["ward_code"], "Z");
}

// The result exists before either thread starts and the region is still incomplete, so just one
// put may complete it. Which thread wins is open, hence min and max: 200 with 409 passes in either
// order, while 200 twice would mean that both changes got through.
TEST_F(Region, TwoRacingChangesAfterResultsOneWins) {
    ASSERT_EQ(sign_in("jo").status, 200);
    result_for(jo);
    // Each thread writes its own element and both are read only after the joins, so no lock is
    // needed.
    int statuses[2] = {0, 0};
    {
        std::thread a([&] { statuses[0] = put(good).status; });
        std::thread b([&] { statuses[1] = put(good).status; });
        a.join();
        b.join();
    }
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
}

}  // namespace
}  // namespace canvass::store::station_mode
