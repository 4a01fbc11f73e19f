// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/accounts/AccountText.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace ostrel::account_text {

std::int32_t integerOfText(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The index moves past the sign in the same step that records it, so "-12x" goes on at '1' and
  // gives -12.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping just past INT_MAX + 1 keeps long long from overflowing on long texts, yet leaves
    // 2147483648 intact, which is valid with a minus sign.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace ostrel::account_text
