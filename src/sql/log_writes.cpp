#include "sql/log_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace canvass::sql {
namespace {

// SQLite appends a transaction's pages to the write-ahead log two writes a page: the frame's
// 24-byte header, then the page. A commit of ten pages is twenty system calls, each paying the
// file system's own work for a write, on the one thread every writer of the file waits for.
//
// This layer keeps the frames that follow each other at the log's end in memory and writes them
// together, in as few writes as the file system takes:
// - once a commit's last page has come (the frame whose header gives the database's size after
//   the commit). That write returns the failure of any of them, so nothing of a commit is left in
//   memory when its last write returns, and SQLite publishes a commit to readers only once the
//   system has all of it, as with its own writes;
// - before any other write that is not the next at the log's end (a page rewritten in place, the
//   checksums SQLite rewrites after that, the header of a log started afresh), and before any
//   read, sync, size, truncation, file control or close of the log, so that writes reach the file
//   in the order SQLite made them;
// - when it holds kMost bytes;
// - before the connection lets the write lock go (or the database file's lock changes). Frames of
//   a transaction that does not commit (pages SQLite spills from a full cache before it rolls
//   back) are then written while no other connection can write, as SQLite itself would have
//   written them: never later, over frames another connection has committed at the same place
//   since. Nothing is kept while the database file is locked exclusively (SQLite's exclusive
//   locking mode, where the write lock is not the file system's).
// A failed write of kept frames fails every write, read and sync of the log from then on until
// the write lock is let go, so that the transaction whose frames they were cannot commit.
//
// Only a log tied to its connection's database file (sqlite3_filename_database) is batched, since
// the write lock is the database file's; and only where a write cannot harm the bytes around it
// (SQLITE_IOCAP_POWERSAFE_OVERWRITE, the system's default), since elsewhere SQLite pads a commit
// that syncs with copies of its last frame, written in pieces. Where memory for keeping a write
// cannot be had, it is written at once.
constexpr std::size_t kFrameHeader = 24;
constexpr std::size_t kMost = 1 << 18;
// The most one write gives the default file system: it takes no more than a page (64 KiB at most).
constexpr std::size_t kLargestWrite = 1 << 16;

// Each layer is in front of the file system that was SQLite's default when it was first asked
// for (a test may put one of its own in front of the system's), which its pAppData names.
struct Layer {
    sqlite3_vfs vfs;
    std::string name;
};
std::mutex g_layers_mu;
std::deque<Layer> g_layers;  // registered for good: a connection may use its layer to the end

struct File {
    sqlite3_file base;
    sqlite3_file* real;        // the file system's own file, right after this one
    const char* database = nullptr;  // a main database file's name: its key in g_databases
    bool exclusive = false;          // a database file locked for this connection alone
    bool log = false;          // a write-ahead log whose writes are batched
    File* peer = nullptr;      // a batched log's database file, and that database file's log
    // A log's writes kept to be written together: `kept` holds the bytes from `kept_at` on.
    std::vector<char> kept;
    sqlite3_int64 kept_at = 0;
    sqlite3_int64 end = 0;     // just past the last byte written or kept
    bool page_next = false;    // the last kept write was a frame's header: its page follows
    bool commit_page = false;  // and that header ends a commit
    int failed = SQLITE_OK;    // a failed write of kept frames, until the write lock is let go
};

// The main database files open through a layer, by the name SQLite opened them with (each
// connection's own: SQLite gives a log's open the same connection's name, through which
// sqlite3_filename_database finds it).
std::mutex g_databases_mu;
std::unordered_map<const char*, File*> g_databases;

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return of(f)->real; }
const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

int flush(File& file) noexcept {
    if (file.kept.empty()) return SQLITE_OK;
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < file.kept.size() && rc == SQLITE_OK;) {
        const std::size_t n = std::min(kLargestWrite, file.kept.size() - done);
        rc = file.real->pMethods->xWrite(file.real, file.kept.data() + done, static_cast<int>(n),
                                         file.kept_at + static_cast<sqlite3_int64>(done));
        done += n;
    }
    file.kept.clear();
    // What a bulk write needed is not held on to by a connection that may sit idle for hours.
    if (file.kept.capacity() > 2 * kLargestWrite) std::vector<char>().swap(file.kept);
    file.page_next = file.commit_page = false;
    if (rc != SQLITE_OK && file.failed == SQLITE_OK) file.failed = rc;
    return rc;
}

// What the log's next operation is answered before it is made: a failure kept, or that of
// writing what was kept.
int settled(File& file) noexcept { return file.failed != SQLITE_OK ? file.failed : flush(file); }

void keep(File& file, const void* p, int n, sqlite3_int64 at) {
    if (file.kept.empty()) file.kept_at = at;
    const auto* bytes = static_cast<const char*>(p);
    file.kept.insert(file.kept.end(), bytes, bytes + n);
    file.end = at + n;
}

// Keeps the write when it is the next frame's header or page at the log's end: returns whether it
// was kept, and in `rc` what the write is answered.
bool kept_write(File& file, const void* p, int n, sqlite3_int64 at, int& rc) noexcept try {
    rc = SQLITE_OK;
    // Under an exclusive lock (SQLite's exclusive locking mode) the write lock is neither taken
    // nor let go through the file system, and nothing would write a rolled-back transaction's
    // frames before another connection could write once that mode ends.
    if (at != file.end || at == 0 || !file.peer || file.peer->exclusive) return false;
    if (file.page_next) {
        // A frame's page: the frame is whole.
        keep(file, p, n, at);
        file.page_next = false;
        if (file.commit_page || file.kept.size() >= kMost) rc = flush(file);
        return true;
    }
    if (static_cast<std::size_t>(n) != kFrameHeader) return false;
    // The database's size after the commit, in the header's second word: not zero only in a
    // commit's last frame.
    const auto* h = static_cast<const unsigned char*>(p);
    const std::uint32_t size_after =
        (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | std::uint32_t{h[7]};
    keep(file, p, n, at);
    file.page_next = true;
    file.commit_page = size_after != 0;
    return true;
} catch (const std::bad_alloc&) {
    return false;  // nothing of this write was kept (a vector's insert leaves it as it was)
}

int x_close(sqlite3_file* f) noexcept {
    File& file = *of(f);
    if (file.log) flush(file);  // (frames of no commit: a commit's are written when it is made)
    if (file.log || file.database) {
        std::lock_guard lock(g_databases_mu);
        if (File* log = file.database ? file.peer : nullptr) {
            // (SQLite closes a connection's log first.) Its writes go straight on from now.
            flush(*log);
            log->log = false;
        }
        if (file.peer) file.peer->peer = nullptr;
        if (file.database) g_databases.erase(file.database);
    }
    const int rc = m(f)->xClose(real(f));
    file.~File();
    return rc;
}

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) noexcept {
    if (of(f)->log)
        if (const int rc = settled(*of(f)); rc != SQLITE_OK) return rc;
    return m(f)->xRead(real(f), p, n, at);
}

int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) noexcept {
    File& file = *of(f);
    if (!file.log) return m(f)->xWrite(real(f), p, n, at);
    if (file.failed != SQLITE_OK) return file.failed;
    if (int rc = SQLITE_OK; kept_write(file, p, n, at, rc)) return rc;
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    const int rc = m(f)->xWrite(real(f), p, n, at);
    // A header at the start is a log started afresh: its frames follow it.
    if (rc == SQLITE_OK) file.end = at == 0 ? n : std::max(file.end, at + n);
    return rc;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) noexcept {
    if (of(f)->log)
        if (const int rc = settled(*of(f)); rc != SQLITE_OK) return rc;
    const int rc = m(f)->xTruncate(real(f), size);
    if (rc == SQLITE_OK && of(f)->end > size) of(f)->end = size;
    return rc;
}
int x_sync(sqlite3_file* f, int flags) noexcept {
    if (of(f)->log)
        if (const int rc = settled(*of(f)); rc != SQLITE_OK) return rc;
    return m(f)->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) noexcept {
    if (of(f)->log)
        if (const int rc = settled(*of(f)); rc != SQLITE_OK) return rc;
    return m(f)->xFileSize(real(f), size);
}
// What the log kept belongs to no commit (a commit's frames are written when it is made): written
// before the database file's lock changes hands, and nothing kept while it is exclusive.
void release(File& db) noexcept {
    if (File* log = db.peer) {
        flush(*log);
        log->failed = SQLITE_OK;
    }
}
int x_lock(sqlite3_file* f, int level) noexcept {
    File& file = *of(f);
    if (file.database && level == SQLITE_LOCK_EXCLUSIVE) release(file);
    const int rc = m(f)->xLock(real(f), level);
    if (rc == SQLITE_OK && file.database && level == SQLITE_LOCK_EXCLUSIVE) file.exclusive = true;
    return rc;
}
int x_unlock(sqlite3_file* f, int level) noexcept {
    File& file = *of(f);
    if (file.database) release(file);
    const int rc = m(f)->xUnlock(real(f), level);
    if (file.database && level < SQLITE_LOCK_EXCLUSIVE) file.exclusive = false;
    return rc;
}
int x_check_reserved(sqlite3_file* f, int* out) noexcept { return m(f)->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) noexcept {
    if (of(f)->log)
        if (const int rc = settled(*of(f)); rc != SQLITE_OK) return rc;
    return m(f)->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) noexcept { return m(f)->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) noexcept { return m(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) noexcept {
    return m(f)->xShmMap(real(f), region, size, extend, out);
}
// The write lock is the first of the log's locks (SQLite's WAL_WRITE_LOCK), held alone.
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) noexcept {
    // Written before another connection can write at its place; its failure (and an earlier
    // one) ends with the transaction.
    if (offset == 0 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) release(*of(f));
    return m(f)->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) noexcept { m(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) noexcept { return m(f)->xShmUnmap(real(f), delete_flag); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) noexcept { return m(f)->xFetch(real(f), at, n, out); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) noexcept { return m(f)->xUnfetch(real(f), at, p); }

// The layer's methods, at the version of the file system's own for the file (a file without
// shared memory, or without memory-mapped reads, must not seem to have them).
constexpr sqlite3_io_methods methods_at(int version) {
    return {version,
            x_close,
            x_read,
            x_write,
            x_truncate,
            x_sync,
            x_file_size,
            x_lock,
            x_unlock,
            x_check_reserved,
            x_file_control,
            x_sector_size,
            x_device,
            version >= 2 ? x_shm_map : nullptr,
            version >= 2 ? x_shm_lock : nullptr,
            version >= 2 ? x_shm_barrier : nullptr,
            version >= 2 ? x_shm_unmap : nullptr,
            version >= 3 ? x_fetch : nullptr,
            version >= 3 ? x_unfetch : nullptr};
}
constexpr sqlite3_io_methods kMethods[3] = {methods_at(1), methods_at(2), methods_at(3)};

const sqlite3_io_methods* methods_for(const sqlite3_io_methods& theirs) {
    int version = std::clamp(theirs.iVersion, 1, 3);
    if (version >= 2 && !(theirs.xShmMap && theirs.xShmLock && theirs.xShmBarrier && theirs.xShmUnmap)) version = 1;
    if (version == 3 && !(theirs.xFetch && theirs.xUnfetch)) version = 2;
    return &kMethods[version - 1];
}

constexpr int kOwn = static_cast<int>((sizeof(File) + 7) / 8 * 8);

sqlite3_vfs* under(sqlite3_vfs* layer) { return static_cast<sqlite3_vfs*>(layer->pAppData); }

// A log is batched when its connection's database file is open through the layer, with no log
// of its own yet, where writes cannot harm the bytes around them.
void tie_log(File& log, const char* name) noexcept {
    const char* database = sqlite3_filename_database(name);
    std::lock_guard lock(g_databases_mu);
    const auto it = g_databases.find(database);
    if (it == g_databases.end() || it->second->peer) return;
    File& db = *it->second;
    if ((db.real->pMethods->xDeviceCharacteristics(db.real) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) == 0) return;
    log.log = true;
    log.peer = &db;
    db.peer = &log;
}

int x_open(sqlite3_vfs* layer, const char* name, sqlite3_file* f, int flags, int* out_flags) noexcept {
    f->pMethods = nullptr;
    auto* inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kOwn);
    const int rc = under(layer)->xOpen(under(layer), name, inner, flags, out_flags);
    // SQLite closes a file whose methods are set even when opening failed.
    if (!inner->pMethods) return rc;
    auto* file = new (f) File;
    file->real = inner;
    f->pMethods = methods_for(*inner->pMethods);
    if (rc != SQLITE_OK || !name) return rc;
    if (flags & SQLITE_OPEN_MAIN_DB) {
        try {
            std::lock_guard lock(g_databases_mu);
            if (g_databases.emplace(name, file).second) file->database = name;
        } catch (const std::bad_alloc&) {
            // Not found by its log, which is then written as SQLite writes it.
        }
    } else if (flags & SQLITE_OPEN_WAL) {
        tie_log(*file, name);
    }
    return rc;
}

// Everything else is the file system's own.
int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) noexcept { return under(v)->xDelete(under(v), name, sync_dir); }
int x_access(sqlite3_vfs* v, const char* name, int flags, int* out) noexcept {
    return under(v)->xAccess(under(v), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) noexcept {
    return under(v)->xFullPathname(under(v), name, n, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* name) noexcept { return under(v)->xDlOpen(under(v), name); }
void x_dl_error(sqlite3_vfs* v, int n, char* out) noexcept { under(v)->xDlError(under(v), n, out); }
void (*x_dl_sym(sqlite3_vfs* v, void* lib, const char* sym) noexcept)(void) { return under(v)->xDlSym(under(v), lib, sym); }
void x_dl_close(sqlite3_vfs* v, void* lib) noexcept { under(v)->xDlClose(under(v), lib); }
int x_randomness(sqlite3_vfs* v, int n, char* out) noexcept { return under(v)->xRandomness(under(v), n, out); }
int x_sleep(sqlite3_vfs* v, int us) noexcept { return under(v)->xSleep(under(v), us); }
int x_current_time(sqlite3_vfs* v, double* out) noexcept { return under(v)->xCurrentTime(under(v), out); }
int x_last_error(sqlite3_vfs* v, int n, char* out) noexcept { return under(v)->xGetLastError(under(v), n, out); }
int x_current_time64(sqlite3_vfs* v, sqlite3_int64* out) noexcept { return under(v)->xCurrentTimeInt64(under(v), out); }

}  // namespace

const char* log_writes_vfs() {
    sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
    if (!root) throw std::runtime_error("SQLite has no default file system");
    std::lock_guard lock(g_layers_mu);
    for (const Layer& layer : g_layers)
        if (layer.vfs.pAppData == root) return layer.name.c_str();
    if (root->iVersion < 2 || root->szOsFile > std::numeric_limits<int>::max() - kOwn)
        throw std::runtime_error("SQLite's default file system cannot have the log's layer in front of it");
    std::string name = "canvass-log-writes-" + std::to_string(g_layers.size() + 1);
    Layer& layer = g_layers.emplace_back();
    layer.name = std::move(name);
    layer.vfs = sqlite3_vfs{};
    layer.vfs.iVersion = 2;
    layer.vfs.szOsFile = kOwn + root->szOsFile;
    layer.vfs.mxPathname = root->mxPathname;
    layer.vfs.zName = layer.name.c_str();
    layer.vfs.pAppData = root;
    layer.vfs.xOpen = x_open;
    layer.vfs.xDelete = x_delete;
    layer.vfs.xAccess = x_access;
    layer.vfs.xFullPathname = x_full_pathname;
    layer.vfs.xDlOpen = x_dl_open;
    layer.vfs.xDlError = x_dl_error;
    layer.vfs.xDlSym = x_dl_sym;
    layer.vfs.xDlClose = x_dl_close;
    layer.vfs.xRandomness = x_randomness;
    layer.vfs.xSleep = x_sleep;
    layer.vfs.xCurrentTime = x_current_time;
    layer.vfs.xGetLastError = x_last_error;
    layer.vfs.xCurrentTimeInt64 = x_current_time64;
    if (sqlite3_vfs_register(&layer.vfs, 0) != SQLITE_OK) {
        g_layers.pop_back();
        throw std::runtime_error("SQLite refused the log's file layer");
    }
    return layer.name.c_str();
}

}  // namespace canvass::sql
