// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The host-naming and startup files writeconfig changes, as pure functions of their text (so each
// rule is checked on its own and fuzzed against an independent reading): /etc/hostname, the
// browse domains of /etc/avahi/avahi-daemon.conf, the machine's dynamic-DNS state and its
// firmware-variable commands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Value.h"

namespace ostrel::writeconfig {

// ---- /etc/hostname (the static host name) --------------------------------------------------------

// The longest static host name, as the kernel's HOST_NAME_MAX has it.
inline constexpr std::size_t kMaxStaticHostname = 64;

// Whether `name` may be the static host name, by the rules hostnamed applies to it
// (systemd's hostname_is_valid without flags): 1 to 64 bytes of ASCII letters, digits, '-' and
// '.'; no empty label (no leading, trailing or doubled '.'); no label that starts or ends with '-'.
[[nodiscard]] bool isValidStaticHostname(std::string_view name) noexcept;

// The text of a hostname file with `name` as its host name: the host name is the first line that
// is neither blank nor a comment ('#' first, after blanks), as systemd reads the file; that line
// is replaced by `name` and every other line is kept as it stands; with none, `name` is appended.
// `name` must be valid.
[[nodiscard]] std::string withStaticHostname(std::string_view hostnameFile, std::string_view name);

// ---- /etc/avahi/avahi-daemon.conf (the browse domains) ------------------------------------------

// Whether `domain` may be a browse, registration or dynamic-DNS domain: 1 to 253 bytes of labels
// of 1 to 63 ASCII letters, digits, '-' and '_' separated by single dots, no label starting or
// ending with '-', no trailing dot. (So no ',' or blank that would split the daemon's list.)
[[nodiscard]] bool isValidDomainName(std::string_view domain) noexcept;

// The text of an avahi-daemon configuration with browse-domains in its [server] section set to
// `domains` joined by ", " (the daemon reads a comma-separated list), or, for an empty list, with
// no browse-domains key in [server] at all. Placed as withAvahiHostName places host-name: the first
// key of a [server] section replaced in place and later ones dropped, else right after the first
// [server] header, else a [server] section appended (not for an empty list). Sections and keys
// are matched without regard to case; every other line is kept as it stands. Each domain must be
// valid.
[[nodiscard]] std::string withAvahiBrowseDomains(std::string_view conf, const std::vector<std::string>& domains);

// ---- The machine's dynamic-DNS state ------------------------------------------------------------

// The keys of the state dictionary: "RegistrationDomains" (set by scWriteDomains:forKey:) and
// "DynamicDNSDomains" (added and removed one at a time); each holds an array of domain strings.
inline constexpr std::string_view kRegistrationDomainsKey = "RegistrationDomains";
inline constexpr std::string_view kBrowseDomainsKey = "BrowseDomains";
inline constexpr std::string_view kDynamicDNSDomainsKey = "DynamicDNSDomains";

// Whether `domain` belongs to the Nimbrel online service: "nimbrel.com" itself or any name under
// it, compared without regard to case.
[[nodiscard]] bool isNimbrelDomain(std::string_view domain) noexcept;

// The domains of `value` when it is an array of valid domain strings (duplicates, compared without
// regard to case, dropped after their first), else nullopt.
[[nodiscard]] std::optional<std::vector<std::string>> domainList(const Value& value);

// The strings of an array at `key` of a state dictionary (anything else there reads as none).
[[nodiscard]] std::vector<std::string> stringsAt(const Dictionary& state, std::string_view key);

// `domains` with `domain` added at the end (`add`) or every entry equal to it without regard to
// case removed; adding one already there changes nothing.
[[nodiscard]] std::vector<std::string> withDomain(std::vector<std::string> domains, const std::string& domain,
                                                  bool add);

// ---- Firmware-variable commands -----------------------------------------------------------------

// One firmware-variable command, in the form of nvram(8): "name=value" sets the variable to the
// text after the first '=', "-d name" deletes it.
struct FirmwareVariableCommand {
  std::string name;
  std::optional<std::string> value;  // nullopt: delete
};

// The longest value a command may set, in bytes.
inline constexpr std::size_t kMaxFirmwareVariableValue = 1024;

// Whether `name` may name a firmware variable: 1 to 64 ASCII letters, digits, '-', '_' and '.',
// not starting with '-' or '.'.
[[nodiscard]] bool isValidFirmwareVariableName(std::string_view name) noexcept;

// The command `text` gives, or nullopt when it is neither form with a valid name, or its value
// is longer than kMaxFirmwareVariableValue or holds a NUL or a line feed.
[[nodiscard]] std::optional<FirmwareVariableCommand> parseFirmwareVariableCommand(std::string_view text);

}  // namespace ostrel::writeconfig
