// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/WebServerConfig.h"

#include <regex.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/settings/sharing/InternetServices.h"

namespace ostrel {
namespace {

// Reads the server name out of a configuration directory's file with a POSIX regular expression,
// and switches the web server through the shared InternetServices. Only the name lookup depends on
// the directory: the running check uses one fixed marker file and the switches one service.
constexpr std::string_view kConfigurationFile = "httpd.conf";
constexpr std::string_view kDirective = "ServerName";
// The "%@" is replaced by the directive before compiling. Group 1 captures the value without its
// quotes, so both ServerName web1 and ServerName "web1" give web1.
constexpr std::string_view kPatternTemplate = "^[ ]*%@[ ]+[\"]?([^\"]*)[\"]?[ ]*$";
constexpr std::string_view kRunningMarker = "/var/run/httpd.pid";

// Releases the regex on each return path of webServerName. The flag is set only after regcomp
// succeeds, because a failed regcomp leaves the regex_t undefined and regfree must not touch it.
struct CompiledPattern {
  regex_t regex{};
  bool compiled = false;
  ~CompiledPattern() {
    if (compiled) ::regfree(&regex);
  }
};

}  // namespace

std::shared_ptr<WebServerConfig> WebServerConfig::sharedWebServerConfig() {
  static SharedInstanceSlot<WebServerConfig> slot;
  return slot.getOrMake([] { return initWithConfigurationDirectory("/etc/httpd/"); });
}

std::shared_ptr<WebServerConfig> WebServerConfig::sharedRemoteAdminServerConfig() {
  static SharedInstanceSlot<WebServerConfig> slot;
  return slot.getOrMake(
      [] { return initWithConfigurationDirectory("/System/Library/RemoteAdminServer/Configuration/"); });
}

std::shared_ptr<WebServerConfig> WebServerConfig::initWithConfigurationDirectory(const std::string& directory) {
  std::string withSlash = directory;
  // webServerName appends the file name with no separator, so the slash must be there: "/srv/web"
  // becomes "/srv/web/". The empty test comes first because back() on an empty string is
  // undefined; an empty directory becomes "/".
  if (withSlash.empty() || withSlash.back() != '/') withSlash += '/';
  return std::make_shared<WebServerConfig>(std::move(withSlash));
}

std::optional<std::string> WebServerConfig::webServerName() {
  std::string pattern(kPatternTemplate);
  pattern.replace(pattern.find("%@"), 2, kDirective);
  CompiledPattern compiled;
  const int error = ::regcomp(&compiled.regex, pattern.c_str(), REG_EXTENDED);
  if (error != 0) {
    log::line("Error " + std::to_string(error) + " while compiling regular expression \"" + pattern + "\"");
    return std::nullopt;
  }
  compiled.compiled = true;
  const std::string file = platform::systemPath(_configurationDirectory + std::string(kConfigurationFile));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string line;
  std::istringstream lines(text.str());
  while (std::getline(lines, line, '\n')) {
    regmatch_t match[2];
    // regexec stops at a NUL byte; the line as C text is what the pattern sees.
    if (::regexec(&compiled.regex, line.c_str(), 2, match, 0) == 0 && match[1].rm_so >= 0) {
      // The offsets count bytes from the start of the line: for ServerName web1 they are 11 and
      // 15, so four bytes are taken. Returning here makes the first matching line win.
      return line.substr(static_cast<std::size_t>(match[1].rm_so),
                         static_cast<std::size_t>(match[1].rm_eo - match[1].rm_so));
    }
  }
  return std::nullopt;
}

bool WebServerConfig::isValidServerName(const std::string& name) {
  return !name.empty();
}

bool WebServerConfig::isWebServerRunning() {
  struct stat st {};
  return ::stat(platform::systemPath(kRunningMarker).c_str(), &st) == 0;
}

void WebServerConfig::startWebServer() {
  InternetServices::sharedInternetServices()->setHttpdEnabled(true);
}

void WebServerConfig::stopWebServer() {
  InternetServices::sharedInternetServices()->setHttpdEnabled(false);
}

void WebServerConfig::restartWebServer() {
  // Without this check, a restart would switch on a server that was not running.
  if (!isWebServerRunning()) return;
  stopWebServer();
  startWebServer();
}

}  // namespace ostrel
