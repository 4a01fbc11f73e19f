#pragma once

// UTF-8 checks shared by the property-list code and the text utilities.

#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

// Whether `text` is well-formed UTF-8: shortest forms only, no encoded surrogates, nothing above
// U+10FFFF.
[[nodiscard]] OSTREL_EXPORT bool isValidUtf8(std::string_view text) noexcept;

}  // namespace ostrel
