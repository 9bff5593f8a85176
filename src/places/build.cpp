/*
 * Runs place index builds under a lock file, on a background thread for the server or in the
 * calling thread for the operator. A background start checks the build record, takes the lock
 * file, marks the record as building and only then starts the thread. The build reports back
 * through that record, which has a mutex of its own, and refreshes the lock file's time as it
 * goes.
 */
#include "places/build.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "core/text.h"
#include "places/index.h"
#include "roads/pmtiles.h"
#include "roads/roadpack.h"
#include "runtime/map_file.h"
#include "sql/db.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAlreadyBuilding = "A place index build is already running; try again when it ends.";

// Splits seconds into whole seconds and nanoseconds: 12.25 gives 12 and 250000000. Rounding down
// keeps the nanoseconds from going negative, and the cap keeps them below a full second, as
// timespec requires.
timespec timespec_of(double seconds) {
    timespec t{};
    const double whole = std::floor(seconds);
    t.tv_sec = static_cast<time_t>(whole);
    t.tv_nsec = std::min(999999999L, static_cast<long>((seconds - whole) * 1e9));
    return t;
}

}  // namespace

// ---- The build record ------------------------------------------------------------------------

Places::~Places() {
    // Set before the wait, or the join would last until the whole map has been read.
    _stop = true;
    wait_for_build();
}

// Holds _build_lock through the join, so no new build starts meanwhile. The build thread takes
// only _record_lock; an on_progress hook must not take _build_lock, or the join would never end.
void Places::wait_for_build() {
    std::lock_guard hold(_build_lock);
    if (_thread.joinable()) _thread.join();
}

BuildRecord Places::snapshot() const {
    std::lock_guard hold(_record_lock);
    return _BUILD;
}

void Places::set_record(BuildRecord record) {
    std::lock_guard hold(_record_lock);
    _BUILD = std::move(record);
}

void Places::set_progress(std::int64_t done, std::int64_t total) {
    std::lock_guard hold(_record_lock);
    _BUILD.done = done;
    _BUILD.total = total;
}

void Places::set_state(const std::string& state) {
    std::lock_guard hold(_record_lock);
    _BUILD.state = state;
}

// State and text change under one lock, so a snapshot that shows this failure also has its reason.
void Places::set_error(const std::string& error) {
    std::lock_guard hold(_record_lock);
    _BUILD.state = "error";
    _BUILD.error = core::cut_code_points(error, kErrorChars);
}

// ---- The lock file ---------------------------------------------------------------------------

bool take_lock_file(const fs::path& lock, const core::Clock& clock) {
    const double now = clock.now();
    struct stat st {};
    if (::stat(lock.c_str(), &st) == 0) {
        // Only a strictly greater age counts as abandoned: at exactly 3600 seconds the lock is
        // still held, and a time ahead of the clock gives a negative age, which is fresh too.
        const double age = now - (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
        if (age > kAbandonedLockSeconds && ::unlink(lock.c_str()) != 0 && errno != ENOENT) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    // The file's existence is the lock, so nothing is written in it. O_EXCL makes the create fail
    // when the file is already there, instead of opening the one another process made.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // The system stamps a new file with its own time; replacing that with `now` lets later age
    // checks compare times of the same clock.
    const timespec times[2] = {timespec_of(now), timespec_of(now)};
    ::futimens(fd, times);
    ::close(fd);
    return true;
}

void touch_lock_file(const fs::path& lock, const core::Clock& clock) {
    const double now = clock.now();
    const timespec times[2] = {timespec_of(now), timespec_of(now)};
    ::utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// ---- The background build --------------------------------------------------------------------

std::string failure_kind(const std::exception& e) {
    if (const auto* m = dynamic_cast<const roads::MapReadError*>(&e)) return m->kind();
    if (dynamic_cast<const roads::PlainReason*>(&e)) return "libraries_missing";
    if (dynamic_cast<const BuildStopped*>(&e)) return "stopped";
    if (dynamic_cast<const sql::Error*>(&e)) return "database_error";
    // filesystem_error derives from system_error, so it has to be tested first, or a failed rename
    // would be recorded as "system_error".
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "file_error";
    if (dynamic_cast<const std::system_error*>(&e)) return "system_error";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "memory_error";
    return "error";
}

bool start_background_build(Places& places, const fs::path& pmtiles_path, const fs::path& tiles_dir) {
    std::lock_guard hold(places._build_lock);
    if (places.snapshot().state == "building") return false;
    const fs::path lock = lock_path(index_path(tiles_dir));
    if (!take_lock_file(lock, places.clock)) return false;
    // Assigning to a std::thread that is still joinable ends the process, so the earlier thread
    // must be joined first.
    if (places._thread.joinable()) places._thread.join();  // the last build's thread, at its end
    // Has to come before the thread starts: a quick build could otherwise record "done" first and
    // be overwritten with "building", and later starts would then be refused.
    places.set_record({"building", 0, 0, ""});
    try {
        // The paths are copied because the thread outlives this call; `places` is held by
        // reference, and its destructor joins the thread.
        places._thread = places.spawn([&places, pmtiles_path, tiles_dir] { run(places, pmtiles_path, tiles_dir); });
    } catch (const std::exception& e) {
        // Nothing will end this build: say why, and leave the lock to the next start.
        places.set_error("thread_error: " + std::string(e.what()));
        std::error_code ec;
        fs::remove(lock, ec);
        return false;
    }
    return true;
}

void run(Places& places, const fs::path& pmtiles_path, const fs::path& tiles_dir) {
    const fs::path db_path = index_path(tiles_dir);
    const fs::path lock = lock_path(db_path);
    try {
        build_index(pmtiles_path, db_path, std::nullopt,
                    [&](std::int64_t done, std::int64_t total) {
                        places.set_progress(done, total);
                        touch_lock_file(lock, places.clock);
                        if (places.on_progress) places.on_progress(done, total);
                    },
                    &places._stop);
        places.set_state("done");
    } catch (const std::exception& e) {
        places.set_error(failure_kind(e) + ": " + e.what());
    } catch (...) {
        // An exception that leaves a thread's function ends the process, so even one not derived
        // from std::exception is caught.
        places.set_error("error: the build failed");
    }
    std::error_code ec;
    // Removed after the last work on the index files, since the lock keeps other builds off the
    // shared temporary file. A start that falls between the recorded result and this line is still
    // refused.
    fs::remove(lock, ec);
}

// ---- The operator's build --------------------------------------------------------------------

std::int64_t build_place_index(const fs::path& program_dir, const core::Clock& clock, std::ostream& out) {
    const auto file = runtime::_vector_file(program_dir);
    if (!file) {
        throw std::runtime_error("No offline map file in " + runtime::_tiles_dir(program_dir).string() +
                                 ": copy the .pmtiles map file there, or set MAP_TILES_DIR or MAP_VECTOR_FILE "
                                 "(see MAPS.md).");
    }
    const fs::path db_path = index_path(file->path.parent_path());
    const fs::path lock = lock_path(db_path);
    if (!take_lock_file(lock, clock)) {
        // Saved at once, since the exists call below can change errno.
        const int err = errno;
        std::error_code ec;
        if (fs::exists(lock, ec)) throw std::runtime_error(kAlreadyBuilding);
        throw std::runtime_error("Cannot create the lock file " + lock.string() + ": " + std::strerror(err) +
                                 ". Check that the map folder is writable.");
    }
    out << "Building the place index " << db_path.string() << " from " << file->path.string() << "\n";
    std::int64_t rows = 0;
    try {
        rows = build_index(file->path, db_path, std::nullopt, [&](std::int64_t done, std::int64_t total) {
            touch_lock_file(lock, clock);
            out << "Read " << done << " of " << total << " tiles\n" << std::flush;
        });
    } catch (const std::exception& e) {
        std::error_code ec;
        // The lock goes before the throw, or a retry would be refused until the file counts as
        // abandoned.
        fs::remove(lock, ec);
        throw std::runtime_error("The place index could not be built (" + failure_kind(e) + ": " + e.what() +
                                 "). The old index, if any, is unchanged.");
    }
    std::error_code ec;
    fs::remove(lock, ec);
    out << rows << " places\n";
    return rows;
}

}  // namespace canvass::places
