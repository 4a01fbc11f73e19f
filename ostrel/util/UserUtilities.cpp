// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/UserUtilities.h"

#include <algorithm>

#include "ostrel/core/Log.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/LoginSessions.h"
#include "ostrel/platform/PreferenceStore.h"

namespace ostrel {
namespace {

// Steps 1 to 4 of every machine preference write: the domain to send (the global domain as null),
// or nullopt after the refusal has been logged.
std::optional<std::optional<std::string>> machineWriteDomain(const std::optional<std::string>& domain,
                                                             const char* nullDomainLine, const char* closedLine,
                                                             std::optional<frame::WriteConfigProtocolProxy>* tool) {
  // Tested before the gate, so a null domain logs only its own line and `tool` stays empty.
  if (!domain) {
    log::line(nullDomainLine);
    return std::nullopt;
  }
  // The two levels of the result mean different things: an empty outer value says refused, an
  // empty inner one says global domain. A domain "org.example" comes back as it is,
  // kAnyApplicationDomain comes back as an engaged result holding null, and a null domain gives no
  // result at all.
  std::optional<std::string> sent = domain;
  if (*domain == platform::kAnyApplicationDomain) sent.reset();
  *tool = frame::gatedTool(closedLine);
  // With the gate closed there is no proxy to send through. Past this line `tool` is set, which
  // lets the callers use it after testing the result alone.
  if (!*tool) return std::nullopt;
  // Wraps `sent` in an engaged outer optional even when `sent` itself is empty; otherwise a write
  // to the global domain would look like a refusal.
  return sent;
}

}  // namespace

// The pattern of all the machine preference writes: machineWriteDomain fills `tool` and returns
// the domain, and the message goes out only when it returned one.
void UserUtilities::setMachineBOOLValue_forKey_inDomain(bool value, const std::string& key,
                                                        const std::optional<std::string>& domain) {
  std::optional<frame::WriteConfigProtocolProxy> tool;
  const auto sent = machineWriteDomain(domain, "setMachineBOOLValue recieved NULL for domain",
                                       "Cannot setMachineBOOLValue without first being authenticated", &tool);
  // `sent` tests the outer optional and `*sent` passes the inner one, which may be null for the
  // global domain. Testing `*sent` instead would silently drop global writes.
  if (sent) tool->setMachineBOOLValue_forKey_inDomain(value, key, *sent);
}

// Nothing is stored for good by this call alone; setMachinePreferencesForDomain has to follow for
// the same domain.
void UserUtilities::setMachineIntValue_forKey_inDomain(std::uint32_t value, const std::string& key,
                                                       const std::optional<std::string>& domain) {
  std::optional<frame::WriteConfigProtocolProxy> tool;
  const auto sent = machineWriteDomain(domain, "setMachineIntValue recieved NULL for domain",
                                       "Cannot setMachineIntValue without first being authenticated", &tool);
  if (sent) tool->setMachineIntValue_forKey_inDomain(value, key, *sent);
}

// Only a null domain is refused. A null value goes on to the tool as null, distinct from an empty
// string, because null is what asks for the key's removal.
void UserUtilities::setMachineString_forKey_inDomain(const std::optional<std::string>& value, const std::string& key,
                                                     const std::optional<std::string>& domain) {
  std::optional<frame::WriteConfigProtocolProxy> tool;
  const auto sent = machineWriteDomain(domain, "setMachineString recieved NULL for domain",
                                       "Cannot setMachineString without first being authenticated", &tool);
  if (sent) tool->setMachineString_forKey_inDomain(value, key, *sent);
}

// An empty array is a value to write, while a null one asks for removal, so callers must not swap
// one for the other.
void UserUtilities::setMachineArray_forKey_inDomain(const std::optional<Array>& value, const std::string& key,
                                                    const std::optional<std::string>& domain) {
  std::optional<frame::WriteConfigProtocolProxy> tool;
  const auto sent = machineWriteDomain(domain, "setMachineArray recieved NULL for domain",
                                       "Cannot setMachineArray without first being authenticated", &tool);
  if (sent) tool->setMachineArray_forKey_inDomain(value, key, *sent);
}

// The dictionary replaces nothing here by itself: it is forwarded whole, with no merging or
// checking of its entries on this side.
void UserUtilities::setMachineDictionary_forKey_inDomain(const std::optional<Dictionary>& value, const std::string& key,
                                                         const std::optional<std::string>& domain) {
  std::optional<frame::WriteConfigProtocolProxy> tool;
  const auto sent = machineWriteDomain(domain, "setMachineDictionary recieved NULL for domain",
                                       "Cannot setMachineDictionary without first being authenticated", &tool);
  if (sent) tool->setMachineDictionary_forKey_inDomain(value, key, *sent);
}

// Uses the same domain mapping as the writes, so passing kAnyApplicationDomain stores what was
// written under kAnyApplicationDomain. Call it after the writes it is meant to store.
void UserUtilities::setMachinePreferencesForDomain(const std::optional<std::string>& domain) {
  std::optional<frame::WriteConfigProtocolProxy> tool;
  const auto sent =
      machineWriteDomain(domain, "setMachinePreferencesForDomain recieved NULL for domain",
                         "Cannot setMachinePreferencesForDomain without first being authenticated", &tool);
  if (sent) tool->setMachinePreferencesForDomain(*sent);
}

// The && keeps the proxy from being used when the gate is closed. False can therefore mean either
// a closed gate or the tool's own refusal; only the log line tells them apart.
bool UserUtilities::copyPath_toPath(const std::string& source, const std::string& destination) {
  auto tool = frame::gatedTool("Cannot copyPath:toPath without first being authenticated");
  return tool && tool->copyPath_toPath(source, destination);
}

// Both paths go to the tool as given, without being made absolute or checked for existence here.
bool UserUtilities::movePath_toPath(const std::string& source, const std::string& destination) {
  auto tool = frame::gatedTool("Cannot movePath:toPath without first being authenticated");
  return tool && tool->movePath_toPath(source, destination);
}

// False does not say whether the path is still there, as it also stands for a closed gate.
bool UserUtilities::removeFileAtPath(const std::string& path) {
  auto tool = frame::gatedTool("Cannot removeFileAtPath without first being authenticated");
  return tool && tool->removeFileAtPath(path);
}

// Null attributes are passed on as null, leaving owner, group and mode to the tool's defaults.
bool UserUtilities::createFileWithContents_path_attributes(const Data& contents, const std::string& path,
                                                           const std::optional<Dictionary>& attributes) {
  auto tool = frame::gatedTool("Cannot createFileWithContents without first being authenticated");
  return tool && tool->createFileWithContents_path_attributes(contents, path, attributes);
}

// gatedTool without a line keeps a refusal out of the log, and with no result either, the caller
// learns nothing of a folder that was not created.
void UserUtilities::createPath_attributes(const std::string& path, const std::optional<Dictionary>& attributes) {
  if (auto tool = frame::gatedTool()) tool->createPath_attributes(path, attributes);
}

void UserUtilities::setOwner_group_forDirectory(const Value& owner, const Value& group, const std::string& path) {
  if (auto tool = frame::gatedTool()) tool->setOwner_group_forDirectory(owner, group, path);
}

// Passes no gate of its own, since the call it makes does. The default Value is the null group
// that leaves the groups as they are.
void UserUtilities::setOwner_forDirectory(const Value& owner, const std::string& path) {
  setOwner_group_forDirectory(owner, Value(), path);
}

// The cast marks the tool's answer as dropped on purpose; a caller that needs the outcome has to
// look at the folders.
void UserUtilities::renameHomeFolder_to(const std::string& currentPath, const std::string& newPath) {
  if (auto tool = frame::gatedTool()) (void)tool->renameHomeDirectory_to(currentPath, newPath);
}

// 0 is also what an empty tree may give, so it is no proof that the gate was open.
std::uint64_t UserUtilities::directorySizeAtPath(const std::string& path) {
  auto tool = frame::gatedTool();
  return tool ? tool->directorySizeAtPath(path) : 0;
}

// Process ID and signal number are sent as they are, with no range check here, so special values
// such as 0 or negative IDs reach the tool too.
void UserUtilities::killProcessID_withSignal(std::int32_t processID, std::int32_t signalNumber) {
  if (auto tool = frame::gatedTool("Cannot killProcessID without first being authenticated")) {
    tool->killProcessID_withSignal(processID, signalNumber);
  }
}

// -1 stands for a closed gate, and a status of -1 from the tool would look the same.
std::int32_t UserUtilities::launchFibreConfig(const Value& argument) {
  auto tool = frame::gatedTool();
  return tool ? tool->launchFibreConfig(argument) : -1;
}

// The string does not replace the gate: it is sent only once the gate has yielded a proxy.
void UserUtilities::setLockSecurePrefs_authString(bool locked, const std::string& authString) {
  if (auto tool = frame::gatedTool()) tool->setLockSecurePrefs_authString(locked, authString);
}

void UserUtilities::setVarrowLockEnclosureState(bool locked) {
  if (auto tool = frame::gatedTool()) tool->setVarrowLockEnclosureState(locked);
}

// Reads the session list directly, so it works without authentication and sends the tool nothing.
bool UserUtilities::hasOtherConsolerUsers() {
  const auto sessions = platform::copyLoginSessions();
  // No list is treated as no other users, so false can also mean that the sessions could not be
  // read.
  if (!sessions) return false;
  const auto done = std::count_if(sessions->begin(), sessions->end(),
                                  [](const platform::LoginSession& session) { return session.loginDone; });
  // One completed session is taken as the caller's own. Two completed and one still at the login
  // screen count 2 and give true; one completed and one not count 1 and give false.
  return done > 1;
}

// The body is empty, so a call neither passes the gate nor sends a message.
void UserUtilities::kickBraskCacher() {}

}  // namespace ostrel
