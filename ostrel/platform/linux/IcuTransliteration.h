// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "ostrel/platform/Transliteration.h"

namespace ostrel::platform::native {

// Transliteration and language identifiers by ICU, opened on the first call (lazy/LazyICU.h), so
// programs that never propose a short name do not load it. A transform is compiled on each call:
// short names are proposed one at a time, as a person types.
class IcuTransliteration final : public Transliteration {
 public:
  std::optional<std::string> transliterate(const std::string& transformID, const std::string& text) override;
  std::optional<std::string> languageCode(const std::string& identifier) override;
};

}  // namespace ostrel::platform::native
