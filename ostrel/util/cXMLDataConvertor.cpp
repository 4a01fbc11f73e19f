// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/cXMLDataConvertor.h"

#include <vector>

#include "ostrel/core/Log.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Utf8.h"

namespace ostrel {

namespace {

// The pseudo-XML rule counts characters: a well-formed UTF-8 sequence, or else a single byte (no valid text holds
// one, so no value of a valid text depends on how it counts).
std::size_t characterLength(std::string_view text, std::size_t at) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  if (*p < 0x80) return 1;
  const std::size_t length = utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
  return length == 0 ? 1 : length;
}

std::size_t countCharacters(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += characterLength(text, at)) ++count;
  return count;
}

// The byte offset just past the first `count` characters of `text`, which must hold that many.
std::size_t offsetAfterCharacters(std::string_view text, std::size_t count) noexcept {
  std::size_t at = 0;
  for (; count > 0; --count) at += characterLength(text, at);
  return at;
}

}  // namespace

std::optional<std::string> XMLString(const Dictionary& dictionary) {
  std::optional<std::string> data = serializePropertyList(Value(dictionary));
  if (!data) {
    OSTREL_LOG_MESSAGE("VxPropertyListCreateXMLData returned nil.");
    return std::nullopt;
  }
  if (!isValidUtf8(*data)) {
    OSTREL_LOG_MESSAGE("VxStringCreateWithBytes returned nil");
    return std::nullopt;
  }
  return data;
}

std::optional<Dictionary> dictionaryFromXMLString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Strings hold UTF-8; bytes that are not UTF-8 have no external representation.
  if (!isValidUtf8(*text)) {
    OSTREL_LOG_MESSAGE("VxStringCreateExternalRepresentation returned nil.");
    return std::nullopt;
  }
  std::string error;
  std::optional<Value> parsed = parsePropertyList(*text, &error);
  if (!parsed) {
    OSTREL_LOG_MESSAGE(error);
    return std::nullopt;
  }
  if (Dictionary* dictionary = parsed->dictionaryValue()) return std::move(*dictionary);
  return std::nullopt;
}

std::string PseudoXMLStringForKeyAndValue(const std::string& name, const std::string& value) {
  std::string element;
  element.reserve(name.size() * 2 + value.size() + 5);
  element.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
  return element;
}

std::optional<Dictionary> MutableDictionaryFromPseudoXMLString(const std::string& text) {
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  for (;;) {
    const auto mark = rest.find('>');
    pieces.push_back(rest.substr(0, mark));
    if (mark == std::string_view::npos) break;
    rest.remove_prefix(mark + 1);
  }
  // Piece 0 is the outer opening mark, the last two the outer closing mark and what follows it.
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(pieces.size()) - 3;
  if (m < 2) return std::nullopt;

  Dictionary result;
  for (std::ptrdiff_t i = 1; i < m; i += 2) {
    const std::string_view namePiece = pieces[static_cast<std::size_t>(i)];
    const std::string_view valuePiece = pieces[static_cast<std::size_t>(i) + 1];
    if (namePiece.empty()) continue;
    const std::string_view name = namePiece.substr(characterLength(namePiece, 0));
    const std::size_t closingMark = countCharacters(name) + 2;  // "</" and the name
    const std::size_t valueLength = countCharacters(valuePiece);
    if (valueLength < closingMark) continue;
    const std::string_view value = valuePiece.substr(0, offsetAfterCharacters(valuePiece, valueLength - closingMark));
    result.set(std::string(name), Value(value));
  }
  return result;
}

}  // namespace ostrel
