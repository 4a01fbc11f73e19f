// SPDX-License-Identifier: LGPL-2.1-or-later
// The DSRecordPrivate group of DSRecord: the operations its subclasses build on.

#include "ostrel/directory/DSRecord.h"

#include "ostrel/platform/RecordDictionary.h"

namespace ostrel {

bool DSRecord::_setValue_forKey(const Value& value, const std::string& attributeType) {
  const std::optional<Array> entries = attributeForType_fullInfo(attributeType, true);
  // The first value that the service could give an ID for is the one replaced; an attribute whose
  // values could not be read as entries is treated as having none.
  std::optional<std::uint32_t> firstValueID;
  if (entries) {
    for (const Value& entry : *entries) {
      firstValueID = platform::valueIDOfEntry(entry);
      if (firstValueID) break;
    }
  }
  open();
  const bool result = firstValueID ? setValue_withValueID_forAttributeType(value, *firstValueID, attributeType)
                                   : addAttribute_value(attributeType, value);
  close();
  return result;
}

void DSRecord::_setRecordName(const std::string& recordName) {
  mRecordName = recordName;
}

void DSRecord::_cleanUpDeletedRecord() {
  mNode = nullptr;
  mRecordReference = 0;
}

}  // namespace ostrel
