// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The preference store: values by key, grouped in domains ("com.corvel.loginwindow"), each domain
// kept once per scope. A scope is a user (any user: machine-wide; or the current user) and a host
// (any host, or the current host). Values are read from an in-process copy of each scope's
// domain; `synchronize` writes this process's changes and reads what other processes wrote.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

enum class PreferenceUser { AnyUser, CurrentUser };
enum class PreferenceHost { AnyHost, CurrentHost };

// The global domain: values every application sees.
inline constexpr std::string_view kAnyApplicationDomain = ".GlobalPreferences";

class OSTREL_EXPORT PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;

  // The value of `key` in exactly this scope, or nullopt.
  [[nodiscard]] virtual std::optional<Value> copyValue(const std::string& key, const std::string& domain,
                                                       PreferenceUser user, PreferenceHost host) = 0;
  // The ordinary lookup: the domain, then the global domain, for the current user on this host
  // and on any host, then for any user likewise, most specific first. nullopt when no scope has
  // the key.
  [[nodiscard]] virtual std::optional<Value> copyAppValue(const std::string& key, const std::string& domain) = 0;
  // Sets (or, for nullopt, removes) `key` in this scope in the process's copy; it reaches the
  // store with the next `synchronize` of the scope. Returns false for an invalid domain or key.
  virtual bool setValue(const std::string& key, const std::optional<Value>& value, const std::string& domain,
                        PreferenceUser user, PreferenceHost host) = 0;
  // Writes this process's changes to the scope's domain (merged over what other processes wrote
  // meanwhile, atomically, under a lock) and reloads it. Returns false when the domain cannot be
  // read or written; the unsaved changes are then kept for a later try.
  virtual bool synchronize(const std::string& domain, PreferenceUser user, PreferenceHost host) = 0;
};

// Forwards every call; test wrappers override what they watch or break.
class OSTREL_EXPORT PreferenceStoreWrapper : public PreferenceStore {
 public:
  explicit PreferenceStoreWrapper(PreferenceStore& target) : target_(target) {}
  std::optional<Value> copyValue(const std::string& key, const std::string& domain, PreferenceUser user,
                                 PreferenceHost host) override {
    return target_.copyValue(key, domain, user, host);
  }
  std::optional<Value> copyAppValue(const std::string& key, const std::string& domain) override {
    return target_.copyAppValue(key, domain);
  }
  bool setValue(const std::string& key, const std::optional<Value>& value, const std::string& domain,
                PreferenceUser user, PreferenceHost host) override {
    return target_.setValue(key, value, domain, user, host);
  }
  bool synchronize(const std::string& domain, PreferenceUser user, PreferenceHost host) override {
    return target_.synchronize(domain, user, host);
  }

 private:
  PreferenceStore& target_;
};

}  // namespace ostrel::platform
