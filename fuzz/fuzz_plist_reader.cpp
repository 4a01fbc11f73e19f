// The XML property-list reader on arbitrary bytes: it never crashes or hangs, refuses with a one-line error, and
// whatever it reads is written and read back to the same value and the same text.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/core/PropertyList.h"

namespace {

// A real that is not a number compares unequal to itself, so such values are compared by their text alone.
bool holdsNaN(const ostrel::Value& root) {
  std::vector<const ostrel::Value*> pending{&root};
  while (!pending.empty()) {
    const ostrel::Value* value = pending.back();
    pending.pop_back();
    if (const auto real = value->realValue(); real && std::isnan(*real)) return true;
    if (const auto* array = value->arrayValue()) {
      for (const auto& item : *array) pending.push_back(&item);
    } else if (const auto* dictionary = value->dictionaryValue()) {
      for (const auto& entry : *dictionary) pending.push_back(&entry.value());
    }
  }
  return false;
}

[[noreturn]] void failWith(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto value = ostrel::parsePropertyList({reinterpret_cast<const char*>(data), size}, &error);
  if (!value) {
    if (error.empty() || error.find('\n') != std::string::npos) failWith("refusal without a one-line error", error);
    return 0;
  }
  // Everything the reader accepts is something the writer can carry.
  const auto text = ostrel::serializePropertyList(*value, &error);
  if (!text) failWith("a value that was read cannot be written", error);
  const auto again = ostrel::parsePropertyList(*text, &error);
  if (!again) failWith(("written text does not read back: " + error).c_str(), *text);
  if (!holdsNaN(*value) && !(*again == *value)) failWith("value changed through writing and reading", *text);
  const auto textAgain = ostrel::serializePropertyList(*again);
  if (textAgain != text) failWith("text changed through reading and writing", *text);
  return 0;
}
