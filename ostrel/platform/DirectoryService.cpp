// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/DirectoryService.h"

#include <string.h>

#include <cstring>

namespace ostrel::platform {

// Supplies the shared code behind the directory interface: a default way to add several
// attributes, the byte buffer that carries authentication data, the parser for that data, and
// status texts. Callers pack items into a buffer with appendItem, and splitAuthenticationItems
// walks the same length-prefixed layout back into views. The buffer keeps its used length at or
// below its fixed capacity, and the room checks rely on this because they subtract one from the
// other.
DirectoryStatus DirectoryService::addAttributes(RecordReference record,
                                                const std::vector<AttributeValues>& attributes) {
  for (const AttributeValues& attribute : attributes) {
    // An attribute without values still goes through addAttribute, with nullopt, so that the
    // attribute itself gets added; the loop below then has nothing to do.
    const std::optional<Data> first =
        attribute.values.empty() ? std::nullopt : std::optional<Data>(attribute.values.front());
    if (const DirectoryStatus status = addAttribute(record, attribute.type, first); status != kDirectoryNoError) {
      return status;
    }
    for (std::size_t i = 1; i < attribute.values.size(); ++i) {
      if (const DirectoryStatus status = addAttributeValue(record, attribute.type, attribute.values[i]);
          status != kDirectoryNoError) {
        return status;
      }
    }
  }
  return kDirectoryNoError;
}

DataBuffer::DataBuffer(std::uint32_t size) : bytes_(size, 0) {}

DataBuffer::~DataBuffer() {
  // Wipes the full capacity, not just length(), since setLength may have shortened the part in use
  // and data() lets callers write beyond it. A plain memset just before the memory is freed could
  // be optimized away.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

bool DataBuffer::setLength(std::uint32_t length) noexcept {
  if (length > size()) return false;
  length_ = length;
  return true;
}

bool DataBuffer::append(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > size() - length_) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes_.data() + length_, bytes.data(), bytes.size());
  length_ += static_cast<std::uint32_t>(bytes.size());
  return true;
}

bool DataBuffer::appendItem(std::span<const std::uint8_t> bytes) noexcept {
  // Room for prefix and bytes is checked together before anything is written, so a refusal leaves
  // no stray prefix and the final append cannot fail. With 10 bytes free, a 5-byte item takes 9;
  // even an empty item, needing 4, is then refused.
  if (bytes.size() > 0xFFFFFFFFu - 4 || bytes.size() + 4 > size() - length_) return false;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(bytes_.data() + length_, &length, 4);
  length_ += 4;
  return append(bytes);
}

bool DataBuffer::appendItem(std::string_view text) noexcept {
  return appendItem(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void DataBuffer::clear() noexcept {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  length_ = 0;
}

// The returned spans point into `data`, so they are valid only while its bytes stay in place.
// Empty input gives an empty list, not nullopt.
std::optional<std::vector<std::span<const std::uint8_t>>> splitAuthenticationItems(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> items;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return std::nullopt;
    std::uint32_t length;
    std::memcpy(&length, data.data() + at, 4);
    at += 4;
    // Comparing with the bytes left, rather than adding `length` to `at`, cannot overflow.
    if (length > data.size() - at) return std::nullopt;
    items.push_back(data.subspan(at, length));
    at += length;
  }
  return items;
}

}  // namespace ostrel::platform

namespace ostrel::platform {

std::string describeDirectoryStatus(DirectoryStatus status) {
  // One line per status constant, in the header's order; the texts say what a person can act on.
  static constexpr struct {
    DirectoryStatus status;
    std::string_view meaning;
  } kMeanings[] = {
      {kDirectoryNoError, "no error"},
      {kDirectoryBufferTooSmall, "the result buffer is too small for one record"},
      {kDirectoryRecordNotFound, "no such record"},
      {kDirectoryPermissionDenied, "permission denied"},
      {kDirectoryAuthenticationFailed, "the credentials did not check"},
      {kDirectoryInvalidArgument, "a malformed name, type, value or buffer size"},
      {kDirectoryRecordAlreadyExists, "a record of that name already exists"},
      {kDirectoryServiceUnavailable, "the directory service cannot be reached"},
      {kDirectoryInvalidReference, "a session, node, record or continuation that is unknown or closed"},
      {kDirectoryNodeNotFound, "no such node"},
      {kDirectoryAttributeNotFound, "the record has no such attribute"},
      {kDirectoryValueNotFound, "the attribute has no such value"},
      {kDirectoryAuthMethodNotSupported, "the node does not offer that authentication method"},
      {kDirectoryStoreUnreadable, "the store could not be read"},
      {kDirectoryStoreWriteFailed, "the store could not be written"},
      {kDirectoryInvalidBuffer, "a damaged or foreign result buffer"},
      {kDirectoryIndexOutOfRange, "an index out of range"},
  };
  // A status missing from the table falls through to the unknown text, so a new constant needs a
  // row here.
  for (const auto& entry : kMeanings) {
    if (entry.status == status) return std::string(entry.meaning) + " (" + std::to_string(status) + ")";
  }
  return "an unknown directory status (" + std::to_string(status) + ")";
}

}  // namespace ostrel::platform
