// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The machine's running host-name service: once the host name or the pretty name has been written
// to its file under the system root, the running service is told the same name, so that what is
// running follows the file. Only the machine itself ("/") has such a service; on an embedded
// machine nothing is told.

#include <string>

namespace ostrel::platform {

// Which name a call sets.
enum class HostNameKind {
  Static,    // the static host name (/etc/hostname, and the kernel's host name)
  Pretty,    // the pretty name (PRETTY_HOSTNAME of /etc/machine-info)
  ZeroConf,  // the name announced on the local network (host-name of avahi-daemon.conf)
};

// What followHostName did.
enum class HostNameFollowed {
  NotFollowed,  // the system root is not "/", or no host-name service runs there: nothing was sent
  Followed,     // the service took the name
  Failed,       // the service was reached and refused or did not answer (`*problem` says how)
};

class HostNames {
 public:
  virtual ~HostNames() = default;
  // Tells the running host-name service `name` as the `kind` of name, when the system root is "/"
  // and the service can be reached; never asks for an interactive authorization.
  [[nodiscard]] virtual HostNameFollowed followHostName(HostNameKind kind, const std::string& name,
                                                        std::string* problem) = 0;
};

}  // namespace ostrel::platform
