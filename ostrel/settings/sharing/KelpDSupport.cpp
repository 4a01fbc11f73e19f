// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/KelpDSupport.h"

#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/Paths.h"

namespace ostrel {

// Answers from the job's property list alone, trying "Disabled" as a boolean first, then as an
// integer, then as a real.
bool KelpDSupport::isServiceAvailable(const std::string& fileName) {
  const std::optional<Value> job =
      readPropertyListFile(platform::systemPath("/System/Library/KelpDaemons/" + fileName));
  if (!job || !job->dictionaryValue()) return false;
  const Value* disabled = job->dictionaryValue()->find("Disabled");
  if (disabled == nullptr) return true;
  if (const auto flag = disabled->booleanValue()) return !*flag;
  // Only zero counts as not disabled, whatever the sign of the number: 0 gives true, while 1, 2
  // and -1 give false.
  if (const auto integer = disabled->integerValue()) return *integer == 0;
  if (disabled->isUnsignedInteger()) return false;  // above the signed range: not zero
  if (const auto real = disabled->realValue()) return *real == 0.0;
  return true;
}

}  // namespace ostrel
