# Every outside library, found once. The Debian packages are named in scripts/install-deps.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
# The development agent service stands in for a program that is not ours: it keeps the shared
# library in every build, so that the start-up the application is measured against stays the same.
add_library(caldermoss_sqlite3_shared INTERFACE)
target_link_libraries(caldermoss_sqlite3_shared INTERFACE "${SQLite3_LIBRARY}")
target_include_directories(caldermoss_sqlite3_shared INTERFACE "${SQLite3_INCLUDE_DIRS}")
add_library(caldermoss::sqlite3_shared ALIAS caldermoss_sqlite3_shared)
# A release links SQLite into each program: as a shared library it cost every launch of `app`
# its mapping and relocation before main, about 0.4 ms, and nothing else in the process loads it.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CALDERMOSS_SHARED_MODULES)
  get_filename_component(sqlite_dir "${SQLite3_LIBRARY}" DIRECTORY)
  find_library(CALDERMOSS_SQLITE3_STATIC NAMES libsqlite3.a HINTS ${sqlite_dir} NO_DEFAULT_PATH)
  if(CALDERMOSS_SQLITE3_STATIC)
    set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${CALDERMOSS_SQLITE3_STATIC}
                                                     INTERFACE_LINK_LIBRARIES "m")
  endif()
  unset(sqlite_dir)
endif()
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
# Test-support libraries report through GoogleTest, which is a static library here. Linked into a
# shared test-support library and again into the test program, its globals would exist twice; so a
# shared build gives those libraries its headers only and leaves its symbols to the program.
add_library(caldermoss_gtest_reporting INTERFACE)
if(CALDERMOSS_SHARED_MODULES)
  target_include_directories(caldermoss_gtest_reporting
    INTERFACE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  target_link_libraries(caldermoss_gtest_reporting INTERFACE GTest::gtest)
endif()
add_library(caldermoss::gtest_reporting ALIAS caldermoss_gtest_reporting)
if(CALDERMOSS_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# Unicode normalisation and full case mapping of source paths.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# The libraries that start-up does not need are loaded on their first call
# (cmake/LazyLibrary.cmake): modules link caldermoss::lazy_<name> in place of the library. Test
# programs and benchmarks that call one directly still link it the ordinary way.
include(${CMAKE_CURRENT_LIST_DIR}/LazyLibrary.cmake)
set(lists ${CMAKE_CURRENT_LIST_DIR}/lazy-libraries)
caldermoss_lazy_library(NAME curl SONAME libcurl.so.4 FUNCTIONS ${lists}/curl.txt
                        LIBRARY CURL::libcurl)
caldermoss_lazy_library(NAME ssl SONAME libssl.so.3 FUNCTIONS ${lists}/ssl.txt LIBRARY OpenSSL::SSL)
caldermoss_lazy_library(NAME crypto SONAME libcrypto.so.3 FUNCTIONS ${lists}/crypto.txt
                        LIBRARY OpenSSL::Crypto ON_LOAD caldermoss_wiping_allocator_openssl_loaded)
caldermoss_lazy_library(NAME archive SONAME libarchive.so.13 FUNCTIONS ${lists}/archive.txt
                        LIBRARY PkgConfig::ARCHIVE)
caldermoss_lazy_library(NAME zstd SONAME libzstd.so.1 FUNCTIONS ${lists}/zstd.txt
                        LIBRARY PkgConfig::ZSTD)
caldermoss_lazy_library(NAME zlib SONAME libz.so.1 FUNCTIONS ${lists}/zlib.txt LIBRARY ZLIB::ZLIB)
caldermoss_lazy_library(NAME gio SONAME libgio-2.0.so.0 FUNCTIONS ${lists}/gio.txt
                        LIBRARY PkgConfig::GIO)
caldermoss_lazy_library(NAME gobject SONAME libgobject-2.0.so.0 FUNCTIONS ${lists}/gobject.txt
                        LIBRARY PkgConfig::GIO)
caldermoss_lazy_library(NAME glib SONAME libglib-2.0.so.0 FUNCTIONS ${lists}/glib.txt
                        LIBRARY PkgConfig::GIO)
caldermoss_lazy_library(NAME sodium SONAME libsodium.so.23 FUNCTIONS ${lists}/sodium.txt
                        LIBRARY PkgConfig::SODIUM)
caldermoss_lazy_library(NAME pcre2 SONAME libpcre2-8.so.0 FUNCTIONS ${lists}/pcre2.txt SUFFIX _8
                        LIBRARY PkgConfig::PCRE2)
caldermoss_lazy_library(NAME brotlidec SONAME libbrotlidec.so.1 FUNCTIONS ${lists}/brotlidec.txt
                        LIBRARY PkgConfig::BROTLI)
# ICU's headers name its C functions after its major version (u_charType_72).
string(REGEX MATCH "^[0-9]+" icu_major "${ICU_VERSION}")
caldermoss_lazy_library(NAME icu SONAME libicuuc.so.${icu_major} FUNCTIONS ${lists}/icu.txt
                        SUFFIX _${icu_major} LIBRARY PkgConfig::ICU)
unset(icu_major)
unset(lists)
