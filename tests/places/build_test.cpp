// The background build of the place index: one thread per process, the lock file shared between
// processes (fresh, abandoned, refreshed while a long build runs), a thread that cannot start, a
// map replaced during the build, failures and a stop at teardown. Builds are waited for, never timed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <system_error>

#include "core/files.h"
#include "places/build.h"
#include "places/index.h"
#include "places_fixture.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace canvass::places {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using canvass::testing::FakeClock;
using canvass::testing::TempDir;

void set_mtime(const fs::path& p, double seconds) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

double mtime_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<double>(st.st_mtim.tv_sec);
}

struct BuildFixture {
    TempDir dir;
    FakeClock clock;
    Places places{PlaceSettings{}, clock};
    fs::path map = dir / "kenya.pmtiles";
    fs::path index = index_path(dir.path());
    fs::path lock = lock_path(index_path(dir.path()));

    // A map of `columns` × `rows` tiles with one place in its first tile.
    void write(std::int64_t columns = 1, std::int64_t rows = 1, time_t mtime = 1700000000) {
        const auto [x0, y0] = kNairobi;
        write_map(map, {{kZ, std::uint64_t(x0), std::uint64_t(y0), places_tile({place({9, 9}, {{"name", text("Gigiri")}})})}},
                  bounds_of(x0, y0, x0 + columns - 1, y0 + rows - 1), mtime);
    }
    bool start() { return start_background_build(places, map, dir.path()); }
    // Holds every build's thread until release() (counting the threads made).
    std::promise<void> gate;
    int threads = 0;
    void hold_threads() {
        auto opened = gate.get_future().share();
        places.spawn = [this, opened](std::function<void()> job) {
            ++threads;
            return std::thread([opened, job = std::move(job)] {
                opened.wait();
                job();
            });
        };
    }
    void release() { gate.set_value(); }
};

TEST(PlaceIndexBuild, OneBuildAtATimeInAProcess) {
    BuildFixture f;
    f.write();
    f.hold_threads();
    EXPECT_EQ(f.places.snapshot().state, "idle");
    EXPECT_TRUE(f.start());
    EXPECT_FALSE(f.start());
    EXPECT_EQ(f.threads, 1);
    const auto during = f.places.snapshot();
    EXPECT_EQ(during.state, "building");
    EXPECT_TRUE(fs::exists(f.lock));
    f.release();
    f.places.wait_for_build();
    const auto after = f.places.snapshot();
    EXPECT_EQ(after.state, "done");
    EXPECT_EQ(after.error, "");
    EXPECT_EQ(after.done, 0);  // one tile: no report
    EXPECT_EQ(after.total, 0);
    EXPECT_FALSE(fs::exists(f.lock));
    EXPECT_EQ(index_state(f.dir.path(), f.map).state, "ready");

    // From "done" a later start builds again.
    EXPECT_TRUE(f.start());
    f.places.wait_for_build();
    EXPECT_EQ(f.threads, 2);
    EXPECT_EQ(f.places.snapshot().state, "done");
}

TEST(PlaceIndexBuild, AnotherProcesssLockFileUntilAbandoned) {
    const struct {
        double age;
        bool taken;
    } cases[] = {{10, false}, {3600, false}, {3601, true}};
    for (const auto& c : cases) {
        BuildFixture f;
        f.write();
        std::ofstream(f.lock).close();
        set_mtime(f.lock, f.clock.now() - c.age);
        EXPECT_EQ(f.start(), c.taken) << c.age;
        f.places.wait_for_build();
        EXPECT_EQ(f.places.snapshot().state, c.taken ? "done" : "idle") << c.age;
        EXPECT_EQ(fs::exists(f.lock), !c.taken) << c.age;
        EXPECT_EQ(fs::exists(f.index), c.taken) << c.age;
    }
}

TEST(PlaceIndexBuild, ThreadThatCannotStartEndsTheBuild) {
    BuildFixture f;
    f.write();
    f.places.spawn = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_FALSE(f.start());
    const auto r = f.places.snapshot();
    EXPECT_EQ(r.state, "error");
    EXPECT_EQ(r.error.rfind("thread_error: ", 0), 0u) << r.error;
    EXPECT_FALSE(fs::exists(f.lock));
    f.places.spawn = [](std::function<void()> job) { return std::thread(std::move(job)); };
    EXPECT_TRUE(f.start());
    f.places.wait_for_build();
    EXPECT_EQ(f.places.snapshot().state, "done");
    EXPECT_EQ(f.places.snapshot().error, "");
}

TEST(PlaceIndexBuild, LockFileTimeMovesWithTheProgress) {
    BuildFixture f;
    f.write(40, 50);  // 2,000 tiles
    std::vector<std::pair<std::int64_t, double>> seen;  // (done, the lock's time less the clock's)
    f.places.on_progress = [&](std::int64_t done, std::int64_t total) {
        EXPECT_EQ(total, 2000);
        seen.emplace_back(done, mtime_of(f.lock) - std::floor(f.clock.now()));
        f.clock.advance(1000);
    };
    const double start = std::floor(f.clock.now());
    ASSERT_TRUE(f.start());
    EXPECT_EQ(mtime_of(f.lock), start);  // taken with the clock's time
    f.places.wait_for_build();
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, double>>{{500, 0}, {1000, 0}, {1500, 0}, {2000, 0}}));
    const auto r = f.places.snapshot();
    EXPECT_EQ(r.state, "done");
    EXPECT_EQ(r.done, 2000);
    EXPECT_EQ(r.total, 2000);
}

TEST(PlaceIndexBuild, MapReplacedDuringTheBuildLeavesItStale) {
    BuildFixture f;
    f.write(40, 25);
    bool replaced = false;
    f.places.on_progress = [&](std::int64_t, std::int64_t) {
        if (replaced) return;
        replaced = true;
        // A new map put in place the way operators do: written beside it, then renamed over it.
        const auto [x0, y0] = kNairobi;
        const fs::path next = f.dir / "next.pmtiles";
        write_map(next, no_places(), bounds_of(x0, y0, x0, y0), 1700009999);
        fs::rename(next, f.map);
    };
    ASSERT_TRUE(f.start());
    f.places.wait_for_build();
    EXPECT_EQ(f.places.snapshot().state, "done");
    const auto s = index_state(f.dir.path(), f.map);
    EXPECT_EQ(s.state, "stale");
    EXPECT_EQ(s.count, 1);  // the rows of the map that was read
}

// The map file cut short or rewritten in place (as cp onto it does) while the build reads it: the
// build ends with the file's error recorded, never a signal, and the index stays as it was.
TEST(PlaceIndexBuild, MapCutShortOrRewrittenInPlaceDuringTheBuildFailsIt) {
    BuildFixture f;
    // 1,000 tiles, with places in the first and the last: the last is read after the report at 500.
    const auto [x0, y0] = kNairobi;
    write_map(f.map,
              {{kZ, std::uint64_t(x0), std::uint64_t(y0), places_tile({place({9, 9}, {{"name", text("Gigiri")}})})},
               {kZ, std::uint64_t(x0 + 39), std::uint64_t(y0 + 24), places_tile({place({9, 9}, {{"name", text("Karura")}})})}},
              bounds_of(x0, y0, x0 + 39, y0 + 24));
    const std::string good = core::read_file(f.map).value();
    const auto rewrite = [&](double mtime) {
        std::ofstream(f.map, std::ios::binary | std::ios::trunc) << good;
        set_mtime(f.map, mtime);
    };
    ASSERT_TRUE(f.start());
    f.places.wait_for_build();
    ASSERT_EQ(read_index(f.index).size(), 2u);

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"cut to its header", [&] { fs::resize_file(f.map, 127); }},
        {"rewritten in place", [&] { rewrite(1700000500); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        rewrite(1700000000);  // the map the index was built from
        f.places.on_progress = [&](std::int64_t done, std::int64_t) {
            if (done == 500) c.change();
        };
        ASSERT_TRUE(f.start());
        f.places.wait_for_build();
        const auto r = f.places.snapshot();
        EXPECT_EQ(r.state, "error");
        EXPECT_EQ(r.error.rfind("file_error: the map file ", 0), 0u) << r.error;
        EXPECT_FALSE(fs::exists(f.lock));
        EXPECT_EQ(read_index(f.index).size(), 2u);
        EXPECT_EQ(read_meta(f.index).at("source_mtime"), "1700000000");
    }
}

TEST(PlaceIndexBuild, FailedBuildIsRecordedAndALaterOneSucceeds) {
    TempDir deep;
    BuildFixture f;
    f.write();
    ASSERT_TRUE(f.start());
    f.places.wait_for_build();
    ASSERT_EQ(index_state(f.dir.path(), f.map).state, "ready");

    // A map path long enough that the failure's message passes the cut.
    const fs::path far = deep.path() / std::string(120, 'm') / std::string(120, 'n') / "kenya.pmtiles";
    ASSERT_TRUE(start_background_build(f.places, far, f.dir.path()));
    f.places.wait_for_build();
    const auto r = f.places.snapshot();
    EXPECT_EQ(r.state, "error");
    EXPECT_EQ(r.error.size(), 200u);
    EXPECT_EQ(r.error.rfind("file_error: cannot open ", 0), 0u) << r.error;
    EXPECT_FALSE(fs::exists(f.lock));
    EXPECT_EQ(index_state(f.dir.path(), f.map).state, "ready");  // the old index stays
    EXPECT_EQ(read_index(f.index).size(), 1u);

    // A damaged tile: the temporary file stays for the next build, which deletes it.
    const auto [x0, y0] = kNairobi;
    write_map(f.map, {{kZ, std::uint64_t(x0), std::uint64_t(y0), "damaged", true}}, bounds_of(x0, y0, x0, y0), 1700000100);
    ASSERT_TRUE(f.start());
    f.places.wait_for_build();
    EXPECT_EQ(f.places.snapshot().state, "error");
    EXPECT_EQ(f.places.snapshot().error.rfind("gzip_error: ", 0), 0u) << f.places.snapshot().error;
    EXPECT_TRUE(fs::exists(building_path(f.index)));
    EXPECT_EQ(read_index(f.index).size(), 1u);

    f.write(1, 1, 1700000200);
    ASSERT_TRUE(f.start());
    f.places.wait_for_build();
    EXPECT_EQ(f.places.snapshot().state, "done");
    EXPECT_FALSE(fs::exists(building_path(f.index)));
    EXPECT_EQ(index_state(f.dir.path(), f.map).state, "ready");
}

TEST(PlaceIndexBuild, StoppedBuildRemovesItsLockAndKeepsTheIndex) {
    BuildFixture f;
    f.write(40, 25);
    f.places.on_progress = [&](std::int64_t, std::int64_t) { f.places._stop = true; };
    ASSERT_TRUE(f.start());
    f.places.wait_for_build();
    EXPECT_EQ(f.places.snapshot().error, "stopped: the build was stopped");
    EXPECT_FALSE(fs::exists(f.lock));
    EXPECT_FALSE(fs::exists(f.index));

    // Going away in the middle of a build: the thread is stopped and joined, the lock removed,
    // and the index either untouched or whole.
    TempDir dir;
    FakeClock clock;
    const fs::path map = dir / "kenya.pmtiles";
    const auto [x0, y0] = kNairobi;
    write_map(map, no_places(), bounds_of(x0, y0, x0 + 39, y0 + 49));
    {
        Places places(PlaceSettings{}, clock);
        ASSERT_TRUE(start_background_build(places, map, dir.path()));
    }
    EXPECT_FALSE(fs::exists(lock_path(index_path(dir.path()))));
    const auto s = index_state(dir.path(), map).state;
    EXPECT_TRUE(s == "missing" || s == "ready") << s;
}

}  // namespace
}  // namespace canvass::places
