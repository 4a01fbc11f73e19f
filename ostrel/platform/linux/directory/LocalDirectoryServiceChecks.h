// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Argument checks and small text helpers shared by the units of LocalDirectoryService (handles,
// queries, authentication). Each check logs why it refuses.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"

namespace ostrel::platform::native {

// A name as a log line shows it: quoted, or "(not UTF-8)".
[[nodiscard]] std::string shownName(std::string_view name);

// Whether every type of a non-empty list is a record type the store has a folder for.
[[nodiscard]] bool isValidRecordTypeList(const std::vector<std::string>& types);
// Whether every type of the list is an attribute type or kDSAttributesAll.
[[nodiscard]] bool isValidAttributeList(const std::vector<std::string>& types);
// Whether `type` is an attribute type.
[[nodiscard]] bool checkAttributeType(std::string_view type);

}  // namespace ostrel::platform::native
