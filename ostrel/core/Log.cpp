#include "ostrel/core/Log.h"

#include <syslog.h>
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
  bool opened = false;
};

Logger& logger() {
  // Leaked on purpose: lines may still be written by other static destructors at exit.
  static Logger* instance = [] {
    auto* l = new Logger;
    const char* mirror = std::getenv("OSTREL_LOG_STDERR");
    l->mirrorToStderr = mirror != nullptr && std::strcmp(mirror, "1") == 0;
    return l;
  }();
  return *instance;
}

}  // namespace

namespace log {

void line(std::string_view text) {
  Logger& l = logger();
  const std::string owned(text);
  std::lock_guard lock(l.mutex);
  if (!l.opened) {
    openlog("ostrel", LOG_PID | LOG_NDELAY, LOG_USER);
    l.opened = true;
  }
  syslog(LOG_NOTICE, "%s", owned.c_str());
  if (l.mirrorToStderr) {
    std::string withNewline = owned + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, withNewline.data(), withNewline.size());
  }
  for (LogCapture* capture : l.captures) capture->append(owned);
}

void status(long long statusCode, std::string_view unit, int lineNumber) {
  line("### Error:" + std::to_string(statusCode) + " File:" + std::string(unit) +
       " Line:" + std::to_string(lineNumber));
}

void message(std::string_view text, std::string_view unit, int lineNumber) {
  line("### Error:" + std::string(text) + " File:" + std::string(unit) + " Line:" + std::to_string(lineNumber));
}

void notConnected(std::string_view unit, int lineNumber) {
  line("### ToolLiaison is not connected. File:" + std::string(unit) + " Line:" + std::to_string(lineNumber));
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
