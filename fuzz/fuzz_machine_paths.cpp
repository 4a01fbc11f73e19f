// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's check of the machine paths clients send: a path is accepted exactly when it is
// absolute, holds no NUL byte and no "." or ".." component, and its place is not the root; an
// accepted path's parts are the place's non-empty components, none of which can step out of the
// folder that holds it.
//
// Input: the path's bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/Paths.h"
#include "tools/writeconfig/RootFiles.h"

namespace {

std::vector<std::string> componentsOf(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : path) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  static ostrel::writeconfig::RootFiles files;
  const auto checked = files.check(path);

  bool acceptable = !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
  for (const std::string& part : componentsOf(path)) acceptable = acceptable && part != "." && part != "..";
  std::vector<std::string> expected;
  if (acceptable) {
    expected = componentsOf(ostrel::platform::linuxPath(path));
    acceptable = !expected.empty();
  }
  if (checked.has_value() != acceptable) __builtin_trap();
  if (!checked) {
    if (files.error().empty()) __builtin_trap();
    return 0;
  }
  if (checked->parts != expected) __builtin_trap();
  for (const std::string& part : checked->parts) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
