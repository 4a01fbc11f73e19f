# Every dependency is a Debian package installed by scripts/setup-deps.
# OSTREL_LIBRARY_DEPS lists what the library's own sources link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# expat: the conforming, streaming XML parser under the property-list reader.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)

set(OSTREL_LIBRARY_DEPS PkgConfig::EXPAT PkgConfig::LIBCRYPT Threads::Threads)

# The thread's event loop (front-ends run GLib loops) and sd-bus for the helper connections.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
list(APPEND OSTREL_LIBRARY_DEPS PkgConfig::GLIB PkgConfig::SYSTEMD)

# Japanese morphological analysis. MeCab ships mecab-config rather than a pkg-config file; its
# resource file and dictionary folder are where the analyser looks for the dictionary.
find_program(MECAB_CONFIG mecab-config REQUIRED)
function(ostrel_mecab_config option variable)
  execute_process(COMMAND ${MECAB_CONFIG} ${option} OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()
ostrel_mecab_config(--inc-dir MECAB_CONFIG_INCLUDE_DIR)
ostrel_mecab_config(--libs-only-L MECAB_CONFIG_LIBRARY_FLAGS)
ostrel_mecab_config(--sysconfdir MECAB_CONFIG_SYSCONFDIR)
ostrel_mecab_config(--dicdir MECAB_CONFIG_DICDIR)
string(REGEX REPLACE "(^| )-L" "\\1" MECAB_CONFIG_LIBRARY_DIRS "${MECAB_CONFIG_LIBRARY_FLAGS}")
separate_arguments(MECAB_CONFIG_LIBRARY_DIRS)
find_path(MECAB_INCLUDE_DIR mecab.h HINTS ${MECAB_CONFIG_INCLUDE_DIR} REQUIRED)
find_library(MECAB_LIBRARY mecab HINTS ${MECAB_CONFIG_LIBRARY_DIRS} REQUIRED)
add_library(Ostrel::MeCab INTERFACE IMPORTED)
set_target_properties(Ostrel::MeCab PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${MECAB_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${MECAB_LIBRARY}"
  INTERFACE_COMPILE_DEFINITIONS
    "OSTREL_MECAB_RC=\"${MECAB_CONFIG_SYSCONFDIR}/mecabrc\";OSTREL_MECAB_DICDIR=\"${MECAB_CONFIG_DICDIR}\"")
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
list(APPEND OSTREL_LIBRARY_DEPS Ostrel::MeCab PkgConfig::ICU)

# libxml2: an XML parser independent of expat, the fuzz target's judge of well-formedness.
if(OSTREL_FUZZ)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
endif()

# ostrelctl's command line (arguments, help) and its JSON output; the tests read that JSON too.
# Both are header-only.
find_package(CLI11 REQUIRED CONFIG)
find_package(nlohmann_json 3.10 REQUIRED CONFIG)

if(OSTREL_BUILD_TESTS AND NOT OSTREL_FUZZ)
  find_package(GTest REQUIRED)
  # The layering check of the includes is a Python script.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # The failure records of password checks are read and reset with pam_faillock's own program.
  find_program(OSTREL_FAILLOCK_PROGRAM faillock PATHS /usr/sbin /sbin NO_DEFAULT_PATH REQUIRED)
endif()
if(OSTREL_BUILD_BENCH AND NOT OSTREL_FUZZ)
  find_package(benchmark REQUIRED)
endif()
