# SPDX-License-Identifier: LGPL-2.1-or-later
# Every dependency is a Debian package installed by scripts/setup-deps.
# OSTREL_LIBRARY_DEPS lists what the library's own sources link; OSTREL_LAZY_DEPS the libraries
# they open themselves on first use (platform/linux/LazyLibrary.h): their headers only, and the
# SONAME each is opened by. Start-up pays for every linked library, needed by the command or not.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# expat: the conforming, streaming XML parser under the property-list reader. Always the shared
# library, also in programs that link the C++ runtime in: a copy of a parser of outside input must
# not miss the distribution's security fixes.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)

set(OSTREL_LIBRARY_DEPS PkgConfig::EXPAT Threads::Threads ${CMAKE_DL_LIBS})

# Password hashing; the thread's event loop (front-ends run GLib loops) and sd-bus for the helper
# connections.
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# NAME's headers as a target of their own (Ostrel::NAME_HEADERS), and the SONAME of its library
# in OSTREL_NAME_SONAME.
function(ostrel_lazy_dependency name)
  add_library(Ostrel::${name}_HEADERS INTERFACE IMPORTED)
  set_target_properties(Ostrel::${name}_HEADERS PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_CFLAGS_OTHER}")
  list(GET ${name}_LINK_LIBRARIES 0 library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dump MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "no SONAME in ${library}")
  endif()
  set(OSTREL_${name}_SONAME ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
ostrel_lazy_dependency(LIBCRYPT)
ostrel_lazy_dependency(GLIB)
ostrel_lazy_dependency(SYSTEMD)
# ICU: transliteration and language identifiers, for short-name proposals only.
pkg_check_modules(ICUI18N REQUIRED IMPORTED_TARGET icu-i18n)
pkg_check_modules(ICUUC REQUIRED IMPORTED_TARGET icu-uc)
ostrel_lazy_dependency(ICUI18N)
ostrel_lazy_dependency(ICUUC)
set(OSTREL_LAZY_DEPS Ostrel::LIBCRYPT_HEADERS Ostrel::GLIB_HEADERS Ostrel::SYSTEMD_HEADERS Ostrel::ICUI18N_HEADERS
    Ostrel::ICUUC_HEADERS)
set(OSTREL_LAZY_DEFINITIONS OSTREL_CRYPT_SONAME="${OSTREL_LIBCRYPT_SONAME}"
    OSTREL_GLIB_SONAME="${OSTREL_GLIB_SONAME}" OSTREL_SYSTEMD_SONAME="${OSTREL_SYSTEMD_SONAME}"
    OSTREL_ICUI18N_SONAME="${OSTREL_ICUI18N_SONAME}" OSTREL_ICUUC_SONAME="${OSTREL_ICUUC_SONAME}")

# Home-folder archives (gzip-compressed tar), written by the helper tool alone: only writeconfig
# links it, so nothing else loads it.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# Japanese morphological analysis, linked by the analyser's module (ostrel/platform/linux/mecab/)
# alone. MeCab ships mecab-config rather than a pkg-config file; its resource file and dictionary
# folder are where the analyser looks for the dictionary.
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
