// SPDX-License-Identifier: LGPL-2.1-or-later
// DynamicDNSConfig, NVRAMConfig and ReadConfigManager on a seeded sandbox machine, with the real
// writeconfig and readconfig of the build tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/core/LogCapture.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/StartupReporterProtocol.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/settings/host/DynamicDNSConfig.h"
#include "ostrel/settings/host/NVRAMConfig.h"
#include "ostrel/settings/host/ReadConfigManager.h"
#include "ostrel/settings/host/SkarnAnnouncements.h"
#include "tests/frame/FrameTestSupport.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the host settings objects against a sandbox machine and checks the files, log lines and
// reporter calls that result. Privileged writes are tried first without a connected liaison, where
// they must launch nothing, and then with one, where the helper changes files below the machine's
// root. Network images are announced as property lists in a folder. A search for them goes from
// NVRAMConfig through the shared ReadConfigManager to a running tool, whose answer reaches a
// Reporter, and counted launches show when that tool is reused.
std::string readFile(const std::string& path) {
  std::ostringstream text;
  // A file that cannot be opened adds no characters, so a missing file reads as an empty string
  // and fails a comparison with real content.
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// A reporter of the test's: what the tools told it.
class Reporter final : public frame::StartupReporterProtocol {
 public:
  // Calls are appended rather than overwritten, so the tests can check how many reports came and
  // in what order, and tell an empty report from none.
  void foundSkarnImages(const Array& images) override { found.push_back(images); }
  void startupFromSkarnImageSet(bool set) override { results.push_back(set); }
  std::vector<Array> found;
  std::vector<bool> results;
};

// The cast shares ownership with the caller's pointer, so the test reads its results from the same
// Reporter that the tools report to.
platform::ObjectReference referenceTo(const std::shared_ptr<Reporter>& reporter) {
  return platform::ObjectReference(std::make_shared<frame::StartupReporterProtocolObject>(
      std::static_pointer_cast<frame::StartupReporterProtocol>(reporter)));
}

// A failed write is recorded as a failure but returns only from this helper; the calling test
// carries on.
void announce(const test::SeededMachine& machine, const std::string& file, const Dictionary& image) {
  std::filesystem::create_directories(machine.path("/var/lib/ostrel/network-boot"));
  ASSERT_TRUE(writePropertyListFile(machine.path("/var/lib/ostrel/network-boot/" + file), Value(image)));
}

TEST(DynamicDNSConfigTest, AClosedGateLogsEachOperationsLineAndLaunchesNothing) {
  test::SeededMachine machine;
  test::CountingLauncher launcher;
  const auto config = DynamicDNSConfig::sharedDynamicDNSConfig();
  EXPECT_EQ(config, DynamicDNSConfig::sharedDynamicDNSConfig());
  const Value domains(Array{Value("example.org")});
  const struct {
    const char* line;
    // The calls are stored, not made, while the table is built, so each one runs under its own log
    // capture in the loop below.
    std::function<bool()> call;
  } kCases[] = {
      {"Ostrel.scAddDynDNSDomain: called without first being authenticated.",
       [&] { return config->scAddDynDNSDomain(Value("example.org")); }},
      {"Ostrel.scRemoveDynDNSDomain: called without first being authenticated.",
       [&] { return config->scRemoveDynDNSDomain(Value("example.org")); }},
      {"Ostrel.scRemoveNonNimbrelDynDNSDomains: called without first being authenticated.",
       [&] { return config->scRemoveNonNimbrelDynDNSDomains(); }},
      {"Ostrel.scWriteBrowseDomains: called without first being authenticated.",
       [&] { return config->scWriteBrowseDomains(domains); }},
      {"Ostrel.scWriteRegistrationDomains: called without first being authenticated.",
       [&] { return config->scWriteRegistrationDomains(domains); }},
      {"Ostrel.scWriteHostname: called without first being authenticated.",
       [&] { return config->scWriteHostname(Value("ada-mac")); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each case lets the exact match prove that the operation logged its own
    // line and no other.
    LogCapture log;
    EXPECT_FALSE(c.call());
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
  }
  EXPECT_EQ(launcher.launches, 0);
  EXPECT_FALSE(std::filesystem::exists(machine.path("/etc/hostname")));
}

class HostSettingsTest : public test::LiaisonFixture {};

TEST_F(HostSettingsTest, TheHostNameAndTheDomainsReachTheirLinuxFilesThroughTheHelper) {
  // The same calls that the closed gate refuses succeed once this connection is made, so it has to
  // come first.
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  const auto config = DynamicDNSConfig::sharedDynamicDNSConfig();
  // Capture starts after connecting, so the empty log expected at the end speaks for the
  // operations alone.
  LogCapture log;
  EXPECT_TRUE(config->scWriteHostname(Value("ada-mac")));
  EXPECT_EQ(readFile(machine_.path("/etc/hostname")), "ada-mac\n");
  // The tool's false answer comes back without a line of the library's.
  EXPECT_FALSE(config->scWriteHostname(Value("not a host name")));
  // The refused name must leave the earlier file untouched, neither emptied nor partly written.
  EXPECT_EQ(readFile(machine_.path("/etc/hostname")), "ada-mac\n");

  // The two domain lists differ only in the key sent: each lands where its key leads.
  const Value browse(Array{Value("example.org")});
  const Value registration(Array{Value("lab.example.org")});
  EXPECT_TRUE(config->scWriteBrowseDomains(browse));
  EXPECT_TRUE(config->scWriteRegistrationDomains(registration));
  // Just the browse list lands in this file. The registration list is looked for in the property
  // list read further down.
  EXPECT_EQ(readFile(machine_.path("/etc/avahi/avahi-daemon.conf")), "[server]\nbrowse-domains=example.org\n");
  EXPECT_TRUE(config->scAddDynDNSDomain(Value("home.example.org")));
  EXPECT_TRUE(config->scAddDynDNSDomain(Value("ada.nimbrel.com")));
  // Of the two names just added, home.example.org goes and ada.nimbrel.com stays. The next removal
  // names a domain that is not in the list and still succeeds, leaving the list as it is.
  EXPECT_TRUE(config->scRemoveNonNimbrelDynDNSDomains());
  EXPECT_TRUE(config->scRemoveDynDNSDomain(Value("other.nimbrel.com")));
  const auto state = readPropertyListFile(machine_.path("/etc/ostrel/dynamic-dns.plist"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, Value(Dictionary{{"RegistrationDomains", registration},
                                     {"DynamicDNSDomains", Value(Array{Value("ada.nimbrel.com")})}}));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(NVRAMConfigTest, AClosedGateIsSilentForWriteAndLogsTheOtherOperationsLines) {
  test::SeededMachine machine;
  test::CountingLauncher launcher;
  const auto nvram = NVRAMConfig::sharedNVRAMConfig();
  auto reporter = std::make_shared<Reporter>();
  LogCapture log;
  // A refused write is told by its false result alone. The two operations below return nothing, so
  // their log lines are what shows the refusal.
  EXPECT_FALSE(nvram->write(Value("boot-args=-v")));
  EXPECT_THAT(log.lines(), IsEmpty());
  nvram->adminSetKorrinInfo_andBootBlocks_onVolume(Value(Dictionary{}), Value(Data{}), Value("/"));
  nvram->setStartupFromSkarnImage_reportSuccessTo(Value(Dictionary{}), referenceTo(reporter));
  EXPECT_THAT(log.lines(), ElementsAre("[NVRAMConfig adminSetKorrinInfo:andBootBlocks:onVolume:]: not connected",
                                       "[NVRAMConfig setStartupFromSkarnImage:]: not connected"));
  EXPECT_EQ(launcher.launches, 0);
  // A closed gate does not report false to the reporter; it makes no report at all.
  EXPECT_TRUE(reporter->results.empty());
  EXPECT_FALSE(std::filesystem::exists(machine.path("/var/lib/ostrel/firmware-variables.plist")));
}

TEST_F(HostSettingsTest, FirmwareVariablesAndTheNetworkImageGoThroughTheHelper) {
  const Dictionary image{{"Name", Value("Lab install")}, {"Server", Value("boot.example.org")}};
  announce(machine_, "lab.plist", image);
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  const auto nvram = NVRAMConfig::sharedNVRAMConfig();
  EXPECT_TRUE(nvram->write(Value("boot-args=-v")));
  // The accepted text is split at its equals sign into the name boot-args and the value -v. This
  // one has no equals sign, so it is refused and adds nothing to the stored variables.
  EXPECT_FALSE(nvram->write(Value("no form")));
  EXPECT_EQ(readPropertyListFile(machine_.path("/var/lib/ostrel/firmware-variables.plist")),
            Value(Dictionary{{"boot-args", Value("-v")}}));
  auto reporter = std::make_shared<Reporter>();
  nvram->setStartupFromSkarnImage_reportSuccessTo(Value(image), referenceTo(reporter));
  // Read straight after the call, without waiting: the result must have reached the reporter
  // before the call returned.
  EXPECT_EQ(reporter->results, std::vector<bool>{true});
  const auto startup = readPropertyListFile(machine_.path("/var/lib/ostrel/startup.plist"));
  ASSERT_TRUE(startup);
  EXPECT_EQ(*startup, Value(Dictionary{{"NetworkImage", Value(image)}}));
}

TEST(SkarnAnnouncementsTest, OnlyReadableAnnouncementsNamingAnImageAndItsServerCount) {
  test::SeededMachine machine;
  std::vector<std::string> problems;
  EXPECT_TRUE(host::announcedSkarnImages(&problems).empty());
  EXPECT_THAT(problems, IsEmpty()) << "a missing folder announces nothing";
  const Dictionary good{{"Name", Value("Lab")}, {"Server", Value("boot.example.org")}};
  announce(machine, "2-good.plist", good);
  // An empty "Server" string counts the same as a missing one.
  announce(machine, "1-no-server.plist", Dictionary{{"Name", Value("Lab")}, {"Server", Value("")}});
  machine.sandbox().write("/var/lib/ostrel/network-boot/3-broken.plist", "<plist><dict>");
  // This holds the same broken text as 3-broken.plist but gives no problem, because hidden files
  // are passed over before being read, as is notes.txt.
  machine.sandbox().write("/var/lib/ostrel/network-boot/.hidden.plist", "<plist><dict>");
  machine.sandbox().write("/var/lib/ostrel/network-boot/notes.txt", "not an announcement");
  // A readable property list that is not a dictionary gets the same message as one that lacks a
  // server.
  ASSERT_TRUE(writePropertyListFile(machine.path("/var/lib/ostrel/network-boot/4-array.plist"), Value(Array{})));
  const std::vector<Dictionary> images = host::announcedSkarnImages(&problems);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], good);
  // The match depends on order: problems come sorted by file name (1, 3, 4), though the files were
  // written in another order. The messages name the folder as /var/db/NetworkBoot, not by the path
  // the files were written to.
  EXPECT_THAT(problems,
              ElementsAre("/var/db/NetworkBoot/1-no-server.plist does not name an image and its server (\"Name\" and "
                          "\"Server\" strings)",
                          "/var/db/NetworkBoot/3-broken.plist is no readable property list",
                          "/var/db/NetworkBoot/4-array.plist does not name an image and its server (\"Name\" and "
                          "\"Server\" strings)"));
  EXPECT_TRUE(host::isAnnouncedSkarnImage(Value(good)));
  // An image matches by its name and server, so an extra key does no harm, while another server
  // makes it a different image.
  EXPECT_TRUE(host::isAnnouncedSkarnImage(
      Value(Dictionary{{"Name", Value("Lab")}, {"Server", Value("boot.example.org")}, {"Extra", Value(1)}})));
  EXPECT_FALSE(host::isAnnouncedSkarnImage(Value(Dictionary{{"Name", Value("Lab")}, {"Server", Value("other")}})));
  EXPECT_FALSE(host::isAnnouncedSkarnImage(Value("Lab")));
}

class ReadConfigManagerTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the sandbox and the counting
  // launcher are in place before the manager is fetched and outlast the fixture's hold on it.
  test::SeededMachine machine_;
  test::CountingLauncher launcher_;
  std::shared_ptr<ReadConfigManager> manager_ = ReadConfigManager::sharedManager();
};

TEST_F(ReadConfigManagerTest, TheSearchReportsTheAnnouncedImagesAndReusesTheRunningTool) {
  const Dictionary first{{"Name", Value("Lab install")}, {"Server", Value("boot.example.org")}, {"Kind", Value(1)}};
  const Dictionary second{{"Name", Value("Rescue")}, {"Server", Value("10.0.0.5")}};
  // Written before a-lab.plist but expected after it, so the report must follow file names rather
  // than the order of creation. The entry without a server is left out of the report.
  announce(machine_, "b-rescue.plist", second);
  announce(machine_, "a-lab.plist", first);
  announce(machine_, "c-broken.plist", Dictionary{{"Name", Value("No server")}});
  machine_.sandbox().write("/var/lib/ostrel/network-boot/README", "not an announcement");
  const auto nvram = NVRAMConfig::sharedNVRAMConfig();
  auto reporter = std::make_shared<Reporter>();
  LogCapture log;
  nvram->lookForSkarnServersAndReportTo(referenceTo(reporter));
  const pid_t tool = manager_->toolProcessID();
  EXPECT_NE(tool, 0);
  ASSERT_EQ(reporter->found.size(), 1u);
  EXPECT_EQ(reporter->found[0], (Array{Value(first), Value(second)}));

  // Removing a file between searches shows that the running tool reads the folder again each time
  // instead of repeating its first answer.
  std::filesystem::remove(machine_.path("/var/lib/ostrel/network-boot/b-rescue.plist"));
  nvram->lookForSkarnServersAndReportTo(referenceTo(reporter));
  ASSERT_EQ(reporter->found.size(), 2u);
  EXPECT_EQ(reporter->found[1], Array{Value(first)});
  EXPECT_EQ(launcher_.launches, 1) << "the running tool served both searches";
  EXPECT_EQ(manager_->toolProcessID(), tool);
  EXPECT_TRUE(manager_->isConnected());
  EXPECT_THAT(log.lines(), IsEmpty());

  // Nothing announced: an empty report.
  std::filesystem::remove_all(machine_.path("/var/lib/ostrel/network-boot"));
  // With the folder gone the reporter is still called, with an empty array, so whoever asked
  // learns that the search ended.
  nvram->lookForSkarnServersAndReportTo(referenceTo(reporter));
  ASSERT_EQ(reporter->found.size(), 3u);
  EXPECT_EQ(reporter->found[2], Array{});
  manager_->disconnect();
  EXPECT_FALSE(manager_->isConnected());
}

TEST_F(ReadConfigManagerTest, ConnectsOnceAndHandsEveryLaunchTheSameName) {
  EXPECT_FALSE(manager_->isConnected());
  EXPECT_TRUE(manager_->tool().empty()) << "no connection registered yet";
  manager_->connect();
  // The first launch is still starting here, and a second connect must not add another.
  manager_->connect();
  EXPECT_EQ(launcher_.launches, 1);
  EXPECT_TRUE(manager_->isConnected());
  const std::string name = manager_->connectionName();
  EXPECT_THAT(name, ::testing::MatchesRegex("[0-9a-fA-F-]+-[0-9]+"));

  // Disconnecting a tool that is still starting does nothing.
  manager_->disconnect();
  EXPECT_TRUE(manager_->isConnected());
  // The tool has to be reached here before the disconnect further down can take effect; while it
  // was still starting, disconnecting did nothing.
  EXPECT_FALSE(manager_->tool().empty());
  const pid_t first = manager_->toolProcessID();
  // Opened while the process is known to be running: a pidfd stays tied to that process, so its
  // end can be seen even if the number is later given to another.
  const FileDescriptor firstEnds = test::pidfdOf(first);
  manager_->disconnect();
  EXPECT_FALSE(manager_->isConnected());
  EXPECT_TRUE(test::endsSoon(firstEnds)) << "a connected tool is told to quit";

  manager_->connect();
  EXPECT_EQ(launcher_.launches, 2);
  // The name belongs to the manager and not to a launch, so the second tool gets the one the first
  // had.
  EXPECT_EQ(manager_->connectionName(), name);
  EXPECT_FALSE(manager_->tool().empty());
  EXPECT_NE(manager_->toolProcessID(), first);
  const FileDescriptor secondEnds = test::pidfdOf(manager_->toolProcessID());
  // Destroying the manager quits a connected tool.
  manager_.reset();
  // The fixture and the shared slot each hold the manager, so both must let go before its
  // destructor can run and quit the tool.
  ReadConfigManager::resetSharedManagerForTesting();
  EXPECT_TRUE(test::endsSoon(secondEnds));
}

TEST_F(ReadConfigManagerTest, AMissingToolLeavesTheManagerIdleAndTheSearchSaysSo) {
  // Set up before the search, so that the launch the search asks for finds no tool.
  test::StandInTool noTools(std::nullopt);
  auto reporter = std::make_shared<Reporter>();
  LogCapture log;
  // Unlike a search that finds no images, this one must leave the reporter uncalled. The launch
  // failure is logged first and the search's own line comes last.
  NVRAMConfig::sharedNVRAMConfig()->lookForSkarnServersAndReportTo(referenceTo(reporter));
  EXPECT_FALSE(manager_->isConnected());
  EXPECT_THAT(log.lines(), ::testing::Contains("Could not launch " + platform::resourcePath("readconfig")));
  EXPECT_EQ(log.lines().back(), "[NVRAMConfig lookForSkarnServersAndReportTo:]: not connected");
  EXPECT_TRUE(reporter->found.empty());
}

}  // namespace
}  // namespace ostrel
