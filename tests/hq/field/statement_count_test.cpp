// The walklist reads cost a fixed number of statements whatever the walklist's size.
#include <gtest/gtest.h>

#include "field_fixture.h"
#include "knock_seed.h"
#include "hq/field/knocks.h"
#include "hq/field/walklists.h"
#include "web/session.h"

namespace canvass::store::field {
namespace {

using web::Json;
using StatementCount = FieldDb;

// Reads a walklist of 300 doors and 900 voters through the recording database and counts
// statements. A query per door or per voter would push the count into the hundreds.
TEST_F(StatementCount, WalklistReadsDoNotGrowWithDoorsOrVoters) {
    const auto jo = create(reg, clock, row("ABC"), "jo", "pw", "Jo");
    auto d = db("ABC");
    d->execute("INSERT INTO walklists (walklist_tid, name, assigned_to_tid, total_doors) VALUES ('walklist_big', 'Big', ?, 300)", {jo});
    // Assigned to the same canvasser as the first, so the list has two rows but one distinct name
    // to look up.
    d->execute("INSERT INTO walklists (walklist_tid, name, assigned_to_tid) VALUES ('walklist_two', 'Two', ?)", {jo});
    const auto wid = d->scalar("SELECT id FROM walklists WHERE walklist_tid = 'walklist_big'")->as_int();
    d->transaction([&](StationTx& tx) {
        for (int door = 1; door <= 300; ++door) {
            const auto a = tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES (?, ?, ?, 'S', 'C')",
                                      {"address_" + std::to_string(door), wid, door});
            // Voter ids stay unique because v is below 10: door 1 gives 10 to 12, door 2 gives 20
            // to 22.
            for (int v = 0; v < 3; ++v)
                tx.execute("INSERT INTO voters (voter_tid, address_id, full_name) VALUES (?, ?, 'V')",
                           {"voter_" + std::to_string(door * 10 + v), *a.lastrowid});
        }
    });
    web::Session session(Json{{"role", "admin"}});
    web::Request request;
    request.session = &session;
    request.query = {{"station", "ABC"}};
    auto* rec = made.at("station_A");

    // Forgets the statements of the seeding above, so that the counts cover the read alone.
    rec->clear();
    const Json detail = Json::parse(walklist(ctx, request, "walklist_big").body);
    ASSERT_EQ(detail["addresses"].size(), 300u);
    // Index 299 is the last door, so the voters were attached right to the end of the list.
    EXPECT_EQ(detail["addresses"][299]["voters"].size(), 3u);
    auto sqls = rec->statements();
    ASSERT_EQ(sqls.size(), 4u);  // walklist, doors, voters, one name look-up
    EXPECT_NE(sqls[3].find("FROM canvassers"), std::string::npos);

    rec->clear();
    request.query.push_back({"tab", "all"});
    EXPECT_EQ(Json::parse(walklists(ctx, request).body).size(), 2u);
    sqls = rec->statements();
    ASSERT_EQ(sqls.size(), 2u);  // the list and one name look-up
    EXPECT_NE(sqls[1].find("IN (?)"), std::string::npos);  // the one assignee bound once
}

TEST_F(StatementCount, AKnockIsTheAccountReadAndOneTransactionOfThreeStatements) {
    const auto jo = create(reg, clock, row("ABC"), "jo", "pw", "Jo");
    auto d = db("ABC");
    seed(*d, 500);
    // The request names no station; it comes from station_tid in the canvasser's session.
    web::Session session(Json{{"role", "canvasser"}, {"canvasser_tid", jo}, {"station_tid", "station_A"}});
    web::Request request;
    request.session = &session;
    request.headers.set("Content-Type", "application/json");
    auto* rec = made.at("station_A");
    // created, updated, then stale (which writes nothing: two statements in the transaction)
    for (const auto& [when, count] : {std::pair{"2024-05-01T10:00:00Z", 4u}, {"2024-05-01T11:00:00Z", 4u},
                                      {"2024-05-01T09:00:00Z", 3u}}) {
        SCOPED_TRACE(when);
        // The same voter three times: 10:00 creates the result, 11:00 is newer and updates it,
        // 09:00 is older than what is stored and is dropped. That makes 1 + 3, 1 + 3 and 1 + 2
        // calls.
        request.set_body(Json{{"voter_tid", "voter_a"}, {"recorded_at", when}}.dump());
        rec->clear();
        ASSERT_EQ(canvass(ctx, request).status, 200);
        const auto calls = rec->calls();
        ASSERT_EQ(calls.size(), count);  // the account, then the statements of one transaction
        EXPECT_NE(calls[0].sqls[0].find("FROM canvassers"), std::string::npos);
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].op, "tx");
    }
    // 500 different voters, so each record is a first knock and takes the full three statements.
    Json records = Json::array();
    for (int i = 0; i < 500; ++i) records.push_back({{"voter_tid", "voter_fresh" + std::to_string(i)}});
    request.set_body(Json{{"results", records}}.dump());
    rec->clear();
    ASSERT_EQ(Json::parse(canvass_batch(ctx, request).body)["applied"], 500);
    long account_reads = 0;
    // The comparison yields 0 or 1, so this counts the matching statements.
    for (const auto& s : rec->statements()) account_reads += s.find("FROM canvassers") != std::string::npos;
    EXPECT_EQ(account_reads, 1);
    // 1 + 1500 = 1501: the account is read once for the batch, not once per record.
    EXPECT_EQ(rec->statements().size(), 1u + 500 * 3);
}

}  // namespace
}  // namespace canvass::store::field
