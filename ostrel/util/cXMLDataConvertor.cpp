#include "ostrel/util/cXMLDataConvertor.h"

#include <vector>

#include "ostrel/core/Log.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Utf8.h"

namespace ostrel {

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
    const std::string_view name = namePiece.substr(1);
    const std::size_t closingMark = name.size() + 2;  // "</" and the name
    if (valuePiece.size() < closingMark) continue;
    result.set(std::string(name), Value(valuePiece.substr(0, valuePiece.size() - closingMark)));
  }
  return result;
}

}  // namespace ostrel
