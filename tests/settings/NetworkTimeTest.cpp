// SPDX-License-Identifier: LGPL-2.1-or-later
// Network time on a seeded machine: the servers read from the installed daemon's own
// configuration, the daemon switched by its label through the real service manager, TIMESYNC and
// TIMESERV through the host configuration and the real helper, and the clock, zone and server
// list handed to the real writeconfig, which writes them under the machine's root.

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/NotificationCenter.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/TimeSettings.h"
#include "ostrel/settings/time/NetworkTimeClient.h"
#include "ostrel/settings/time/NetworkTimeServer.h"
#include "ostrel/settings/time/SystemClock.h"
#include "tests/frame/FrameTestSupport.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Keeps the order of the list and dereferences each entry unchecked, so it must be given lists
// without null entries.
std::vector<std::string> addressesOf(const NetworkTimeServers& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers) out.push_back(server->address());
  return out;
}

// Forwards to the real service manager and records each switch as "label on|off".
class RecordingServiceManager : public platform::ServiceManager {
 public:
  // As members are initialized in declaration order, real_ is bound to the installed manager
  // before scope_ replaces it with this object. Swapping them would make the forwarding call
  // itself.
  RecordingServiceManager()
      : real_(*platform::services().serviceManager), scope_(&platform::Services::serviceManager, this) {}
  std::vector<platform::ServiceLabel> serviceLabels() override { return real_.serviceLabels(); }
  platform::ServiceStatus unitForLabel(const std::string& label, std::string* unit) override {
    return real_.unitForLabel(label, unit);
  }
  platform::ServiceStatus setServiceEnabled(const std::string& label, bool enabled,
                                            const platform::Authorization* authorization) override {
    // Noted before the real manager decides, so this is a list of requests and not of successes. A
    // restart appears as an "off" followed by an "on".
    switched.push_back(label + (enabled ? " on" : " off"));
    return real_.setServiceEnabled(label, enabled, authorization);
  }
  bool isServiceEnabled(const std::string& label) override { return real_.isServiceEnabled(label); }
  std::vector<std::string> switched;

 private:
  platform::ServiceManager& real_;
  platform::ScopedService<platform::ServiceManager> scope_;
};

TEST(NetworkTimeServerTest, TheAddressIsTheFirstBlankSeparatedWord) {
  // The cut is made at the first space character and nowhere else. " leading" has nothing before
  // its first space and yields an empty address, while a tab does not separate and stays inside
  // the address.
  const struct {
    const char* text;
    const char* address;
  } kCases[] = {
      {"time.example.org", "time.example.org"},
      {"time.example.org iburst prefer", "time.example.org"},
      {" leading", ""},
      {"tab\tseparated", "tab\tseparated"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto server = NetworkTimeServer::serverWithConfigurationString(c.text);
    EXPECT_EQ(server->address(), c.address);
    // Options are lost at parsing: "time.example.org iburst prefer" comes back as the bare
    // address, so a round trip through this class does not keep them.
    EXPECT_EQ(server->configurationString(), c.address);
    EXPECT_EQ(server->description(), c.address);
  }
  const auto server = NetworkTimeServer::init();
  EXPECT_EQ(server->address(), "");
  server->setAddress("192.0.2.1");
  server->setDescriptiveName("The lab's clock");
  EXPECT_EQ(server->descriptiveName(), "The lab's clock");
  EXPECT_EQ(server->configurationString(), "192.0.2.1") << "the name is never part of the configuration";
  EXPECT_EQ(server->description(), "192.0.2.1");
}

TEST(NetworkTimeServerTest, ServerLinesAreReadFromTheTopUpToTheFirstOtherLine) {
  // Leading blanks are stripped and empty lines skipped; the first line that is not a server line
  // ends the reading. The address is what lies between the first and the second space. "server
  // a.example" has nothing between them and gives "", and "server\tx.example" has no space at all,
  // so the whole line is taken.
  const struct {
    const char* what;
    const char* text;
    std::vector<std::string> addresses;
  } kCases[] = {
      {"a comment first hides what follows", "# servers\nserver a.example\nserver b.example\n", {}},
      {"blank lines and leading blanks are passed over",
       "\n  server a.example\n\n\t\nserver b.example\n",
       {"a.example", "b.example"}},
      {"two blanks after the word give an empty address", "server  a.example\n", {""}},
      {"options after the address are dropped", "server a.example iburst minpoll 4\n", {"a.example"}},
      {"reading stops at the first other line", "server a.example\npool p.example\nserver b.example\n", {"a.example"}},
      {"the word and a tab: the whole line", "server\tx.example\n", {"server\tx.example"}},
      {"a last line without a line feed", "server a.example", {"a.example"}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(addressesOf(NetworkTimeClient::serversFromServerLines(c.text)), c.addresses);
  }
}

class NetworkTimeTest : public test::LiaisonFixture {
 protected:
  // Installs a stand-in unit file of `unit`, as its package would.
  void install(const std::string& unit) {
    machine_.sandbox().write("/lib/systemd/system/" + unit, "[Install]\nWantedBy=multi-user.target\n");
  }
  [[nodiscard]] bool linked(const std::string& unit) const {
    // Tests the link itself without following it, so it does not matter whether the target can be
    // resolved from the test process.
    return fs::is_symlink(machine_.path("/etc/systemd/system/multi-user.target.wants/" + unit));
  }
  [[nodiscard]] std::string fileText(const std::string& absolute) const {
    // The placeholder keeps a missing file apart from an empty one, which would read as "".
    return readWholeFile(machine_.path(absolute)).value_or("<no file>");
  }
  // Starts the real helper, for tests that need files written. Tests that need only the
  // authorization use a StandInTool instead. The assertion leaves just this function, so the
  // calling test continues after a failure.
  void connect() {
    liaison_->connectUsingAuthorization(test::adminAuthorization());
    ASSERT_FALSE(liaison_->tool().empty()) << "writeconfig did not start";
  }
  NetworkTimeClient& client_ = *NetworkTimeClient::sharedNetworkTimeClient();
};

TEST_F(NetworkTimeTest, ServersComeFromTheInstalledDaemonsConfiguration) {
  // None installed: the classic daemon's file, and none when it is missing.
  EXPECT_EQ(client_.servers(), std::nullopt);
  // server() gives null both here, where there is no file, and at the end of this test, where the
  // list is empty. Only servers() tells the two apart.
  EXPECT_EQ(client_.server(), nullptr);
  machine_.sandbox().write("/etc/ntp.conf", "server classic.example\n");
  ASSERT_TRUE(client_.servers());
  EXPECT_THAT(addressesOf(*client_.servers()), ElementsAre("classic.example"));

  install("systemd-timesyncd.service");
  machine_.sandbox().write("/etc/systemd/timesyncd.conf",
                           "[Time]\nNTP=old.example\n#NTP=commented.example\nNTP=a.example  b.example\n"
                           "[Other]\nNTP=not.this\n");
  // Within [Time] the later NTP= line replaces the earlier one, so old.example is gone. The
  // commented line and the one under [Other] are ignored, and the double blank between the names
  // yields no empty entry.
  EXPECT_THAT(addressesOf(*client_.servers()), ElementsAre("a.example", "b.example"));
  // Drop-ins override the main file by name, and one in /etc hides its namesake in /usr/lib.
  machine_.sandbox().write("/etc/systemd/timesyncd.conf.d/50-site.conf", "[Time]\nNTP=site.example\n");
  machine_.sandbox().write("/usr/lib/systemd/timesyncd.conf.d/50-site.conf", "[Time]\nNTP=hidden.example\n");
  machine_.sandbox().write("/usr/lib/systemd/timesyncd.conf.d/90-other.conf", "[Time]\nPollIntervalMinSec=64\n");
  machine_.sandbox().write("/usr/lib/systemd/timesyncd.conf.d/40-early.conf", "[Time]\nNTP=early.example\n");
  // The drop-ins of all folders are applied in one order by file name: 40-early sets
  // early.example, 50-site from /etc replaces it, and 90-other has no NTP= line and so leaves
  // site.example standing.
  EXPECT_THAT(addressesOf(*client_.servers()), ElementsAre("site.example"));
  machine_.sandbox().write("/run/systemd/timesyncd.conf.d/60-clear.conf", "[Time]\nNTP=\n");
  // 60-clear sorts after 50-site, and its empty NTP= wipes the list. The result is an empty list
  // and not nullopt, because a configuration was found.
  EXPECT_THAT(*client_.servers(), IsEmpty());

  install("chrony.service");  // listed before timesyncd under the label: it wins
  // The daemon is chosen by its installed unit before any file is read. There is no falling back
  // to timesyncd's configuration, although that is still in place.
  EXPECT_EQ(client_.servers(), std::nullopt) << "chrony's file is missing";
  machine_.sandbox().write("/etc/chrony/chrony.conf", "server c.example iburst\n# a comment\nserver d.example\n");
  // The comment line ends the reading, so d.example is not reported.
  EXPECT_THAT(addressesOf(*client_.servers()), ElementsAre("c.example"));
  EXPECT_EQ(client_.server()->address(), "c.example");
  machine_.sandbox().write("/etc/chrony/chrony.conf", "# Debian's comment first\npool 2.debian.pool.ntp.org iburst\n");
  // Asserted first because the next line dereferences it. The file exists, so the list is present,
  // but its opening comment stops the reading before any server is found.
  ASSERT_TRUE(client_.servers());
  EXPECT_THAT(*client_.servers(), IsEmpty());
  EXPECT_EQ(client_.server(), nullptr);
}

TEST_F(NetworkTimeTest, StartAndStopSwitchTheDaemonByItsLabelWithTheLiaisonsAuthorization) {
  install("chrony.service");
  RecordingServiceManager manager;
  LogCapture log;
  client_.start();
  client_.stop();
  // Each call names itself in its refusal, and neither gets as far as the service manager.
  EXPECT_THAT(log.lines(), ElementsAre("[NetworkTimeClient start] failed because authorizationRef is NULL!",
                                       "[NetworkTimeClient stop] failed because authorizationRef is NULL!"));
  EXPECT_THAT(manager.switched, IsEmpty());

  // A tool that never calls back: the liaison holds the authorization while it is starting.
  test::StandInTool sleeper("exec sleep 600");
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  log.clear();
  client_.start();
  EXPECT_TRUE(linked("chrony.service"));
  client_.restart();
  EXPECT_TRUE(linked("chrony.service"));
  client_.stop();
  EXPECT_FALSE(linked("chrony.service"));
  EXPECT_TRUE(log.lines().empty());
  // Four switches from three calls: start gives the first "on", restart an "off" and an "on", and
  // stop the last "off".
  EXPECT_THAT(manager.switched,
              ElementsAre("org.ntp.ntpd on", "org.ntp.ntpd off", "org.ntp.ntpd on", "org.ntp.ntpd off"));

  // The service manager's refusal is logged with its status; nothing else happens.
  fs::remove(machine_.path("/lib/systemd/system/chrony.service"));
  // The daemon is not running, so this tries to start it. With the unit file removed the label has
  // no unit to switch, and the failure appears in the log instead of the result.
  EXPECT_TRUE(client_.synchronizeNow()) << "true whether or not the daemon could be started";
  // Asserted because the next line indexes the first entry.
  ASSERT_EQ(log.lines().size(), 1u);
  // The source line is matched by a pattern so that edits to the client do not break the test.
  EXPECT_THAT(log.lines()[0], MatchesRegex("### Error:-6703 File:NetworkTimeClient Line:[0-9]+"));
  liaison_->disconnectNow();
}

TEST_F(NetworkTimeTest, SyncingIsTheHostConfigurationsAndStoppingItDependsOnServing) {
  install("chrony.service");
  machine_.sandbox().write("/etc/hostconfig", "# hosts\nTIMESYNC=-NO-\nTIMESERV=-YES-\n");
  connect();
  // Installed after connecting, so the list holds just the switches made by the client calls
  // below.
  RecordingServiceManager manager;
  EXPECT_FALSE(client_.isSyncing());
  EXPECT_TRUE(client_.isServing());
  // Running is a matter of a live process, not of the unit's link. It therefore stays false
  // throughout, even when the daemon has been switched on.
  EXPECT_FALSE(client_.isRunning()) << "no chronyd runs on a build machine";

  client_.setLaunchAtStartup(true);
  EXPECT_TRUE(client_.isSyncing());
  // Only the TIMESYNC value is rewritten; the comment line and TIMESERV stay as they were.
  EXPECT_EQ(fileText("/etc/hostconfig"), "# hosts\nTIMESYNC=-YES-\nTIMESERV=-YES-\n");
  EXPECT_THAT(manager.switched, IsEmpty()) << "the daemon is not touched";

  // Declared before the observer, which holds a reference to it, so it outlives the callback. It
  // is not reset between the rounds below.
  int stopped = 0;
  platform::ScopedObserver observer(std::string(NetworkTimeStoppedNotification), nullptr,
                                    [&](const platform::Notification&) { ++stopped; });
  // Serving: the daemon keeps running for the others, so it is restarted and nothing is posted.
  client_.stopSyncing();
  EXPECT_FALSE(client_.isSyncing());
  // With TIMESERV at -YES- stopping the sync means a restart: TIMESYNC goes to -NO- and the daemon
  // is switched off and on again.
  EXPECT_THAT(manager.switched, ElementsAre("org.ntp.ntpd off", "org.ntp.ntpd on"));
  EXPECT_EQ(stopped, 0);
  EXPECT_TRUE(linked("chrony.service"));

  // The second round differs in TIMESERV alone. With nobody served the daemon is just switched
  // off, and the notification is posted once.
  machine_.sandbox().write("/etc/hostconfig", "TIMESYNC=-YES-\nTIMESERV=-NO-\n");
  manager.switched.clear();
  client_.stopSyncing();
  EXPECT_EQ(fileText("/etc/hostconfig"), "TIMESYNC=-NO-\nTIMESERV=-NO-\n");
  EXPECT_THAT(manager.switched, ElementsAre("org.ntp.ntpd off"));
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(linked("chrony.service"));

  manager.switched.clear();
  client_.startSyncing();
  EXPECT_TRUE(client_.isSyncing());
  // Starting also goes through a restart, so an "off" is requested even though the previous step
  // had already removed the link.
  EXPECT_THAT(manager.switched, ElementsAre("org.ntp.ntpd off", "org.ntp.ntpd on"));
  EXPECT_TRUE(linked("chrony.service"));
  // Not running, so synchronizing starts it.
  manager.switched.clear();
  EXPECT_TRUE(client_.synchronizeNow());
  // A single "on" and no restart: the link exists, but no process is running, and it is the
  // process that decides.
  EXPECT_THAT(manager.switched, ElementsAre("org.ntp.ntpd on"));
}

TEST_F(NetworkTimeTest, NewServersReachTheDaemonsFileThroughTheHelper) {
  install("chrony.service");
  // The stock file mixes what an edit must remove, a pool line and an indented server line, with
  // what it must keep: a comment, a blank line and other directives.
  const std::string stock =
      "# Welcome to the chrony configuration file.\npool 2.debian.pool.ntp.org iburst\n\n"
      "keyfile /etc/chrony/chrony.keys\n  server old.example\ndriftfile /var/lib/chrony/chrony.drift\n";
  machine_.sandbox().write("/etc/chrony/chrony.conf", stock);
  // No helper: nothing is sent, nothing logged, nothing written.
  LogCapture log;
  client_.setServer(NetworkTimeServer::serverWithConfigurationString("a.example"));
  EXPECT_TRUE(log.lines().empty());
  // Without a helper the request is dropped in silence, so a caller cannot tell from the log that
  // the servers were not saved.
  EXPECT_EQ(fileText("/etc/chrony/chrony.conf"), stock);

  connect();
  auto named = NetworkTimeServer::serverWithConfigurationString("b.example");
  named->setDescriptiveName("Bee");
  // The null entry is skipped. The "iburst" given here is dropped when the address is parsed; the
  // one in the written line is added on the way to the file, which is why b.example has it too.
  // The descriptive name is not written.
  client_.setServers(
      NetworkTimeServers{NetworkTimeServer::serverWithConfigurationString("a.example iburst"), nullptr, named});
  // New server lines go to the very top because the reader stops at the first line of another
  // kind: below the welcome comment they would not be read back. The old pool and server lines are
  // gone and the rest keeps its order.
  const std::string edited =
      "server a.example iburst\nserver b.example iburst\n# Welcome to the chrony configuration file.\n\n"
      "keyfile /etc/chrony/chrony.keys\ndriftfile /var/lib/chrony/chrony.drift\n";
  EXPECT_EQ(fileText("/etc/chrony/chrony.conf"), edited);
  EXPECT_THAT(addressesOf(*client_.servers()), ElementsAre("a.example", "b.example"));

  // None is refused by the helper; an empty list leaves no servers.
  client_.setServer(nullptr);
  // No server at all is not the same as an empty list: a null server leaves the file untouched,
  // whereas the empty list in the next step removes the server lines.
  EXPECT_EQ(fileText("/etc/chrony/chrony.conf"), edited);
  client_.setServers(NetworkTimeServers{});
  EXPECT_EQ(fileText("/etc/chrony/chrony.conf"),
            "# Welcome to the chrony configuration file.\n\nkeyfile /etc/chrony/chrony.keys\n"
            "driftfile /var/lib/chrony/chrony.drift\n");
  EXPECT_THAT(*client_.servers(), IsEmpty());

  // timesyncd keeps them in NTP= of its [Time] section.
  fs::remove(machine_.path("/lib/systemd/system/chrony.service"));
  install("systemd-timesyncd.service");
  machine_.sandbox().write("/etc/systemd/timesyncd.conf",
                           "#  This file is part of systemd.\n[Time]\n#NTP=\n#FallbackNTP=x\n");
  client_.setServers(NetworkTimeServers{NetworkTimeServer::serverWithConfigurationString("a.example"),
                                        NetworkTimeServer::serverWithConfigurationString("192.0.2.7")});
  // The NTP= line is inserted directly under [Time], with the addresses separated by one blank and
  // without options. The commented defaults, "#NTP=" among them, are left alone.
  EXPECT_EQ(fileText("/etc/systemd/timesyncd.conf"),
            "#  This file is part of systemd.\n[Time]\nNTP=a.example 192.0.2.7\n#NTP=\n#FallbackNTP=x\n");
  EXPECT_THAT(addressesOf(*client_.servers()), ElementsAre("a.example", "192.0.2.7"));
}

TEST_F(NetworkTimeTest, TheClockAndTheZoneOfAnEmbeddedMachineAreItsOwnFiles) {
  SystemClock& clock = *SystemClock::sharedSystemClock();
  LogCapture log;
  clock.setTime(2'000'000'000);
  clock.setTimeZone("Europe/Paris");
  EXPECT_TRUE(log.lines().empty()) << "no helper: nothing sent, nothing logged";
  EXPECT_FALSE(fs::exists(machine_.path("/var/db/ClockOffset")));
  // symlink_status is needed here: exists() on the path alone follows the link and would also
  // report a dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.path("/etc/localtime"))));

  connect();
  // The two readings bracket the helper's run, since the exact moment at which it reads the clock
  // cannot be known here.
  const auto before = std::chrono::system_clock::now();
  clock.setTime(2'000'000'000);
  const auto after = std::chrono::system_clock::now();
  // The offset is what the kernel's clock read while the helper ran, taken from the set time.
  const std::int64_t offset = platform::machineClockOffset();
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  EXPECT_LE(offset, 2'000'000'000 - seconds(before));
  // A later clock reading gives a smaller offset, so "after" sets the lower bound. With before at
  // 1,700,000,000 and after one second later, the offset must lie between 299,999,998 and
  // 300,000,000. The extra second leaves room for rounding to whole seconds.
  EXPECT_GE(offset, 2'000'000'000 - seconds(after) - 1);
  EXPECT_EQ(fileText("/var/db/ClockOffset"), std::to_string(offset) + "\n");
  EXPECT_TRUE(fs::exists(machine_.root() + "/var/lib/ostrel/clock-offset"));

  clock.setTimeZone("America/Argentina/Buenos_Aires");
  // The link is relative, so it leads to the zone files under the machine's own root; an absolute
  // one would point into the file system of the host running the test.
  EXPECT_EQ(fs::read_symlink(machine_.path("/etc/localtime")), "../usr/share/zoneinfo/America/Argentina/Buenos_Aires");
  EXPECT_EQ(fileText("/etc/timezone"), "America/Argentina/Buenos_Aires\n");
  EXPECT_EQ(platform::machineTimeZone(), "America/Argentina/Buenos_Aires");
  clock.setTimeZone("../../../etc/passwd");  // refused by the helper (its tests read the line)
  // Appended to the zoneinfo folder, that name would climb out of it to /etc/passwd. After the
  // refusal the zone set before is still in force.
  EXPECT_EQ(platform::machineTimeZone(), "America/Argentina/Buenos_Aires");
}

}  // namespace
}  // namespace ostrel
