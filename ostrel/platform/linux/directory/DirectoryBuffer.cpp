// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/DirectoryBuffer.h"

#include <cstring>
#include <optional>

namespace ostrel::platform::native {

namespace {

// Writes directory records and node names as length-prefixed blocks into a DataBuffer and reads
// them back by 1-based index. For writing, beginRecordBuffer puts down the header,
// encodeRecordBlock builds a block in a separate vector, and appendRecordBlock adds it and raises
// the count in the header, so the header has to come first. For reading, readRecordEntry finds a
// block, the position it stores leads readAttributeEntry to an attribute, and that position leads
// readAttributeValue to a value. The readers go through Cursor, which keeps reads below a given
// end.
constexpr std::uint32_t kFlagInfoOnly = 1;

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  out.insert(out.end(), bytes, bytes + 4);
}

void putBytes(std::vector<std::uint8_t>& out, std::string_view bytes) {
  put32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Overwrites four bytes that put32 wrote earlier. It takes an offset, not a pointer, because the
// vector may move its storage as it grows.
void patch32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  std::memcpy(out.data() + at, &value, 4);
}

// A bounds-checked cursor over [begin, end) of the buffer's used bytes.
class Cursor {
 public:
  Cursor(const DataBuffer& buffer, std::uint32_t at, std::uint32_t end) : buffer_(buffer), at_(at), end_(end) {}
  std::optional<std::uint32_t> u32() {
    // Written as a subtraction because at_ + 4 could wrap: a caller's position of 0xFFFFFFFE would
    // become 2 and pass. Testing end_ first keeps end_ - 4 from wrapping too.
    if (end_ < 4 || at_ > end_ - 4) return std::nullopt;
    std::uint32_t value;
    // Texts are stored without padding, so a number can start at any offset; memcpy avoids a
    // misaligned load.
    std::memcpy(&value, buffer_.data() + at_, 4);
    at_ += 4;
    return value;
  }
  // The view points into the buffer, so it holds only until the buffer changes. After a failure
  // the cursor may already stand past the length, so callers give up instead of reading on.
  std::optional<std::string_view> bytes() {
    const auto length = u32();
    if (!length || *length > end_ - at_) return std::nullopt;
    std::string_view view(reinterpret_cast<const char*>(buffer_.data()) + at_, *length);
    at_ += *length;
    return view;
  }
  // Needs at_ <= end_, or the subtraction would wrap. A successful u32 ensures that, and both
  // callers read a length first.
  bool skip(std::uint32_t count) {
    if (count > end_ - at_) return false;
    at_ += count;
    return true;
  }
  [[nodiscard]] std::uint32_t at() const { return at_; }

 private:
  const DataBuffer& buffer_;
  std::uint32_t at_;
  std::uint32_t end_;
};

struct Header {
  std::uint32_t flags;
  std::uint32_t count;
};

// The count is returned as found; one that exceeds the real contents is noticed only when a reader
// runs out of bytes.
std::optional<Header> readHeader(const DataBuffer& buffer, std::uint32_t magic) {
  Cursor cursor(buffer, 0, buffer.length());
  const auto found = cursor.u32();
  const auto flags = cursor.u32();
  const auto count = cursor.u32();
  if (!found || *found != magic || !flags || !count) return std::nullopt;
  return Header{*flags, *count};
}

}  // namespace

std::vector<std::uint8_t> encodeRecordBlock(std::string_view name, std::string_view type,
                                            const std::vector<BlockAttribute>& attributes, bool attributeInfoOnly) {
  std::vector<std::uint8_t> out;
  encodeRecordBlock(name, type, attributes, attributeInfoOnly, out);
  return out;
}

void encodeRecordBlock(std::string_view name, std::string_view type, const std::vector<BlockAttribute>& attributes,
                       bool attributeInfoOnly, std::vector<std::uint8_t>& out) {
  // The block's size first, so it is written without growing.
  std::size_t size = 4 + 4 + name.size() + 4 + type.size() + 4;
  // Mirrors the writing loop below and must change with it. A block with name bob, type u and one
  // synthetic value xy under attribute type t needs 20 + 13 + 10 = 43 bytes, or 33 with attribute
  // information only.
  for (const BlockAttribute& attr : attributes) {
    size += 4 + 4 + attr.type.size() + 4;
    if (attributeInfoOnly) continue;
    if (attr.values) {
      for (const StoredValue& value : *attr.values) size += 8 + value.bytes.size();
    } else if (attr.viewed) {
      for (const RecordValueView& value : attr.views) size += 8 + value.bytes.size();
    } else {
      size += 8 + attr.syntheticValue.size();
    }
  }
  out.clear();
  out.reserve(size);
  put32(out, 0);
  putBytes(out, name);
  putBytes(out, type);
  put32(out, static_cast<std::uint32_t>(attributes.size()));
  for (const BlockAttribute& attr : attributes) {
    const std::size_t start = out.size();
    put32(out, 0);
    putBytes(out, attr.type);
    // values wins over viewed, and an attribute with neither counts as one synthetic value. The
    // count is written even when the values are left out.
    if (attr.values) {
      put32(out, static_cast<std::uint32_t>(attr.values->size()));
      if (!attributeInfoOnly) {
        for (const StoredValue& value : *attr.values) {
          put32(out, value.id);
          putBytes(out, {reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()});
        }
      }
    } else if (attr.viewed) {
      put32(out, static_cast<std::uint32_t>(attr.views.size()));
      if (!attributeInfoOnly) {
        for (const RecordValueView& value : attr.views) {
          put32(out, value.id);
          putBytes(out, value.bytes);
        }
      }
    } else {
      put32(out, 1);
      if (!attributeInfoOnly) {
        put32(out, attr.syntheticID);
        putBytes(out, attr.syntheticValue);
      }
    }
    // The length includes its own four bytes: in the example above the attribute runs from 20 to
    // 43, so 23 goes in at offset 20.
    patch32(out, start, static_cast<std::uint32_t>(out.size() - start));
  }
  patch32(out, 0, static_cast<std::uint32_t>(out.size()));
}

bool beginRecordBuffer(DataBuffer& buffer, bool attributeInfoOnly) {
  buffer.clear();
  const std::uint32_t header[3] = {kRecordBufferMagic, attributeInfoOnly ? kFlagInfoOnly : 0u, 0};
  return buffer.append({reinterpret_cast<const std::uint8_t*>(header), sizeof header});
}

// Needs a buffer started by beginRecordBuffer, since the count is updated in place at offset 8,
// after magic and flags. Counting after the append leaves the count as it was when the block does
// not fit.
bool appendRecordBlock(DataBuffer& buffer, const std::vector<std::uint8_t>& block) {
  if (!buffer.append(block)) return false;
  std::uint32_t count;
  std::memcpy(&count, buffer.data() + 8, 4);
  ++count;
  std::memcpy(buffer.data() + 8, &count, 4);
  return true;
}

std::uint32_t recordBufferCount(const DataBuffer& buffer) {
  const auto header = readHeader(buffer, kRecordBufferMagic);
  return header ? header->count : 0;
}

// Blocks vary in size, so the search hops from the first one by length. With a first block of 43
// bytes at offset 12, reading its length moves the cursor to 16 and skipping 39 more reaches the
// second record at 55. entry may be null for a mere check, and is filled only on success.
DirectoryStatus readRecordEntry(const DataBuffer& buffer, std::uint32_t recordIndex, RecordEntry* entry) {
  const auto header = readHeader(buffer, kRecordBufferMagic);
  if (!header) return kDirectoryInvalidBuffer;
  if (recordIndex == 0 || recordIndex > header->count) return kDirectoryIndexOutOfRange;
  Cursor cursor(buffer, kBufferHeaderSize, buffer.length());
  for (std::uint32_t index = 1;; ++index) {
    const std::uint32_t start = cursor.at();
    const auto blockLength = cursor.u32();
    // A length below 4 cannot cover its own field, and the - 4 below would wrap to a huge skip.
    if (!blockLength || *blockLength < 4) return kDirectoryInvalidBuffer;
    if (index == recordIndex) {
      if (*blockLength > buffer.length() - start) return kDirectoryInvalidBuffer;
      // This cursor ends with the block, so a bad text length cannot run into the next record.
      Cursor block(buffer, start + 4, start + *blockLength);
      const auto name = block.bytes();
      const auto type = block.bytes();
      const auto count = block.u32();
      if (!name || !type || !count) return kDirectoryInvalidBuffer;
      if (entry) {
        entry->recordName.assign(*name);
        entry->recordType.assign(*type);
        entry->attributeCount = *count;
        entry->position = start;
      }
      return kDirectoryNoError;
    }
    if (!cursor.skip(*blockLength - 4)) return kDirectoryInvalidBuffer;
  }
}

// record.position is checked again here, but only for bounds, so the entry should come from
// readRecordEntry on the same, unchanged buffer.
DirectoryStatus readAttributeEntry(const DataBuffer& buffer, const RecordEntry& record, std::uint32_t attributeIndex,
                                   AttributeEntry* entry) {
  if (!readHeader(buffer, kRecordBufferMagic)) return kDirectoryInvalidBuffer;
  Cursor outer(buffer, record.position, buffer.length());
  const auto blockLength = outer.u32();
  // The failed read is tested before the subtraction, which would wrap for a position beyond the
  // buffer.
  if (record.position < kBufferHeaderSize || !blockLength || *blockLength < 4 ||
      *blockLength > buffer.length() - record.position) {
    return kDirectoryInvalidBuffer;
  }
  const std::uint32_t end = record.position + *blockLength;
  Cursor block(buffer, record.position + 4, end);
  const auto name = block.bytes();
  const auto type = block.bytes();
  const auto count = block.u32();
  if (!name || !type || !count) return kDirectoryInvalidBuffer;
  if (attributeIndex == 0 || attributeIndex > *count) return kDirectoryIndexOutOfRange;
  for (std::uint32_t index = 1;; ++index) {
    const std::uint32_t start = block.at();
    const auto attrLength = block.u32();
    if (!attrLength || *attrLength < 4 || *attrLength > end - start) return kDirectoryInvalidBuffer;
    if (index == attributeIndex) {
      Cursor attr(buffer, start + 4, start + *attrLength);
      const auto attrType = attr.bytes();
      const auto valueCount = attr.u32();
      if (!attrType || !valueCount) return kDirectoryInvalidBuffer;
      if (entry) {
        entry->attributeType.assign(*attrType);
        entry->valueCount = *valueCount;
        entry->position = start;
      }
      return kDirectoryNoError;
    }
    if (!block.skip(*attrLength - 4)) return kDirectoryInvalidBuffer;
  }
}

DirectoryStatus readAttributeValue(const DataBuffer& buffer, const AttributeEntry& attribute, std::uint32_t valueIndex,
                                   AttributeValueEntry* value) {
  const auto header = readHeader(buffer, kRecordBufferMagic);
  if (!header) return kDirectoryInvalidBuffer;
  Cursor outer(buffer, attribute.position, buffer.length());
  const auto attrLength = outer.u32();
  if (attribute.position < kBufferHeaderSize || !attrLength || *attrLength < 4 ||
      *attrLength > buffer.length() - attribute.position) {
    return kDirectoryInvalidBuffer;
  }
  Cursor attr(buffer, attribute.position + 4, attribute.position + *attrLength);
  const auto type = attr.bytes();
  const auto count = attr.u32();
  if (!type || !count) return kDirectoryInvalidBuffer;
  if (valueIndex == 0 || valueIndex > *count) return kDirectoryIndexOutOfRange;
  // Attribute information only: the values were never put in.
  if (header->flags & kFlagInfoOnly) return kDirectoryIndexOutOfRange;
  // Values have no block length of their own, so the earlier ones are read in full to reach the
  // wanted one.
  for (std::uint32_t index = 1;; ++index) {
    const auto id = attr.u32();
    const auto bytes = attr.bytes();
    if (!id || !bytes) return kDirectoryInvalidBuffer;
    if (index == valueIndex) {
      if (value) {
        value->valueID = *id;
        value->bytes.assign(bytes->begin(), bytes->end());
      }
      return kDirectoryNoError;
    }
  }
}

bool writeNodeNames(DataBuffer& buffer, const std::vector<std::vector<std::string>>& names) {
  buffer.clear();
  std::vector<std::uint8_t> out;
  put32(out, kNodeNameBufferMagic);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(names.size()));
  for (const auto& components : names) {
    put32(out, static_cast<std::uint32_t>(components.size()));
    for (const auto& component : components) putBytes(out, component);
  }
  return buffer.append(out);
}

DirectoryStatus readNodeName(const DataBuffer& buffer, std::uint32_t index, std::vector<std::string>* components) {
  const auto header = readHeader(buffer, kNodeNameBufferMagic);
  if (!header) return kDirectoryInvalidBuffer;
  if (index == 0 || index > header->count) return kDirectoryIndexOutOfRange;
  Cursor cursor(buffer, kBufferHeaderSize, buffer.length());
  for (std::uint32_t at = 1;; ++at) {
    const auto count = cursor.u32();
    if (!count) return kDirectoryInvalidBuffer;
    std::vector<std::string> parts;
    // Nodes have no total length either, so earlier ones are read through. A damaged count cannot
    // loop past the buffer: a part takes at least the four bytes of its length, so the reads soon
    // fail.
    for (std::uint32_t i = 0; i < *count; ++i) {
      const auto part = cursor.bytes();
      if (!part) return kDirectoryInvalidBuffer;
      if (at == index) parts.emplace_back(*part);
    }
    if (at == index) {
      if (components) *components = std::move(parts);
      return kDirectoryNoError;
    }
  }
}

}  // namespace ostrel::platform::native
