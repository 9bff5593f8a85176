// canvass-admin add-admin run as an operator runs it (on a terminal, or with the password piped
// in), against a real platform database, and the sign-in that follows at a real hq-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sql/pg.h"
#include "support/hq_server_child.h"
#include "support/pg_database.h"
#include "support/program_run.h"

namespace canvass::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests run canvass-admin as a child process against a PostgreSQL database and judge it by
// exit status, printed text and the rows left behind. Input goes in through a pipe or a terminal,
// and the outcome is read back over a separate connection. The first test is one long sequence in
// which each step builds on the rows of the step before: add, change, first-admin form, audit,
// then sign-in at a server on the same database. The other two collect refusals and look at the
// table once at the end, so a single stray row from an earlier run fails them.
std::filesystem::path admin_program() { return std::filesystem::path(CANVASS_STATION_DIR) / "canvass-admin"; }

// GoogleTest builds a new fixture for each test, so no admin carries over from one to the next. pg
// must stay declared before env, because members are initialised in that order and env takes its
// URL from pg.
struct AddAdmin : ::testing::Test {
    PgDatabase pg{false};
    EnvOverlay env{{"DATABASE_URL", pg.url()}};

    ProgramResult piped(const std::vector<std::string>& args, const std::string& input, const EnvOverlay& with = {}) {
        // The entries of with are laid over a copy of env, so one run can replace DATABASE_URL, or
        // remove it with nullopt, without changing the runs after it.
        EnvOverlay all = env;
        for (const auto& [k, v] : with) all[k] = v;
        return run_program(admin_program(), args, all, input);
    }
    // Each step pairs a prompt with the keys typed at it. Enter is "\r" here, the byte a
    // terminal's Enter key sends, whereas piped input ends its lines with "\n".
    TerminalResult typed(const std::string& username, const std::vector<TerminalStep>& steps) {
        return run_on_terminal(admin_program(), {"add-admin", username}, env, steps);
    }
    std::vector<sql::PgRow> rows(const std::string& statement) {
        // A new connection on each call sees only what the program has committed.
        auto c = sql::PgConnection::open(pg.url());
        return c.query(statement);
    }
};

TEST_F(AddAdmin, TypedOnTheTerminalThenChangedFromStandardInputThenSignedIn) {
    const auto first = typed("alice", {{"Password for admin alice: ", "first secret\r"},
                                       {"The same password again: ", "first secret\r"}});
    // A run that hung has no meaningful status or rows, so the test stops here.
    ASSERT_FALSE(first.timed_out) << first.screen;
    EXPECT_EQ(first.status, 0) << first.screen;
    EXPECT_THAT(first.screen, HasSubstr("Admin alice added."));
    EXPECT_THAT(first.screen, Not(HasSubstr("first secret")));  // never echoed
    auto admins = rows("SELECT admin_tid, username, pass_hash FROM admins");
    ASSERT_EQ(admins.size(), 1u);
    // Kept to prove further down that the password change updates this row and does not replace
    // it.
    const std::string tid = admins[0]["admin_tid"];
    EXPECT_THAT(tid, StartsWith("admin_"));
    EXPECT_THAT(admins[0]["pass_hash"].get<std::string>(), StartsWith("$argon2id$"));

    // The name and the password are trimmed as sign-in trims them, so this is the same admin and
    // the password signs in below.
    const auto second = piped({"add-admin", " alice ", "--password-stdin"}, " second secret \t\nignored line\n");
    // Only the first line is the password, without its outer blanks: " second secret \t" becomes
    // "second secret", and the line after it is dropped. The space inside stays.
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Admin alice: password changed.\n");
    // With an admin there, the first-admin form changes nothing.
    const auto none = piped({"add-admin", "bob", "--password-stdin", "--if-no-admin"}, "bob secret\n");
    // Status 0 although bob was not added: a set-up script can repeat this form without failing.
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "An admin exists already: nothing changed.\n");
    admins = rows("SELECT admin_tid, username FROM admins");
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0]["admin_tid"], tid);

    // Each change leaves an audit row naming the console, never the password or its hash.
    const auto audit = rows("SELECT event, actor_tid, actor_role, method, path, target, detail::text AS detail "
                            "FROM audit_log ORDER BY id");
    // Three runs but two rows: the run that changed nothing leaves no audit row.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0]["event"], "admin_added");
    EXPECT_EQ(audit[1]["event"], "admin_password_changed");
    for (const auto& row : audit) {
        EXPECT_EQ(row["actor_tid"], "console");
        EXPECT_EQ(row["actor_role"], "console");
        // The change came from a command and not from an HTTP request, so there is no method or
        // path to record.
        EXPECT_TRUE(row["method"].is_null() && row["path"].is_null());
        EXPECT_EQ(row["target"], tid);
        // The whole text is compared, so any further field in the detail would fail here.
        EXPECT_EQ(row["detail"], R"({"username": "alice"})");
    }

    // Started after both changes on the same database, so the sign-in shows that the server
    // accepts the hash the command stored.
    HqServer server;
    server.start({"DATABASE_URL=" + pg.url()});
    ASSERT_TRUE(server.sign_in(R"({"username":"alice","password":"second secret"})"));
    // A session apart from the signed-in one that server.call uses, so the login answers can be
    // read directly.
    const HqServer::Session anyone{server.port, ""};
    const auto login = anyone.call("POST", "/api/v2/login", R"({"username":"alice","password":"second secret"})");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(*login.json(), (nlohmann::json{{"role", "admin"}, {"admin_tid", tid}, {"username", "alice"}}));
    const auto me = server.call("GET", "/api/v2/me");
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ((*me.json())["role"], "admin");
    // The new hash took the place of the old one, so the first password no longer works.
    EXPECT_EQ(anyone.call("POST", "/api/v2/login", R"({"username":"alice","password":"first secret"})").status, 401);
}

TEST_F(AddAdmin, RefusalsSayWhatToDoAndChangeNothing) {
    const std::string sixty(60, 'a');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        EnvOverlay with;
        int status;
        // Empty when the case does not pin the text, as for add-admin without a name; its status
        // is still checked.
        std::string err;
    };
    // The length cases sit one past their limits: 60 + 1 characters for the name, 1025 bytes for
    // the password. Status 2 goes with arguments or input to correct, 1 with a missing database
    // setting. In the fourth case the first line trims to nothing, and the second line is not
    // taken in its place.
    const std::vector<Case> cases = {
        {{"add-admin", "   ", "--password-stdin"}, "pw\n", {}, 2,
         "The username is blank: give the new admin's name, for example add-admin alice.\n"},
        {{"add-admin", sixty + "b", "--password-stdin"}, "pw\n", {}, 2,
         "The username is longer than 60 characters: choose a shorter one.\n"},
        {{"add-admin", "carol", "--password-stdin"}, "", {}, 2,
         "The password is empty: give a password that is not only blanks.\n"},
        {{"add-admin", "carol", "--password-stdin"}, "  \t \r\nsecond line\n", {}, 2,
         "The password is empty: give a password that is not only blanks.\n"},
        {{"add-admin", "carol", "--password-stdin"}, std::string(1025, 'p') + "\n", {}, 2,
         "The password is longer than 1024 bytes: choose a shorter one.\n"},
        {{"add-admin", "carol"}, "pw\n", {}, 2,
         "Standard input is not a terminal: give the password on its first line with --password-stdin.\n"},
        {{"add-admin", "carol", "--password-stdin"}, "pw\n", {{"DATABASE_URL", std::nullopt}}, 1,
         "DATABASE_URL is not set: set it to the platform database's address, as for hq-server (for example "
         "postgresql://canvass@127.0.0.1:5432/canvass).\n"},
        {{"add-admin"}, "", {}, 2, ""},
    };
    for (const auto& c : cases) {
        const auto r = piped(c.args, c.input, c.with);
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.args.back();
        }
        // Refusals go to standard error only, so a caller that captures standard output gets
        // nothing.
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    // Sixty characters of two bytes each are a name that fits.
    std::string wide;
    // These two bytes are one character in UTF-8, so the name has 60 characters in 120 bytes. A
    // limit counted in bytes would refuse it.
    for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
    const auto fits = piped({"add-admin", wide, "--password-stdin"}, "pw\n");
    EXPECT_EQ(fits.status, 0) << fits.err;

    const auto unreachable = piped({"add-admin", "carol", "--password-stdin"}, "pw\n",
                                   {{"DATABASE_URL", pg.unreachable_url()}});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_THAT(unreachable.err, StartsWith("The platform database at DATABASE_URL cannot be reached ("));
    EXPECT_THAT(unreachable.err, HasSubstr("): check that PostgreSQL is running there and that DATABASE_URL is right.\n"));
    // The reason inside the brackets must not bring line breaks of its own: the whole message is
    // one line.
    EXPECT_EQ(std::count(unreachable.err.begin(), unreachable.err.end(), '\n'), 1);
    // A database URL can hold a password, so the message names the variable and not its value.
    EXPECT_THAT(unreachable.err, Not(HasSubstr(pg.unreachable_url())));

    const auto admins = rows("SELECT username FROM admins");
    // The one accepted name is the only row, which covers every refused run above at once.
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins[0]["username"], wide);
}

TEST_F(AddAdmin, OnTheTerminalTwoDifferentAnswersOrCtrlCChangeNothingAndEchoComesBack) {
    const auto differ = typed("dave", {{"Password for admin dave: ", "one\r"}, {"The same password again: ", "two\r"}});
    EXPECT_EQ(differ.status, 2) << differ.screen;
    EXPECT_THAT(differ.screen,
                HasSubstr("The two passwords differ: run the command again and type the same password twice."));
    // An empty first answer is refused before the second question.
    const auto empty = typed("dave", {{"Password for admin dave: ", "\r"}});
    EXPECT_EQ(empty.status, 2) << empty.screen;
    EXPECT_THAT(empty.screen, HasSubstr("The password is empty"));
    EXPECT_THAT(empty.screen, Not(HasSubstr("The same password again")));

    // The byte \x03 is what Ctrl-C sends. It comes after "half" with no Enter, so the program is
    // stopped in the middle of reading the password.
    const auto stopped = typed("dave", {{"Password for admin dave: ", "half\x03"}});
    EXPECT_FALSE(stopped.timed_out) << stopped.screen;
    // 130 is the shell's convention for an end by SIGINT: 128 + 2.
    EXPECT_EQ(stopped.status, 130) << stopped.screen;
    // Echo is off while a password is typed. If any of these ways out left it off, the operator's
    // shell would no longer show what is typed.
    for (const auto* r : {&differ, &empty, &stopped}) EXPECT_TRUE(r->echo_after);
    EXPECT_TRUE(rows("SELECT 1 FROM admins").empty());
}

}  // namespace
}  // namespace canvass::testing
