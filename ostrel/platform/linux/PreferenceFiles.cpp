// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/PreferenceFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Log.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::platform::native {

namespace {

// A domain becomes part of a file name, so it must not name another folder.
bool isPlainName(const std::string& domain) {
  // An embedded NUL would cut the path short when it reaches the system. At 200 bytes the lock
  // name made in synchronize is 1 + 200 + 6 + 5 = 212 bytes, leaving 43 of Linux's 255 for the
  // host identity and its dot.
  return !domain.empty() && domain.size() <= 200 && domain != "." && domain != ".." &&
         domain.find('/') == std::string::npos && domain.find('\0') == std::string::npos;
}

struct Contents {
  Dictionary values;
  bool readable = true;  // false: the file exists but holds no dictionary we can read
};

Contents readDomainFile(const std::string& file) {
  std::string error;
  auto text = readWholeFile(file, &error);
  if (!text) {
    // A missing file is an empty domain; so is one this user may not read.
    if (errno != ENOENT && errno != EACCES) log::line("PreferenceFiles: " + error);
    return {};
  }
  auto value = parsePropertyList(*text, &error);
  if (!value || value->dictionaryValue() == nullptr) {
    log::line("PreferenceFiles: " + file + ": " + (value ? std::string("not a dictionary") : error));
    // The false flag stops synchronize from writing over a file that holds something other than a
    // dictionary.
    return {Dictionary{}, false};
  }
  return {std::move(*value->dictionaryValue()), true};
}

}  // namespace

std::optional<std::string> PreferenceFiles::fileFor(const std::string& domain, PreferenceUser user,
                                                    PreferenceHost host) {
  if (!isPlainName(domain)) return std::nullopt;
  const std::string folder = user == PreferenceUser::AnyUser ? systemPath("/Library/Preferences")
                                                             : expandTilde(linuxPath("~/Library/Preferences"));
  if (host == PreferenceHost::AnyHost) return folder + "/" + domain + ".plist";
  auto id = hostIdentity();
  if (!id) return std::nullopt;
  return folder + "/ByHost/" + domain + "." + *id + ".plist";
}

PreferenceFiles::Scope* PreferenceFiles::scope(const std::string& domain, PreferenceUser user, PreferenceHost host) {
  auto file = fileFor(domain, user, host);
  if (!file) return nullptr;
  // Map nodes do not move when others are inserted, so the pointer returned stays good while
  // further scopes are added.
  Scope& s = scopes_[*file];
  // The file is read on first use only; later lookups see the cached copy until synchronize
  // refreshes it.
  if (!s.loaded) {
    s.values = readDomainFile(*file).values;
    s.loaded = true;
  }
  return &s;
}

std::optional<Value> PreferenceFiles::copyValue(const std::string& key, const std::string& domain, PreferenceUser user,
                                                PreferenceHost host) {
  Scope* s = scope(domain, user, host);
  if (s == nullptr) return std::nullopt;
  const Value* value = s->values.find(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<Value> PreferenceFiles::copyAppValue(const std::string& key, const std::string& domain) {
  const std::string global(kAnyApplicationDomain);
  // The nesting sets the precedence: the user's values before the machine's, then the domain
  // before the global one, then this host before any host. A user's global value therefore wins
  // over a machine-wide value of the domain itself. At most eight scopes are searched.
  for (PreferenceUser user : {PreferenceUser::CurrentUser, PreferenceUser::AnyUser}) {
    for (const std::string* d : {&domain, &global}) {
      // Asking for the global domain itself would search the same scopes twice, so four lookups
      // are enough.
      if (d == &global && domain == global) continue;
      for (PreferenceHost host : {PreferenceHost::CurrentHost, PreferenceHost::AnyHost}) {
        if (auto value = copyValue(key, *d, user, host)) return value;
      }
    }
  }
  return std::nullopt;
}

bool PreferenceFiles::setValue(const std::string& key, const std::optional<Value>& value, const std::string& domain,
                               PreferenceUser user, PreferenceHost host) {
  // Removal is asked for with nullopt; a Value that is null is refused, not taken as a removal.
  if (key.empty() || (value && value->isNull())) return false;
  Scope* s = scope(domain, user, host);
  if (s == nullptr) return false;
  if (value) {
    s->values.set(key, *value);
  } else {
    s->values.erase(key);
  }
  // The cache shows the change at once, while `pending` records it for synchronize. A second
  // change to the same key replaces the first, so just the last one is written.
  s->pending[key] = value;
  return true;
}

bool PreferenceFiles::synchronize(const std::string& domain, PreferenceUser user, PreferenceHost host) {
  auto file = fileFor(domain, user, host);
  if (!file) return false;
  Scope& s = scopes_[*file];
  // With nothing to write this is a plain re-read, which picks up what other processes wrote and
  // needs no lock.
  if (s.pending.empty()) {
    Contents fresh = readDomainFile(*file);
    s.values = std::move(fresh.values);
    s.loaded = true;
    return fresh.readable;
  }

  const std::filesystem::path path(*file);
  std::error_code ec;
  // The error code is not looked at: if the folder is still absent, opening the lock file below
  // fails and is reported.
  std::filesystem::create_directories(path.parent_path(), ec);
  // Writers take the domain's lock so that two processes merging their changes never drop each
  // other's keys; readers need none, since every write is an atomic rename.
  const std::string lockPath = path.parent_path().string() + "/." + path.filename().string() + ".lock";
  // The lock is a file of its own because the rename puts a new file in the property list's place,
  // and a lock on the old one would no longer exclude anyone. It is held until `lock` closes on
  // return, so the read, merge and write below stay together.
  FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
    log::line("PreferenceFiles: cannot lock " + lockPath + ": " + std::strerror(errno));
    return false;
  }
  // Must be read after the lock is taken. Replaying only the pending keys keeps others' work: with
  // A=1 cached, A=3 pending and B=2 added by another process, the file ends with A=3 and B=2.
  Contents fresh = readDomainFile(*file);
  if (!fresh.readable) return false;  // never replace a file we could not read
  for (const auto& [key, value] : s.pending) {
    if (value) {
      fresh.values.set(key, *value);
    } else {
      fresh.values.erase(key);
    }
  }
  std::string error;
  // A user's file is for its owner alone; machine-wide preferences must be readable by the other
  // users.
  const unsigned mode = user == PreferenceUser::CurrentUser ? 0600 : 0644;
  if (!writePropertyListFile(*file, Value(fresh.values), mode, &error)) {
    log::line("PreferenceFiles: " + error);
    // `pending` is kept on this path, so the next synchronize tries the same changes again.
    s.values = std::move(fresh.values);
    return false;
  }
  s.values = std::move(fresh.values);
  s.pending.clear();
  s.loaded = true;
  return true;
}

}  // namespace ostrel::platform::native
