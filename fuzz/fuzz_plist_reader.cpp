// SPDX-License-Identifier: LGPL-2.1-or-later
// The XML property-list reader on arbitrary bytes. It never crashes or hangs and refuses with a one-line error; the
// direct pass and the parser read alike; it refuses every document an independent XML parser (libxml2) finds not
// well-formed, and refuses a document that parser accepts only by its own rules (entities, depth, elements,
// encoding, scalar texts), never as not well-formed; whatever it reads is written and read back to the same value
// and the same text.

#include <libxml/parser.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/PropertyList.h"
#include "ostrel/core/PropertyListReader.h"

namespace {

using Fault = ostrel::PropertyListReader::Fault;

// A real that is not a number compares unequal to itself, so such values are compared by their text alone.
bool holdsNaN(const ostrel::Value& root) {
  std::vector<const ostrel::Value*> pending{&root};
  while (!pending.empty()) {
    const ostrel::Value* value = pending.back();
    pending.pop_back();
    if (const auto real = value->realValue(); real && std::isnan(*real)) return true;
    if (const auto* array = value->arrayValue()) {
      for (const auto& item : *array) pending.push_back(&item);
    } else if (const auto* dictionary = value->dictionaryValue()) {
      for (const auto& entry : *dictionary) pending.push_back(&entry.value());
    }
  }
  return false;
}

bool sameValue(const ostrel::Value& a, const ostrel::Value& b) {
  if (holdsNaN(a) || holdsNaN(b)) return ostrel::serializePropertyList(a) == ostrel::serializePropertyList(b);
  return a == b;
}

[[noreturn]] void failWith(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Whether libxml2 finds the document well-formed: no network, no DTD loading, no entity substitution, nesting up to
// its large limit, and names of XML 1.0's fourth edition (the reader's parser keeps those character classes; the
// fifth edition opened names to more of Unicode). Its leniencies are closed here: it stops reading at a NUL byte
// after the root element (XML has no NUL character, and the reader takes only encodings without NUL bytes), it
// takes "<!DOCTYPE" without the space XML requires before the name, and it loosens XML 1.0's VersionNum
// ('1.' [0-9]+) to a digit, '.' and any digits.
bool wellFormedForLibxml2(std::string_view input) {
  if (input.find('\0') != std::string_view::npos) return false;
  // The prolog's comments, processing instructions and layout lead to the DOCTYPE, if there is one.
  for (std::size_t at = input.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0; at < input.size();) {
    const std::string_view rest = input.substr(at);
    if (std::string_view(" \t\r\n").find(rest[0]) != std::string_view::npos) {
      ++at;
    } else if (rest.substr(0, 4) == "<!--" || rest.substr(0, 2) == "<?") {
      const std::size_t close = rest.find(rest[1] == '!' ? "-->" : "?>");
      if (close == std::string_view::npos) break;
      at += close + 2;
    } else {
      if (rest.substr(0, 9) == "<!DOCTYPE" && rest.size() > 9 &&
          std::string_view(" \t\r\n").find(rest[9]) == std::string_view::npos) {
        return false;
      }
      break;
    }
  }
  // In that mode libxml2 takes version 1.0 alone; every 1.x document is XML 1.0 all the same, so it is handed a
  // copy that says 1.0.
  std::string text(input);
  const std::size_t start = text.rfind("<?xml", 3) <= 3 ? text.rfind("<?xml", 3) : std::string::npos;
  const std::size_t version = start == std::string::npos ? start : text.find("version", start);
  const std::size_t close = start == std::string::npos ? start : text.find("?>", start);
  if (version != std::string::npos && version < close) {
    const std::size_t quote = text.find_first_of("\"'", version);
    const std::size_t quoteEnd = quote == std::string::npos ? quote : text.find(text[quote], quote + 1);
    if (quoteEnd != std::string::npos && quoteEnd < close) {
      const std::string number = text.substr(quote + 1, quoteEnd - quote - 1);
      if (number.size() >= 3 && number.compare(0, 2, "1.") == 0 &&
          number.find_first_not_of("0123456789", 2) == std::string::npos) {
        text.replace(quote + 1, number.size(), "1.0");
      }
    }
  }
  xmlDocPtr document =
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_OLD10 | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) return false;
  bool versionOk = true;
  if (document->version != nullptr) {
    const std::string_view version(reinterpret_cast<const char*>(document->version));
    versionOk = version.size() >= 3 && version.substr(0, 2) == "1." &&
                version.find_first_not_of("0123456789", 2) == std::string_view::npos;
  }
  xmlFreeDoc(document);
  return versionOk;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ostrel::PropertyListReader reader;
  const bool accepted = reader.read(input);
  ostrel::PropertyListReader parserOnly(false);
  const bool parserAccepted = parserOnly.read(input);

  // The direct pass gives up on whatever it is not certain of, so both ways end alike.
  if (accepted != parserAccepted)
    failWith("the direct pass and the parser disagree", reader.error() + parserOnly.error());
  if (!accepted && reader.error() != parserOnly.error()) {
    failWith("the direct pass and the parser refuse differently", reader.error() + "\n" + parserOnly.error());
  }

  const bool wellFormed = wellFormedForLibxml2(input);
  if (!wellFormed && accepted) failWith("accepted a document that is not well-formed", std::string(input));
  if (!accepted) {
    const std::string error = reader.error();
    if (error.empty() || error.find('\n') != std::string::npos) failWith("refusal without a one-line error", error);
    // Out of memory and entities that expand too far are limits, not judgements of the document.
    if (wellFormed && reader.fault() == Fault::NotWellFormed) {
      failWith(("refused a well-formed document as not well-formed: " + error).c_str(), std::string(input));
    }
    return 0;
  }

  const ostrel::Value value = reader.takeValue();
  if (!sameValue(value, parserOnly.takeValue())) failWith("the direct pass and the parser read different values", "");
  // Everything the reader accepts is something the writer can carry.
  std::string error;
  const auto text = ostrel::serializePropertyList(value, &error);
  if (!text) failWith("a value that was read cannot be written", error);
  const auto again = ostrel::parsePropertyList(*text, &error);
  if (!again) failWith(("written text does not read back: " + error).c_str(), *text);
  if (!sameValue(*again, value)) failWith("value changed through writing and reading", *text);
  const auto textAgain = ostrel::serializePropertyList(*again);
  if (textAgain != text) failWith("text changed through reading and writing", *text);
  return 0;
}
