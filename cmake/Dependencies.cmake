# Every outside library comes from a Debian package (scripts/install-deps installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)

pkg_check_modules(PC_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PC_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(PC_UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PC_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(PC_PQ REQUIRED libpq)
pkg_check_modules(PC_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PC_ZIP REQUIRED IMPORTED_TARGET libzip)

add_library(deps::json INTERFACE IMPORTED)
target_link_libraries(deps::json INTERFACE nlohmann_json::nlohmann_json)
add_library(deps::openssl INTERFACE IMPORTED)
target_link_libraries(deps::openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(deps::zlib INTERFACE IMPORTED)
target_link_libraries(deps::zlib INTERFACE ZLIB::ZLIB)
add_library(deps::curl INTERFACE IMPORTED)
target_link_libraries(deps::curl INTERFACE CURL::libcurl)
# The HTTP client loads libcurl on its first call (src/core/http_client.cpp): it takes only the
# header's declarations and the dynamic loader. deps::curl links it, for the benchmark's bare loop.
add_library(deps::curl_loaded INTERFACE IMPORTED)
target_include_directories(deps::curl_loaded INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(deps::curl_loaded INTERFACE ${CMAKE_DL_LIBS})
add_library(deps::sqlite INTERFACE IMPORTED)
target_link_libraries(deps::sqlite INTERFACE SQLite::SQLite3)
# cpp-httplib is compiled into a shared library by Debian; its class layouts depend on the
# feature macros the package was built with, so the same flags must be used here.
add_library(deps::httplib INTERFACE IMPORTED)
target_link_libraries(deps::httplib INTERFACE PkgConfig::PC_HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
# Boost.Asio and Boost.Beast, header-only: the event-driven HTTP transport; Boost.JSON's parser
# (compiled once in core/json_read.cpp): the readers of JSON from outside.
add_library(deps::boost INTERFACE IMPORTED)
target_link_libraries(deps::boost INTERFACE Boost::headers)
add_library(deps::argon2 INTERFACE IMPORTED)
target_link_libraries(deps::argon2 INTERFACE PkgConfig::PC_ARGON2)
add_library(deps::utf8proc INTERFACE IMPORTED)
target_link_libraries(deps::utf8proc INTERFACE PkgConfig::PC_UTF8PROC)
add_library(deps::pcre2 INTERFACE IMPORTED)
target_link_libraries(deps::pcre2 INTERFACE PkgConfig::PC_PCRE2)
# The PostgreSQL connection loads libpq on its first connection (src/sql/pg.cpp): it takes only
# the header's declarations and the dynamic loader.
add_library(deps::pq_loaded INTERFACE IMPORTED)
target_include_directories(deps::pq_loaded INTERFACE ${PC_PQ_INCLUDE_DIRS})
target_link_libraries(deps::pq_loaded INTERFACE ${CMAKE_DL_LIBS})
add_library(deps::qrencode INTERFACE IMPORTED)
target_link_libraries(deps::qrencode INTERFACE PkgConfig::PC_QRENCODE)
# libzip: release archives (written with deflate, Unix modes and times).
add_library(deps::zip INTERFACE IMPORTED)
target_link_libraries(deps::zip INTERFACE PkgConfig::PC_ZIP)
# protozero (libprotozero-dev), header-only: the protocol-buffer reader and writer of vector map tiles.
find_path(PROTOZERO_INCLUDE_DIR protozero/pbf_reader.hpp REQUIRED)
add_library(deps::protozero INTERFACE IMPORTED)
target_include_directories(deps::protozero INTERFACE ${PROTOZERO_INCLUDE_DIR})
