// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/accounts/AccountNameRules.h"

namespace ostrel {

namespace {

// The name of a control character in a message: the common ones by name, others by code point.
std::string controlCharacterName(unsigned char c) {
  // The switch runs first because the default branch can only spell a code point; a space is
  // handled here too because accountNameProblem sends it along with the control characters.
  switch (c) {
    case ' ':
      return "a space";
    case '\t':
      return "a tab";
    case '\n':
      return "a line feed";
    case '\r':
      return "a carriage return";
    case '\v':
      return "a vertical tab";
    case '\f':
      return "a form feed";
    default:
      break;
  }
  // The two hex digits are the high and low half of the byte, so 0x1B gives "U+001B" and 0x7F
  // gives "U+007F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("the control character U+00") + kHex[c >> 4] + kHex[c & 0xF];
}

}  // namespace

std::optional<std::string> accountNameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > kAccountNameMaxLength) {
    return "is longer than " + std::to_string(kAccountNameMaxLength) + " bytes";
  }
  // front() needs at least one character, which the empty check above guarantees.
  switch (name.front()) {
    case '-':
      return "starts with a dash, which would make it an option";
    case '+':
      return "starts with a plus sign, which marks an entry taken from the network's account list";
    case '~':
      return "starts with a tilde, which the shell would take for a home folder";
    default:
      break;
  }
  // "." and ".." name folders of their own: a home folder named after the account would be its
  // parent's folder or the parent's parent.
  if (name == "." || name == "..") return "is \"" + std::string(name) + "\", a folder's own name";
  for (const char character : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the c <= '
    // ' test below and be refused, and with them every UTF-8 name outside ASCII.
    const auto c = static_cast<unsigned char>(character);
    if (c == ':') return "contains a colon, which separates the fields of the account files";
    if (c == ',') return "contains a comma, which separates the members of a group";
    if (c <= ' ' || c == 0x7F) return "contains " + controlCharacterName(c);
  }
  return std::nullopt;
}

bool isValidAccountName(std::string_view name) {
  return !accountNameProblem(name).has_value();
}

std::optional<std::uint32_t> parseAccountID(std::string_view text, std::string* problem) {
  const auto refuse = [problem](std::string why) -> std::optional<std::uint32_t> {
    if (problem != nullptr) *problem = std::move(why);
    return std::nullopt;
  };
  if (text.empty()) return refuse("is empty");
  std::uint64_t value = 0;
  for (const char c : text) {
    // A sign or a blank is no digit, so "+5" and " 5" end here.
    if (c < '0' || c > '9') return refuse("is not a decimal number");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the sum far inside 64 bits however long the text is: the
    // value is at most 4294967294 before the next multiplication by ten.
    if (value > kAccountIDMax) return refuse("is above " + std::to_string(kAccountIDMax));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace ostrel
