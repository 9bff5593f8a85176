# Assembles the runnable station folder build/station/: executables, the files under assets/,
# and premises/ with VERSION and starter.db generated from assets/premises/starter.sql.
find_program(SQLITE3_CLI sqlite3 REQUIRED)
set(STATION_DIR ${PROJECT_BINARY_DIR}/station)
file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/*)
set(asset_outputs)
foreach(f ${asset_files})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/assets ${f})
  if(rel STREQUAL "premises/starter.sql")
    continue()
  endif()
  add_custom_command(OUTPUT ${STATION_DIR}/${rel}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${STATION_DIR}/${rel}
                     DEPENDS ${f} VERBATIM)
  list(APPEND asset_outputs ${STATION_DIR}/${rel})
endforeach()
add_custom_command(OUTPUT ${STATION_DIR}/premises/starter.db
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${STATION_DIR}/premises
                   COMMAND ${CMAKE_COMMAND} -E rm -f ${STATION_DIR}/premises/starter.db.tmp
                   COMMAND ${SQLITE3_CLI} -bail ${STATION_DIR}/premises/starter.db.tmp ".read ${PROJECT_SOURCE_DIR}/assets/premises/starter.sql"
                   COMMAND ${CMAKE_COMMAND} -E rename ${STATION_DIR}/premises/starter.db.tmp ${STATION_DIR}/premises/starter.db
                   DEPENDS ${PROJECT_SOURCE_DIR}/assets/premises/starter.sql VERBATIM)

# RELEASE-FILES.json: every file the folder is assembled from (assets, the starter database, the
# programs), relative, "/"-separated and sorted as the release builder lists a folder, so that the
# first update of a station built here has a release to save and to go back to.
set(release_files premises/starter.db)
foreach(f ${asset_files})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/assets ${f})
  if(NOT rel STREQUAL "premises/starter.sql")
    list(APPEND release_files ${rel})
  endif()
endforeach()
foreach(prog hq-server canvass-admin station)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/main/${prog}.cpp)
    list(APPEND release_files ${prog})
  endif()
endforeach()
list(SORT release_files COMPARE STRING)
set(release_files_json "")
foreach(rel ${release_files})
  string(REPLACE "\\" "\\\\" rel "${rel}")
  string(REPLACE "\"" "\\\"" rel "${rel}")
  if(release_files_json STREQUAL "")
    string(APPEND release_files_json "\"${rel}\"")
  else()
    string(APPEND release_files_json ", \"${rel}\"")
  endif()
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/release-files.json CONTENT "{\"files\": [${release_files_json}]}\n")
add_custom_command(OUTPUT ${STATION_DIR}/RELEASE-FILES.json
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_BINARY_DIR}/release-files.json ${STATION_DIR}/RELEASE-FILES.json
                   DEPENDS ${PROJECT_BINARY_DIR}/release-files.json VERBATIM)
add_custom_target(station_folder ALL DEPENDS ${asset_outputs} ${STATION_DIR}/premises/starter.db ${STATION_DIR}/RELEASE-FILES.json)
