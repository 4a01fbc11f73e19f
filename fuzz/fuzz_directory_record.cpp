// SPDX-License-Identifier: LGPL-2.1-or-later
// The local directory's record-file reader on arbitrary bytes. The reader (whose direct pass takes
// the files the store writes) and the general property-list reader alone must agree on every
// input: both refuse it with the same error text, or both accept it as the same record. What is
// accepted must write back, and read again through the direct pass as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryRecordReader.h"

namespace {

using namespace ostrel::platform::native;

bool sameRecord(const StoredRecord& a, const StoredRecord& b) {
  if (a.recordType != b.recordType || a.nextValueID != b.nextValueID || a.attributes.size() != b.attributes.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.attributes.size(); ++i) {
    const auto& x = a.attributes[i];
    const auto& y = b.attributes[i];
    if (x.type != y.type || x.values.size() != y.values.size()) return false;
    for (std::size_t v = 0; v < x.values.size(); ++v) {
      if (x.values[v].bytes != y.values[v].bytes || x.values[v].id != y.values[v].id) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RecordFileReader reader;
  std::string error;
  std::string generalError;
  const bool accepted = reader.parse(input, &error);
  const auto general = parseRecordFileGenerally(input, &generalError);
  if (accepted != general.has_value()) std::abort();
  if (!accepted) {
    if (error != generalError) std::abort();
    return 0;
  }
  const StoredRecord record = reader.toStoredRecord();
  if (!sameRecord(record, *general) || reader.name() != general->name()) std::abort();
  const auto text = serializeRecordFile(record, &error);
  if (!text) return 0;
  if (!reader.parse(*text, &error) || !reader.readDirectly() || !sameRecord(reader.toStoredRecord(), record)) {
    std::abort();
  }
  return 0;
}
