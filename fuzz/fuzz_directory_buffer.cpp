// SPDX-License-Identifier: LGPL-2.1-or-later
// The result-buffer reader on arbitrary bytes: every record, attribute and value index is read
// (within limits) and must either succeed or report a status, never read outside the buffer.

#include <cstddef>
#include <cstdint>

#include "ostrel/platform/linux/directory/DirectoryBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::platform;
  if (size > (1u << 20)) return 0;
  DataBuffer buffer(static_cast<std::uint32_t>(size ? size : 1));
  if (!buffer.append({data, size})) return 0;
  std::vector<std::string> components;
  for (std::uint32_t n = 1; n <= 16; ++n) {
    if (native::readNodeName(buffer, n, &components) != kDirectoryNoError) break;
  }
  const std::uint32_t records = native::recordBufferCount(buffer);
  for (std::uint32_t r = 1; r <= records && r <= 64; ++r) {
    RecordEntry record;
    if (native::readRecordEntry(buffer, r, &record) != kDirectoryNoError) break;
    for (std::uint32_t a = 1; a <= record.attributeCount && a <= 64; ++a) {
      AttributeEntry attribute;
      if (native::readAttributeEntry(buffer, record, a, &attribute) != kDirectoryNoError) break;
      for (std::uint32_t v = 1; v <= attribute.valueCount && v <= 64; ++v) {
        AttributeValueEntry value;
        if (native::readAttributeValue(buffer, attribute, v, &value) != kDirectoryNoError) break;
      }
    }
  }
  // Entries pointing anywhere: the positions come from the caller and are not trusted.
  RecordEntry forged;
  forged.position = size >= 4 ? static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 : 0;
  AttributeEntry attribute;
  (void)native::readAttributeEntry(buffer, forged, 1, &attribute);
  AttributeEntry forgedAttribute;
  forgedAttribute.position = forged.position;
  AttributeValueEntry value;
  (void)native::readAttributeValue(buffer, forgedAttribute, 1, &value);
  return 0;
}
