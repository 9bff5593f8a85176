// A stand-in for SQLite's default file system that passes everything to it, counts the syncs of
// write-ahead logs and, while told to, fails them as a disk that cannot write would. Connections
// opened while it is the default (SyncVfs::Default) keep using it; it is registered once and
// never taken away, so no connection outlives it.
#pragma once
#include <atomic>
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
    std::atomic<bool> fail_log_syncs{false};  // syncs of "-wal" files fail (SQLITE_IOERR_FSYNC)
    // Run at the start of the next sync of a "-wal" file (then dropped), on the thread syncing:
    // what happens while a sync is under way. Set it while no sync runs.
    std::function<void()> before_log_sync;

private:
    SyncVfs();
    sqlite3_vfs* vfs_;
};

}  // namespace canvass::testing
