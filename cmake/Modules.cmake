# The headers nearly every file of the project parses, compiled once per target: most of a
# sanitised Debug build's time went into parsing them again for each file.
function(canvass_precompile target)
  if(CANVASS_PRECOMPILE)
    target_precompile_headers(${target} PRIVATE <nlohmann/json.hpp> <string> <vector> <map> <optional>
                              <functional> <filesystem> <memory> ${ARGN})
  endif()
endfunction()

# Sources of one target compiled in batches (see CANVASS_UNITY). Within a batch the files share
# one translation unit: helpers in anonymous namespaces need names distinct within their module.
function(canvass_unity target)
  if(CANVASS_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CANVASS_UNITY_BATCH})
  endif()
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
  target_link_libraries(${target} PRIVATE canvass_test_support ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  canvass_precompile(${target} <gtest/gtest.h> <gmock/gmock.h>)
  canvass_unity(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name}
                       ENVIRONMENT "CANVASS_BUILD_DIR=${PROJECT_BINARY_DIR};CANVASS_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
