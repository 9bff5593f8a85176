// The walklist reads cost a fixed number of statements whatever the walklist's size.
#include <gtest/gtest.h>

#include "field_fixture.h"
#include "store/field/walklists.h"
#include "web/session.h"

namespace canvass::store::field {
namespace {

using web::Json;
using StatementCount = FieldDb;

TEST_F(StatementCount, WalklistReadsDoNotGrowWithDoorsOrVoters) {
    const auto jo = create(reg, clock, row("ABC"), "jo", "pw", "Jo");
    auto d = db("ABC");
    // Both walklists go to Jo, so the list read further down has two rows but a single assignee to
    // look up.
    d->execute("INSERT INTO walklists (walklist_tid, name, assigned_to_tid, total_doors) VALUES ('walklist_big', 'Big', ?, 300)", {jo});
    d->execute("INSERT INTO walklists (walklist_tid, name, assigned_to_tid) VALUES ('walklist_two', 'Two', ?)", {jo});
    const auto wid = d->scalar("SELECT id FROM walklists WHERE walklist_tid = 'walklist_big'")->as_int();
    // A single transaction holds all 300 doors and 900 voters, and each door's lastrowid ties its
    // three voters to it.
    d->transaction([&](StationTx& tx) {
        for (int door = 1; door <= 300; ++door) {
            const auto a = tx.execute("INSERT INTO addresses (address_tid, walklist_id, seq_num, street, city) VALUES (?, ?, ?, 'S', 'C')",
                                      {"address_" + std::to_string(door), wid, door});
            // Since v stays below 10, door * 10 + v never repeats: door 1 gives voter_10 to
            // voter_12, door 300 gives voter_3000 to voter_3002.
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

    // Forgets the statements of the setup above, so that the count covers this one request alone.
    rec->clear();
    const Json detail = Json::parse(walklist(ctx, request, "walklist_big").body);
    // The full size is checked first, as a low statement count would prove nothing if doors were
    // left out.
    ASSERT_EQ(detail["addresses"].size(), 300u);
    EXPECT_EQ(detail["addresses"][299]["voters"].size(), 3u);
    auto sqls = rec->statements();
    // ASSERT rather than EXPECT, because sqls[3] is read next and must exist.
    ASSERT_EQ(sqls.size(), 4u);  // walklist, doors, voters, one name look-up
    EXPECT_NE(sqls[3].find("FROM canvassers"), std::string::npos);

    rec->clear();
    // The station entry stays in the query, and the tab is added to it.
    request.query.push_back({"tab", "all"});
    EXPECT_EQ(Json::parse(walklists(ctx, request).body).size(), 2u);
    sqls = rec->statements();
    ASSERT_EQ(sqls.size(), 2u);  // the list and one name look-up
    EXPECT_NE(sqls[1].find("IN (?)"), std::string::npos);  // the one assignee bound once
}

}  // namespace
}  // namespace canvass::store::field
