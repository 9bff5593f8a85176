#include "support/sync_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sql/db.h"

namespace canvass::testing {
namespace sync_vfs_parts {  // a name of its own: the test support compiles in batches
namespace {

sqlite3_vfs* g_root = nullptr;  // the file system everything is passed to
sqlite3_vfs g_vfs;

namespace fs = std::filesystem;

// The stand-in's file: the root's own file object follows it.
struct alignas(8) File {
    sqlite3_file base;
    bool log;          // a write-ahead log
    bool main_db;      // a database file
    const char* name;  // a database or its log whose synced copy is kept; null for any other
};

// The synced copies (SyncVfs::SyncedCopies): what each file has been asked to change since its
// latest sync is applied to its copy at its next sync that succeeds, before that sync returns
// (whoever waits on the sync waits for the copy too).
struct Copies {
    struct Change {
        sqlite3_int64 at;
        int bytes;  // written at `at`; negative: the file cut to `at` bytes
    };
    std::mutex mu;
    bool keeping = false;
    std::set<std::string> seen;                            // files opened since the copies began
    std::map<std::string, std::vector<Change>> unsynced;  // by file, in the order they were made
};
Copies g_copies;

fs::path synced(const std::string& name) { return name + ".synced"; }

void note(const char* name, Copies::Change change) {
    std::lock_guard lock(g_copies.mu);
    if (g_copies.keeping) g_copies.unsynced[name].push_back(change);
}

// The copy takes each written range as the file holds it now: writes that come while a sync is
// under way may be on the disk after it or not, as with a real disk.
void apply_synced(const char* name) {
    std::lock_guard lock(g_copies.mu);
    if (!g_copies.keeping) return;
    auto& changes = g_copies.unsynced[name];
    const int from = ::open(name, O_RDONLY | O_CLOEXEC);
    const int to = ::open(synced(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    bool ok = from >= 0 && to >= 0;
    std::string bytes;
    for (const auto& c : changes) {
        if (!ok) break;
        if (c.bytes < 0) {
            ok = ::ftruncate(to, c.at) == 0;
            continue;
        }
        bytes.resize(static_cast<std::size_t>(c.bytes));
        const ssize_t got = ::pread(from, bytes.data(), bytes.size(), c.at);
        ok = got >= 0 && (got == 0 || ::pwrite(to, bytes.data(), static_cast<std::size_t>(got), c.at) == got);
    }
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    if (!ok) throw std::runtime_error(std::string("the synced copy of ") + name + " could not be written");
    changes.clear();
}

// A failed write-back: the changes since the latest good sync never reach the synced copy.
void drop_unsynced(const char* name) {
    std::lock_guard lock(g_copies.mu);
    if (g_copies.keeping) g_copies.unsynced[name].clear();
}

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File)); }
const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

int x_close(sqlite3_file* f) { return m(f)->xClose(real(f)); }
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return m(f)->xRead(real(f), p, n, at); }
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (reinterpret_cast<File*>(f)->log) {
        auto& vfs = SyncVfs::get();
        if (const int left = vfs.fail_log_write_after.fetch_sub(1); left == 0) {
            const int with = vfs.fail_log_write_with.load();
            return with != 0 ? with : SQLITE_IOERR_WRITE;
        } else if (left < 0) {
            vfs.fail_log_write_after = -1;
        }
        ++vfs.log_writes;
    }
    const int rc = m(f)->xWrite(real(f), p, n, at);
    if (const char* name = reinterpret_cast<File*>(f)->name; name && rc == SQLITE_OK) {
        if (at == 0 && reinterpret_cast<File*>(f)->log) ++SyncVfs::get().logs_started;
        note(name, {at, n});
    }
    return rc;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    const int rc = m(f)->xTruncate(real(f), size);
    if (const char* name = reinterpret_cast<File*>(f)->name; name && rc == SQLITE_OK) note(name, {size, -1});
    return rc;
}
int x_sync(sqlite3_file* f, int flags) {
    auto& vfs = SyncVfs::get();
    const bool log = reinterpret_cast<File*>(f)->log;
    if (log && vfs.before_log_sync) std::exchange(vfs.before_log_sync, nullptr)();
    if (log && vfs.fail_log_syncs) return SQLITE_IOERR_FSYNC;
    if (reinterpret_cast<File*>(f)->main_db) {
        for (int left = vfs.fail_db_syncs.load(); left > 0;) {
            if (!vfs.fail_db_syncs.compare_exchange_weak(left, left - 1)) continue;
            if (const char* name = reinterpret_cast<File*>(f)->name) drop_unsynced(name);
            ++vfs.db_syncs_failed;
            return SQLITE_IOERR_FSYNC;
        }
    }
    const int rc = m(f)->xSync(real(f), flags);
    if (log && rc == SQLITE_OK) ++vfs.log_syncs;
    if (const char* name = reinterpret_cast<File*>(f)->name; name && rc == SQLITE_OK) apply_synced(name);
    return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return m(f)->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return m(f)->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return m(f)->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return m(f)->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return m(f)->xShmLock(real(f), offset, n, flags); }
void x_shm_barrier(sqlite3_file* f) { m(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) { return m(f)->xShmUnmap(real(f), delete_flag); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return m(f)->xFetch(real(f), at, n, out); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return m(f)->xUnfetch(real(f), at, p); }

const sqlite3_io_methods kMethods = {
    3,        x_close,    x_read,    x_write,       x_truncate,  x_sync,  x_file_size, x_lock,
    x_unlock, x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch};

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->name = nullptr;
    if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) {
        std::lock_guard lock(g_copies.mu);
        if (g_copies.keeping) {
            file->name = name;  // SQLite keeps the name unchanged until the file is closed
            // What a file held before anything here wrote to it is on the disk.
            if (g_copies.seen.insert(name).second && fs::exists(name))
                fs::copy_file(name, synced(name), fs::copy_options::overwrite_existing);
        }
    }
    const int rc = g_root->xOpen(g_root, name, real(f), flags, out_flags);
    // SQLite closes a file whose methods are set even when opening failed.
    if (real(f)->pMethods) {
        if (real(f)->pMethods->iVersion < 3) throw std::logic_error("the default file system is too old for the stand-in");
        file->base.pMethods = &kMethods;
    }
    return rc;
}

// A deleted file stays deleted (SQLite deletes a log only once the database holds all of it).
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    {
        std::lock_guard lock(g_copies.mu);
        if (g_copies.keeping) {
            fs::remove(synced(name));
            g_copies.unsynced.erase(name);
        }
    }
    return g_root->xDelete(g_root, name, sync_dir);
}

// Registers the stand-in (not as the default) in front of the default file system.
sqlite3_vfs* install() {
    sql::Db::open(":memory:");  // SQLite set up as the program sets it up, before anything looks
    g_root = sqlite3_vfs_find(nullptr);
    if (!g_root) throw std::runtime_error("SQLite has no default file system");
    g_vfs = *g_root;
    g_vfs.pNext = nullptr;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_root->szOsFile;
    g_vfs.zName = "canvass-sync-faults";
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) throw std::runtime_error("the stand-in file system was refused");
    return &g_vfs;
}

}  // namespace
}  // namespace sync_vfs_parts

SyncVfs::SyncVfs() : vfs_(sync_vfs_parts::install()) {}

SyncVfs& SyncVfs::get() {
    static SyncVfs vfs;
    return vfs;
}

SyncVfs::SyncedCopies::SyncedCopies() {
    get();
    std::lock_guard lock(sync_vfs_parts::g_copies.mu);
    sync_vfs_parts::g_copies.keeping = true;
    sync_vfs_parts::g_copies.seen.clear();
    sync_vfs_parts::g_copies.unsynced.clear();
}

SyncVfs::SyncedCopies::~SyncedCopies() {
    std::lock_guard lock(sync_vfs_parts::g_copies.mu);
    sync_vfs_parts::g_copies.keeping = false;
}

void SyncVfs::disk_image(const std::filesystem::path& db, const std::filesystem::path& to) {
    std::lock_guard lock(sync_vfs_parts::g_copies.mu);
    for (const char* suffix : {"", "-wal"}) {
        const auto from = sync_vfs_parts::synced(db.string() + suffix);
        const std::filesystem::path into = to.string() + suffix;
        std::filesystem::remove(into);
        if (std::filesystem::exists(from)) std::filesystem::copy_file(from, into);
    }
}

SyncVfs::Default::Default() {
    SyncVfs& stand_in = get();
    before_ = sqlite3_vfs_find(nullptr);
    sqlite3_vfs_register(stand_in.vfs_, 1);
}

SyncVfs::Default::~Default() { sqlite3_vfs_register(before_, 1); }

}  // namespace canvass::testing
