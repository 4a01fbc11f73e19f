// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <map>
#include <tuple>

#include "ostrel/platform/PreferenceStore.h"

namespace ostrel::platform::native {

// Domains as XML property-list files: machine scopes under the place of /Library/Preferences/ in
// the root, user scopes under the place of ~/Library/Preferences/ (both from the places table of
// ostrel/platform/Paths.h), current-host scopes in their ByHost/ folder
// as <domain>.<host identity>.plist.
class PreferenceFiles final : public PreferenceStore {
 public:
  std::optional<Value> copyValue(const std::string& key, const std::string& domain, PreferenceUser user,
                                 PreferenceHost host) override;
  std::optional<Value> copyAppValue(const std::string& key, const std::string& domain) override;
  bool setValue(const std::string& key, const std::optional<Value>& value, const std::string& domain,
                PreferenceUser user, PreferenceHost host) override;
  bool synchronize(const std::string& domain, PreferenceUser user, PreferenceHost host) override;

  // The file that holds a scope's domain, or nullopt when the domain name is not a plain file
  // name or the scope is the current host and the machine has no identity.
  [[nodiscard]] static std::optional<std::string> fileFor(const std::string& domain, PreferenceUser user,
                                                          PreferenceHost host);

 private:
  struct Scope {
    Dictionary values;                                    // as last read, with this process's changes
    std::map<std::string, std::optional<Value>> pending;  // changes not yet written (nullopt: removal)
    bool loaded = false;
  };
  // The file and the system root are part of the key: a process that switches roots (a test, an
  // embedded machine) never sees another machine's copy.
  using Key = std::string;
  Scope* scope(const std::string& domain, PreferenceUser user, PreferenceHost host);

  std::map<Key, Scope> scopes_;
};

}  // namespace ostrel::platform::native
