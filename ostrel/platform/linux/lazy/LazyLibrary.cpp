// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/lazy/LazyLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ostrel/core/Log.h"
#include "ostrel/platform/linux/lazy/LazyCrypt.h"
#include "ostrel/platform/linux/lazy/LazyGLib.h"
#include "ostrel/platform/linux/lazy/LazyICU.h"
#include "ostrel/platform/linux/lazy/LazySystemd.h"

// The build names each library as its installed file does (its SONAME).
#ifndef OSTREL_SYSTEMD_SONAME
#define OSTREL_SYSTEMD_SONAME "libsystemd.so.0"
#endif
#ifndef OSTREL_GLIB_SONAME
#define OSTREL_GLIB_SONAME "libglib-2.0.so.0"
#endif
#ifndef OSTREL_CRYPT_SONAME
#define OSTREL_CRYPT_SONAME "libcrypt.so.1"
#endif
#ifndef OSTREL_ICUI18N_SONAME
#error "the build names ICU's libraries: their SONAMEs carry ICU's version, as the headers' function names do"
#endif

namespace ostrel::platform::native {

namespace {

[[noreturn]] void cannotLoad(const std::string& what) {
  OSTREL_LOG_MESSAGE(what);
  std::fprintf(stderr, "ostrel: %s\n", what.c_str());
  std::fflush(stderr);
  // The state of the process is sound; only what it was about to do cannot be done. Exit
  // handlers would run other threads' shared instances down under them.
  _exit(127);
}

}  // namespace

void* LazyLibrary::function(const char* name) {
  std::call_once(opened_, [this] {
    // Local: the library's symbols serve only the calls made through this object.
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* error = dlerror();
      cannotLoad("cannot load " + std::string(soname_) + ": " + (error != nullptr ? error : "unknown error"));
    }
  });
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* error = dlerror();
    cannotLoad("cannot find " + std::string(name) + " in " + soname_ + ": " +
               (error != nullptr ? error : "no such function"));
  }
  return address;
}

namespace lazy {
constinit LazyLibrary systemdLibrary{OSTREL_SYSTEMD_SONAME};
constinit LazyLibrary glibLibrary{OSTREL_GLIB_SONAME};
constinit LazyLibrary cryptLibrary{OSTREL_CRYPT_SONAME};
constinit LazyLibrary icuI18nLibrary{OSTREL_ICUI18N_SONAME};
constinit LazyLibrary icuCommonLibrary{OSTREL_ICUUC_SONAME};
}  // namespace lazy

}  // namespace ostrel::platform::native
