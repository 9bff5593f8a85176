// The shared fixture builder and signed-in clients, over a real application.
#include <gtest/gtest.h>

#include "runtime/local_db.h"
#include "support/fixtures.h"
#include "support/sessions.h"
#include "support/test_app.h"

namespace canvass::testing {
namespace {

TEST(TestSupport, FixtureRowsHangTogetherInTheRealDatabase) {
    TestApp t;
    Fixture f(t.db_path());
    const auto camp = f.campaign("Westlands");
    const auto amina = f.canvasser("amina", camp.id);
    const auto boss = f.admin("boss");
    const auto wl = f.walklist("Route A", camp.id,
                               {{.lat = -1.29, .lng = 36.8, .voters = {"Wanjiru", "Otieno"}}, {.street = "No position"}},
                               amina.id);
    const auto knock = f.knock(wl.doors[0].voters[1].id, wl.id, amina.id, "Supporter", "2026-05-01 08:00:00");
    f.breadcrumb(amina.id, wl.id, -1.29, 36.8, "2026-05-01 08:00:00");

    for (const auto* m : {&camp, &amina, &boss, static_cast<const Made*>(&wl), static_cast<const Made*>(&wl.doors[1]),
                          &wl.doors[0].voters[0], &knock})
        EXPECT_FALSE(m->tid.empty());
    auto db = t.db();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM addresses WHERE walklist_id = ? AND lat IS NULL", {wl.id}).as_int(), 1);
    EXPECT_EQ(db.scalar("SELECT total_doors FROM walklists WHERE id = ?", {wl.id}).as_int(), 2);
    EXPECT_EQ(db.scalar("SELECT result_tid FROM canvass_results WHERE id = ?", {knock.id}).as_text(), knock.tid);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM track_points WHERE canvasser_id = ?", {amina.id}).as_int(), 1);
    EXPECT_EQ(db.scalar("SELECT campaign_id FROM campaigns WHERE id = ?", {camp.id}).as_text(), camp.tid);
    // One hash per fixture, and it verifies with the fixture's password.
    const std::string pass = db.scalar("SELECT pass FROM canvassers WHERE id = ?", {amina.id}).as_text();
    EXPECT_EQ(db.scalar("SELECT pass FROM admins WHERE id = ?", {boss.id}).as_text(), pass);
    EXPECT_TRUE(runtime::verify_password(pass, f.password));
    // A row that breaks a foreign key is refused, not left half-written.
    EXPECT_THROW(f.knock(9999, wl.id, amina.id), sql::Error);
}

TEST(TestSupport, SignedInClientCarriesTheSessionTheAppReads) {
    TestApp t;
    sign_in(t.client(), {.user_id = 7, .role = "canvasser", .campaign_id = 3, .canvasser_tid = "canvasser_X"});
    EXPECT_EQ(session_of(t.client()),
              (web::Json{{"role", "canvasser"}, {"user_id", 7}, {"campaign_id", 3}, {"canvasser_tid", "canvasser_X"}}));
    // Signed with the app's own key: another key's signature opens as no session.
    t.client().set_cookie("session", web::sign_session(std::string("another key"), {{"role", "admin"}}));
    EXPECT_EQ(session_of(t.client()), web::Json::object());
}

}  // namespace
}  // namespace canvass::testing
