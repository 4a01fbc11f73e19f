// SPDX-License-Identifier: LGPL-2.1-or-later
// The service switches on a seeded machine: labels through the real service manager to unit
// links under the machine's root, the liaison's authorization as the only gate of the setters,
// the deprecated SSH interface, and job descriptions.

#include <gmock/gmock.h>

#include <filesystem>

#include "ostrel/core/LogCapture.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/settings/sharing/InternetServices.h"
#include "ostrel/settings/sharing/KelpDSupport.h"
#include "ostrel/settings/sharing/SSHServerConfig.h"
#include "ostrel/settings/sharing/getPIDForProcess.h"
#include "tests/frame/FrameTestSupport.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Forwards to the real service manager and records the labels it was asked to switch.
class RecordingServiceManager : public platform::ServiceManager {
 public:
  // real_ has to take the installed manager before scope_ puts this object in its place. In the
  // other order real_ would refer to this very object and each forwarded call would recurse
  // without end.
  RecordingServiceManager()
      : real_(*platform::services().serviceManager), scope_(&platform::Services::serviceManager, this) {}
  std::vector<platform::ServiceLabel> serviceLabels() override { return real_.serviceLabels(); }
  platform::ServiceStatus unitForLabel(const std::string& label, std::string* unit) override {
    return real_.unitForLabel(label, unit);
  }
  platform::ServiceStatus setServiceEnabled(const std::string& label, bool enabled,
                                            const platform::Authorization* authorization) override {
    // Recorded before forwarding, so a label shows up even if the real manager has no unit for it.
    // The httpd switch below depends on that.
    switched.push_back(label);
    return real_.setServiceEnabled(label, enabled, authorization);
  }
  bool isServiceEnabled(const std::string& label) override { return real_.isServiceEnabled(label); }
  std::vector<std::string> switched;

 private:
  // These two members must stay in this order, because C++ initializes members as declared,
  // whatever the constructor's list says.
  platform::ServiceManager& real_;
  platform::ScopedService<platform::ServiceManager> scope_;
};

class InternetServicesTest : public test::LiaisonFixture {
 protected:
  void SetUp() override {
    // The [Install] section is what enabling acts on: WantedBy names the target whose .wants
    // folder receives the link that linked() looks for.
    machine_.sandbox().write("/lib/systemd/system/vsftpd.service", "[Install]\nWantedBy=multi-user.target\n");
    machine_.sandbox().write("/lib/systemd/system/ssh.service",
                             "[Install]\nWantedBy=multi-user.target\nAlias=sshd.service\n");
  }
  bool linked(const std::string& unit) const {
    // is_symlink looks at the link itself and does not follow it, so a link whose target does not
    // resolve from the test's own file system still counts.
    return fs::is_symlink(machine_.root() + "/etc/systemd/system/multi-user.target.wants/" + unit);
  }
  InternetServices& services_ = *InternetServices::sharedInternetServices();
};

// The fixture seeds units for FTP and SSH only, so a yes for fax and httpd shows that the answer
// does not depend on an installed unit.
TEST_F(InternetServicesTest, AvailabilityIsAlwaysYes) {
  LogCapture log;
  EXPECT_TRUE(services_.isFTPServerAvailable());
  EXPECT_TRUE(services_.isSSHServerAvailable());
  EXPECT_TRUE(services_.isRemoteQorServerAvailable());
  EXPECT_TRUE(services_.isFaxReceiveAvailable());  // no fax service on this system at all
  EXPECT_TRUE(services_.isHttpdAvailable());       // apache2 is not installed on the machine
  // isInetDServiceAvailable logs one line per call, as the next checks show. An empty log here
  // therefore means the named getters answer without going through it.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(services_.isInetDServiceAvailable(""));
  EXPECT_TRUE(services_.isInetDServiceAvailable("no.such.label"));
  EXPECT_THAT(log.lines(), ElementsAre("isInetDServiceAvailable is obsolette! Returning YES.",
                                       "isInetDServiceAvailable is obsolette! Returning YES."));
}

// Runs through three states of the liaison: never connected, starting up with an authorization
// held, and disconnected. Only the middle one lets a switch reach the service manager.
TEST_F(InternetServicesTest, SettersNeedOnlyTheLiaisonsAuthorization) {
  RecordingServiceManager manager;
  LogCapture log;
  services_.setFTPServerEnabled(true);
  EXPECT_THAT(log.lines(), ElementsAre("setInetDServiceEnabled failed for ftp because authorizationRef is NULL!"));
  // The refusal comes before the service manager is asked, so not even the recorder sees the
  // label.
  EXPECT_TRUE(manager.switched.empty());
  EXPECT_FALSE(linked("vsftpd.service"));

  // A tool that never calls back: the liaison holds the authorization while it is starting.
  test::StandInTool sleeper("exec sleep 600");
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  // An assertion rather than an expectation, because the switches below are meant to run during
  // startup and would prove something else in another state.
  ASSERT_TRUE(liaison_->isStartingUp());
  // Drops the refusal logged above, so that the later empty-log check covers just the authorized
  // calls.
  log.clear();
  services_.setFTPServerEnabled(true);
  services_.setSSHServerEnabled(true);
  EXPECT_TRUE(linked("vsftpd.service"));
  EXPECT_TRUE(linked("ssh.service"));
  EXPECT_TRUE(services_.ftpServerEnabled());
  EXPECT_TRUE(services_.sshServerEnabled());
  services_.setInetDServiceEnabled_enabled("FTP", true);  // outside the table, passed on all the same
  services_.setHttpdEnabled(true);                        // no such unit: nothing to see
  EXPECT_FALSE(services_.httpdEnabled());
  services_.setFTPServerEnabled(false);
  EXPECT_FALSE(linked("vsftpd.service"));
  EXPECT_FALSE(services_.ftpServerEnabled());
  EXPECT_TRUE(log.lines().empty());
  // One entry per authorized setter call, in call order: "ftp" comes first for switching on and
  // last for switching off. "FTP" keeps its capitals, and the refused first call is absent.
  EXPECT_THAT(manager.switched, ElementsAre("ftp", "ssh", "FTP", "org.apache.httpd", "ftp"));
  EXPECT_TRUE(liaison_->isStartingUp()) << "the setters never wait for the tool";

  // Once the liaison has stopped the tool it holds no authorization.
  liaison_->disconnectNow();
  services_.setSSHServerEnabled(false);
  // The log was last seen empty and has not been cleared since, so this also checks that
  // disconnecting adds no line of its own.
  EXPECT_THAT(log.lines(), ElementsAre("setInetDServiceEnabled failed for ssh because authorizationRef is NULL!"));
  // A refused switch changes nothing: the link made in the middle phase is still there, so SSH
  // still reads as enabled.
  EXPECT_TRUE(services_.sshServerEnabled());
}

TEST_F(InternetServicesTest, GettersAskOnlyForTheirLabels) {
  LogCapture log;
  // Labels are matched exactly: "ftp" is accepted in silence, while "FTP" and the empty string are
  // rejected with a line that repeats the label unaltered. A null line means that no log output is
  // expected.
  const struct {
    std::string label;
    const char* line;
  } kCases[] = {
      {"FTP", "xInetd does not support: FTP"},
      {"", "xInetd does not support: "},
      {"ssh; touch /tmp/x", "xInetd does not support: ssh; touch /tmp/x"},
      {"ftp", nullptr},
      {"eppc", nullptr},
      {"com.corvel.ODSAgent", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    log.clear();
    // False in both kinds of case: for a rejected label, and for an accepted one because nothing
    // is enabled. The fixture installs the FTP and SSH units but does not link them.
    EXPECT_FALSE(services_.isInetDServiceEnabled(c.label));
    if (c.line) {
      EXPECT_THAT(log.lines(), ElementsAre(c.line));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
  EXPECT_FALSE(services_.remoteQorServerEnabled());
  EXPECT_FALSE(services_.faxReceiveEnabled());
  EXPECT_FALSE(services_.internetSharingEnabled());
  EXPECT_FALSE(services_.isOpticalDiscSharingEnabled());
}

TEST_F(InternetServicesTest, HelperMessagesNeedTheGate) {
  LogCapture log;
  // The liaison is not connected in this test. saveNatPrefs reports the refusal through its result
  // as well as the log, while for sendSIGHUPToEfax the log line is what the test can check.
  EXPECT_FALSE(services_.saveNatPrefs(Value(Dictionary{})));
  services_.sendSIGHUPToEfax();
  EXPECT_THAT(log.lines(), ElementsAre("Cannot save Internet Sharing preferences without first being authenticated",
                                       "Cannot sendSIGHUPToEfax without first being authenticated"));
}

TEST_F(InternetServicesTest, TheDeprecatedSSHInterfaceForwards) {
  const std::string control = "SSHServerConfig is now deprecated. Please use InternetServices to control SSH.";
  LogCapture log;
  SSHServerConfig& config = *SSHServerConfig::sharedSSHServerConfig();
  (void)SSHServerConfig::sharedSSHServerConfig();
  // Two accesses give two lines, so the notice belongs to each access and not to the creation of
  // the shared object. Later calls go through the kept reference to avoid adding more.
  EXPECT_THAT(log.lines(), ElementsAre(control, control));

  test::StandInTool sleeper("exec sleep 600");
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  log.clear();
  config.startSSHServer();
  EXPECT_TRUE(linked("ssh.service"));
  EXPECT_TRUE(config.isSSHServerRunning());
  config.stopSSHServer();
  EXPECT_FALSE(linked("ssh.service"));
  EXPECT_FALSE(config.isSSHServerRunning());
  // Compared with a fresh lookup instead of a fixed number, since the result depends on the
  // processes present while the test runs.
  EXPECT_EQ(config.sshServerProcessID(), getPIDForProcess("sshd"));
  // One line per call, in order: start gives the enable notice, the running check the control
  // notice, stop the disable notice, then the second running check and the process ID query one
  // control notice each.
  EXPECT_THAT(
      log.lines(),
      ElementsAre("SSHServerConfig is now deprecated. Please use InternetServices to enable SSH.", control,
                  "SSHServerConfig is now deprecated. Please use InternetServices to disable SSH.", control, control));
  liaison_->disconnectNow();
}

TEST(KelpDSupportTest, AJobIsAvailableUnlessItsDescriptionSaysDisabled) {
  test::SandboxRoot machine;
  const std::string folder = "/System/Library/KelpDaemons/";
  const auto job = [&](const std::string& name, const Value& value) {
    // ASSERT_TRUE inside a lambda leaves only the lambda. After a failed write the test goes on
    // and the case of that file may fail too.
    ASSERT_TRUE(writePropertyListFile(platform::systemPath(folder + name), value));
  };
  fs::create_directories(platform::systemPath(folder));
  // Builds a description that differs from the others only in its Disabled value, so each case
  // isolates how that one value is read.
  const auto disabled = [](Value value) {
    return Value(Dictionary{{"Label", Value("x")}, {"Disabled", std::move(value)}});
  };
  job("plain.plist", Value(Dictionary{{"Label", Value("plain")}}));
  job("on.plist", disabled(Value(true)));
  job("off.plist", disabled(Value(false)));
  job("one.plist", disabled(Value(std::int64_t{1})));
  job("zero.plist", disabled(Value(std::int64_t{0})));
  job("half.plist", disabled(Value(0.5)));
  job("string.plist", disabled(Value("YES")));
  job("array.plist", Value(Array{Value("Disabled")}));
  machine.write(folder + "broken.plist", "<plist><dict><key>Disabled</key>");
  // A readable dictionary is available unless Disabled is true or a nonzero number. 0.5 disables,
  // so the number is not cut to an integer first; the string "YES" does not count as true. A file
  // that is missing, broken or holds an array is unavailable, even though it never says disabled.
  const struct {
    std::string file;
    bool available;
  } kCases[] = {
      {"plain.plist", true},   {"on.plist", false},      {"off.plist", true},    {"one.plist", false},
      {"zero.plist", true},    {"half.plist", false},    {"string.plist", true}, {"array.plist", false},
      {"broken.plist", false}, {"missing.plist", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(KelpDSupport::isServiceAvailable(c.file), c.available);
  }
}

}  // namespace
}  // namespace ostrel
