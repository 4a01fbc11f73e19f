// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// One web server configuration directory: the server's name from its main configuration file,
// whether the web server runs, and switching it (the service label "org.apache.httpd" of
// InternetServices). On Linux the directories and files are the places table's: "/etc/httpd/" is
// apache2's /etc/apache2, its "httpd.conf" is apache2.conf, and "/var/run/httpd.pid" is apache2's
// pid file, /run/apache2/apache2.pid.

#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"

namespace ostrel {

class OSTREL_EXPORT WebServerConfig {
 public:
  // The machine's web server: "/etc/httpd/".
  [[nodiscard]] static std::shared_ptr<WebServerConfig> sharedWebServerConfig();
  // The remote administration web server: "/System/Library/RemoteAdminServer/Configuration/".
  // It starts, stops and asks about the same server as sharedWebServerConfig.
  [[nodiscard]] static std::shared_ptr<WebServerConfig> sharedRemoteAdminServerConfig();
  // A configuration of `directory` (a trailing "/" is added when it has none).
  [[nodiscard]] static std::shared_ptr<WebServerConfig> initWithConfigurationDirectory(const std::string& directory);

  // The value of the first line of the directory's "httpd.conf" that is blanks, "ServerName", at
  // least one blank, an optional '"', a run without '"' (the value), an optional '"' and blanks
  // (blanks are spaces only; case-sensitive; POSIX longest match, so trailing blanks without a
  // closing quote belong to the value). None when the file cannot be read or no line matches.
  [[nodiscard]] std::optional<std::string> webServerName();
  // True for any non-empty string.
  [[nodiscard]] bool isValidServerName(const std::string& name);
  // Whether "/var/run/httpd.pid" exists, whatever the directory.
  [[nodiscard]] bool isWebServerRunning();
  // setHttpdEnabled true / false on the shared InternetServices.
  void startWebServer();
  void stopWebServer();
  // When the server runs: stopWebServer, then startWebServer; otherwise nothing.
  void restartWebServer();

  [[nodiscard]] const std::string& configurationDirectory() const noexcept { return _configurationDirectory; }

  // Use initWithConfigurationDirectory.
  explicit WebServerConfig(std::string directory) : _configurationDirectory(std::move(directory)) {}

 private:
  std::string _configurationDirectory;
};

}  // namespace ostrel
