#include "ostrel/core/Log.h"

#include <syslog.h>
// The location fields sd_journal_send would add name this file, not the line's source unit.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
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

Logger& logger() {
  // Leaked on purpose: lines may still be written by other static destructors at exit.
  static Logger* instance = [] {
    auto* l = new Logger;
    const char* mirror = std::getenv("OSTREL_LOG_STDERR");
    l->mirrorToStderr = mirror != nullptr && std::strcmp(mirror, "1") == 0;
    l->journal = ::access("/run/systemd/journal/socket", F_OK) == 0;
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
  if (l.journal) {
    const std::string message = "MESSAGE=" + owned;
    if (unit.empty()) {
      sd_journal_send("%s", message.c_str(), "PRIORITY=%i", priority, "OSTREL_LIBRARY=1", nullptr);
    } else {
      const std::string unitField = "OSTREL_UNIT=" + std::string(unit);
      sd_journal_send("%s", message.c_str(), "PRIORITY=%i", priority, "OSTREL_LIBRARY=1", "%s", unitField.c_str(),
                      "OSTREL_LINE=%i", lineNumber, nullptr);
    }
  } else {
    syslog(LOG_USER | priority, "%s", owned.c_str());
  }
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
