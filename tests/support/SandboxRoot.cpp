// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/SandboxRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::test {

// Fills a temporary root with the embedded machine's files and points OSTREL_ROOT at it, restoring
// or unsetting the variable on destruction. A failed setup fails the test, but the variable is
// still set.
SandboxRoot::SandboxRoot() {
  if (const char* previous = std::getenv("OSTREL_ROOT")) previousRoot_ = previous;
  std::string error;
  if (!platform::initializeEmbeddedMachine(root(), &error)) ADD_FAILURE() << error;
  ::setenv("OSTREL_ROOT", root().c_str(), 1);
}

SandboxRoot::~SandboxRoot() {
  if (previousRoot_) {
    ::setenv("OSTREL_ROOT", previousRoot_->c_str(), 1);
  } else {
    ::unsetenv("OSTREL_ROOT");
  }
}

std::string SandboxRoot::path(const std::string& absolute) const {
  return root() + platform::linuxPath(absolute);
}

std::string SandboxRoot::write(const std::string& absolute, const std::string& contents) const {
  const std::string mapped = platform::linuxPath(absolute);
  // Leading slashes are dropped to make the path relative: /etc/x becomes etc/x. A path of slashes
  // alone makes substr() throw.
  return dir_.write(mapped.substr(mapped.find_first_not_of('/')), contents);
}

}  // namespace ostrel::test
