// Building the place index in the background: one build thread at most per process, and across
// processes only the one that creates the lock file beside the index builds. The build record says
// what this process's last build did, for the status route.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "place_names/helpers.h"
#include "runtime/context.h"

namespace canvass::places {

// A lock file older than this many seconds was left by a process that stopped while building.
inline constexpr double kAbandonedLockSeconds = 3600;
// The recorded error text is cut to this many characters.
inline constexpr std::size_t kErrorChars = 200;

struct BuildRecord {
    std::string state = "idle";  // then "building", "done" or "error"
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string error;
};

// The places module's state on the application context.
class Places {
public:
    Places(PlaceSettings settings, const core::Clock& clock) : settings(settings), clock(clock) {}
    // Stops a running build between two tiles and waits for its thread: the build then removes
    // its lock file and leaves the index as it was.
    ~Places();
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;

    const PlaceSettings settings;
    const core::Clock& clock;

    // A copy of the build record, read whole.
    BuildRecord snapshot() const;
    void set_record(BuildRecord record);
    void set_progress(std::int64_t done, std::int64_t total);
    void set_state(const std::string& state);
    void set_error(const std::string& error);

    // Makes the start of a build one step within this process.
    std::mutex _build_lock;
    std::thread _thread;  // the last build's thread, guarded by _build_lock
    std::atomic<bool> _stop{false};

    // Test seams; set them before any build starts. `spawn` starts the build's thread (it may
    // throw, as a thread that cannot be created does); `on_progress` runs after each progress
    // report, with the lock file's time already refreshed.
    std::function<std::thread(std::function<void()>)> spawn = [](std::function<void()> job) {
        return std::thread(std::move(job));
    };
    std::function<void(std::int64_t done, std::int64_t total)> on_progress;

    // Waits for the current build's thread to end (tests and the operator command).
    void wait_for_build();

private:
    mutable std::mutex _record_lock;
    BuildRecord _BUILD;
};

// Takes the build lock file at `lock`: one older than kAbandonedLockSeconds by `clock` is deleted
// first, then the file is made by an exclusive create and given the clock's time. False when
// another holds it (fresh) or any file-system step fails.
bool take_lock_file(const std::filesystem::path& lock, const core::Clock& clock);
// Gives the lock file the clock's time, so that a long build is not taken for abandoned.
void touch_lock_file(const std::filesystem::path& lock, const core::Clock& clock);

// Starts a build of the index in `tiles_dir` from the map file on a thread of its own, unless this
// process is building already or another holds the lock file. True when a build started.
bool start_background_build(Places& places, const std::filesystem::path& pmtiles_path,
                            const std::filesystem::path& tiles_dir);

// The build thread's body: builds the index, records "done" or the failure (its kind and
// message, cut to kErrorChars), and last removes the lock file. Never throws.
void run(Places& places, const std::filesystem::path& pmtiles_path, const std::filesystem::path& tiles_dir);

// A short stable name for the kind of a build failure, for the recorded error.
std::string failure_kind(const std::exception& e);

// The operator's build ahead of time: finds the map file as the server does from `program_dir`,
// takes the lock file (held and fresh: "A place index build is already running; try again when it
// ends."), builds with a progress line every 500 tiles on `out`, removes the lock and returns the
// number of places. Throws std::runtime_error with the reason on any failure.
std::int64_t build_place_index(const std::filesystem::path& program_dir, const core::Clock& clock, std::ostream& out);

}  // namespace canvass::places
