/*
 * Checks who may work on a walklist, first by comparing plain codes and then through database
 * rows, where REGION_REQUIRED changes how missing codes are treated. The database tests share the
 * rows inserted in SetUp and read back through the connection they hand to the library, so they
 * see its writes before a commit. An empty optional is a pass; a word names the refusal. The last
 * tests cover the region lock's time stamp and the labels and verdicts added to walklist JSON.
 */
#include <gtest/gtest.h>

#include "regions/eligibility.h"
#include "regions/region_fixture.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {

using regions::Codes;
using regions::eligibility;
using Opt = std::optional<std::string>;

// Codes run county, constituency, ward, and the trimmed, case-folded scope picks the one position
// compared: " Ward " matches "1234" with "1234" and ignores "x" and "y". A blank or null canvasser
// code gives region_not_set even when the walklist's code is missing too, but an unknown scope
// gives outside_region whatever the codes.
TEST(Eligibility, Rule) {
    const Codes none{};
    const Codes wl{"001", "290", "1234"};
    struct Case {
        Opt scope;
        Codes wl, cv;
        std::string want;
    } cases[] = {
        {std::nullopt, none, none, "eligible"},
        {"", none, none, "eligible"},
        {"  NATIONAL ", none, none, "eligible"},
        {"ward", {"001", "290", " AbC "}, {"047", "1", "abc"}, "eligible"},  // case, blanks; only the ward counts
        {" Ward ", wl, {"x", "y", "1234"}, "eligible"},
        {"county", {std::nullopt, "x", "y"}, none, "region_not_set"},
        {"county", {"", "x", "y"}, {"001", std::nullopt, std::nullopt}, "outside_region"},  // empty walklist code
        {"constituency", wl, {"001", "  ", "1234"}, "region_not_set"},
        {"county", wl, {"002", "290", "1234"}, "outside_region"},
        {"village", wl, wl, "outside_region"},  // unknown scope word
        {"village", none, none, "outside_region"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eligibility(c.scope, c.wl, c.cv), c.want) << c.scope.value_or("<null>");
    }
}

class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        db_.execute_script(
            "INSERT INTO canvassers (id, county_code, constituency_code, ward_code) VALUES"
            " (1,'001','001','0001'),"   // full region
            " (2,'001','001',''),"       // ward empty
            " (3,NULL,NULL,NULL),"       // none
            " (4,'002','009','0099'),"   // another region
            " (5,' ',' ',' ');"          // single spaces
            "INSERT INTO walklists (id, name, scope_level, county_code, constituency_code, ward_code) VALUES"
            " (10,'n','national',NULL,NULL,NULL),"
            " (11,'e','',NULL,NULL,NULL),"
            " (12,'c','county','001',NULL,NULL),"
            " (13,'w','ward','001','001','0001'),"
            " (14,'x','village','001',NULL,NULL),"
            " (15,'N','NATIONAL',NULL,NULL,NULL);");
        // Committed here so that the rollback in the lock test undoes the lock and not these rows.
        db_.commit();
    }
    Opt gate(std::int64_t cv, std::int64_t wl) { return regions::check_canvasser_for_walklist(db_, cv, wl); }
    // Declared before db_, which is made from it, and so destroyed after it.
    RegionDb f_;
    sql::Db db_ = f_.db();
};

// Under "all", region_required appears on the national walklists 10 and 11: canvasser 2, without a
// ward, is refused 10 yet passes 12, whose county 001 matches. Under "none" the refusals for
// missing codes disappear, but county 002 against 001 is still outside_region. Canvasser 5's
// spaces pass region_required and yet count as blank for region_not_set.
TEST_F(Gate, OutcomesUnderEachMode) {
    const Opt ok;
    struct Case {
        std::int64_t cv, wl;
        Opt scoped, all, none;
    } cases[] = {
        {1, 10, ok, ok, ok},
        {2, 10, ok, "region_required", ok},
        {2, 11, ok, "region_required", ok},  // an empty scope is national
        {3, 10, ok, "region_required", ok},
        {5, 10, ok, ok, ok},  // single spaces are codes to the region_required test
        {5, 13, "region_not_set", "region_not_set", ok},
        {1, 12, ok, ok, ok},
        {2, 12, ok, ok, ok},  // county match without a ward under "all"
        {1, 13, ok, ok, ok},
        {2, 13, "region_not_set", "region_not_set", ok},
        {3, 12, "region_not_set", "region_not_set", ok},
        {4, 12, "outside_region", "outside_region", "outside_region"},
        {4, 13, "outside_region", "outside_region", "outside_region"},
        {1, 14, "outside_region", "outside_region", "outside_region"},
        {3, 14, "outside_region", "outside_region", "outside_region"},
        {3, 15, ok, ok, ok},  // a stored scope folding to national passes everyone in every mode
        {99, 12, ok, ok, ok},  // unknown canvasser
        {3, 99, ok, ok, ok},   // unknown walklist
    };
    // The number picks the expected column: unset, empty and unknown modes behave as "scoped", and
    // blanks and case are ignored.
    for (const auto& [mode_text, pick] : std::vector<std::pair<Opt, int>>{
             {std::nullopt, 0}, {"scoped", 0}, {"", 0}, {"bogus", 0}, {"  ALL ", 1}, {"all", 1}, {"none", 2}}) {
        // The modes run against the same database, so the gate must read the variable at the call;
        // a value kept from the first pass would fail once "  ALL " is reached.
        ScopedEnv env{{"REGION_REQUIRED", mode_text}};
        for (const auto& c : cases) {
            const Opt& want = pick == 0 ? c.scoped : pick == 1 ? c.all : c.none;
            EXPECT_EQ(gate(c.cv, c.wl), want) << "mode " << mode_text.value_or("<unset>") << " canvasser " << c.cv
                                              << " walklist " << c.wl;
        }
    }
}

TEST_F(Gate, LockKeepsTheFirstTimeAndLocksAgainAfterAnUnlock) {
    FakeClock clock;
    auto locked_at = [&](int id) { return db_.scalar("SELECT region_locked_at FROM canvassers WHERE id=?", {id}); };
    regions::lock_region(db_, 3, clock);  // no county: nothing
    EXPECT_TRUE(locked_at(3).is_null());
    regions::lock_region(db_, 2, clock);  // an empty ward still has a county
    const auto first = locked_at(2).as_text();
    EXPECT_EQ(first, regions::_now(clock));
    // Without this step a rewritten stamp would equal the first, and the next check could not tell
    // a kept time from a new one.
    clock.advance(60);
    regions::lock_region(db_, 2, clock);
    EXPECT_EQ(locked_at(2).as_text(), first);
    db_.execute("UPDATE canvassers SET region_locked_at=NULL WHERE id=2");
    regions::lock_region(db_, 2, clock);
    EXPECT_EQ(locked_at(2).as_text(), regions::_now(clock));
    EXPECT_NE(locked_at(2).as_text(), first);
    EXPECT_TRUE(db_.in_transaction()) << "the lock is the caller's to commit";
    // Had either lock committed on its own, a stamp would survive this rollback.
    db_.rollback();
    EXPECT_TRUE(locked_at(2).is_null());
}

TEST_F(Gate, AnnotateLabelsAndEligibility) {
    load_small_list(db_);
    db_.commit();
    // Labels use the name from the loaded list, else the bare code, else "Unknown" when the code
    // is empty or absent. The verdicts are for canvasser 1, so row 5 fails on constituency 002
    // against 001 although its county matches.
    const web::Json rows = web::Json::array({
        {{"id", 1}, {"scope_level", "national"}},
        {{"id", 2}, {"scope_level", nullptr}},
        {{"id", 3}, {"scope_level", "county"}, {"county_code", "047"}},
        {{"id", 4}, {"scope_level", "ward"}, {"ward_code", "7777"}},
        {{"id", 5}, {"scope_level", "constituency"}, {"county_code", "001"}, {"constituency_code", "002"}},
        {{"id", 6}, {"scope_level", "ward"}, {"ward_code", ""}},
        {{"id", 7}, {"scope_level", "county"}},
        {{"id", 8}, {"scope_level", "Regional"}},
    });
    const std::vector<std::string> labels = {"National",        "National",      "Nairobi County", "7777 ward",
                                             "Jomvu constituency", "Unknown ward", "Unknown County", "Regional"};
    const std::vector<std::string> verdicts = {"eligible",       "eligible",       "outside_region", "outside_region",
                                               "outside_region", "outside_region", "outside_region", "outside_region"};
    // No id, 0 and the unknown 999 must leave the eligibility key out altogether, not set it to
    // null.
    for (std::optional<std::int64_t> who : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
                                            std::optional<std::int64_t>(999), std::optional<std::int64_t>(1)}) {
        web::Json copy = rows;
        regions::annotate_walklists(db_, copy, who);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            EXPECT_EQ(copy[i]["scope_label"], labels[i]) << i;
            if (who == 1) {
                EXPECT_EQ(copy[i]["eligibility"], verdicts[i]) << i;
            } else {
                EXPECT_FALSE(copy[i].contains("eligibility")) << i;
            }
        }
    }
}

}  // namespace
}  // namespace canvass::testing
