// SPDX-License-Identifier: LGPL-2.1-or-later
// Printer, screen, remote-management, grid-agent and remote-events sharing and the web server's
// configuration on a seeded machine with the real writeconfig: each setting lands in the file the
// Linux program reads (CUPS's, the markers, a VNC server's unit links, the preference domain), the
// closed gate's refusal lines, and the sharing-state notification on a private bus.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/sharing/PlexonAgentConfig.h"
#include "ostrel/settings/sharing/PrinterSharingConfig.h"
#include "ostrel/settings/sharing/RemoteQorConfig.h"
#include "ostrel/settings/sharing/TelvarConfig.h"
#include "ostrel/settings/sharing/WebServerConfig.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/PrivateBus.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A configuration with sharing off: CUPS listens on localhost and on its socket, and the root
// location has no Allow line. It also holds the older spelling "Browsing Yes" and two comments
// that are replaced when sharing is switched on.
constexpr const char* kCupsd =
    "LogLevel warn\n"
    "# Only listen for connections from the local machine.\n"
    "Listen localhost:631\n"
    "Listen /run/cups/cups.sock\n"
    "# Show shared printers on the local network.\n"
    "Browsing Yes\n"
    "BrowseLocalProtocols dnssd\n"
    "<Location />\n"
    "  Order allow,deny\n"
    "</Location>\n";

// Takes the full path on the host, so callers pass a machine_.path() result or the path that the
// sandbox's write() returned.
std::string fileText(const std::string& path) {
  return readWholeFile(path).value_or("<no file>");
}

// The order of the members matters: posts_ is made from bus_, so bus_ must be declared before it.
// consumed_ is the index of the first post that no call to postsSinceLast() has returned yet.
class SharingConfigTest : public test::LiaisonFixture {
 protected:
  // The closed-gate checks depend on this not having been called. A failed ASSERT leaves only this
  // helper, not the calling test.
  void connect() {
    liaison_->connectUsingAuthorization(test::adminAuthorization());
    ASSERT_FALSE(liaison_->tool().empty()) << "writeconfig did not start";
  }
  // Runs before the fixture's members are destroyed, so the helper is disconnected while the
  // private bus still exists.
  void TearDown() override { liaison_->disconnectNow(); }

  // The notifications posted since the last call, by name and "state": a marker is posted behind
  // them, so one that should not have been made cannot slip by unseen.
  std::vector<std::string> postsSinceLast() {
    constexpr std::string_view kMarker = "test.SharingConfigTest.marker";
    platform::services().distributedNotificationCenter->post(kMarker, nullptr,
                                                             platform::NotificationReach::allSessions);
    auto& listener = posts_.native();
    // Each round scans again from consumed_. With consumed_ at 0 and the posts A and marker, the
    // marker is found at index 1, A is returned and consumed_ becomes 2, so the next call starts
    // behind this marker and cannot find it again.
    for (;;) {
      const auto& all = listener.posts();
      for (std::size_t i = consumed_; i < all.size(); ++i) {
        if (all[i].name != kMarker) continue;
        std::vector<std::string> taken;
        for (std::size_t j = consumed_; j < i; ++j) {
          const auto state = all[j].payload.find("state");
          // The number of keys is part of the text, so an unexpected extra entry in the payload
          // fails the comparison too.
          taken.push_back(all[j].name + " state=" + (state == nullptr ? "none" : state->description()) +
                          " keys=" + std::to_string(all[j].payload.size()));
        }
        consumed_ = i + 1;
        return taken;
      }
      // Waits for one post more than has been scanned. Posts that are not the marker just lead to
      // another round; only five seconds without a new one count as a failure.
      if (!listener.waitFor(all.size() + 1, std::chrono::seconds(5))) {
        ADD_FAILURE() << "the marker post did not arrive";
        return {};
      }
    }
  }

  test::PrivateBus bus_;
  test::PostListener posts_ = bus_.systemListener();
  std::size_t consumed_ = 0;
};

// Every call is made without connect(). Each must log its own line and return its failure value,
// and none may start the tool, write a marker or post a notification.
TEST_F(SharingConfigTest, TheClosedGateRefusesWithEachOperationsLine) {
  LogCapture log;
  PrinterSharingConfig& printers = *PrinterSharingConfig::sharedPrinterSharing();
  TelvarConfig& telvar = *TelvarConfig::sharedTelvarConfig();
  PlexonAgentConfig& agent = *PlexonAgentConfig::sharedPlexonAgentConfig();
  RemoteQorConfig& qor = *RemoteQorConfig::sharedRemoteQorConfig();
  printers.setPrinterSharingEnabled(true);
  EXPECT_FALSE(printers.canSeeNetworkPrinters());
  printers.setCanSeeNetworkPrinters(true);
  telvar.setTelvarEnabled(true);
  telvar.setScreenSharingEnabled(true);
  EXPECT_FALSE(agent.startPlexonAgent());
  EXPECT_FALSE(agent.stopPlexonAgent());
  EXPECT_EQ(agent.plexonAgentControllerPassword(), std::nullopt);
  EXPECT_FALSE(agent.setPlexonAgentControllerPassword("secret"));
  qor.setCompatibleUserEnabled(true);
  qor.setCompatibleUserPassword("secret");
  // ElementsAre checks the order as well, so the lines must follow the calls above one for one.
  // The two setters of TelvarConfig log under different names, while both of RemoteQorConfig's
  // share one line.
  EXPECT_THAT(log.lines(),
              ElementsAre("Ostrel.PrinterSharing.setPrinterSharingEnabled: called without first being authenticated.",
                          "Ostrel.PrinterSharing.canSeeNetworkPrinters: called without first being authenticated.",
                          "Ostrel.PrinterSharing.setCanSeeNetworkPrinters: called without first being authenticated.",
                          "Ostrel.TelvarSharing.setTelvarEnabled: called without first being authenticated.",
                          "Ostrel.ScreenSharing.setScreenSharingEnabled: called without first being authenticated.",
                          "Ostrel.startPlexonAgent: called without first being authenticated.",
                          "Ostrel.stopPlexonAgent: called without first being authenticated.",
                          "Ostrel.plexonAgentControllerPassword: called without first being authenticated.",
                          "Ostrel.setPlexonAgentControllerPassword: called without first being authenticated.",
                          "Cannot change Remote Qor settings without first being authenticated",
                          "Cannot change Remote Qor settings without first being authenticated"));
  EXPECT_EQ(liaison_->tool().empty(), true) << "no tool was started";
  EXPECT_FALSE(fs::exists(machine_.path("/etc/ostrel/sharing")));
  EXPECT_THAT(postsSinceLast(), IsEmpty());
  // The getters need no helper.
  EXPECT_FALSE(telvar.isTelvarOn());
  EXPECT_FALSE(telvar.isScreenSharingOn());
  EXPECT_FALSE(qor.isCompatibleUserEnabled());
  EXPECT_FALSE(qor.hasCompatibleUserPassword());
}

// Switching on turns "Listen localhost:631" into "Port 631", sets Browsing to On and adds "Allow
// @LOCAL" to the root location. The socket line and the settings that have nothing to do with
// sharing stay as they were.
TEST_F(SharingConfigTest, PrinterSharingIsCupsdConfAsCupsctlLeavesIt) {
  const std::string cupsd = machine_.sandbox().write("/etc/cups/cupsd.conf", kCupsd);
  ASSERT_EQ(::chmod(cupsd.c_str(), 0640), 0);  // as Debian keeps it
  PrinterSharingConfig& printers = *PrinterSharingConfig::sharedPrinterSharing();
  LogCapture log;
  EXPECT_FALSE(printers.isPrinterSharingOn());
  connect();
  printers.setPrinterSharingEnabled(true);
  EXPECT_TRUE(printers.isPrinterSharingOn());
  EXPECT_EQ(fileText(cupsd),
            "LogLevel warn\n# Allow remote access\nPort 631\nListen /run/cups/cups.sock\n"
            "# Share local printers on the local network.\nBrowsing On\nBrowseLocalProtocols dnssd\n<Location />\n"
            "  # Allow shared printing...\n  Order allow,deny\n  Allow @LOCAL\n</Location>\n");
  // One change, one post. Its payload holds just the new state.
  EXPECT_THAT(postsSinceLast(), ElementsAre("com.corvel.SharingStateDidChangeNotification state=true keys=1"));
  struct stat st {};
  ASSERT_EQ(::stat(cupsd.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Had the rewrite left a file with
  // default permissions, the 0640 set above would be gone.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";
  printers.setPrinterSharingEnabled(false);
  EXPECT_FALSE(printers.isPrinterSharingOn());
  EXPECT_THAT(fileText(cupsd), ::testing::HasSubstr("\nListen localhost:631\n"));
  EXPECT_THAT(postsSinceLast(), ElementsAre("com.corvel.SharingStateDidChangeNotification state=false keys=1"));
  EXPECT_THAT(log.lines(), IsEmpty());

  // Seeing the printers others share is cups-browsed's BrowseRemoteProtocols.
  EXPECT_FALSE(printers.canSeeNetworkPrinters()) << "no browsing daemon is configured";
  printers.setCanSeeNetworkPrinters(true);
  EXPECT_TRUE(printers.canSeeNetworkPrinters());
  // This file did not exist before, so the setter has to create it. Switching off writes "none"
  // instead of removing the line.
  EXPECT_EQ(fileText(machine_.path("/etc/cups/cups-browsed.conf")), "BrowseRemoteProtocols dnssd cups\n");
  printers.setCanSeeNetworkPrinters(false);
  EXPECT_FALSE(printers.canSeeNetworkPrinters());
  EXPECT_EQ(fileText(machine_.path("/etc/cups/cups-browsed.conf")), "BrowseRemoteProtocols none\n");
}

// The missing file is error 2, ENOENT. It shows up once from the getter and once from the setter.
// The setter must not create a cupsd.conf, and since nothing changed it must not post either.
TEST_F(SharingConfigTest, AMachineWithoutCupsReportsTheFailureAndPostsNothing) {
  PrinterSharingConfig& printers = *PrinterSharingConfig::sharedPrinterSharing();
  LogCapture log;
  EXPECT_FALSE(printers.isPrinterSharingOn());
  connect();
  printers.setPrinterSharingEnabled(true);
  EXPECT_FALSE(fs::exists(machine_.path("/etc/cups/cupsd.conf")));
  EXPECT_THAT(log.lines(), ElementsAre("Printer Sharing 'get' Error: 2", "setPrinterSharingEnabled failed with:2"));
  EXPECT_THAT(postsSinceLast(), IsEmpty());
  // A configuration that cannot be read is a status in hexadecimal.
  fs::create_directories(machine_.path("/etc/cups/cupsd.conf"));
  // A directory now stands where the file should be, so opening the path works but reading it
  // fails. The log is cleared first so that only this getter's line is compared.
  log.clear();
  EXPECT_FALSE(printers.isPrinterSharingOn());
  EXPECT_THAT(log.lines(), ElementsAre("Printer Sharing 'get' Error: 15"));  // EISDIR, 21
}

TEST_F(SharingConfigTest, ScreenSharingAndRemoteManagementAreMarkersAndTheVNCServersUnit) {
  // The [Install] section names the target whose .wants directory gets the link; enabling the unit
  // needs it.
  machine_.sandbox().write("/lib/systemd/system/x11vnc.service", "[Install]\nWantedBy=multi-user.target\n");
  TelvarConfig& telvar = *TelvarConfig::sharedTelvarConfig();
  connect();
  telvar.setScreenSharingEnabled(true);
  EXPECT_TRUE(telvar.isScreenSharingOn());
  // The two services have separate markers: switching on screen sharing must not make remote
  // management look on.
  EXPECT_FALSE(telvar.isTelvarOn());
  EXPECT_TRUE(fs::exists(machine_.path("/etc/ostrel/sharing/screen-sharing")));
  EXPECT_TRUE(fs::is_symlink(machine_.path("/etc/systemd/system/multi-user.target.wants/x11vnc.service")));
  telvar.setTelvarEnabled(true);
  EXPECT_TRUE(telvar.isTelvarOn());
  EXPECT_TRUE(fs::exists(machine_.path("/etc/ostrel/sharing/remote-management")));
  telvar.setScreenSharingEnabled(false);
  telvar.setTelvarEnabled(false);
  // Switching off something that is already off must do no harm, and the checks below must still
  // hold.
  telvar.setTelvarEnabled(false);  // already off
  EXPECT_FALSE(telvar.isScreenSharingOn());
  EXPECT_FALSE(telvar.isTelvarOn());
  EXPECT_FALSE(fs::exists(machine_.path("/etc/systemd/system/multi-user.target.wants/x11vnc.service")));
}

// The password contains quotes and a letter outside ASCII, so it comes back unchanged only if
// nothing on the way to the helper and back alters such characters. An empty password deletes the
// file, after which the getter reports no password instead of an empty one.
TEST_F(SharingConfigTest, TheGridAgentsPasswordIsARootOnlyFile) {
  PlexonAgentConfig& agent = *PlexonAgentConfig::sharedPlexonAgentConfig();
  connect();
  EXPECT_EQ(agent.plexonAgentControllerPassword(), std::nullopt);
  EXPECT_TRUE(agent.setPlexonAgentControllerPassword("grid \"pass\" é"));
  const std::string file = machine_.path("/etc/ostrel/plexon-agent-password");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(agent.plexonAgentControllerPassword(), "grid \"pass\" é");
  EXPECT_TRUE(agent.setPlexonAgentControllerPassword(""));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(agent.plexonAgentControllerPassword(), std::nullopt);
  // The helper is connected here, so this false does not come from the closed gate.
  EXPECT_FALSE(agent.startPlexonAgent()) << "this system has no grid agent";
  EXPECT_FALSE(agent.stopPlexonAgent());
}

TEST_F(SharingConfigTest, TheCompatibilityUserIsKeptInTheRemoteEventsDomain) {
  RemoteQorConfig& qor = *RemoteQorConfig::sharedRemoteQorConfig();
  platform::PreferenceStore& store = *platform::services().preferenceStore;
  // Reads the store directly, to check what was written without going through the getters under
  // test.
  const auto stored = [&](const char* key) {
    return store.copyValue(key, "com.corvel.QorServer", platform::PreferenceUser::AnyUser,
                           platform::PreferenceHost::CurrentHost);
  };
  connect();
  qor.setCompatibleUserEnabled(true);
  EXPECT_TRUE(qor.isCompatibleUserEnabled());
  qor.setCompatibleUserPassword("hello");
  EXPECT_TRUE(qor.hasCompatibleUserPassword());
  const std::optional<Value> password = stored("CompatibleUserPassword");
  ASSERT_TRUE(password && password->dataValue());
  // The stored bytes must be exactly what the scrambling function gives for the same text.
  EXPECT_EQ(*password->dataValue(), qor.passwordDataForString("hello"));
  EXPECT_NE(*password->dataValue(), Data({'h', 'e', 'l', 'l', 'o'})) << "kept scrambled";
  qor.setCompatibleUserPassword("");
  // Unlike the grid agent's password, an empty string is stored here and does not remove the
  // entry.
  EXPECT_TRUE(qor.hasCompatibleUserPassword()) << "an empty stored password is still a password";
  qor.setCompatibleUserEnabled(false);
  EXPECT_FALSE(qor.isCompatibleUserEnabled());

  // Only a boolean true counts.
  ASSERT_TRUE(store.setValue("CompatibleUserEnabled", Value(std::int64_t{1}), "com.corvel.QorServer",
                             platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost));
  // The stored value is the integer 1, which must not pass for true.
  EXPECT_FALSE(qor.isCompatibleUserEnabled());
}

// Each byte is combined by XOR with a key of four bytes that repeats, so byte i uses key byte i %
// 4. No helper is involved: a sandbox root and the preference store are enough.
TEST(RemoteQorConfigTest, TheScramblingKeyIsAMachineSettingWithABuiltInDefault) {
  test::SandboxRoot machine;
  RemoteQorConfig& qor = *RemoteQorConfig::sharedRemoteQorConfig();
  const std::string key(kDefaultCompatibleUserPasswordKey);
  ASSERT_EQ(key.size(), 4u);
  const Data scrambled = qor.passwordDataForString("abcde");
  ASSERT_EQ(scrambled.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scrambled[i], static_cast<std::uint8_t>("abcde"[i] ^ key[i % 4]));
  }
  // Bytes 0 and 4 use the same key byte, which cancels out when the two are combined and leaves
  // the XOR of the letters.
  EXPECT_EQ(scrambled[0] ^ scrambled[4], 'a' ^ 'e') << "the fifth byte uses the first key byte";
  // Applying the same XOR a second time restores the text, so one function serves both directions.
  EXPECT_EQ(qor.passwordDataForString(std::string(scrambled.begin(), scrambled.end())),
            Data({'a', 'b', 'c', 'd', 'e'}));
  EXPECT_TRUE(qor.passwordDataForString("").empty());

  platform::PreferenceStore& store = *platform::services().preferenceStore;
  const auto setKey = [&](Value value) {
    ASSERT_TRUE(store.setValue(std::string(kCompatibleUserPasswordKeyKey), std::move(value), "com.corvel.QorServer",
                               platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost));
  };
  setKey(Value("WXYZ"));
  // The key is looked up on each call: the shared object uses the new one at once. The fifth
  // letter wraps round to W.
  EXPECT_EQ(qor.passwordDataForString("abcde"), Data({'a' ^ 'W', 'b' ^ 'X', 'c' ^ 'Y', 'd' ^ 'Z', 'e' ^ 'W'}));
  // A usable key is a string of exactly four characters with no control character among them. Too
  // short, too long, a tab and a number each fall back to the built-in key, without an error.
  for (const Value& unusable : {Value("ABC"), Value("ABCDE"), Value("AB\tD"), Value(std::int64_t{1234})}) {
    SCOPED_TRACE(unusable.description());
    setKey(unusable);
    EXPECT_EQ(qor.passwordDataForString("abcde"), scrambled) << "the built-in key";
  }
}

// The name is read from /etc/apache2/apache2.conf although the configuration directory is reported
// as /etc/httpd/. The file is read again on each call, as the loop shows by rewriting it for the
// same object.
TEST(WebServerConfigTest, TheServerNameIsTheFirstMatchingLineOfApachesMainFile) {
  test::SandboxRoot machine;
  WebServerConfig& web = *WebServerConfig::sharedWebServerConfig();
  EXPECT_EQ(web.configurationDirectory(), "/etc/httpd/");
  EXPECT_EQ(web.webServerName(), std::nullopt) << "no apache2.conf";
  // Spaces may stand before the directive, but a tab may not, and a space must follow it. Case
  // matters. Quotes around the whole name are removed, and a quote inside a bare name spoils the
  // match. Trailing blanks stay part of a bare name. In the tabbed case the first line is skipped
  // and the second one matches.
  const struct {
    const char* conf;
    std::optional<std::string> name;
  } kCases[] = {
      {"ServerName www.example.org\nServerName second\n", "www.example.org"},
      {"  ServerName \"quoted name\"  \n", "quoted name"},
      {"ServerName host  \n", "host  "},
      {"#ServerName commented\n", std::nullopt},
      {"ServerName\thost\n", std::nullopt},
      {"servername lower\n", std::nullopt},
      {"\tServerName tabbed\nServerName  spaced\n", "spaced"},
      {"ServerName a\"b\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.conf);
    machine.write("/etc/apache2/apache2.conf", c.conf);
    EXPECT_EQ(web.webServerName(), c.name);
  }
  WebServerConfig& admin = *WebServerConfig::sharedRemoteAdminServerConfig();
  machine.write("/etc/ostrel/remote-admin-server/httpd.conf", "ServerName admin.local\n");
  EXPECT_EQ(admin.webServerName(), "admin.local");
  // The directory is given without a trailing slash here and must still lead to the same
  // httpd.conf.
  EXPECT_EQ(WebServerConfig::initWithConfigurationDirectory("/etc/ostrel/remote-admin-server")->webServerName(),
            "admin.local");
  // Blanks alone are accepted as a name; the empty string is not.
  EXPECT_TRUE(web.isValidServerName("   "));
  EXPECT_FALSE(web.isValidServerName(""));
}

// Two separate facts are tested: the link in the target's .wants directory says whether the unit
// is enabled, and the pid file says whether the server counts as running. Neither changes the
// other here.
TEST_F(SharingConfigTest, TheWebServerSwitchesApachesUnitAndRunsByItsPidFile) {
  machine_.sandbox().write("/lib/systemd/system/apache2.service", "[Install]\nWantedBy=multi-user.target\n");
  const std::string wants = machine_.path("/etc/systemd/system/multi-user.target.wants/apache2.service");
  WebServerConfig& web = *WebServerConfig::sharedWebServerConfig();
  WebServerConfig& admin = *WebServerConfig::sharedRemoteAdminServerConfig();
  LogCapture log;
  web.startWebServer();
  // The message names the job org.apache.httpd, while the unit that gets switched is
  // apache2.service.
  EXPECT_THAT(log.lines(),
              ElementsAre("setInetDServiceEnabled failed for org.apache.httpd because authorizationRef is NULL!"));
  EXPECT_FALSE(fs::exists(wants));
  connect();
  EXPECT_FALSE(web.isWebServerRunning());
  // Restarting depends on the pid file. Without one the call must not enable the unit.
  web.restartWebServer();  // not running: not started either
  EXPECT_FALSE(fs::is_symlink(wants));
  admin.startWebServer();
  EXPECT_TRUE(fs::is_symlink(wants)) << "the remote administration server switches the same unit";
  // Writing this file is enough to make both objects report a running server, although the test
  // never starts one.
  machine_.sandbox().write("/run/apache2/apache2.pid", "4242\n");
  EXPECT_TRUE(web.isWebServerRunning());
  EXPECT_TRUE(admin.isWebServerRunning());
  web.restartWebServer();
  // With the pid file present the restart goes ahead, and the unit must end up enabled again.
  EXPECT_TRUE(fs::is_symlink(wants));
  web.stopWebServer();
  EXPECT_FALSE(fs::is_symlink(wants));
}

}  // namespace
}  // namespace ostrel
