// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's host-name, dynamic-DNS and startup-disk messages.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/StartupReporterProtocol.h"
#include "ostrel/platform/HostNames.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/host/SkarnAnnouncements.h"
#include "tools/writeconfig/ConfigFiles.h"
#include "tools/writeconfig/HostFiles.h"
#include "tools/writeconfig/ToolLog.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {

namespace {

// Handles the host-name, dynamic-DNS, firmware-variable and startup messages: each checks its
// arguments before it changes anything and logs why it refuses. State kept in property lists takes
// one path, readState, a change to the dictionary, then writeState, so keys a message does not
// touch are carried over. The registration and dynamic-DNS lists share one such file, and the
// startup image and the volumes' boot information share another. The two startup methods return
// nothing: one tells its reporter the outcome, the other only logs failures.
constexpr const char* kHostnameFile = "/etc/hostname";
constexpr const char* kAvahiConf = "/etc/avahi/avahi-daemon.conf";
constexpr const char* kDynamicDNSState = "/var/db/DynamicDNS.plist";
constexpr const char* kFirmwareVariableStore = "/var/db/nvram.plist";
constexpr const char* kStartupState = "/var/db/Startup.plist";
constexpr const char* kEfiVariables = "/sys/firmware/efi/efivars";
// The vendor GUID of the EFI variables the tool writes: its own, so that no command can reach
// the firmware's boot variables (BootOrder, BootNext, ...), which live under the global GUID.
constexpr const char* kOstrelVendorGuid = "7c1f8d4e-3a52-4b9e-9f61-2d0e5a7b8c43";

std::string withHostnameLine(std::string_view text, std::string_view name) {
  return withStaticHostname(text, name);
}

// A state dictionary of the tool's own under the root; an empty one when the file is missing,
// nullopt (logged) when it cannot be read or is no dictionary.
std::optional<Dictionary> readState(const char* selector, const char* path) {
  bool missing = false;
  std::string error;
  const std::optional<std::string> text = readSystemFile(path, &missing, &error);
  if (!text) {
    // A missing file counts as empty so that the first message can create it. An unreadable or
    // malformed one must stop the caller, since writing back an empty dictionary would wipe what
    // the file holds.
    if (missing) return Dictionary{};
    say(std::string(selector) + " cannot read " + error);
    return std::nullopt;
  }
  const std::optional<Value> value = parsePropertyList(*text, &error);
  const Dictionary* dictionary = value ? value->dictionaryValue() : nullptr;
  if (!dictionary) {
    say(std::string(selector) + " cannot use " + path + ": it is no property-list dictionary");
    return std::nullopt;
  }
  return *dictionary;
}

bool writeState(const char* selector, const char* path, const Dictionary& state) {
  std::string error;
  // The text is built in full before the file is touched, so a state that cannot be serialized
  // leaves the old file as it was.
  const std::optional<std::string> text = serializePropertyList(Value(state), &error);
  if (!text) {
    say(std::string(selector) + " cannot record " + path + ": " + error);
    return false;
  }
  if (!replaceSystemFile(path, *text, &error)) {
    say(std::string(selector) + " cannot write " + error);
    return false;
  }
  return true;
}

Value arrayOf(const std::vector<std::string>& strings) {
  Array array;
  for (const std::string& text : strings) array.push_back(Value(text));
  return Value(std::move(array));
}

// Changes the dynamic-DNS domains of the state with `change`.
template <class Change>
bool changeDynamicDNSDomains(const char* selector, Change change) {
  // `change` takes the current list by value and returns the new one. The rest of the dictionary,
  // such as RegistrationDomains, is written back with it, and the file is rewritten even when the
  // list comes out the same.
  std::optional<Dictionary> state = readState(selector, kDynamicDNSState);
  if (!state) return false;
  state->set(std::string(kDynamicDNSDomainsKey), arrayOf(change(stringsAt(*state, kDynamicDNSDomainsKey))));
  return writeState(selector, kDynamicDNSState, *state);
}

// The domain a message names, or nullopt (logged).
std::optional<std::string> domainArgument(const char* selector, const Value& value) {
  // Callers get only names that passed isValidDomainName. The log line leaves the refused value
  // out.
  const std::string* domain = value.stringValue();
  if (!domain || !isValidDomainName(*domain)) {
    say(std::string(selector) + " refused a value that is not a domain name");
    return std::nullopt;
  }
  return *domain;
}

bool hasEfiVariables() {
  struct stat st {};
  // With any other system root the answer is false, so a command given for a root elsewhere cannot
  // reach the running machine's firmware. lstat makes a symbolic link at that path count as
  // absent.
  return platform::systemRoot() == "/" && ::lstat(kEfiVariables, &st) == 0 && S_ISDIR(st.st_mode);
}

// efivarfs marks its files immutable; a variable is replaced or deleted only once that is lifted.
void liftImmutable(int fd) {
  int flags = 0;
  // Failures are ignored here because a flag that stays set makes the caller's unlink or open for
  // writing fail, and that is where the error gets reported.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
    flags &= ~FS_IMMUTABLE_FL;
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
}

// Sets or deletes an EFI variable of the tool's vendor GUID. Only ever on the machine itself.
bool applyToEfiVariables(const FirmwareVariableCommand& command, std::string* problem) {
  // efivarfs names each file after the variable and its vendor GUID, so "boot-args" becomes
  // "boot-args-<GUID>". A valid variable name has no '/', which keeps the path inside the folder.
  const std::string path = std::string(kEfiVariables) + "/" + command.name + "-" + kOstrelVendorGuid;
  {
    // Opened read-only because an immutable file cannot be opened for writing. The block closes
    // this descriptor before the variable is deleted or rewritten; a variable that does not exist
    // yet is simply passed over.
    const FileDescriptor existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (existing) liftImmutable(existing.get());
  }
  if (!command.value) {
    // Deleting a variable that is not there counts as success, as it does for the property-list
    // store.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *problem = path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The variable's attributes (non-volatile, boot-service and run-time access), then its bytes,
  // in one write, as efivarfs takes them.
  std::string data("\x07\x00\x00\x00", 4);
  data += *command.value;
  // There is no O_TRUNC because efivarfs takes one write as the variable's whole new content. That
  // is also why attributes and value must not be split over two writes.
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd || ::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    *problem = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool WriteConfigTool::followHostnamed(const char* selector, platform::HostNameKind kind, const std::string& name) {
  std::string problem;
  const auto followed = platform::services().hostNames->followHostName(kind, name, &problem);
  // Only Failed counts against the caller; every other outcome passes as success.
  if (followed == platform::HostNameFollowed::Failed) {
    say(std::string(selector) + " the running " +
        (kind == platform::HostNameKind::ZeroConf ? "avahi-daemon" : "hostnamed") +
        " did not take the name: " + problem);
    return false;
  }
  return true;
}

bool WriteConfigTool::scWriteHostname(const Value& hostname) {
  const std::string* name = hostname.stringValue();
  // This check also meets withStaticHostname's demand for a valid name, since the text edit does
  // not look at it again.
  if (!name || !isValidStaticHostname(*name)) {
    say("scWriteHostname: refused a value that is not a valid static host name (1 to 64 letters, digits, '-' and "
        "'.', in labels that neither start nor end with '-')");
    return false;
  }
  // The file is edited first and the running service told only when that worked. If the service
  // then does not take the name, the result is false although the file edit has already succeeded.
  if (!editSystemFile("scWriteHostname:", kHostnameFile, &withHostnameLine, *name)) return false;
  return followHostnamed("scWriteHostname:", platform::HostNameKind::Static, *name);
}

bool WriteConfigTool::scWriteDomains_forKey(const Value& domains, const std::string& key) {
  // Both keys arrive through one message but are stored apart: browse domains go into avahi's
  // configuration, registration domains into the dynamic-DNS state. Any other key is refused
  // before the value is looked at.
  const bool browse = key == kBrowseDomainsKey;
  if (!browse && key != kRegistrationDomainsKey) {
    say("scWriteDomains:forKey: refused the key \"" + printable(key) +
        "\": it is neither BrowseDomains nor RegistrationDomains");
    return false;
  }
  const std::optional<std::vector<std::string>> list = domainList(domains);
  if (!list) {
    say("scWriteDomains:forKey: refused a value that is not an array of domain names");
    return false;
  }
  if (browse) {
    bool missing = false;
    std::string error;
    const std::optional<std::string> current = readSystemFile(kAvahiConf, &missing, &error);
    // A missing configuration is treated as empty text, so a list of domains produces a file with
    // just a [server] section. One that exists but cannot be read stops here, or its other
    // settings would be lost in the rewrite.
    if (!current && !missing) {
      say("scWriteDomains:forKey: cannot read " + error);
      return false;
    }
    // The string from value_or lives until the end of this whole expression, long enough for the
    // views taken into it. An empty list removes the browse-domains key.
    if (!replaceSystemFile(kAvahiConf, withAvahiBrowseDomains(current.value_or(""), *list), &error)) {
      say("scWriteDomains:forKey: cannot write " + error);
      return false;
    }
    return true;
  }
  std::optional<Dictionary> state = readState("scWriteDomains:forKey:", kDynamicDNSState);
  if (!state) return false;
  // Replaces the whole registration list and leaves the DynamicDNSDomains beside it alone.
  state->set(std::string(kRegistrationDomainsKey), arrayOf(*list));
  return writeState("scWriteDomains:forKey:", kDynamicDNSState, *state);
}

bool WriteConfigTool::scRemoveNonNimbrelDynDNSDomains() {
  return changeDynamicDNSDomains("scRemoveNonNimbrelDynDNSDomains", [](std::vector<std::string> domains) {
    // Keeps the service's own names only: of "home.example.org" and "a.nimbrel.com" the second
    // stays.
    std::erase_if(domains, [](const std::string& domain) { return !isNimbrelDomain(domain); });
    return domains;
  });
}

bool WriteConfigTool::scRemoveDynDNSDomain(const Value& domain) {
  const auto name = domainArgument("scRemoveDynDNSDomain:", domain);
  if (!name) return false;
  // Matching ignores case, and removing a domain that is not listed still succeeds. The lambda may
  // hold `name` by reference because it runs before this call returns.
  return changeDynamicDNSDomains("scRemoveDynDNSDomain:", [&](std::vector<std::string> domains) {
    return withDomain(std::move(domains), *name, false);
  });
}

bool WriteConfigTool::scAddDynDNSDomain(const Value& domain) {
  const auto name = domainArgument("scAddDynDNSDomain:", domain);
  if (!name) return false;
  // A domain already listed in any letter case is not added again, so repeating the message leaves
  // the list unchanged.
  return changeDynamicDNSDomains("scAddDynDNSDomain:", [&](std::vector<std::string> domains) {
    return withDomain(std::move(domains), *name, true);
  });
}

bool WriteConfigTool::issueNVRAMCommand(const Value& command) {
  const std::string* text = command.stringValue();
  const std::optional<FirmwareVariableCommand> parsed =
      text ? parseFirmwareVariableCommand(*text) : std::optional<FirmwareVariableCommand>();
  if (!parsed) {
    say("issueNVRAMCommand: refused a command that is neither \"name=value\" nor \"-d name\" with a valid name");
    return false;
  }
  // A command goes to the firmware or to the property-list store, never to both. When the EFI
  // change fails there is no fallback to the store, so a true result means the place in use took
  // the command.
  if (hasEfiVariables()) {
    std::string problem;
    if (applyToEfiVariables(*parsed, &problem)) return true;
    say("issueNVRAMCommand: cannot change the EFI variable " + parsed->name + ": " + problem);
    return false;
  }
  std::optional<Dictionary> store = readState("issueNVRAMCommand:", kFirmwareVariableStore);
  if (!store) return false;
  // "boot-args=-v" stores "-v" under "boot-args", and "-d boot-args" erases that entry. An empty
  // value is stored as an empty string, not erased.
  if (parsed->value) {
    store->set(parsed->name, Value(*parsed->value));
  } else {
    (void)store->erase(parsed->name);
  }
  return writeState("issueNVRAMCommand:", kFirmwareVariableStore, *store);
}

void WriteConfigTool::setStartupFromSkarnImage_reportSuccessTo(const Value& image,
                                                               const platform::ObjectReference& reporter) {
  // Stays false through a refusal, an unreadable state and a failed write, so the single report at
  // the end covers each of these.
  bool set = false;
  if (!host::isAnnouncedSkarnImage(image)) {
    say("setStartupFromSkarnImage:reportSuccessTo: refused an image that is not announced in " +
        platform::linuxPath(host::kSkarnAnnouncementFolder));
  } else if (std::optional<Dictionary> state = readState("setStartupFromSkarnImage:reportSuccessTo:", kStartupState)) {
    // Only this key is replaced; the "Volumes" entries in the same file are carried over.
    state->set("NetworkImage", image);
    set = writeState("setStartupFromSkarnImage:reportSuccessTo:", kStartupState, *state);
  }
  // Sent last, once the write has succeeded or failed. An empty proxy means there is nobody to
  // tell.
  if (!reporter.proxy().empty()) frame::StartupReporterProtocolProxy(reporter.proxy()).startupFromSkarnImageSet(set);
}

void WriteConfigTool::adminSetKorrinInfo_andBootBlocks_onVolume(const Value& korrinInfo, const Value& bootBlocks,
                                                                const Value& volume) {
  constexpr const char* kSelector = "adminSetKorrinInfo:andBootBlocks:onVolume:";
  const std::string* path = volume.stringValue();
  const std::string mapped = path ? platform::linuxPath(*path) : std::string();
  const std::string volumes = platform::linuxPath("/Volumes");
  struct stat st {};
  // The path is judged in its mapped form. The '/' added to `volumes` refuses the volumes folder
  // itself and names that merely begin like it, and the ".." tests stop a path that starts below
  // it from climbing out, as "x/../.." would. Only then does stat ask whether a folder is there;
  // it follows links, so a link to a folder passes.
  if (!path || (mapped != "/" && !mapped.starts_with(volumes + "/")) || mapped.find("/../") != std::string::npos ||
      mapped.ends_with("/..") || ::stat(platform::systemPath(mapped).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    say(std::string(kSelector) + " refused a volume that is not \"/\" or a mounted volume's folder");
    return;
  }
  const Data* blocks = bootBlocks.dataValue();
  // The information may be a dictionary or raw data, but boot blocks must be data. Empty data
  // passes, since only the upper limit is checked.
  if ((!korrinInfo.dictionaryValue() && !korrinInfo.dataValue()) || !blocks || blocks->size() > 1024) {
    say(std::string(kSelector) +
        " refused information that is no dictionary or data, or boot blocks that are not data of at most 1024 bytes");
    return;
  }
  std::optional<Dictionary> state = readState(kSelector, kStartupState);
  if (!state) return;
  // Starts from the volumes already recorded so that setting one keeps the others. If "Volumes" is
  // missing or is no dictionary, a new one takes its place.
  Dictionary volumesState;
  if (const Value* existing = state->find("Volumes"); existing && existing->dictionaryValue()) {
    volumesState = *existing->dictionaryValue();
  }
  // The key is the mapped path, so different spellings that map to the same path share one entry.
  // That entry is replaced as a whole, both parts together.
  volumesState.set(mapped, Value(Dictionary{{"KorrinInfo", korrinInfo}, {"BootBlocks", bootBlocks}}));
  state->set("Volumes", Value(std::move(volumesState)));
  (void)writeState(kSelector, kStartupState, *state);
}

}  // namespace ostrel::writeconfig
