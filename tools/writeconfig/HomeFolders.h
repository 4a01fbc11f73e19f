// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A new account's home folder, made from the user template as `useradd -m` makes it.
//
// The template is the folder "/System/Library/User Template/<language>.lproj" (skipped when
// absent) and then "/System/Library/User Template/Non_localized" (places table: /etc/ostrel/skel/
// <language>.lproj and /etc/skel); an entry of the language folder wins over one of the same name
// in the other. Entries are copied as RootFiles' copyTree copies them: links as links, never
// followed; FIFOs, sockets and devices skipped; each created with O_EXCL|O_NOFOLLOW and owned by
// the account and its primary group; modes kept from the template (without set-user-ID and
// set-group-ID). The home itself gets the mode useradd gives it: HOME_MODE of the root's
// etc/login.defs, or else 0777 without the bits of its UMASK (022 when unset), so 0755 on
// Debian 12.
//
// The home is made inside its parent's descriptor (missing parents are made, links in the parent
// path resolved inside the root) and filled while it is still the tool's own and mode 0700; it is
// given to the account last. Anything at the home path (a folder, a file, a link) refuses the
// creation: nothing is overwritten or merged. A failure removes what was made.

#include <sys/types.h>

#include <functional>
#include <string>

#include "ostrel/core/Value.h"
#include "tools/writeconfig/RootFiles.h"

namespace ostrel::writeconfig {

struct HomeRequest {
  std::string path;      // the home's machine path ("/Users/ann")
  uid_t owner = 0;       // the account
  gid_t group = 0;       // its primary group
  std::string language;  // the template's language folder name without ".lproj"
};

// The request in createHomeDirectory:'s parameters: "path" (string), "userID" and "groupID"
// (decimal strings, or integers), "HomeDirectoryLanguage" (a plain name; "English" when absent).
// Other keys are not looked at. nullopt with `*error` set when one is missing or malformed.
[[nodiscard]] std::optional<HomeRequest> homeRequestFrom(const Dictionary& parameters, std::string* error);

// The mode of a new home, from the root's etc/login.defs as described above.
[[nodiscard]] mode_t homeFolderMode(RootFiles& files);

// Makes the home. `afterCreate`, when given, runs once the empty home has been made and opened
// (tests use it to swap the path under the tool). false with `*error` set on failure.
[[nodiscard]] bool createHome(RootFiles& files, const HomeRequest& request, std::string* error,
                              const std::function<void()>& afterCreate = {});

}  // namespace ostrel::writeconfig
