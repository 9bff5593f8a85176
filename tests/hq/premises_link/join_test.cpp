// Join requests, their status and the link, through the whole application on real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/crypto.h"
#include "hq/premises_link/join.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

constexpr const char* kRequests = "/api/v2/premises/requests";

TEST_F(PremisesTest, JoinRequestFieldsAreCleanedCheckedAndStored) {
    struct Case {
        std::string label;
        std::string body, content_type;
        int status;
        std::string error;
    };
    // Starts from a valid body and changes one field, so each refusal has a single cause. A null
    // removes the key instead of sending a null.
    auto with = [&](const char* key, Json value) {
        Json b = join_body();
        if (value.is_null()) b.erase(key);
        else b[key] = std::move(value);
        return b.dump();
    };
    const std::string json = "application/json";
    // A body that is missing, unreadable, of another type or JSON false counts as an empty object
    // and fails on the first required field. Other JSON that is not an object gets its own
    // message. The phone rule counts digits after cleaning and cutting: the text about the office
    // does hold seven, but they stand at characters 24 to 30 and the cut takes some of them.
    const std::vector<Case> cases = {
        {"no body", "", "", 400, "Required: the officer's full name."},
        {"not JSON", "{officer_name", json, 400, "Required: the officer's full name."},
        {"form body", "officer_name=A&officer_phone=1234567&station_code=X", "application/x-www-form-urlencoded", 400,
         "Required: the officer's full name."},
        {"JSON false", "false", json, 400, "Required: the officer's full name."},
        {"a list", "[1]", json, 400, "Send the request as a JSON object."},
        {"a number", "7", json, 400, "Send the request as a JSON object."},
        {"a text", "\"x\"", json, 400, "Send the request as a JSON object."},
        {"true", "true", json, 400, "Send the request as a JSON object."},
        {"blank name", with("officer_name", " \t "), json, 400, "Required: the officer's full name."},
        {"six digits", with("officer_phone", "12 34-56"), json, 400, "Required: a phone number the admin can reach you on."},
        {"digits past the cut", with("officer_phone", "Call me at the office: 1234567"), json, 400,
         "Required: a phone number the admin can reach you on."},
        {"no station", with("station_code", nullptr), json, 400, "Required: the polling station code."},
    };
    for (const auto& c : cases) {
        auto r = station.post_body(kRequests, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    // Checked before the first good request, so a row left by any refusal would show.
    EXPECT_EQ(count("premises_requests"), 0);

    // The station code is not looked up at this point: an unregistered one is stored as typed, for
    // the admin to judge.
    Json body = join_body("NOT-REGISTERED");
    // Name and computer name are made longer than their columns' limits of 80 and 60; they are
    // cut, not refused.
    body["officer_name"] = std::string(100, 'n');
    body["officer_phone"] = "  +254   7 1 2\t3456 ";
    body["computer_name"] = std::string(70, 'c');
    auto made = station.post(kRequests, body);
    ASSERT_EQ(made.status, 201) << made.body;
    const Json j = made.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["status"], "pending");
    const std::string tid = j["request_tid"];
    // "premreq", an underscore and 22 random characters make 30.
    EXPECT_EQ(tid.size(), 30u);
    EXPECT_TRUE(_TID(tid));
    EXPECT_EQ(j["request_secret"].get<std::string>().size(), 43u);
    const std::string words = j["read_back"];
    std::size_t n = 0;
    // Walks the words between the dashes. The last word has no dash after it, which sets the
    // position to npos and ends the loop after that word was counted.
    for (std::size_t at = 0; at != std::string::npos; ++n) {
        const auto dash = words.find('-', at);
        const auto word = words.substr(at, dash == std::string::npos ? std::string::npos : dash - at);
        EXPECT_NE(std::find(_WORDS.begin(), _WORDS.end(), word), _WORDS.end()) << word;
        at = dash == std::string::npos ? dash : dash + 1;
    }
    EXPECT_EQ(n, 3u);

    const auto row = request_row(tid);
    EXPECT_EQ(row["officer_name"], std::string(80, 'n'));
    EXPECT_EQ(row["officer_phone"], "+254 7 1 2 3456");
    EXPECT_EQ(row["computer_name"], std::string(60, 'c'));
    EXPECT_EQ(row["station_code"], "NOT-REGISTERED");
    // The secret is given out once, in the reply, and only its hash is kept.
    EXPECT_EQ(row["secret_hash"], core::sha256_hex(j["request_secret"].get<std::string>()));
    EXPECT_EQ(row["created_ip"], "127.0.0.1");
    EXPECT_EQ(row["status"], "pending");
}

TEST_F(PremisesTest, JoinRequestsAreThrottledPerAddress) {
    // The accepted asks fall at seconds 0 to 7, and the clock stands at 8 after the loop.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(station.post(kRequests, join_body()).status, 201);
        // Refused asks in between count for nothing.
        EXPECT_EQ(station.post(kRequests, Json{{"officer_name", "x"}}).status, 400);
        app.clock().advance(1);
    }
    for (int i = 0; i < 3; ++i) {
        auto r = station.post(kRequests, join_body());
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.error(), "Too many attempts from this connection. Try again later.");
    }
    // The limit is per address, so another connection is still let in.
    web::TestClient other(app.app());
    other.peer_addr = "10.1.2.3";
    EXPECT_EQ(other.post(kRequests, join_body()).status, 201);

    // 8 + 3591 is 3599, one second before the first ask leaves the window of an hour.
    app.clock().advance(3600 - 8 - 1);
    EXPECT_EQ(station.post(kRequests, join_body()).status, 429);
    app.clock().advance(1);  // the oldest admitted ask is 3600 s old
    EXPECT_EQ(station.post(kRequests, join_body()).status, 201);
    // Only one ask had aged out, so the one just accepted filled the limit again.
    EXPECT_EQ(station.post(kRequests, join_body()).status, 429);
    // Eight from the loop, one from the other address and one after the hour; the asks refused
    // with 429 stored nothing.
    EXPECT_EQ(count("premises_requests"), 10);
}

TEST_F(PremisesTest, PendingRequestsAreCappedAndARefusalWritesNothing) {
    ready(state());
    // The rows go in by SQL because the route would stop one address after eight. No status is
    // given, so they take the column's default, which counts as pending.
    pg().q("INSERT INTO premises_requests (request_tid, secret_hash, officer_name, officer_phone, read_back) "
           "SELECT 'premreq_' || g, 'h', 'n', 'p', 'r' FROM generate_series(1, 500) g");
    auto full = station.post(kRequests, join_body());
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.error(), "Requests are temporarily full. Contact headquarters.");
    EXPECT_EQ(count("premises_requests"), 500);

    // Only pending requests count towards the cap: rejecting one leaves 499, so one more is
    // accepted and the next is refused.
    pg().q("UPDATE premises_requests SET status = 'rejected' WHERE request_tid = 'premreq_7'");
    EXPECT_EQ(station.post(kRequests, join_body()).status, 201);
    EXPECT_EQ(station.post(kRequests, join_body()).status, 503);
    // The refused ask still used one of the address's eight.
    for (int i = 0; i < 5; ++i) station.post(kRequests, join_body());
    // Three asks above and five in the loop make eight. This one gets 429 and not 503, so the
    // throttle is asked before the cap.
    EXPECT_EQ(station.post(kRequests, join_body()).status, 429);
}

TEST_F(PremisesTest, StatusAnswersOnlyTheHolderOfTheSecret) {
    add_station("KE-001");
    const Joined j = join();
    auto pending = status_of(j);
    ASSERT_EQ(pending.status, 200) << pending.body;
    // The whole object is compared, so a pending answer that carried anything more would fail.
    EXPECT_EQ(pending.json(), (Json{{"request_tid", j.tid}, {"status", "pending"}, {"read_back", j.read_back}}));
    EXPECT_EQ(pending.hold.count(), 0);

    struct Case {
        std::string label, tid;
        web::HeaderList headers;
    };
    // All five cases give the same status, text and pause, so the answer does not tell whether a
    // request exists or only the secret was wrong.
    const std::vector<Case> refused = {
        {"wrong secret", j.tid, {{"X-Request-Secret", j.secret + "x"}}},
        {"no secret", j.tid, {}},
        {"empty secret", j.tid, {{"X-Request-Secret", ""}}},
        {"no such request", _tid("premreq"), {{"X-Request-Secret", j.secret}}},
        {"malformed identifier", "premreq_0", {{"X-Request-Secret", j.secret}}},
    };
    for (const auto& c : refused) {
        auto r = station.get("/api/v2/premises/requests/" + c.tid, c.headers);
        EXPECT_EQ(r.status, 404) << c.label;
        EXPECT_EQ(r.error(), "Request not found.") << c.label;
        EXPECT_EQ(r.hold, PAUSE) << c.label;
    }

    auto approved = approve(j.tid, {{"ttl_minutes", 10}});
    ASSERT_EQ(approved.status, 200) << approved.body;
    auto view = status_of(j).json();
    EXPECT_EQ(view["status"], "approved");
    // The holder sees when the code ends but is not given the code; the message says that it comes
    // from the admin.
    EXPECT_EQ(view["code_expires_at"], approved.json()["expires_at"]);
    EXPECT_EQ(view["message"], "Approved. The admin will give you a code. Enter it on this computer.");

    // Past its expiry the code lapses at the next read.
    app.clock().advance(10 * 60 + 1);
    // Read straight from the table: time alone does not change the row. The status request that
    // follows writes the lapse and clears the hash.
    EXPECT_EQ(request_row(j.tid)["status"], "approved");
    EXPECT_EQ(status_of(j).json(), (Json{{"request_tid", j.tid}, {"status", "expired"}, {"read_back", j.read_back}}));
    EXPECT_EQ(request_row(j.tid)["status"], "expired");
    EXPECT_TRUE(request_row(j.tid)["code_hash"].is_null());

    // An expired request can still be rejected. With no reason given, the holder sees an empty one
    // and not a missing field.
    EXPECT_EQ(admin.post("/api/v2/admin/premises/requests/" + j.tid + "/reject", Json::object()).status, 200);
    EXPECT_EQ(status_of(j).json(),
              (Json{{"request_tid", j.tid}, {"status", "rejected"}, {"read_back", j.read_back}, {"reason", ""}}));
}

TEST_F(PremisesTest, LinkRefusalsInTheirOrder) {
    const StationRow st = add_station("KE-001");
    const Joined j = join();

    // The state of the request is tested before the code, so a code sent too early does not count
    // as a wrong one.
    auto pending = link(j, "AAAAA-AAAAA");
    EXPECT_EQ(pending.status, 409);
    EXPECT_EQ(pending.error(), "Not approved yet. Wait for the admin.");
    EXPECT_EQ(pending.hold.count(), 0);

    const std::string code = approved_code(j.tid);
    // Wrong codes count down; a missing code is a wrong code.
    const std::vector<Json> wrong = {"AAAAA-AAAAA", nullptr, "", 12345};
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        auto r = wrong[i].is_null() ? station.post("/api/v2/premises/link",
                                                   Json{{"request_tid", j.tid}, {"request_secret", j.secret}})
                                    : link(j, wrong[i]);
        EXPECT_EQ(r.status, 403);
        // Five tries are allowed: the first wrong code, i = 0, leaves 4 and the fourth leaves 1.
        EXPECT_EQ(r.error(), "That code is not right. " + std::to_string(4 - i) + " tries left.");
        EXPECT_EQ(r.hold.count(), 0);
    }
    EXPECT_EQ(request_row(j.tid)["code_attempts"], 4);
    auto fifth = link(j, "BBBBB-BBBBB");
    EXPECT_EQ(fifth.status, 403);
    EXPECT_EQ(fifth.error(), "Too many wrong codes. The code was cancelled; ask the admin for a new one.");
    // The right code comes too late: the fifth wrong one cancelled it, and the answer is now the
    // same as for a code past its time.
    auto after = link(j, code);
    EXPECT_EQ(after.status, 410);
    EXPECT_EQ(after.error(), "The code has expired. Ask the admin to issue a new one.");

    // A new approval: the old code is dead and the count starts again.
    const std::string first = approved_code(j.tid);
    EXPECT_EQ(request_row(j.tid)["code_attempts"], 0);
    // Approving once more while a code is open replaces that code, so the first one now counts as
    // wrong.
    const std::string second = approved_code(j.tid);
    EXPECT_EQ(link(j, first).error(), "That code is not right. 4 tries left.");

    // A suspended station keeps the code; once active again the same code links.
    set_station_status(st.station_tid, "suspended");
    // The code is right, but the station's state stops the link before anything is written: the
    // request stays approved and no computer is made.
    auto suspended = link(j, second);
    EXPECT_EQ(suspended.status, 409);
    EXPECT_EQ(suspended.error(), "That polling station is not active. Tell headquarters.");
    EXPECT_EQ(request_row(j.tid)["status"], "approved");
    EXPECT_EQ(count("premises_computers"), 0);
    set_station_status(st.station_tid, "active");

    std::string typed = second;
    std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    // The code has five characters, a dash and five more. Dropping the dash at index 5, adding
    // spaces and using lower case shows that the typed form does not matter.
    auto linked = link(j, " " + typed.substr(0, 5) + " " + typed.substr(6) + " ");
    ASSERT_EQ(linked.status, 200) << linked.body;

    // Once the request is linked, even the code that linked it is refused, so one approval cannot
    // make a second computer.
    auto again = link(j, second);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "This request was already used. Ask the admin for a new one.");

    // Refusals of the secret pause; the link's own refusals answer at once.
    Joined forged = j;
    forged.secret = _secret();
    auto wrong_secret = link(forged, second);
    EXPECT_EQ(wrong_secret.status, 404);
    EXPECT_EQ(wrong_secret.hold, PAUSE);
    // A secret that is not a text is answered like a wrong one, even a list that holds the right
    // secret.
    for (const Json& bad : {Json(12), Json::array({j.secret}), Json(true)}) {
        auto r = station.post("/api/v2/premises/link", Json{{"request_tid", j.tid}, {"request_secret", bad}, {"code", second}});
        EXPECT_EQ(r.status, 404) << bad.dump();
    }

    const Joined r1 = join(), r2 = join();
    admin.post("/api/v2/admin/premises/requests/" + r1.tid + "/reject", Json{{"reason", "Wrong station"}});
    admin.post("/api/v2/admin/premises/requests/" + r2.tid + "/reject", Json::object());
    // A rejected request answers the same for any code; the reason is added only when the admin
    // gave one.
    EXPECT_EQ(link(r1, "x").error(), "This request was not approved: Wrong station");
    EXPECT_EQ(link(r1, "x").status, 403);
    EXPECT_EQ(link(r2, "x").error(), "This request was not approved.");
    EXPECT_EQ(station.post_body("/api/v2/premises/link", "[\"x\"]", "application/json").error(),
              "Send the request as a JSON object.");
}

TEST_F(PremisesTest, LinkingGivesAKeyKeptOnlyAsAHash) {
    // The campaigns table is written by hand below, so the platform's tables must be ready first.
    pg().platform_ready();
    pg().q("INSERT INTO campaigns (campaign_tid, name) VALUES ('campaign_a', 'Blue Wave')");
    // Capitals, an underscore and a dot in the code are there for the station address checked
    // further down.
    const StationRow st = add_station("KIB_01.North", "Kibra North", "campaign_a");
    add_station("KE-002");
    const Joined j = join("KIB_01.North");
    const std::string code = approved_code(j.tid);

    // Both settings are given with spaces and capitals, and the addresses below must come out
    // trimmed and in lower case.
    testing::ScopedEnv env2{{"APP_HOST", "  HQ.Example.ORG "}, {"STATION_DOMAIN", " Stations.Example "}};
    auto r = link(j, code);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json a = r.json();
    const std::string tid = a["computer_tid"], key = a["computer_key"];
    EXPECT_TRUE(_TID(tid));
    EXPECT_EQ(tid.size(), 31u);
    // The key is the identifier of 31 characters, a dot and a secret of 43. The identifier in
    // front names the row whose hash the secret is to be compared with.
    ASSERT_EQ(key.size(), 75u);
    EXPECT_EQ(key.substr(0, 32), tid + ".");
    EXPECT_EQ(a["station"], (Json{{"code", "KIB_01.North"}, {"name", "Kibra North"}}));
    EXPECT_EQ(a["campaign"], "Blue Wave");
    EXPECT_EQ(a["app_url"], "https://hq.example.org/");
    // An underscore or a dot in the station code becomes a dash, so the code makes one label of
    // the host name: "KIB_01.North" gives "kib-01-north".
    EXPECT_EQ(a["station_url"], "https://kib-01-north.stations.example/");
    EXPECT_EQ(a["ok"], true);

    const auto computer = *pg().q1("SELECT * FROM premises_computers WHERE computer_tid = $1", {tid});
    // Only the part after the dot is hashed, so the stored value cannot be turned back into a key.
    EXPECT_EQ(computer["token_hash"], core::sha256_hex(key.substr(32)));
    EXPECT_EQ(computer["station_tid"], st.station_tid);
    EXPECT_EQ(computer["request_tid"], j.tid);
    // Name and phone are copied from the join request, where the officer entered them.
    EXPECT_EQ(computer["name"], "Desk 1");
    EXPECT_EQ(computer["officer_phone"], "+254 712 345 678");
    EXPECT_EQ(computer["approved_by"], kAdminTid);
    EXPECT_EQ(computer["status"], "active");
    const auto row = request_row(j.tid);
    EXPECT_EQ(row["status"], "linked");
    // Linking clears the code's hash in the request and ties the request to the computer it made.
    EXPECT_TRUE(row["code_hash"].is_null());
    EXPECT_EQ(row["computer_tid"], tid);
    EXPECT_FALSE(row["linked_at"].is_null());

    // Without the settings there are no addresses; a station without a campaign names none.
    testing::ScopedEnv env3{{"APP_HOST", std::nullopt}, {"STATION_DOMAIN", std::nullopt}};
    const Joined k = join("KE-002");
    auto plain = link(k, approved_code(k.tid)).json();
    EXPECT_TRUE(plain["app_url"].is_null());
    EXPECT_TRUE(plain["station_url"].is_null());
    EXPECT_EQ(plain["campaign"], "");
}

TEST_F(PremisesTest, LinkCallsAreThrottledBeforeAnyLookup) {
    add_station("KE-001");
    const Joined j = join();
    // Thirty calls fill the limit for this address. The clock does not move, so they all carry the
    // same time.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(link(j, "x").status, 409);  // pending: answered at once
    // The longest life is asked for because the test goes on an hour later, when a code given 30
    // minutes would have lapsed.
    const std::string code = approved_code(j.tid, {{"ttl_minutes", 1440}});
    auto r = link(j, code);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.error(), "Too many attempts from this connection. Try again later.");
    // The refused call changed nothing, so the code can still be used.
    EXPECT_EQ(request_row(j.tid)["status"], "approved");
    // All thirty calls are now exactly 3600 s old and leave the window together.
    app.clock().advance(3600);
    EXPECT_EQ(link(j, code).status, 200);
}

TEST_F(PremisesTest, TwoRightCodesAtOnceMakeOneComputer) {
    add_station("KE-001");
    // A race may go either way on one run, so it is repeated with a fresh request each time.
    for (int round = 0; round < 5; ++round) {
        const Joined j = join();
        const std::string code = approved_code(j.tid);
        std::vector<int> statuses(2);
        std::vector<std::string> errors(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                web::TestClient c(app.app());
                // Every call has its own address: round 0 uses 0 and 1, round 4 uses 8 and 9. The
                // throttle therefore plays no part in the result.
                c.peer_addr = "10.0.0." + std::to_string(round * 2 + i);
                auto r = c.post("/api/v2/premises/link", Json{{"request_tid", j.tid}, {"request_secret", j.secret}, {"code", code}});
                statuses[i] = r.status;
                errors[i] = r.error();
            });
        for (auto& t : threads) t.join();
        // Either thread may win, so the statuses are sorted before the comparison. The errors are
        // not, which is why both places are searched for the message.
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
        // The loser's message depends on timing: it either read the request as approved and lost
        // at the write, or read it when it was already linked. Both are right answers.
        const bool just_used = errors[0] == "This code was just used." || errors[1] == "This code was just used.";
        const bool already = errors[0] == "This request was already used. Ask the admin for a new one." ||
                             errors[1] == "This request was already used. Ask the admin for a new one.";
        EXPECT_TRUE(just_used || already) << errors[0] << " / " << errors[1];
        // The statuses alone would not show a second row left behind by the loser, so the
        // computers are counted too.
        EXPECT_EQ(count("premises_computers WHERE request_tid = $1", {j.tid}), 1);
    }
}

TEST_F(PremisesTest, AFifthWrongCodeRacingARightOneNeverLeavesAComputerBesideAnExpiredRequest) {
    add_station("KE-001");
    for (int round = 0; round < 8; ++round) {
        const Joined j = join();
        const std::string code = approved_code(j.tid);
        // Four wrong tries are set by hand, so the single wrong code in the race is the fifth, the
        // one that cancels the code.
        pg().q("UPDATE premises_requests SET code_attempts = 4 WHERE request_tid = $1", {j.tid});
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                web::TestClient c(app.app());
                c.peer_addr = "10.9.0." + std::to_string(round * 2 + i);
                // Thread 0 sends the right code and thread 1 the wrong one. Their answers are not
                // looked at, because only the rows they leave matter here.
                c.post("/api/v2/premises/link", Json{{"request_tid", j.tid}, {"request_secret", j.secret},
                                                     {"code", i == 0 ? code : std::string("WRONG-CODE0")}});
            });
        for (auto& t : threads) t.join();
        const auto row = request_row(j.tid);
        const auto computers = count("premises_computers WHERE request_tid = $1", {j.tid});
        // Two endings are allowed. If the right code wins, the request is linked and has one
        // computer; if the wrong one wins, it is expired and has none. A computer beside an
        // expired request would mean that the link and the cancelling had each acted on a state
        // the other had already changed.
        if (row["status"] == "linked") EXPECT_EQ(computers, 1);
        else {
            EXPECT_EQ(row["status"], "expired");
            EXPECT_EQ(computers, 0);
        }
    }
}

}  // namespace
}  // namespace canvass::store::premises_link
