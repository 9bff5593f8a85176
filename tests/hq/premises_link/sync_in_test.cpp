// A linked computer on its key: recognising it, the push of a sync batch into the admin copy,
// and the pull and acknowledgement of commands, through the whole application on real
// PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "core/timefmt.h"
#include "support/tcp_relay.h"
#include "web/server.h"
#include "premises_fixture.h"

namespace canvass::store::premises_link {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One wording for a missing, malformed, unknown or wrong key, so the answer does not tell which
// part was at fault.
constexpr const char* kNotRecognised = "This computer is not recognised.";

// Builds a complete batch in which the tests vary four lists. The installs list stays empty and
// batch_id is a fixed value that the push is expected to send back.
Json batch_of(Json canvassers, Json walklists, Json results, Json tracks) {
    return Json{{"canvassers", std::move(canvassers)},
                {"walklists", std::move(walklists)},
                {"results", std::move(results)},
                {"track_points", std::move(tracks)},
                {"installs", Json::array()},
                {"device_id", "dev-1"},
                {"batch_id", "batch_0123456789abcdef01234567"}};
}

// A valid result whose name has a double space and whose notes have a line break, so that a stored
// row shows whether the text was tidied. A null time leaves device_recorded_at out altogether,
// which is how the tests send a result without a time.
Json result_entry(const std::string& tid, const Json& at, const std::string& result = "supporter") {
    Json e{{"result_tid", tid},     {"canvasser_tid", "cv-1"},           {"walklist_tid", "wl-1"},
           {"voter_tid", "voter-1"}, {"voter_name", "Jane  Wanjiru"},   {"address", "Moi Avenue, Nairobi"},
           {"lat", -1.2833},         {"lng", 36.8167},                  {"result", result},
           {"notes", "Call\nback"},  {"install_tid", "install-1"}};
    if (!at.is_null()) e["device_recorded_at"] = at;
    return e;
}

// The time is taken as any text; several tests pass a short label such as "t1" and use it to find
// the row again.
Json track_entry(const std::string& canvasser, const std::string& at) {
    return Json{{"canvasser_tid", canvasser}, {"walklist_tid", "wl-1"}, {"lat", -1.28}, {"lng", 36.81},
                {"accuracy_m", 8.5},          {"speed_ms", 1.25},      {"recorded_at", at}};
}

// Each test starts with KE-001 and one computer linked to it, whose key goes with the requests.
// Tests that need a rival computer or station add it themselves.
struct SyncTest : PremisesTest {
    StationRow st;
    Computer pc;
    void SetUp() override {
        PremisesTest::SetUp();
        st = add_station("KE-001");
        pc = linked_computer("KE-001");
    }

    Json accepted(const web::TestResponse& r) { return r.json()["accepted"]; }
    // The expected "accepted" object in the order canvassers, walklists, results, track points.
    // These are numbers of entries taken, which can be higher than the numbers of rows written.
    Json counts(int c, int w, int r, int t) {
        return Json{{"canvassers", c}, {"walklists", w}, {"results", r}, {"track_points", t}};
    }
    // Empty when no row has this identifier, so a test can also assert that a result was not
    // stored.
    std::optional<sql::PgRow> result_row(const std::string& tid) {
        return pg().q1("SELECT * FROM field_results WHERE result_tid = $1", {tid});
    }
    // The sum over the four tables a batch writes to; zero therefore means that none of them holds
    // a row.
    std::int64_t field_rows() {
        return count("field_results") + count("field_walklists") + count("field_canvassers") +
               count("field_track_points");
    }
    // `n` queued commands for the computer, created a second apart (the first is the oldest).
    std::vector<std::string> queue(const Computer& c, int n, const std::string& kind = "set_password") {
        std::vector<std::string> tids;
        // The age is n - i seconds: with n = 60 the first command is 60 seconds old and the last
        // one 1 second. Pulls hand out the oldest first, so the returned identifiers are in
        // delivery order.
        for (int i = 0; i < n; ++i) {
            tids.push_back(_tid("command"));
            pg().q("INSERT INTO premises_commands (command_tid, computer_tid, station_tid, kind, payload, created_at) "
                   "VALUES ($1, $2, $3, $4, $5::jsonb, now() - make_interval(secs => $6))",
                   {tids.back(), c.tid, c.station_tid, kind,
                    Json{{"canvasser_tid", "cv-1"}, {"pass_hash", "$argon2id$v=19$x"}}.dump(), n - i});
        }
        return tids;
    }
    // The row must exist, since the result is dereferenced without a check.
    std::string command_status(const std::string& tid) {
        return (*pg().q1("SELECT status FROM premises_commands WHERE command_tid = $1", {tid}))["status"];
    }
};

// Sends bad keys to the seven keyed routes and expects one of two refusals: a general one with a
// pause, or, for the right key of a revoked computer, a plain statement that it was disconnected.
TEST_F(SyncTest, EveryKeyedRouteRecognisesTheComputerTheSameWay) {
    const Computer revoked = linked_computer("KE-001");
    // Asserted and not just expected, because the two revoked cases below mean nothing if this
    // fails.
    ASSERT_EQ(admin.post("/api/v2/admin/premises/computers/" + revoked.tid + "/revoke", Json::object()).status, 200);
    struct Route {
        std::string method, path;
    };
    const std::vector<Route> routes = {{"GET", "/api/v2/premises/sync/pull"},
                                       {"POST", "/api/v2/premises/sync/ack"},
                                       {"POST", "/api/v2/premises/sync"},
                                       {"GET", "/api/v2/premises/export?table=results"},
                                       {"POST", "/api/v2/premises/applications"},
                                       {"GET", "/api/v2/premises/applications/status?registration_tid=r1"},
                                       {"POST", "/api/v2/premises/applications/activate"}};
    // A key is the computer's identifier, a dot and the secret. Taking it apart lets the cases
    // damage one half at a time.
    const std::string secret = pc.key.substr(pc.key.find('.') + 1);
    struct Key {
        std::string label;
        std::optional<std::string> header;
        bool revoked;  // answered at once with `revoked` true
    };
    // The wrong secret replaces the first five characters and keeps the length, so it is not
    // refused for its size. The case of a revoked identifier with another computer's secret gets
    // the general answer: only a caller who holds the revoked computer's own key learns that it
    // was disconnected.
    const std::vector<Key> keys = {
        {"no header", std::nullopt, false},
        {"no dot", pc.tid, false},
        {"empty secret", pc.tid + ".", false},
        {"id without a row", _tid("computer") + "." + secret, false},
        {"malformed id", "computer_short." + secret, false},
        {"wrong secret", pc.tid + ".wrong" + secret.substr(5), false},
        {"revoked, wrong secret", revoked.tid + "." + secret, false},
        {"revoked, right key", revoked.key, true},
    };
    // Every key on the first route; on the others the missing, the wrong and the revoked one.
    for (const auto& route : routes) {
        for (const auto& k : keys) {
            // The first route is recognised by its address in the vector, which works because the
            // loop variable is a reference. It gets eight keys and the other six routes three
            // each, 26 requests in all.
            if (&route != &routes.front() && k.label != "no header" && k.label != "wrong secret" && !k.revoked)
                continue;
            web::HeaderList h = {{"Content-Type", "application/json"}};
            if (k.header) h.emplace_back("X-Canvass-Sync-Secret", *k.header);
            auto r = station.request(route.method, route.path, route.method == "POST" ? "{}" : "", h);
            const std::string label = route.path + " / " + k.label;
            EXPECT_EQ(r.status, 401) << label << ": " << r.body;
            if (k.revoked) {
                EXPECT_EQ(r.error(), "This computer was disconnected by headquarters.") << label;
                EXPECT_EQ(r.json()["revoked"], true) << label;
                // The revoked computer has proved who it is, so its refusal carries no pause.
                EXPECT_EQ(r.hold.count(), 0) << label;
            } else {
                EXPECT_EQ(r.error(), kNotRecognised) << label;
                EXPECT_FALSE(r.json().contains("revoked")) << label;
                // The pause is read from the response as a value, so the test can check it without
                // waiting for it.
                EXPECT_EQ(r.hold, PAUSE) << label;
            }
        }
    }
    // Nothing was written by any of them.
    EXPECT_EQ(field_rows(), 0);
    EXPECT_EQ(count("premises_applications"), 0);
    // The wrong-secret case named this computer's real identifier. A refused key must not mark the
    // computer as seen.
    EXPECT_TRUE(pg().q1("SELECT last_seen_at FROM premises_computers WHERE computer_tid = $1", {pc.tid})
                    ->at("last_seen_at")
                    .is_null());
}

TEST_F(SyncTest, WrongKeysInFlightLeaveAValidPullAnsweredAtOnce) {
    web::ServerOptions one_worker;
    // With a single worker, a pause that held the thread would delay whatever came after it. 24
    // pauses of 0.2 seconds make 4.8 seconds, well above the 3 second bound below.
    one_worker.threads = 1;
    web::Server server(app.app(), one_worker);
    // Port 0 lets the system pick a free port, and bind returns the one it chose.
    const int port = server.bind("127.0.0.1", 0);
    server.start();
    // A raw request line by line. "Connection: close" makes the server end the connection after
    // its answer, which gives read_all an end to read up to.
    auto pull_line = [](const std::string& key) {
        return "GET /api/v2/premises/sync/pull HTTP/1.1\r\nHost: hq\r\nX-Canvass-Sync-Secret: " + key +
               "\r\nConnection: close\r\n\r\n";
    };
    // The connections are kept open in the vector, so their refusals are still pending when the
    // valid pull is sent.
    std::vector<std::unique_ptr<RawConnection>> wrong;
    std::vector<SteadyClock::time_point> sent;
    for (int i = 0; i < 24; ++i) {
        wrong.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(wrong.back()->ok);
        // Taken before the request leaves, so the 200 ms checked later covers the whole wait as
        // the caller sees it.
        sent.push_back(SteadyClock::now());
        wrong.back()->send(pull_line(pc.tid + ".wrong-" + std::to_string(i)));
    }
    const auto start = SteadyClock::now();
    RawConnection valid(port);
    valid.send(pull_line(pc.key));
    const std::string answer = valid.read_all();
    // Had the pauses been sleeps on the one worker, the valid pull would wait 24 x 0.2 s; the
    // bound leaves room for a loaded machine.
    EXPECT_LT(SteadyClock::now() - start, 3s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    for (int i = 0; i < 24; ++i) {
        const std::string refused = wrong[i]->read_all();
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
        EXPECT_GE(SteadyClock::now() - sent[i], 200ms);
    }
    server.stop();
}

TEST_F(SyncTest, HealthNeedsNoKeyAndAnEmptyPullHasItsShape) {
    auto health = station.get("/api/v2/premises/sync/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json(), (Json{{"ok", true}}));

    auto r = pull(pc);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j["ok"], true);
    // The lists are present even when empty; a missing key would read as null and fail the
    // comparison.
    for (const char* list : {"walklists", "canvassers", "installs", "targets", "commands"})
        EXPECT_EQ(j[list], Json::array()) << list;
    // The time is cut down to whole seconds before it is formatted, so the expected value is
    // floored in the same way.
    EXPECT_EQ(j["server_time"], core::format_utc_z(std::floor(app.clock().now())));
}

TEST_F(SyncTest, PullsDeliverTheOldestFiftyAndRedeliverOnlyAfterTwoMinutes) {
    // Sixty commands against a limit of fifty a pull: the second pull brings the remaining ten,
    // and the third none, because the first two marked them as sent.
    const auto tids = queue(pc, 60);
    auto first = pull(pc).json()["commands"];
    ASSERT_EQ(first.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(first[i]["command_tid"], tids[i]) << i;
        EXPECT_EQ(first[i]["kind"], "set_password");
        EXPECT_EQ(first[i]["payload"]["canvasser_tid"], "cv-1");
    }
    auto second = pull(pc).json()["commands"];
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(second[0]["command_tid"], tids[50]);
    EXPECT_EQ(second[9]["command_tid"], tids[59]);
    EXPECT_EQ(pull(pc).json()["commands"].size(), 0u) << "sent a moment ago: not due";

    // Sent just under and just over two minutes ago.
    pg().q("UPDATE premises_commands SET sent_at = now() - interval '119 seconds' WHERE command_tid = $1", {tids[3]});
    // The identifiers are given as 7 then 5 and come back as 5 then 7: a repeated delivery also
    // goes by the age of the command.
    pg().q("UPDATE premises_commands SET sent_at = now() - interval '121 seconds' WHERE command_tid = ANY($1::text[])",
           {"{" + tids[7] + "," + tids[5] + "}"});
    auto again = pull(pc).json()["commands"];
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["command_tid"], tids[5]);
    EXPECT_EQ(again[1]["command_tid"], tids[7]);
    // A second delivery leaves the status at "sent". Only an acknowledgement closes a command, so
    // the computer may receive the same one twice.
    EXPECT_EQ(command_status(tids[5]), "sent");
    // Another computer sees none of them.
    EXPECT_EQ(pull(linked_computer("KE-001")).json()["commands"].size(), 0u);
}

TEST_F(SyncTest, AcknowledgementsCloseOnlyTheCallersOpenCommands) {
    // 104 commands give each step its own: 0 to 99 are within the entries read, 100 is the first
    // beyond them, and 103 is left for the later acknowledgement.
    const auto tids = queue(pc, 104);
    const Computer other = linked_computer("KE-001");
    const auto others = queue(other, 1);
    // One pull marks commands 0 to 49 as sent and leaves the others queued, so the acknowledgement
    // below meets both states.
    pull(pc);

    Json results = Json::array();
    // 101 entries, one more than an acknowledgement reads. Those past the hundredth are dropped
    // without an error, and the answer is still 200.
    for (std::size_t i = 0; i < 101; ++i) results.push_back(Json{{"command_tid", tids[i]}, {"ok", true}});
    // White space is reduced before the text is cut to 200 characters: 150 a's, one space for the
    // three line-ending characters, and then room for 49 of the 148 b's.
    results[1] = Json{{"command_tid", tids[1]},
                      {"ok", false},
                      {"error", std::string(150, 'a') + "\r\n\n" + std::string(148, 'b')}};
    // Success takes more than the presence of "ok"; a zero closes the command as failed.
    results[2] = Json{{"command_tid", tids[2]}, {"ok", 0}};
    // This takes the place of the entry for command 3, which is therefore never acknowledged and
    // remains "sent". The other computer's command must not be closed by this caller.
    results[3] = Json{{"command_tid", others[0]}, {"ok", true}};  // another computer's
    auto r = ack(pc, Json{{"results", results}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}}));

    EXPECT_EQ(command_status(tids[0]), "applied");
    EXPECT_EQ(command_status(tids[99]), "applied");
    EXPECT_EQ(command_status(tids[100]), "queued") << "the 101st entry is not read";
    EXPECT_EQ(command_status(tids[3]), "sent");
    EXPECT_EQ(command_status(others[0]), "queued");
    const auto failed = *pg().q1("SELECT * FROM premises_commands WHERE command_tid = $1", {tids[1]});
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["result"], std::string(150, 'a') + " " + std::string(49, 'b'));
    EXPECT_FALSE(failed["applied_at"].is_null());
    EXPECT_EQ(command_status(tids[2]), "failed");
    // A closed set_password command keeps no hash; the other computer's does.
    EXPECT_EQ(count("premises_commands WHERE payload = '{}'::jsonb"), 99);
    EXPECT_EQ(pg().q1("SELECT payload FROM premises_commands WHERE command_tid = $1", {others[0]})->at("payload").size(),
              2u);

    // A closed command stays closed; a queued one never pulled can be closed.
    ack(pc, Json{{"results", {{{"command_tid", tids[1]}, {"ok", true}}, {{"command_tid", tids[103]}, {"ok", true}}}}});
    EXPECT_EQ(command_status(tids[1]), "failed");
    EXPECT_EQ(command_status(tids[103]), "applied");

    // Another kind keeps its payload.
    const auto note = queue(pc, 1, "note");
    ack(pc, Json{{"results", {{{"command_tid", note[0]}, {"ok", true}}}}});
    EXPECT_EQ(pg().q1("SELECT payload FROM premises_commands WHERE command_tid = $1", {note[0]})->at("payload").size(),
              2u);
}

TEST_F(SyncTest, AcknowledgementBodiesThatAreNotObjectsOrListsAreRefused) {
    const auto tids = queue(pc, 1);
    struct Case {
        std::string label, body, content_type;
        int status;
        std::string error;
    };
    const std::string json = "application/json";
    // A missing or unreadable body, false and an empty list count as an acknowledgement of nothing
    // and get 200. A filled list, a number or a text is refused. "results" may be absent but not
    // null. Inside the list, entries of the wrong shape are passed over one by one, so an
    // identifier wrapped in a list closes nothing.
    const std::vector<Case> cases = {
        {"no body", "", "", 200, ""},
        {"not JSON", "{results", json, 200, ""},
        {"false", "false", json, 200, ""},
        {"empty list", "[]", json, 200, ""},
        {"a list", "[{\"command_tid\": \"" + tids[0] + "\", \"ok\": true}]", json, 400, "Expected a JSON object."},
        {"a number", "7", json, 400, "Expected a JSON object."},
        {"a text", "\"yes\"", json, 400, "Expected a JSON object."},
        {"results an object", "{\"results\": {\"command_tid\": \"" + tids[0] + "\"}}", json, 400,
         "'results' must be a list."},
        {"results null", "{\"results\": null}", json, 400, "'results' must be a list."},
        {"entries of the wrong shape",
         "{\"results\": [1, \"x\", {\"command_tid\": 5}, {\"command_tid\": [\"" + tids[0] + "\"], \"ok\": true}]}", json,
         200, ""},
    };
    for (const auto& c : cases) {
        auto h = pc.header();
        auto r = station.post_body("/api/v2/premises/sync/ack", c.body, c.content_type, h);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    // Several bodies name this command in a wrong shape; it is still queued after the last of
    // them, so none was acted on in part.
    EXPECT_EQ(command_status(tids[0]), "queued");
}

// Revocation neither deletes nor closes the commands already queued. They can no longer be pulled
// or acknowledged, because the key is refused before either is attempted.
TEST_F(SyncTest, ARevokedComputersCommandsStayQueued) {
    const auto tids = queue(pc, 2);
    admin.post("/api/v2/admin/premises/computers/" + pc.tid + "/revoke", Json::object());
    EXPECT_EQ(pull(pc).status, 401);
    EXPECT_EQ(ack(pc, Json{{"results", {{{"command_tid", tids[0]}, {"ok", true}}}}}).status, 401);
    EXPECT_EQ(command_status(tids[0]), "queued");
    EXPECT_EQ(command_status(tids[1]), "queued");
}

TEST_F(SyncTest, ABatchIsCheckedWholeBeforeAnythingIsWritten) {
    // The running number makes each time different. Points with equal times for one canvasser
    // would fall together into one row, and the count of 2000 stored rows below would not hold.
    auto many = [](std::size_t n) {
        Json tracks = Json::array();
        for (std::size_t i = 0; i < n; ++i) tracks.push_back(track_entry("cv-1", "2026-05-01T10:" + std::to_string(i)));
        return tracks;
    };
    struct Case {
        std::string label, body, content_type;
        int status;
        std::string error;
    };
    const std::string json = "application/json";
    // A batch with a single key, so the lists left out count as empty and the refusal can only
    // come from the one given.
    auto with = [](const char* key, const Json& value) {
        Json b = Json::object();
        b[key] = value;
        return b;
    };
    // Canvassers and results are both objects where lists belong. The error names the canvassers,
    // so the lists are checked in a fixed order and the first fault is reported.
    Json two_wrong = batch_of(Json::object(), Json::array(), Json::object(), Json::array());
    // 2000 points and one result: the limit is on the entries of the lists together, not on each
    // list.
    Json big = batch_of(Json::array(), Json::array(), Json::array(), many(2000));
    big["results"].push_back(result_entry("r-big", "2026-05-01T10:00:00Z"));
    // Stricter than the acknowledgement: here an empty list, a missing body and JSON sent as plain
    // text are all refused, since a batch has to be an object.
    const std::vector<Case> cases = {
        {"no body", "", "", 400, "Expected a JSON object."},
        {"not JSON", "{", json, 400, "Expected a JSON object."},
        {"sent as text", "{}", "text/plain", 400, "Expected a JSON object."},
        {"an array", "[]", json, 400, "Expected a JSON object."},
        {"results an object", with("results", Json::object()).dump(), json, 400, "'results' must be a list."},
        {"results null", with("results", nullptr).dump(), json, 400, "'results' must be a list."},
        {"track points a text", with("track_points", "x").dump(), json, 400, "'track_points' must be a list."},
        {"canvassers named first", two_wrong.dump(), json, 400, "'canvassers' must be a list."},
        {"2001 entries", big.dump(), json, 413, "Batch too large."},
    };
    for (const auto& c : cases) {
        auto r = station.post_body("/api/v2/premises/sync", c.body, c.content_type, pc.header());
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    EXPECT_EQ(field_rows(), 0);
    const auto seen = pg().q1("SELECT last_seen_at, received_total FROM premises_computers WHERE computer_tid = $1",
                              {pc.tid});
    // The key was valid each time, but a refused batch does not count as contact from the
    // computer.
    EXPECT_TRUE(seen->at("last_seen_at").is_null());

    // Exactly 2000 pass.
    auto r = push(pc, batch_of(Json::array(), Json::array(), Json::array(), many(2000)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(accepted(r), counts(0, 0, 0, 2000));
    EXPECT_EQ(count("field_track_points"), 2000);
    EXPECT_EQ(r.json()["batch_id"], "batch_0123456789abcdef01234567");
}

TEST_F(SyncTest, AnEmptyObjectIsTakenAndStillMarksTheComputerSeen) {
    // Set before the push so that last_ip can be told from the client's usual address.
    station.peer_addr = "10.1.2.3";
    auto r = push(pc, Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    // A batch without an identifier gets null back; the key is not left out.
    EXPECT_EQ(r.json(), (Json{{"ok", true}, {"accepted", counts(0, 0, 0, 0)}, {"batch_id", nullptr}}));
    auto row = *pg().q1("SELECT last_seen_at, last_ip, received_total FROM premises_computers WHERE computer_tid = $1",
                        {pc.tid});
    EXPECT_FALSE(row["last_seen_at"].is_null());
    EXPECT_EQ(row["last_ip"], "10.1.2.3");
    EXPECT_EQ(row["received_total"], 0);

    // One result and the same point twice make three. The total counts entries accepted, not rows,
    // so a repeated point adds to it.
    push(pc, batch_of(Json::array(), Json::array(), Json::array({result_entry("r1", "2026-05-01T10:00:00Z")}),
                      Json::array({track_entry("cv-1", "t1"), track_entry("cv-1", "t1")})));
    EXPECT_EQ(pg().q1("SELECT received_total FROM premises_computers WHERE computer_tid = $1", {pc.tid})
                  ->at("received_total"),
              3);
}

TEST_F(SyncTest, ASuspendedStationIsRefusedBeforeTheBodyIsRead) {
    set_station_status(pc.station_tid, "suspended");
    // This list would be refused with 400 if it were looked at, so the 409 shows that the station
    // is checked first.
    auto r = station.post_body("/api/v2/premises/sync", "[1, 2]", "application/json", pc.header());
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.error(), "This polling station is suspended.");
    // Pulls and acknowledgements rest on the computer alone.
    EXPECT_EQ(pull(pc).status, 200);
}

// One large batch covers the rules for the four kinds: which entries are skipped, which are
// counted but leave a stored row alone, and how missing or odd values are stored.
TEST_F(SyncTest, EntriesAreWrittenByTheirKindsRules) {
    // Rows held by another station under the ids this station will send.
    const StationRow other = add_station("KE-002");
    // Its time is empty, so a timed result would replace it if only times were compared. The push
    // below sends it with a time in 2099, and the row must still stay with its station.
    pg().q("INSERT INTO field_results (result_tid, station_tid, result, canvassed_at) VALUES ('r-theirs', $1, 'theirs', '')",
           {other.station_tid});
    pg().q("INSERT INTO field_walklists (walklist_tid, station_tid, name) VALUES ('wl-theirs', $1, 'Theirs')",
           {other.station_tid});
    pg().q("INSERT INTO field_canvassers (canvasser_tid, station_tid, username) VALUES ('cv-theirs', $1, 'theirs')",
           {other.station_tid});
    // Stored results of this station with their device times.
    for (const auto& [tid, at] : std::vector<std::pair<std::string, std::string>>{{"r-later", "2026-05-01T10:00:00Z"},
                                                                                 {"r-equal", "2026-05-01T10:00:00Z"},
                                                                                 {"r-earlier", "2026-05-01T10:00:00Z"},
                                                                                 {"r-timed", "2026-05-01T10:00:00Z"},
                                                                                 {"r-untimed", ""}})
        pg().q("INSERT INTO field_results (result_tid, station_tid, result, canvassed_at) VALUES ($1, $2, 'stored', $3)",
               {tid, st.station_tid, at});

    // One identifier at the longest length taken and one a single character over it.
    const std::string id64(64, 'a'), id65(65, 'b');
    Json canvassers = Json::array({
        {{"canvasser_tid", "cv-1"}, {"username", "  amina\t"}, {"full_name", "Amina\n Otieno"}, {"campaign", "X"}},
        {{"canvasser_tid", "cv-2"}, {"username", "brian"}},                // no full name
        {{"canvasser_tid", "cv-theirs"}, {"username", "mine"}},           // held by another station: counted
        {{"canvasser_tid", id64}, {"username", "long"}},                  // 64 characters: taken
        {{"canvasser_tid", id65}, {"username", "longer"}},                // skipped
        {{"canvasser_tid", "cv.dot"}, {"username", "dotted"}},            // skipped
        {{"canvasser_tid", "cv-3"}, {"username", ""}},                    // skipped
        {{"canvasser_tid", "cv-4"}},                                      // skipped
        "not an object",                                                  // skipped
    });
    // Numbers may come as text or not be numbers at all. The blank name in wl-2 and its empty
    // assignee test the fallbacks, and the slash in the last identifier makes that entry invalid.
    Json walklists = Json::array({
        {{"walklist_tid", "wl-1"}, {"name", "Block A"}, {"assigned_tid", "cv-1"}, {"total_doors", 12.9},
         {"planned_km", 10}, {"target_voters", 5}},
        {{"walklist_tid", "wl-2"}, {"name", "  "}, {"assigned_tid", ""}, {"total_doors", "7"}, {"planned_km", "2.5"}},
        {{"walklist_tid", "wl-3"}, {"total_doors", "many"}, {"planned_km", "nan"}},
        {{"walklist_tid", "wl-theirs"}, {"name", "Mine"}},
        {{"walklist_tid", "wl/slash"}, {"name", "Skipped"}},
    });
    // The device time decides, and an equal or later one replaces what is stored. A missing time
    // counts as an empty text, which is below any stored time but equal to another empty one:
    // r-timed stays and r-untimed is replaced. The entry with an empty result is the only one not
    // counted.
    Json results = Json::array({
        result_entry("r-new", "2026-05-02T08:00:00Z"),
        result_entry("r-later", "2026-05-01T09:59:59Z", "later stays"),
        result_entry("r-equal", "2026-05-01T10:00:00Z", "equal replaces"),
        result_entry("r-earlier", "2026-05-01T10:00:01Z", "earlier replaced"),
        result_entry("r-timed", nullptr, "no time stays"),
        result_entry("r-untimed", nullptr, "no time replaces"),
        result_entry("r-theirs", "2099-01-01T00:00:00Z", "mine"),
        result_entry("r-noresult", "2026-05-02T08:00:00Z", ""),
        {{"result_tid", "r-bare"}, {"result", "moved"}},
    });
    // A point needs a canvasser with a valid identifier and a time; coordinates can be missing.
    Json tracks = Json::array({
        track_entry("cv-1", "2026-05-02T08:00:00Z"),
        track_entry("cv-1", "2026-05-02T08:00:00Z"),  // the same point again: one row, counted twice
        {{"canvasser_tid", "cv-1"}, {"recorded_at", "2026-05-02T08:00:05Z"}, {"lng", "36.5"}},  // no lat
        {{"canvasser_tid", "cv-1"}, {"lat", 1}, {"lng", 2}},                                   // no time: skipped
        {{"canvasser_tid", "cv x"}, {"recorded_at", "t"}},                                      // skipped
    });
    auto r = push(pc, batch_of(canvassers, walklists, results, tracks));
    ASSERT_EQ(r.status, 200) << r.body;
    // Accepted means well formed, not written. The results count of 8 includes r-later, r-timed
    // and r-theirs, which changed nothing, and the canvassers and walklists held by KE-002 are
    // counted in the same way.
    EXPECT_EQ(accepted(r), counts(4, 4, 8, 3));

    auto canvasser = [&](const std::string& tid) {
        return pg().q1("SELECT * FROM field_canvassers WHERE canvasser_tid = $1", {tid});
    };
    EXPECT_EQ(canvasser("cv-1")->at("username"), "amina");
    EXPECT_EQ(canvasser("cv-1")->at("full_name"), "Amina Otieno");
    // The entry sent a "campaign" value, and it is not carried into campaign_tid.
    EXPECT_TRUE(canvasser("cv-1")->at("campaign_tid").is_null());
    EXPECT_EQ(canvasser("cv-2")->at("full_name"), "");
    EXPECT_EQ(canvasser("cv-theirs")->at("username"), "theirs");
    EXPECT_TRUE(canvasser(id64));
    EXPECT_FALSE(canvasser(id65));
    EXPECT_FALSE(canvasser("cv.dot"));
    EXPECT_FALSE(canvasser("cv-3"));

    auto walklist = [&](const std::string& tid) {
        return *pg().q1("SELECT * FROM field_walklists WHERE walklist_tid = $1", {tid});
    };
    // The fraction of 12.9 is dropped, not rounded up.
    EXPECT_EQ(walklist("wl-1")["total_doors"], 12);
    // Kilometres are stored as miles with three decimals: 10 km is 6.21371 miles, kept as 6.214,
    // and the text "2.5" becomes 1.553.
    EXPECT_NEAR(walklist("wl-1")["distance_miles"].get<double>(), 6.214, 1e-6);
    EXPECT_EQ(walklist("wl-1")["assigned_to_tid"], "cv-1");
    EXPECT_EQ(walklist("wl-2")["name"], "Walklist");
    EXPECT_TRUE(walklist("wl-2")["assigned_to_tid"].is_null());
    EXPECT_EQ(walklist("wl-2")["total_doors"], 7);
    EXPECT_NEAR(walklist("wl-2")["distance_miles"].get<double>(), 1.553, 1e-6);
    // Text that is no number becomes 0 for the doors, and "nan" becomes 0 for the distance; the
    // walklist itself is kept.
    EXPECT_EQ(walklist("wl-3")["total_doors"], 0);
    EXPECT_EQ(walklist("wl-3")["distance_miles"], 0);
    EXPECT_EQ(walklist("wl-theirs")["name"], "Theirs");

    EXPECT_EQ(result_row("r-later")->at("result"), "stored");
    EXPECT_EQ(result_row("r-equal")->at("result"), "equal replaces");
    EXPECT_EQ(result_row("r-earlier")->at("result"), "earlier replaced");
    EXPECT_EQ(result_row("r-timed")->at("result"), "stored");
    EXPECT_EQ(result_row("r-untimed")->at("result"), "no time replaces");
    EXPECT_EQ(result_row("r-untimed")->at("canvassed_at"), "");
    EXPECT_EQ(result_row("r-theirs")->at("result"), "theirs");
    // Neither the content nor the owner may move to the station that sent the same identifier.
    EXPECT_EQ(result_row("r-theirs")->at("station_tid"), other.station_tid);
    EXPECT_FALSE(result_row("r-noresult"));
    const auto fresh = *result_row("r-new");
    EXPECT_EQ(fresh["station_tid"], st.station_tid);
    EXPECT_EQ(fresh["voter_name"], "Jane Wanjiru");
    // The phone's "address" is stored in the column street.
    EXPECT_EQ(fresh["street"], "Moi Avenue, Nairobi");
    EXPECT_EQ(fresh["notes"], "Call back");
    EXPECT_EQ(fresh["walklist_tid"], "wl-1");
    EXPECT_DOUBLE_EQ(fresh["lat"].get<double>(), -1.2833);
    EXPECT_EQ(fresh["canvassed_at"], "2026-05-02T08:00:00Z");
    const auto bare = *result_row("r-bare");
    // A result without a position keeps null, so it cannot be mistaken for a knock at latitude 0.
    // Missing notes become an empty text instead.
    EXPECT_TRUE(bare["lat"].is_null());
    EXPECT_TRUE(bare["walklist_tid"].is_null());
    EXPECT_EQ(bare["notes"], "");

    EXPECT_EQ(count("field_track_points"), 2);
    const auto no_lat = *pg().q1("SELECT * FROM field_track_points WHERE recorded_at = '2026-05-02T08:00:05Z'");
    // A track point differs from a result here: its missing latitude is stored as 0, while the
    // longitude sent as the text "36.5" is read as a number.
    EXPECT_EQ(no_lat["lat"], 0);
    EXPECT_EQ(no_lat["lng"], 36.5);
    EXPECT_TRUE(no_lat["walklist_tid"].is_null());
    EXPECT_EQ(no_lat["station_tid"], st.station_tid);
}

// One bad value costs its own entry at most, and the good ones beside it are stored. A value the
// database itself refused could have undone the whole batch, so the push has to sort these out
// beforehand.
TEST_F(SyncTest, EntriesWithValuesTheirColumnsCannotHoldAreSkippedAlone) {
    // This helper and the two after it start from a valid entry and change one key, so a skip can
    // only be due to that value.
    auto wl = [](const char* tid, const char* key, Json value) {
        Json e{{"walklist_tid", tid}, {"name", "W"}};
        e[key] = std::move(value);
        return e;
    };
    auto tp = [](const char* at, const char* key, Json value) {
        Json e = track_entry("cv-1", at);
        e[key] = std::move(value);
        return e;
    };
    auto res = [](const char* tid, const char* key, Json value) {
        Json e = result_entry(tid, "2026-05-01T10:00:00Z");
        e[key] = std::move(value);
        return e;
    };
    // Only cv-ok is taken. An object or a list is not read as text, but the number 12345 is. The
    // length 3 is needed for the NUL, because a plain literal would end at it and give "a".
    Json canvassers = Json::array({
        {{"canvasser_tid", "cv-obj"}, {"username", {{"a", 1}}}},
        {{"canvasser_tid", Json::array({"cv-list"})}, {"username", "x"}},
        {{"canvasser_tid", "cv-nul"}, {"username", std::string("a\0b", 3)}},
        {{"canvasser_tid", "cv-ok"}, {"username", "ok"}, {"full_name", 12345}},
    });
    // The door count must fit a 32-bit integer: 2147483647 is the largest and passes, while 3e9
    // and -3e9 are skipped. The text "inf" is not a usable number and becomes 0, so two entries
    // are taken.
    Json walklists = Json::array({
        wl("wl-big", "total_doors", 3e9),
        wl("wl-neg", "total_doors", -3e9),
        wl("wl-far", "planned_km", 1e300),
        wl("wl-obj", "assigned_tid", Json::object()),
        wl("wl-max", "total_doors", 2147483647),
        wl("wl-inf", "total_doors", "inf"),
    });
    // A latitude beyond 90 or a longitude beyond 180 loses that coordinate only, and the result is
    // kept without it. A list as notes or an object as time drops the entry, which leaves four of
    // six.
    Json results = Json::array({
        res("r-notes", "notes", Json::array({"a"})),
        res("r-time", "device_recorded_at", Json::object()),
        res("r-north", "lat", 91),
        res("r-west", "lng", "-180.5"),
        res("r-nan", "lat", "nan"),
        res("r-edge", "lat", -90),
    });
    // Here a coordinate out of range drops the whole point. So do 1e300 and 1e-300, one too large
    // and one too small for its column. The limit itself, 180, is within range.
    Json tracks = Json::array({
        tp("t-lat", "lat", 90.5),
        tp("t-lng", "lng", "181"),
        tp("t-acc", "accuracy_m", 1e300),
        tp("t-tiny", "speed_ms", 1e-300),
        tp("t-list", "lat", Json::array({1})),
        tp("t-edge", "lng", 180),
    });
    auto r = push(pc, batch_of(canvassers, walklists, results, tracks));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(accepted(r), counts(1, 2, 4, 2));
    EXPECT_EQ(pg().q1("SELECT full_name FROM field_canvassers WHERE canvasser_tid = 'cv-ok'")->at("full_name"), "12345");
    // Three identifiers are asked for and two found: wl-neg is named to show that it is missing.
    EXPECT_EQ(count("field_walklists WHERE walklist_tid IN ('wl-max', 'wl-inf', 'wl-neg')"), 2);
    EXPECT_EQ(pg().q1("SELECT total_doors FROM field_walklists WHERE walklist_tid = 'wl-inf'")->at("total_doors"), 0);
    EXPECT_TRUE(result_row("r-north")->at("lat").is_null());
    // The longitude survives although the latitude beside it was thrown away.
    EXPECT_DOUBLE_EQ(result_row("r-north")->at("lng").get<double>(), 36.8167);
    EXPECT_TRUE(result_row("r-west")->at("lng").is_null());
    EXPECT_TRUE(result_row("r-nan")->at("lat").is_null());
    EXPECT_EQ(result_row("r-edge")->at("lat"), -90);
    EXPECT_FALSE(result_row("r-notes"));
    // A list read as a number is no number: the point stands at 0.
    EXPECT_EQ(count("field_track_points WHERE recorded_at IN ('t-list', 't-edge')"), 2);
}

// A phone's note or an admin's name may hold a NUL, which the station keeps as sent and the
// platform cannot store: the knock, its walklist and its canvasser still arrive, with U+FFFD in
// its place (a NUL in a username or an id still skips the entry).
TEST_F(SyncTest, KnocksWalklistsAndNamesWithANulInTheirTextArriveWithItReplaced) {
    // The explicit length makes a string of one NUL character; without it the string would be
    // empty. The other constant is U+FFFD as its three UTF-8 bytes.
    const std::string nul("\0", 1), fffd = "\xEF\xBF\xBD";
    Json results = Json::array();
    // One result for each free-text field, with the field's name in its identifier, so a failure
    // points to the field.
    for (const char* key : {"notes", "voter_name", "address"}) {
        Json e = result_entry(std::string("r-") + key, "2026-05-01T10:00:00Z");
        // The emoji takes four bytes in UTF-8 and stands after the NUL, so the check also shows
        // that the rest of the text is neither cut off nor altered.
        e[key] = "Wants" + nul + "card \xF0\x9F\x98\x80";
        results.push_back(std::move(e));
    }
    Json walklists = Json::array({{{"walklist_tid", "wl-nul"}, {"name", "Block" + nul + "A"}}});
    Json canvassers = Json::array({{{"canvasser_tid", "cv-nul-name"}, {"username", "amina"}, {"full_name", "Amina" + nul}}});
    auto r = push(pc, batch_of(canvassers, walklists, results, Json::array()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(accepted(r), counts(1, 1, 3, 0));
    EXPECT_EQ(pg().q1("SELECT full_name FROM field_canvassers WHERE canvasser_tid = 'cv-nul-name'")->at("full_name"),
              "Amina" + fffd);
    const std::string kept = "Wants" + fffd + "card \xF0\x9F\x98\x80";
    // Pairs each identifier with its column; the address is read back from street.
    for (const auto& [tid, column] : {std::pair{"r-notes", "notes"}, {"r-voter_name", "voter_name"}, {"r-address", "street"}}) {
        SCOPED_TRACE(tid);
        const auto row = result_row(tid);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->at(column), kept);
        EXPECT_EQ(row->at("result"), "supporter");
    }
    EXPECT_EQ(pg().q1("SELECT name FROM field_walklists WHERE walklist_tid = 'wl-nul'")->at("name"), "Block" + fffd + "A");
}

TEST_F(SyncTest, TwoComputersRacingOnOneResultKeepTheLaterTime) {
    const Computer second = linked_computer("KE-001");
    const std::string early = "2026-05-01T10:00:00Z", late = "2026-05-01T10:00:07Z";
    // The time is sent as the result text too, so a row that mixed the time of one push with the
    // content of the other would be noticed. Each call makes its own client, as the two run on
    // separate threads.
    auto one = [&](const Computer& c, const std::string& tid, const std::string& at) {
        web::TestClient client(app.app());
        return client.post("/api/v2/premises/sync",
                           batch_of(Json::array(), Json::array(), Json::array({result_entry(tid, at, at)}),
                                    Json::array()),
                           c.header());
    };
    // A new identifier for each round means both pushes compete to insert the row, not just to
    // update it.
    for (int round = 0; round < 12; ++round) {
        const std::string tid = "r-race-" + std::to_string(round);
        // Alternates which computer and which time starts first, so the later time has to win from
        // either side.
        const bool late_first = round % 2 == 0;
        // The async policy forces a separate thread. Left to the default, the call might wait
        // until get and the two pushes would run one after the other.
        auto a = std::async(std::launch::async, [&] { return one(pc, tid, late_first ? late : early); });
        auto b = std::async(std::launch::async, [&] { return one(second, tid, late_first ? early : late); });
        EXPECT_EQ(a.get().status, 200);
        EXPECT_EQ(b.get().status, 200);
        EXPECT_EQ(result_row(tid)->at("canvassed_at"), late) << round;
        EXPECT_EQ(result_row(tid)->at("result"), late) << round;
    }
}

TEST_F(SyncTest, PostgresCutInTheMiddleOfABatchStoresNothing) {
    // Gives the computer a seen time to begin with, so the comparison at the end is between two
    // real values.
    ASSERT_EQ(push(pc, Json::object()).status, 200);
    const auto before = *pg().q1(
        "SELECT last_seen_at::text AS seen, received_total FROM premises_computers WHERE computer_tid = $1", {pc.tid});
    // The batch stops at its track points until the test lets go: the canvassers and results
    // before them are written inside its open transaction.
    pg().q("CREATE FUNCTION hold_points() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM pg_advisory_lock(4242); PERFORM pg_advisory_unlock(4242); RETURN NEW; END $$");
    // Only the track points have the trigger, so the batch runs freely until it reaches them and
    // then waits for the advisory lock.
    pg().q("CREATE TRIGGER hold_points BEFORE INSERT ON field_track_points FOR EACH ROW EXECUTE FUNCTION hold_points()");
    // A connection of its own, opened on the direct address. The lock belongs to this session, and
    // it must outlast both the closing of the pool and the cut of the relay.
    auto holder = sql::PgConnection::open(db.url());
    holder.exec("SELECT pg_advisory_lock(4242)");

    // The port comes from the server's side of a live connection, so the relay forwards to the
    // very server the tests are using.
    const int server_port = pg().q1("SELECT inet_server_port() AS port")->at("port").get<int>();
    testing::TcpRelay relay("127.0.0.1", server_port);
    // From here on new connections made from the variable pass through the relay. The holder was
    // opened earlier and keeps its direct one.
    env.set("DATABASE_URL", testing::with_port(db.url(), relay.port()));
    // Connections already in the pool go straight to the server and would survive the cut, so they
    // are closed to make the push open one through the relay.
    pg().close_pool();

    // Runs on another thread because the push blocks in the trigger while this thread watches for
    // it and cuts the line.
    auto pushed = std::async(std::launch::async, [&] {
        web::TestClient client(app.app());
        return client.post("/api/v2/premises/sync",
                           batch_of(Json::array({{{"canvasser_tid", "cv-1"}, {"username", "amina"}}}), Json::array(),
                                    Json::array({result_entry("r1", "2026-05-01T10:00:00Z")}),
                                    Json::array({track_entry("cv-1", "t1")})),
                           pc.header());
    });
    bool waiting = false;
    // Waits until the push is really stopped at the lock, looking up to 1000 times with 10 ms
    // between, about ten seconds. For a key this small PostgreSQL shows the number in objid. The
    // database filter is needed because pg_locks covers the whole server, and "not granted" leaves
    // out the holder's own lock.
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = holder.one("SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 "
                             "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND NOT granted")
                      ->at("n")
                      .get<std::int64_t>() == 1;
        if (!waiting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting);
    // The cut has to come before the unlock. In the other order the batch could finish and commit
    // before the line goes down.
    relay.cut();
    holder.exec("SELECT pg_advisory_unlock(4242)");
    auto r = pushed.get();
    // The lost connection is reported as a passing failure of the platform, not as a fault in the
    // batch.
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.error(), PLATFORM_UNREACHABLE_MESSAGE);
    // The health probe answers without the database.
    EXPECT_EQ(station.get("/api/v2/premises/sync/health").status, 200);

    // Goes round the relay, which is cut, to read what the server really holds.
    auto direct = sql::PgConnection::open(db.url());
    for (const char* table : {"field_canvassers", "field_results", "field_track_points"})
        EXPECT_EQ(direct.one(std::string("SELECT count(*) AS n FROM ") + table)->at("n"), 0) << table;
    const auto after = *direct.one(
        "SELECT last_seen_at::text AS seen, received_total FROM premises_computers WHERE computer_tid = $1", {pc.tid});
    // The seen time and the total are unchanged too, so the failed batch left no trace on the
    // computer's row.
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace canvass::store::premises_link
