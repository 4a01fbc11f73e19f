// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/ValueWire.h"

#include <string>
#include <utility>

namespace ostrel::platform {
namespace {

// Carries values into and out of D-Bus messages by recursion. When writing, writeVariant opens a
// variant with the signature of the value's kind and writeInner fills it, coming back to
// writeVariant for the items of arrays and, through writeEntries, of dictionaries. When reading,
// readVariant looks at the signature first and picks the matching branch. The signatures in
// writeVariant, the calls in writeInner and the branches in readVariant must agree, so a change to
// the mapping touches all three.
bool writeInner(MessageWriter& out, const Value& value, int depth);
bool writeVariant(MessageWriter& out, const Value& value, int depth);
bool readVariant(MessageReader& in, Value* value, int depth);

// The entries of a dictionary whose own level is `depth`: a{sv}.
bool writeEntries(MessageWriter& out, const Dictionary& dictionary, int depth) {
  // The dictionary does not add a level to the variant around it; only its values go one deeper.
  // The check is needed here as well because writeDictionary arrives without passing through
  // writeVariant.
  if (depth > kMaxValueDepth || !out.openContainer('a', "{sv}")) return false;
  for (const auto& entry : dictionary) {
    // Each entry is a container of its own, closed before the next opens. A failure returns with
    // containers still open, which is why the message cannot be used afterwards.
    if (!out.openContainer('e', "sv") || !out.writeString(entry.key()) ||
        !writeVariant(out, entry.value(), depth + 1) || !out.closeContainer()) {
      return false;
    }
  }
  return out.closeContainer();
}

bool readEntries(MessageReader& in, Dictionary* dictionary, int depth) {
  if (depth > kMaxValueDepth || !in.enterContainer('a', "{sv}")) return false;
  bool ok = true;
  while (ok && !in.atEnd()) {
    std::string key;
    Value item;
    // The steps run in wire order and stop at the first failure, so an entry is stored only once
    // it has been read completely and left.
    ok = in.enterContainer('e', "sv") && in.readString(&key) && readVariant(in, &item, depth + 1) && in.exitContainer();
    if (ok) dictionary->set(std::move(key), std::move(item));
  }
  return ok && in.exitContainer();
}

bool writeVariant(MessageWriter& out, const Value& value, int depth) {
  // The outermost value has depth 0, so depth 40 still passes and 41 is refused. The limit also
  // bounds the recursion.
  if (depth > kMaxValueDepth) return false;
  const char* contents = nullptr;
  switch (value.kind()) {
    case Value::Kind::Null:
      contents = "y";
      break;
    case Value::Kind::String:
      contents = "s";
      break;
    case Value::Kind::Integer:
      contents = value.isUnsignedInteger() ? "t" : "x";
      break;
    case Value::Kind::Real:
      contents = "d";
      break;
    case Value::Kind::Boolean:
      contents = "b";
      break;
    case Value::Kind::Date:
      contents = "(x)";
      break;
    case Value::Kind::Data:
      contents = "ay";
      break;
    case Value::Kind::Array:
      contents = "av";
      break;
    case Value::Kind::Dictionary:
      contents = "a{sv}";
      break;
  }
  // The depth is passed on unchanged: a variant and its contents count as one level.
  return out.openContainer('v', contents) && writeInner(out, value, depth) && out.closeContainer();
}

bool writeInner(MessageWriter& out, const Value& value, int depth) {
  // The accessors are dereferenced without a check because each case has already established the
  // kind. What is written must match the signature that writeVariant opened.
  switch (value.kind()) {
    case Value::Kind::Null:
      return out.writeByte(0);
    case Value::Kind::String:
      return out.writeString(*value.stringValue());
    case Value::Kind::Integer:
      return value.isUnsignedInteger() ? out.writeUInt64(*value.unsignedValue())
                                       : out.writeInt64(*value.integerValue());
    case Value::Kind::Real:
      return out.writeDouble(*value.realValue());
    case Value::Kind::Boolean:
      return out.writeBoolean(*value.booleanValue());
    case Value::Kind::Date:
      // The struct around the number is what tells a date from a plain integer, which would be a
      // bare "x".
      return out.openContainer('r', "x") && out.writeInt64(value.dateValue()->time_since_epoch().count()) &&
             out.closeContainer();
    case Value::Kind::Data:
      return out.writeBytes(*value.dataValue());
    case Value::Kind::Array: {
      if (!out.openContainer('a', "v")) return false;
      for (const Value& item : *value.arrayValue()) {
        // Items go one level deeper: in [[1]] the outer array is at 0, the inner at 1 and the
        // integer at 2.
        if (!writeVariant(out, item, depth + 1)) return false;
      }
      return out.closeContainer();
    }
    case Value::Kind::Dictionary:
      return writeEntries(out, *value.dictionaryValue(), depth);
  }
  return false;
}

bool readVariant(MessageReader& in, Value* value, int depth) {
  if (depth > kMaxValueDepth) return false;
  char type = 0;
  std::string contents;
  // The contents' signature has to be known before the variant can be entered, hence the peek.
  if (!in.peekType(&type, &contents) || type != 'v') return false;
  if (!in.enterContainer('v', contents.c_str())) return false;
  // Stays false when no branch matches, so a signature outside the mapping, such as "i" for a
  // 32-bit integer, is refused rather than converted.
  bool ok = false;
  if (contents == "y") {
    // Null is the byte 0 and nothing else: no other kind maps to 'y'.
    std::uint8_t byte = 1;
    ok = in.readByte(&byte) && byte == 0;
    if (ok) *value = Value();
  } else if (contents == "s") {
    std::string text;
    ok = in.readString(&text);
    if (ok) *value = Value(std::move(text));
  } else if (contents == "x") {
    std::int64_t number = 0;
    ok = in.readInt64(&number);
    if (ok) *value = Value(number);
  } else if (contents == "t") {
    std::uint64_t number = 0;
    ok = in.readUInt64(&number);
    if (ok) *value = Value(number);
  } else if (contents == "d") {
    double number = 0;
    ok = in.readDouble(&number);
    if (ok) *value = Value(number);
  } else if (contents == "b") {
    bool flag = false;
    ok = in.readBoolean(&flag);
    if (ok) *value = Value(flag);
  } else if (contents == "(x)") {
    std::int64_t seconds = 0;
    ok = in.enterContainer('r', "x") && in.readInt64(&seconds) && in.exitContainer();
    if (ok) *value = Value(Date(std::chrono::seconds(seconds)));
  } else if (contents == "ay") {
    Data bytes;
    ok = in.readBytes(&bytes);
    if (ok) *value = Value(std::move(bytes));
  } else if (contents == "av") {
    Array array;
    ok = in.enterContainer('a', "v");
    // Testing ok first ends the loop at the first bad item; the partly filled array is then
    // dropped.
    while (ok && !in.atEnd()) {
      Value item;
      ok = readVariant(in, &item, depth + 1);
      if (ok) array.push_back(std::move(item));
    }
    ok = ok && in.exitContainer();
    if (ok) *value = Value(std::move(array));
  } else if (contents == "a{sv}") {
    Dictionary dictionary;
    // Uses the same depth as writeInner passes to writeEntries, so both directions reach the limit
    // at the same nesting.
    ok = readEntries(in, &dictionary, depth);
    if (ok) *value = Value(std::move(dictionary));
  }
  return ok && in.exitContainer();
}

}  // namespace

bool writeValue(MessageWriter& out, const Value& value) {
  return writeVariant(out, value, 0);
}

bool readValue(MessageReader& in, Value* value) {
  return readVariant(in, value, 0);
}

bool writeDictionary(MessageWriter& out, const Dictionary& dictionary) {
  // Starting at 0 puts the entries' values at 1, exactly as for a dictionary sent through
  // writeValue.
  return writeEntries(out, dictionary, 0);
}

bool readDictionary(MessageReader& in, Dictionary* dictionary) {
  // Reading into a local keeps the caller's dictionary intact when a later entry fails. On success
  // its former entries are replaced, not merged.
  Dictionary read;
  if (!readEntries(in, &read, 0)) return false;
  *dictionary = std::move(read);
  return true;
}

}  // namespace ostrel::platform
