// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

namespace ostrel::platform {

bool isSameRecordName(std::string_view a, std::string_view b) {
  // The store keeps one file per record name folded to lower case: two names are the same record
  // name exactly when they give the same file.
  const auto fileA = native::DirectoryStore::recordFileName(a);
  const auto fileB = native::DirectoryStore::recordFileName(b);
  return fileA && fileB && *fileA == *fileB;
}

}  // namespace ostrel::platform
