/*
 * Builds JSON text by joining strings, with no value tree in between. Text passes through
 * jsonString, which makes it a quoted literal; arrays and objects then join pieces that are
 * already JSON, so a finished one can be handed on as a piece of a larger one. Every add overload
 * ends in addRaw, which appends to body_, and text() puts the braces round it. Raw pieces go in
 * unchecked, so their form rests on the caller.
 */
#include "tools/ostrelctl/Json.h"

#include <cstdio>

#include "ostrel/core/Utf8.h"

namespace ostrelctl {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = ostrel::utf8SequenceLength(p, end);
      if (length == 0) {
        out += "\\ufffd";
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jsonArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ", ";
    out += elements[i];
  }
  return out + "]";
}

std::string jsonStringArray(const std::vector<std::string>& texts) {
  std::vector<std::string> elements;
  elements.reserve(texts.size());
  for (const auto& text : texts) elements.push_back(jsonString(text));
  return jsonArray(elements);
}

JsonObject& JsonObject::add(std::string_view key, const std::optional<std::string>& text) {
  return addRaw(key, text ? jsonString(*text) : "null");
}

JsonObject& JsonObject::add(std::string_view key, std::int64_t number) {
  return addRaw(key, std::to_string(number));
}

JsonObject& JsonObject::add(std::string_view key, bool flag) {
  return addRaw(key, flag ? "true" : "false");
}

JsonObject& JsonObject::addRaw(std::string_view key, const std::string& json) {
  // An empty body_ means no member yet, as each one adds at least its quoted key.
  if (!body_.empty()) body_ += ", ";
  body_ += jsonString(key) + ": " + json;
  return *this;
}

}  // namespace ostrelctl
