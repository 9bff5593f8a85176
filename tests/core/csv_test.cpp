// The CSV reader: records, quoting, line ends, blank lines and the texts it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/csv.h"

namespace canvass::core {
namespace {

using Records = std::vector<std::vector<std::string>>;

Records read_all(std::string_view text, char delim = ',') {
    CsvReader r(text, delim);
    Records out;
    std::vector<std::string> cells;
    while (r.next(cells)) out.push_back(cells);
    return out;
}

TEST(CsvReader, ReadsRecordsAsSpreadsheetsWriteThem) {
    const std::vector<std::tuple<std::string, std::string, char, Records>> cases = {
        {"plain", "a,b\nc,d\n", ',', {{"a", "b"}, {"c", "d"}}},
        {"no final line end", "a,b\nc,d", ',', {{"a", "b"}, {"c", "d"}}},
        {"CR LF", "a,b\r\nc,d\r\n", ',', {{"a", "b"}, {"c", "d"}}},
        {"CR at the very end", "a,b\r", ',', {{"a", "b"}}},
        {"blank lines give empty records", "a\n\n\r\nb\n", ',', {{"a"}, {}, {}, {"b"}}},
        {"empty cells", ",a,\n", ',', {{"", "a", ""}}},
        {"quoted delimiter, line break and doubled quote", "\"x,y\",\"1\n2\",\"say \"\"hi\"\"\"\n", ',',
         {{"x,y", "1\n2", "say \"hi\""}}},
        {"quoted CR and CR LF stay", "\"a\rb\r\nc\"\n", ',', {{"a\rb\r\nc"}}},
        {"text after a closing quote is kept", "\"ab\"cd,e\n", ',', {{"abcd", "e"}}},
        {"a quote inside an unquoted cell is text", "ab\"c,d\n", ',', {{"ab\"c", "d"}}},
        {"an empty quoted cell", "\"\",x\n", ',', {{"", "x"}}},
        {"semicolons", "a;b,c\n", ';', {{"a", "b,c"}}},
        {"tabs", "a\tb\n", '\t', {{"a", "b"}}},
        {"a line of blanks is a record", "  \n", ',', {{"  "}}},
        // The cells of one record are written over by the next one's.
        {"shorter records after longer ones", "a,bb,ccc\nd\n\n\"q\"\"\",e\n,\n", ',',
         {{"a", "bb", "ccc"}, {"d"}, {}, {"q\"", "e"}, {"", ""}}},
    };
    for (const auto& [name, text, delim, want] : cases) EXPECT_EQ(read_all(text, delim), want) << name;
}

TEST(CsvReader, RefusesAnUnclosedQuoteAndALoneCarriageReturn) {
    const std::vector<std::tuple<std::string, CsvError::Kind, std::size_t>> cases = {
        {"a\n\"never closed\nmore,rows\n", CsvError::Kind::unclosed_quote, 1},
        {"\"", CsvError::Kind::unclosed_quote, 0},
        {"a,b\rc,d\n", CsvError::Kind::lone_cr, 0},
        {"a\n\rx\n", CsvError::Kind::lone_cr, 1},
        {"\"a\"\rb\n", CsvError::Kind::lone_cr, 0},
    };
    for (const auto& [text, kind, good] : cases) {
        CsvReader r(text, ',');
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < good; ++i) ASSERT_TRUE(r.next(cells)) << text;
        try {
            r.next(cells);
            ADD_FAILURE() << "read: " << text;
        } catch (const CsvError& e) {
            EXPECT_EQ(e.kind, kind) << text;
        }
    }
}

}  // namespace
}  // namespace canvass::core
