#pragma once

// A small JSON writer for ostrelctl's --json output: string literals, objects whose keys keep
// the order they are added in, and arrays of values already in JSON form. The output is always
// valid JSON in UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelctl {

// A JSON string literal of `text`: quotes, backslashes and control characters escaped, valid
// UTF-8 passed through, and each byte that is not part of a well-formed UTF-8 sequence written
// as U+FFFD.
[[nodiscard]] std::string jsonString(std::string_view text);

// A JSON array of `elements`, each already in JSON form.
[[nodiscard]] std::string jsonArray(const std::vector<std::string>& elements);
// A JSON array of strings.
[[nodiscard]] std::string jsonStringArray(const std::vector<std::string>& texts);

// One JSON object, keys in the order they are added.
class JsonObject {
 public:
  // A string, or null for none.
  JsonObject& add(std::string_view key, const std::optional<std::string>& text);
  JsonObject& add(std::string_view key, const char* text) { return add(key, std::optional<std::string>(text)); }
  JsonObject& add(std::string_view key, std::int64_t number);
  JsonObject& add(std::string_view key, bool flag);
  // A value already in JSON form (an array or object made by these helpers).
  JsonObject& addRaw(std::string_view key, const std::string& json);
  // The object's JSON text.
  [[nodiscard]] std::string text() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

}  // namespace ostrelctl
