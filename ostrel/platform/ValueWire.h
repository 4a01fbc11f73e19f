// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The one mapping of property-list values onto D-Bus variants, shared by the helper message sets
// and the distributed notification centre:
//   string s; integer x (t above the signed range); real d; boolean b; data ay; array av;
//   dictionary a{sv}; date (x), seconds since 1970; null y = 0 (no other kind maps to y)

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/DistributedObjects.h"

namespace ostrel::platform {

// Values nested deeper than this are refused in both directions (the wire allows little more).
inline constexpr int kMaxValueDepth = 40;

// Writes `value` as one variant (v). Returns false on failure: a value too deep or a string that
// is not UTF-8; the message is then unusable.
OSTREL_EXPORT bool writeValue(MessageWriter& out, const Value& value);
// Reads one variant into `value`. Returns false for a variant of a type outside the mapping or
// too deep; `value` is then unchanged.
OSTREL_EXPORT bool readValue(MessageReader& in, Value* value);

// Writes `dictionary` bare, as a{sv} (not wrapped in a variant). Fails as writeValue does.
OSTREL_EXPORT bool writeDictionary(MessageWriter& out, const Dictionary& dictionary);
// Reads a bare a{sv} into `dictionary`. Fails as readValue does; `dictionary` is then unchanged.
OSTREL_EXPORT bool readDictionary(MessageReader& in, Dictionary* dictionary);

}  // namespace ostrel::platform
