/*
 * Requests the campaign CSV export through the test client and compares bodies, headers, statuses
 * and the audit line a successful export leaves. Setup adds nine consenting voters on walklist 100
 * whose names are awkward for CSV or spreadsheets, plus two surveys that must stay out of the
 * contact list. One test covers contacts, the other the summary, and both sign in as admin first.
 */
#include <gtest/gtest.h>

#include "campaign_fixture.h"
#include "core/text.h"

namespace canvass::testing {
namespace {

using Json = nlohmann::json;

class CsvExport : public CampaignTest {
protected:
    void SetUp() override {
        CampaignTest::SetUp();
        auto db = raw();
        const char* names[] = {"-Neg", "=Eq", "+Plus", "@At", "\tTab", "\rCR", " =Blank", "Comma, name", "Quote \"q\""};
        std::int64_t id = 50;
        for (const char* name : names) {
            // Ids run from 51 to 59 because id is raised before use; the bad-byte check below
            // relies on 51 being the first name.
            ++id;
            db.execute("INSERT INTO voters (id, address_id, full_name) VALUES (?, 1000, ?)", {id, name});
            db.execute("INSERT INTO door_surveys (voter_id, walklist_id, support, consent_contact, phone) VALUES (?, 100, 4, 1, ?)",
                       {id, "+254712345678"});
        }
        // Consented but later opted out, and consented without a phone: neither is listed.
        db.execute_script(
            "INSERT INTO door_surveys (voter_id, walklist_id, consent_contact, phone) VALUES (1, 100, 1, '0712'), (2, 100, 1, NULL);"
            "INSERT INTO voter_flags (voter_id, do_not_contact) VALUES (1, 1);");
        db.commit();
    }
    web::TestResponse get(const std::string& query) { return client().get("/api/campaign/export.csv" + query); }
    std::string last_audit() {
        return app_.db().scalar("SELECT detail FROM campaign_audit ORDER BY id DESC LIMIT 1").as_text();
    }
};

TEST_F(CsvExport, ContactsAreQuotedAndGuarded) {
    as_admin();
    auto r = get("?kind=contacts&campaign_id=0");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=campaign_export.csv");
    // Rows come in byte order of the stored names, not by id. A leading tab, carriage return, +,
    // -, = or @ gets an apostrophe, the phone's + too, but a space before = does not. Quoting
    // comes after that, so the apostrophe of the carriage return row stands inside the quotes.
    const std::string tail = ",'+254712345678,,4,0,0,0,,North A\r\n";
    EXPECT_EQ(r.body, "name,phone,language,support,volunteer,callback,host_event,followup_due,walklist\r\n"
                      "'\tTab" + tail + "\"'\rCR\"" + tail + " =Blank" + tail + "'+Plus" + tail + "'-Neg" + tail +
                      "'=Eq" + tail + "'@At" + tail + "\"Comma, name\"" + tail + "\"Quote \"\"q\"\"\"" + tail);
    EXPECT_EQ(last_audit(), "contacts 9 rows");
    // Neither 0 nor a value that is not a number narrows the list to a campaign.
    EXPECT_EQ(get("?kind=contacts&campaign_id=abc").body, r.body);
    r = get("?kind=contacts&campaign_id=2");
    EXPECT_EQ(r.body, "name,phone,language,support,volunteer,callback,host_event,followup_due,walklist\r\n");
    EXPECT_EQ(last_audit(), "contacts 0 rows");

    // Stored bytes that are not UTF-8 do not reach the file as they are.
    exec("UPDATE voters SET full_name=CAST(X'3D4D61726961FF2C' AS TEXT) WHERE id=51;"
         "UPDATE door_surveys SET language=CAST(X'FE6E' AS TEXT) WHERE voter_id=51");
    r = get("?kind=contacts");
    EXPECT_TRUE(core::valid_utf8(r.body));
    // Each bad byte turns into U+FFFD, and the name still gets its apostrophe and the quotes its
    // comma needs.
    EXPECT_NE(r.body.find("\"'=Maria\xEF\xBF\xBD,\",'+254712345678,\xEF\xBF\xBDn,4,"), std::string::npos) << r.body;
}

TEST_F(CsvExport, SummaryKindsAndLevels) {
    exec("UPDATE walklists SET county_code='047' WHERE id=100; INSERT INTO regions (level, code, name) VALUES ('county', '047', 'Nairobi');"
         "INSERT INTO canvass_results (voter_id, walklist_id, result) VALUES (1, 100, 'Canvassed'), (2, 100, 'Not Home');");
    as_admin();
    // A null audit marks a request that must be refused without an audit row. An unknown level
    // falls back to county, while an unknown or empty kind is an error.
    struct Case {
        const char* query;
        int status;
        const char* audit;
    } cases[] = {
        {"", 200, "summary county"},
        {"?kind=summary&level=Constituency", 200, "summary county"},
        {"?kind=summary&level=constituency", 200, "summary constituency"},
        {"?kind=", 400, nullptr},
        {"?kind=Summary", 400, nullptr},
    };
    for (const auto& c : cases) {
        const auto before = count("SELECT COUNT(*) FROM campaign_audit");
        auto r = get(c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (c.audit) {
            EXPECT_EQ(last_audit(), c.audit) << c.query;
        } else {
            EXPECT_EQ(r.error(), "kind must be summary or contacts") << c.query;
            EXPECT_EQ(count("SELECT COUNT(*) FROM campaign_audit"), before) << c.query;
        }
    }
    // Nairobi has 12 voters, the fixture's 3 and the 9 added here; 1 conversation in 2 knocks
    // gives 50.0, and the nine level 4 answers count as opposed. The unscoped row joins walklists
    // 200 and 300.
    EXPECT_EQ(get("").body,
              "name,code,walklists,voters,knocked,conversations,contact_rate,identified,supporters,undecided,opposed,"
              "support_rate,volunteers\r\n"
              "Nairobi,047,1,12,2,1,50.0,9,0,0,9,0.0,0\r\n"
              "Unscoped (national),,2,1,0,0,0.0,0,0,0,0,0.0,0\r\n");
}

}  // namespace
}  // namespace canvass::testing
