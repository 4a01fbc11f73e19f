// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/lazy/LazyLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ostrel/platform/linux/lazy/LazyCrypt.h"

namespace ostrel::platform::native {
namespace {

TEST(LazyLibraryTest, TheLibraryIsOpenedByTheFirstCall) {
  // The test program does not link libcrypt, so only the first call can have opened it.
  ASSERT_EQ(dlopen(lazy::cryptLibrary.soname(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed, libcrypt draws its own; what counts here is that the call goes
  // through the lazy wrapper and so loads the library.
  ASSERT_NE(lazy::crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt), nullptr);
  void* loaded = dlopen(lazy::cryptLibrary.soname(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(loaded, nullptr);
  if (loaded != nullptr) dlclose(loaded);
}

TEST(LazyLibraryTest, WhatCannotBeFoundEndsTheProcessNamingIt) {
  // The threadsafe style runs the death test in a freshly started copy of the test program, not in
  // a bare fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LazyLibrary missing("libostrel-missing.so.0");
        (void)missing.function("anything");
      },
      testing::ExitedWithCode(127), "ostrel: cannot load libostrel-missing.so.0: ");
  // Here the library loads and the symbol lookup fails; the exit code is the same 127, so the
  // message tells the two apart.
  EXPECT_EXIT((void)lazy::cryptLibrary.function("no_such_function"), testing::ExitedWithCode(127),
              "ostrel: cannot find no_such_function in libcrypt");
}

}  // namespace
}  // namespace ostrel::platform::native
