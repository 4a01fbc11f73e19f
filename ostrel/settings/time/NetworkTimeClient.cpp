// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/time/NetworkTimeClient.h"

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/HostConfig.h"
#include "ostrel/frame/ServiceSwitch.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/NotificationCenter.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/TimeDateService.h"
#include "ostrel/platform/TimeSettings.h"
#include "ostrel/settings/sharing/getPIDForProcess.h"

namespace ostrel {

namespace {

// On "/", network time is switched through the time-and-date service when it answers, so that
// its own state (and every settings panel that shows it) follows; the service picks its unit from
// the network-time units the installed daemons register. Where it does not run, cannot switch,
// or refuses, and on an embedded machine, the label's unit is switched instead.
bool switchedByTimeDateService(bool enabled) {
  // Under any other root the service is not asked at all, and the caller goes on to the label's
  // unit.
  if (platform::systemRoot() != "/") return false;
  std::string problem;
  // Every result but Done counts as not switched. The text in `problem` is dropped, because the
  // caller still has the label's unit to try.
  return platform::services().timeDate->setNTP(enabled, &problem) == platform::TimeDateResult::Done;
}

void writeTimeSync(bool value) {
  // A write with no connected helper is dropped by HostConfig; what follows runs all the same.
  const auto config = frame::HostConfig::hostConfigForSystemFile();
  config->setBool_forVariable(value, std::string(kTimeSyncVariable));
  config->writeToFileSystem();
}

}  // namespace

std::shared_ptr<NetworkTimeClient> NetworkTimeClient::sharedNetworkTimeClient() {
  static SharedInstanceSlot<NetworkTimeClient> slot;
  return slot.getOrMake([] { return std::make_shared<NetworkTimeClient>(); });
}

bool NetworkTimeClient::isRunning() {
  const auto daemon = platform::installedTimeDaemon();
  // The lookup gives 0 for no match, for a name that is too long and for an unreadable process
  // table, so all three read as not running.
  return getPIDForProcess(daemon ? daemon->processName : std::string(platform::kClassicNTPProcessName)) > 0;
}

bool NetworkTimeClient::isSyncing() {
  return frame::HostConfig::hostConfigForSystemFile()->boolForVariable(std::string(kTimeSyncVariable));
}

bool NetworkTimeClient::isServing() {
  return frame::HostConfig::hostConfigForSystemFile()->boolForVariable(std::string(kTimeServeVariable));
}

void NetworkTimeClient::start() {
  // Needed even when the time-and-date service does the switching, although that call is not
  // passed it: without an authorization neither route is tried.
  const auto authorization = frame::ToolLiaison::sharedToolLiaison()->authorization();
  if (!authorization) {
    log::line("[NetworkTimeClient start] failed because authorizationRef is NULL!");
    return;
  }
  // Done ends the call here, so the label's unit is not switched a second time.
  if (switchedByTimeDateService(true)) return;
  const platform::ServiceStatus status =
      frame::switchService(std::string(platform::kNetworkTimeServiceLabel), true, authorization.get());
  if (status != platform::kServiceNoError) OSTREL_LOG_STATUS(status);
}

void NetworkTimeClient::stop() {
  const auto authorization = frame::ToolLiaison::sharedToolLiaison()->authorization();
  if (!authorization) {
    log::line("[NetworkTimeClient stop] failed because authorizationRef is NULL!");
    return;
  }
  if (switchedByTimeDateService(false)) return;
  const platform::ServiceStatus status =
      frame::switchService(std::string(platform::kNetworkTimeServiceLabel), false, authorization.get());
  if (status != platform::kServiceNoError) OSTREL_LOG_STATUS(status);
}

// Neither step returns a result, so start runs whatever became of stop, and each checks the
// authorization for itself.
void NetworkTimeClient::restart() {
  stop();
  start();
}

void NetworkTimeClient::startSyncing() {
  writeTimeSync(true);
  restart();
}

void NetworkTimeClient::stopSyncing() {
  writeTimeSync(false);
  // Serving time needs the daemon too, so with TIMESERV set it is restarted instead of stopped,
  // and the early return skips the notification.
  if (isServing()) {
    restart();
    return;
  }
  stop();
  platform::services().notificationCenter->post(NetworkTimeStoppedNotification, nullptr);
}

void NetworkTimeClient::setLaunchAtStartup(bool launch) {
  writeTimeSync(launch);
}

// Each pass takes one line off the front of `text`. For example, "server alpha iburst", a blank
// line, "  server beta", "restrict default", "server gamma" gives alpha and beta: the restrict
// line ends the reading before gamma is reached.
NetworkTimeServers NetworkTimeClient::serversFromServerLines(std::string_view text) {
  NetworkTimeServers servers;
  static constexpr std::string_view kWhite = " \t\r\n";
  while (true) {
    // The set includes the line feed, so this one search skips blank lines as well as the
    // indentation of the next line.
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) break;
    text = text.substr(first);
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The text moves past the line before the line is judged. A last line without a line feed
    // leaves it empty, which ends the loop on the next pass.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("server")) break;
    const auto word = line.find("server ");
    // 7 is the length of "server ". From "server alpha iburst" this leaves "alpha iburst", and the
    // server object then keeps only "alpha".
    const std::string_view rest = word == std::string_view::npos ? line : line.substr(word + 7);
    servers.push_back(NetworkTimeServer::serverWithConfigurationString(std::string(rest)));
  }
  return servers;
}

std::optional<NetworkTimeServers> NetworkTimeClient::servers() {
  const auto daemon = platform::installedTimeDaemon();
  // This format's addresses arrive already split into words, so the server-line reader is
  // bypassed.
  if (daemon && daemon->format == platform::TimeServerFormat::NTPSetting) {
    const auto addresses = platform::effectiveTimesyncdServers(daemon->configPath);
    if (!addresses) return std::nullopt;
    NetworkTimeServers servers;
    for (const std::string& address : *addresses)
      servers.push_back(NetworkTimeServer::serverWithConfigurationString(address));
    return servers;
  }
  const std::string path = daemon ? daemon->configPath : std::string(platform::kClassicNTPConfigPath);
  const auto text = readWholeFile(platform::systemPath(path));
  if (!text) return std::nullopt;
  return serversFromServerLines(*text);
}

std::shared_ptr<NetworkTimeServer> NetworkTimeClient::server() {
  const auto list = servers();
  // An unreadable file and a list without servers look the same to the caller; the empty test must
  // come before front(), which is undefined on an empty vector.
  if (!list || list->empty()) return nullptr;
  return list->front();
}

void NetworkTimeClient::setServers(const std::optional<NetworkTimeServers>& servers) {
  // Absent and empty stay distinct: nullopt is passed on as nullopt, while an empty vector, or one
  // holding just null elements, becomes an empty array.
  std::optional<Array> list;
  if (servers) {
    list.emplace();
    for (const auto& server : *servers) {
      if (server) list->push_back(Value(server->configurationString()));
    }
  }
  frame::ToolLiaison::sharedToolLiaison()->tool().setNTPServers(list);
}

void NetworkTimeClient::setServer(const std::shared_ptr<NetworkTimeServer>& server) {
  // Null has to be turned into nullopt here; wrapped in a list it would be skipped by setServers,
  // which would then send an empty array.
  if (!server) {
    setServers(std::nullopt);
    return;
  }
  setServers(NetworkTimeServers{server});
}

bool NetworkTimeClient::synchronizeNow() {
  if (isRunning()) {
    restart();
  } else {
    start();
  }
  // The result says nothing about success, since start and restart report their failures just in
  // the log.
  return true;
}

void NetworkTimeClient::restartAsync() {}

}  // namespace ostrel
