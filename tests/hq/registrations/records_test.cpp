// The shared pieces: text cleaning, the identifier form, the per-station username choice, the
// applicant's view and the limiter.
#include <gtest/gtest.h>

#include "core/request_limiter.h"
#include "registrations_fixture.h"
#include "support/error_of.h"

namespace canvass::store {
namespace {

// Pins the pieces that the registration routes build on, called directly instead of over HTTP. The
// plain tests cover text cleaning, the identifier form and the limiter, which is handed its times
// in seconds and so needs no clock. The Usernames tests run on the PostgreSQL fixture: they store
// rows and then ask for a name again, so an expected suffix depends on the rows stored before it.
// The last test checks which parts of a stored row an applicant gets back.
TEST(RegistrationText, CleanTakesTextAndNumbersAndCollapsesWhiteSpace) {
    const std::string hundred(100, 'x');
    const struct {
        Json value;
        std::size_t n;
        std::string want;
    } cases[] = {
        {" \t Field \n\n Agent\r\n 7 \t", 80, "Field Agent 7"},
        {"a\u00a0\u2003b", 80, "a b"},          // Unicode white space too
        {"keep\x01this", 80, "keep\x01this"},   // other control characters stay
        {nullptr, 80, ""},
        {Json(), 80, ""},
        {false, 80, ""},
        {0, 80, ""},
        {254712, 80, "254712"},
        {hundred, 40, std::string(40, 'x')},
        {"ñandú ñandú", 5, "ñandú"},             // characters, not bytes
        {Json::array({"x"}), 80, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_clean(c.value, c.n), c.want) << c.value.dump();
}

TEST(RegistrationText, OnlyTheFullBase58FormIsAnIdentifier) {
    const std::string good = "registration_" + std::string(22, 'a');
    EXPECT_TRUE(_TID(good));
    EXPECT_TRUE(_TID("registration_123456789ABCDEFGHJKLMN"));
    for (const std::string& bad : {std::string("registratio_") + std::string(22, 'a'), "registration_" + std::string(21, 'a'),
                                  "registration_" + std::string(23, 'a'), "registration_" + std::string(21, 'a') + "0",
                                  "registration_" + std::string(21, 'a') + "O", "registration_" + std::string(21, 'a') + "I",
                                  "registration_" + std::string(21, 'a') + "l", "canvasser_" + std::string(22, 'a'),
                                  good + "\n", " " + good, std::string("registration_") + std::string(21, 'a') + '\0'})
        EXPECT_FALSE(_TID(bad)) << bad;
}

TEST(RegistrationText, TheLimiterKeepsOnlyTheWindowAndForgetsEmptyAddresses) {
    core::RequestLimiter limiter(3600, 2);
    EXPECT_FALSE(limiter.full("a", 100));
    limiter.count("a", 100);
    limiter.count("a", 200);
    // At 3699 the time 100 is 3599 seconds old and still counts, which makes two of two. At 3700
    // it is exactly 3600 old and drops out.
    EXPECT_TRUE(limiter.full("a", 3699));
    EXPECT_FALSE(limiter.full("b", 3699));
    EXPECT_FALSE(limiter.full("a", 3700)) << "the first time is a whole window old";
    // Asking about "b" has left no entry behind; an address is held only once it has been counted.
    EXPECT_EQ(limiter.addresses(), 1u);
    EXPECT_FALSE(limiter.full("a", 3800));
    EXPECT_EQ(limiter.addresses(), 0u) << "an address without times is forgotten";
}

using Usernames = Registrations;

TEST_F(Usernames, PerStationBasesAndSuffixes) {
    const auto pick = [&](const std::string& code, const std::string& name) {
        return _username(ctx, row(code), code, name);
    };
    EXPECT_EQ(pick("ABC", "Field Agent 7"), "field_agent_7");
    // Picking reserves nothing. It is this stored row that moves the next call on to _2.
    seed("registration_a", "field_agent_7", "ABC");
    EXPECT_EQ(pick("ABC", "Field Agent 7"), "field_agent_7_2");
    seed("registration_b", "field_agent_7_2", "ABC", "rejected");  // a rejection keeps its name
    EXPECT_EQ(pick("ABC", "Field Agent 7"), "field_agent_7_3");
    EXPECT_EQ(pick("KIB", "Field Agent 7"), "field_agent_7") << "another station";
    // This puts an account into the station's own database and adds no registration, so the next
    // pick shows that both places are searched.
    field::create(reg, app.clock(), row("KIB"), "mary_w", "pw1234", "Mary W");
    EXPECT_EQ(pick("KIB", "  Mary -- W!! "), "mary_w_2") << "an account of the station holds the name";
    EXPECT_EQ(pick("ABC", "Mary W"), "mary_w");
    // Accented letters are dropped, not turned into their base letters, and no underscore is left
    // at either end.
    EXPECT_EQ(pick("ABC", "Émile Zoë"), "mile_zo");
    EXPECT_EQ(pick("ABC", "ÉÈ Ñ"), "canvasser") << "accents only";
    EXPECT_EQ(pick("ABC", "!!! ..."), "canvasser");
    // Lower-cased the Unicode way: the Kelvin sign becomes an ASCII k.
    EXPECT_EQ(pick("ABC", "\u212Aim"), "kim");
    // Words of 10, 9 and 9 letters with two underscores make exactly 30. In the next name the 30th
    // character is an underscore, and it stays.
    const std::string long_name = "Abcdefghij Klmnopqrs Tuvwxyzab Cdefg";  // base longer than 30
    EXPECT_EQ(pick("ABC", long_name), "abcdefghij_klmnopqrs_tuvwxyzab");
    EXPECT_EQ(pick("ABC", "Abcdefghij Klmnopqrs Tuvwxyza Bc"), "abcdefghij_klmnopqrs_tuvwxyza_")
        << "the cut comes after the trim";
}

TEST_F(Usernames, ThirtyCharactersThenSuffixesUpToAThousand) {
    const std::string base(30, 'z');
    // Row 1 holds the bare base and rows 2 to 999 hold _2 to _999, so _1000 is the last name left.
    // The limit of 30 is on the base alone: 30 + 1 + 4 gives 35.
    platform.q("INSERT INTO registrations (registration_tid, username, pass_hash, full_name, station_code) "
               "SELECT 'registration_s' || n, CASE WHEN n = 1 THEN $1 ELSE $1 || '_' || n END, 'h', 'Z', 'ABC' "
               "FROM generate_series(1, 999) AS n",
               {base});
    const std::string last = _username(ctx, row("ABC"), "ABC", std::string(40, 'Z'));
    EXPECT_EQ(last, base + "_1000");
    EXPECT_EQ(last.size(), 35u);
    seed("registration_last", last, "ABC");
    EXPECT_EQ(testing::error_of([&] { _username(ctx, row("ABC"), "ABC", base); }), "could not allocate a username");
}

TEST_F(Usernames, APublicViewShowsOnlyTheApplicantsFields) {
    seed("registration_p", "pat", "ABC");
    seed("registration_r", "rex", "ABC", "rejected");
    const Json pending = _public(stored("registration_p"));
    EXPECT_EQ(pending, (Json{{"registration_tid", "registration_p"}, {"status", "pending"}, {"username", "pat"},
                             {"station", "ABC"}}));
    // A rejection stored without a reason still carries the key, with an empty text, which makes
    // five members instead of four.
    const Json rejected = _public(stored("registration_r"));
    ASSERT_TRUE(rejected.contains("reason"));
    EXPECT_EQ(rejected["reason"], "");
    EXPECT_EQ(rejected.size(), 5u);
}

}  // namespace
}  // namespace canvass::store
