// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The remote events server: its switch (a service switch of InternetServices) and its
// compatibility user, kept in the machine preference domain "com.corvel.QorServer" (any user,
// current host): "CompatibleUserEnabled" (boolean) and "CompatibleUserPassword" (the password
// scrambled with the machine's four-character key, written by the helper tool).

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

inline constexpr std::string_view kQorServerDomain = "com.corvel.QorServer";
// The key of the domain whose string, when it is exactly four ASCII characters, is the
// scrambling key; the library and the remote events server read it alike.
inline constexpr std::string_view kCompatibleUserPasswordKeyKey = "CompatibleUserPasswordKey";
// The scrambling key of a machine that sets none.
inline constexpr std::string_view kDefaultCompatibleUserPasswordKey = "Qk7#";

class OSTREL_EXPORT RemoteQorConfig {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<RemoteQorConfig> sharedRemoteQorConfig();

  // setRemoteQorServerEnabled of the shared InternetServices (label "eppc"), with its refusal.
  void setRemoteCorvelEventsEnabled(bool enabled);
  // remoteQorServerEnabled of the shared InternetServices.
  [[nodiscard]] bool isRemoteCorvelEventsEnabled();

  // Sends setCompatibleUserEnabled: to the helper tool, then re-reads the domain. With the gate
  // closed logs "Cannot change Remote Qor settings without first being authenticated".
  void setCompatibleUserEnabled(bool enabled);
  // Scrambles `password` (passwordDataForString) and sends the data with
  // setCompatibleUserPassword:, then re-reads the domain; the same refusal. The scrambled copy is
  // zeroed once sent.
  void setCompatibleUserPassword(const std::string& password);
  // True only when "CompatibleUserEnabled" is a boolean and true (the number 1 is not).
  [[nodiscard]] bool isCompatibleUserEnabled();
  // True when "CompatibleUserPassword" is present, whatever its kind or content.
  [[nodiscard]] bool hasCompatibleUserPassword();
  // The password's UTF-8 bytes, each XORed with the key's byte (i mod 4): the key is the domain's
  // "CompatibleUserPasswordKey" when that is a string of exactly four ASCII characters, else
  // kDefaultCompatibleUserPasswordKey. Its own inverse; empty for an empty password.
  [[nodiscard]] Data passwordDataForString(const std::string& password);
};

}  // namespace ostrel
