// Reading the CSV file of doors and voters: delimiters, headers, rejected rows, merged doors,
// repeated voters, row numbers and the file-level refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hq/field/frame.h"
#include "hq/planning/imports.h"

namespace canvass::store::planning {
namespace {

// Feeds CSV text to parse and checks the doors, the report and the refusals that come back. The
// main test is a table: describe flattens the parsed doors to strings, using num for coordinates,
// and Counts gathers the report's figures, so a case can state its whole outcome as literals. A
// refusal arrives as a thrown field::Deny, so a case ends either in the comparisons or in the
// catch block. The later tests build longer texts in loops to reach the limits on listed
// rejections and on rows, and the last one calls the header helpers directly.
std::string num(double v) {
    char b[40];
    // Ten significant digits hide the binary tail of a parsed decimal, so -1.3 prints as -1.3.
    // Very small values switch to exponent form: -0.000004 prints as -4e-06, and the expected
    // strings must be written that way.
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// "street|city|lat,lng|line|name/age/priority;..." per door.
std::vector<std::string> describe(const std::vector<Door>& doors) {
    std::vector<std::string> out;
    for (const Door& d : doors) {
        // Only lat is tested before both are read, so this relies on a door having either both
        // coordinates or neither. A dash stands for neither.
        std::string s = d.street + "|" + d.city + "|" + (d.lat ? num(*d.lat) + "," + num(*d.lng) : "-") + "|" +
                        std::to_string(d.line) + "|";
        for (std::size_t i = 0; i < d.voters.size(); ++i)
            s += (i ? ";" : "") + d.voters[i].name + "/" + std::to_string(d.voters[i].age) + "/" +
                 std::to_string(d.voters[i].priority);
        out.push_back(s);
    }
    return out;
}

// The cases fill this by position with six plain numbers, so reordering the fields would still
// compile and would silently change what each case expects. For example {3, 1, 0, 2, 0, 2} means
// three rows, one rejected, no repeats, two without coordinates, no ignored ages and two voters.
struct Counts {
    long rows, invalid_count, duplicate_voters, no_coordinates, age_ignored, voters;
    bool operator==(const Counts&) const = default;
};

struct ParseCase {
    std::string name;
    std::string text;
    std::vector<std::string> doors{};
    // A refusal case leaves this at zero, and it is not compared there, because parse throws
    // before the comparisons are reached.
    Counts counts{};
    std::vector<std::string> invalid{};  // "line:reason"
    std::string error{};                 // a refusal instead
};

const char* kNum = "latitude/longitude must be numbers (use both or neither)";
const char* kPlace = "coordinates are not a real place";
// The names found follow, joined by a comma and a blank, and an empty header adds nothing. The
// joined form shows which delimiter was chosen: "street;lat, lng" means the line was cut at its
// comma, leaving the semicolon inside the first name.
const std::string kHeader = "The first row must be a header with a 'street' (or address/plot) column. Found: ";

TEST(ImportParse, ReadsDoorsVotersAndTheReportAsTheFileSays) {
    // Longer than the 200 characters a street keeps. The two rows built from it differ only in
    // character 251, so both are cut to the same street and become one door with voters x and y.
    const std::string s250(250, 's');
    // Doors merge on the street without regard to case plus the position rounded to five places:
    // latitudes -1.300001 and -1.300004 both round to -1.30000 and share a door, while -1.30001
    // gets its own. The first row of a door supplies the spelling, city, coordinates and line that
    // are shown. A position of 0,0 is rejected, but 0 beside a non-zero longitude is kept, and a
    // row with both coordinates blank is accepted as unlocated.
    const std::vector<ParseCase> cases = {
        {"semicolons, decimal commas", "street;lat;lng\nMoi;-1,2921;36,8219\n", {"Moi||-1.2921,36.8219|2|Resident/0/0"},
         {1, 0, 0, 0, 0, 1}},
        {"tabs", "street\tlat\tlng\nMoi\t-1.3\t36.8\n", {"Moi||-1.3,36.8|2|Resident/0/0"}, {1, 0, 0, 0, 0, 1}},
        {"a single header word: commas", "street\nMoi, Ave\n", {"Moi||-|2|Resident/0/0"}, {1, 0, 0, 1, 0, 1}},
        {"one semicolon and one comma: commas", "street;lat,lng\nA;1,2\n", {}, {}, {}, kHeader + "street;lat, lng"},
        {"more semicolons than commas", "street,city;lat;lng\nA;1;2\n", {}, {}, {}, kHeader + "street,city, lat, lng"},
        {"a blank first line is an empty header", "\nstreet\nA\n", {}, {}, {}, kHeader},
        {"ten header names at most, each cut to 30",
         "a,b,c,d,e,f,g,h,i," + std::string(40, 'j') + ",k\n", {}, {}, {},
         kHeader + "a, b, c, d, e, f, g, h, i, " + std::string(30, 'j')},
        {"byte-order marks and blanks only", "\xEF\xBB\xBF\xEF\xBB\xBF  \n ", {}, {}, {}, "The file is empty."},
        {"byte-order marks before the header", "\xEF\xBB\xBF\xEF\xBB\xBFstreet\nA\n", {"A||-|2|Resident/0/0"},
         {1, 0, 0, 1, 0, 1}},
        {"Voter Name beats Name; the later of two STREETs", "Name,Street,Voter Name,STREET\nJ,A,V,B\n",
         {"B||-|2|V/0/0"}, {1, 0, 0, 1, 0, 1}},
        {"Long is the longitude", "Long,Lat,Street\n36.8,-1.3,A\n", {"A||-1.3,36.8|2|Resident/0/0"}, {1, 0, 0, 0, 0, 1}},
        {"X and Y", "X,Y,house\n36.8,-1.3,A\n", {"A||-1.3,36.8|2|Resident/0/0"}, {1, 0, 0, 0, 0, 1}},
        {"GPS Lat names no field", "GPS Lat,street\n5,A\n", {"A||-|2|Resident/0/0"}, {1, 0, 0, 1, 0, 1}},
        {"coordinates",
         "street,lat,lng\nA,5,\nB,90,180\nC,-90,-180\nD,90.5,1\nE,0,0\nF,0.0000000001,0\nG,0,0.001\nH,nan,1\n"
         "I,abc,1\nJ,1e999,1\nK,+1.5,.5\nL,1.,2e1\nM,1.2.3,1\nN,inf,1\nO,,\n",
         {"B||90,180|3|Resident/0/0", "C||-90,-180|4|Resident/0/0", "G||0,0.001|8|Resident/0/0",
          "K||1.5,0.5|12|Resident/0/0", "L||1,20|13|Resident/0/0", "O||-|16|Resident/0/0"},
         {15, 9, 0, 1, 0, 6},
         {"2:" + std::string(kNum), "5:" + std::string(kPlace), "6:" + std::string(kPlace), "7:" + std::string(kPlace),
          "9:" + std::string(kPlace), "10:" + std::string(kNum), "11:" + std::string(kPlace),
          "14:" + std::string(kNum), "15:" + std::string(kPlace)}},
        {"ages",
         "street,name,age\nA,a,45\nA,b,0045\nA,c,0\nA,d,121\nA,e,45.5\nA,f,-3\nA,g,forty\nA,h,\nA,i,1234567\n"
         "A,j,\xC2\xB2\n",
         {"A||-|2|a/45/0;b/45/0;c/0/0;d/0/0;e/0/0;f/0/0;g/0/0;h/0/0;i/0/0;j/0/0"}, {10, 0, 0, 10, 7, 10}},
        {"priorities", "street,name,vip\nA,a,Yes\nA,b,TRUE\nA,c,x\nA,d,1\nA,e,no\nA,f,2\nA,g,\nA,h,yes please\n",
         {"A||-|2|a/0/1;b/0/1;c/0/1;d/0/1;e/0/0;f/0/0;g/0/0;h/0/0"}, {8, 0, 0, 8, 0, 8}},
        {"doors by street and rounded position",
         "street,city,lat,lng,name\n12 Main St,Kibra,-1.300001,36.800001,a\n12 MAIN ST,Other,-1.300004,36.8,b\n"
         "12 Main St,,-1.30001,36.8,c\n12 Main St,,,,d\n12 main st,,,,e\n",
         {"12 Main St|Kibra|-1.300001,36.800001|2|a/0/0;b/0/0", "12 Main St||-1.30001,36.8|4|c/0/0",
          "12 Main St||-|5|d/0/0;e/0/0"},
         {5, 0, 0, 2, 0, 5}},
        {"positions rounded to five places: an exact half to the even digit, zero without a sign",
         "street,lat,lng,name\nA,0.015625,36.8,a\nA,0.0156249,36.8,b\nA,0.0156251,36.8,c\nB,-0.000004,36.8,d\n"
         "B,0.000004,36.8,e\nC,-10.000004,1,f\nC,-9.999996,1,g\n",
         {"A||0.015625,36.8|2|a/0/0;b/0/0", "A||0.0156251,36.8|4|c/0/0", "B||-4e-06,36.8|5|d/0/0;e/0/0",
          "C||-10.000004,1|7|f/0/0;g/0/0"},
         {7, 0, 0, 0, 0, 7}},
        {"repeated voters",
         "street,name,age\nA,Jane Doe,40\nA,jane doe,40\nA,Sam,40\nA,Sam,41\nA,,\nA,,\nC,resident,\nC,resident,\n"
         "B,Jane Doe,40\n",
         {"A||-|2|Jane Doe/40/0;Sam/40/0;Sam/41/0;Resident/0/0;Resident/0/0", "C||-|8|resident/0/0",
          "B||-|10|Jane Doe/40/0"},
         {9, 0, 2, 9, 0, 7}},
        {"a lower-case resident repeats a Resident; the exact name never does", "street,name\nD,\nD,resident\nD,Resident\n",
         {"D||-|2|Resident/0/0;Resident/0/0"}, {3, 0, 1, 3, 0, 2}},
        {"blank lines are not numbered; short and long rows", "street,city,name\n\n\nA\n\n,x\r\nB,c,n,extra\n",
         {"A||-|2|Resident/0/0", "B|c|-|4|n/0/0"}, {3, 1, 0, 2, 0, 2}, {"3:no street"}},
        {"a quoted line break and tab, and long streets",
         "street,name\n\"1\n2\tMain\",\"Mary\r\n Atieno\"\n" + s250 + "a,x\n" + s250 + "b,y\nlast,z\n",
         {"1 2 Main||-|2|Mary Atieno/0/0", std::string(200, 's') + "||-|3|x/0/0;y/0/0", "last||-|5|z/0/0"},
         {4, 0, 0, 4, 0, 4}},
        {"an unclosed quote", "street\nA\n\n\"B\nC\n", {}, {}, {},
         "A quoted cell that starts on row 3 is never closed. Check the quotes in the file."},
        {"a carriage return alone", "street\nA\nB\rC\n", {}, {}, {},
         "Row 3 has a line break the importer cannot read. Save the file with ordinary line ends and try again."},
    };
    for (const auto& c : cases) {
        // Names the case in each failure message, since all the cases share the same assertion
        // lines.
        SCOPED_TRACE(c.name);
        try {
            auto [doors, r] = parse(c.text);
            // Reached only when parse returns, so a case that expects a refusal fails here by
            // showing the message that never came.
            EXPECT_EQ(c.error, "") << "not refused";
            EXPECT_EQ(describe(doors), c.doors);
            // The extra parentheses keep the commas inside the braces from being read as further
            // macro arguments.
            EXPECT_EQ((Counts{r.rows, r.invalid_count, r.duplicate_voters, r.no_coordinates, r.age_ignored, r.voters}),
                      c.counts);
            // Each row must end as exactly one of rejected, repeated or kept. In the coordinates
            // case that is 15 = 9 + 0 + 6.
            EXPECT_EQ(r.rows, r.invalid_count + r.duplicate_voters + r.voters);
            std::vector<std::string> invalid;
            for (const auto& i : r.invalid) invalid.push_back(std::to_string(i.line) + ":" + i.reason);
            EXPECT_EQ(invalid, c.invalid);
        } catch (const field::Deny& d) {
            // The expected text is a std::string, so this compares the characters and not the
            // pointers.
            EXPECT_EQ(d.what(), c.error);
            EXPECT_EQ(d.code, 400);
        }
    }
}

// A door of many voters finds its repeats as a door of a few does, before and after the voters
// it holds pass the number from which it keeps them in a set.
TEST(ImportParse, RepeatsAtADoorOfManyVoters) {
    std::string text = "street,name,age\n";
    for (int i = 0; i < 40; ++i) {
        text += "A,Voter " + std::to_string(i) + ",30\n";
        // The repeats are in capitals, so they match only if case is ignored. They come early, in
        // a run at 14 to 16, and after the last voter, to cover the lookup at different sizes of
        // the door.
        if (i == 3 || i == 14 || i == 15 || i == 16 || i == 39) text += "A,VOTER " + std::to_string(i) + ",30\n";
    }
    // "voter 2" was taken before the set was made, and must be in it.
    text += "A,voter 2,30\nA,voter 0,31\nA,voter 0,31\nA,Resident,0\nA,resident,0\nA,Resident,0\n";
    auto [doors, r] = parse(text);
    ASSERT_EQ(doors.size(), 1u);
    // Five from the loop, then "voter 2", the second "voter 0" aged 31, and the lower-case
    // "resident". The first "voter 0" aged 31 is new because age is part of the match.
    EXPECT_EQ(r.duplicate_voters, 8);
    EXPECT_EQ(r.voters, 43);  // forty, "voter 0" aged 31, and two named exactly Resident
    EXPECT_EQ(r.rows, r.invalid_count + r.duplicate_voters + r.voters);
    // Indexes 0 to 39 hold the loop's voters, so the first new one after them lands at 40, in the
    // order of the file.
    EXPECT_EQ(doors[0].voters[40].name, "voter 0");
}

TEST(ImportParse, ListsTheFirstFiftyRejectedRowsAndCountsThemAll) {
    std::string text = "street,lat,lng\n";
    for (int i = 0; i < 60; ++i) text += ",1,1\n";
    text += "A,1,\nB,1,1\n";
    auto [doors, r] = parse(text);
    ASSERT_EQ(r.invalid.size(), 50u);
    EXPECT_EQ(r.invalid.front().line, 2);
    EXPECT_EQ(r.invalid.back().line, 51);
    EXPECT_EQ(r.invalid_count, 61);
    EXPECT_EQ(r.rows, 62);
    EXPECT_EQ(r.rows, r.invalid_count + r.duplicate_voters + r.voters);
    EXPECT_EQ(doors.size(), 1u);
}

TEST(ImportParse, FiftyThousandRowsPassAndOneMoreRefusesTheFile) {
    std::string text = "street,name\n";
    // The streets repeat after 997 rows, which gives 997 doors, while each voter name is
    // different, so no row is lost as a repeat.
    for (int i = 0; i < MAX_ROWS; ++i) text += "S" + std::to_string(i % 997) + ",V" + std::to_string(i) + "\n\n";
    auto [doors, r] = parse(text);
    EXPECT_EQ(r.rows, MAX_ROWS);
    EXPECT_EQ(r.voters, MAX_ROWS);
    EXPECT_EQ(doors.size(), 997u);
    // Doors stand in order of first appearance, so the last is S996, first seen at i = 996. Adding
    // the header row and counting from one gives 998.
    EXPECT_EQ(doors.back().line, 998);  // blank lines take no number
    text += "one,more\n";
    try {
        parse(text);
        FAIL() << "not refused";
    } catch (const field::Deny& d) {
        EXPECT_STREQ(d.what(), "Too many rows (limit 50000). Split the file by ward and import each part.");
        EXPECT_EQ(d.code, 400);
    }
}

TEST(ImportParse, HeaderNamesNormaliseAndMapToTheirColumns) {
    EXPECT_EQ(_norm("Voter Name"), "voter_name");
    EXPECT_EQ(_norm("  LAT.  "), "lat");
    EXPECT_EQ(_norm("Latitude (deg)"), "latitude_deg");
    // Runs of characters other than ASCII letters and digits become a single underscore, and
    // underscores at either end are dropped, so the accented letters act as separators here.
    EXPECT_EQ(_norm("__Ünï--x__"), "n_x");
    // "voter-name" and "Voter Name" normalise to the same key, so the later one, at index 3, wins.
    // Both outrank the plain "Name" at index 0, although it comes first.
    const auto m = _header_map({"Name", "Plot", "voter-name", "Voter Name", "LONGITUDE"});
    EXPECT_EQ(m.at("name").header, "Voter Name");
    EXPECT_EQ(m.at("name").index, 3u);
    EXPECT_EQ(m.at("street").header, "Plot");
    EXPECT_EQ(m.at("lng").index, 4u);
    // A column that was not found has no entry in the map, so callers must check before using at.
    EXPECT_FALSE(m.count("lat"));
}

}  // namespace
}  // namespace canvass::store::planning
