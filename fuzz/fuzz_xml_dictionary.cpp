// SPDX-License-Identifier: LGPL-2.1-or-later
// Dictionaries from XML property-list text: never crash, and whatever is read writes back to
// text that reads as the same dictionary.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/util/cXMLDataConvertor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto dictionary = ostrel::dictionaryFromXMLString(text);
  if (!dictionary) return 0;
  const auto again = ostrel::XMLString(*dictionary);
  if (!again || ostrel::dictionaryFromXMLString(again) != dictionary) std::abort();
  return 0;
}
