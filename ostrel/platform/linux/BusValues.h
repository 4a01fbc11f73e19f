// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The project's MessageWriter and MessageReader over sd-bus messages, serving both the helper
// connections (which add object references) and plain messages such as signals and bus calls;
// and property-list dictionaries in plain messages, through the shared variant mapping of
// ostrel/platform/ValueWire.h.

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

#include "ostrel/core/Value.h"
#include "ostrel/platform/DistributedObjects.h"

namespace ostrel::platform::native {

// Appends to `message` at its current position; the message must outlive the writer. Object
// references are refused: a plain message has no connection of ours to export an object on, so
// only a connection's own writer (which overrides writeReference) writes them.
class BusMessageWriter : public MessageWriter {
 public:
  explicit BusMessageWriter(sd_bus_message* message) : message_(message) {}
  bool writeBoolean(bool value) override;
  bool writeByte(std::uint8_t value) override;
  bool writeInt32(std::int32_t value) override;
  bool writeUInt32(std::uint32_t value) override;
  bool writeInt64(std::int64_t value) override;
  bool writeUInt64(std::uint64_t value) override;
  bool writeDouble(double value) override;
  bool writeString(std::string_view value) override;
  bool writeBytes(const Data& value) override;
  bool writeReference(const ObjectReference& reference) override;
  bool openContainer(char type, const char* contents) override;
  bool closeContainer() override;
  [[nodiscard]] bool ok() const override { return ok_; }

 protected:
  // Appends one basic value of D-Bus type `type`; false (and the writer failed) when refused.
  bool appendBasic(char type, const void* value);
  // Marks the writer failed; returns false.
  bool fail();

 private:
  bool check(int r);

  sd_bus_message* message_;
  bool ok_ = true;
};

// Reads `message` from its current position; the message must outlive the reader. Object
// references are refused unless a connection's own reader overrides readReference.
class BusMessageReader : public MessageReader {
 public:
  explicit BusMessageReader(sd_bus_message* message) : message_(message) {}
  bool peekType(char* type, std::string* contents) override;
  bool readBoolean(bool* value) override;
  bool readByte(std::uint8_t* value) override;
  bool readInt32(std::int32_t* value) override;
  bool readUInt32(std::uint32_t* value) override;
  bool readInt64(std::int64_t* value) override;
  bool readUInt64(std::uint64_t* value) override;
  bool readDouble(double* value) override;
  bool readString(std::string* value) override;
  bool readBytes(Data* value) override;
  bool readReference(ObjectReference* value) override;
  bool enterContainer(char type, const char* contents) override;
  bool exitContainer() override;
  [[nodiscard]] bool atEnd() override;

 protected:
  // Reads one basic value of D-Bus type `type`; false at the end of the container or for another
  // type.
  bool readBasic(char type, void* value);

 private:
  sd_bus_message* message_;
};

// Appends `dictionary` as a{sv} at the message's current position. Returns false when a value
// cannot be written (too deep, a string that is not UTF-8); the message is then unusable.
[[nodiscard]] bool appendBusDictionary(sd_bus_message* message, const Dictionary& dictionary);

// Reads an a{sv} at the message's current position into `dictionary`. Returns false for another
// type or a value outside the mapping; `dictionary` is then unchanged.
[[nodiscard]] bool readBusDictionary(sd_bus_message* message, Dictionary* dictionary);

}  // namespace ostrel::platform::native
