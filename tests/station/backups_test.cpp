// Backups: checked copies that never replace one another, pruned to fourteen, copied aside,
// made while the station writes, and the daily loop's strict one-day rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "sql/db.h"
#include "station/backups.h"
#include "station/commands.h"
#include "station/links.h"
#include "station/run.h"
#include "station_fixture.h"
#include "support/scoped_env.h"

namespace canvass::testing {
namespace {
namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to let tests compare whole
// lists. Dot files are included, which is how a leftover side file shows up in a count.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps only names with both the prefix and the suffix, still sorted. Names begin with the time,
// so front() is the earliest by name and back() the latest; '.' sorts before '_', so X.db comes
// ahead of X_2.db, made in the same second.
std::vector<std::string> backups_in(const fs::path& dir) {
    auto all = names_in(dir);
    std::erase_if(all, [](const std::string& n) { return !(n.starts_with("canvassing-") && n.ends_with(".db")); });
    return all;
}

// Only the permission bits are returned, since st_mode also holds the file type. The struct starts
// zeroed, so a path that cannot be read gives 0, which equals none of the modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(StationBackups, FifteenthPrunesTheOldestAndLeavesForeignFiles) {
    StationFixture fx;
    fx.with_starter_db();
    fs::create_directories(fx.s.f.backups());
    // Each name misses the backup pattern in its own way: neither part fits, only the prefix fits,
    // or only the suffix fits. Pruning that checked just one end would delete one of them.
    for (const char* foreign : {"notes.txt", "canvassing-keep.bak", "mine.db"}) std::ofstream(fx.s.f.backups() / foreign) << "x";
    std::vector<fs::path> made;
    for (int i = 0; i < 16; ++i) {
        // The last argument true keeps the backup from printing its "Backup saved" line.
        made.push_back(station::backup(fx.s, std::nullopt, true));
        // Moves on to another second, so each backup gets a name of its own without a numbered
        // suffix.
        fx.clock.advance(61);
    }
    const auto kept = backups_in(fx.s.f.backups());
    ASSERT_EQ(kept.size(), 14u);
    // Sixteen were made and fourteen stay, so made[0] and made[1] are gone and made[2] is now the
    // oldest.
    EXPECT_EQ(kept.front(), made[2].filename().string());
    EXPECT_EQ(kept.back(), made[15].filename().string());
    for (const char* foreign : {"notes.txt", "canvassing-keep.bak", "mine.db"}) EXPECT_TRUE(fs::exists(fx.s.f.backups() / foreign));
    EXPECT_EQ(mode_of(fx.s.f.backups()), 0700u);
    EXPECT_EQ(mode_of(made.back()), 0600u);
    // Fourteen backups and the three foreign files make 17; any side file would raise the count.
    EXPECT_EQ(names_in(fx.s.f.backups()).size(), 17u) << "no temporary file is left behind";
}

TEST(StationBackups, ABackupMadeAfterTheClockWentBackIsKept) {
    // Fourteen backups made while the clock ran a year ahead; then the clock was put right.
    StationFixture fx;
    fx.with_starter_db();
    const double now = fx.clock.now();
    std::vector<fs::path> ahead;
    fx.clock.advance(3600 * 24 * 365);
    // Fills the folder to its limit of fourteen, so the next backup forces one out.
    for (int i = 0; i < 14; ++i) {
        ahead.push_back(station::backup(fx.s, std::nullopt, true));
        fx.clock.advance(61);
    }
    fx.clock.set(now);
    // This backup has the earliest name of the fifteen, so pruning purely by name order would
    // delete the very file just reported as saved.
    const auto made = station::backup(fx.s, std::nullopt, false);
    EXPECT_TRUE(fs::exists(made)) << "reported as saved: " << fx.out.str();
    const auto kept = backups_in(fx.s.f.backups());
    ASSERT_EQ(kept.size(), 14u);
    EXPECT_EQ(kept.front(), made.filename().string());
    EXPECT_FALSE(fs::exists(ahead.front())) << "the oldest of the others goes instead";
    EXPECT_TRUE(fs::exists(ahead.back()));
}

TEST(StationBackups, AFolderNeverInstalledGetsASentenceAndNothingMade) {
    StationFixture fx;
    // Opening a database that does not exist creates it, so the command has to find out that there
    // is none before it opens anything. The checks below confirm that neither the data folder nor
    // the copy's folder appeared.
    EXPECT_THROW(station::cmd_backup(fx.s, std::string((fx.dir.path() / "usb").string())), station::FatalStop);
    EXPECT_EQ(fx.err.str(), "\nThere is no database yet. Run the installer first.\n\n");
    EXPECT_FALSE(fs::exists(fx.s.f.data));
    EXPECT_FALSE(fs::exists(fx.s.f.db));
    EXPECT_FALSE(fs::exists(fx.dir.path() / "usb"));
}

TEST(StationBackups, TwoInOneSecondKeepBothInTimeOrder) {
    StationFixture fx;
    fx.with_starter_db();
    const auto first = station::backup(fx.s, std::nullopt, true);
    {
        // The added row tells the two backups apart: the first must hold 0 campaigns and the
        // second 1. Had the second replaced the first, both names could not give these counts. The
        // clock stays still throughout, which forces the name clash.
        auto db = sql::Db::open(fx.s.f.db);
        db.execute("INSERT INTO campaigns (name) VALUES ('later')");
        db.commit();
    }
    const auto second = station::backup(fx.s, std::nullopt, true);
    EXPECT_NE(first, second);
    EXPECT_EQ(second.filename().string(), first.stem().string() + "_2.db");
    EXPECT_EQ(backups_in(fx.s.f.backups()), (std::vector<std::string>{first.filename().string(), second.filename().string()}));
    EXPECT_EQ(sql::Db::open(first).scalar("SELECT count(*) FROM campaigns").as_int(), 0);
    EXPECT_EQ(sql::Db::open(second).scalar("SELECT count(*) FROM campaigns").as_int(), 1);
}

TEST(StationBackups, CopyToMakesItsFolderAndKeepsTheTime) {
    StationFixture fx;
    fx.with_starter_db();
    // Neither "usb" nor "station" exists yet, so the backup has to create both levels.
    const auto aside = fx.dir.path() / "usb" / "station";
    fx.clock.advance(-3600 * 24 * 30);
    const auto made = station::backup(fx.s, aside.string(), false);
    const auto copy = aside / made.filename();
    ASSERT_TRUE(fs::exists(copy));
    // A plain copy would carry the time of the copying; the copy must show the time of the backup
    // it came from.
    EXPECT_EQ(station::mtime_seconds(copy), station::mtime_seconds(made));
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(names_in(aside).size(), 1u);
    EXPECT_EQ(fx.out.str(), "Backup saved: " + made.string() + " (and copied to " + aside.string() + ")\n");
}

TEST(StationBackups, AFailedCopySaysTheBackupWasSavedAndWhyTheCopyFailed) {
    struct Case {
        const char* name;
        // A function rather than a path, because each case gets a new fixture and its folder is
        // known only inside the loop.
        std::function<fs::path(const fs::path&)> target;  // made in the given folder
        std::string why;
    };
    // In the first case the target itself is a regular file, in the second its parent is. Both end
    // in the same system error text.
    const std::vector<Case> cases = {
        {"a file", [](const fs::path& d) { std::ofstream(d / "notes.txt") << "x"; return d / "notes.txt"; }, "Not a directory"},
        {"below a file", [](const fs::path& d) { std::ofstream(d / "notes.txt") << "x"; return d / "notes.txt" / "usb"; },
         "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationFixture fx;
        fx.with_starter_db();
        const fs::path target = c.target(fx.dir.path());
        try {
            station::backup(fx.s, target.string(), false);
            ADD_FAILURE() << "the failed copy was not reported";
        } catch (const std::runtime_error& e) {
            const auto saved = fx.s.f.backups() / backups_in(fx.s.f.backups()).at(0);
            // The saved line is printed without the "(and copied to ...)" part, and the failure of
            // the copy travels in the exception alone.
            EXPECT_EQ(fx.out.str(), "Backup saved: " + saved.string() + "\n");
            EXPECT_EQ(std::string(e.what()), "The backup was saved as " + saved.string() + ", but it could not be copied to " +
                                                 target.string() + ": " + c.why + ".");
        }
        EXPECT_EQ(backups_in(fx.s.f.backups()).size(), 1u);
        EXPECT_EQ(names_in(fx.s.f.backups()).size(), 1u) << "no temporary file is left behind";
    }
}

// A database with one damaged page: cells scribbled over (table and index no longer agree), or
// the whole page zeroed.
void damage(const fs::path& db_path, bool whole_page) {
    {
        // The inner scope closes the connection before the file is edited directly below. The 2000
        // rows fill enough pages of table and index for the middle of the file to hold data.
        auto db = sql::Db::open(db_path);
        db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);");
        for (int i = 0; i < 2000; ++i) db.execute("INSERT INTO t (v) VALUES (?)", {std::string(50, 'a' + i % 26)});
        db.commit();
    }
    {
        const auto size = fs::file_size(db_path);
        // Opening for both reading and writing keeps the existing content; opening for output
        // alone would empty the file.
        std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
        // Rounds down to the start of a page near the middle, taking pages as 4096 bytes: a file
        // of 49 pages gives 49 / 2 = 24, so offset 98304.
        const auto page = static_cast<std::streamoff>((size / 4096 / 2) * 4096);
        const std::string junk = whole_page ? std::string(4096, '\0') : std::string(300, 'Z');
        // The junk ends exactly at the page's end. 300 bytes start at 3796 within the page, where
        // SQLite stores cells, and leave the header at its front intact; 4096 bytes start at 0 and
        // wipe the page.
        f.seekp(page + 4096 - static_cast<std::streamoff>(junk.size()));
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
}

TEST(StationBackups, ADamagedDatabaseFailsTheCheckAndLeavesNoFile) {
    for (const bool whole_page : {false, true}) {
        StationFixture fx;
        damage(fx.s.f.db, whole_page);
        EXPECT_THROW(station::backup(fx.s, std::nullopt, false), station::FatalStop) << whole_page;
        EXPECT_NE(fx.err.str().find("The backup did not pass its own check, so it was removed."), std::string::npos);
        // All names are listed, not just those of backups, so a side file left by the failed check
        // would fail this too.
        EXPECT_EQ(names_in(fx.s.f.backups()), std::vector<std::string>{});
    }
}

TEST(StationBackups, AWriterCommittingBatchesLeavesWholeBatches) {
    StationFixture fx;
    {
        auto db = sql::Db::open(fx.s.f.db);
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, batch INTEGER)");
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The writer has a connection of its own and waits up to 30 seconds for a lock, so that a
        // backup running at the same time does not end it with a busy error.
        auto db = sql::Db::open(fx.s.f.db, sql::OpenOptions{.busy_ms = 30000});
        for (int batch = 0; !done && batch < 100000; ++batch) {
            // The ten rows go in as one transaction. A copy that caught part of a batch would
            // hold, say, 37 rows, and 37 % 10 is not 0.
            db.begin_immediate();
            for (int i = 0; i < 10; ++i) db.execute("INSERT INTO t (batch) VALUES (?)", {batch});
            db.commit();
        }
    });
    std::vector<fs::path> made;
    for (int i = 0; i < 5; ++i) {
        made.push_back(station::backup(fx.s, std::nullopt, true));
        fx.clock.advance(1);
    }
    // The writer stops after its current batch and is joined before the copies are opened and
    // counted.
    done = true;
    writer.join();
    for (const auto& m : made) EXPECT_EQ(sql::Db::open(m).scalar("SELECT count(*) FROM t").as_int() % 10, 0) << m;
}

TEST(StationBackups, TheDailyPassWaitsForMoreThanADay) {
    StationFixture fx;
    fx.with_starter_db();
    ScopedEnv env{{"BACKUP_COPY_TO", ""}};
    station::daily_pass(fx.s);  // a fresh station gets one at once
    ASSERT_EQ(backups_in(fx.s.f.backups()).size(), 1u);
    // The steps below are measured from the time the station itself reads for its last backup, so
    // the limit can be tested to the second.
    const double last = *station::last_backup(fx.s.f);
    // Exactly 86400 seconds is not yet more than a day, so no backup is due; one second more makes
    // it due.
    fx.clock.set(last + 86400);
    station::daily_pass(fx.s);
    EXPECT_EQ(backups_in(fx.s.f.backups()).size(), 1u);
    fx.clock.set(last + 86401);
    station::daily_pass(fx.s);
    EXPECT_EQ(backups_in(fx.s.f.backups()).size(), 2u);
    EXPECT_TRUE(fx.out.str().empty()) << "the loop's backups are quiet";
}

TEST(StationBackups, TheDailyPassKeepsBackingUpAfterTheClockWasSetBack) {
    // Backups made while the clock ran a year ahead; then it was set back by that year. A file's
    // time is the clock's at the moment it was written, which this test sets by hand.
    StationFixture fx;
    fx.with_starter_db();
    ScopedEnv env{{"BACKUP_COPY_TO", ""}};
    // Sets access and modification time alike, in whole seconds.
    const auto stamp = [](const fs::path& p, double t) {
        const timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    const double now = fx.clock.now();
    fx.clock.set(now + 365 * 86400.0);
    stamp(station::backup(fx.s, std::nullopt, true), fx.clock.now());
    fx.clock.set(now);

    // If the file dated a year ahead counted as the last backup, none would be due until that year
    // had passed.
    station::daily_pass(fx.s);
    auto kept = backups_in(fx.s.f.backups());
    ASSERT_EQ(kept.size(), 2u) << "a backup is made although the newest one is dated a year ahead";
    // The new backup has the earlier name, so it is at the front; it gets the test clock's time
    // for the passes that follow.
    stamp(fx.s.f.backups() / kept.front(), fx.clock.now());

    fx.clock.advance(3600);
    station::daily_pass(fx.s);
    EXPECT_EQ(backups_in(fx.s.f.backups()).size(), 2u) << "the one made an hour ago counts";
    // Now 3600 + 86400 = 90000 seconds after that backup, which is past the limit.
    fx.clock.advance(86400);
    station::daily_pass(fx.s);
    EXPECT_EQ(backups_in(fx.s.f.backups()).size(), 3u) << "and a day later the next one follows";
    EXPECT_TRUE(fx.out.str().empty());
}

TEST(StationBackups, SideFilesOfABackupCutShortGoOnceADayOld) {
    // What a backup killed half-way leaves: its side file (as large as the database) and the
    // files SQLite keeps beside it; in the second folder, a copy killed half-way.
    StationFixture fx;
    fx.with_starter_db();
    const auto dir = fx.s.f.backups();
    const auto aside = fx.dir.path() / "usb";
    fs::create_directories(dir);
    fs::create_directories(aside);
    const auto put = [](const fs::path& p, double t) {
        std::ofstream(p) << "half a database";
        const timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    };
    // Two days is past the one-day limit, while ten minutes could still be a backup in progress.
    const double old = fx.clock.now() - 2 * 86400.0, recent = fx.clock.now() - 600;
    const std::vector<fs::path> stale = {dir / ".backup-0123456789abcdef.tmp.part",
                                         dir / ".backup-0123456789abcdef.tmp.part-journal",
                                         dir / ".backup-00ff00ff00ff00ff.tmp.part-wal",
                                         dir / ".backup-00ff00ff00ff00ff.tmp.part-shm",
                                         dir / ".backup-aaaabbbbccccdddd.tmp", aside / ".backup-1111222233334444.tmp"};
    // Only the first is spared for its age. The others are two days old and stay because of their
    // names: no hexadecimal id, an unknown ending, or a finished backup.
    const std::vector<fs::path> kept = {dir / ".backup-fedcba9876543210.tmp.part",  // another backup, under way
                                        dir / ".backup-notes.tmp", dir / ".backup-0123456789abcdef.tmp.old",
                                        aside / "canvassing-20200101-000000.db"};
    for (const auto& p : stale) put(p, old);
    put(kept[0], recent);
    for (std::size_t i = 1; i < kept.size(); ++i) put(kept[i], old);

    // One call with a second folder has to clear the leftovers in both.
    const auto made = station::backup(fx.s, aside.string(), true);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(made));
    EXPECT_TRUE(fs::exists(aside / made.filename()));
}

TEST(StationBackups, TheDailyPassReportsAProblemAndGoesOn) {
    StationFixture fx;  // no database at all
    EXPECT_NO_THROW(station::daily_pass(fx.s));
    EXPECT_EQ(fx.out.str(), "backup problem: There is no database yet. Run the installer first.\n");
    EXPECT_FALSE(fs::exists(fx.s.f.backups()));

    // Here the message goes to the error stream, and the pass must catch the stop so that the loop
    // lives on.
    StationFixture damaged;  // the fatal stop of a failed check ends only the job
    damage(damaged.s.f.db, true);
    EXPECT_NO_THROW(station::daily_pass(damaged.s));
    EXPECT_NE(damaged.err.str().find("The backup did not pass its own check"), std::string::npos);
    // The failed attempt does not count as a last backup.
    EXPECT_EQ(station::last_backup(damaged.s.f), std::nullopt);
}

}  // namespace
}  // namespace canvass::testing
