#include "ostrel/core/PropertyList.h"

#include <pugixml.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Utf8.h"

namespace ostrel {

namespace {

constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

// A reason for refusing a document, and the byte offset it concerns (kNoOffset when none).
struct Failure {
  std::size_t offset = kNoOffset;
  std::string reason;
};

bool isXmlSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAllXmlSpace(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), isXmlSpace);
}

std::string_view trimXmlSpace(std::string_view text) noexcept {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Quotes a piece of the document inside a one-line error text: control characters become '?', and long pieces are
// cut at a character boundary.
std::string forMessage(std::string_view text) {
  constexpr std::size_t kLongest = 40;
  std::string out;
  std::size_t end = text.size();
  if (end > kLongest) {
    end = kLongest;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  }
  for (std::size_t i = 0; i < end; ++i) out += static_cast<unsigned char>(text[i]) < 0x20 ? '?' : text[i];
  if (end < text.size()) out += "...";
  return out;
}

std::string hexCode(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Characters XML 1.0 can carry

enum class TextFault : std::uint8_t { None, BadUtf8, Control, NonCharacter };

struct TextCheck {
  TextFault fault = TextFault::None;
  std::size_t offset = 0;
  char32_t character = 0;
};

// Well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF) of XML 1.0 characters: no C0 control
// other than tab, LF and CR, no U+FFFE or U+FFFF.
TextCheck checkXmlText(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = begin + text.size();
#if defined(__SSE2__)
  const __m128i spaces = _mm_set1_epi8(0x20);
  const __m128i tabs = _mm_set1_epi8('\t'), lineFeeds = _mm_set1_epi8('\n'), returns = _mm_set1_epi8('\r');
#else
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
#endif
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time, layout whitespace included: the bulk of any property list. As signed bytes,
    // everything from 0x80 up is below 0x20 too.
    if (end - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i layout = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, tabs), _mm_cmpeq_epi8(chunk, lineFeeds)),
                                          _mm_cmpeq_epi8(chunk, returns));
      if (_mm_movemask_epi8(_mm_andnot_si128(layout, _mm_cmplt_epi8(chunk, spaces))) == 0) {
        p += 16;
        continue;
      }
    }
#else
    // Eight printable ASCII bytes at a time (no high bit, nothing below 0x20).
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (((chunk | ((chunk - kSpaces) & ~chunk)) & kHigh) == 0) {
        p += 8;
        continue;
      }
    }
#endif
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return {TextFault::Control, static_cast<std::size_t>(p - begin), c};
      }
      ++p;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p, end);
    if (length == 0) return {TextFault::BadUtf8, static_cast<std::size_t>(p - begin), 0};
    if (c == 0xef && p[1] == 0xbf && (p[2] == 0xbe || p[2] == 0xbf)) {
      return {TextFault::NonCharacter, static_cast<std::size_t>(p - begin), p[2] == 0xbe ? U'\uFFFE' : U'\uFFFF'};
    }
    p += length;
  }
  return {};
}

std::string describeFault(const TextCheck& check) {
  switch (check.fault) {
    case TextFault::BadUtf8:
      return "invalid UTF-8";
    case TextFault::Control:
      return "control character " + hexCode(check.character) + ", which XML 1.0 cannot carry";
    case TextFault::NonCharacter:
      return hexCode(check.character) + ", which XML 1.0 cannot carry";
    case TextFault::None:
      break;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The outline scan: a cheap pass over the markup that runs before the XML parser

// Elements may nest this deep: the containers, <plist> above them and a leaf element below.
constexpr std::size_t kMaxElementDepth = kPropertyListMaxDepth + 2;

struct Outline {
  // A comment, processing instruction or CDATA section inside an element: text may then be split into pieces, some
  // of them only whitespace, and every piece must be kept.
  bool splitText = false;
};

// The position of `needle` in [from, end), or end.
const char* findText(const char* from, const char* end, std::string_view needle) noexcept {
  const std::string_view haystack(from, static_cast<std::size_t>(end - from));
  const std::size_t at = haystack.find(needle);
  return at == std::string_view::npos ? end : from + at;
}

// The position just past `needle` in [from, end), or end.
const char* skipPast(const char* from, const char* end, std::string_view needle) noexcept {
  const char* found = findText(from, end, needle);
  return found == end ? end : found + needle.size();
}

bool startsWith(const char* p, const char* end, std::string_view prefix) noexcept {
  return static_cast<std::size_t>(end - p) >= prefix.size() && std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// `p` is just past "<!" of a DOCTYPE (or another declaration); returns the position after its closing '>'. The
// internal subset is skipped, quoted literals, comments and processing instructions included.
const char* skipDeclaration(const char* p, const char* end) noexcept {
  int brackets = 0;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '"' || c == '\'') {
      p = static_cast<const char*>(std::memchr(p + 1, c, static_cast<std::size_t>(end - p - 1)));
      if (p == nullptr) return end;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '<' && startsWith(p, end, "<!--")) {
      p = skipPast(p + 4, end, "-->") - 1;
    } else if (c == '<' && startsWith(p, end, "<?")) {
      p = skipPast(p + 2, end, "?>") - 1;
    } else if (c == '>' && brackets <= 0) {
      return p + 1;
    }
  }
  return end;
}

// The declaration may name an encoding; the reader takes UTF-8 only, and says so rather than misreading the text.
bool checkDeclaredEncoding(std::string_view text, Failure& failure) {
  if (text.size() < 6 || text.substr(0, 5) != "<?xml" || !isXmlSpace(text[5])) return true;
  const std::size_t close = text.find("?>");
  if (close == std::string_view::npos) return true;  // the parser reports it
  const std::string_view declaration = text.substr(0, close);
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return true;
  at += 8;
  while (at < declaration.size() && (isXmlSpace(declaration[at]) || declaration[at] == '=')) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return true;
  const std::size_t valueEnd = declaration.find(declaration[at], at + 1);
  if (valueEnd == std::string_view::npos) return true;
  const std::string_view name = declaration.substr(at + 1, valueEnd - at - 1);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (std::equal(name.begin(), name.end(), std::string_view("utf-8").begin(), std::string_view("utf-8").end(),
                 [&](char a, char b) { return lower(a) == b; })) {
    return true;
  }
  failure = {at, "encoding \"" + forMessage(name) + "\" is not supported (UTF-8 only)"};
  return false;
}

// Finds what the XML parser would let through or pay dearly for: nesting deeper than the reader accepts (refused
// here, before a tree of a million levels is built), and what the parser skips silently: text outside the root
// element, a second root element, a late XML declaration or DOCTYPE, '<' in an attribute value. Exact on well-formed
// XML; on malformed XML it stops and leaves the report to the parser.
bool scanOutline(std::string_view text, Outline& outline, Failure& failure) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  std::size_t depth = 0;
  bool sawRoot = false, sawDoctype = false;
  while (p < end) {
    if (depth == 0) {
      while (p < end && isXmlSpace(*p)) ++p;
      if (p == end) break;
      if (*p != '<') {
        failure = {static_cast<std::size_t>(p - begin),
                   sawRoot ? "text after the root element" : "text before the root element"};
        return false;
      }
    } else {
      p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
    }
    const char* q = p + 1;
    if (q == end) break;
    if (*q == '/') {
      if (depth == 0) break;
      --depth;
      p = static_cast<const char*>(std::memchr(q, '>', static_cast<std::size_t>(end - q)));
      if (p == nullptr) break;
      ++p;
      continue;
    }
    if (*q == '?' || *q == '!') {
      if (*q == '?') {
        if (p != begin && startsWith(q, end, "?xml") && q + 4 < end && (isXmlSpace(q[4]) || q[4] == '?')) {
          failure = {static_cast<std::size_t>(p - begin), "XML declaration after the start of the document"};
          return false;
        }
        p = skipPast(q, end, "?>");
      } else if (startsWith(q, end, "!--")) {
        p = skipPast(q + 3, end, "-->");
      } else if (startsWith(q, end, "![CDATA[")) {
        p = skipPast(q + 8, end, "]]>");
      } else {
        if (depth == 0 && (sawRoot || sawDoctype)) {
          failure = {static_cast<std::size_t>(p - begin),
                     sawRoot ? "DOCTYPE after the root element" : "more than one DOCTYPE"};
          return false;
        }
        sawDoctype = true;
        p = skipDeclaration(q + 1, end);
        continue;
      }
      if (depth > 0) outline.splitText = true;
      continue;
    }
    if (depth == 0 && sawRoot) {
      failure = {static_cast<std::size_t>(p - begin), "more than one root element"};
      return false;
    }
    const char* r = q;
    for (char quote = 0; r < end; ++r) {
      if (quote != 0) {
        if (*r == quote) quote = 0;
        if (*r == '<') {
          failure = {static_cast<std::size_t>(r - begin), "'<' in an attribute value"};
          return false;
        }
      } else if (*r == '"' || *r == '\'') {
        quote = *r;
      } else if (*r == '>') {
        break;
      }
    }
    if (r == end) break;
    if (depth == 0) sawRoot = true;
    if (r[-1] != '/' && ++depth > kMaxElementDepth) {
      failure = {static_cast<std::size_t>(p - begin),
                 "nesting deeper than " + std::to_string(kPropertyListMaxDepth) + " levels"};
      return false;
    }
    p = r + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Scalars

bool isXmlChar(std::uint32_t c) noexcept {
  return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
         (c >= 0x10000 && c <= 0x10ffff);
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Appends character data with its references resolved: XML's five predefined entities and character references
// to XML characters. Any other entity is refused rather than left literal, since a DOCTYPE may declare it but the
// reader never expands declarations.
bool appendResolved(std::string& out, std::string_view text, std::string& problem) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
    std::size_t length = 0;
    while (length < text.size() && text[length] != ';' && text[length] != '&' && text[length] != '<' &&
           !isXmlSpace(text[length])) {
      ++length;
    }
    if (length == text.size() || text[length] != ';' || length == 0) {
      problem = "'&' that starts no reference (write &amp;)";
      return false;
    }
    const std::string_view name = text.substr(0, length);
    text.remove_prefix(length + 1);
    if (name[0] == '#') {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size() ||
          digits[0] == '-' || digits[0] == '+') {
        problem = "malformed character reference &" + forMessage(name) + ";";
        return false;
      }
      if (ec == std::errc::result_out_of_range || !isXmlChar(code)) {
        problem = "character reference &" + forMessage(name) + "; names no XML character";
        return false;
      }
      appendUtf8(out, code);
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else {
      problem = "entity &" + forMessage(name) + "; is not expanded (only XML's predefined entities are)";
      return false;
    }
  }
  return true;
}

// Optional sign, then decimal digits or 0x and hexadecimal digits; [-2^63, 2^64 - 1].
struct ParsedInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

bool parseInteger(std::string_view text, ParsedInteger& out) {
  text = trimXmlSpace(text);
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return !out.negative || out.magnitude <= std::uint64_t{1} << 63;
}

Value integerValue(const ParsedInteger& parsed) noexcept {
  if (!parsed.negative) return Value(parsed.magnitude);
  // -2^63 has no positive counterpart in int64_t, so it is negated in unsigned arithmetic.
  return Value(static_cast<std::int64_t>(~parsed.magnitude + 1));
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

// Days since 1970-01-01 of a proleptic Gregorian date; exact for any year the reader accepts.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<std::uint64_t>(year - era * 400);
  const std::uint64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(std::int64_t days) noexcept {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::uint64_t shifted = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted < 10 ? shifted + 3 : shifted - 9);
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

bool isLeapYear(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Years beyond 0000-9999 are written with a sign and at least four digits; this far out they still fit a Date.
constexpr std::int64_t kLargestYear = 999'999'999'999;

// YYYY-MM-DDTHH:MM:SSZ in UTC; a year outside 0000-9999 carries a sign and four or more digits.
bool parseDate(std::string_view text, Date& out) {
  text = trimXmlSpace(text);
  bool negative = false, signedYear = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    signedYear = true;
    text.remove_prefix(1);
  }
  const std::size_t yearDigits = text.find('-');
  if (yearDigits == std::string_view::npos || yearDigits < 4 || (!signedYear && yearDigits != 4) || yearDigits > 12 ||
      text.size() != yearDigits + 16) {
    return false;
  }
  auto number = [&](std::size_t at, std::size_t count, std::int64_t& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  const std::string_view rest = text.substr(yearDigits);
  std::int64_t year, month, day, hour, minute, second;
  if (!number(0, yearDigits, year) || rest[0] != '-' || rest[3] != '-' || rest[6] != 'T' || rest[9] != ':' ||
      rest[12] != ':' || rest[15] != 'Z' || !number(yearDigits + 1, 2, month) || !number(yearDigits + 4, 2, day) ||
      !number(yearDigits + 7, 2, hour) || !number(yearDigits + 10, 2, minute) || !number(yearDigits + 13, 2, second)) {
    return false;
  }
  if (negative) year = -year;
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  const unsigned monthDays = kMonthDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (static_cast<unsigned>(day) > monthDays || year > kLargestYear || year < -kLargestYear) return false;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t inDay = hour * 3600 + minute * 60 + second;
  // Before 1970 the day is counted from its end, so the first second a Date holds is reached without overflow.
  if (days < 0) {
    ++days;
    inDay -= 86400;
  }
  std::int64_t seconds;
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds) || __builtin_add_overflow(seconds, inDay, &seconds)) {
    return false;
  }
  out = Date(std::chrono::seconds(seconds));
  return true;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum : std::uint8_t { kBase64Space = 64, kBase64Pad = 65, kBase64Bad = 255 };

struct Base64Table {
  std::uint8_t values[256];
  constexpr Base64Table() : values() {
    for (auto& v : values) v = kBase64Bad;
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    values[static_cast<unsigned char>(' ')] = values[static_cast<unsigned char>('\t')] = kBase64Space;
    values[static_cast<unsigned char>('\n')] = values[static_cast<unsigned char>('\r')] = kBase64Space;
    values[static_cast<unsigned char>('=')] = kBase64Pad;
  }
};
constexpr Base64Table kBase64Table;

// Standard base64; whitespace anywhere; the final group may be padded with '=' or left short.
bool decodeBase64(std::string_view text, Data& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int held = 0;     // sextets in `group`
  int padding = 0;  // '=' seen in the final group
  bool finished = false;
  for (const char ch : text) {
    const std::uint8_t v = kBase64Table.values[static_cast<unsigned char>(ch)];
    if (v < 64) {
      if (finished || padding > 0) return false;
      group = group << 6 | v;
      if (++held == 4) {
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
        held = 0;
        group = 0;
      }
    } else if (v == kBase64Space) {
      continue;
    } else if (v == kBase64Pad) {
      if (finished || held < 2) return false;
      if (held + ++padding == 4) finished = true;
    } else {
      return false;
    }
  }
  if (padding > 0 && !finished) return false;
  if (held == 1) return false;
  if (held == 2) out.push_back(static_cast<std::uint8_t>(group >> 4));
  if (held == 3) {
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// From the parsed tree to values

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

std::size_t offsetOf(pugi::xml_node node) noexcept {
  const std::ptrdiff_t offset = node.offset_debug();
  // The offset is that of the name; the element starts at its '<'.
  return offset > 0 ? static_cast<std::size_t>(offset - 1) : kNoOffset;
}

// Turns the parsed tree into values without recursion: an explicit stack holds the open containers.
class TreeReader {
 public:
  explicit TreeReader(Failure& failure) : failure_(failure) {}

  bool read(const pugi::xml_document& document, Value& result) {
    pugi::xml_node root;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
      if (node.type() == pugi::node_element) {
        root = node;
        break;
      }
    }
    if (!root) return fail(kNoOffset, "no root element");
    pugi::xml_node top = root;
    // A bare value as the root element is taken as well as one inside <plist>.
    if (tagOf(root.name()) == Tag::Plist) {
      top = pugi::xml_node();
      if (!isAllXmlSpace(root.value())) return fail(root, "text in <plist>");
      for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element) {
          if (!isAllXmlSpace(node.value())) return fail(textPlace(node, root), "text in <plist>");
          continue;
        }
        if (top) return fail(node, "more than one value in <plist>");
        top = node;
      }
      if (!top) return fail(root, "<plist> holds no value");
    }
    stack_.reserve(kPropertyListMaxDepth + 1);
    if (!startValue(top, result)) return false;
    while (!stack_.empty()) {
      if (!step()) return false;
    }
    return true;
  }

 private:
  struct Frame {
    pugi::xml_node element;
    pugi::xml_node next;  // the next child to read
    Array* array;         // the container being filled: one of these two
    Dictionary* dictionary;
    bool haveKey;
    std::string key;
    pugi::xml_node keyElement;
  };

  bool fail(std::size_t offset, std::string reason) {
    failure_ = {offset, std::move(reason)};
    return false;
  }
  bool fail(pugi::xml_node node, std::string reason) { return fail(offsetOf(node), std::move(reason)); }
  // Text nodes carry the offset of their text; a CDATA section has none, so its parent element is named instead.
  static pugi::xml_node textPlace(pugi::xml_node text, pugi::xml_node parent) {
    return text.type() == pugi::node_pcdata ? text : parent;
  }

  // Reads the next child of the innermost open container.
  bool step() {
    Frame& frame = stack_.back();
    const pugi::xml_node child = frame.next;
    if (!child) {
      if (frame.haveKey) return fail(frame.keyElement, "key \"" + forMessage(frame.key) + "\" has no value");
      stack_.pop_back();
      return true;
    }
    frame.next = child.next_sibling();
    if (child.type() != pugi::node_element) {
      if (!isAllXmlSpace(child.value())) {
        return fail(textPlace(child, frame.element), std::string("text in <") + frame.element.name() + ">");
      }
      return true;
    }
    const Tag tag = tagOf(child.name());
    if (frame.array != nullptr) {
      if (tag == Tag::Key) return fail(child, "<key> outside a dictionary");
      Array& array = *frame.array;
      array.push_back(Value());
      return startValue(child, array[array.size() - 1]);
    }
    if (!frame.haveKey) {
      if (tag != Tag::Key) {
        return fail(child, std::string("<") + forMessage(child.name()) + "> where <dict> needs a <key>");
      }
      std::string_view text;
      if (!leafText(child, text)) return false;
      frame.key = usedScratch_ ? std::move(scratch_) : std::string(text);
      frame.keyElement = child;
      frame.haveKey = true;
      return true;
    }
    if (tag == Tag::Key) return fail(frame.keyElement, "key \"" + forMessage(frame.key) + "\" has no value");
    frame.haveKey = false;
    Value& slot = frame.dictionary->set(std::move(frame.key), Value());
    return startValue(child, slot);
  }

  // Reads a value element into `out`; a non-empty container is opened on the stack and filled by later steps.
  bool startValue(pugi::xml_node element, Value& out) {
    const Tag tag = tagOf(element.name());
    switch (tag) {
      case Tag::Array:
      case Tag::Dict: {
        if (stack_.size() == kPropertyListMaxDepth) {
          return fail(element, "nesting deeper than " + std::to_string(kPropertyListMaxDepth) + " levels");
        }
        if (!isAllXmlSpace(element.value())) return fail(element, std::string("text in <") + element.name() + ">");
        std::size_t children = 0;
        const pugi::xml_node first = element.first_child();
        for (pugi::xml_node node = first; node; node = node.next_sibling()) {
          children += node.type() == pugi::node_element;
        }
        if (tag == Tag::Array) {
          Array array;
          array.reserve(children);
          out = Value(std::move(array));
          if (first) stack_.push_back({element, first, out.arrayValue(), nullptr, false, {}, {}});
        } else {
          Dictionary dictionary;
          dictionary.reserve(children / 2);
          out = Value(std::move(dictionary));
          if (first) stack_.push_back({element, first, nullptr, out.dictionaryValue(), false, {}, {}});
        }
        return true;
      }
      case Tag::True:
      case Tag::False: {
        std::string_view text;
        if (!leafText(element, text)) return false;
        if (!isAllXmlSpace(text)) return fail(element, std::string("<") + element.name() + "> is not empty");
        out = Value(tag == Tag::True);
        return true;
      }
      case Tag::String: {
        std::string_view text;
        if (!leafText(element, text)) return false;
        out = Value(usedScratch_ ? std::move(scratch_) : std::string(text));
        return true;
      }
      case Tag::Integer: {
        std::string_view text;
        ParsedInteger parsed;
        if (!leafText(element, text)) return false;
        if (!parseInteger(text, parsed)) {
          return fail(element, "invalid or out-of-range integer \"" + forMessage(trimXmlSpace(text)) + "\"");
        }
        out = integerValue(parsed);
        return true;
      }
      case Tag::Real: {
        std::string_view text;
        double number;
        if (!leafText(element, text)) return false;
        if (!parseReal(text, number)) {
          return fail(element, "invalid or out-of-range real \"" + forMessage(trimXmlSpace(text)) + "\"");
        }
        out = Value(number);
        return true;
      }
      case Tag::Date: {
        std::string_view text;
        Date date;
        if (!leafText(element, text)) return false;
        if (!parseDate(text, date)) {
          return fail(element, "invalid date \"" + forMessage(trimXmlSpace(text)) + "\" (YYYY-MM-DDTHH:MM:SSZ)");
        }
        out = Value(date);
        return true;
      }
      case Tag::Data: {
        std::string_view text;
        Data bytes;
        if (!leafText(element, text)) return false;
        if (!decodeBase64(text, bytes)) return fail(element, "invalid base64 in <data>");
        out = Value(std::move(bytes));
        return true;
      }
      case Tag::Key:
        return fail(element, "<key> outside a dictionary");
      case Tag::Plist:
        return fail(element, "<plist> inside a value");
      case Tag::Unknown:
        break;
    }
    return fail(element, "unknown element <" + forMessage(element.name()) + ">");
  }

  // The character data of a leaf element with references resolved. The common case, one piece of text without
  // references, is a view into the parsed buffer; otherwise the text is assembled in scratch_ (usedScratch_).
  bool leafText(pugi::xml_node element, std::string_view& text) {
    usedScratch_ = false;
    // The parser keeps the element's first piece of text as its value; further pieces are child nodes.
    const char* first = element.value();
    const std::size_t firstLength = std::strlen(first);
    pugi::xml_node child = element.first_child();
    if (!child && std::memchr(first, '&', firstLength) == nullptr) {
      text = std::string_view(first, firstLength);
      return true;
    }
    scratch_.clear();
    std::string problem;
    if (!appendResolved(scratch_, std::string_view(first, firstLength), problem)) return fail(element, problem);
    for (; child; child = child.next_sibling()) {
      switch (child.type()) {
        case pugi::node_pcdata:
          if (!appendResolved(scratch_, child.value(), problem)) return fail(element, problem);
          break;
        case pugi::node_cdata:
          scratch_ += child.value();
          break;
        case pugi::node_element:
          return fail(child, "element <" + forMessage(child.name()) + "> inside <" + element.name() + ">");
        default:
          break;
      }
    }
    usedScratch_ = true;
    text = scratch_;
    return true;
  }

  Failure& failure_;
  std::vector<Frame> stack_;
  std::string scratch_;
  bool usedScratch_ = false;
};

const char* describeStatus(const pugi::xml_parse_result& result, std::size_t size) {
  switch (result.status) {
    case pugi::status_out_of_memory:
      return "out of memory";
    case pugi::status_unrecognized_tag:
      return "malformed tag";
    case pugi::status_bad_pi:
      return "malformed declaration or processing instruction";
    case pugi::status_bad_comment:
      return "malformed comment";
    case pugi::status_bad_cdata:
      return "malformed CDATA section";
    case pugi::status_bad_doctype:
      return "malformed DOCTYPE";
    case pugi::status_bad_pcdata:
      return "malformed character data";
    case pugi::status_bad_start_element:
      return "malformed start tag";
    case pugi::status_bad_attribute:
      return "malformed attribute";
    case pugi::status_bad_end_element:
      return "malformed end tag";
    case pugi::status_end_element_mismatch:
      return static_cast<std::size_t>(result.offset) + 1 >= size ? "document ends inside an element"
                                                                 : "end tag does not match the start tag";
    case pugi::status_no_document_element:
      return "no root element";
    default:
      return "malformed XML";
  }
}

// Parses `size` bytes at `data`, which the XML parser may change in place.
std::optional<Value> parseInPlace(char* data, std::size_t size, Failure& failure) {
  std::size_t skipped = 0;
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) skipped = 3;  // a byte order mark
  char* const text = data + skipped;
  const std::size_t length = size - skipped;
  auto offsetInFile = [skipped](std::size_t offset) { return offset == kNoOffset ? offset : offset + skipped; };

  if (const TextCheck check = checkXmlText({text, length}); check.fault != TextFault::None) {
    failure = {check.offset + skipped, describeFault(check)};
    return std::nullopt;
  }
  Outline outline;
  if (!checkDeclaredEncoding({text, length}, failure) || !scanOutline({text, length}, outline, failure)) {
    failure.offset = offsetInFile(failure.offset);
    return std::nullopt;
  }
  // References are resolved by appendResolved (so undeclared entities are refused and character references
  // checked); whitespace-only text is kept only where it may be a value, unless comments or CDATA split text.
  const unsigned options = pugi::parse_eol | pugi::parse_cdata | pugi::parse_embed_pcdata |
                           (outline.splitText ? pugi::parse_ws_pcdata : pugi::parse_ws_pcdata_single);
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer_inplace(text, length, options, pugi::encoding_utf8);
  if (!result) {
    if (result.status == pugi::status_out_of_memory) throw std::bad_alloc();
    failure = {static_cast<std::size_t>(result.offset) + skipped, describeStatus(result, length)};
    return std::nullopt;
  }
  Value value;
  if (!TreeReader(failure).read(document, value)) {
    failure.offset = offsetInFile(failure.offset);
    return std::nullopt;
  }
  return value;
}

// "line N: reason", counting lines of `original` as XML does (LF, CR LF or a lone CR end a line).
std::string placeFailure(const Failure& failure, std::string_view original) {
  if (failure.offset == kNoOffset) return failure.reason;
  const std::size_t end = std::min(failure.offset, original.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (original[i] == '\n' || (original[i] == '\r' && (i + 1 >= original.size() || original[i + 1] != '\n'))) ++line;
  }
  return "line " + std::to_string(line) + ": " + failure.reason;
}

// Sets an error text where setting it may itself run out of memory.
void setError(std::string* error, const char* text) noexcept {
  if (error == nullptr) return;
  try {
    *error = text;
  } catch (...) {
    error->clear();
  }
}

// Runs `body`, turning an exception (out of memory, mostly) into an error text: nothing throws across the interface.
template <typename Body>
auto guarded(std::string* error, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    setError(error, "out of memory");
  } catch (const std::exception& e) {
    setError(error, e.what());
  } catch (...) {
    setError(error, "unexpected failure");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Corvel//DTD PLIST 1.0//EN\" \"PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      // A literal CR would come back as LF after the reader's end-of-line handling.
      case '\r':
        replacement = "&#13;";
        break;
      default:
        continue;
    }
    out.append(text, start, i - start);
    out += replacement;
    start = i + 1;
  }
  out.append(text, start);
}

void appendBase64(std::string& out, const Data& bytes) {
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = kBase64Alphabet[group >> 18];
    *p++ = kBase64Alphabet[(group >> 12) & 63];
    *p++ = kBase64Alphabet[(group >> 6) & 63];
    *p++ = kBase64Alphabet[group & 63];
  }
  if (const std::size_t left = bytes.size() - whole; left > 0) {
    const std::uint32_t group =
        std::uint32_t{bytes[whole]} << 16 | (left == 2 ? std::uint32_t{bytes[whole + 1]} << 8 : 0);
    *p++ = kBase64Alphabet[group >> 18];
    *p++ = kBase64Alphabet[(group >> 12) & 63];
    *p++ = left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    *p++ = '=';
  }
}

void appendDate(std::string& out, Date date) {
  const std::int64_t seconds = date.time_since_epoch().count();
  std::int64_t days = seconds / 86400;
  std::int64_t inDay = seconds % 86400;
  if (inDay < 0) {
    inDay += 86400;
    --days;
  }
  const CivilDate civil = civilFromDays(days);
  char buffer[64];
  const char* sign = civil.year < 0 ? "-" : civil.year > 9999 ? "+" : "";
  const auto year = static_cast<unsigned long long>(civil.year < 0 ? -civil.year : civil.year);
  const int n =
      std::snprintf(buffer, sizeof buffer, "%s%04llu-%02u-%02uT%02d:%02d:%02dZ", sign, year, civil.month, civil.day,
                    static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
  out.append(buffer, static_cast<std::size_t>(n));
}

void appendReal(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "nan";
  } else if (std::isinf(number)) {
    out += number > 0 ? "+infinity" : "-infinity";
  } else {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
  }
}

// Writes values without recursion: an explicit stack holds the open containers, and one shared vector holds the
// sorted entries of every open dictionary.
class TreeWriter {
 public:
  bool write(const Value& root, std::string& out, std::string& error) {
    out_ = &out;
    error_ = &error;
    out += kHeader;
    if (!open(root)) return false;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.count) {
        const bool dictionary = frame.dictionary;
        order_.resize(frame.orderBegin);
        stack_.pop_back();
        indent();
        out += dictionary ? "</dict>\n" : "</array>\n";
        continue;
      }
      const std::size_t index = frame.next++;
      indent();
      if (frame.dictionary) {
        const Dictionary::Entry& entry = *order_[frame.orderBegin + index];
        if (!checkKey(entry.key())) return false;
        out += "<key>";
        appendEscaped(out, entry.key());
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
        path += forMessage(order_[frame.orderBegin + frame.next - 1]->key());
      } else {
        path += std::to_string(frame.next - 1);
      }
    }
    return path;
  }

  bool fail(std::string reason, std::size_t levels) {
    const std::string where = path(levels);
    *error_ = (where.empty() ? "root value: " : "value at " + where + ": ") + reason;
    return false;
  }
  bool fail(std::string reason) { return fail(std::move(reason), stack_.size()); }

  // A faulty key is not quoted: the error names the dictionary that holds it.
  bool checkKey(std::string_view key) {
    const TextCheck check = checkXmlText(key);
    return check.fault == TextFault::None || fail("a key holds " + describeFault(check), stack_.size() - 1);
  }
  bool checkString(std::string_view text) {
    const TextCheck check = checkXmlText(text);
    return check.fault == TextFault::None || fail("the string holds " + describeFault(check));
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
        appendEscaped(out, *value.stringValue());
        out += "</string>\n";
        return true;
      case Value::Kind::Integer: {
        char buffer[32];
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
        appendDate(out, *value.dateValue());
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

std::optional<Value> parsePropertyList(std::string_view xml, std::string* error) {
  return guarded(error, [&]() -> std::optional<Value> {
    // The parser works in place, and the original stays intact for counting lines in an error.
    std::unique_ptr<char[]> copy(new char[xml.size() + 1]);
    if (!xml.empty()) std::memcpy(copy.get(), xml.data(), xml.size());
    Failure failure;
    std::optional<Value> value = parseInPlace(copy.get(), xml.size(), failure);
    if (!value && error) *error = placeFailure(failure, xml);
    return value;
  });
}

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

std::optional<Value> readPropertyListFile(const std::string& path, std::string* error) {
  return guarded(error, [&]() -> std::optional<Value> {
    std::string problem;
    std::optional<std::string> contents = readWholeFile(path, &problem);
    if (!contents) {
      if (error) *error = std::move(problem);
      return std::nullopt;
    }
    Failure failure;
    const std::size_t size = contents->size();
    std::optional<Value> value = parseInPlace(contents->data(), size, failure);
    if (!value && error) {
      // The in-place parse changed the text, so lines are counted in a fresh read; should the file have changed
      // meanwhile, the byte offset is given instead.
      contents.reset();
      std::optional<std::string> again = failure.offset == kNoOffset ? std::nullopt : readWholeFile(path);
      if (failure.offset == kNoOffset || (again && again->size() == size)) {
        *error = path + ": " + placeFailure(failure, again ? std::string_view(*again) : std::string_view());
      } else {
        *error = path + ": byte " + std::to_string(failure.offset) + ": " + failure.reason;
      }
    }
    return value;
  });
}

bool writePropertyListFile(const std::string& path, const Value& value, unsigned mode, std::string* error) {
  return guarded(error, [&]() -> bool {
    std::string problem;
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
