#include "ostrel/platform/DirectoryService.h"

#include <string.h>

#include <cstring>

namespace ostrel::platform {

DataBuffer::DataBuffer(std::uint32_t size) : bytes_(size, 0) {}

DataBuffer::~DataBuffer() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

bool DataBuffer::setLength(std::uint32_t length) noexcept {
  if (length > size()) return false;
  length_ = length;
  return true;
}

bool DataBuffer::append(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > size() - length_) return false;
  if (!bytes.empty()) std::memcpy(bytes_.data() + length_, bytes.data(), bytes.size());
  length_ += static_cast<std::uint32_t>(bytes.size());
  return true;
}

bool DataBuffer::appendItem(std::span<const std::uint8_t> bytes) noexcept {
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

std::optional<std::vector<std::span<const std::uint8_t>>> splitAuthenticationItems(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> items;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return std::nullopt;
    std::uint32_t length;
    std::memcpy(&length, data.data() + at, 4);
    at += 4;
    if (length > data.size() - at) return std::nullopt;
    items.push_back(data.subspan(at, length));
    at += length;
  }
  return items;
}

}  // namespace ostrel::platform
