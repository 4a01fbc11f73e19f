// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/DirectoryRecordReader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ostrel/core/Base64.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/core/XmlText.h"

namespace ostrel::platform::native {

namespace {

// What the store's writer puts before the record's dictionary, up to the <plist> start tag; the
// newline after it is space, which the pass skips like any other.
constexpr std::string_view kPrologue = kPropertyListPrologue.substr(0, kPropertyListPrologue.size() - 1);

constexpr auto byType = [](const auto& a, const auto& b) noexcept { return a.type < b.type; };

}  // namespace

// The direct pass over a record file. Every byte of the file is checked as the general reader
// checks it; whatever the pass is not sure it reads exactly as that reader does (other layouts,
// comments, CDATA, carriage returns in text, references it does not know, duplicate keys, any
// fault at all) makes it give up, and the general reader decides.
class RecordFileParser {
 public:
  explicit RecordFileParser(RecordFileReader& reader)
      : r_(reader), p_(reader.contents_.data()), end_(p_ + reader.contents_.size()) {}

  bool run() {
    if (!take(kPrologue)) return false;
    skipSpace();
    if (!take("<dict>")) return false;
    bool sawType = false, sawAttributes = false, sawIDs = false, sawNext = false;
    std::uint32_t next = 0;
    std::string_view type;
    for (;;) {
      skipSpace();
      if (take("</dict>")) break;
      std::string_view key;
      if (!take("<key>") || !text("</key>", key)) return false;
      skipSpace();
      if (key == "attributes") {
        if (sawAttributes || !table(false)) return false;
        sawAttributes = true;
      } else if (key == "valueIDs") {
        if (sawIDs || !table(true)) return false;
        sawIDs = true;
      } else if (key == "nextValueID") {
        if (sawNext || !number(next)) return false;
        sawNext = true;
      } else if (key == "recordType") {
        if (sawType || !take("<string>") || !text("</string>", type)) return false;
        sawType = true;
      } else {
        return false;
      }
    }
    skipSpace();
    if (!take("</plist>")) return false;
    skipSpace();
    if (p_ != end_ || !sawType || !sawAttributes || !sawIDs || !sawNext || type.empty() || next == 0) return false;
    r_.recordType_ = type;
    r_.nextValueID_ = next;
    return finish();
  }

 private:
  void skipSpace() noexcept {
    while (p_ < end_ && isXmlSpace(*p_)) ++p_;
  }

  // Tokens are literals, so the comparison is inlined at its known length.
  template <std::size_t N>
  bool take(const char (&token)[N]) noexcept {
    constexpr std::size_t length = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, token, length) != 0) return false;
    p_ += length;
    return true;
  }
  bool take(std::string_view token) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < token.size() || std::memcmp(p_, token.data(), token.size()) != 0) {
      return false;
    }
    p_ += token.size();
    return true;
  }

  // `count` bytes of the decoded-text buffer, or null (which cannot happen: decoded text is never
  // longer than its source). The buffer is sized at the first claim, before any view points into
  // it, and never grows during the pass.
  char* claim(std::size_t count) {
    if (!sized_) {
      if (r_.decoded_.size() < r_.contents_.size()) r_.decoded_.resize(r_.contents_.size());
      sized_ = true;
    }
    if (count > r_.decoded_.size() - used_) return nullptr;
    char* at = r_.decoded_.data() + used_;
    used_ += count;
    return at;
  }

  // Character data up to the next '<', which must start `close`: UTF-8 of XML characters other
  // than CR (which XML turns into LF) and '>' (which the writer escapes), references resolved.
  template <std::size_t N>
  bool text(const char (&close)[N], std::string_view& out) {
    const auto* const start = reinterpret_cast<const unsigned char*>(p_);
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    const auto* q = start;
    bool references = false;
    while (q < end) {
#if defined(__SSE2__)
      // Sixteen bytes at a time while none needs a closer look: no '<', '&' or '>', nothing below
      // 0x20 and nothing from 0x80 up (as signed bytes those are below 0x20 too).
      if (end - q >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('<'))),
            _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('>'))));
        const int mask = _mm_movemask_epi8(special);
        if (mask == 0) {
          q += 16;
          continue;
        }
        q += __builtin_ctz(static_cast<unsigned>(mask));
      }
#endif
      const unsigned char c = *q;
      if (c < 0x80) {
        if (c == '<') break;
        if (c == '&') {
          references = true;
        } else if ((c < 0x20 && c != '\t' && c != '\n') || c == '>') {
          return false;
        }
        ++q;
        continue;
      }
      const std::size_t length = utf8SequenceLength(q, end);
      if (length == 0 || (c == 0xef && q[1] == 0xbf && (q[2] == 0xbe || q[2] == 0xbf))) return false;
      q += length;
    }
    const std::string_view raw(p_, static_cast<std::size_t>(q - start));
    p_ = reinterpret_cast<const char*>(q);
    if (!take(close)) return false;
    if (!references) {
      out = raw;
      return true;
    }
    return resolve(raw, out);
  }

  // XML's predefined entities and character references to XML characters, as the general reader
  // resolves them.
  bool resolve(std::string_view raw, std::string_view& out) {
    char* const begin = claim(raw.size());
    if (begin == nullptr) return false;
    char* o = begin;
    while (!raw.empty()) {
      const std::size_t amp = raw.find('&');
      const std::string_view plain = raw.substr(0, amp);
      std::memcpy(o, plain.data(), plain.size());
      o += plain.size();
      if (amp == std::string_view::npos) break;
      raw.remove_prefix(amp + 1);
      const std::size_t semicolon = raw.find(';');
      if (semicolon == 0 || semicolon == std::string_view::npos) return false;
      const std::string_view name = raw.substr(0, semicolon);
      raw.remove_prefix(semicolon + 1);
      const char32_t resolved = resolveXmlReference(name);
      if (resolved == 0) return false;
      o = encodeUtf8(resolved, o);
    }
    // Unused room goes back for the next value.
    used_ = static_cast<std::size_t>(o - r_.decoded_.data());
    out = std::string_view(begin, static_cast<std::size_t>(o - begin));
    return true;
  }

  // The text of a <data> element (just opened) decoded as the general reader decodes base64.
  bool base64(std::string_view& out) {
    const char* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
    if (lt == nullptr) return false;
    const std::string_view raw(p_, static_cast<std::size_t>(lt - p_));
    p_ = lt;
    if (!take("</data>")) return false;
    char* const begin = claim(raw.size());
    if (begin == nullptr) return false;
    const std::optional<std::size_t> written = decodeBase64(raw, reinterpret_cast<std::uint8_t*>(begin));
    if (!written) return false;
    used_ = static_cast<std::size_t>(begin + *written - r_.decoded_.data());
    out = std::string_view(begin, *written);
    return true;
  }

  // <integer> with plain decimal digits that fit 32 bits.
  bool number(std::uint32_t& out) {
    if (!take("<integer>")) return false;
    std::uint64_t value = 0;
    const char* const start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 10)
      value = value * 10 + static_cast<unsigned>(*p_++ - '0');
    if (p_ == start || value > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(value);
    return take("</integer>");
  }

  // The "attributes" table (values) or the "valueIDs" table (`ids`): attribute type -> array.
  bool table(bool ids) {
    if (take("<dict/>")) return true;
    if (!take("<dict>")) return false;
    auto& entries = ids ? r_.pendingIDs_ : r_.pendingAttributes_;
    for (;;) {
      skipSpace();
      if (take("</dict>")) return true;
      RecordFileReader::PendingAttribute entry{};
      if (!take("<key>") || !text("</key>", entry.type)) return false;
      skipSpace();
      entry.first = static_cast<std::uint32_t>(ids ? r_.ids_.size() : r_.values_.size());
      if (!take("<array/>")) {
        if (!take("<array>")) return false;
        for (;;) {
          skipSpace();
          if (take("</array>")) break;
          if (ids) {
            std::uint32_t id = 0;
            if (!number(id)) return false;
            r_.ids_.push_back(id);
          } else {
            std::string_view bytes;
            if (take("<string>")) {
              if (!text("</string>", bytes)) return false;
            } else if (!take("<data>") || !base64(bytes)) {
              return false;
            }
            r_.values_.push_back(RecordValueView{bytes, 0});
          }
          ++entry.count;
        }
      }
      entries.push_back(entry);
    }
  }

  // The checks the general reader makes on the record as a whole; then the views.
  bool finish() {
    auto& attributes = r_.pendingAttributes_;
    auto& ids = r_.pendingIDs_;
    if (attributes.size() != ids.size()) return false;
    if (!std::is_sorted(attributes.begin(), attributes.end(), byType)) {
      std::sort(attributes.begin(), attributes.end(), byType);
    }
    if (!std::is_sorted(ids.begin(), ids.end(), byType)) std::sort(ids.begin(), ids.end(), byType);
    const AttributeValueID next = r_.nextValueID_;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      const auto& attribute = attributes[i];
      // Equal types side by side after sorting: a duplicate key, which the general reader resolves.
      if ((i > 0 && attributes[i - 1].type == attribute.type) || ids[i].type != attribute.type ||
          ids[i].count != attribute.count || !isValidAttributeType(attribute.type)) {
        return false;
      }
      RecordValueView* const values = r_.values_.data() + attribute.first;
      const AttributeValueID* const given = r_.ids_.data() + ids[i].first;
      for (std::uint32_t k = 0; k < attribute.count; ++k) {
        if (given[k] == 0 || given[k] >= next) return false;
        // Attributes hold a few values each.
        for (std::uint32_t earlier = 0; earlier < k; ++earlier) {
          if (given[earlier] == given[k]) return false;
        }
        values[k].id = given[k];
      }
    }
    r_.attributes_.reserve(attributes.size());
    for (const auto& attribute : attributes) {
      r_.attributes_.push_back(RecordAttributeView{
          attribute.type, std::span<const RecordValueView>(r_.values_.data() + attribute.first, attribute.count)});
    }
    return true;
  }

  RecordFileReader& r_;
  const char* p_;
  const char* const end_;
  std::size_t used_ = 0;
  bool sized_ = false;
};

bool RecordFileReader::parseDirectly() {
  values_.clear();
  ids_.clear();
  pendingAttributes_.clear();
  pendingIDs_.clear();
  attributes_.clear();
  recordType_ = {};
  nextValueID_ = 1;
  return RecordFileParser(*this).run();
}

void RecordFileReader::viewFallback() {
  values_.clear();
  attributes_.clear();
  std::size_t count = 0;
  for (const StoredAttribute& attribute : fallback_.attributes) count += attribute.values.size();
  values_.reserve(count);
  for (const StoredAttribute& attribute : fallback_.attributes) {
    for (const StoredValue& value : attribute.values) {
      values_.push_back(
          RecordValueView{{reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()}, value.id});
    }
  }
  std::size_t at = 0;
  for (const StoredAttribute& attribute : fallback_.attributes) {
    attributes_.push_back(RecordAttributeView{
        attribute.type, std::span<const RecordValueView>(values_.data() + at, attribute.values.size())});
    at += attribute.values.size();
  }
  recordType_ = fallback_.recordType;
  nextValueID_ = fallback_.nextValueID;
}

bool RecordFileReader::parse(std::string* error) {
  direct_ = false;
  fallback_ = StoredRecord();
  if (parseDirectly()) {
    direct_ = true;
    return true;
  }
  auto record = parseRecordFileGenerally(contents_, error);
  if (!record) {
    attributes_.clear();
    values_.clear();
    recordType_ = {};
    return false;
  }
  fallback_ = std::move(*record);
  viewFallback();
  return true;
}

void RecordFileReader::show(StoredRecord record) {
  direct_ = false;
  fallback_ = std::move(record);
  viewFallback();
}

bool RecordFileReader::parse(std::string_view text, std::string* error) {
  contents_.assign(text);
  return parse(error);
}

void RecordFileReader::trim() noexcept {
  constexpr std::size_t kKept = 256 * 1024;
  attributes_.clear();
  values_.clear();
  recordType_ = {};
  fallback_ = StoredRecord();
  if (contents_.capacity() > kKept) std::string().swap(contents_);
  if (decoded_.capacity() > kKept) std::vector<char>().swap(decoded_);
  if (values_.capacity() > kKept / sizeof(RecordValueView)) std::vector<RecordValueView>().swap(values_);
  if (ids_.capacity() > kKept / sizeof(AttributeValueID)) std::vector<AttributeValueID>().swap(ids_);
}

const RecordAttributeView* RecordFileReader::find(std::string_view type) const noexcept {
  const auto at = std::lower_bound(attributes_.begin(), attributes_.end(), type,
                                   [](const RecordAttributeView& a, std::string_view t) { return a.type < t; });
  return at != attributes_.end() && at->type == type ? &*at : nullptr;
}

std::string_view RecordFileReader::name() const noexcept {
  const RecordAttributeView* names = find(kDSNAttrRecordName);
  return names && !names->values.empty() ? names->values.front().bytes : std::string_view();
}

StoredRecord RecordFileReader::toStoredRecord() const {
  if (!direct_) return fallback_;
  StoredRecord record;
  record.recordType = std::string(recordType_);
  record.nextValueID = nextValueID_;
  record.attributes.reserve(attributes_.size());
  for (const RecordAttributeView& attribute : attributes_) {
    StoredAttribute& stored = record.attributes.emplace_back(StoredAttribute{std::string(attribute.type), {}});
    stored.values.reserve(attribute.values.size());
    for (const RecordValueView& value : attribute.values) {
      stored.values.push_back(StoredValue{Data(value.bytes.begin(), value.bytes.end()), value.id});
    }
  }
  return record;
}

}  // namespace ostrel::platform::native
