// The main of every test program: GoogleTest's own, after the environment the tests are written
// for. The settings are defaults: one already in the environment (a run by hand, a test that sets
// its own) is kept.
//  - PASSWORD_HASH_MEMORY_KIB=64: accounts that tests make hash with 64 KiB instead of the standard
//    64 MiB, which under the sanitizers costs seconds a hash; the tests of hashing itself set the
//    standard back. Programs the tests start inherit it.
//  - CANVASS_BUILD_DIR and CANVASS_SOURCE_DIR: where the tests find the built programs and the
//    sources' data.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    setenv("PASSWORD_HASH_MEMORY_KIB", "64", 0);
    setenv("CANVASS_BUILD_DIR", CANVASS_TEST_BUILD_DIR, 0);
    setenv("CANVASS_SOURCE_DIR", CANVASS_TEST_SOURCE_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
