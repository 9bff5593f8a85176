/*
 * Exercises the account functions on station databases, and password hashing on its own. create
 * takes the registry, a clock and a station row and returns the new account's identifier. The
 * tests then pass that identifier, with an opened station database, to get, set_password,
 * deactivate and the other calls, and read the columns back. The timestamps are exact because the
 * fixture's clock stands at 2024-06-01 12:00:00 until a test advances it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/crypto.h"
#include "field_fixture.h"

namespace canvass::store::field {
namespace {

using Accounts = FieldDb;

// Folds NULL into a visible "<null>", so a comparison with an expected text fails with a readable
// message instead of reading an empty optional.
std::string text(const Account& a, const char* col) { return text_of(a, col).value_or("<null>"); }

TEST_F(Accounts, CreateFindAndDefaults) {
    // Same username in two stations: one account in each database.
    const auto a = create(reg, clock, row("ABC"), "jo", " pw1234 ", "Jo A");
    // A created_at given among the extra columns is kept, while updated_at still comes from the
    // clock. The key "unknown" must not make the create fail.
    const auto x = create(reg, clock, row("XYZ"), "jo", "other", "Jo X",
                          {.campaign_tid = "campaign_9", .ward_code = "", .extra = {{"created_at", "2024-01-02 03:04:05"},
                                                                                     {"locality", "Kibra"},
                                                                                     {"county_code", "047"},
                                                                                     {"constituency_code", ""},
                                                                                     {"unknown", "x"}}});
    EXPECT_TRUE(a.starts_with("canvasser_"));
    const auto fa = find(reg, row("ABC"), "jo");
    const auto fx = find(reg, row("XYZ"), "jo");
    ASSERT_TRUE(fa && fx);
    EXPECT_EQ(text(*fa, "canvasser_tid"), a);
    EXPECT_EQ(text(*fx, "canvasser_tid"), x);
    // The station's campaign fills one not given. A region code comes from the arguments, else
    // from the extra columns, else none (NULL, never the station's); an empty text is not given.
    EXPECT_EQ(text(*fa, "campaign_tid"), "campaign_1");
    for (const char* column : {"county_code", "constituency_code", "ward_code"})
        EXPECT_TRUE(fa->at(column).is_null()) << column;
    EXPECT_EQ(text(*fx, "campaign_tid"), "campaign_9");
    EXPECT_EQ(text(*fx, "county_code"), "047");
    EXPECT_TRUE(fx->at("constituency_code").is_null());
    EXPECT_TRUE(fx->at("ward_code").is_null());
    EXPECT_EQ(text(*fx, "created_at"), "2024-01-02 03:04:05");
    EXPECT_EQ(text(*fx, "updated_at"), "2024-06-01 12:00:00");
    EXPECT_EQ(text(*fa, "created_at"), "2024-06-01 12:00:00");
    EXPECT_EQ(text(*fx, "locality"), "Kibra");
    // The password is stored trimmed, as the sign-in trims it.
    EXPECT_TRUE(verify(text(*fa, "pass_hash"), "pw1234"));
    // find is exact and opens nothing for an empty row.
    EXPECT_FALSE(find(reg, row("ABC"), "Jo"));
    EXPECT_FALSE(find(reg, row("ABC"), " jo"));
    EXPECT_FALSE(find(reg, std::nullopt, "jo"));
}

TEST_F(Accounts, TakenLeavesTheTableAndAGivenHashIsKept) {
    create(reg, clock, row("ABC"), "jo", "pw", "Jo");
    // A try block instead of EXPECT_THROW, because the username carried by the exception is
    // checked too.
    try {
        create(reg, clock, row("ABC"), "jo", "pw2", "Jo again");
        FAIL() << "no Taken";
    } catch (const Taken& t) {
        EXPECT_EQ(t.username, "jo");
    }
    EXPECT_EQ(count("ABC", "canvassers"), 1);
    const auto tid = create(reg, clock, row("ABC"), "reg", "ignored", "Reg", {.canvasser_tid = "canvasser_given", .pass_hash = "$argon2id$given"});
    EXPECT_EQ(tid, "canvasser_given");
    // A given hash is stored as it stands, so the password argument beside it has no effect on
    // pass_hash.
    EXPECT_EQ(text(*get(*db("ABC"), tid), "pass_hash"), "$argon2id$given");
}

TEST_F(Accounts, ChangesNamesCodesAndLookup) {
    auto d = db("ABC");
    const auto t1 = create(reg, clock, row("ABC"), "a", "pw", "Ann");
    const auto t2 = create(reg, clock, row("ABC"), "b", "pw", "");
    // Moves the clock from 12:00:00 to 12:01:00, so the stamp written by deactivate can be told
    // from the one written at creation.
    clock.advance(60);
    deactivate(*d, clock, t1);
    EXPECT_EQ(get(*d, t1)->at("active").as_int(), 0);
    EXPECT_EQ(text(*get(*d, t1), "updated_at"), "2024-06-01 12:01:00");
    // The last argument turns the same call into a reactivation.
    deactivate(*d, clock, t1, true);
    EXPECT_EQ(get(*d, t1)->at("active").as_int(), 1);
    set_password(*d, clock, t1, " new1 ");
    EXPECT_TRUE(verify(text(*get(*d, t1), "pass_hash"), "new1"));
    set_password(*d, clock, "canvasser_nobody", "x");  // reports nothing
    // The codes go in the order county, constituency, ward, and codes() gives them back under
    // those keys.
    set_region(*d, clock, t1, "c2", std::nullopt, "w2");
    auto c = codes(*d, t1);
    EXPECT_EQ(c["county"], "c2");
    EXPECT_EQ(c["constituency"], std::nullopt);
    EXPECT_EQ(c["ward"], "w2");
    for (const auto& [k, v] : codes(*d, "canvasser_nobody")) EXPECT_EQ(v, std::nullopt) << k;
    EXPECT_FALSE(get(*d, ""));
    // Repeats, the empty identifier and the unknown one drop out, but an account with an empty
    // full name stays with "". A missing key therefore means no such account, not a nameless one.
    EXPECT_EQ(names(*d, {t1, t1, "", t2, "canvasser_nobody"}),
              (std::map<std::string, std::string>{{t1, "Ann"}, {t2, ""}}));
    auto* rec = made.at("station_A");
    rec->clear();
    EXPECT_TRUE(names(*d, {"", ""}).empty());
    EXPECT_TRUE(rec->statements().empty());  // nothing runs for none
    // Three identifiers with one repeat must give two placeholders, so repeats are removed before
    // the SQL is built.
    names(*d, {t1, t1, t2});
    EXPECT_EQ(rec->statements(), (std::vector<std::string>{
                                     "SELECT canvasser_tid, full_name FROM canvassers WHERE canvasser_tid IN (?,?)"}));
    rec->clear();
    EXPECT_FALSE(get(*d, ""));
    EXPECT_TRUE(rec->statements().empty());
    EXPECT_EQ(text(*lookup(*d, ""), "canvasser_tid"), t2);  // an empty full name matches
    EXPECT_EQ(text(*lookup(*d, "Ann"), "canvasser_tid"), t1);
    // 19 is the length of "2024-06-01 12:01:00": 10 for the date, 1 blank, 8 for the time.
    EXPECT_EQ(_now(clock).size(), 19u);
}

TEST(AccountPasswords, VerifyIsFalseForEveryBadStoredHash) {
    canvass::testing::ScopedEnv standard{{"PASSWORD_HASH_MEMORY_KIB", std::nullopt}};  // the standard parameters are checked
    const auto h1 = hash_password("secret");
    const auto h2 = hash_password("secret");
    // Argon2 hashes carry a random salt, so one password gives two different strings. Compare
    // through verify, not by hashing again.
    EXPECT_NE(h1, h2);
    EXPECT_TRUE(h1.starts_with("$argon2id$v=19$m=65536,t=3,p=4$"));
    EXPECT_TRUE(verify(h1, "secret"));
    EXPECT_TRUE(verify(h2, "secret"));
    std::string huge = h1;
    // Raises the stated memory cost from 64 MiB to 4 GiB (both in KiB); 7 is the length of
    // "m=65536".
    huge.replace(huge.find("m=65536"), 7, "m=4194304");
    // In order: empty, a plain text equal to the password, a hash cut short by 5 characters, and
    // the oversized one. Each must give false, not an exception.
    for (const std::string& stored : {std::string(), std::string("secret"), h1.substr(0, h1.size() - 5), huge}) {
        EXPECT_FALSE(verify(stored, "secret")) << stored;
    }
    EXPECT_FALSE(verify(h1, "wrong"));
    EXPECT_FALSE(verify(h1, ""));
}

TEST_F(Accounts, RacingCreatesGiveOneAccountAndOneTaken) {
    // Atomic because both threads write them. Which thread wins is left open; the test fixes just
    // the totals.
    std::atomic<int> taken{0}, made{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] {
        try {
            create(reg, clock, row("ABC"), "racer", "pw", "R");
            ++made;
        } catch (const Taken&) {
            ++taken;
        }
    });
    // The threads use the fixture's registry and clock by reference, so they must end before the
    // counters are read and the fixture goes away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(count("ABC", "canvassers"), 1);
}

}  // namespace
}  // namespace canvass::store::field
