// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/IcuTransliteration.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "ostrel/platform/linux/lazy/LazyICU.h"

namespace ostrel::platform::native {

namespace {

struct TransliteratorCloser {
  void operator()(UTransliterator* transliterator) const noexcept { lazy::utrans_close(transliterator); }
};
using TransliteratorHandle = std::unique_ptr<UTransliterator, TransliteratorCloser>;

// UTF-16 for UTF-8 text; an ill-formed sequence becomes U+FFFD.
std::optional<std::u16string> utf16(const std::string& text) {
  // ICU takes lengths as 32-bit signed integers, so longer text is refused before the casts below
  // could cut its size.
  if (text.size() > INT32_MAX / 2) return std::nullopt;
  // UTF-16 never needs more units than UTF-8 has bytes.
  std::u16string units(text.size(), u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  lazy::u_strFromUTF8WithSub(units.data(), static_cast<std::int32_t>(units.size()), &length, text.data(),
                             static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // `length` is the number of units written, often fewer than the bytes given: the two bytes of
  // "é" become one unit.
  units.resize(static_cast<std::size_t>(length));
  return units;
}

// Three bytes a unit always suffice: a single unit needs at most three, and a surrogate pair, two
// units, needs four. Ten units thus get 30 bytes, and the limit of INT32_MAX / 3 keeps that
// product within ICU's lengths. An unpaired surrogate makes the conversion fail, giving nullopt.
std::optional<std::string> utf8(const std::u16string& units) {
  if (units.size() > INT32_MAX / 3) return std::nullopt;
  std::string text(units.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  lazy::u_strToUTF8(text.data(), static_cast<std::int32_t>(text.size()), &length, units.data(),
                    static_cast<std::int32_t>(units.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

// nullopt stands for every failure alike: text too long, a transform ICU cannot open, or an error
// while it runs.
std::optional<std::string> IcuTransliteration::transliterate(const std::string& transformID, const std::string& text) {
  const std::optional<std::u16string> id = utf16(transformID);
  std::optional<std::u16string> units = utf16(text);
  if (!id || !units) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  const TransliteratorHandle transliterator(lazy::utrans_openU(id->data(), static_cast<std::int32_t>(id->size()),
                                                               UTRANS_FORWARD, nullptr, 0, &parseError, &status));
  if (U_FAILURE(status) || !transliterator) return std::nullopt;
  // A transform may lengthen the text (a kanji becomes a syllable of Latin letters): on overflow
  // ICU reports the length it needs, and the work is done again with that room.
  std::size_t capacity = std::max<std::size_t>(units->size() * 4, 64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (capacity > INT32_MAX) return std::nullopt;
    // ICU transforms in place, so a try that overflowed may have altered its buffer; each one
    // starts from a new copy of the input.
    std::u16string work = *units;
    work.resize(capacity);
    std::int32_t length = static_cast<std::int32_t>(units->size());
    // `length` and `limit` are both input and output: they go in as the end of the source text,
    // and `length` comes back as the length of the result.
    std::int32_t limit = length;
    // ICU functions return without working when the status already holds an error, so the overflow
    // of the last try must be cleared.
    status = U_ZERO_ERROR;
    lazy::utrans_transUChars(transliterator.get(), work.data(), &length, static_cast<std::int32_t>(capacity), 0, &limit,
                             &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Takes at least double the room, or more when ICU asks for it: from 64 units, a needed
      // length of 100 gives 128, and one of 300 gives 301.
      capacity = std::max<std::size_t>(static_cast<std::size_t>(length) + 1, capacity * 2);
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    work.resize(static_cast<std::size_t>(length));
    return utf8(work);
  }
  return std::nullopt;
}

// "en_US" becomes the tag "en-US", then ICU's locale "en_US", and from that comes "en".
std::optional<std::string> IcuTransliteration::languageCode(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > ULOC_FULLNAME_CAPACITY) return std::nullopt;
  // Language tags separate their parts with "-"; the older locale form ("en_US") with "_".
  std::string tag = identifier;
  std::replace(tag.begin(), tag.end(), '_', '-');
  // One byte more than ICU is told of, and all zero, so the text stays terminated even when ICU
  // fills the whole room given.
  char locale[ULOC_FULLNAME_CAPACITY + 1] = {};
  std::int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  lazy::uloc_forLanguageTag(tag.c_str(), locale, sizeof locale - 1, &parsed, &status);
  // ICU stops at the first ill-formed part and still reports success; comparing `parsed` with the
  // tag's length refuses an identifier that was understood only in part.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
      parsed != static_cast<std::int32_t>(tag.size())) {
    return std::nullopt;
  }
  char language[ULOC_LANG_CAPACITY + 1] = {};
  status = U_ZERO_ERROR;
  const std::int32_t length = lazy::uloc_getLanguage(locale, language, sizeof language - 1, &status);
  // A tag without a language, such as "und", yields length 0 and so nullopt.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) return std::nullopt;
  return std::string(language, static_cast<std::size_t>(length));
}

}  // namespace ostrel::platform::native
