// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Where things are: the system root that every absolute system path is resolved against, the
// library's resource folder, the current user's home and the host identity.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// Whether the process runs elevated (real and effective user or group differ, as under setuid).
// An elevated process ignores every environment override below.
[[nodiscard]] OSTREL_EXPORT bool isElevated() noexcept;

// The system root: $OSTREL_ROOT when set (and not elevated), "/" otherwise. No trailing slash
// except for "/" itself.
[[nodiscard]] OSTREL_EXPORT std::string systemRoot();

// One row of the places table: a system path as the library's code writes it and the place a
// Linux system keeps that thing. A component "*" matches any one name and is carried over.
struct Place {
  std::string_view path;
  std::string_view linuxPlace;
};

// The places table, whole (README "Places" lists the same rows). "~/Library/Preferences" is the
// current user's row: its place is "$XDG_CONFIG_HOME/ostrel/preferences" when that variable is set,
// the system root is "/" and the process is not elevated.
[[nodiscard]] OSTREL_EXPORT std::span<const Place> places() noexcept;

// The path as the machine names it: the row whose path is the longest component-wise prefix of
// `path` ("/Usersx" is not under "/Users"; at the first component where two matching rows differ,
// a name beats "*") has that prefix replaced by its place. Paths no row covers, relative paths
// and paths already mapped are returned unchanged. Never looks at the system root (except for the
// "~/Library/Preferences" row above): use this for every path that is built, stored or compared.
[[nodiscard]] OSTREL_EXPORT std::string linuxPath(std::string_view path);

// For file access only: linuxPath(absolutePath) under the system root. Relative paths are
// returned unchanged.
[[nodiscard]] OSTREL_EXPORT std::string systemPath(std::string_view absolutePath);

// The library's resource folder (helper tools, templates, the DTD): $OSTREL_RESOURCE_DIR when set
// (and not elevated); else the one that belongs with the running library's own file (libostrel.so,
// or the program that links the library statically): <prefix>/lib/ostrel of whatever prefix that
// file was installed to, or the build tree's resource folder for a file of the build tree (not
// when elevated); else the configured <install prefix>/lib/ostrel. Never under the system root.
[[nodiscard]] OSTREL_EXPORT std::string resourceDirectory();

// A file of the resource folder.
[[nodiscard]] OSTREL_EXPORT std::string resourcePath(std::string_view name);

// The library's folder of architecture-independent shipped files (the templates of a new machine,
// the DTD): $OSTREL_DATA_DIR when set (and not elevated); else the one that belongs with the
// running library's own file, found as resourceDirectory() finds its folder: <prefix>/share/ostrel
// of whatever prefix that file was installed to, or the build tree's resource folder (which holds
// both kinds); else the configured <install prefix>/share/ostrel. Never under the system root.
[[nodiscard]] OSTREL_EXPORT std::string dataDirectory();

// A file of the data folder.
[[nodiscard]] OSTREL_EXPORT std::string dataPath(std::string_view name);

// The login name of the process's user, or nullopt when it has none.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> currentUserName();

// The current user's home: $HOME (or the password database) under the root "/"; under any other
// system root, systemPath("/Users/<login name>") ("/var/root" for root), so an embedded machine
// never touches the real home.
[[nodiscard]] OSTREL_EXPORT std::string currentUserHome();

// The home folder of the named user under the same rule, or nullopt when it is not known.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> homeOfUser(const std::string& name);

// Expands a leading "~" or "~name" to a home folder; other paths are returned unchanged.
[[nodiscard]] OSTREL_EXPORT std::string expandTilde(const std::string& path);

// The standard form of a path: "~" expanded, "." and ".." components and redundant separators
// removed (lexically; ".." at the root stays at the root).
[[nodiscard]] OSTREL_EXPORT std::string standardizePath(const std::string& path);

// The host identity for current-host preference scopes: the first line of <root>/etc/machine-id,
// or nullopt when the file is missing or empty.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> hostIdentity();

}  // namespace ostrel::platform
