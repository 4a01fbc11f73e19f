// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The machine's dynamic DNS settings and its host name, each changed by one message to the
// privileged helper tool through the authentication gate (frame/AuthenticationGate.h). Reads
// nothing itself; the values passed reach the tool unchanged, and the tool checks them. Where the
// tool keeps each: the host name in /etc/hostname (and hostnamed on the machine itself), the browse
// domains in avahi-daemon's browse-domains, the registration and dynamic-DNS domains in the
// machine's dynamic-DNS state (/etc/ostrel/dynamic-dns.plist).

#include <memory>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// The keys scWriteDomains:forKey: is sent with.
inline constexpr std::string_view kBrowseDomainsKey = "BrowseDomains";
inline constexpr std::string_view kRegistrationDomainsKey = "RegistrationDomains";

class OSTREL_EXPORT DynamicDNSConfig {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<DynamicDNSConfig> sharedDynamicDNSConfig();

  // Each sends its message (scAddDynDNSDomain:, scRemoveDynDNSDomain:,
  // scRemoveNonNimbrelDynDNSDomains, scWriteDomains:forKey: with "BrowseDomains" or
  // "RegistrationDomains", scWriteHostname:) and returns the tool's answer. With the gate closed
  // each logs "Ostrel.<operation>: called without first being authenticated." (its own name with
  // one colon, such as "Ostrel.scWriteBrowseDomains: ..." and
  // "Ostrel.scRemoveNonNimbrelDynDNSDomains: ..."), sends nothing and returns false. A false answer of the
  // tool is passed back without a line.
  [[nodiscard]] bool scAddDynDNSDomain(const Value& domain);
  [[nodiscard]] bool scRemoveDynDNSDomain(const Value& domain);
  [[nodiscard]] bool scRemoveNonNimbrelDynDNSDomains();
  [[nodiscard]] bool scWriteBrowseDomains(const Value& domains);
  [[nodiscard]] bool scWriteRegistrationDomains(const Value& domains);
  [[nodiscard]] bool scWriteHostname(const Value& hostname);
};

}  // namespace ostrel
