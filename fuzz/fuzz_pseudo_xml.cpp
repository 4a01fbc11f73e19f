// SPDX-License-Identifier: LGPL-2.1-or-later
// Flat pseudo-XML text: any bytes give a dictionary or null, never a crash; every value read is a
// substring of the input, and text that is UTF-8 gives names and values that are UTF-8 (the marks are
// cut off by characters, never inside one).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/core/Utf8.h"
#include "ostrel/util/cXMLDataConvertor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto dictionary = ostrel::MutableDictionaryFromPseudoXMLString(text);
  if (!dictionary) return 0;
  const bool utf8 = ostrel::isValidUtf8(text);
  for (const auto& entry : *dictionary) {
    const std::string* value = entry.value().stringValue();
    if (value == nullptr || text.find(*value) == std::string::npos) std::abort();
    if (utf8 && (!ostrel::isValidUtf8(entry.key()) || !ostrel::isValidUtf8(*value))) std::abort();
    const std::string element = ostrel::PseudoXMLStringForKeyAndValue(entry.key(), *value);
    if (element.size() != entry.key().size() * 2 + value->size() + 5) std::abort();
  }
  return 0;
}
