// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/host/DynamicDNSConfig.h"

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/AuthenticationGate.h"

namespace ostrel {

// Turns each change to the machine's dynamic DNS domains, its browse or registration domains or
// its host name into one message to the privileged tool. Each operation asks the gate for the tool
// with its own refusal text, and the short-circuiting && sends the message only if the gate gave
// one. False therefore means either a closed gate or a tool that answered no; only the log tells
// them apart.
std::shared_ptr<DynamicDNSConfig> DynamicDNSConfig::sharedDynamicDNSConfig() {
  static SharedInstanceSlot<DynamicDNSConfig> slot;
  return slot.getOrMake([] { return std::make_shared<DynamicDNSConfig>(); });
}

bool DynamicDNSConfig::scAddDynDNSDomain(const Value& domain) {
  auto tool = frame::gatedTool("Ostrel.scAddDynDNSDomain: called without first being authenticated.");
  return tool && tool->scAddDynDNSDomain(domain);
}

bool DynamicDNSConfig::scRemoveDynDNSDomain(const Value& domain) {
  auto tool = frame::gatedTool("Ostrel.scRemoveDynDNSDomain: called without first being authenticated.");
  return tool && tool->scRemoveDynDNSDomain(domain);
}

bool DynamicDNSConfig::scRemoveNonNimbrelDynDNSDomains() {
  auto tool = frame::gatedTool("Ostrel.scRemoveNonNimbrelDynDNSDomains: called without first being authenticated.");
  return tool && tool->scRemoveNonNimbrelDynDNSDomains();
}

bool DynamicDNSConfig::scWriteBrowseDomains(const Value& domains) {
  auto tool = frame::gatedTool("Ostrel.scWriteBrowseDomains: called without first being authenticated.");
  // Both domain lists go out in the same message and the key alone picks the list, so this key and
  // the one in scWriteRegistrationDomains must not be swapped.
  return tool && tool->scWriteDomains_forKey(domains, std::string(kBrowseDomainsKey));
}

bool DynamicDNSConfig::scWriteRegistrationDomains(const Value& domains) {
  auto tool = frame::gatedTool("Ostrel.scWriteRegistrationDomains: called without first being authenticated.");
  return tool && tool->scWriteDomains_forKey(domains, std::string(kRegistrationDomainsKey));
}

bool DynamicDNSConfig::scWriteHostname(const Value& hostname) {
  auto tool = frame::gatedTool("Ostrel.scWriteHostname: called without first being authenticated.");
  return tool && tool->scWriteHostname(hostname);
}

}  // namespace ostrel
