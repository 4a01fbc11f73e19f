// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The system files writeconfig changes: the edits of their text (pure functions, so each rule
// can be checked on its own) and the one way they are read and replaced under the system root.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::writeconfig {

// ---- /etc/machine-info (the pretty host name) --------------------------------------------------

// Whether `name` may become the pretty host name: not empty, and no control characters (bytes
// below 0x20 and 0x7F), so it can neither end its line nor add one.
[[nodiscard]] bool isValidComputerName(std::string_view name) noexcept;

// `value` as a double-quoted value of an environment-style file: '"', '\', '`' and '$' escaped
// with a backslash, every other byte as it is.
[[nodiscard]] std::string quotedEnvironmentValue(std::string_view value);

// The text of a machine-info file with PRETTY_HOSTNAME set to `name` (quoted as above): the
// first PRETTY_HOSTNAME line is replaced in place, later ones are dropped, every other line is
// kept as it stands; with none, the line is appended. `name` must be valid.
[[nodiscard]] std::string withPrettyHostname(std::string_view machineInfo, std::string_view name);

// ---- /etc/avahi/avahi-daemon.conf (the zero-configuration host name) ----------------------------

// The longest zero-configuration name: one DNS label.
inline constexpr std::size_t kMaxZeroConfName = 63;

// Whether `name` may be the daemon's host-name: 1 to 63 bytes holding no control characters,
// whitespace, '.' (which would make it more than one label), '=', '\' (the daemon's label
// escape), '#' or ';' (comment marks).
[[nodiscard]] bool isValidZeroConfName(std::string_view name) noexcept;

// The text of an avahi-daemon configuration with host-name=`name` in its [server] section. The
// first host-name line of a [server] section is replaced in place and later ones in [server]
// sections are dropped; without one, the key goes right after the first [server] header, and
// without a [server] section, the section is appended. Sections and keys are matched without
// regard to case, as the daemon does; every other line is kept as it stands. `name` must be
// valid.
[[nodiscard]] std::string withAvahiHostName(std::string_view conf, std::string_view name);

// ---- Reading and replacing ----------------------------------------------------------------------

// Reads the file at an absolute system path under the system root, resolving it inside the
// root (no link leads out). Returns nullopt with `*missing` set when the file does not exist,
// and nullopt with `*error` set when it cannot be read.
[[nodiscard]] std::optional<std::string> readSystemFile(std::string_view absolutePath, bool* missing,
                                                        std::string* error);

// Replaces the file at an absolute system path under the system root with `contents`,
// atomically (writeFileAtomically), with `mode` (0644 unless given), owned by root and `group`
// (root's unless given) when the tool runs with effective user root. Missing parent folders are
// made (mode 0755) inside the root. false with `*error` set on failure; the old file is then
// untouched.
[[nodiscard]] bool replaceSystemFile(std::string_view absolutePath, std::string_view contents, std::string* error,
                                     unsigned mode = 0644, unsigned group = 0);

// Makes the symbolic link at an absolute system path under the system root point to `target` (as
// given: a relative target is resolved from the link's folder), replacing a link that points
// elsewhere; missing parent folders are made (mode 0755) inside the root. Anything but a link in
// its place is refused. false with `*error` set on failure.
[[nodiscard]] bool linkSystemFile(std::string_view absolutePath, std::string_view target, std::string* error);

// Whether a file (of any kind, links not followed) exists at an absolute system path under the
// system root, resolving its folder inside it.
[[nodiscard]] bool systemFileExists(std::string_view absolutePath);

// The permission bits and group of the regular file at an absolute system path under the system
// root (resolved inside it); false when it cannot be looked at.
[[nodiscard]] bool systemFileModeAndGroup(std::string_view absolutePath, unsigned* mode, unsigned* group);

// Removes the file at an absolute system path under the system root, resolving its folder inside
// the root. true when the file is gone, also when it was never there (or its folder is missing);
// false with `*error` set otherwise. Folders are never removed.
[[nodiscard]] bool removeSystemFile(std::string_view absolutePath, std::string* error);

// Replaces the entry at an absolute system path under the system root with a symbolic link to
// `target` (kept as given; it is resolved by whoever follows the link), atomically: a link made
// under a temporary name beside it, then renamed over it. Owned by root:root when the tool runs with
// effective user root. Missing parent folders are made (mode 0755) inside the root. false with
// `*error` set on failure; the old entry is then untouched.
[[nodiscard]] bool replaceSystemLink(std::string_view absolutePath, std::string_view target, std::string* error);

}  // namespace ostrel::writeconfig
