// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/RemoteQorConfig.h"

#include <string.h>

#include <algorithm>

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/sharing/InternetServices.h"

namespace ostrel {
namespace {

// Takes two routes: the server's switch goes to the shared InternetServices, while the
// compatibility user's settings are read directly from the preference domain and written through
// the gated helper tool. After each write the domain is synchronized. A password is turned into
// data by XOR with a four-byte key before it is sent, and the key is looked up again for each
// conversion.
constexpr const char* kRefusal = "Cannot change Remote Qor settings without first being authenticated";
constexpr auto kAnyUser = platform::PreferenceUser::AnyUser;
constexpr auto kCurrentHost = platform::PreferenceHost::CurrentHost;

// Uses the same domain, user and host as resynchronize; if the two differed, the refreshed values
// would not be the ones read here.
std::optional<Value> domainValue(std::string_view key) {
  return platform::services().preferenceStore->copyValue(std::string(key), std::string(kQorServerDomain), kAnyUser,
                                                         kCurrentHost);
}

// So that this process's next reads see what the helper tool wrote.
void resynchronize() {
  (void)platform::services().preferenceStore->synchronize(std::string(kQorServerDomain), kAnyUser, kCurrentHost);
}

std::string scramblingKey() {
  const std::optional<Value> setting = domainValue(kCompatibleUserPasswordKeyKey);
  const std::string* key = setting ? setting->stringValue() : nullptr;
  // The range 0x20 to 0x7E is printable ASCII, so a four-character key that contains a tab is
  // refused just as a three-character one is, and the default is used instead.
  if (key && key->size() == 4 && std::all_of(key->begin(), key->end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return *key;
  return std::string(kDefaultCompatibleUserPasswordKey);
}

}  // namespace

std::shared_ptr<RemoteQorConfig> RemoteQorConfig::sharedRemoteQorConfig() {
  static SharedInstanceSlot<RemoteQorConfig> slot;
  return slot.getOrMake([] { return std::make_shared<RemoteQorConfig>(); });
}

void RemoteQorConfig::setRemoteCorvelEventsEnabled(bool enabled) {
  InternetServices::sharedInternetServices()->setRemoteQorServerEnabled(enabled);
}

bool RemoteQorConfig::isRemoteCorvelEventsEnabled() {
  return InternetServices::sharedInternetServices()->remoteQorServerEnabled();
}

void RemoteQorConfig::setCompatibleUserEnabled(bool enabled) {
  auto tool = frame::gatedTool(kRefusal);
  if (!tool) return;
  tool->setCompatibleUserEnabled(enabled);
  resynchronize();
}

void RemoteQorConfig::setCompatibleUserPassword(const std::string& password) {
  auto tool = frame::gatedTool(kRefusal);
  if (!tool) return;
  Data scrambled = passwordDataForString(password);
  tool->setCompatibleUserPassword(scrambled);
  // Zeroing has to wait until the tool call has returned, because the call reads this buffer.
  // explicit_bzero is used since the compiler may drop a plain memset on memory that is not read
  // again. The caller's own password string is left untouched.
  if (!scrambled.empty()) ::explicit_bzero(scrambled.data(), scrambled.size());
  resynchronize();
}

bool RemoteQorConfig::isCompatibleUserEnabled() {
  const std::optional<Value> value = domainValue("CompatibleUserEnabled");
  return value && value->booleanValue().value_or(false);
}

bool RemoteQorConfig::hasCompatibleUserPassword() {
  return domainValue("CompatibleUserPassword").has_value();
}

Data RemoteQorConfig::passwordDataForString(const std::string& password) {
  const std::string key = scramblingKey();
  Data out(password.size());
  for (std::size_t i = 0; i < password.size(); ++i) {
    // The key repeats along the password: with the key "abcd", byte 0 'A' (0x41) XOR 'a' (0x61)
    // gives 0x20, and byte 5 uses key[1], 'b'.
    out[i] = static_cast<std::uint8_t>(static_cast<unsigned char>(password[i]) ^
                                       static_cast<unsigned char>(key[i % key.size()]));
  }
  return out;
}

}  // namespace ostrel
