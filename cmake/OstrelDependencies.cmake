# Every dependency is a Debian package installed by scripts/setup-deps.
# OSTREL_LIBRARY_DEPS lists what the library's own sources link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)

set(OSTREL_LIBRARY_DEPS PkgConfig::PUGIXML Threads::Threads)

if(OSTREL_BUILD_TESTS AND NOT OSTREL_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(OSTREL_BUILD_BENCH AND NOT OSTREL_FUZZ)
  find_package(benchmark REQUIRED)
endif()
