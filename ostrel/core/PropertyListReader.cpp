// SPDX-License-Identifier: LGPL-2.1-or-later
// The property-list reader: the direct pass for the common form, and expat for every other document and every
// refusal; both hand elements and text to one builder of values.

#include "ostrel/core/PropertyListReader.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "ostrel/core/Base64.h"
#include "ostrel/core/CivilDate.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Guarded.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/core/XmlText.h"

namespace ostrel {

namespace {

using namespace std::string_view_literals;

// Pieces handed to the parser: small enough that its buffer stays small, large enough that per-call costs vanish.
constexpr std::size_t kPiece = 64 * 1024;

// ---------------------------------------------------------------------------------------------
// Scalars

// Optional sign, then decimal digits or 0x and hexadecimal digits; [-2^63, 2^64 - 1].
bool parseInteger(std::string_view text, Value& out) {
  text = trimXmlSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (!negative) {
    out = Value(magnitude);
    return true;
  }
  if (magnitude > std::uint64_t{1} << 63) return false;
  // -2^63 has no positive counterpart in int64_t, so it is negated in unsigned arithmetic.
  out = Value(static_cast<std::int64_t>(~magnitude + 1));
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view lowerCase) noexcept {
  return std::equal(a.begin(), a.end(), lowerCase.begin(), lowerCase.end(),
                    [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y; });
}

// Decimal and exponent forms, "nan", and infinity as "inf" or "infinity", optionally signed, in any case.
bool parseReal(std::string_view text, double& out) {
  text = trimXmlSpace(text);
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsIgnoringCase(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return false;
  out = negative ? -value : value;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Elements

enum class Tag : std::uint8_t { Unknown, Plist, Dict, Key, Array, String, Integer, Real, True, False, Date, Data };

// Names are compared inline: there are few, they are short, and this runs once for every element.
bool nameIs(const char* name, std::string_view candidate) noexcept {
  for (const char c : candidate) {
    if (*name++ != c) return false;
  }
  return *name == '\0';
}

Tag tagOf(const char* name) noexcept {
  switch (name[0]) {
    case 'a':
      return nameIs(name, "array") ? Tag::Array : Tag::Unknown;
    case 'd':
      if (name[1] == 'i') return nameIs(name, "dict") ? Tag::Dict : Tag::Unknown;
      return nameIs(name, "data") ? Tag::Data : nameIs(name, "date") ? Tag::Date : Tag::Unknown;
    case 'f':
      return nameIs(name, "false") ? Tag::False : Tag::Unknown;
    case 'i':
      return nameIs(name, "integer") ? Tag::Integer : Tag::Unknown;
    case 'k':
      return nameIs(name, "key") ? Tag::Key : Tag::Unknown;
    case 'p':
      return nameIs(name, "plist") ? Tag::Plist : Tag::Unknown;
    case 'r':
      return nameIs(name, "real") ? Tag::Real : Tag::Unknown;
    case 's':
      return nameIs(name, "string") ? Tag::String : Tag::Unknown;
    case 't':
      return nameIs(name, "true") ? Tag::True : Tag::Unknown;
    default:
      return Tag::Unknown;
  }
}

const char* nameOf(Tag tag) noexcept {
  switch (tag) {
    case Tag::Plist:
      return "plist";
    case Tag::Dict:
      return "dict";
    case Tag::Key:
      return "key";
    case Tag::Array:
      return "array";
    case Tag::String:
      return "string";
    case Tag::Integer:
      return "integer";
    case Tag::Real:
      return "real";
    case Tag::True:
      return "true";
    case Tag::False:
      return "false";
    case Tag::Date:
      return "date";
    case Tag::Data:
      return "data";
    case Tag::Unknown:
      break;
  }
  return "?";
}

// Removes `prefix` from the front of `text` when it is there.
bool takePrefix(std::string_view& text, std::string_view prefix) noexcept {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool isReferenceChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '_' ||
         c == '.' || c == '-' || c == ':';
}

std::string refusedEntity(std::string_view name) {
  return "entity &" + quoteForMessage(name) + "; is not expanded (only XML's predefined entities are)";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values from elements and text

using Fault = PropertyListReader::Fault;

// Builds the value as elements start and end. Refusals name the line the parser is at (given one); the direct pass
// has none and gives up on any refusal, so its lines do not matter.
class PropertyListReader::Builder {
 public:
  explicit Builder(XML_Parser parser) noexcept : parser_(parser) {}

  void startElement(Tag tag, std::string_view name) {
    if (inLeaf_) {
      return fail(Fault::Form, here(), "element <" + quoteForMessage(name) + "> inside <" + nameOf(leafTag_) + ">");
    }
    if (depth_ == 0) {
      if (!sawRoot_) {
        sawRoot_ = true;
        // A bare value as the root element is taken as well as one inside <plist>.
        if (tag == Tag::Plist) {
          plistLine_ = here();
          return;
        }
        return startValue(tag, name, root_);
      }
      if (plistHasValue_) return fail(Fault::Form, here(), "more than one value in <plist>");
      plistHasValue_ = true;
      return startValue(tag, name, root_);
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.array != nullptr) {
      if (tag == Tag::Key) return fail(Fault::Form, here(), "<key> outside a dictionary");
      Array& array = *frame.array;
      array.push_back(Value());
      return startValue(tag, name, array[array.size() - 1]);
    }
    if (!frame.haveKey) {
      if (tag != Tag::Key) {
        return fail(Fault::Form, here(), "<" + quoteForMessage(name) + "> where <dict> needs a <key>");
      }
      return openLeaf(Tag::Key, nullptr);
    }
    if (tag == Tag::Key) return keyWithoutValue(frame);
    frame.haveKey = false;
    // A later duplicate key replaces the earlier value.
    Value& slot = frame.dictionary->set(std::move(frame.key), Value());
    return startValue(tag, name, slot);
  }

  void text(std::string_view piece) {
    if (inLeaf_) {
      text_.append(piece);
      return;
    }
    // Between elements only layout whitespace may stand.
    if (isAllXmlSpace(piece)) return;
    const char* where = depth_ == 0 ? "plist" : frames_[depth_ - 1].array != nullptr ? "array" : "dict";
    fail(Fault::Form, here(), std::string("text in <") + where + ">");
  }

  void endElement() {
    if (inLeaf_) {
      inLeaf_ = false;
      return finishLeaf();
    }
    if (depth_ > 0) {
      const Frame& frame = frames_[depth_ - 1];
      if (frame.dictionary != nullptr && frame.haveKey) return keyWithoutValue(frame);
      --depth_;
      return;
    }
    if (!plistHasValue_) fail(Fault::Form, plistLine_, "<plist> holds no value");
  }

  // Records the first refusal and stops the parser, so it reads no further.
  void fail(Fault fault, std::uint64_t line, std::string reason) noexcept {
    if (fault_ != Fault::None) return;
    fault_ = fault;
    line_ = line;
    try {
      reason_ = std::move(reason);
    } catch (...) {
      reason_.clear();
    }
    if (parser_ != nullptr) XML_StopParser(parser_, XML_FALSE);
  }

  // Runs work for the parser, which is C: nothing may be thrown back through it.
  template <typename Work>
  void guard(Work&& work) noexcept {
    if (fault_ != Fault::None) return;
    try {
      work();
    } catch (...) {
      fail(Fault::Resource, 0, "out of memory");
    }
  }

  [[nodiscard]] std::uint64_t here() const noexcept {
    return parser_ != nullptr ? XML_GetCurrentLineNumber(parser_) : 0;
  }
  [[nodiscard]] bool failed() const noexcept { return fault_ != Fault::None; }
  [[nodiscard]] bool sawRoot() const noexcept { return sawRoot_; }

 private:
  friend class PropertyListReader;

  struct Frame {
    Array* array;  // the container being filled: one of these two
    Dictionary* dictionary;
    bool haveKey;
    std::uint64_t keyLine;
    std::string key;
  };

  void startValue(Tag tag, std::string_view name, Value& slot) {
    switch (tag) {
      case Tag::Array:
      case Tag::Dict: {
        if (depth_ == kPropertyListMaxDepth) {
          return fail(Fault::Depth, here(), "nesting deeper than " + std::to_string(kPropertyListMaxDepth) + " levels");
        }
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.haveKey = false;
        if (tag == Tag::Array) {
          slot = Value(Array());
          frame.array = slot.arrayValue();
          frame.dictionary = nullptr;
        } else {
          slot = Value(Dictionary());
          frame.array = nullptr;
          frame.dictionary = slot.dictionaryValue();
        }
        return;
      }
      case Tag::Key:
        return fail(Fault::Form, here(), "<key> outside a dictionary");
      case Tag::Plist:
        return fail(Fault::Form, here(), "<plist> inside a value");
      case Tag::Unknown:
        return fail(Fault::Form, here(), "unknown element <" + quoteForMessage(name) + ">");
      default:
        return openLeaf(tag, &slot);
    }
  }

  void openLeaf(Tag tag, Value* slot) {
    inLeaf_ = true;
    leafTag_ = tag;
    leafSlot_ = slot;
    leafLine_ = here();
    text_.clear();
  }

  void keyWithoutValue(const Frame& frame) {
    fail(Fault::Form, frame.keyLine, "key \"" + quoteForMessage(frame.key) + "\" has no value");
  }

  void finishLeaf() {
    if (leafTag_ == Tag::Key) {
      Frame& frame = frames_[depth_ - 1];
      frame.key.assign(text_);
      frame.haveKey = true;
      frame.keyLine = leafLine_;
      return;
    }
    Value& slot = *leafSlot_;
    switch (leafTag_) {
      case Tag::String:
        slot = Value(std::string(text_));
        return;
      case Tag::True:
      case Tag::False:
        if (!isAllXmlSpace(text_)) {
          return fail(Fault::Form, leafLine_, std::string("<") + nameOf(leafTag_) + "> is not empty");
        }
        slot = Value(leafTag_ == Tag::True);
        return;
      case Tag::Integer:
        if (!parseInteger(text_, slot)) {
          return fail(Fault::Scalar, leafLine_,
                      "invalid or out-of-range integer \"" + quoteForMessage(trimXmlSpace(text_)) + "\"");
        }
        return;
      case Tag::Real: {
        double number;
        if (!parseReal(text_, number)) {
          return fail(Fault::Scalar, leafLine_,
                      "invalid or out-of-range real \"" + quoteForMessage(trimXmlSpace(text_)) + "\"");
        }
        slot = Value(number);
        return;
      }
      case Tag::Date: {
        Date date;
        if (!parseIsoDate(trimXmlSpace(text_), date)) {
          return fail(Fault::Scalar, leafLine_,
                      "invalid date \"" + quoteForMessage(trimXmlSpace(text_)) + "\" (YYYY-MM-DDTHH:MM:SSZ)");
        }
        slot = Value(date);
        return;
      }
      case Tag::Data: {
        Data bytes;
        if (!decodeBase64(text_, bytes)) return fail(Fault::Scalar, leafLine_, "invalid base64 in <data>");
        slot = Value(std::move(bytes));
        return;
      }
      default:
        return;
    }
  }

  XML_Parser parser_;
  Value root_;
  std::vector<Frame> frames_;  // open containers; frames past depth_ are kept for reuse
  std::size_t depth_ = 0;
  bool sawRoot_ = false;
  bool plistHasValue_ = false;
  std::uint64_t plistLine_ = 0;

  bool inLeaf_ = false;
  Tag leafTag_ = Tag::Unknown;
  Value* leafSlot_ = nullptr;
  std::uint64_t leafLine_ = 0;
  std::string text_;

  Fault fault_ = Fault::None;
  std::uint64_t line_ = 0;
  std::string reason_;
};

namespace {

using Builder = PropertyListReader::Builder;

// ---------------------------------------------------------------------------------------------
// The parser's way

class ParserPass {
 public:
  ParserPass() : parser_(XML_ParserCreate("UTF-8")), builder_(parser_) {
    if (parser_ == nullptr) {
      builder_.fail(Fault::Resource, 0, "out of memory");
      return;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ParserPass::onStart, &ParserPass::onEnd);
    XML_SetCharacterDataHandler(parser_, &ParserPass::onText);
    XML_SetXmlDeclHandler(parser_, &ParserPass::onDeclaration);
    XML_SetDoctypeDeclHandler(parser_, &ParserPass::onDoctypeStart, &ParserPass::onDoctypeEnd);
    // A default handler turns off the expansion of entities the internal subset declares: references to them, and
    // to undeclared ones where a DOCTYPE names an external subset, then reach the skipped-entity handler.
    XML_SetDefaultHandler(parser_, &ParserPass::onOther);
    XML_SetSkippedEntityHandler(parser_, &ParserPass::onSkippedEntity);
    XML_SetExternalEntityRefHandler(parser_, &ParserPass::onExternalEntity);
  }
  ~ParserPass() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  ParserPass(const ParserPass&) = delete;
  ParserPass& operator=(const ParserPass&) = delete;

  Builder& builder() noexcept { return builder_; }

  // Room for the next `size` bytes, to be filled and handed to parse(); null when memory runs out.
  char* buffer(std::size_t size) noexcept {
    if (builder_.failed()) return nullptr;
    void* room = XML_GetBuffer(parser_, static_cast<int>(size));
    if (room == nullptr) builder_.fail(Fault::Resource, 0, "out of memory");
    pending_ = static_cast<char*>(room);
    return pending_;
  }

  // Parses `size` bytes written to buffer(); false once the document is refused.
  bool parse(std::size_t size, bool last) noexcept {
    if (builder_.failed()) return false;
    if (!sniffed_ && !sniff(pending_, size, last)) return false;
    // An empty piece goes without a buffer, which the parser may not have made yet.
    const XML_Status status =
        size == 0 ? XML_Parse(parser_, nullptr, 0, last) : XML_ParseBuffer(parser_, static_cast<int>(size), last);
    if (status == XML_STATUS_ERROR && !builder_.failed()) takeParserError();
    return !builder_.failed();
  }

  bool feed(std::string_view bytes) noexcept {
    do {
      const std::size_t size = std::min(bytes.size(), kPiece);
      if (size > 0) {
        char* room = buffer(size);
        if (room == nullptr) return false;
        std::memcpy(room, bytes.data(), size);
      }
      bytes.remove_prefix(size);
      if (!parse(size, bytes.empty())) return false;
    } while (!bytes.empty());
    return true;
  }

 private:
  static ParserPass& of(void* data) noexcept { return *static_cast<ParserPass*>(data); }

  // Text in UTF-16 or UTF-32 shows in its first bytes: a byte order mark, or NULs beside the first '<'. The parser
  // would switch to it at a byte order mark; the reader takes UTF-8 only.
  bool sniff(const char* data, std::size_t size, bool last) {
    for (std::size_t i = 0; i < size && head_.size() < 4; ++i) head_ += data[i];
    if (head_.size() < 4 && !last) return true;
    sniffed_ = true;
    const std::string_view head(head_);
    if (head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE") || head.starts_with("<\0"sv) ||
        head.starts_with("\0<"sv) || head == "\0\0\xFE\xFF"sv || head == "\0\0\0<"sv) {
      builder_.fail(Fault::Encoding, 1, "UTF-16 and UTF-32 are not supported (UTF-8 only)");
      return false;
    }
    return true;
  }

  static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    ParserPass& pass = of(data);
    pass.builder_.guard([&] {
      if (attributes[0] != nullptr && !pass.checkAttributeReferences()) return;
      pass.builder_.startElement(tagOf(name), name);
    });
  }
  static void XMLCALL onEnd(void* data, const XML_Char*) {
    Builder& builder = of(data).builder_;
    builder.guard([&] { builder.endElement(); });
  }
  static void XMLCALL onText(void* data, const XML_Char* text, int length) {
    Builder& builder = of(data).builder_;
    builder.guard([&] { builder.text(std::string_view(text, static_cast<std::size_t>(length))); });
  }
  static void XMLCALL onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
    ParserPass& pass = of(data);
    pass.builder_.guard([&] { pass.declaration(version, encoding); });
  }
  static void XMLCALL onDoctypeStart(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    of(data).sawDoctype_ = true;
    of(data).inDoctype_ = true;
  }
  static void XMLCALL onDoctypeEnd(void* data) { of(data).inDoctype_ = false; }
  // Comments, processing instructions, declarations and layout outside the root: nothing to read.
  static void XMLCALL onOther(void*, const XML_Char*, int) {}
  static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int parameter) {
    Builder& builder = of(data).builder_;
    // A parameter entity the internal subset could not read changes no content; a general one would.
    if (parameter != 0) return;
    builder.guard([&] { builder.fail(Fault::Entity, builder.here(), refusedEntity(name)); });
  }
  static int XMLCALL onExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char* systemId,
                                      const XML_Char*) {
    Builder& builder = of(XML_GetUserData(parser)).builder_;
    builder.guard([&] {
      builder.fail(Fault::Entity, builder.here(),
                   "external entity \"" + quoteForMessage(systemId ? systemId : "") +
                       "\" is not expanded (only XML's predefined entities are)");
    });
    return XML_STATUS_ERROR;
  }

  void declaration(const char* version, const char* encoding) {
    // XML 1.0 takes any 1.x document as its own; other versions are not XML 1.0.
    const std::string_view number(version != nullptr ? version : "");
    if (number.size() < 3 || number.substr(0, 2) != "1." ||
        !std::all_of(number.begin() + 2, number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return builder_.fail(Fault::NotWellFormed, builder_.here(),
                           "XML version \"" + quoteForMessage(number) + "\" is not 1.x");
    }
    if (encoding != nullptr && !equalsIgnoringCase(encoding, "utf-8")) {
      builder_.fail(Fault::Encoding, builder_.here(),
                    "encoding \"" + quoteForMessage(encoding) + "\" is not supported (UTF-8 only)");
    }
  }

  // The parser expands entities in attribute values without telling; the start tag's own bytes show them. Nothing
  // reads attributes, but an entity is refused wherever it is used.
  bool checkAttributeReferences() {
    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(parser_, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser_);
    if (context == nullptr || count <= 0 || offset < 0 || offset + count > size) return true;
    const std::string_view tag(context + offset, static_cast<std::size_t>(count));
    for (std::size_t amp = tag.find('&'); amp != std::string_view::npos; amp = tag.find('&', amp + 1)) {
      const std::size_t semicolon = tag.find(';', amp);
      if (semicolon == std::string_view::npos) break;
      const std::string_view name = tag.substr(amp + 1, semicolon - amp - 1);
      if (!name.empty() && name[0] != '#' && resolveXmlReference(name) == 0) {
        builder_.fail(Fault::Entity, builder_.here(), refusedEntity(name));
        return false;
      }
    }
    return true;
  }

  // The parser's own refusals, said in the reader's words where the bytes show what is wrong.
  void takeParserError() {
    const XML_Error code = XML_GetErrorCode(parser_);
    const std::uint64_t line = XML_GetCurrentLineNumber(parser_);
    int offset = 0, size = 0;
    const char* context = XML_GetInputContext(parser_, &offset, &size);
    std::string_view before, at;
    if (context != nullptr && offset >= 0 && offset <= size) {
      before = std::string_view(context, static_cast<std::size_t>(offset));
      at = std::string_view(context + offset, static_cast<std::size_t>(size - offset));
    }
    // Whether `before` reaches back to the start of the document.
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    const bool fromStart = index >= 0 && static_cast<XML_Index>(offset) == index;
    const bool sawRoot = builder_.sawRoot();
    auto textBeforeRoot = [&] {
      if (sawRoot) return false;
      const std::size_t close = before.rfind('>');
      if (close == std::string_view::npos && !fromStart) return false;
      std::string_view piece = before.substr(close == std::string_view::npos ? 0 : close + 1);
      if (piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
      piece = trimXmlSpace(piece);
      return !piece.empty() && piece[0] != '<';
    };
    std::string reason;
    Fault fault = Fault::NotWellFormed;
    switch (code) {
      case XML_ERROR_NO_MEMORY:
        return builder_.fail(Fault::Resource, 0, "out of memory");
      case XML_ERROR_NO_ELEMENTS:
        reason = sawRoot ? "document ends inside an element" : "no root element";
        break;
      case XML_ERROR_INVALID_TOKEN:
      case XML_ERROR_PARTIAL_CHAR:
      case XML_ERROR_UNCLOSED_TOKEN:
        reason = textBeforeRoot() ? "text before the root element" : describeBadToken(code, before, at);
        break;
      case XML_ERROR_SYNTAX:
        if (textBeforeRoot()) {
          reason = "text before the root element";
        } else if (at.starts_with("<!DOCTYPE") && sawDoctype_ && !inDoctype_) {
          reason = "more than one DOCTYPE";
        } else if (at.starts_with("<![CDATA[") && !sawRoot) {
          reason = "CDATA section before the root element";
        } else if (inDoctype_ || (before.starts_with("<!DOCTYPE") && !sawDoctype_)) {
          reason = "malformed DOCTYPE";
        } else {
          reason = XML_ErrorString(code);
        }
        break;
      case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
        if (!at.starts_with("<")) {
          reason = "text after the root element";
        } else if (at.starts_with("<!DOCTYPE")) {
          reason = "DOCTYPE after the root element";
        } else if (at.starts_with("<![CDATA[")) {
          reason = "CDATA section after the root element";
        } else {
          reason = "more than one root element";
        }
        break;
      case XML_ERROR_MISPLACED_XML_PI:
        reason = "XML declaration after the start of the document";
        break;
      case XML_ERROR_XML_DECL:
        reason = "malformed XML declaration";
        break;
      case XML_ERROR_TAG_MISMATCH:
        reason = "end tag does not match the start tag";
        break;
      case XML_ERROR_BAD_CHAR_REF:
        reason = "character reference " + referenceAt(at) + " names no XML character";
        break;
      case XML_ERROR_UNDEFINED_ENTITY: {
        // At a reference in text, or at the start of the tag whose attribute holds it.
        const std::size_t amp = at.substr(0, at.find('>')).find('&');
        reason = "undefined entity" + (amp == std::string_view::npos ? "" : " " + referenceAt(at.substr(amp)));
        break;
      }
      case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
        fault = Fault::Entity;
        reason = "entities expand beyond the limit";
        break;
      default:
        reason = XML_ErrorString(code);
        break;
    }
    builder_.fail(fault, line, std::move(reason));
  }

  // "&name;" as it starts `at`.
  static std::string referenceAt(std::string_view at) {
    std::size_t end = 1;
    while (end < at.size() && end < 48 && isReferenceChar(at[end])) ++end;
    if (end < at.size() && at[end] == ';') ++end;
    return quoteForMessage(at.substr(0, end));
  }

  static std::string describeBadToken(XML_Error code, std::string_view before, std::string_view at) {
    if (!at.empty()) {
      const auto c = static_cast<unsigned char>(at[0]);
      if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
        const XmlTextCheck check = checkXmlText(at.substr(0, std::min<std::size_t>(at.size(), 4)));
        if (check.fault != XmlTextCheck::Fault::None && check.offset == 0) return describeXmlTextFault(check);
      }
    }
    // A reference the parser stopped inside: back over its name to the '&'.
    std::size_t name = before.size();
    while (name > 0 && before.size() - name < 48 && isReferenceChar(before[name - 1])) --name;
    if (name > 0 && before[name - 1] == '&') {
      return before.substr(name).starts_with("#") ? "malformed character reference"
                                                  : "'&' that starts no reference (write &amp;)";
    }
    const auto endsWith = [&](std::string_view suffix) {
      return before.size() >= suffix.size() && before.substr(before.size() - suffix.size()) == suffix;
    };
    if (at.starts_with(">") && endsWith("]]")) return "\"]]>\" in character data (write ]]&gt;)";
    const std::size_t comment = before.rfind("<!--");
    if (comment != std::string_view::npos && before.find("-->", comment) == std::string_view::npos && endsWith("--")) {
      return "\"--\" inside a comment";
    }
    const std::size_t open = before.rfind('<');
    const bool inTag = open != std::string_view::npos && before.find('>', open) == std::string_view::npos;
    if (at.starts_with("<")) {
      // Inside a start tag, after an odd number of quotes: in an attribute value.
      const std::string_view tag = inTag ? before.substr(open) : std::string_view();
      const auto quotes = std::count(tag.begin(), tag.end(), '"') + std::count(tag.begin(), tag.end(), '\'');
      return quotes % 2 == 1 ? "'<' in an attribute value" : "'<' that starts no markup (write &lt;)";
    }
    if (inTag && open + 1 < before.size() && std::isalpha(static_cast<unsigned char>(before[open + 1])) != 0) {
      return before.substr(open).find_first_of(" \t\n\r") != std::string_view::npos ? "malformed attribute"
                                                                                    : "malformed start tag";
    }
    return XML_ErrorString(code);
  }

  XML_Parser parser_;
  Builder builder_;
  char* pending_ = nullptr;  // where buffer() put the next piece
  std::string head_;         // the document's first bytes, for the encoding check
  bool sniffed_ = false;
  bool sawDoctype_ = false;
  bool inDoctype_ = false;
};

// ---------------------------------------------------------------------------------------------
// The direct way

// Reads documents made of what the writer and tools like it produce: an optional byte order mark, the declaration
// <?xml version="1.0"?> with encoding="UTF-8" and standalone optional, a DOCTYPE plist with a public or system
// literal and no internal subset, comments and layout whitespace between elements, the property-list elements
// without attributes (bar <plist version="1.0">), text with XML's predefined entities and character references,
// LF line ends. Whatever else it meets, every refusal included, makes it give up; the parser then decides. So what
// it accepts, the parser accepts too, and reads the same.
class DirectPass {
 public:
  static constexpr std::size_t kGiveUp = static_cast<std::size_t>(-1);

  DirectPass() noexcept : builder_(nullptr) {}

  Builder& builder() noexcept { return builder_; }

  // Reads the whole pieces of markup and text in `window`, the document's bytes from where the last call stopped;
  // `last` when the document ends with them. Returns how many bytes were read (the rest must come again, with more
  // after it) or kGiveUp.
  std::size_t run(std::string_view window, bool last) {
    const char* const begin = window.data();
    const char* const end = begin + window.size();
    const char* p = begin;
    for (;;) {
      if (mode_ == Mode::Text) {
        const char* stop = text(p, end, last);
        if (stop == nullptr) return kGiveUp;
        p = stop;
        if (p == end || *p != '<') return consumed(p, begin);
      } else {
        const char* const layout = p;
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\t')) ++p;
        // The declaration comes first or not at all.
        if (p != layout && (mode_ == Mode::Start || mode_ == Mode::AfterMark)) mode_ = Mode::Prolog;
        if (p == end) {
          if (!last) return consumed(p, begin);
          return mode_ == Mode::Epilog ? consumed(p, begin) : kGiveUp;
        }
        if (*p != '<') {
          if (mode_ != Mode::Start ||
              !std::string_view(p, static_cast<std::size_t>(end - p)).starts_with("\xEF\xBB\xBF")) {
            return kGiveUp;
          }
          if (p != begin) return kGiveUp;
          p += 3;
          mode_ = Mode::AfterMark;
          continue;
        }
      }
      // At '<': one whole piece of markup, or stop before it until more comes.
      const std::size_t length = markup({p, static_cast<std::size_t>(end - p)});
      if (length == kGiveUp) return kGiveUp;
      if (length == 0) return last ? kGiveUp : consumed(p, begin);
      p += length;
    }
  }

  bool finished() const noexcept { return mode_ == Mode::Epilog && !builder_.failed(); }

 private:
  enum class Mode : std::uint8_t {
    Start,      // nothing read yet
    AfterMark,  // the byte order mark read
    Prolog,     // after the declaration
    Doctype,    // after the DOCTYPE
    Content,    // in a container or <plist>, between elements
    Text,       // in a leaf element
    Epilog,     // after the root element
  };

  static std::size_t consumed(const char* p, const char* begin) noexcept { return static_cast<std::size_t>(p - begin); }

  // Leaf text from `p`: returns where it stopped (at '<', or at the end or before a piece cut by it), or null to
  // give up.
  const char* text(const char* p, const char* end, bool last) {
    const char* run = p;
    auto flush = [&](const char* to) {
      if (to > run) builder_.text({run, static_cast<std::size_t>(to - run)});
    };
    while (p < end) {
#if defined(__SSE2__)
      // Sixteen bytes at a time while none needs a closer look: no '<', '&', ']' or CR, nothing below 0x20 but tab
      // and LF, nothing from 0x80 up (as signed bytes those are below 0x20 too).
      if (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i layout =
            _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
        const __m128i special = _mm_or_si128(_mm_andnot_si128(layout, _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20))),
                                             _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('<')),
                                                                       _mm_cmpeq_epi8(chunk, _mm_set1_epi8('&'))),
                                                          _mm_cmpeq_epi8(chunk, _mm_set1_epi8(']'))));
        const int mask = _mm_movemask_epi8(special);
        if (mask == 0) {
          p += 16;
          continue;
        }
        p += __builtin_ctz(static_cast<unsigned>(mask));
      }
#endif
      const auto c = static_cast<unsigned char>(*p);
      if (c == '<') break;
      if (c >= 0x80) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        const std::size_t length = utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
        if (length == 0) {
          // A sequence cut by the end of the window may be whole with the next piece.
          if (!last && end - p < 4) break;
          return nullptr;
        }
        if (c == 0xef && u[1] == 0xbf && (u[2] == 0xbe || u[2] == 0xbf)) return nullptr;
        p += length;
      } else if (c == '&') {
        const char* semicolon = static_cast<const char*>(
            std::memchr(p, ';', static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - p, 16))));
        if (semicolon == nullptr) {
          if (!last && end - p < 16) break;
          return nullptr;
        }
        const char32_t resolved = resolveXmlReference({p + 1, static_cast<std::size_t>(semicolon - p - 1)});
        if (resolved == 0) return nullptr;
        flush(p);
        char encoded[4];
        builder_.text({encoded, static_cast<std::size_t>(encodeUtf8(resolved, encoded) - encoded)});
        p = semicolon + 1;
        run = p;
      } else if (c == ']') {
        // "]]>" may not stand in text.
        if (end - p < 3) {
          if (!last) break;
          return nullptr;
        }
        if (p[1] == ']' && p[2] == '>') return nullptr;
        ++p;
      } else if (c < 0x20 && c != '\t' && c != '\n') {
        return nullptr;
      } else {
        ++p;
      }
    }
    if (p == end && last) return nullptr;
    flush(p);
    return builder_.failed() ? nullptr : p;
  }

  // The piece of markup that starts `at` ('<'): returns its length once read, 0 when it is cut by the end of the
  // window, or kGiveUp.
  std::size_t markup(std::string_view at) {
    if (at.size() < 2) return 0;
    if (at[1] == '/') return endTag(at);
    if (at[1] == '!') {
      if (at.starts_with("<!--") || (at.size() < 4 && "<!--"sv.starts_with(at))) return comment(at);
      if (mode_ != Mode::Start && mode_ != Mode::AfterMark && mode_ != Mode::Prolog) return kGiveUp;
      return doctype(at);
    }
    if (at[1] == '?') {
      if (mode_ != Mode::Start && mode_ != Mode::AfterMark) return kGiveUp;
      return declaration(at);
    }
    if (mode_ == Mode::Text || mode_ == Mode::Epilog) return kGiveUp;
    return startTag(at);
  }

  std::size_t startTag(std::string_view at) {
    const std::size_t close = at.find('>');
    if (close == std::string_view::npos) return at.size() > kLongestTag ? kGiveUp : 0;
    std::string_view name = at.substr(1, close - 1);
    const bool empty = !name.empty() && name.back() == '/';
    if (empty) name.remove_suffix(1);
    if (name == "plist version=\"1.0\"") name = "plist";
    const Tag tag = tagOfName(name);
    // Unknown names, attributes and spaces are the parser's to judge.
    if (tag == Tag::Unknown) return kGiveUp;
    builder_.startElement(tag, name);
    if (builder_.failed()) return kGiveUp;
    if (empty) {
      builder_.endElement();
      if (builder_.failed()) return kGiveUp;
      afterEnd();
    } else {
      open_.push_back(tag);
      mode_ = isLeaf(tag) ? Mode::Text : Mode::Content;
    }
    return close + 1;
  }

  std::size_t endTag(std::string_view at) {
    const std::size_t close = at.find('>');
    if (close == std::string_view::npos) return at.size() > kLongestTag ? kGiveUp : 0;
    if (open_.empty() || at.substr(2, close - 2) != nameOf(open_.back())) return kGiveUp;
    builder_.endElement();
    if (builder_.failed()) return kGiveUp;
    open_.pop_back();
    afterEnd();
    return close + 1;
  }

  void afterEnd() noexcept {
    if (open_.empty()) {
      mode_ = Mode::Epilog;
    } else {
      mode_ = Mode::Content;
    }
  }

  // <!-- ... -->: no "--" inside, XML characters only.
  std::size_t comment(std::string_view at) {
    if (mode_ == Mode::Text) return kGiveUp;
    if (at.size() < 4) return 0;
    const std::size_t dashes = at.find("--", 4);
    if (dashes == std::string_view::npos || dashes + 2 >= at.size()) return at.size() > kLongestComment ? kGiveUp : 0;
    if (at[dashes + 2] != '>') return kGiveUp;
    if (checkXmlText(at.substr(4, dashes - 4)).fault != XmlTextCheck::Fault::None) return kGiveUp;
    if (mode_ == Mode::Start || mode_ == Mode::AfterMark) mode_ = Mode::Prolog;
    return dashes + 3;
  }

  // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>, encoding and standalone optional, at the very start.
  std::size_t declaration(std::string_view at) {
    const std::size_t close = at.find("?>");
    if (close == std::string_view::npos) return at.size() > kLongestTag ? kGiveUp : 0;
    std::string_view rest = at.substr(0, close);
    auto take = [&](std::string_view token) { return takePrefix(rest, token); };
    if (!take("<?xml version=\"1.0\"")) return kGiveUp;
    if (!take(" encoding=\"UTF-8\"")) take(" encoding=\"utf-8\"");
    if (!take(" standalone=\"yes\"")) take(" standalone=\"no\"");
    if (!rest.empty()) return kGiveUp;
    mode_ = Mode::Prolog;
    return close + 2;
  }

  // <!DOCTYPE plist>, <!DOCTYPE plist SYSTEM "s"> or <!DOCTYPE plist PUBLIC "p" "s">, before the root.
  std::size_t doctype(std::string_view at) {
    const std::size_t close = at.find('>');
    if (close == std::string_view::npos) return at.size() > kLongestTag ? kGiveUp : 0;
    std::string_view rest = at.substr(0, close);
    auto take = [&](std::string_view token) { return takePrefix(rest, token); };
    // A quoted literal of characters every XML parser takes in both kinds of literal.
    auto literal = [&] {
      if (!take(" \"")) return false;
      const std::size_t quote = rest.find('"');
      if (quote == std::string_view::npos) return false;
      const bool plain = std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(quote), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(" -./:()+,=?;!*@$_%").find(c) != std::string_view::npos;
      });
      rest.remove_prefix(quote + 1);
      return plain;
    };
    if (!take("<!DOCTYPE plist")) return kGiveUp;
    if (take(" PUBLIC")) {
      if (!literal() || !literal()) return kGiveUp;
    } else if (take(" SYSTEM")) {
      if (!literal()) return kGiveUp;
    }
    if (!rest.empty()) return kGiveUp;
    mode_ = Mode::Doctype;
    return close + 1;
  }

  static bool isLeaf(Tag tag) noexcept {
    return tag != Tag::Array && tag != Tag::Dict && tag != Tag::Plist;
  }

  static Tag tagOfName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 7) return Tag::Unknown;
    char buffer[8] = {};
    std::memcpy(buffer, name.data(), name.size());
    const Tag tag = tagOf(buffer);
    // A NUL in the name would end it early for tagOf.
    return name == nameOf(tag) ? tag : Tag::Unknown;
  }

  // Longer tags, declarations and comments than these, cut by the window's end, are left to the parser.
  static constexpr std::size_t kLongestTag = 512;
  static constexpr std::size_t kLongestComment = 64 * 1024;

  Builder builder_;
  Mode mode_ = Mode::Start;
  std::vector<Tag> open_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string PropertyListReader::error() const {
  if (fault_ == Fault::None) return {};
  if (line_ == 0) return reason_;
  return "line " + std::to_string(line_) + ": " + reason_;
}

bool PropertyListReader::takeResult(Builder& builder, bool direct) noexcept {
  readDirectly_ = direct;
  fault_ = builder.fault_;
  line_ = builder.line_;
  if (fault_ != Fault::None) {
    reason_.swap(builder.reason_);
    return false;
  }
  value_ = std::move(builder.root_);
  return true;
}

bool PropertyListReader::read(std::string_view text) noexcept {
  try {
    if (direct_) {
      DirectPass direct;
      if (direct.run(text, true) == text.size() && direct.finished()) return takeResult(direct.builder(), true);
    }
    ParserPass pass;
    const bool accepted = pass.feed(text);
    return takeResult(pass.builder(), false) && accepted;
  } catch (...) {
    fault_ = Fault::Resource;
    line_ = 0;
    reason_.clear();
    return false;
  }
}

bool PropertyListReader::readFile(int fd) noexcept {
  auto readSome = [fd](char* into, std::size_t size) {
    ssize_t n;
    do {
      n = ::read(fd, into, size);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  auto inputFailed = [this](int code) {
    fault_ = Fault::Input;
    line_ = 0;
    reason_ = std::strerror(code);
    return false;
  };
  try {
    struct stat st {};
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (direct_ && start >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      DirectPass direct;
      std::string window;
      std::size_t kept = 0;  // bytes of the window the direct pass has yet to read
      for (;;) {
        window.resize(kept + kPiece);
        const ssize_t n = readSome(window.data() + kept, kPiece);
        if (n < 0) return inputFailed(errno);
        window.resize(kept + static_cast<std::size_t>(n));
        const std::size_t used = direct.run(window, n == 0);
        if (used == DirectPass::kGiveUp) break;
        if (n == 0) {
          if (direct.finished()) return takeResult(direct.builder(), true);
          break;
        }
        window.erase(0, used);
        kept = window.size();
      }
      if (::lseek(fd, start, SEEK_SET) != start) return inputFailed(errno);
    }
    ParserPass pass;
    for (;;) {
      char* room = pass.buffer(kPiece);
      if (room == nullptr) return takeResult(pass.builder(), false);
      const ssize_t n = readSome(room, kPiece);
      if (n < 0) return inputFailed(errno);
      if (!pass.parse(static_cast<std::size_t>(n), n == 0) || n == 0) return takeResult(pass.builder(), false);
    }
  } catch (...) {
    fault_ = Fault::Resource;
    line_ = 0;
    reason_.clear();
    return false;
  }
}

std::optional<Value> parsePropertyList(std::string_view xml, std::string* error) {
  return guarded(error, [&]() -> std::optional<Value> {
    PropertyListReader reader;
    if (!reader.read(xml)) {
      if (error) *error = reader.error();
      return std::nullopt;
    }
    return reader.takeValue();
  });
}

std::optional<Value> readPropertyListFile(const std::string& path, std::string* error) {
  return guarded(error, [&]() -> std::optional<Value> {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    PropertyListReader reader;
    if (!fd || !reader.readFile(fd.get())) {
      if (error) *error = path + ": " + (fd ? reader.error() : std::string(std::strerror(errno)));
      return std::nullopt;
    }
    return reader.takeValue();
  });
}

}  // namespace ostrel
