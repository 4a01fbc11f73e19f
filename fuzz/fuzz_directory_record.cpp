// The local directory's record-file reader on arbitrary bytes: it must reject or accept without
// crashing, and what it accepts must write back and read again as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ostrel/platform/linux/DirectoryRecordFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::platform::native;
  std::string error;
  const auto record = parseRecordFile(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!record) return 0;
  const auto text = serializeRecordFile(*record, &error);
  if (!text) return 0;
  const auto again = parseRecordFile(*text, &error);
  if (!again || again->attributes.size() != record->attributes.size() || again->name() != record->name()) std::abort();
  for (std::size_t i = 0; i < record->attributes.size(); ++i) {
    const auto& a = record->attributes[i];
    const auto& b = again->attributes[i];
    if (a.type != b.type || a.values.size() != b.values.size()) std::abort();
    for (std::size_t v = 0; v < a.values.size(); ++v) {
      if (a.values[v].bytes != b.values[v].bytes || a.values[v].id != b.values[v].id) std::abort();
    }
  }
  return 0;
}
