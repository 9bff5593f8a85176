/*
 * Pins the text form of typed IDs, a kind, an underscore and 16 bytes in base 58, in both
 * directions, and checks the functions that mint new ones. Fixed vectors go through encode_suffix,
 * decode_suffix and parse, and a table of bad texts fixes which complaint comes first and its
 * exact wording. The makers run thousands of times because a suffix of the wrong length would turn
 * up in only some draws. What they return is judged by parse itself, so the text rules and the
 * makers are held to each other.
 */
#include "identity/typed_id.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>

namespace canvass::identity {
namespace {

// Reads the digit pairs at 0, 2 up to 30, so the text must hold 32 digits: with 31 the last byte
// would be read from a single digit without complaint.
IdBytes bytes_of_hex(const std::string& hex) {
    IdBytes b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Only InvalidTypedId becomes text; another exception type passes through and fails the test. A
// text that parses gives "(parsed)", which matches none of the expected messages.
std::string parse_error(const std::string& text) {
    try {
        parse(text);
    } catch (const InvalidTypedId& e) {
        return e.what();
    }
    return "(parsed)";
}

TEST(TypedIdText, KnownVectorRoundTrips) {
    const auto parsed = parse("canvasser_MgTLgzUJaR534jhic4AGfb");
    // The extra parentheses stop the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(parsed, (ParsedId{"canvasser", "a7790333aff144d38f60b2f059945992"}));
    EXPECT_EQ(encode_suffix(bytes_of_hex("a7790333aff144d38f60b2f059945992")), "MgTLgzUJaR534jhic4AGfb");
    EXPECT_EQ(CanvasserId("canvasser_MgTLgzUJaR534jhic4AGfb").hex(), "a7790333aff144d38f60b2f059945992");
}

TEST(TypedIdText, ZeroBytesBecomeOnes) {
    EXPECT_EQ(encode_suffix(IdBytes{}), std::string(16, '1'));
    // These bytes carry no version digit and still parse: the version is a promise of the makers,
    // not a condition of reading.
    EXPECT_EQ(parse("station_" + std::string(16, '1')), (ParsedId{"station", std::string(32, '0')}));
}

TEST(TypedIdText, LeadingZeroByteRoundTrips) {
    const auto b = bytes_of_hex("00f1e2d3c4b5a6978877665544332211");
    // The zero byte becomes the leading '1' and the other 15 bytes the digits after it. Decoding
    // must put that byte back, or the result would be one byte short.
    const auto suffix = encode_suffix(b);
    ASSERT_EQ(suffix.front(), '1');
    EXPECT_EQ(decode_suffix(suffix), b);
    EXPECT_EQ(parse("voter_" + suffix).hex, "00f1e2d3c4b5a6978877665544332211");
}

TEST(TypedIdText, ShorterStoredSuffixStillParsesButNotWithAnExtraOne) {
    // A value below 58^21 (top byte 0x01) has a 21-character suffix, as older makers stored.
    const auto b = bytes_of_hex("01000000000000004000800000000000");
    // The value is just above 2^120, between 58^20 (about 2^117.2) and 58^21 (about 2^123.0),
    // hence 21 digits.
    const auto suffix = encode_suffix(b);
    ASSERT_EQ(suffix.size(), 21u);
    EXPECT_EQ(parse("result_" + suffix).hex, "01000000000000004000800000000000");
    // A leading '1' stands for a whole zero byte, so this decodes to 17 bytes. A short suffix
    // therefore can't be padded to 22 characters.
    EXPECT_EQ(parse_error("result_1" + suffix), "bytes is not a 16-char string");
}

TEST(TypedIdText, ParseErrorsInTheirOrder) {
    const std::string good = "MgTLgzUJaR534jhic4AGfb";
    // The prefix is judged first, then the characters, then the length: "it's" is also too short,
    // but its quote is what gets reported. The split is at the first underscore, so a later one is
    // a bad character. Of the length cases, 22 'z' make a number above 2^128, and 17 '1' make 17
    // zero bytes.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Not a typed ID (no prefix): ''"},
        {"canvasserMgTLgzUJaR534jhic4AGfb", "Not a typed ID (no prefix): 'canvasserMgTLgzUJaR534jhic4AGfb'"},
        {"_" + good, "Unknown typed ID prefix: ''"},
        {"registration_" + good, "Unknown typed ID prefix: 'registration'"},
        {"Campaign_" + good, "Unknown typed ID prefix: 'Campaign'"},
        {"install_" + good, "Unknown typed ID prefix: 'install'"},
        {"voter_Mg\xc3\xa9TLgz", "Non-ASCII character in typed ID: '\\xc3'"},
        {"voter_ " + good, "Invalid character ' '"},
        {"voter_" + good.substr(0, 5) + "0" + good.substr(6), "Invalid character '0'"},
        {"voter_" + good.substr(0, 5) + "O" + good.substr(6), "Invalid character 'O'"},
        {"voter_" + good.substr(0, 5) + "I" + good.substr(6), "Invalid character 'I'"},
        {"voter_" + good.substr(0, 5) + "l" + good.substr(6), "Invalid character 'l'"},
        {"voter_" + good.substr(0, 5) + "_" + good.substr(6), "Invalid character '_'"},
        {"voter_it's", "Invalid character '\\''"},
        {"voter_", "bytes is not a 16-char string"},
        {"voter_" + std::string(22, 'z'), "bytes is not a 16-char string"},
        {"voter_" + std::string(17, '1'), "bytes is not a 16-char string"},
        {"voter_" + std::string(5000, 'z'), "bytes is not a 16-char string"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(TypedIdText, TrailingWhiteSpaceIsAccepted) {
    // Together the tails hold all six ASCII white-space characters. Only the end is forgiven: a
    // space right after the underscore is an error in the table above.
    for (const char* tail : {" ", "  ", "\n", "\r\n", "\t\v\f"}) {
        EXPECT_EQ(parse(std::string("canvasser_MgTLgzUJaR534jhic4AGfb") + tail).hex, "a7790333aff144d38f60b2f059945992")
            << tail;
    }
}

TEST(TypedIdMakers, AlwaysTwentyTwoCharactersDistinctAndParseable) {
    const struct {
        std::string (*maker)();
        const char* prefix;
    } makers[] = {
        {new_campaign_id, "campaign"}, {new_canvasser_id, "canvasser"}, {new_walklist_id, "walklist"},
        {new_address_id, "address"},   {new_voter_id, "voter"},         {new_result_id, "result"},
        {new_station_id, "station"},   {new_admin_id, "admin"},         {new_session_id, "session"},
        {new_assignment_id, "assignment"},
    };
    std::set<std::string> seen;
    // A failed ASSERT leaves only this lambda, so the loops go on to the next ID. The set is
    // shared by single and bulk makers, so a repeat between them is caught too.
    auto check = [&](const std::string& id, const char* kind) {
        const std::string prefix = std::string(kind) + "_";
        ASSERT_EQ(id.substr(0, prefix.size()), prefix);
        ASSERT_EQ(id.size() - prefix.size(), 22u) << id;
        const auto parsed = parse(id);
        ASSERT_EQ(parsed.hex[12], '4') << id;  // version 4
        // In the known vector a7790333aff144d38f60..., digit 12 is the '4' and digit 16 the '8'.
        ASSERT_NE(std::string("89ab").find(parsed.hex[16]), std::string::npos) << id;  // RFC 4122 variant
        ASSERT_TRUE(seen.insert(id).second) << id;
    };
    // About one draw in 35 comes out short; 2000 draws per kind would show it ~57 times.
    for (const auto& m : makers)
        for (int i = 0; i < 2000; ++i) check(m.maker(), m.prefix);
    // The makers of many at once give the same texts.
    const struct {
        std::vector<std::string> (*many)(std::size_t);
        const char* prefix;
        bool ascending;
    } many[] = {{new_address_ids, "address", false},
                {new_voter_ids, "voter", false},
                {new_address_ids_ascending, "address", true},
                {new_voter_ids_ascending, "voter", true}};
    for (const auto& m : many) {
        EXPECT_TRUE(m.many(0).empty());
        const auto ids = m.many(2000);
        ASSERT_EQ(ids.size(), 2000u);
        for (const auto& id : ids) check(id, m.prefix);
        // Ascending as texts, which is how SQLite orders them; drawn, in no order.
        EXPECT_EQ(std::is_sorted(ids.begin(), ids.end()), m.ascending) << m.prefix;
    }
}

TEST(TypedIdMakers, RegistrationIsMintedThroughItsClassOnly) {
    const auto id = RegistrationId().text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(id.rfind("registration_", 0), 0u);
    EXPECT_EQ(id.size(), std::string("registration_").size() + 22);
    EXPECT_EQ(RegistrationId(id).text(), id);
    EXPECT_EQ(parse_error(id), "Unknown typed ID prefix: 'registration'");
}

}  // namespace
}  // namespace canvass::identity
