# The headers nearly every file of the project parses, compiled once for the whole build: most of
# a sanitised Debug build's time went into parsing them again for each file, and one precompiled
# header per target cost a fifth of the compile time and 5 GB of disk. Every library reuses the one
# of canvass_pch; the test programs reuse canvass_test_pch (the same headers and the test framework).
set(CANVASS_PCH_HEADERS <nlohmann/json.hpp> <string> <vector> <map> <optional> <functional>
    <filesystem> <memory>)

function(canvass_pch_target target)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${target}.cpp CONTENT "// Holds the shared precompiled header.\n")
  add_library(${target} STATIC ${PROJECT_BINARY_DIR}/${target}.cpp)
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()

if(CANVASS_PRECOMPILE)
  canvass_pch_target(canvass_pch ${CANVASS_PCH_HEADERS})
  target_link_libraries(canvass_pch PRIVATE deps::json)
endif()

# canvass_precompile(target [test]): the target reuses the shared precompiled header.
function(canvass_precompile target)
  if(NOT CANVASS_PRECOMPILE)
    return()
  endif()
  if(ARGN STREQUAL "test")
    if(NOT TARGET canvass_test_pch)
      canvass_pch_target(canvass_test_pch ${CANVASS_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
      target_link_libraries(canvass_test_pch PRIVATE canvass_test_support GTest::gtest GTest::gmock)
    endif()
    target_precompile_headers(${target} REUSE_FROM canvass_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM canvass_pch)
  endif()
endfunction()

# Sources of one target compiled in batches (see CANVASS_UNITY). Within a batch the files share
# one translation unit: helpers in anonymous namespaces need names distinct within their module.
function(canvass_unity target)
  if(CANVASS_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CANVASS_UNITY_BATCH})
  endif()
endfunction()

# canvass_unity_first(target regex): the target's sources whose paths match come first, so that
# they share its first batch: files that alone include a heavy header then parse it once.
function(canvass_unity_first target regex)
  get_target_property(srcs ${target} SOURCES)
  set(first ${srcs})
  list(FILTER first INCLUDE REGEX "${regex}")
  list(FILTER srcs EXCLUDE REGEX "${regex}")
  set_property(TARGET ${target} PROPERTY SOURCES ${first} ${srcs})
endfunction()

# canvass_module(NAME [DIR folder] DEPS ...): one static library canvass_<NAME> from src/<folder>/*.cpp.
# Headers are included as "<folder>/<file>.h" from src/.
function(canvass_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${M_DIR}/*.cpp)
  if(srcs)
    add_library(canvass_${name} STATIC ${srcs})
    target_include_directories(canvass_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(canvass_${name} PUBLIC ${M_DEPS})
    canvass_precompile(canvass_${name})
    canvass_unity(canvass_${name})
  else()
    add_library(canvass_${name} INTERFACE)
    target_include_directories(canvass_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(canvass_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# canvass_tests(NAME [DIR folder] DEPS ...): one test executable <NAME>_tests from tests/<folder>/*.cpp,
# registered with CTest through gtest_discover_tests.
function(canvass_tests name)
  cmake_parse_arguments(T "" "DIR" "DEPS" ${ARGN})
  if(NOT T_DIR)
    set(T_DIR ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${T_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target ${name}_tests)
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE canvass_test_support ${T_DEPS} GTest::gtest GTest::gmock canvass_test_main)
  canvass_precompile(${target} test)
  canvass_unity(${target})
  # The environment the tests are written for is set by their main (tests/support/test_main.cpp):
  # the ENVIRONMENT property cannot carry it, as gtest_discover_tests hands each item of a list on
  # as a property of its own and only the first one reached the tests.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
