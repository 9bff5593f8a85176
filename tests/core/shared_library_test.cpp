/*
 * Opens libraries by name at run time and checks that a function is found, and that a missing
 * function or library leaves the pointer null with a failure text naming it. zlib serves as the
 * known library because the test also links it, so the two version functions can be compared.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "core/shared_library.h"

namespace canvass::testing {
namespace {

TEST(SharedLibrary, FunctionsAreFoundAndWhatIsMissingIsNamed) {
    {
        core::SharedLibrary lib("libz.so.1");
        decltype(&::zlibVersion) version = nullptr;
        lib.bind(version, "zlibVersion");
        ASSERT_NE(version, nullptr) << lib.failure();
        EXPECT_EQ(lib.failure(), "");
        EXPECT_STREQ(version(), ::zlibVersion());
        // Starts as a real address, so the null expected below shows that bind() cleared it and
        // did not just leave it alone.
        decltype(&::zlibVersion) missing = &::zlibVersion;
        lib.bind(missing, "zlib_no_such_function");
        EXPECT_EQ(missing, nullptr);
        EXPECT_EQ(lib.failure(), "libz.so.1 has no zlib_no_such_function");
        lib.bind(version, "zlibVersion");  // the first failure is the one kept
        EXPECT_EQ(lib.failure(), "libz.so.1 has no zlib_no_such_function");
    }
    core::SharedLibrary none("libcanvass-no-such-library.so.9");
    decltype(&::zlibVersion) version = &::zlibVersion;
    none.bind(version, "zlibVersion");
    EXPECT_EQ(version, nullptr);
    EXPECT_NE(none.failure().find("libcanvass-no-such-library.so.9"), std::string::npos) << none.failure();
}

// The libraries opened on first use stay out of a process that has not used them.
TEST(SharedLibrary, NeitherLibpqNorLibcurlIsLoadedAtStart) {
    // On Linux this lists the files mapped into the process, libraries included.
    std::ifstream maps("/proc/self/maps");
    std::string line, loaded;
    while (std::getline(maps, line))
        if (line.find("libpq.so") != std::string::npos || line.find("libcurl") != std::string::npos) loaded += line + "\n";
    EXPECT_EQ(loaded, "");
}

}  // namespace
}  // namespace canvass::testing
