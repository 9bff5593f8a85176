/*
 * Checks the rules behind a registration record: how its table is upgraded, how text, usernames
 * and phone numbers are treated, and what an applicant is shown before and at sign-in. Most tests
 * walk a table of inputs and expected results. Where the result depends on who approves, each case
 * sets the environment for its own pass through the loop, so the tests rely on settings being read
 * at each call. The tests on the fixture share its database and open their own connections to it,
 * while the plain ones need none.
 */
#include <gtest/gtest.h>

#include "registration_fixture.h"
#include "regions/regions.h"

namespace canvass::testing {
namespace {

using registration::_clean;
using registration::_public;
using registration::_username;

std::vector<std::string> columns_of(sql::Db& d, const std::string& table) { return d.columns(table); }

// Puts the whole schema into one string with a fixed order, so two states can be compared
// directly. The sql column is NULL for the indexes SQLite makes itself for UNIQUE, hence the check
// before reading it as text.
std::string schema_text(sql::Db& d) {
    std::string out;
    for (const auto& r : d.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
        out += r["name"].as_text() + ":" + (r["sql"].is_text() ? r["sql"].as_text() : "") + "\n";
    return out;
}

// Running the migration on an up-to-date database must leave the schema text identical. On an
// older table it adds what is missing and keeps the rows already there.
TEST_F(RegistrationTest, MigrationIsStableAndAddsOnlyTheMissingColumnsInOrder) {
    {
        auto d = db();
        const std::string before = schema_text(d);
        registration::apply_registration_migration(app_.db_path());
        EXPECT_EQ(schema_text(d), before);
        const auto cols = columns_of(d, "canvassers");
        for (const char* c : {"region", "constituency", "locality"})
            EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
    }
    // An older table: the base columns and the first two later ones, one row in it.
    {
        auto d = db();
        d.execute("DROP TABLE registrations");
        d.execute_script(
            "CREATE TABLE registrations (id INTEGER PRIMARY KEY AUTOINCREMENT, registration_tid TEXT NOT NULL UNIQUE, "
            "username TEXT NOT NULL UNIQUE, pass TEXT NOT NULL, full_name TEXT NOT NULL, region TEXT NOT NULL, "
            "constituency TEXT NOT NULL, locality TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
            "reject_reason TEXT NOT NULL DEFAULT '', install_tid TEXT, created_at TEXT NOT NULL, decided_at TEXT, "
            "decided_by INTEGER, canvasser_id INTEGER, canvasser_tid TEXT, id_number TEXT NOT NULL DEFAULT '');"
            "INSERT INTO registrations (registration_tid, username, pass, full_name, region, constituency, locality, "
            "created_at) VALUES ('registration_old', 'old', 'x', 'Old', 'R', 'C', 'L', '2020-01-01 00:00:00');");
        // The migration is given a path, not this connection, so the old table has to be committed
        // before it can be seen.
        d.commit();
    }
    registration::apply_registration_migration(app_.db_path());
    auto d = db();
    auto cols = columns_of(d, "registrations");
    // The old table has 17 columns and new ones are appended, so the last five of 22 are the added
    // ones in the order they were added.
    const std::vector<std::string> added(cols.end() - 5, cols.end());
    EXPECT_EQ(added, (std::vector<std::string>{"phone", "uw_status", "uw_sent_at", "uw_campaign", "uw_checked_at"}));
    EXPECT_EQ(cols.size(), 22u);
    auto old = *d.one("SELECT * FROM registrations WHERE username='old'");
    // Added text columns read as empty and the two times as NULL. An old row therefore counts as
    // never sent and never checked.
    EXPECT_EQ(old["phone"].as_text(), "");
    EXPECT_EQ(old["uw_status"].as_text(), "");
    EXPECT_EQ(old["uw_campaign"].as_text(), "");
    EXPECT_TRUE(old["uw_sent_at"].is_null());
    EXPECT_TRUE(old["uw_checked_at"].is_null());
    d.close();

    regions::apply_region_migration(app_.db_path());
    auto after = db();
    cols = columns_of(after, "registrations");
    // The region migration appends its three codes after the registration columns, so the two can
    // run one after the other.
    EXPECT_EQ(std::vector<std::string>(cols.end() - 3, cols.end()),
              (std::vector<std::string>{"county_code", "constituency_code", "ward_code"}));
}

// Only text and nonzero numbers yield a value; booleans, arrays, objects and null give an empty
// string. Runs of white space, Unicode spaces included, become one space and the ends are trimmed.
// The cut comes after that, so "abc def" cut at 4 keeps its trailing space. NUL and other control
// characters pass through, so refusing them is left to others.
TEST(RegistrationClean, TextRules) {
    struct Case {
        Json value;
        // Counted in characters, not bytes: a cut at 2 keeps two accented letters, which take four
        // bytes.
        std::size_t cut;
        std::string want;
    } cases[] = {
        {Json(), 80, ""},
        {Json(0), 80, ""},
        {Json(""), 80, ""},
        {Json(false), 80, ""},
        {Json(true), 80, ""},
        {Json::array({"a"}), 80, ""},
        {Json{{"a", 1}}, 80, ""},
        {Json(5), 80, "5"},
        {Json(2.5), 80, "2.5"},
        {Json("  Amina \t\n  Wanjiru\r\n "), 80, "Amina Wanjiru"},
        {Json("abc def"), 4, "abc "},
        {Json(std::string("a\0b\x07" "c", 5)), 80, std::string("a\0b\x07" "c", 5)},
        {Json("a\u00a0\u2028b\u3000"), 80, "a b"},
        {Json("\u00e9\u00e9\u00e9"), 2, "\u00e9\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(_clean(c.value, c.cut), c.want) << c.value.dump();
}

// A name is put in lower case, and each run of other characters, accented letters included,
// becomes one underscore. Underscores at the ends are trimmed before the cut at 30 characters, so
// 29 letters plus " bcdef" end in an underscore. A name with nothing usable becomes "canvasser".
TEST_F(RegistrationTest, UsernamesFromNamesAndTakenCandidates) {
    auto d = db();
    struct Case {
        std::string name, want;
    } cases[] = {
        {"Amina  Wanjiru", "amina_wanjiru"},
        {"Jos\u00e9", "jos"},
        {"!!! ...", "canvasser"},
        {std::string(29, 'a') + " bcdef", std::string(29, 'a') + "_"},
        {"\u00c9LODIE Ot\u00efeno", "lodie_ot_eno"},
    };
    for (const auto& c : cases) EXPECT_EQ(_username(d, c.name), c.want) << c.name;

    rows_.canvasser("Brian_otieno");  // differs in case only: no clash
    EXPECT_EQ(_username(d, "Brian Otieno"), "brian_otieno");
    rows_.canvasser("brian_otieno");
    EXPECT_EQ(_username(d, "Brian Otieno"), "brian_otieno_2");
    // A rejected application still holds its username, so the next candidate is _3 although no
    // account has _2.
    seed(reg_tid(1), "brian_otieno_2", "rejected");
    EXPECT_EQ(_username(d, "Brian Otieno"), "brian_otieno_3");
    {
        auto w = db();
        // Takes "busy" and "busy_2" up to "busy_1000", all the candidates that are tried, so the
        // allocation has to give up.
        for (int n = 1; n <= 1000; ++n)
            w.execute("INSERT INTO canvassers (username, canvasser_tid) VALUES (?, ?)",
                      {n == 1 ? std::string("busy") : "busy_" + std::to_string(n), identity::new_canvasser_id()});
        w.commit();
    }
    // EXPECT_THROW looks at the type only; the inner catch checks the message and throws again so
    // that the type is still seen.
    EXPECT_THROW(
        {
            try {
                _username(d, "Busy");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "could not allocate a username");
                throw;
            }
        },
        std::runtime_error);
}

// The views are compared whole, so an extra member fails as well as a missing one. awaiting
// appears only for pending rows in urnwell mode, campaign only once verified, and reason for
// rejected rows in both modes.
TEST_F(RegistrationTest, ApplicantViewByStatusAndMode) {
    const auto pending = seed(reg_tid(1), "p", "pending", "submitted");
    const auto verified = seed(reg_tid(2), "v", "pending", "verified");
    const auto rejected = seed(reg_tid(3), "r", "rejected");
    const auto approved = seed(reg_tid(4), "a", "approved", "activated");
    struct Case {
        std::string mode;
        std::int64_t id;
        Json want;
    } cases[] = {
        {"local", pending, {{"registration_tid", reg_tid(1)}, {"status", "pending"}, {"username", "p"}}},
        {"urnwell", pending, {{"registration_tid", reg_tid(1)}, {"status", "pending"}, {"username", "p"}, {"awaiting", "verification"}}},
        {"urnwell", verified, {{"registration_tid", reg_tid(2)}, {"status", "pending"}, {"username", "v"}, {"awaiting", "code"}, {"campaign", ""}}},
        {"urnwell", rejected, {{"registration_tid", reg_tid(3)}, {"status", "rejected"}, {"username", "r"}, {"reason", ""}}},
        {"local", rejected, {{"registration_tid", reg_tid(3)}, {"status", "rejected"}, {"username", "r"}, {"reason", ""}}},
        {"urnwell", approved, {{"registration_tid", reg_tid(4)}, {"status", "approved"}, {"username", "a"}}},
    };
    for (const auto& c : cases) {
        ScopedEnv mode{{"APPROVAL_AUTHORITY", c.mode}};
        EXPECT_EQ(_public(row(c.id)), c.want) << c.mode << " " << c.id;
    }
}

// A known name wins whatever the secret, after trimming and ignoring case. An unknown or unset one
// falls back on the secret: urnwell if there is one, local if it is empty or unset.
TEST(RegistrationMode, SettingsDecideEachCall) {
    struct Case {
        std::optional<std::string> authority, secret;
        std::string want;
    } cases[] = {
        {"  LOCAL ", "s", "local"},
        {"Urnwell", std::nullopt, "urnwell"},
        {"headquarters", "s", "urnwell"},
        {"headquarters", "", "local"},
        {"headquarters", std::nullopt, "local"},
        {std::nullopt, "s", "urnwell"},
        {std::nullopt, std::nullopt, "local"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"APPROVAL_AUTHORITY", c.authority}, {"URNWELL_SYNC_SECRET", c.secret}};
        EXPECT_EQ(registration::verification::mode(), c.want) << c.authority.value_or("-") << " " << c.secret.value_or("-");
    }
}

TEST(RegistrationApplicationsPath, TrailingSlashesDropped) {
    ScopedEnv env{{"APPLICATIONS_PATH", "/api/v2/premises/applications//"}};
    EXPECT_EQ(registration::verification::_apps("/status"), "/api/v2/premises/applications/status");
    // Unset within the same scope, so the second check sees the built-in default path.
    env.unset("APPLICATIONS_PATH");
    EXPECT_EQ(registration::verification::_apps(), "/api/canvass/applications");
}

// Counts digit characters and ignores the rest: "(12) 34-56." has six and fails, "+2 547 - 12 34"
// has eight and passes.
TEST(RegistrationPhone, SevenDigitCharactersOfAnyKind) {
    struct Case {
        std::optional<std::string> phone;
        bool want;
    } cases[] = {
        {std::nullopt, false},
        {"", false},
        {"(12) 34-56.", false},
        {"+2 547 - 12 34", true},
        {"0712 345 678", true},
        {"\u0660\u0661\u0662\u0663\u0664\u0665\u0666", true},  // Arabic-Indic digits
        {"\u00b9\u00b2\u00b3\u2074\u2075\u2076\u2077", true},  // superscripts
        {"\u00bd\u00bd\u00bd\u00bd\u00bd\u00bd\u00bd", false}, // vulgar fractions are numbers, not digits
        {"12345 six", false},
    };
    for (const auto& c : cases) EXPECT_EQ(registration::verification::phone_ok(c.phone.value_or("")), c.want) << c.phone.value_or("-");
}

// The sign-in asks the registration side why an unknown account cannot sign in.
TEST_F(RegistrationTest, SignInTellsApplicantsWhy) {
    seed(reg_tid(1), "pend", "pending");
    seed(reg_tid(2), "submitted", "pending", "submitted");
    seed(reg_tid(3), "verified", "pending", "verified");
    seed(reg_tid(4), "rej", "rejected");
    // Its reason is filled in below, so that one rejection has a reason to show and the other has
    // none.
    const auto with_reason = seed(reg_tid(5), "rej2", "rejected");
    seed(reg_tid(6), "appr", "approved");
    {
        auto d = db();
        d.execute("UPDATE registrations SET reject_reason='Unknown at this station' WHERE id=?", {with_reason});
        d.commit();
    }
    // The reason is given only with the right password: a pending applicant with a wrong one gets
    // the same 401 as an unknown name. Spaces around the password are ignored. An approved
    // application without an account also gets the plain 401.
    struct Case {
        std::string mode, username, password;
        int status;
        std::string error;
    } cases[] = {
        {"local", "nobody", "pw1234", 401, "Invalid username or password"},
        {"local", "appr", "pw1234", 401, "Invalid username or password"},
        {"local", "pend", "wrong-password", 401, "Invalid username or password"},
        {"local", "pend", " pw1234 ", 403, "Your registration is awaiting approval. You will be able to sign in once it is approved."},
        {"urnwell", "submitted", "pw1234", 403,
         "Your application is being verified by Urnwell. When you are given an activation code, enter it on the "
         "registration screen."},
        {"urnwell", "verified", "pw1234", 403,
         "You have been verified. Enter the activation code you were given to finish setting up your account."},
        {"local", "rej", "pw1234", 403, "Your registration was not approved."},
        {"urnwell", "rej2", "pw1234", 403, "Your registration was not approved: Unknown at this station"},
    };
    for (const auto& c : cases) {
        ScopedEnv mode{{"APPROVAL_AUTHORITY", c.mode}};
        const auto r = sign_in_as(c.username, c.password);
        EXPECT_EQ(r.status, c.status) << c.username;
        EXPECT_EQ(r.error(), c.error) << c.username;
        // The flag comes with each refusal that has a reason, rejections included, so it does not
        // mean that the application is still open.
        if (c.status == 403) {
            EXPECT_EQ(r.json()["registration_pending"], true) << c.username;
        }
    }
}

}  // namespace
}  // namespace canvass::testing
