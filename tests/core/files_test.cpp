#include "core/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace canvass::core {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PrivateAtomicWrite, CreatesOwnerOnlyFileAndReplacesWhole) {
    testing::TempDir tmp;
    const fs::path f = tmp / "link.json";
    write_private_atomic(f, "first");
    EXPECT_EQ(read_file(f), "first");
    EXPECT_EQ(mode_of(f), 0600u);

    // An existing world-readable file is replaced by an owner-only one.
    ::chmod(f.c_str(), 0644);
    write_private_atomic(f, std::string("second\0with nul", 15));
    EXPECT_EQ(read_file(f), std::string("second\0with nul", 15));
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left behind
}

TEST(PrivateAtomicWrite, FailureLeavesTheOldFileWholeAndNoTemporary) {
    // Each way the temporary file cannot be made; the first two hold for root as well.
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path& dir)> break_it;
        std::function<void(const fs::path& dir)> mend;
    };
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const Case cases[] = {
        // The file's own name fits, the temporary's (a dot, ".tmp-" and 16 more) does not.
        {"name too long for the temporary", std::string(240, 'n'), [](const fs::path&) {}, [](const fs::path&) {}},
        {"no file descriptor left", "station.json",
         [&](const fs::path&) {
             const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ASSERT_GE(next, 0);
             ::close(next);
             rlimit none = files;
             none.rlim_cur = static_cast<rlim_t>(next);  // the lowest free descriptor is the first refused
             ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
         },
         [&](const fs::path&) { ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0); }},
        {"folder not writable", "update.json", [](const fs::path& dir) { ::chmod(dir.c_str(), 0500); },
         [](const fs::path& dir) { ::chmod(dir.c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "folder not writable" && ::geteuid() == 0) continue;  // root writes anyway
        testing::TempDir tmp;
        const fs::path f = tmp / c.name;
        std::ofstream(f) << "old contents";
        c.break_it(tmp.path());
        EXPECT_THROW(write_private_atomic(f, "new contents"), std::runtime_error);
        c.mend(tmp.path());
        EXPECT_EQ(read_file(f), "old contents");
        EXPECT_EQ(entries(tmp.path()), 1u);
    }
}

TEST(PrivateAtomicWrite, ShortWriteLeavesTheOldFileWhole) {
    // A file-size limit makes the write stop part-way, as a full disk would.
    testing::TempDir tmp;
    const fs::path f = tmp / "update.json";
    write_private_atomic(f, "old");
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(write_private_atomic(f, "much longer than eight bytes"), std::runtime_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(read_file(f), "old");
    EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(PrivateAtomicWrite, RenameFailureRemovesTheTemporary) {
    // Works as root too: a folder cannot be replaced by a file.
    testing::TempDir tmp;
    fs::create_directory(tmp / "taken");
    fs::create_directory(tmp / "taken" / "inside");
    EXPECT_THROW(write_private_atomic(tmp / "taken", "x"), std::runtime_error);
    EXPECT_EQ(entries(tmp.path()), 1u);
    EXPECT_TRUE(fs::is_directory(tmp / "taken" / "inside"));
    EXPECT_THROW(write_private_atomic(tmp / "missing" / "f", "x"), std::runtime_error);
}

TEST(PrivateDir, IsCreatedWithParentsAndMode0700) {
    testing::TempDir tmp;
    const fs::path d = tmp / "a" / "b";
    make_private_dir(d);
    EXPECT_EQ(mode_of(d), 0700u);
    ::chmod(d.c_str(), 0755);
    make_private_dir(d);  // an existing folder is tightened
    EXPECT_EQ(mode_of(d), 0700u);
}

TEST(SafeJoin, RefusesNamesThatLeaveTheFolder) {
    const fs::path base = "/srv/app/static";
    EXPECT_EQ(safe_join(base, "css/site.css"), base / "css/site.css");
    EXPECT_EQ(safe_join(base, "a..b/c"), base / "a..b/c");
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/..", "./a", "a/./b", "a//b", "a/",
                            "a\\..\\b", ".."}) {
        EXPECT_EQ(safe_join(base, bad), std::nullopt) << bad;
    }
    EXPECT_EQ(safe_join(base, std::string_view("a\0b", 3)), std::nullopt);
}

TEST(ReadFile, MissingOrFolderGivesNothing) {
    testing::TempDir tmp;
    EXPECT_EQ(read_file(tmp / "nope"), std::nullopt);
    EXPECT_EQ(read_file(tmp.path()), std::nullopt);
    write_private_atomic(tmp / "empty", "");
    EXPECT_EQ(read_file(tmp / "empty"), "");
}

}  // namespace
}  // namespace canvass::core
