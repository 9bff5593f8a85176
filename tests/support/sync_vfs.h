// A stand-in for SQLite's default file system that passes everything to it, counts the syncs of
// write-ahead logs and, while told to, fails them or syncs of database files as a disk that cannot
// write would; it can also keep what a power cut would leave of the files. Connections opened while it is the default
// (SyncVfs::Default) keep using it; it is registered once and never taken away, so no connection
// outlives it.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>

struct sqlite3_vfs;

namespace canvass::testing {

class SyncVfs {
public:
    static SyncVfs& get();

    // The stand-in is SQLite's default file system while this lives.
    class Default {
    public:
        Default();
        ~Default();
        Default(const Default&) = delete;
        Default& operator=(const Default&) = delete;

    private:
        sqlite3_vfs* before_ = nullptr;
    };

    std::atomic<int> log_syncs{0};             // syncs of "-wal" files that went through
    std::atomic<int> log_writes{0};            // writes to "-wal" files passed on
    // The writes to "-wal" files let through before one fails with fail_log_write_with (then
    // none fails again); negative: none fails.
    std::atomic<int> fail_log_write_after{-1};
    std::atomic<int> fail_log_write_with{0};  // (SQLITE_IOERR_WRITE when 0)
    std::atomic<bool> fail_log_syncs{false};  // syncs of "-wal" files fail (SQLITE_IOERR_FSYNC)
    // Run at the start of the next sync of a "-wal" file (then dropped), on the thread syncing:
    // what happens while a sync is under way. Set it while no sync runs.
    std::function<void()> before_log_sync;
    // The next this many syncs of database files (not logs) fail with SQLITE_IOERR_FSYNC, and what
    // the file was asked to change since its latest good sync is dropped as Linux drops pages it
    // could not write back: never in the synced copy, whatever later syncs report.
    std::atomic<int> fail_db_syncs{0};
    std::atomic<int> db_syncs_failed{0};  // so far

    // A disk that keeps only what was synced. While a SyncedCopies lives, every database and
    // write-ahead-log file opened through the stand-in has beside it, as "<name>.synced", what it
    // held at its latest sync that succeeded: what it held when first opened, until it is synced;
    // nothing once deleted. disk_image() writes what a power cut now would leave of `db` and its
    // log to `to` and `to`-wal (absent when never synced), as the machine finds them when the
    // power comes back: SQLite recovers the log from them when `to` is opened.
    class SyncedCopies {
    public:
        SyncedCopies();
        ~SyncedCopies();
        SyncedCopies(const SyncedCopies&) = delete;
        SyncedCopies& operator=(const SyncedCopies&) = delete;
    };
    void disk_image(const std::filesystem::path& db, const std::filesystem::path& to);
    std::atomic<int> logs_started{0};  // headers written to a write-ahead log while copies are kept

private:
    SyncVfs();
    sqlite3_vfs* vfs_;
};

}  // namespace canvass::testing
