// SPDX-License-Identifier: LGPL-2.1-or-later
// Machine preferences and the file operations of writeconfig (declared in WriteConfigTool.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"
#include "ostrel/util/FSUtilities.h"
#include "tools/writeconfig/HomeFolders.h"
#include "tools/writeconfig/RootFiles.h"
#include "tools/writeconfig/ToolLog.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {
namespace {

using platform::PreferenceHost;
using platform::PreferenceUser;

// An absent domain becomes the any-application domain here for the setters and for
// setMachinePreferencesForDomain alike, so a value set without a domain and the later store
// without one name the same domain. A domain that is present is used unchanged.
std::string domainOf(const std::optional<std::string>& domain) {
  return domain ? *domain : std::string(platform::kAnyApplicationDomain);
}

// The five setters end here. The selector serves only the log line; a refused value is logged and
// otherwise dropped, since the setters return nothing. This calls setValue only: synchronize is
// left to setMachinePreferencesForDomain, which has to be given the same domain.
void setMachineValue(const char* selector, const std::string& key, const std::optional<Value>& value,
                     const std::optional<std::string>& domain) {
  const std::string name = domainOf(domain);
  if (!platform::services().preferenceStore->setValue(key, value, name, PreferenceUser::AnyUser,
                                                      PreferenceHost::CurrentHost)) {
    say(std::string(selector) + " refused the key \"" + printable(key) + "\" of the domain \"" + printable(name) +
        "\"");
  }
}

// Runs the store's write with the root group as effective group, so that a tool installed
// setuid root (effective group still the caller's) leaves files and folders owned by root:root.
class RootGroup {
 public:
  // With effective user 0 and effective group 1000 the group becomes 0 and 1000 is remembered. For
  // another user, or when the group is 0 already, nothing happens. A failed setegid leaves
  // changed_ false and the write goes on under the caller's group.
  RootGroup() : saved_(::getegid()) {
    if (::geteuid() == 0 && saved_ != 0) changed_ = ::setegid(0) == 0;
  }
  ~RootGroup() {
    // Only a switch that took place is undone; a destructor has no result through which to report
    // a failure.
    if (changed_) (void)::setegid(saved_);
  }
  // A copy would restore the caller's group at its own end, while the original's scope still
  // counts on group 0.
  RootGroup(const RootGroup&) = delete;
  RootGroup& operator=(const RootGroup&) = delete;

 private:
  gid_t saved_;
  bool changed_ = false;
};

// "<selector> <why>" in the log; the answer NO.
bool refuse(const char* selector, const std::string& why) {
  // The text is complete before say runs, so a strerror(errno) in the caller's argument is read
  // before logging could change errno. Callers that return nothing cast the answer to void.
  say(std::string(selector) + " " + why);
  return false;
}

// The descriptor stays tied to this one process even after its number is given to another. On
// failure it is -1 with errno set, as for other system calls.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// With a null siginfo the kernel fills in what kill() would send. Signal 0 delivers nothing and
// only tests that the process can be reached.
int pidfdSendSignal(int pidfd, int signalNumber) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

// A source and a destination checked inside the root, with their folders open.
struct PathPair {
  // Later steps name an entry by its open folder and its last path part, so the folders are not
  // looked up by path a second time. The descriptors stay open as long as the pair lives, which
  // has to cover the whole copy or move.
  MachinePath from, to;
  FileDescriptor fromFolder, toFolder;
};

// Checks both paths and opens their folders; on failure logs the selector's refusal and answers
// nullopt.
std::optional<PathPair> openPair(RootFiles& files, const char* selector, const std::string& source,
                                 const std::string& destination) {
  // Both paths are checked before either folder is opened, so a refused destination ends the call
  // before openParent has run for the source.
  auto from = files.check(source);
  if (!from) {
    (void)refuse(selector, "refused: " + files.error());
    return std::nullopt;
  }
  auto to = files.check(destination);
  if (!to) {
    (void)refuse(selector, "refused: " + files.error());
    return std::nullopt;
  }
  FileDescriptor fromFolder = files.openParent(*from);
  if (!fromFolder) {
    (void)refuse(selector, "cannot open " + files.error());
    return std::nullopt;
  }
  FileDescriptor toFolder = files.openParent(*to);
  if (!toFolder) {
    (void)refuse(selector, "cannot open " + files.error());
    return std::nullopt;
  }
  return PathPair{std::move(*from), std::move(*to), std::move(fromFolder), std::move(toFolder)};
}

// Copies the pair's source tree to its destination; a failed copy takes away what it made (an
// entry already there, EEXIST at the top, is left) and logs the refusal.
bool copyPair(const PathPair& pair, const CopyOptions& options, const char* selector) {
  if (copyTree(pair.fromFolder.get(), pair.from.name(), pair.toFolder.get(), pair.to.name(), options)) return true;
  // Kept before the clean-up, because removeTree makes system calls of its own and the log must
  // name the error of the copy.
  const int error = errno;
  if (error != EEXIST) (void)removeTree(pair.toFolder.get(), pair.to.name());
  return refuse(selector, "cannot copy " + pair.from.place + " to " + pair.to.place + ": " + std::strerror(error));
}

}  // namespace

// ---- Machine preferences ----

void WriteConfigTool::setMachineBOOLValue_forKey_inDomain(bool value, const std::string& key,
                                                          const std::optional<std::string>& domain) {
  setMachineValue("setMachineBOOLValue:forKey:inDomain:", key, Value(value), domain);
}

void WriteConfigTool::setMachineIntValue_forKey_inDomain(std::uint32_t value, const std::string& key,
                                                         const std::optional<std::string>& domain) {
  // Widened to a signed 64-bit number, so the whole unsigned range stays positive: 4294967295 is
  // stored as that and not as -1.
  setMachineValue("setMachineIntValue:forKey:inDomain:", key, Value(static_cast<std::int64_t>(value)), domain);
}

void WriteConfigTool::setMachineString_forKey_inDomain(const std::optional<std::string>& value, const std::string& key,
                                                       const std::optional<std::string>& domain) {
  // An absent string goes to the store as no value at all, which differs from a Value holding an
  // empty string. The array and dictionary setters make the same distinction.
  setMachineValue("setMachineString:forKey:inDomain:", key, value ? std::optional<Value>(Value(*value)) : std::nullopt,
                  domain);
}

void WriteConfigTool::setMachineArray_forKey_inDomain(const std::optional<Array>& value, const std::string& key,
                                                      const std::optional<std::string>& domain) {
  setMachineValue("setMachineArray:forKey:inDomain:", key, value ? std::optional<Value>(Value(*value)) : std::nullopt,
                  domain);
}

void WriteConfigTool::setMachineDictionary_forKey_inDomain(const std::optional<Dictionary>& value,
                                                           const std::string& key,
                                                           const std::optional<std::string>& domain) {
  setMachineValue("setMachineDictionary:forKey:inDomain:", key,
                  value ? std::optional<Value>(Value(*value)) : std::nullopt, domain);
}

void WriteConfigTool::setMachinePreferencesForDomain(const std::optional<std::string>& domain) {
  const std::string name = domainOf(domain);
  // This must be a named object: an unnamed temporary would be destroyed at the semicolon, and
  // synchronize would run with the caller's group again.
  const RootGroup rootGroup;
  if (!platform::services().preferenceStore->synchronize(name, PreferenceUser::AnyUser, PreferenceHost::CurrentHost)) {
    say("setMachinePreferencesForDomain: cannot store the domain \"" + printable(name) + "\"");
  }
}

// ---- Files ----

void WriteConfigTool::createPath_attributes(const std::string& path, const std::optional<Dictionary>& attributes) {
  constexpr const char* kSelector = "createPath:attributes:";
  RootFiles files;
  const auto checked = files.check(path);
  if (!checked) return (void)refuse(kSelector, "refused: " + files.error());
  // The attributes are read before makeFolders runs, so a refused attribute leaves no new folder
  // behind.
  const auto wanted = files.readAttributes(attributes);
  if (!wanted) return (void)refuse(kSelector, "refused the attributes: " + files.error());
  // The count takes in the last part too: here the path itself is the folder to make, where the
  // other operations open only its parent.
  const FileDescriptor folder = files.makeFolders(*checked, checked->parts.size());
  if (!folder) return (void)refuse(kSelector, "cannot make " + files.error());
  // An ID of -1 tells fchown to leave that one alone: with only an owner of 501 given, the call is
  // fchown(fd, 501, -1). With neither given it is not made. If it fails, the folder stays in
  // place.
  if ((wanted->owner || wanted->group) && ::fchown(folder.get(), wanted->owner.value_or(static_cast<uid_t>(-1)),
                                                   wanted->group.value_or(static_cast<gid_t>(-1))) != 0) {
    return (void)refuse(kSelector, "cannot set the owner of " + checked->place + ": " + std::strerror(errno));
  }
  // fchmod sets the bits exactly as asked, since the umask applies only when something is created.
  // It works on the descriptor makeFolders returned, not on the path again.
  if (wanted->mode && ::fchmod(folder.get(), *wanted->mode) != 0) {
    return (void)refuse(kSelector, "cannot set the mode of " + checked->place + ": " + std::strerror(errno));
  }
}

bool WriteConfigTool::createFileWithContents_path_attributes(const Data& contents, const std::string& path,
                                                             const std::optional<Dictionary>& attributes) {
  constexpr const char* kSelector = "createFileWithContents:path:attributes:";
  RootFiles files;
  const auto checked = files.check(path);
  if (!checked) return refuse(kSelector, "refused: " + files.error());
  const auto wanted = files.readAttributes(attributes);
  if (!wanted) return refuse(kSelector, "refused the attributes: " + files.error());
  const FileDescriptor folder = files.openParent(*checked);
  if (!folder) return refuse(kSelector, "cannot open the folder of " + checked->place + ": " + files.error());
  AtomicWriteOptions options;
  // 0644 applies only when the attributes name no mode. Owner and group have no such default and
  // are passed on unset.
  options.mode = wanted->mode.value_or(0644);
  options.owner = wanted->owner;
  options.group = wanted->group;
  // A bare descriptor number: folder keeps the ownership and has to stay open until
  // writeFileAtomically returns.
  options.directoryFd = folder.get();
  std::string error;
  // The view carries its length, so zero bytes inside the contents do not end it, and empty
  // contents give a view of length 0.
  if (!writeFileAtomically(checked->name(),
                           std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), options,
                           &error)) {
    return refuse(kSelector, "cannot write " + checked->place + ": " + error);
  }
  return true;
}

bool WriteConfigTool::copyPath_toPath(const std::string& source, const std::string& destination) {
  constexpr const char* kSelector = "copyPath:toPath:";
  RootFiles files;
  const auto pair = openPair(files, kSelector, source, destination);
  if (!pair) return false;
  CopyOptions options;
  // Only root may give files to other users, so without root the copy is asked for under the
  // caller's own effective user and group. As root both options keep their defaults.
  if (::geteuid() != 0) {
    options.owner = ::geteuid();
    options.group = ::getegid();
  }
  // The callback refers to pair by reference, which holds because copyPair is done with it before
  // this function returns.
  options.skipped = [&](const std::string& name) {
    say(std::string(kSelector) + " skipped the special file " + printable(pair->from.place + "/" + name));
  };
  return copyPair(*pair, options, kSelector);
}

bool WriteConfigTool::movePath_toPath(const std::string& source, const std::string& destination) {
  constexpr const char* kSelector = "movePath:toPath:";
  RootFiles files;
  const auto pair = openPair(files, kSelector, source, destination);
  if (!pair) return false;
  // RENAME_NOREPLACE turns a destination that already exists into the error EEXIST; a plain rename
  // could replace it.
  if (::renameat2(pair->fromFolder.get(), pair->from.name().c_str(), pair->toFolder.get(), pair->to.name().c_str(),
                  RENAME_NOREPLACE) == 0) {
    return true;
  }
  // Only EXDEV, two different file systems, leads on to the copy. Other errors, such as EEXIST or
  // ENOENT, end the move here, so an existing destination is not tried a second time by copying.
  if (errno != EXDEV) {
    return refuse(kSelector, "cannot move " + pair->from.place + " to " + pair->to.place + ": " + std::strerror(errno));
  }
  // Another file system: a copy, then the removal of the original.
  if (!copyPair(*pair, CopyOptions{}, kSelector)) return false;
  // The original goes only after copyPair has succeeded. If the removal fails the answer is false
  // although the destination is there, so false does not mean that nothing changed.
  if (!removeTree(pair->fromFolder.get(), pair->from.name())) {
    return refuse(kSelector, "copied, but cannot remove " + pair->from.place + ": " + std::strerror(errno));
  }
  return true;
}

bool WriteConfigTool::removeFileAtPath(const std::string& path) {
  constexpr const char* kSelector = "removeFileAtPath:";
  RootFiles files;
  const auto checked = files.check(path);
  if (!checked) return refuse(kSelector, "refused: " + files.error());
  const FileDescriptor folder = files.openParent(*checked);
  if (!folder) return refuse(kSelector, "cannot open " + files.error());
  // This is the same removeTree that movePath_toPath uses on a copied source, so the path may name
  // a folder as well as a file.
  if (!removeTree(folder.get(), checked->name())) {
    return refuse(kSelector, "cannot remove " + checked->place + ": " + std::strerror(errno));
  }
  return true;
}

void WriteConfigTool::setOwner_group_forDirectory(const Value& owner, const Value& group, const std::string& path) {
  constexpr const char* kSelector = "setOwner:group:forDirectory:";
  RootFiles files;
  const auto checked = files.check(path);
  if (!checked) return (void)refuse(kSelector, "refused: " + files.error());
  const auto uid = files.userID(owner);
  if (!uid) return (void)refuse(kSelector, "refused: " + files.error());
  // -1 is chown's value for "leave unchanged" and stays when the group is null. A group that is
  // given but cannot be resolved ends the call instead. The owner has no such null case and must
  // resolve.
  gid_t gid = static_cast<gid_t>(-1);
  if (!group.isNull()) {
    const auto id = files.groupID(group);
    if (!id) return (void)refuse(kSelector, "refused: " + files.error());
    gid = *id;
  }
  // With O_PATH and O_NOFOLLOW a symbolic link at the end of the path is opened as the link
  // itself, not as its target, and a device or FIFO is not set in motion by being opened.
  const FileDescriptor object = files.open(*checked, O_PATH | O_NOFOLLOW);
  if (!object) return (void)refuse(kSelector, "cannot open " + files.error());
  if (!setOwnerOfTree(object.get(), *uid, gid)) {
    refuse(kSelector, "cannot re-own " + checked->place + ": " + std::strerror(errno));
  }
}

bool WriteConfigTool::renameHomeDirectory_to(const std::string& oldPath, const std::string& newPath) {
  constexpr const char* kSelector = "renameHomeDirectory:to:";
  RootFiles files;
  const auto from = files.check(oldPath);
  if (!from) return refuse(kSelector, "refused: " + files.error());
  const auto to = files.check(newPath);
  if (!to) return refuse(kSelector, "refused: " + files.error());
  // Only the last part may differ: /home/old to /home/new passes, /home/old to /srv/old fails on
  // the first part, /home/old to /home/new/x on the count. The count comes first so that
  // std::equal cannot run past the end of the shorter path.
  if (from->parts.size() != to->parts.size() ||
      !std::equal(from->parts.begin(), from->parts.end() - 1, to->parts.begin())) {
    return refuse(kSelector, "refused: " + to->place + " is not beside " + from->place);
  }
  const FileDescriptor folder = files.openParent(*from);
  if (!folder) return refuse(kSelector, "cannot open " + files.error());
  struct stat st {};
  // The link itself is examined, so a symbolic link to a folder is refused like any other entry
  // that is no folder.
  if (::fstatat(folder.get(), from->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse(kSelector, "refused: " + from->place + " is no folder");
  }
  // The parents are equal, so one descriptor serves both ends. Without RENAME_NOREPLACE an empty
  // folder under the new name would be silently replaced.
  if (::renameat2(folder.get(), from->name().c_str(), folder.get(), to->name().c_str(), RENAME_NOREPLACE) != 0) {
    return refuse(kSelector, "cannot rename " + from->place + " to " + to->place + ": " + std::strerror(errno));
  }
  return true;
}

std::uint64_t WriteConfigTool::directorySizeAtPath(const std::string& path) {
  constexpr const char* kSelector = "directorySizeAtPath:";
  RootFiles files;
  const auto checked = files.check(path);
  // The comma logs the refusal and then answers 0. A caller therefore gets 0 for a failure as well
  // as for a size of zero, and only the log tells them apart.
  if (!checked) return refuse(kSelector, "refused: " + files.error()), 0;
  // This has to stay open until the size is returned: the path built from it below contains its
  // number, which would lead elsewhere or nowhere once it is closed.
  const FileDescriptor object = files.open(*checked, O_PATH | O_NOFOLLOW);
  if (!object) return refuse(kSelector, "cannot open " + files.error()), 0;
  // The walk starts from this very object: its /proc entry leads nowhere else.
  const FSRef ref = FSRef::fromPath("/proc/self/fd/" + std::to_string(object.get()));
  if (!ref.isValid()) return refuse(kSelector, "cannot reach " + checked->place), 0;
  return directorySizeForFSRef(ref);
}

void WriteConfigTool::killProcessID_withSignal(std::int32_t processID, std::int32_t signalNumber) {
  constexpr const char* kSelector = "killProcessID:withSignal:";
  const std::string which = "process " + std::to_string(processID);
  // Zero and negative numbers, which kill() would take for process groups, fall under this test
  // too.
  if (processID <= 1 || processID == ::getpid()) {
    return (void)refuse(kSelector,
                        "refused " + which + ": PID 1, the tool itself and no process ID are never signalled");
  }
  // The range includes 0, which passes through all the checks below and delivers nothing.
  if (signalNumber < 0 || signalNumber > SIGRTMAX) {
    return (void)refuse(kSelector, "refused the signal " + std::to_string(signalNumber));
  }
  // Opened before /proc is read: the signal 0 sent further down can then show that the number
  // belonged to this same process all along.
  const FileDescriptor pidfd(pidfdOpen(processID));
  if (!pidfd) return (void)refuse(kSelector, "cannot reach " + which + ": " + std::strerror(errno));
  // The machine's processes are those whose root is the tool's system root.
  struct stat processRoot {};
  struct stat machineRoot {};
  const std::string rootEntry = "/proc/" + std::to_string(processID) + "/root";
  // stat follows the /proc link to the directory the process has as its root, so both results
  // describe directories and can be compared.
  if (::stat(rootEntry.c_str(), &processRoot) != 0 || ::stat(platform::systemRoot().c_str(), &machineRoot) != 0) {
    return (void)refuse(kSelector, "cannot tell the root of " + which + ": " + std::strerror(errno));
  }
  // The pidfd still leads to a living process, so the ID was not reused while /proc was read.
  if (pidfdSendSignal(pidfd.get(), 0) != 0) {
    return (void)refuse(kSelector, "cannot reach " + which + ": " + std::strerror(errno));
  }
  // Device and inode together identify a directory, whatever path leads to it. A process in a
  // chroot or container with another root is refused here.
  if (processRoot.st_dev != machineRoot.st_dev || processRoot.st_ino != machineRoot.st_ino) {
    return (void)refuse(kSelector, "refused " + which + ": it is not a process of this machine");
  }
  // Sent through the descriptor and not by number: if the process has ended since the checks, this
  // fails and no later owner of the number is hit.
  if (pidfdSendSignal(pidfd.get(), signalNumber) != 0) {
    refuse(kSelector, "cannot signal " + which + ": " + std::strerror(errno));
  }
}

bool WriteConfigTool::createHomeDirectory(const Dictionary& parameters) {
  constexpr const char* kSelector = "createHomeDirectory:";
  std::string error;
  // On failure error holds the reason, and the call ends before RootFiles is constructed.
  const auto request = homeRequestFrom(parameters, &error);
  if (!request) return refuse(kSelector, "refused: the parameters " + error);
  RootFiles files;
  if (!files.valid()) return refuse(kSelector, "cannot open the system root: " + files.error());
  if (!createHome(files, *request, &error)) return refuse(kSelector, "cannot make the home " + error);
  return true;
}

}  // namespace ostrel::writeconfig
