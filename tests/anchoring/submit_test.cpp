/*
 * Exercises the posting of signed results: what is stored, the receipt, the refusals and their
 * precedence, photos, repeats, closing, chain outages and races. The fixture prepares an election,
 * its stations and two agents with approved keys; body() builds a request signed with an agent's
 * key and send() posts it through that agent's session. Stations have to exist before an agent can
 * be assigned, and a key has to be registered before it can be approved. Tests reach the harder
 * states by updating the election row, hooking the clock or switching the chain off, then check
 * answer, rows, files and chain log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "anchor_fixture.h"
#include "anchoring/anchoring.h"
#include "anchoring/records.h"
#include "core/files.h"

namespace canvass::testing {
namespace {

// These texts are compared whole, so a change of wording in the server has to be made here too.
const char* const kClientId = "client_id must be 8-80 letters, digits, - or _";
const char* const kKey = "Your signing key is not approved";
const char* const kSig = "Signature does not match this submission";
const char* const kUsed = "client_id already used for a different submission";
const char* const kBase64 = "photo_b64 is not valid base64";

// Three bytes replace three, so the length stays exactly size, which the photo limit cases rely
// on. size must be at least 3.
std::string jpeg(std::size_t size) {
    std::string bytes(size, '\0');
    bytes.replace(0, 3, "\xFF\xD8\xFF");
    return bytes;
}

class Submit : public AnchorTest {
protected:
    // key signs and key_id is the number the server gave to its public half. A body is accepted
    // only when both belong together.
    struct Agent {
        std::unique_ptr<web::TestClient> client;
        std::int64_t id = 0;
        AgentKey key;
        std::int64_t key_id = 0;
    };

    void SetUp() override {
        AnchorTest::SetUp();
        eid = election();
        const auto ids = stations(eid, {"S1", "S2"});
        sid = ids[0];
        other_sid = ids[1];
        amina = make_agent("amina", true);
        baraka = make_agent("baraka", true);
    }

    // Leaving out approve or assign gives an agent who fails exactly one check: a pending key, or
    // a good key without a station. It uses sid, so the stations have to be created first.
    Agent make_agent(const std::string& name, bool approve, bool assign = true) {
        Agent a;
        a.client = agent(name, &a.id);
        a.key_id = a.client->post("/api/anchoring/keys", {{"public_key", a.key.spki_b64()}}).json()["key_id"].get<std::int64_t>();
        if (approve) admin.post("/api/anchoring/keys/" + std::to_string(a.key_id) + "/approve", Json(nullptr));
        if (assign) admin.post("/api/anchoring/stations/" + std::to_string(sid) + "/assign", {{"canvasser_id", a.id}});
        return a;
    }

    // A signed body: counts A (Ann 10, Bo 20, spoiled 2, total 32) unless told otherwise.
    struct Opts {
        std::string client_id = "sub-0001-abcdefgh";
        Json counts = {{"Ann", 10}, {"Bo", 20}};
        // 10 + 20 plus the fixed 2 spoiled makes 32. Changing the counts without the total breaks
        // the sum unless the votes only move between candidates.
        std::int64_t total = 32;
        std::string photo_hash = "";
        std::string captured_at = "2026-11-05T18:02:00+03:00";
        // When set, these go into the signed hash while the body still carries the plain values.
        // The signature is then genuine but made for other content.
        std::optional<std::string> sign_client_id{}, sign_photo_hash{}, sign_captured_at{};
        std::optional<std::string> photo_b64{};
    };
    // Follows the chain the server has to rebuild: core record, result hash, submission hash,
    // signature over that hash. The 2 spoiled votes stand in both the core and the body and have
    // to be changed together, or the signature no longer fits.
    Json body(const Agent& a, const Opts& o) const {
        const Json core = {{"election_id", eid}, {"station_id", sid}, {"counts", o.counts}, {"spoiled", 2}, {"total_cast", o.total}};
        const std::string hash = anchoring::submission_hash_of(
            anchoring::result_hash_of(core), o.sign_photo_hash.value_or(o.photo_hash),
            o.sign_client_id.value_or(o.client_id), o.sign_captured_at.value_or(o.captured_at));
        Json b = {{"client_id", o.client_id}, {"station_id", sid},     {"key_id", a.key_id},
                  {"counts", o.counts},       {"spoiled", 2},          {"total_cast", o.total},
                  {"photo_hash", o.photo_hash}, {"captured_at", o.captured_at}, {"signature", a.key.sign(hash)}};
        // Left out altogether when unset, so a photo hash can be sent without its photo.
        if (o.photo_b64) b["photo_b64"] = *o.photo_b64;
        return b;
    }
    web::TestResponse send(const Agent& a, const Json& b) { return a.client->post("/api/anchoring/submit", b); }
    std::int64_t rows() { return t.db().scalar("SELECT COUNT(*) FROM anchor_submissions").as_int(); }
    std::filesystem::path photo_dir() { return anchoring::PHOTO_DIR(t.context()); }
    // A folder that does not exist counts as 0. Every entry is counted, so a leftover temporary
    // file shows up as well.
    std::size_t photo_files() {
        std::error_code ec;
        if (!std::filesystem::is_directory(photo_dir(), ec)) return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(photo_dir()), {}));
    }

    std::int64_t eid = 0, sid = 0, other_sid = 0;
    Agent amina, baraka;
};

TEST_F(Submit, ANewSubmissionIsStoredAnchoredAndAnsweredWithItsReceipt) {
    const Json b = body(amina, {});
    auto r = send(amina, b);
    ASSERT_EQ(r.status, 201) << r.body;
    const Json receipt = r.json();
    const auto row = *t.db().one("SELECT * FROM anchor_submissions");
    const std::string result_hash = anchoring::result_hash_of(
        {{"election_id", eid}, {"station_id", sid}, {"counts", {{"Ann", 10}, {"Bo", 20}}}, {"spoiled", 2}, {"total_cast", 32}});
    // The result hash is computed separately above, while submission_hash and tx_id are compared
    // with the stored row. One agent out of a quorum of 2 leaves the station "single".
    EXPECT_EQ(receipt, (Json{{"client_id", "sub-0001-abcdefgh"}, {"duplicate", false}, {"result_hash", result_hash},
                             {"submission_hash", row["submission_hash"].as_text()}, {"tx_id", row["tx_id"].as_text()},
                             {"seq", 1}, {"anchored", true}, {"station_status", "single"}}));
    EXPECT_EQ(row["canvasser_id"].as_int(), amina.id);
    EXPECT_EQ(row["key_id"].as_int(), amina.key_id);
    EXPECT_EQ(row["election_id"].as_int(), eid);
    EXPECT_EQ(row["captured_at"].as_text(), "2026-11-05T18:02:00+03:00");
    EXPECT_EQ(row["signature"].as_text(), b["signature"].get<std::string>());
    // The time of receipt is the server's own clock reading and is independent of the captured_at
    // that the agent claims.
    EXPECT_EQ(row["received_at"].as_int(), 1717243200);
    // The record is stored as canonical text, with sorted keys and no spaces. It is compared as
    // text because the hash covers its exact bytes.
    EXPECT_EQ(row["core_json"].as_text(), R"({"counts":{"Ann":10,"Bo":20},"election_id":)" + std::to_string(eid) +
                                              R"(,"spoiled":2,"station_id":)" + std::to_string(sid) + R"(,"total_cast":32})");

    // The same submission again, freshly signed: the stored receipt, one row.
    auto again = send(amina, body(amina, {}));
    EXPECT_EQ(again.status, 200);
    Json dup = receipt;
    // Only this flag may differ, so the repeat has to return the first tx_id and seq and must not
    // anchor again.
    dup["duplicate"] = true;
    EXPECT_EQ(again.json(), dup);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(t.db().scalar("SELECT signature FROM anchor_submissions").as_text(), b["signature"].get<std::string>());

    // A second agent agreeing corroborates the station (quorum 2).
    auto second = send(baraka, body(baraka, {.client_id = "sub-0002-abcdefgh"}));
    EXPECT_EQ(second.json()["station_status"], "corroborated");
    EXPECT_EQ(second.json()["seq"], 2);
}

TEST_F(Submit, RefusalsInTheirOrder) {
    Agent pending = make_agent("kamau", false);
    Agent unassigned = make_agent("otieno", true, false);
    Agent revoked = make_agent("wanjiru", true);
    // This agent was approved and assigned by make_agent, so the revocation alone causes the
    // refusal.
    admin.post("/api/anchoring/keys/" + std::to_string(revoked.key_id) + "/revoke", Json(nullptr));
    // Puts one row in place for the cases that reuse its client id. The count of 1 is checked
    // again after the loop.
    send(amina, body(amina, {.client_id = "taken-by-amina"}));
    ASSERT_EQ(rows(), 1);

    struct Case {
        const char* what;
        const Agent* who;
        Json body;
        int status;
        std::string error;
    };
    // edit runs after signing, so the signature still covers the unedited content. An edited
    // station or key is nevertheless refused with its own message, which shows that those checks
    // come before the signature check.
    auto with = [&](const Agent& a, Opts o, std::function<void(Json&)> edit = nullptr) {
        Json b = body(a, o);
        if (edit) edit(b);
        return b;
    };
    // Each count case has one fault. Ann 10 with total 12 adds up (10 + 2 spoiled) but leaves out
    // Bo, while total 31 misses 10 + 20 + 2 = 32 by one. In the reuse case, 11 + 19 + 2 is still
    // 32, so only the taken client id can refuse it.
    const Case cases[] = {
        {"client id of 7", &amina, with(amina, {.client_id = "abcdefg"}), 400, kClientId},
        {"client id of 81", &amina, with(amina, {.client_id = std::string(81, 'a')}), 400, kClientId},
        {"client id with a dot", &amina, with(amina, {.client_id = "abc.defgh"}), 400, kClientId},
        {"client id with a space", &amina, with(amina, {.client_id = "abc defgh"}), 400, kClientId},
        {"client id with a line end", &amina, with(amina, {.client_id = "abcdefgh\n"}), 400, kClientId},
        {"client id as a number", &amina, with(amina, {}, [](Json& b) { b["client_id"] = 12345678; }), 400, kClientId},
        {"no client id", &amina, with(amina, {}, [](Json& b) { b.erase("client_id"); }), 400, kClientId},
        {"unknown station", &amina, with(amina, {}, [](Json& b) { b["station_id"] = 999; }), 404, "No such station"},
        {"station id as text", &amina, with(amina, {}, [&](Json& b) { b["station_id"] = std::to_string(sid); }), 404, "No such station"},
        {"not assigned", &unassigned, with(unassigned, {}), 403, "You are not assigned to this station"},
        {"pending key", &pending, with(pending, {}), 403, kKey},
        {"revoked key", &revoked, with(revoked, {}), 403, kKey},
        {"another agent's key", &amina, with(amina, {}, [&](Json& b) { b["key_id"] = baraka.key_id; }), 403, kKey},
        {"key id as text", &amina, with(amina, {}, [&](Json& b) { b["key_id"] = std::to_string(amina.key_id); }), 403, kKey},
        {"counts wrong", &amina, with(amina, {.counts = {{"Ann", 10}}, .total = 12}), 400,
         "counts must have exactly one entry per candidate"},
        {"sum wrong", &amina, with(amina, {.total = 31}), 400, "candidate counts plus spoiled must equal total_cast"},
        {"signed another captured_at", &amina, with(amina, {.sign_captured_at = "2026-11-05T18:03:00+03:00"}), 400, kSig},
        {"signed another photo hash", &amina, with(amina, {.sign_photo_hash = std::string(64, 'a')}), 400, kSig},
        {"signed another client id", &amina, with(amina, {.sign_client_id = "sub-9999-abcdefgh"}), 400, kSig},
        {"no signature", &amina, with(amina, {}, [](Json& b) { b.erase("signature"); }), 400, kSig},
        {"same client id, other count", &amina,
         with(amina, {.client_id = "taken-by-amina", .counts = {{"Ann", 11}, {"Bo", 19}}}), 409, kUsed},
        {"same client id, other photo hash", &amina,
         with(amina, {.client_id = "taken-by-amina", .photo_hash = std::string(64, 'b')}), 409, kUsed},
        {"same client id, other capture time", &amina, with(amina, {.client_id = "taken-by-amina", .captured_at = "x"}), 409, kUsed},
        {"same client id, other agent", &baraka, with(baraka, {.client_id = "taken-by-amina"}), 409, kUsed},
    };
    for (const auto& c : cases) {
        auto r = c.who->client->post("/api/anchoring/submit", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // The whole answer is compared, so a refusal carries nothing besides its error.
        EXPECT_EQ(r.json(), (Json{{"error", c.error}})) << c.what;
    }
    // Still the row of "taken-by-amina": none of the refused requests may store anything.
    EXPECT_EQ(rows(), 1);

    // Client ids of 8 and 80 characters pass.
    EXPECT_EQ(send(amina, body(amina, {.client_id = "abcdefgh"})).status, 201);
    EXPECT_EQ(send(amina, body(amina, {.client_id = std::string(80, 'Z')})).status, 201);

    // Who may submit is decided before the body is read.
    web::TestClient no_user_id{t.app()};
    // A session with the right role but no user id is refused like no session at all.
    set_session(no_user_id, {{"role", "canvasser"}});
    for (auto* client : {&nobody, &admin, &no_user_id}) {
        // The body is broken JSON on purpose: any complaint about it instead of the 403 would mean
        // it was parsed first.
        auto r = client->post_body("/api/anchoring/submit", "{not json", "application/json");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.error(), "Only a signed-in agent can submit a result");
    }
    EXPECT_EQ(send(amina, Json::array({1})).error(), "Send the request as a JSON object.");
    EXPECT_EQ(amina.client->get("/api/anchoring/submit").status, 405);
}

TEST_F(Submit, AfterClosingOnlyAnExactRepeatIsAnswered) {
    ASSERT_EQ(send(amina, body(amina, {})).status, 201);
    auto db = t.db();
    db.execute("UPDATE anchor_elections SET status='closed' WHERE id=?", {eid});
    db.commit();
    // An agent whose first answer got lost can still fetch the receipt after the close.
    EXPECT_EQ(send(amina, body(amina, {})).status, 200);
    EXPECT_EQ(send(amina, body(amina, {.client_id = "sub-new-abcdefgh"})).error(), "Submissions are closed for this election");
    // A taken client id with other content gets the "already used" message and not the "closed"
    // one, so the lookup of the id comes before the status test. The same goes for another agent
    // using the id.
    EXPECT_EQ(send(amina, body(amina, {.captured_at = "later"})).error(), kUsed);
    EXPECT_EQ(send(baraka, body(baraka, {})).error(), kUsed);
    db.execute("UPDATE anchor_elections SET status='final' WHERE id=?", {eid});
    db.commit();
    EXPECT_EQ(send(amina, body(amina, {})).status, 200);
    EXPECT_EQ(rows(), 1);
}

TEST_F(Submit, AClosingThatLandsWhileASubmissionIsCheckedStoresNothing) {
    // The election is closed by another request after this submission passed its status test and
    // stored its photo, just before its row is written: the row must not follow the close, or a
    // finalised election's public totals would stop matching the totals it anchored.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "sheet";
    const std::string png_hash = anchoring::sha(png);
    bool closed = false;
    // The hook runs when the clock is read. The photo on disk marks the moment: the status test
    // has passed and the row is not yet written. The flag makes the close happen once, and it goes
    // through a connection of its own as another request would.
    t.clock().on_now([&] {
        if (closed || !std::filesystem::exists(photo_dir() / png_hash)) return;
        closed = true;
        auto other = t.db();
        other.execute("UPDATE anchor_elections SET status='closed', closed_at=0, finalizable_at=0 WHERE id=?", {eid});
        other.commit();
    });
    const auto r = send(amina, body(amina, {.photo_hash = png_hash, .photo_b64 = core::base64_encode(png)}));
    // The hook refers to local variables, so it is removed before they go out of scope.
    t.clock().on_now({});
    // Without this, a hook that never ran would leave the refusal below unexplained.
    ASSERT_TRUE(closed);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "Submissions are closed for this election");
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(chain->log().empty());
}

TEST_F(Submit, PhotosAreCheckedInOrderAndStoredUnderTheirHash) {
    const std::string full = jpeg(anchoring::MAX_PHOTO);
    const std::string over = jpeg(anchoring::MAX_PHOTO + 1);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "sheet";  // 13 bytes: base64 with padding
    const std::string gif = "GIF89a....";
    const std::string png_hash = anchoring::sha(png);
    // 13 bytes are four groups of three and one byte over, so the text has 20 characters and ends
    // in two equals signs. The case without padding cuts at the first of them.
    const std::string png_b64 = core::base64_encode(png);
    std::string upper = png_hash;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The three leading bytes encode to "+/+/", which the loop turns into "-_-_". They fill
    // exactly four characters, so the encoding of the PNG behind them is unchanged.
    std::string url_safe = core::base64_encode("\xfb\xff\xbf" + png);  // holds "+" and "/"
    for (auto& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;

    struct Case {
        const char* what;
        std::string photo_hash;
        std::optional<std::string> photo_b64;
        int status;
        std::string error;  // "" for 201
        bool file;          // a file under photo_hash afterwards
    };
    // The order matters: the refused cases that use png_hash expect no file, so they must run
    // before the PNG is accepted. The first case is wrong in size and in hash, and the 413 shows
    // that size is checked first. The GIF has its correct hash, so only its type refuses it. With
    // an empty hash the photo is ignored, and even a GIF passes.
    const Case cases[] = {
        {"one byte over the limit, hash wrong too", std::string(64, 'a'), core::base64_encode(over), 413,
         "photo too large (3 MB max)", false},
        {"hash in capital letters", upper, png_b64, 400, "photo does not match photo_hash", false},
        {"a GIF", anchoring::sha(gif), core::base64_encode(gif), 400, "photo must be JPEG or PNG", false},
        {"base64 with a line break", png_hash, png_b64.substr(0, 4) + "\n" + png_b64.substr(4), 400, kBase64, false},
        {"base64 without padding", png_hash, png_b64.substr(0, png_b64.find('=')), 400, kBase64, false},
        {"URL-safe base64", anchoring::sha("\xfb\xff\xbf" + png), url_safe, 400, kBase64, false},
        {"exactly the limit", anchoring::sha(full), core::base64_encode(full), 201, "", true},
        {"a PNG", png_hash, png_b64, 201, "", true},
        {"a hash without its photo", std::string(64, 'c'), std::nullopt, 201, "", false},
        {"a photo with an empty hash", "", core::base64_encode(gif), 201, "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new client id for each case keeps a later one from being answered as a repeat.
        const std::string cid = "sub-photo-" + std::to_string(++n);
        auto r = send(amina, body(amina, {.client_id = cid, .photo_hash = c.photo_hash, .photo_b64 = c.photo_b64}));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
        // The empty hash is tested first because joining it to the folder path gives the folder
        // itself, which exists.
        EXPECT_EQ(!c.photo_hash.empty() && std::filesystem::exists(photo_dir() / c.photo_hash), c.file) << c.what;
        if (c.status == 201) {
            EXPECT_EQ(t.db().scalar("SELECT photo_hash FROM anchor_submissions WHERE client_id=?", {cid}).as_text(),
                      c.photo_hash);
        }
    }
    EXPECT_EQ(core::read_file(photo_dir() / png_hash), png);
    EXPECT_EQ(photo_files(), 2u);  // nothing else, no temporary file left
    // The accepted cases: the photo at the limit, the PNG, the hash without a photo and the photo
    // without a hash.
    EXPECT_EQ(rows(), 4);
}

TEST_F(Submit, APhotoThatCannotBeStoredStoresNothingAndCanBeSentAgain) {
    // A plain file at the folder's path keeps the server from creating the folder, so storing the
    // photo has to fail.
    std::ofstream(photo_dir()) << "a file where the photo folder should be";
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "sheet";
    const Json b = body(amina, {.photo_hash = anchoring::sha(png), .photo_b64 = core::base64_encode(png)});
    auto r = send(amina, b);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error(), "The photo could not be stored. Send the submission again.");
    EXPECT_EQ(rows(), 0);
    std::filesystem::remove(photo_dir());
    // The very same body now gets 201 and not 200: the failed attempt left no row behind, so its
    // client id still counts as new.
    EXPECT_EQ(send(amina, b).status, 201);
    EXPECT_EQ(core::read_file(photo_dir() / anchoring::sha(png)), png);
}

TEST_F(Submit, SubmissionsWaitForTheChainAndAreAnchoredInTheOrderReceived) {
    chain->down = true;
    for (const char* cid : {"sub-down-0001", "sub-down-0002"}) {
        auto r = send(amina, body(amina, {.client_id = cid}));
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.json()["anchored"], false);
        EXPECT_EQ(r.json()["tx_id"], nullptr);
        EXPECT_EQ(r.json()["seq"], nullptr);
        // Gives the two waiting submissions different times of receipt, so their order is
        // definite.
        t.clock().advance(1);
    }
    chain->down = false;
    // The chain is back, and this submission has to bring the two waiting ones along ahead of it,
    // which makes its own seq 3.
    auto r = send(baraka, body(baraka, {.client_id = "sub-back-0003"}));
    EXPECT_EQ(r.json()["anchored"], true);
    EXPECT_EQ(r.json()["seq"], 3);
    std::vector<std::string> order;
    for (const auto& a : chain->log()) order.push_back(a.payload["client_id"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"sub-down-0001", "sub-down-0002", "sub-back-0003"}));
}

TEST_F(Submit, RacingTheSameNewClientIdNeverAnswers500) {
    for (int round = 0; round < 100; ++round) {
        const std::string cid = "sub-race-" + std::to_string(round);
        // Even rounds race two identical submissions, odd rounds two that differ in captured_at.
        const bool same = round % 2 == 0;
        const Json b1 = body(amina, {.client_id = cid});
        const Json b2 = body(amina, {.client_id = cid, .captured_at = same ? "2026-11-05T18:02:00+03:00" : "other"});
        // The second thread gets a client of its own, signed in as the same agent, so the threads
        // share no client and neither request fails for its sender.
        web::TestClient second{t.app()};
        sign_in(second, {.user_id = amina.id, .role = "canvasser"});
        web::TestResponse r1, r2;
        std::thread t1([&] { r1 = amina.client->post("/api/anchoring/submit", b1); });
        std::thread t2([&] { r2 = second.post("/api/anchoring/submit", b2); });
        t1.join();
        t2.join();
        // Either thread may win, so the statuses are compared without regard to order. Identical
        // bodies give one 201 and one repeat with 200; different ones give one 201 and one 409.
        std::multiset<int> got = {r1.status, r2.status};
        EXPECT_EQ(got, (same ? std::multiset<int>{200, 201} : std::multiset<int>{201, 409})) << r1.body << r2.body;
        // Whichever request wins, the client id must end up on exactly one row.
        EXPECT_EQ(t.db().scalar("SELECT COUNT(*) FROM anchor_submissions WHERE client_id=?", {cid}).as_int(), 1);
    }
}

}  // namespace
}  // namespace canvass::testing
