// SPDX-License-Identifier: LGPL-2.1-or-later
// The account files' lines: a file read as lines gives back its text byte for byte; a line is an
// entry exactly when it parses, and an entry formatted and parsed again is the same entry, with
// the same name; find() finds the first entry of a name.
//
// Input: its first byte picks the file (passwd, shadow, group, gshadow); the rest is the file.

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/platform/linux/directory/AccountFiles.h"

namespace {

using namespace ostrel::platform::native;

template <typename Parse>
void checkLine(AccountFileKind kind, std::string_view line, Parse parse) {
  const std::string_view name = entryName(kind, line);
  const auto entry = parse(line);
  if (entry.has_value() != !name.empty()) __builtin_trap();
  if (!entry) return;
  if (entry->name != name) __builtin_trap();
  const std::string formatted = formatLine(*entry);
  if (parse(formatted) != entry || entryName(kind, formatted) != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<AccountFileKind>(data[0] % 4);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const AccountFile file(kind, text);
  if (file.text() != text) __builtin_trap();
  for (std::size_t i = 0; i < file.lines().size(); ++i) {
    const std::string& line = file.lines()[i];
    if (line.find('\n') != std::string::npos) __builtin_trap();
    switch (kind) {
      case AccountFileKind::Passwd:
        checkLine(kind, line, parsePasswdLine);
        break;
      case AccountFileKind::Shadow:
        checkLine(kind, line, parseShadowLine);
        break;
      case AccountFileKind::Group:
        checkLine(kind, line, parseGroupLine);
        break;
      case AccountFileKind::Gshadow:
        checkLine(kind, line, parseGshadowLine);
        break;
      case AccountFileKind::Subuid:
      case AccountFileKind::Subgid:
        break;  // fuzz_subordinate_ids checks these
    }
    const std::string_view name = entryName(kind, line);
    if (!name.empty()) {
      const auto found = file.find(name);
      if (!found || *found > i || entryName(kind, file.lines()[*found]) != name) __builtin_trap();
    }
  }
  return 0;
}
