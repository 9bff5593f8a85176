#include "support/sync_vfs.h"

#include <sqlite3.h>

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "sql/db.h"

namespace canvass::testing {
namespace sync_vfs_parts {  // a name of its own: the test support compiles in batches
namespace {

sqlite3_vfs* g_root = nullptr;  // the file system everything is passed to
sqlite3_vfs g_vfs;

// The stand-in's file: the root's own file object follows it.
struct alignas(8) File {
    sqlite3_file base;
    bool log;  // a write-ahead log
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File)); }
const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

int x_close(sqlite3_file* f) { return m(f)->xClose(real(f)); }
int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return m(f)->xRead(real(f), p, n, at); }
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) { return m(f)->xWrite(real(f), p, n, at); }
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) {
    auto& vfs = SyncVfs::get();
    const bool log = reinterpret_cast<File*>(f)->log;
    if (log && vfs.before_log_sync) std::exchange(vfs.before_log_sync, nullptr)();
    if (log && vfs.fail_log_syncs) return SQLITE_IOERR_FSYNC;
    const int rc = m(f)->xSync(real(f), flags);
    if (log && rc == SQLITE_OK) ++vfs.log_syncs;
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
    const int rc = g_root->xOpen(g_root, name, real(f), flags, out_flags);
    // SQLite closes a file whose methods are set even when opening failed.
    if (real(f)->pMethods) {
        if (real(f)->pMethods->iVersion < 3) throw std::logic_error("the default file system is too old for the stand-in");
        file->base.pMethods = &kMethods;
    }
    return rc;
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

SyncVfs::Default::Default() {
    SyncVfs& stand_in = get();
    before_ = sqlite3_vfs_find(nullptr);
    sqlite3_vfs_register(stand_in.vfs_, 1);
}

SyncVfs::Default::~Default() { sqlite3_vfs_register(before_, 1); }

}  // namespace canvass::testing
