#include "ostrel/platform/linux/BusValues.h"

#include <string>
#include <string_view>

#include "ostrel/platform/ValueWire.h"

namespace ostrel::platform::native {
namespace {

class PlainWriter final : public MessageWriter {
 public:
  explicit PlainWriter(sd_bus_message* message) : message_(message) {}
  bool writeBoolean(bool value) override {
    const int flag = value ? 1 : 0;
    return basic('b', &flag);
  }
  bool writeByte(std::uint8_t value) override { return basic('y', &value); }
  bool writeInt32(std::int32_t value) override { return basic('i', &value); }
  bool writeUInt32(std::uint32_t value) override { return basic('u', &value); }
  bool writeInt64(std::int64_t value) override { return basic('x', &value); }
  bool writeUInt64(std::uint64_t value) override { return basic('t', &value); }
  bool writeDouble(double value) override { return basic('d', &value); }
  bool writeString(std::string_view value) override {
    if (value.find('\0') != std::string_view::npos) return fail();
    const std::string text(value);
    return basic('s', text.c_str());
  }
  bool writeBytes(const Data& value) override {
    return check(sd_bus_message_append_array(message_, 'y', value.data(), value.size()));
  }
  // A plain message has no connection of ours to export an object on.
  bool writeReference(const ObjectReference&) override { return fail(); }
  bool openContainer(char type, const char* contents) override {
    return check(sd_bus_message_open_container(message_, type, contents));
  }
  bool closeContainer() override { return check(sd_bus_message_close_container(message_)); }
  [[nodiscard]] bool ok() const override { return ok_; }

 private:
  bool basic(char type, const void* value) { return check(sd_bus_message_append_basic(message_, type, value)); }
  bool check(int r) { return r >= 0 ? ok_ : fail(); }
  bool fail() { return ok_ = false; }

  sd_bus_message* message_;
  bool ok_ = true;
};

class PlainReader final : public MessageReader {
 public:
  explicit PlainReader(sd_bus_message* message) : message_(message) {}
  bool peekType(char* type, std::string* contents) override {
    const char* inner = nullptr;
    const int r = sd_bus_message_peek_type(message_, type, &inner);
    if (r < 0) return false;
    if (r == 0) *type = '\0';
    if (contents) *contents = inner ? inner : "";
    return true;
  }
  bool readBoolean(bool* value) override {
    int flag = 0;
    if (!basic('b', &flag)) return false;
    *value = flag != 0;
    return true;
  }
  bool readByte(std::uint8_t* value) override { return basic('y', value); }
  bool readInt32(std::int32_t* value) override { return basic('i', value); }
  bool readUInt32(std::uint32_t* value) override { return basic('u', value); }
  bool readInt64(std::int64_t* value) override { return basic('x', value); }
  bool readUInt64(std::uint64_t* value) override { return basic('t', value); }
  bool readDouble(double* value) override { return basic('d', value); }
  bool readString(std::string* value) override {
    const char* text = nullptr;
    if (!basic('s', &text)) return false;
    value->assign(text);
    return true;
  }
  bool readBytes(Data* value) override {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(message_, 'y', &bytes, &size) <= 0) return false;
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    value->assign(begin, begin + size);
    return true;
  }
  bool readReference(ObjectReference*) override { return false; }
  bool enterContainer(char type, const char* contents) override {
    return sd_bus_message_enter_container(message_, type, contents) > 0;
  }
  bool exitContainer() override { return sd_bus_message_exit_container(message_) > 0; }
  [[nodiscard]] bool atEnd() override { return sd_bus_message_at_end(message_, 0) > 0; }

 private:
  // 0 means the end of the container, negative a type mismatch: both fail the read.
  bool basic(char type, void* value) { return sd_bus_message_read_basic(message_, type, value) > 0; }

  sd_bus_message* message_;
};

}  // namespace

bool appendBusDictionary(sd_bus_message* message, const Dictionary& dictionary) {
  PlainWriter writer(message);
  return writeDictionary(writer, dictionary) && writer.ok();
}

bool readBusDictionary(sd_bus_message* message, Dictionary* dictionary) {
  PlainReader reader(message);
  return readDictionary(reader, dictionary);
}

}  // namespace ostrel::platform::native
