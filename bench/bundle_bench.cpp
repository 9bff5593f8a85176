// The offline shift bundle: 10 walklists x 300 doors x 3 voters for one canvasser, half the
// voters knocked, some door surveys and do-not-contact flags. Times GET /api/offline/bundle
// through App::handle in process (the whole JSON answer built). Reference in the same run: the
// sqlite3 shell running exactly the statements the bundle ran (traced, written to a script) on
// the same file with -json output to /dev/null, less the shell's time on an empty script.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "field/field.h"
#include "runtime/local_db.h"
#include "support/test_app.h"
#include "timing.h"
#include "web/session.h"

namespace {

using namespace canvass;
using Clock = std::chrono::steady_clock;

// Together they make 3,000 doors and 9,000 voters, of whom 4,500 get a result and 180 a
// do-not-contact flag.
constexpr int kWalklists = 10, kDoors = 300, kVoters = 3, kRuns = 15;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Fills the database in one write transaction with ids chosen here, so that rows can refer to each
// other without reading ids back. Canvasser 1 is the one the session cookie in main signs in as.
void seed(const std::filesystem::path& path) {
    auto db = runtime::get_worker_db(path);
    db.begin_immediate();
    db.execute("INSERT INTO campaigns(id,name) VALUES(1,'Bench')");
    db.execute("INSERT INTO canvassers(id,username,pass,full_name,campaign_id,canvasser_tid) "
               "VALUES(1,'cv','pw','Canvasser',1,'canvasser_bench')");
    int voter = 0;
    for (int w = 1; w <= kWalklists; ++w) {
        db.execute("INSERT INTO walklists(id,name,campaign_id,assigned_to,total_doors,walklist_tid) VALUES(?,?,1,1,?,?)",
                   {w, "List " + std::to_string(w), kDoors, "walklist_b" + std::to_string(w)});
        for (int d = 0; d < kDoors; ++d) {
            // Door ids run on across walklists while seq_num starts again at 1: the first door of
            // list 2 has id 301 and sequence 1.
            const int door = (w - 1) * kDoors + d + 1;
            db.execute("INSERT INTO addresses(id,walklist_id,seq_num,street,city,lat,lng) "
                       "VALUES(?,?,?,'Moi Ave','Nairobi',?,?)",
                       {door, w, d + 1, -1.3 + d * 1e-4, 36.8 + w * 1e-3});
            for (int v = 0; v < kVoters; ++v) {
                ++voter;
                db.execute("INSERT INTO voters(id,address_id,full_name,age) VALUES(?,?,'Voter',40)", {voter, door});
                // Odd voters get a result. Multiples of 50 are even, so a flagged voter never has
                // one as well.
                if (voter % 2) {
                    db.execute("INSERT INTO canvass_results(voter_id,walklist_id,canvasser_id,result,notes,canvassed_at,"
                               "result_tid) VALUES(?,?,1,'Canvassed','ok','2026-05-01 08:00:00',?)",
                               {voter, w, "result_b" + std::to_string(voter)});
                }
                if (voter % 50 == 0) {
                    db.execute("INSERT INTO voter_flags(voter_id,do_not_contact,set_by) VALUES(?,1,'bench')", {voter});
                }
            }
        }
    }
    db.commit();
}

// Statements a connection runs, with their bound values written in.
int trace(unsigned, void* out, void* stmt, void*) {
    // SQLite allocates this text, so it must be released with sqlite3_free after push_back has
    // copied it. It is null when memory runs out or the text exceeds the length limit, and the
    // statement is then not recorded.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql) {
        static_cast<std::vector<std::string>*>(out)->push_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

}  // namespace

int main() {
    testing::TestApp t;
    seed(t.db_path());
    auto& state = t.context().state<field::FieldState>();
    // The opener below holds its own share of this list, so the pointer given to the trace hook
    // stays valid as long as the opener exists.
    auto statements = std::make_shared<std::vector<std::string>>();
    bool tracing = true;
    const auto path = t.db_path();
    // A trace hook belongs to a single connection, so it is set as each one is opened. The flag is
    // read at that moment, which means that clearing it affects later connections only.
    state.open_worker_db = [path, statements, &tracing] {
        auto db = runtime::get_worker_db(path);
        if (tracing) sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, trace, statements.get());
        return db;
    };
    web::TestClient client(t.app());
    client.set_cookie("session", web::sign_session(std::string("test-secret-key"),
                                                   {{"user_id", 1}, {"role", "canvasser"}, {"campaign_id", 1}}));
    // This request is not timed. It records the statements for the shell's script and stops the
    // run early if the bundle cannot be built.
    auto first = client.get("/api/offline/bundle");
    if (first.status != 200) throw std::runtime_error("the bundle failed: " + first.body);
    tracing = false;

    const auto script = t.dir() / "bundle.sql", empty = t.dir() / "empty.sql";
    {
        // The inner block closes both files before the shell reads them. Nothing is written to
        // empty.sql, whose run measures the shell's start-up alone.
        std::ofstream out(script), none(empty);
        for (const auto& s : *statements) out << s << ";\n";
    }
    std::vector<double> app_runs, shell_runs, empty_runs;
    std::size_t bytes = 0;
    // The three measurements alternate within each pass, so a change in the machine's load touches
    // all of them instead of one side.
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        auto r = client.get("/api/offline/bundle");
        app_runs.push_back(seconds_since(start));
        bytes = r.body.size();
        shell_runs.push_back(bench::sqlite_shell_seconds(t.db_path(), script));
        empty_runs.push_back(bench::sqlite_shell_seconds(t.db_path(), empty));
    }
    // The subtraction uses medians: a shell median of 50 ms with 5 ms for the empty script leaves
    // 45 ms of query and output work. The application's time has no such deduction, as it starts
    // no process.
    const double app = bench::median(app_runs), shell = bench::median(shell_runs) - bench::median(empty_runs);
    std::printf("bundle: %zu statements, %zu bytes of JSON\n", statements->size(), bytes);
    std::printf("GET /api/offline/bundle in process: %.1f ms (median of %d)\n", app * 1000, kRuns);
    std::printf("sqlite3 -json on the same statements: %.1f ms (less %.1f ms start-up)\n", shell * 1000,
                bench::median(empty_runs) * 1000);
    std::printf("ratio bundle/shell: %.2f (goal <= 2)\n", app / shell);
    bench::print_spread("  bundle", app_runs, "ms", 1000, 1);
    bench::print_spread("  sqlite3 -json with its start-up", shell_runs, "ms", 1000, 1);
    bench::print_spread("  sqlite3 start-up alone", empty_runs, "ms", 1000, 1);
    bench::print_load_average();
    return 0;
}
