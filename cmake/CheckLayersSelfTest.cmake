# The layering check's own test: run on tests/data/layering, a small tree with planted faults, it
# must fail, name each planted include and nothing else, and say why each allowed use is allowed
# (hq/field including regions/eligibility.h, declared; core headers, reached through regions).
# Run as: cmake -DSOURCE_DIR=<project folder> -P CheckLayersSelfTest.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR}/tests/data/layering
                        -P ${SOURCE_DIR}/cmake/CheckLayers.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
message("${all}")
if(rc EQUAL 0)
  message(FATAL_ERROR "The check passed a tree with planted faults")
endif()

set(expected
  "src/geo/reaches_up.cpp: #include \"app/startup.h\"\n"
  "src/geo/reaches_up.cpp: #include \"app/startup.h\"  (geo does not depend on app)"
  "src/geo/wrong_neighbour.h: #include \"regions/eligibility.h\"  (geo does not depend on regions)"
  "src/hq/field/reaches_over.cpp: #include \"hq/headquarters.h\"  (hq_field does not depend on hq)"
  "src/core/uses_main.cpp: #include \"main/tool.h\"  (src/main/ belongs to no module)"
  "platform_base (src/platform/base/) declares canvass_geo (src/geo/)"
  "allowed: hq_field includes regions headers (declares canvass_regions)"
  "allowed: hq_field includes core headers (through canvass_regions)"
  "allowed: hq includes hq_field headers (declares canvass_hq_field)")
set(missing "")
foreach(e IN LISTS expected)
  string(FIND "${all}" "${e}" at)
  if(at EQUAL -1)
    string(APPEND missing "\n  ${e}")
  endif()
endforeach()

# Every line naming a source file is one of the planted faults: the allowed files, the executables'
# folder and the commented-out declaration are never reported.
string(REGEX MATCHALL "src/[^:\n]+: #include" reported "${all}")
list(LENGTH reported n)
set(unexpected "")
foreach(r IN LISTS reported)
  if(NOT r MATCHES "^src/(geo/reaches_up\\.cpp|geo/wrong_neighbour\\.h|hq/field/reaches_over\\.cpp|core/uses_main\\.cpp):")
    string(APPEND unexpected "\n  ${r}")
  endif()
endforeach()
if(NOT n EQUAL 5)
  string(APPEND unexpected "\n  (${n} faults reported, 5 planted)")
endif()
if(all MATCHES "ghost")
  string(APPEND unexpected "\n  the commented-out module ghost was read")
endif()

if(missing OR unexpected)
  message(FATAL_ERROR "The layering check missed:${missing}\nand reported beyond the planted faults:${unexpected}")
endif()
message(STATUS "The layering check finds each planted include and allows the declared ones")
