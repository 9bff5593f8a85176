// The headquarters copy against a scripted export: pages and cursors, the file's lines, one file
// a day and seven days kept, failures that keep the day's file, a repeating cursor, two copies
// at once, and a copy that never holds more than one page. Then the daily loop's jobs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/timefmt.h"
#include "release/release.h"
#include "station/backups.h"
#include "station/commands.h"
#include "station/hq_copy.h"
#include "station/links.h"
#include "station/run.h"
#include "station/settings_files.h"
#include "station_fixture.h"
#include "support/fake_peer.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The part before the dot is the same text that link() writes as computer_tid. The export compares
// the whole string, so a key that differs only after the dot is still refused.
constexpr const char* kKey = "computer_4vJ2pQ8sT1uW3xY5zA7bC9.secret";

// Every line of a gzip file; a stream cut after a flush gives the lines before the cut.
std::vector<std::string> gz_lines(const fs::path& path) {
    std::vector<std::string> lines;
    gzFile gz = gzopen(path.c_str(), "rb");
    // A file that cannot be opened gives no lines at all, so a missing copy shows up as a wrong
    // count in the caller and not as an exception.
    if (!gz) return lines;
    std::string text;
    char buf[65536];
    // gzread gives 0 at the end and a negative number on an error. Both stop the loop and keep
    // what was read before, so a .part file can be read while the copy is still writing it.
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    std::size_t start = 0;
    // Only text closed by a newline counts as a line: "a\nb" gives just "a", so a half-written
    // last row is left out.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

std::vector<std::string> copy_names_in(const fs::path& folder) {
    std::vector<std::string> out;
    // With the error code a folder that does not exist gives an empty list. The names are sorted
    // because directories are listed in no fixed order and the tests compare whole lists.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Headquarters' export as it pages: rows in key order, at most 5000 a page, `next` only when
// more rows follow.
struct Export {
    // Each list must already be in key order, since answer() skips from the front and stops at the
    // first key past the cursor. Asking for a table that is not here creates an empty one, which
    // answers with no rows and a null `next`.
    std::map<std::string, std::vector<ojson>> rows;
    // Runs before the key check and before any row is read, so a test can hold a request back
    // here.
    std::function<void(const PeerRequest&)> on_request;

    static std::string key_of(const std::string& table, const ojson& row) {
        if (table == "track_points") return row["canvasser_tid"].get<std::string>() + "|" + row["recorded_at"].get<std::string>();
        // Takes the value of the first field, which is the row's id only because ordered_json
        // keeps fields as they were added. Sorted by name, a results row would begin with "lat", a
        // number.
        return row.begin().value().get<std::string>();
    }
    PeerAnswer answer(const PeerRequest& r) {
        if (on_request) on_request(r);
        if (r.header("x-canvass-sync-secret") != kKey) return PeerAnswer::json(401, R"({"error": "This computer is not recognised."})");
        const std::string table = r.param("table").value_or("");
        const std::string after = r.param("after").value_or("");
        const auto& all = rows[table];
        ojson page = ojson::array();
        // Rows at or below the cursor are skipped, so rows that share the cursor's key are all
        // passed over. With 5000 track points on one key and a later one behind them, i stops at
        // 5000 and the second page holds one row.
        std::size_t i = 0;
        while (i < all.size() && !after.empty() && key_of(table, all[i]) <= after) ++i;
        for (; i < all.size() && page.size() < 5000; ++i) page.push_back(all[i]);
        ojson out;
        out["table"] = table;
        out["rows"] = page;
        // Rows left over mean the page is full, so page.back() exists. 5000 rows leave i at the
        // end and give null; 5001 leave one over and give the key of the 5000th row.
        out["next"] = i < all.size() ? ojson(key_of(table, page.back())) : ojson();
        return PeerAnswer::json(200, out.dump());
    }
    void serve(FakePeer& peer) {
        // The handler keeps a pointer to this Export, so the object has to stay in place for as
        // long as the peer may be asked.
        peer.on("GET", "/api/v2/premises/export", [this](const PeerRequest& r) { return answer(r); });
    }
    void canvassers(int n, const std::string& prefix = "canvasser_") {
        auto& list = rows["canvassers"];
        list.clear();
        for (int i = 0; i < n; ++i) {
            char tid[32];
            // The zero padding makes text order the same as number order, which the cursor
            // comparison needs: unpadded, "canvasser_10" would sort before "canvasser_9".
            std::snprintf(tid, sizeof tid, "%s%06d", prefix.c_str(), i);
            ojson row;
            row["canvasser_tid"] = tid;
            row["username"] = "user" + std::to_string(i);
            list.push_back(row);
        }
    }
};

// Starts every test linked and with the right key; a test that needs another state calls link()
// again or rewrites the link file.
struct Copying : StationFixture {
    FakePeer peer;
    Export hq;
    Copying() {
        hq.serve(peer);
        link();
    }
    void link(const std::string& key = kKey) {
        // The address ends in two slashes on purpose: requests must still arrive at the plain
        // export path. The station's name holds a JSON escape, and the copy's first line is
        // expected to show it in the same escaped form.
        station::write_private(s.f.link, "{\"v\": 1, \"platform\": \"" + peer.url() +
                                             "//\", \"computer_tid\": \"computer_4vJ2pQ8sT1uW3xY5zA7bC9\", "
                                             "\"station\": {\"code\": \"KE-001\", \"name\": \"Kibra \\u00d1\"}}");
        station::EnvMap env;
        // An empty key leaves the setting out altogether, which gives a station that is linked but
        // has no key.
        if (!key.empty()) env.set("URNWELL_SYNC_SECRET", key);
        station::write_env(s.f, env);
    }
    fs::path day_file() const {
        // The name follows the test clock's local date at the moment of the call, so after the
        // clock is advanced this means the new day's file.
        return s.f.hqcopy / ("hq-copy-" + core::format_local(clock.now(), "%Y-%m-%d") + ".jsonl.gz");
    }
    std::size_t requests_for(const std::string& table) const {
        std::size_t n = 0;
        // The comparison adds 1 or 0; a request without a table parameter does not match.
        for (const auto& r : peer.requests()) n += r.param("table") == table;
        return n;
    }
};

TEST(StationHqCopy, NotLinkedOrWithoutAKeyNothingHappens) {
    Copying fx;
    fs::remove(fx.s.f.link);
    station::cmd_copy(fx.s);
    EXPECT_EQ(fx.out.str(), "This computer is not connected to headquarters yet.\n");
    fx.out.str("");
    // Linked but without a key, the command stays silent, unlike the unlinked case above. Neither
    // case may create the folder or send a request.
    fx.link("");
    station::cmd_copy(fx.s);
    EXPECT_EQ(fx.out.str(), "");
    EXPECT_FALSE(fs::exists(fx.s.f.hqcopy));
    EXPECT_EQ(fx.peer.request_count(), 0u);
}

TEST(StationHqCopy, PagesLinesAndCursors) {
    struct Case {
        int canvassers;
        std::size_t requests;
    };
    // An empty table still costs one request, 5000 rows fit one page exactly and bring no cursor,
    // and one row more needs a second page.
    for (const Case c : {Case{0, 1}, Case{5000, 1}, Case{5001, 2}}) {
        Copying fx;
        fx.hq.canvassers(c.canvassers);
        ojson track;
        track["canvasser_tid"] = "canvasser/A";
        track["recorded_at"] = "2026-05-01T10:00:05Z";
        // A row with a "t" of its own keeps it: the last line of the file has "own" where the
        // table's name would stand, still as the first field.
        track["t"] = "own";
        ojson track2 = track;
        track2["recorded_at"] = "2026-05-01T10:00:09Z";
        // All 5000 rows share one key, so the first page ends on it and it becomes the cursor. The
        // single later row is then the whole second page.
        fx.hq.rows["track_points"] = std::vector<ojson>(5000, track);
        fx.hq.rows["track_points"].push_back(track2);
        ojson result;
        result["result_tid"] = "result_A";
        result["notes"] = "Ñandu says \"hi\"";
        result["lat"] = -1.28;
        fx.hq.rows["results"] = {result};
        station::cmd_copy(fx.s);
        // 5000 equal track points, one later track point and one result come on top of the
        // canvassers.
        const auto rows = static_cast<std::size_t>(c.canvassers) + 5002;
        EXPECT_EQ(fx.out.str(), "Copied " + std::to_string(rows) + " rows from headquarters to " + fx.day_file().string() + "\n");
        EXPECT_EQ(fx.requests_for("canvassers"), c.requests) << c.canvassers;
        EXPECT_EQ(fx.requests_for("walklists"), 1u);
        EXPECT_EQ(fx.requests_for("track_points"), 2u);
        // The track-point cursor reaches headquarters unchanged, its "|" and ":" encoded on the
        // way and "/" left as it is.
        const auto tp = fx.peer.requests().back();
        // Taking the last request works because track_points is the last table asked for, and its
        // second page the last page.
        EXPECT_EQ(tp.param("after"), "canvasser/A|2026-05-01T10:00:05Z");
        EXPECT_NE(tp.target.find("after=canvasser/A%7C2026-05-01T10%3A00%3A05Z"), std::string::npos) << tp.target;
        EXPECT_FALSE(tp.param("limit"));
        const auto lines = gz_lines(fx.day_file());
        // One line more than the rows, for the header line that names the station and the time.
        ASSERT_EQ(lines.size(), rows + 1);
        EXPECT_EQ(lines[0], "{\"_\": \"hq-copy\", \"station\": {\"code\": \"KE-001\", \"name\": \"Kibra \\u00d1\"}, "
                            "\"taken_at\": \"" + core::format_local(fx.clock.now(), "%Y-%m-%dT%H:%M:%S") + "\"}");
        if (c.canvassers) {
            EXPECT_EQ(lines[1], R"({"t": "canvassers", "canvasser_tid": "canvasser_000000", "username": "user0"})");
        }
        EXPECT_EQ(lines[c.canvassers + 1],
                  R"({"t": "results", "result_tid": "result_A", "notes": "\u00d1andu says \"hi\"", "lat": -1.28})");
        EXPECT_EQ(lines.back(),
                  R"({"t": "own", "canvasser_tid": "canvasser/A", "recorded_at": "2026-05-01T10:00:09Z"})");
        EXPECT_EQ(fs::status(fx.day_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(fx.s.f.hqcopy).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(copy_names_in(fx.s.f.hqcopy).size(), 1u);
    }
}

TEST(StationHqCopy, OneFileADaySevenKeptAndFailuresKeepTheDaysFile) {
    Copying fx;
    fx.hq.canvassers(2);
    fs::create_directories(fx.s.f.hqcopy);
    // Neither of these names is a finished copy, so the clean-up of old copies must leave both
    // alone.
    std::ofstream(fx.s.f.hqcopy / "hq-copy-2024-01-01.jsonl.gz.part") << "left over";
    std::ofstream(fx.s.f.hqcopy / "notes.jsonl.gz") << "not a copy";
    EXPECT_EQ(station::hq_copy_once(fx.s), 2);
    fx.hq.canvassers(3);
    EXPECT_EQ(station::hq_copy_once(fx.s), 3);
    // Three rows and the header: the second copy of the day replaced the first and was not added
    // to it.
    EXPECT_EQ(gz_lines(fx.day_file()).size(), 4u) << "the later copy of the day";
    const fs::path first_day = fx.day_file();
    for (int day = 1; day < 8; ++day) {
        fx.clock.advance(86400);
        EXPECT_TRUE(station::hq_copy_once(fx.s));
    }
    auto names = copy_names_in(fx.s.f.hqcopy);
    // The first day and seven more make eight copies, of which the oldest goes. The seven left,
    // the .part file and the notes file make nine.
    EXPECT_EQ(names.size(), 9u);
    EXPECT_FALSE(fs::exists(first_day));
    EXPECT_TRUE(fs::exists(fx.s.f.hqcopy / "hq-copy-2024-01-01.jsonl.gz.part"));
    EXPECT_TRUE(fs::exists(fx.s.f.hqcopy / "notes.jsonl.gz"));
    EXPECT_EQ(station::last_hq_copy(fx.s.f), station::mtime_seconds(fx.s.f.hqcopy / "notes.jsonl.gz"))
        << "the last name counts, whatever begins it";

    // Every failure below is held against these bytes and against the list of names, so a damaged
    // day's file and a stray .part file would both show.
    const auto before = core::read_file(fx.day_file());
    PeerAnswer html;
    html.status = 502;
    html.body = "<html>down</html>";
    html.content_type = "text/html";
    struct Case {
        std::function<void()> arrange;
        std::string said;
    };
    // The first refusal carries a JSON error, whose text is repeated; the HTML page has none, so
    // the status number is given. The last case needs two answers: the first hands out cursor "a",
    // and the second, asked for with "a", names it again, which would go on without end if
    // followed.
    const std::vector<Case> cases = {
        {[&] { fx.link("computer_4vJ2pQ8sT1uW3xY5zA7bC9.wrong"); }, "This computer is not recognised."},
        {[&] { fx.peer.then("GET", "/api/v2/premises/export", html); }, "headquarters answered 502"},
        {[&] {
             fx.peer.then("GET", "/api/v2/premises/export", PeerAnswer::json(200, R"({"rows": [1], "next": null})"));
         },
         "headquarters sent a canvassers row that is not a JSON object"},
        {[&] {
             fx.peer.then("GET", "/api/v2/premises/export", PeerAnswer::json(200, R"({"rows": [], "next": "a"})"));
             fx.peer.then("GET", "/api/v2/premises/export", PeerAnswer::json(200, R"({"rows": [], "next": "a"})"));
         },
         "headquarters sent the same canvassers page again"},
    };
    for (const auto& c : cases) {
        // Linking again puts back the right key, which the first case replaced.
        fx.link();
        fx.out.str("");
        c.arrange();
        EXPECT_FALSE(station::hq_copy_once(fx.s, false));
        EXPECT_EQ(fx.out.str(), "Could not copy from headquarters: " + c.said + "\n");
        EXPECT_EQ(core::read_file(fx.day_file()), before) << c.said;
        EXPECT_EQ(copy_names_in(fx.s.f.hqcopy), names) << c.said;
    }
    fx.link();
    // Headquarters out of reach stops the command; its file goes too.
    station::write_private(fx.s.f.link, R"({"platform": "http://127.0.0.1:9"})");
    EXPECT_THROW(station::cmd_copy(fx.s), station::FatalStop);
    EXPECT_NE(fx.err.str().find("Could not reach http://127.0.0.1:9. Check the internet connection and the address."),
              std::string::npos);
    EXPECT_EQ(copy_names_in(fx.s.f.hqcopy), names);
    EXPECT_EQ(fx.out.str().find(kKey), std::string::npos);
    // Searching for the key's last word alone also catches a message that shows only part of the
    // key.
    EXPECT_EQ(fx.err.str().find("secret"), std::string::npos) << "the key is never shown";
}

TEST(StationHqCopy, TwoCopiesAtOnceEndInOneWholeFile) {
    Copying fx;
    fx.hq.canvassers(7000);
    std::mutex mu;
    std::condition_variable cv;
    int first_pages = 0;
    fx.hq.on_request = [&](const PeerRequest& r) {
        // Only the first canvassers page, the one without a cursor, is held back; all other
        // requests pass straight through.
        if (r.param("table") != "canvassers" || r.param("after")) return;
        std::unique_lock lock(mu);
        ++first_pages;
        cv.notify_all();
        // The first copy waits here until the second has arrived, so both are under way together.
        // The time limit lets the test go on if the second one does not come.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return first_pages >= 2; });
    };
    std::optional<std::int64_t> a, b;
    std::thread one([&] { a = station::hq_copy_once(fx.s); });
    std::thread two([&] { b = station::hq_copy_once(fx.s); });
    one.join();
    two.join();
    EXPECT_EQ(first_pages, 2);
    EXPECT_EQ(a, 7000);
    EXPECT_EQ(b, 7000);
    // Both copies aim at the same day's name, so one file must remain, with no .part file of
    // either copy beside it.
    EXPECT_EQ(copy_names_in(fx.s.f.hqcopy), std::vector<std::string>{fx.day_file().filename().string()});
    EXPECT_EQ(gz_lines(fx.day_file()).size(), 7001u);
}

TEST(StationHqCopy, NeverHoldsMoreThanOnePage) {
    Copying fx;
    // Twenty pages of 5000 canvassers, made once as text.
    std::vector<std::string> pages;
    for (int page = 0; page < 20; ++page) {
        std::string body = "{\"table\": \"canvassers\", \"rows\": [";
        for (int i = 0; i < 5000; ++i) {
            body += (i ? ", " : "") + std::string("{\"canvasser_tid\": \"c") + std::to_string(page * 5000 + i) + "\"}";
        }
        // Page 0 points to "p1" and page 18 to "p19"; page 19 ends the table with null.
        body += page < 19 ? "], \"next\": \"p" + std::to_string(page + 1) + "\"}" : std::string("], \"next\": null}");
        pages.push_back(std::move(body));
    }
    std::vector<std::size_t> seen;  // lines already in the file when each later page is asked for
    // Takes the place of the fixture's export on the same path. The other tables answer empty, so
    // only canvassers are counted.
    fx.peer.on("GET", "/api/v2/premises/export", [&](const PeerRequest& r) {
        if (r.param("table") != "canvassers") return PeerAnswer::json(200, R"({"rows": [], "next": null})");
        const std::string after = r.param("after").value_or("");
        if (!after.empty()) {
            for (const auto& name : copy_names_in(fx.s.f.hqcopy)) {
                if (name.ends_with(".part")) seen.push_back(gz_lines(fx.s.f.hqcopy / name).size());
            }
        }
        // The cursor carries the page's index: "p7" becomes 7, and no cursor means page 0.
        return PeerAnswer::json(200, pages[after.empty() ? 0 : std::stoul(after.substr(1))]);
    });
    EXPECT_EQ(station::hq_copy_once(fx.s), 100000);
    ASSERT_EQ(seen.size(), 19u);
    // When page 1 is asked for, the header and 5000 rows must be readable in the file, 5001 lines;
    // before page 19 it is 95001. A copy that gathered pages in memory would show fewer.
    for (std::size_t page = 1; page <= seen.size(); ++page) EXPECT_EQ(seen[page - 1], 1 + 5000 * page) << page;
}

TEST(StationDaily, BackupCopyAndUpdateCheckEachOnTheirOwnDay) {
    StationFixture fx;
    fx.with_starter_db();
    // The jobs' records are file times, so the clock starts at the real time.
    fx.clock.set(static_cast<double>(std::time(nullptr)));
    FakePeer peer;
    Export hq;
    hq.serve(peer);
    peer.on("GET", "/latest.json", PeerAnswer::json(404, "{}"));
    // The update check is pointed at the fake peer, so that its requests can be counted.
    ScopedEnv env{{"BACKUP_COPY_TO", ""}, {"NO_UPDATE_CHECK", std::nullopt}, {"UPDATE_URL", peer.url() + "/latest.json"}};
    // A fresh station: a backup at once, no copy and no message, the update check.
    station::daily_pass(fx.s);
    EXPECT_TRUE(station::last_backup(fx.s.f));
    EXPECT_FALSE(fs::exists(fx.s.f.hqcopy));
    EXPECT_EQ(peer.requests_to("GET", "/latest.json").size(), 1u);
    EXPECT_EQ(fx.out.str(), "");
    EXPECT_EQ(fx.err.str(), "");

    // Linked while headquarters is offline: every pass says so, and the backups go on.
    station::write_private(fx.s.f.link, R"({"platform": "http://127.0.0.1:9", "station": {"code": "KE-001"}})");
    station::EnvMap keys;
    keys.set("URNWELL_SYNC_SECRET", kKey);
    station::write_env(fx.s.f, keys);
    const auto backups_before = copy_names_in(fx.s.f.backups()).size();
    for (int pass = 0; pass < 2; ++pass) {
        fx.clock.advance(3600);
        station::daily_pass(fx.s);
    }
    fx.clock.advance(86400);
    station::daily_pass(fx.s);
    // The two passes an hour apart fall within a day of the first backup and add none; the third,
    // a day later, adds one.
    EXPECT_EQ(copy_names_in(fx.s.f.backups()).size(), backups_before + 1);
    std::size_t said = 0;
    for (std::size_t at = 0; (at = fx.err.str().find("Could not reach http://127.0.0.1:9.", at)) != std::string::npos; ++at) ++said;
    // No copy has succeeded yet, so each of the three passes tries again and reports it.
    EXPECT_EQ(said, 3u) << fx.err.str();
    EXPECT_EQ(copy_names_in(fx.s.f.hqcopy), std::vector<std::string>{});

    // Back online: one copy, then none until a day has passed.
    fx.clock.set(static_cast<double>(std::time(nullptr)));
    station::write_private(fx.s.f.link, "{\"platform\": \"" + peer.url() + "\"}");
    station::daily_pass(fx.s);
    station::daily_pass(fx.s);
    // With no rows, each of the four tables takes one request. The second pass adds none, and the
    // copy a day later brings the count to eight.
    EXPECT_EQ(peer.requests_to("GET", "/api/v2/premises/export").size(), 4u);
    // The day counts from the copy's file time, which a slow pass puts later than the clock's start.
    const auto copied_at = station::last_hq_copy(fx.s.f);
    ASSERT_TRUE(copied_at);
    fx.clock.set(*copied_at + 86401);
    station::daily_pass(fx.s);
    EXPECT_EQ(peer.requests_to("GET", "/api/v2/premises/export").size(), 8u);
    EXPECT_EQ(fx.out.str(), "");

    // A `checked` that is no number counts as none: the check runs and writes it anew.
    const auto checks = peer.requests_to("GET", "/latest.json").size();
    std::ofstream(fx.s.f.data / "update.json") << R"({"checked": "yesterday"})";
    station::daily_pass(fx.s);
    EXPECT_EQ(peer.requests_to("GET", "/latest.json").size(), checks + 1);
    EXPECT_TRUE(release::cached(fx.s.f.data)["checked"].is_number());
    EXPECT_EQ(fx.out.str(), "");
}

}  // namespace
}  // namespace canvass::testing
