// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Base64 (the standard alphabet with '+' and '/') as XML property lists carry data, shared by the property-list
// reader and writer and the record store's direct reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// Appends the base64 form of `bytes` to `out` on one line, padded with '=' to a multiple of four characters.
OSTREL_EXPORT void appendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// Decodes base64 `text` into `out`, which must have room for text.size() * 3 / 4 bytes: whitespace (space, tab,
// LF, CR) is allowed anywhere, and the final group may be padded with '=' or left short. Returns the number of
// bytes written, or nullopt for anything else (other characters, a lone final character, padding that is misplaced
// or incomplete, characters after the padding).
[[nodiscard]] OSTREL_EXPORT std::optional<std::size_t> decodeBase64(std::string_view text, std::uint8_t* out) noexcept;

// decodeBase64 into `out`, which is replaced. False (and `out` unspecified) when `text` is not base64.
[[nodiscard]] OSTREL_EXPORT bool decodeBase64(std::string_view text, Data& out);

}  // namespace ostrel
