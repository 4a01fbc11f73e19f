// SPDX-License-Identifier: LGPL-2.1-or-later
// The property-list writer: values to XML text, and files written atomically.

#include "ostrel/core/PropertyList.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Base64.h"
#include "ostrel/core/CivilDate.h"
#include "ostrel/core/Guarded.h"
#include "ostrel/core/XmlText.h"

namespace ostrel {

namespace {

// Turns a tree of values into XML property-list text and saves that text to a file. Serializing
// runs a fresh TreeWriter: it opens the root, then loops over a stack of open containers, writing
// scalars in full and pushing a frame for a container that has children. The frame stack and the
// shared vector of sorted entries grow and shrink together, so a dictionary's entries leave the
// vector when its end tag is written. The first value without an XML form stops the walk, and the
// caller gets a message with its place instead of partial text. The file writer needs the complete
// text before it touches the path.
void appendReal(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "nan";
  } else if (std::isinf(number)) {
    // std::to_chars would write "inf" here, so the infinities are spelled out by hand, each with
    // an explicit sign.
    out += number > 0 ? "+infinity" : "-infinity";
  } else {
    char buffer[64];
    // Without a precision argument this gives the shortest digits that read back as the same
    // double, whatever the locale: 0.1 stays "0.1".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
  }
}

// Writes values without recursion: an explicit stack holds the open containers, and one shared vector holds the
// sorted entries of every open dictionary.
class TreeWriter {
 public:
  // Meant for one call per object: a failure returns at once and leaves `stack_`, `order_` and the
  // partial text in `out` as they are.
  bool write(const Value& root, std::string& out, std::string& error) {
    out_ = &out;
    error_ = &error;
    out += kPropertyListPrologue;
    if (!open(root)) return false;
    while (!stack_.empty()) {
      // This reference dies when open() pushes a frame, so the code below reads what it needs from
      // it before that call.
      Frame& frame = stack_.back();
      if (frame.next == frame.count) {
        const bool dictionary = frame.dictionary;
        // Drops this dictionary's entries and uncovers those of the enclosing one. For an array
        // the size is already `orderBegin`, so nothing changes.
        order_.resize(frame.orderBegin);
        // The frame goes before indent() runs, which puts the end tag at the depth of its start
        // tag.
        stack_.pop_back();
        indent();
        out += dictionary ? "</dict>\n" : "</array>\n";
        continue;
      }
      // Advanced before the child is written, so path() finds the current child at `next - 1`.
      const std::size_t index = frame.next++;
      indent();
      if (frame.dictionary) {
        const Dictionary::Entry& entry = *order_[frame.orderBegin + index];
        if (!checkKey(entry.key())) return false;
        out += "<key>";
        appendXmlEscaped(out, entry.key());
        out += "</key>\n";
        indent();
        if (!open(entry.value())) return false;
      } else {
        if (!open((*frame.container->arrayValue())[index])) return false;
      }
    }
    out += "</plist>\n";
    return true;
  }

 private:
  struct Frame {
    const Value* container;
    std::size_t next;
    std::size_t count;
    // The size of `order_` when the container was opened. An index, not a pointer, because
    // `order_` may reallocate while deeper dictionaries add entries.
    std::size_t orderBegin;
    bool dictionary;
  };

  void indent() { out_->append(stack_.size(), '\t'); }

  // "/users/3/name": where the value being written sits, as seen from the outermost `levels` containers.
  std::string path(std::size_t levels) const {
    std::string path;
    for (std::size_t i = 0; i < levels; ++i) {
      const Frame& frame = stack_[i];
      path += '/';
      if (frame.dictionary) {
        path += quoteForMessage(order_[frame.orderBegin + frame.next - 1]->key());
      } else {
        path += std::to_string(frame.next - 1);
      }
    }
    return path;
  }

  // Returns false in every case, so callers can return its result. With no levels the message
  // speaks of the root value; a null in a root array gives "value at /0: null has no XML form".
  bool fail(std::string reason, std::size_t levels) {
    const std::string where = path(levels);
    *error_ = (where.empty() ? "root value: " : "value at " + where + ": ") + reason;
    return false;
  }
  bool fail(std::string reason) { return fail(std::move(reason), stack_.size()); }

  // A faulty key is not quoted: the error names the dictionary that holds it.
  bool checkKey(std::string_view key) {
    const XmlTextCheck check = checkXmlText(key);
    // One level fewer than are open: the innermost part of the path would be the faulty key
    // itself.
    return check.fault == XmlTextCheck::Fault::None ||
           fail("a key holds " + describeXmlTextFault(check), stack_.size() - 1);
  }
  bool checkString(std::string_view text) {
    const XmlTextCheck check = checkXmlText(text);
    return check.fault == XmlTextCheck::Fault::None || fail("the string holds " + describeXmlTextFault(check));
  }

  // Writes a scalar, or opens a container (an empty one is written whole).
  bool open(const Value& value) {
    std::string& out = *out_;
    switch (value.kind()) {
      case Value::Kind::Null:
        return fail("null has no XML form");
      case Value::Kind::String:
        if (!checkString(*value.stringValue())) return false;
        out += "<string>";
        appendXmlEscaped(out, *value.stringValue());
        out += "</string>\n";
        return true;
      case Value::Kind::Integer: {
        char buffer[32];
        // Integers above INT64_MAX have no signed value, so they must take the unsigned branch;
        // dereferencing integerValue() for them would read an empty optional.
        const auto result = value.isUnsignedInteger()
                                ? std::to_chars(buffer, buffer + sizeof buffer, *value.unsignedValue())
                                : std::to_chars(buffer, buffer + sizeof buffer, *value.integerValue());
        out += "<integer>";
        out.append(buffer, result.ptr);
        out += "</integer>\n";
        return true;
      }
      case Value::Kind::Real:
        out += "<real>";
        appendReal(out, *value.realValue());
        out += "</real>\n";
        return true;
      case Value::Kind::Boolean:
        out += *value.booleanValue() ? "<true/>\n" : "<false/>\n";
        return true;
      case Value::Kind::Date:
        out += "<date>";
        appendIsoDate(out, *value.dateValue());
        out += "</date>\n";
        return true;
      case Value::Kind::Data:
        out += "<data>";
        appendBase64(out, *value.dataValue());
        out += "</data>\n";
        return true;
      case Value::Kind::Array: {
        const Array& array = *value.arrayValue();
        // An empty container counts as a level, as it does for the reader.
        if (stack_.size() == kPropertyListMaxDepth) return tooDeep();
        if (array.empty()) {
          out += "<array/>\n";
          return true;
        }
        out += "<array>\n";
        // The frame points at `value` inside the caller's tree, which must stay unchanged until
        // write() returns.
        stack_.push_back({&value, 0, array.size(), order_.size(), false});
        return true;
      }
      case Value::Kind::Dictionary: {
        const Dictionary& dictionary = *value.dictionaryValue();
        if (stack_.size() == kPropertyListMaxDepth) return tooDeep();
        if (dictionary.empty()) {
          out += "<dict/>\n";
          return true;
        }
        out += "<dict>\n";
        const std::size_t begin = order_.size();
        for (const Dictionary::Entry& entry : dictionary) order_.push_back(&entry);
        // Sorts just the tail added here; the entries before `begin` belong to dictionaries still
        // being written. Byte order makes the text independent of insertion order, with "B" before
        // "a".
        std::sort(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.end(),
                  [](const Dictionary::Entry* a, const Dictionary::Entry* b) { return a->key() < b->key(); });
        stack_.push_back({&value, 0, dictionary.size(), begin, true});
        return true;
      }
    }
    return fail("value of unknown kind");
  }

  bool tooDeep() { return fail("nesting deeper than " + std::to_string(kPropertyListMaxDepth) + " levels"); }

  std::string* out_ = nullptr;
  std::string* error_ = nullptr;
  std::vector<Frame> stack_;
  std::vector<const Dictionary::Entry*> order_;
};

}  // namespace

std::optional<std::string> serializePropertyList(const Value& value, std::string* error) {
  return guarded(error, [&]() -> std::optional<std::string> {
    std::string out;
    std::string problem;
    if (!TreeWriter().write(value, out, problem)) {
      if (error) *error = std::move(problem);
      return std::nullopt;
    }
    return out;
  });
}

bool writePropertyListFile(const std::string& path, const Value& value, unsigned mode, std::string* error) {
  return guarded(error, [&]() -> bool {
    std::string problem;
    // The message is collected apart from the caller's, so the path can be put in front of it.
    const std::optional<std::string> text = serializePropertyList(value, &problem);
    if (!text) {
      if (error) *error = path + ": " + problem;
      return false;
    }
    AtomicWriteOptions options;
    options.mode = mode;
    if (!writeFileAtomically(path, *text, options, &problem)) {
      if (error) *error = path + ": " + problem;
      return false;
    }
    return true;
  });
}

}  // namespace ostrel
