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

# RELEASE-FILES.json: every file the folder holds of those it is assembled from (assets, the
# starter database, the programs), relative, "/"-separated and sorted as the release builder lists
# a folder, so that the first update of a station built here has a release to save and to go back
# to. Written again after each program is linked (CANVASS_RELEASE_FILES_COMMAND, in src/main), so
# that a program not built is not listed.
set(release_files premises/starter.db)
foreach(f ${asset_files})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/assets ${f})
  if(NOT rel STREQUAL "premises/starter.sql")
    list(APPEND release_files ${rel})
  endif()
endforeach()
string(REPLACE ";" "\n" release_files_text "${release_files}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/release-files.txt CONTENT "${release_files_text}\n")
set(CANVASS_RELEASE_FILES_COMMAND ${CMAKE_COMMAND} -DSTATION_DIR=${STATION_DIR}
    -DFILES_LIST=${PROJECT_BINARY_DIR}/release-files.txt -DPROGRAMS=hq-server,canvass-admin,station
    -P ${PROJECT_SOURCE_DIR}/cmake/WriteReleaseFiles.cmake)
add_custom_target(station_folder ALL
                  COMMAND ${CANVASS_RELEASE_FILES_COMMAND}
                  DEPENDS ${asset_outputs} ${STATION_DIR}/premises/starter.db VERBATIM)
