// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Text transliteration by compound transform identifiers in the published ICU transform syntax
// ("Latin; NFD; Lower; [^-_a-z0-9] Remove"), and the language code of a language identifier
// ("ja-JP" gives "ja"). Short names of new accounts are proposed through it.

#include <optional>
#include <string>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

class OSTREL_EXPORT Transliteration {
 public:
  virtual ~Transliteration() = default;
  // `text` (UTF-8; an ill-formed sequence reads as U+FFFD) carried through the compound transform
  // `transformID`, as UTF-8. nullopt when the identifier is not a valid transform or the
  // transform fails.
  [[nodiscard]] virtual std::optional<std::string> transliterate(const std::string& transformID,
                                                                 const std::string& text) = 0;
  // The language code (ISO 639, lower case) of a language identifier such as "ja", "zh-Hans",
  // "en_US" or "pt-BR"; nullopt when the identifier cannot be parsed or names no language.
  [[nodiscard]] virtual std::optional<std::string> languageCode(const std::string& identifier) = 0;
};

// Forwards every call; test wrappers override what they watch or break.
class OSTREL_EXPORT TransliterationWrapper : public Transliteration {
 public:
  explicit TransliterationWrapper(Transliteration& target) : target_(target) {}
  std::optional<std::string> transliterate(const std::string& transformID, const std::string& text) override {
    return target_.transliterate(transformID, text);
  }
  std::optional<std::string> languageCode(const std::string& identifier) override {
    return target_.languageCode(identifier);
  }

 private:
  Transliteration& target_;
};

}  // namespace ostrel::platform
