// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ostrel/core/LogCapture.h"

namespace ostrel {

namespace {

struct Logger {
  std::mutex mutex;
  std::vector<LogCapture*> captures;
  bool mirrorToStderr = false;
  bool journal = false;
};

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// One field of the journal's native protocol: "NAME=value\n", or, for a value holding a line
// feed, the name, a line feed, the value's length as 64-bit little-endian, the value and a line
// feed. Spoken directly so that a log line never loads libsystemd.
void appendJournalField(std::string& datagram, std::string_view name, std::string_view value) {
  datagram += name;
  if (value.find('\n') == std::string_view::npos) {
    datagram += '=';
  } else {
    datagram += '\n';
    const std::uint64_t length = value.size();
    for (int shift = 0; shift < 64; shift += 8) datagram += static_cast<char>((length >> shift) & 0xff);
  }
  datagram += value;
  datagram += '\n';
}

// False when the journal did not take the datagram (no socket, or a line too long for one).
bool sendToJournal(const std::string& datagram) {
  static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kJournalSocket, sizeof kJournalSocket);
  return ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(datagram.size());
}

Logger& logger() {
  // Leaked on purpose: lines may still be written by other static destructors at exit.
  static Logger* instance = [] {
    auto* l = new Logger;
    const char* mirror = std::getenv("OSTREL_LOG_STDERR");
    l->mirrorToStderr = mirror != nullptr && std::strcmp(mirror, "1") == 0;
    l->journal = ::access(kJournalSocket, F_OK) == 0;
    return l;
  }();
  return *instance;
}

// One event: to the journal with its priority and source unit, else to syslog under the host
// program's own name (no openlog: a library does not rename its host), then to the mirrors.
void emit(std::string_view text, std::string_view unit, int lineNumber) {
  Logger& l = logger();
  const std::string owned(text);
  const int priority = log::priorityOf(text);
  std::lock_guard lock(l.mutex);
  bool journaled = false;
  if (l.journal) {
    std::string datagram;
    appendJournalField(datagram, "MESSAGE", owned);
    appendJournalField(datagram, "PRIORITY", std::to_string(priority));
    appendJournalField(datagram, "OSTREL_LIBRARY", "1");
    if (!unit.empty()) {
      appendJournalField(datagram, "OSTREL_UNIT", unit);
      appendJournalField(datagram, "OSTREL_LINE", std::to_string(lineNumber));
    }
    // The host program's own name, as syslog would give it.
    appendJournalField(datagram, "SYSLOG_IDENTIFIER", program_invocation_short_name);
    journaled = sendToJournal(datagram);
  }
  if (!journaled) syslog(LOG_USER | priority, "%s", owned.c_str());
  if (l.mirrorToStderr) {
    std::string withNewline = owned + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, withNewline.data(), withNewline.size());
  }
  for (LogCapture* capture : l.captures) capture->append(owned);
}

}  // namespace

namespace log {

int priorityOf(std::string_view text) noexcept {
  if (text.starts_with("### Error:")) return LOG_ERR;
  if (text.starts_with("### ") || text.starts_with("Refused") || text.starts_with("Could not")) return LOG_WARNING;
  return LOG_DEBUG;
}

void line(std::string_view text) {
  emit(text, {}, 0);
}

void status(long long statusCode, std::string_view unit, int lineNumber) {
  emit("### Error:" + std::to_string(statusCode) + " File:" + std::string(unit) + " Line:" + std::to_string(lineNumber),
       unit, lineNumber);
}

void message(std::string_view text, std::string_view unit, int lineNumber) {
  emit("### Error:" + std::string(text) + " File:" + std::string(unit) + " Line:" + std::to_string(lineNumber), unit,
       lineNumber);
}

void notConnected(std::string_view unit, int lineNumber) {
  emit("### ToolLiaison is not connected. File:" + std::string(unit) + " Line:" + std::to_string(lineNumber), unit,
       lineNumber);
}

}  // namespace log

LogCapture::LogCapture() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.captures.push_back(this);
}

LogCapture::~LogCapture() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.captures.erase(std::remove(l.captures.begin(), l.captures.end(), this), l.captures.end());
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void LogCapture::append(const std::string& text) {
  std::lock_guard lock(mutex_);
  lines_.push_back(text);
}

}  // namespace ostrel
