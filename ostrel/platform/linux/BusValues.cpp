// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/BusValues.h"

#include "ostrel/platform/ValueWire.h"
#include "ostrel/platform/linux/lazy/LazySystemd.h"

namespace ostrel::platform::native {

// Moves single values between C++ types and an sd-bus message, one sd-bus call per basic value, so
// that the shared dictionary mapping can run on top. On the writing side each sd-bus result goes
// through check, which latches a failure in ok_. The reading side keeps no such state: each read
// reports its own outcome, and the position lives in the message.
bool BusMessageWriter::writeBoolean(bool value) {
  // sd-bus takes a D-Bus boolean through a pointer to int, so the address of a bool would make it
  // read beyond the one byte.
  const int flag = value ? 1 : 0;
  return appendBasic('b', &flag);
}
bool BusMessageWriter::writeByte(std::uint8_t value) {
  return appendBasic('y', &value);
}
bool BusMessageWriter::writeInt32(std::int32_t value) {
  return appendBasic('i', &value);
}
bool BusMessageWriter::writeUInt32(std::uint32_t value) {
  return appendBasic('u', &value);
}
bool BusMessageWriter::writeInt64(std::int64_t value) {
  return appendBasic('x', &value);
}
bool BusMessageWriter::writeUInt64(std::uint64_t value) {
  return appendBasic('t', &value);
}
bool BusMessageWriter::writeDouble(double value) {
  return appendBasic('d', &value);
}
bool BusMessageWriter::writeString(std::string_view value) {
  // sd-bus takes a C string: "ab\0cd" would go out as "ab" without an error.
  if (value.find('\0') != std::string_view::npos) return fail();
  // The view need not end in a zero byte; the copy does, and sd-bus copies the text into the
  // message before this string goes away.
  const std::string text(value);
  return appendBasic('s', text.c_str());
}
bool BusMessageWriter::writeBytes(const Data& value) {
  return check(lazy::sd_bus_message_append_array(message_, 'y', value.data(), value.size()));
}
bool BusMessageWriter::writeReference(const ObjectReference&) {
  return fail();
}
bool BusMessageWriter::openContainer(char type, const char* contents) {
  return check(lazy::sd_bus_message_open_container(message_, type, contents));
}
bool BusMessageWriter::closeContainer() {
  return check(lazy::sd_bus_message_close_container(message_));
}
bool BusMessageWriter::appendBasic(char type, const void* value) {
  return check(lazy::sd_bus_message_append_basic(message_, type, value));
}
bool BusMessageWriter::fail() {
  return ok_ = false;
}
bool BusMessageWriter::check(int r) {
  // Returns ok_ and not true, so an accepted append after a refused one still reports false.
  return r >= 0 ? ok_ : fail();
}

bool BusMessageReader::peekType(char* type, std::string* contents) {
  const char* inner = nullptr;
  const int r = lazy::sd_bus_message_peek_type(message_, type, &inner);
  if (r < 0) return false;
  // The end of a container is a success with type '\0'; false is left for real errors.
  if (r == 0) *type = '\0';
  // sd-bus gives contents just for containers, such as "{sv}" for the array a{sv}; a basic type
  // yields the empty string.
  if (contents) *contents = inner ? inner : "";
  return true;
}
bool BusMessageReader::readBoolean(bool* value) {
  int flag = 0;
  if (!readBasic('b', &flag)) return false;
  *value = flag != 0;
  return true;
}
bool BusMessageReader::readByte(std::uint8_t* value) {
  return readBasic('y', value);
}
bool BusMessageReader::readInt32(std::int32_t* value) {
  return readBasic('i', value);
}
bool BusMessageReader::readUInt32(std::uint32_t* value) {
  return readBasic('u', value);
}
bool BusMessageReader::readInt64(std::int64_t* value) {
  return readBasic('x', value);
}
bool BusMessageReader::readUInt64(std::uint64_t* value) {
  return readBasic('t', value);
}
bool BusMessageReader::readDouble(double* value) {
  return readBasic('d', value);
}
bool BusMessageReader::readString(std::string* value) {
  const char* text = nullptr;
  if (!readBasic('s', &text)) return false;
  // The text points into the message, so it is copied to outlive it.
  value->assign(text);
  return true;
}
bool BusMessageReader::readBytes(Data* value) {
  const void* bytes = nullptr;
  std::size_t size = 0;
  // An empty array is a successful read of size 0 and empties the target; a failed read leaves it
  // as it was.
  if (lazy::sd_bus_message_read_array(message_, 'y', &bytes, &size) <= 0) return false;
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  value->assign(begin, begin + size);
  return true;
}
bool BusMessageReader::readReference(ObjectReference*) {
  return false;
}
bool BusMessageReader::enterContainer(char type, const char* contents) {
  return lazy::sd_bus_message_enter_container(message_, type, contents) > 0;
}
bool BusMessageReader::exitContainer() {
  // sd-bus refuses to leave a container that still has unread elements, so the contents must be
  // read to the end first.
  return lazy::sd_bus_message_exit_container(message_) > 0;
}
bool BusMessageReader::atEnd() {
  // The 0 asks about the current container, not the whole message, which lets a loop over array
  // elements stop at the right place.
  return lazy::sd_bus_message_at_end(message_, 0) > 0;
}
bool BusMessageReader::readBasic(char type, void* value) {
  // 0 means the end of the container, negative a type mismatch: both fail the read.
  return lazy::sd_bus_message_read_basic(message_, type, value) > 0;
}

bool appendBusDictionary(sd_bus_message* message, const Dictionary& dictionary) {
  BusMessageWriter writer(message);
  return writeDictionary(writer, dictionary) && writer.ok();
}

bool readBusDictionary(sd_bus_message* message, Dictionary* dictionary) {
  BusMessageReader reader(message);
  return readDictionary(reader, dictionary);
}

}  // namespace ostrel::platform::native
