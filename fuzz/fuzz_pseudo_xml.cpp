// Flat pseudo-XML text: any bytes give a dictionary or null, never a crash; every value read is a
// substring of the input.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/util/cXMLDataConvertor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto dictionary = ostrel::MutableDictionaryFromPseudoXMLString(text);
  if (!dictionary) return 0;
  for (const auto& entry : *dictionary) {
    const std::string* value = entry.value().stringValue();
    if (value == nullptr || text.find(*value) == std::string::npos) std::abort();
    const std::string element = ostrel::PseudoXMLStringForKeyAndValue(entry.key(), *value);
    if (element.size() != entry.key().size() * 2 + value->size() + 5) std::abort();
  }
  return 0;
}
