// The admins' review: request lists, approval after the phone call, rejection, the station list,
// computers and their revocation.
#include <gtest/gtest.h>

#include <thread>

#include "core/crypto.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

const std::string kAdmin = "/api/v2/admin/premises";

TEST_F(PremisesTest, AdminRoutesNeedAnAdmin) {
    web::TestClient nobody(app.app()), canvasser(app.app());
    testing::sign_in(canvasser, {.user_id = 3, .role = "canvasser"});
    // The identifiers in these paths belong to no row. A route that looked them up before checking
    // the caller would answer 404 instead of 401 or 403.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"GET", "/requests"},
        {"POST", "/requests/premreq_x/approve"},
        {"POST", "/requests/premreq_x/reject"},
        {"GET", "/stations"},
        {"GET", "/computers"},
        {"POST", "/computers/computer_x/revoke"},
        {"POST", "/install-codes"},
        {"GET", "/install-codes"},
        {"POST", "/install-codes/icode_x/revoke"},
    };
    for (const auto& [method, path] : calls) {
        // The same body and header go with each method, so the caller is the only thing that
        // differs between the two answers.
        auto a = nobody.request(method, kAdmin + path, "{}", {{"Content-Type", "application/json"}});
        EXPECT_EQ(a.status, 401) << path;
        EXPECT_EQ(a.error(), "Sign in required") << path;
        auto b = canvasser.request(method, kAdmin + path, "{}", {{"Content-Type", "application/json"}});
        EXPECT_EQ(b.status, 403) << path;
        EXPECT_EQ(b.error(), "Not allowed") << path;
    }
}

TEST_F(PremisesTest, RequestListsFilterByStatusAndMatchStationsByExactCode) {
    add_station("KE-001", "Alpha");
    const StationRow suspended = add_station("KE-009", "Nine");
    set_station_status(suspended.station_tid, "suspended");
    // The declarators run from left to right, so a is the oldest request and d the newest; the
    // order expected below rests on this.
    const Joined a = join("KE-001"), b = join("ke-001"), c = join("KE-009"), d = join("KE-001");
    // The typed "ke-001" matches no registered station, so the approval has to name one itself.
    approve(b.tid, {{"station_code", "KE-001"}});
    admin.post(kAdmin + "/requests/" + d.tid + "/reject", Json::object());

    // Keeps the order of the response, so each comparison below checks the sorting as well as the
    // filter.
    auto tids = [&](const std::string& query) {
        auto r = admin.get(kAdmin + "/requests" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        std::vector<std::string> out;
        for (const auto& row : r.json()) out.push_back(row["request_tid"]);
        return out;
    };
    // Newest first; open (the default) is pending and approved.
    EXPECT_EQ(tids(""), (std::vector<std::string>{c.tid, b.tid, a.tid}));
    EXPECT_EQ(tids("?status=open"), tids(""));
    EXPECT_EQ(tids("?status=all"), (std::vector<std::string>{d.tid, c.tid, b.tid, a.tid}));
    EXPECT_EQ(tids("?status=approved"), (std::vector<std::string>{b.tid}));
    EXPECT_EQ(tids("?status=rejected"), (std::vector<std::string>{d.tid}));
    // A known status with no requests is an empty list with 200, unlike an unknown status, which
    // is refused.
    EXPECT_TRUE(tids("?status=linked").empty());
    // An empty value is refused and not read as the default, and letter case counts.
    for (const char* bad : {"?status=", "?status=Open", "?status=pending'--"}) {
        auto r = admin.get(kAdmin + "/requests" + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.error(), "Bad status") << bad;
    }

    const Json all = admin.get(kAdmin + "/requests?status=all").json();
    std::map<std::string, Json> by_tid;
    for (const auto& row : all) by_tid[row["request_tid"]] = row;
    EXPECT_EQ(by_tid[a.tid]["station_match"], (Json{{"code", "KE-001"}, {"name", "Alpha"}, {"status", "active"}}));
    // The request was approved for KE-001 and still has no match, because the match compares the
    // code the officer typed and not the station the admin chose.
    EXPECT_TRUE(by_tid[b.tid]["station_match"].is_null());  // differs only in letter case
    EXPECT_EQ(by_tid[c.tid]["station_match"]["status"], "suspended");

    // Exactly the admin's columns, times in UTC, no hash and no address.
    Json row = by_tid[b.tid];
    // Iterating a Json object gives its keys in alphabetical order, so the expected columns are
    // sorted before the comparison. A column added to the answer but not to the list fails here.
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    std::vector<std::string> want = _REQ_COLS;
    want.push_back("station_match");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("+00:00")) << row["created_at"];
    EXPECT_TRUE(row["code_expires_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(row["decided_by"], kAdminTid);
    EXPECT_EQ(row["code_attempts"], 0);
    EXPECT_TRUE(row["linked_at"].is_null());
}

// Runs from refusals that must leave a request pending, through unknown identifiers and the
// lifetime rules, to an approval that moves the request to another station and one by an admin
// without an identifier.
TEST_F(PremisesTest, ApprovalEdgeCases) {
    const StationRow alpha = add_station("KE-001", "Alpha");
    const StationRow beta = add_station("KE-002", "Beta");
    const StationRow nine = add_station("KE-009", "Nine");
    set_station_status(nine.station_tid, "suspended");

    struct Case {
        std::string label;
        // What the officer's computer sent when it asked to join. The body below is what the admin
        // sends to approve, and where that names no station this code decides it.
        std::string typed_code;
        Json body;
        int status;
        std::string error;
    };
    // Like the reset's confirmation, this one must be a JSON true. The codes NOPE and KE-009 part
    // two cases: an unregistered station is a bad choice with 400, a suspended one a conflict with
    // 409.
    const std::vector<Case> refusals = {
        {"confirmation 1", "KE-001", {{"read_back_confirmed", 1}}, 400,
         "Confirm you phoned the officer and they read out the matching words."},
        {"confirmation text", "KE-001", {{"read_back_confirmed", "true"}}, 400,
         "Confirm you phoned the officer and they read out the matching words."},
        {"no confirmation", "KE-001", Json::object(), 400,
         "Confirm you phoned the officer and they read out the matching words."},
        {"unregistered", "NOPE", {{"read_back_confirmed", true}}, 400,
         "Choose a registered polling station for this computer."},
        {"suspended", "KE-009", {{"read_back_confirmed", true}}, 409, "That polling station is suspended."},
        {"a list body", "KE-001", Json::array({1}), 400, "Send the request as a JSON object."},
    };
    // Each case joins with a request of its own, so one refusal cannot colour the next.
    for (const auto& c : refusals) {
        const Joined j = join(c.typed_code);
        auto r = admin.post(kAdmin + "/requests/" + j.tid + "/approve", c.body);
        EXPECT_EQ(r.status, c.status) << c.label << " " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.label;
        EXPECT_EQ(request_row(j.tid)["status"], "pending") << c.label;
    }
    // The first identifier is written by hand and the second comes from the generator. Neither has
    // a row, and the answer is the same for both.
    for (const std::string& tid : {std::string("premreq_0"), _tid("premreq")}) {
        auto r = approve(tid);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.error(), "Unknown request");
    }

    // Lifetimes; blanks as station code mean the typed one; another registered code wins.
    struct Ttl {
        // A null value means the field is left out of the body and not sent as null.
        Json value;
        std::int64_t minutes;
    };
    // Lifetimes are held between 5 and 1440 minutes, so 2000 becomes 1440 and -10 becomes 5. The
    // number 0 counts as not given and yields 30, but the text "0" is read as zero and raised to
    // 5. 12.9 is cut to 12, while the texts "12.9" and "abc" are not whole numbers and fall back
    // to 30. True ends at the lower bound too.
    const std::vector<Ttl> ttls = {{nullptr, 30}, {0, 30},     {"0", 5},     {2000, 1440}, {-10, 5},
                                   {12.9, 12},    {"12.9", 30}, {"abc", 30}, {true, 5}};
    web::TestClient second(app.app());
    int n = 0;
    for (const auto& t : ttls) {
        second.peer_addr = "10.0.0." + std::to_string(++n);
        auto made = second.post("/api/v2/premises/requests", join_body("KE-001"));
        ASSERT_EQ(made.status, 201) << made.body;
        const std::string tid = made.json()["request_tid"];
        // The note carries blanks at both ends and a line break in the middle; it is expected back
        // as "Called her", with each run of white space made one space.
        Json body{{"read_back_confirmed", true}, {"station_code", "   "}, {"note", " Called \n her "}};
        if (!t.value.is_null()) body["ttl_minutes"] = t.value;
        // The expiry is compared exactly, so this reading of the application's clock must give the
        // same time as the one the approval takes. For 12.9 the expected expiry is this time plus
        // 720 seconds.
        const double before = app.clock().now();
        auto r = admin.post(kAdmin + "/requests/" + tid + "/approve", body);
        ASSERT_EQ(r.status, 200) << t.value.dump() << " " << r.body;
        const Json a = r.json();
        EXPECT_EQ(a["ttl_minutes"], t.minutes) << t.value.dump();
        EXPECT_EQ(a["expires_at"], _iso(before + static_cast<double>(t.minutes) * 60)) << t.value.dump();
        EXPECT_EQ(a["station"], (Json{{"code", "KE-001"}, {"name", "Alpha"}}));
        const std::string code = a["code"];
        // Two groups of five characters with a dash between them.
        ASSERT_EQ(code.size(), 11u);
        EXPECT_EQ(code[5], '-');
        for (std::size_t i = 0; i < code.size(); ++i)
            if (i != 5) {
                EXPECT_NE(_CODE_ALPHA.find(code[i]), std::string_view::npos) << code;
            }
        const auto row = request_row(tid);
        // The hash covers the request's identifier, a colon and the ten characters without the
        // dash. Tying the identifier in means one code gives different hashes under two requests,
        // and the link step has to build the same text to match it.
        EXPECT_EQ(row["code_hash"], core::sha256_hex(tid + ":" + code.substr(0, 5) + code.substr(6)));
        EXPECT_EQ(row["station_tid"], alpha.station_tid);
        EXPECT_EQ(row["verified_note"], "Called her");
        EXPECT_EQ(row["decided_by"], kAdminTid);
        EXPECT_EQ(row["station_code"], "KE-001");
    }

    const Joined other = join("KE-001");
    // The admin's choice wins over the typed KE-001 and decides station_tid, but the row's
    // station_code keeps what the officer typed.
    auto moved = approve(other.tid, {{"station_code", "KE-002"}});
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(moved.json()["station"], (Json{{"code", "KE-002"}, {"name", "Beta"}}));
    EXPECT_EQ(request_row(other.tid)["station_tid"], beta.station_tid);
    EXPECT_EQ(request_row(other.tid)["station_code"], "KE-001");

    // An approval without the v2 admin identifier stores none.
    web::TestClient old_admin(app.app());
    // This session has a user number and no admin_tid. The approval goes through, and decided_by
    // stays null instead of borrowing the number.
    testing::sign_in(old_admin, {.user_id = 1, .role = "admin"});
    const Joined j = join("KE-001");
    EXPECT_EQ(old_admin.post(kAdmin + "/requests/" + j.tid + "/approve", Json{{"read_back_confirmed", true}}).status, 200);
    EXPECT_TRUE(request_row(j.tid)["decided_by"].is_null());
}

TEST_F(PremisesTest, DecisionsFollowTheRequestsStates) {
    add_station("KE-001");
    // An expired request (five wrong codes) is approved again with a fresh code.
    const Joined j = join();
    // The returned code is dropped on purpose of the step: only the wrong ones are tried against
    // this request before it expires.
    approved_code(j.tid);
    for (int i = 0; i < 5; ++i) link(j, "WRONG");
    EXPECT_EQ(request_row(j.tid)["status"], "expired");
    const std::string fresh = approved_code(j.tid);
    EXPECT_EQ(request_row(j.tid)["status"], "approved");
    // The count starts again with the new code; carried over, the five spent attempts would leave
    // the fresh code dead on arrival.
    EXPECT_EQ(request_row(j.tid)["code_attempts"], 0);

    // Rejecting an approved request kills its code; rejecting again replaces the reason.
    const Joined k = join();
    const std::string code = approved_code(k.tid);
    EXPECT_EQ(admin.post(kAdmin + "/requests/" + k.tid + "/reject", Json{{"reason", " Wrong\tdesk "}}).status, 200);
    EXPECT_TRUE(request_row(k.tid)["code_hash"].is_null());
    EXPECT_EQ(request_row(k.tid)["reject_reason"], "Wrong desk");
    // Rejection clears the hash and leaves the expiry in place, so a filled code_expires_at does
    // not mean that a code can still be used.
    EXPECT_FALSE(request_row(k.tid)["code_expires_at"].is_null());
    // This is the code that was valid until the rejection, now refused with 403.
    EXPECT_EQ(link(k, code).status, 403);
    // A rejection needs no body. The missing reason is stored as an empty text over "Wrong desk",
    // so the earlier reason is lost.
    EXPECT_EQ(admin.post_body(kAdmin + "/requests/" + k.tid + "/reject", "", "").status, 200);
    EXPECT_EQ(request_row(k.tid)["reject_reason"], "");
    // Unlike an expired request, a rejected one cannot be approved again.
    auto reapprove = approve(k.tid);
    EXPECT_EQ(reapprove.status, 409);
    EXPECT_EQ(reapprove.error(), "This request was rejected. The officer must ask again.");

    // Linked is final for both.
    ASSERT_EQ(link(j, fresh).status, 200);
    auto a = approve(j.tid);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.error(), "This computer is already connected.");
    auto r = admin.post(kAdmin + "/requests/" + j.tid + "/reject", Json{{"reason", "x"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "Already connected. Revoke the computer instead.");
    EXPECT_EQ(request_row(j.tid)["status"], "linked");
}

// A link and a new approval compete for one approved request. Approving issues a new code and
// linking uses up the old one, so exactly one of them may succeed.
TEST_F(PremisesTest, AnApprovalRacingALinkNeverUndoesIt) {
    add_station("KE-001");
    // Several rounds give the threads a chance to meet in both orders; the test accepts either
    // winner.
    for (int round = 0; round < 6; ++round) {
        const Joined j = join();
        const std::string code = approved_code(j.tid);
        // Each variable is written by one thread and read only after both joins, so no lock is
        // needed.
        int approve_status = 0, link_status = 0;
        std::thread t1([&] {
            // Each thread has its own client, so no session or peer address is shared between
            // them.
            web::TestClient c(app.app());
            testing::sign_in(c, {.user_id = 1, .role = "admin", .admin_tid = kAdminTid});
            approve_status = c.post(kAdmin + "/requests/" + j.tid + "/approve", Json{{"read_back_confirmed", true}}).status;
        });
        std::thread t2([&] {
            web::TestClient c(app.app());
            c.peer_addr = "10.7.0." + std::to_string(round);
            link_status = c.post("/api/v2/premises/link",
                                 Json{{"request_tid", j.tid}, {"request_secret", j.secret}, {"code", code}})
                              .status;
        });
        t1.join();
        t2.join();
        const auto row = request_row(j.tid);
        if (link_status == 200) {
            EXPECT_EQ(row["status"], "linked");
            EXPECT_TRUE(row["code_hash"].is_null());
            // The approval came first (its new code beat the link) or answered 409 after it.
            EXPECT_EQ(approve_status, 409);
        } else {
            EXPECT_EQ(approve_status, 200);
            EXPECT_EQ(row["status"], "approved");
            // The link that lost must not leave a computer behind for a request that is only
            // approved.
            EXPECT_EQ(count("premises_computers WHERE request_tid = $1", {j.tid}), 0);
        }
    }
}

TEST_F(PremisesTest, ComputersAreListedAndRevokedOnce) {
    add_station("KE-001", "Alpha");
    const Joined j = join();
    auto linked = link(j, approved_code(j.tid));
    ASSERT_EQ(linked.status, 200);
    const std::string tid = linked.json()["computer_tid"];

    auto list = admin.get(kAdmin + "/computers").json();
    ASSERT_EQ(list.size(), 1u);
    // Comparing the complete set of keys means that a new column, a key hash for instance, cannot
    // slip into the list unnoticed.
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"computer_tid", "created_at", "last_ip", "last_seen_at", "name",
                                              "officer_name", "officer_phone", "received_total", "revoked_at",
                                              "station_code", "station_name", "status"}));
    EXPECT_EQ(list[0]["station_name"], "Alpha");
    EXPECT_EQ(list[0]["received_total"], 0);

    EXPECT_EQ(admin.post_body(kAdmin + "/computers/" + tid + "/revoke", "", "").status, 200);
    // The first entry is the computer revoked just above. A second revocation, an unknown
    // identifier and a malformed one get the same 404.
    for (const std::string& again : {tid, std::string("computer_nothing"), std::string("x'; --")}) {
        auto r = admin.post_body(kAdmin + "/computers/" + again + "/revoke", "", "");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.error(), "No such active computer.");
    }
    list = admin.get(kAdmin + "/computers").json();
    // A revoked computer stays in the list with its status and time; it is not deleted.
    EXPECT_EQ(list[0]["status"], "revoked");
    EXPECT_TRUE(list[0]["revoked_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(pg().q1("SELECT revoked_by FROM premises_computers")->at("revoked_by"), kAdminTid);
    // Revoking acts on the computer only. Its request stays linked, which is a final state, so the
    // request cannot be approved again.
    EXPECT_EQ(request_row(j.tid)["status"], "linked");
}

TEST_F(PremisesTest, TheStationListShowsActiveStationsByName) {
    // Added in the opposite order to the one expected, so the list cannot be passing on insertion
    // order. "Mid" would stand between the other two if suspended stations were not left out.
    add_station("KE-002", "Zeta");
    add_station("KE-001", "Alpha");
    const StationRow off = add_station("KE-003", "Mid");
    set_station_status(off.station_tid, "suspended");
    EXPECT_EQ(admin.get(kAdmin + "/stations").json(),
              Json::parse(R"([{"code": "KE-001", "name": "Alpha"}, {"code": "KE-002", "name": "Zeta"}])"));
}

}  // namespace
}  // namespace canvass::store::premises_link
