// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ostrel::test {

// Makes a uniquely named folder, writes files below it and removes the whole tree on destruction.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  // mkdtemp() replaces the six X characters in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& contents) const {
  const std::filesystem::path target = file(relative);
  std::filesystem::create_directories(target.parent_path());
  // The temporary stream closes at the end of this statement, flushing the contents before the
  // path is returned.
  std::ofstream(target, std::ios::binary) << contents;
  return target.string();
}

}  // namespace ostrel::test
