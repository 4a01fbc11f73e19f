// SPDX-License-Identifier: LGPL-2.1-or-later
// The service manager on systemd unit links, checked against systemctl itself: the same units are
// enabled and disabled by our code on one root and by `systemctl --root` on an identical copy, and
// the two trees must come out the same. systemctl is only ever run with --root on a temporary
// folder.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/SystemdServices.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::platform::native {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kSystemctl = "/usr/bin/systemctl";

struct ToolRun {
  ExitStatus status;
  std::string output;
};

ToolRun systemctl(const std::string& root, const std::vector<std::string>& arguments) {
  LaunchOptions options;
  options.executable = kSystemctl;
  options.arguments = {"--root=" + root, "--no-reload"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.captureOutput = true;
  auto child = services().processLauncher->launch(options);
  if (!child) return {};
  ToolRun run;
  run.status = child->wait();
  run.output = child->output();
  return run;
}

// Every entry below `root`: its path, its kind, a link's target and a folder's mode.
std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      entries.insert(relative + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      entries.insert(relative + "/ " + std::to_string(st.st_mode & 07777));
    } else {
      entries.insert(relative);
    }
  }
  return entries;
}

std::string describe(const std::set<std::string>& tree) {
  std::string text;
  for (const auto& entry : tree) text += "  " + entry + "\n";
  return text;
}

// The entries of `a` that `b` lacks.
std::set<std::string> without(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> rest;
  for (const auto& entry : a) {
    if (!b.contains(entry)) rest.insert(entry);
  }
  return rest;
}

// A machine root with units of every shape enable and disable meet.
void seedUnits(const TempDir& dir, const std::string& root) {
  const auto unit = [&](const std::string& path, const std::string& text) { dir.write(root + "/" + path, text); };
  const std::string service = "[Unit]\nDescription=sample\n\n[Service]\nExecStart=/bin/true\n\n";
  unit("lib/systemd/system/wanted.service", service + "[Install]\nWantedBy=multi-user.target\n");
  unit("usr/lib/systemd/system/aliased.service",
       service + "[Install]\nWantedBy=multi-user.target\nAlias=aliased-alt.service\n");
  // A list cleared by an empty assignment, quoting, comments and a continued line.
  unit("lib/systemd/system/required.service", service +
                                                  "[Install]\nWantedBy=junk.target\nWantedBy=\n"
                                                  "# WantedBy=commented.target\n"
                                                  "RequiredBy=graphical.target\nWantedBy=\"a.target\" \\\n"
                                                  "  b.target\n; UpheldBy=also-commented.target\n");
  unit("etc/systemd/system/local.service",
       service + "[Install]\nWantedBy=multi-user.target\nAlias=local-alias.service\n");
  unit("lib/systemd/system/static.service", service);
  unit("lib/systemd/system/withalso.service", service + "[Install]\nWantedBy=sockets.target\nAlso=helper.socket\n");
  unit("usr/local/lib/systemd/system/helper.socket", "[Socket]\nListenStream=9\n[Install]\nWantedBy=sockets.target\n");
  // systemd 252 knows no UpheldBy= among install settings: the unit cannot be enabled.
  unit("lib/systemd/system/upheld.service", service + "[Install]\nUpheldBy=multi-user.target\n");
  // The first folder of the search path wins.
  unit("usr/local/lib/systemd/system/shadowed.service", service + "[Install]\nWantedBy=multi-user.target\n");
  unit("usr/lib/systemd/system/shadowed.service", service + "[Install]\nWantedBy=default.target\n");
  unit("lib/systemd/system/masked.service", service + "[Install]\nWantedBy=multi-user.target\n");
  fs::create_directories(dir.file(root + "/etc/systemd/system/empty.target.wants"));
  fs::create_symlink("/dev/null", dir.file(root + "/etc/systemd/system/masked.service"));
  // A link of the unit that its install section does not name: disable removes it all the same.
  fs::create_directories(dir.file(root + "/etc/systemd/system/stray.target.wants"));
  fs::create_symlink("/lib/systemd/system/wanted.service",
                     dir.file(root + "/etc/systemd/system/stray.target.wants/wanted.service"));
}

class SystemdServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kSystemctl, X_OK), 0) << "systemctl is needed as the oracle";
    seedUnits(dir_, "ours");
    seedUnits(dir_, "theirs");
    ASSERT_EQ(treeOf(ours()), treeOf(theirs()));
  }
  std::string ours() const { return dir_.file("ours"); }
  std::string theirs() const { return dir_.file("theirs"); }

  void expectSameTrees(const std::string& step) {
    const auto mine = treeOf(ours());
    const auto reference = treeOf(theirs());
    EXPECT_TRUE(mine == reference) << step << "\nonly ours:\n"
                                   << describe(without(mine, reference)) << "only systemctl's:\n"
                                   << describe(without(reference, mine));
  }
  void expectSameEnabledState(const std::string& unit) {
    const ToolRun state = systemctl(theirs(), {"is-enabled", unit});
    const std::string word = state.output.substr(0, state.output.find('\n'));
    const bool reference = word == "enabled" || word == "enabled-runtime";
    EXPECT_EQ(isUnitEnabled(ours(), unit), reference) << unit << " is " << word;
  }

  TempDir dir_;
};

TEST_F(SystemdServicesTest, EnableAndDisableMakeTheTreesSystemctlMakes) {
  const struct {
    std::string unit;
    ServiceStatus enable;
    ServiceStatus disable;
  } kCases[] = {
      {"wanted.service", kServiceNoError, kServiceNoError},
      {"aliased.service", kServiceNoError, kServiceNoError},
      {"required.service", kServiceNoError, kServiceNoError},
      {"local.service", kServiceNoError, kServiceNoError},
      {"static.service", kServiceNotInstallable, kServiceNoError},
      {"withalso.service", kServiceNoError, kServiceNoError},
      {"upheld.service", kServiceNotInstallable, kServiceNoError},
      {"shadowed.service", kServiceNoError, kServiceNoError},
      {"masked.service", kServiceUnitMasked, kServiceUnitMasked},
  };
  // Each unit is enabled while the earlier ones are still enabled, then all are disabled in the
  // same order, so shared folders (multi-user.target.wants) meet both cases: kept and emptied.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(enableUnit(ours(), c.unit), c.enable);
    const ToolRun reference = systemctl(theirs(), {"enable", c.unit});
    EXPECT_EQ(reference.status.success(), c.enable == kServiceNoError || c.enable == kServiceNotInstallable)
        << reference.output;
    expectSameTrees("after enabling " + c.unit);
    expectSameEnabledState(c.unit);
  }
  // Enabling again changes nothing.
  EXPECT_EQ(enableUnit(ours(), "wanted.service"), kServiceNoError);
  expectSameTrees("after enabling wanted.service again");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(disableUnit(ours(), c.unit), c.disable);
    (void)systemctl(theirs(), {"disable", c.unit});
    expectSameTrees("after disabling " + c.unit);
    expectSameEnabledState(c.unit);
  }
  EXPECT_EQ(disableUnit(ours(), "wanted.service"), kServiceNoError);
  expectSameTrees("after disabling wanted.service again");
}

// On a merged-/usr root (lib is an absolute link to /usr/lib, as on Debian systems), every path
// is resolved inside the root: the machine's own units are never seen and never linked to.
TEST_F(SystemdServicesTest, PathsResolveInsideTheRootOnAMergedUsrRoot) {
  for (const std::string root : {"merged-ours", "merged-theirs"}) {
    dir_.write(root + "/usr/lib/systemd/system/merged.service", "[Install]\nWantedBy=multi-user.target\n");
    fs::create_symlink("/usr/lib", dir_.file(root + "/lib"));
  }
  const std::string mine = dir_.file("merged-ours");
  const std::string reference = dir_.file("merged-theirs");
  EXPECT_EQ(enableUnit(mine, "merged.service"), kServiceNoError);
  ASSERT_TRUE(systemctl(reference, {"enable", "merged.service"}).status.success());
  EXPECT_EQ(treeOf(mine), treeOf(reference)) << describe(treeOf(mine)) << describe(treeOf(reference));
  EXPECT_TRUE(isUnitEnabled(mine, "merged.service"));

  // A unit the build machine has in its own /lib/systemd/system but the root has not.
  for (const std::string hostOnly : {"systemd-timesyncd.service", "ssh.service", "cron.service"}) {
    if (::access(("/lib/systemd/system/" + hostOnly).c_str(), F_OK) != 0) continue;
    SCOPED_TRACE(hostOnly);
    EXPECT_EQ(findUnitFile(mine, hostOnly, nullptr), std::nullopt);
    EXPECT_EQ(enableUnit(mine, hostOnly), kServiceUnitNotFound);
    EXPECT_FALSE(isUnitEnabled(mine, hostOnly));
  }
}

TEST_F(SystemdServicesTest, RefusalsChangeNothing) {
  // A link of the unit's that already names another file.
  dir_.write("ours/lib/systemd/system/other.service", "[Service]\n");
  fs::create_directories(ours() + "/etc/systemd/system/multi-user.target.wants");
  fs::create_symlink("/lib/systemd/system/other.service",
                     ours() + "/etc/systemd/system/multi-user.target.wants/aliased.service");
  const auto before = treeOf(ours());
  const struct {
    std::string unit;
    ServiceStatus status;
  } kCases[] = {
      {"aliased.service", kServiceLinkConflict},
      {"missing.service", kServiceUnitNotFound},
      {"../wanted.service", kServiceInvalidConfiguration},
      {"system/wanted.service", kServiceInvalidConfiguration},
      {"wanted", kServiceInvalidConfiguration},
      {"tmpl@.service", kServiceInvalidConfiguration},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(enableUnit(ours(), c.unit), c.status);
    EXPECT_EQ(treeOf(ours()), before);
  }
  EXPECT_EQ(disableUnit(ours(), "missing.service"), kServiceUnitNotFound);
  EXPECT_FALSE(isUnitEnabled(ours(), "missing.service"));
}

// A process that cannot write the root is refused by the file system, and the tree stays as it was.
TEST_F(SystemdServicesTest, AProcessThatCannotWriteTheRootChangesNothing) {
  ASSERT_EQ(enableUnit(ours(), "aliased.service"), kServiceNoError);
  // Readable by everyone, as a machine's root is; writable by root alone.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const auto before = treeOf(ours());
  const test::UnprivilegedRun run = test::runUnprivileged([&] {
    std::string report;
    if (const ServiceStatus status = enableUnit(ours(), "wanted.service"); status != kServicePermissionDenied) {
      report += "enable: " + describeServiceStatus(status) + "\n";
    }
    if (const ServiceStatus status = disableUnit(ours(), "aliased.service"); status != kServicePermissionDenied) {
      report += "disable: " + describeServiceStatus(status) + "\n";
    }
    if (!isUnitEnabled(ours(), "aliased.service")) report += "the enabled unit does not read as enabled\n";
    return report;
  });
  EXPECT_EQ(run.problems(), "");
  EXPECT_EQ(treeOf(ours()), before);
}

TEST(InstallSectionTest, NamesThatCouldLeaveTheLinkFoldersAreRefused) {
  const struct {
    std::string text;
    bool accepted;
  } kCases[] = {
      {"[Install]\nWantedBy=multi-user.target getty@tty1.service\n", true},
      {"[Install]\nWantedBy=../../../tmp/x.target\n", false},
      {"[Install]\nAlias=../escape.service\n", false},
      {"[Install]\nAlias=%n.service\n", false},
      {"[Install]\nWantedBy=\"unterminated.target\n", false},
      {"[Service]\nAlias=../ignored-outside-install\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    UnitInstallSection section;
    EXPECT_EQ(parseInstallSection(c.text, &section), c.accepted);
  }
}

// The label table as shipped, and the labels through the registry's service manager on a sandbox
// machine.
TEST(ServiceLabelsTest, TheShippedTableCoversEveryLabel) {
  const auto text = readWholeFile(dataPath("service-labels"));
  ASSERT_TRUE(text.has_value());
  const auto rows = parseServiceLabels(*text);
  ASSERT_TRUE(rows.has_value());
  std::set<std::string> labels;
  for (const auto& row : *rows) labels.insert(row.label);
  for (const std::string label : {"ftp", "ssh", "eppc", "com.corvel.efax", "org.apache.httpd",
                                  "com.corvel.InternetSharing", "com.corvel.ODSAgent", "org.ntp.ntpd"}) {
    EXPECT_TRUE(labels.contains(label)) << label;
  }
  EXPECT_EQ(parseServiceLabels("ssh ssh.service\nssh other.service\n"), std::nullopt) << "a repeated label";
  EXPECT_EQ(parseServiceLabels("ssh\n"), std::nullopt) << "no units";
  EXPECT_EQ(parseServiceLabels("ssh ../ssh.service\n"), std::nullopt);
}

TEST(ServiceLabelsTest, LabelsSwitchTheirUnitsUnderAVerifiedAuthorization) {
  test::SandboxRoot machine;
  machine.write("/lib/systemd/system/ssh.service", "[Install]\nWantedBy=multi-user.target\nAlias=sshd.service\n");
  machine.write("/lib/systemd/system/proftpd.service", "[Install]\nWantedBy=multi-user.target\n");
  ServiceManager& manager = *services().serviceManager;

  std::shared_ptr<Authorization> verified;
  ASSERT_EQ(services().authorization->createAuthorization(std::nullopt, nullptr, {"system.preferences"},
                                                          kAuthorizationFlagDefaults, &verified),
            errAuthorizationSuccess);
  // No subject verified (as for a user whose password was not given); made directly, since this
  // test may run as root, whose requests are always verified.
  const auto unverified = std::make_shared<Authorization>(*services().authorization, Authorization::Grant{});
  ASSERT_FALSE(unverified->isAuthorized());

  const std::string wants = machine.root() + "/etc/systemd/system/multi-user.target.wants/";
  EXPECT_EQ(manager.setServiceEnabled("ssh", true, nullptr), kServiceAuthorizationDenied);
  EXPECT_EQ(manager.setServiceEnabled("ssh", true, unverified.get()), kServiceAuthorizationDenied);
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants + "ssh.service")));
  EXPECT_FALSE(manager.isServiceEnabled("ssh"));

  EXPECT_EQ(manager.setServiceEnabled("ssh", true, verified.get()), kServiceNoError);
  EXPECT_EQ(fs::read_symlink(wants + "ssh.service"), "/lib/systemd/system/ssh.service");
  EXPECT_TRUE(manager.isServiceEnabled("ssh"));
  EXPECT_EQ(systemctl(machine.root(), {"is-enabled", "ssh.service"}).output, "enabled\n");

  // The first installed unit of the label carries it: here proftpd, as vsftpd is missing.
  std::string unit;
  EXPECT_EQ(manager.unitForLabel("ftp", &unit), kServiceNoError);
  EXPECT_EQ(unit, "proftpd.service");
  EXPECT_EQ(manager.setServiceEnabled("ftp", true, verified.get()), kServiceNoError);
  EXPECT_TRUE(manager.isServiceEnabled("ftp"));

  const struct {
    std::string label;
    ServiceStatus status;
  } kRefused[] = {
      {"FTP", kServiceUnknownLabel},
      {"", kServiceUnknownLabel},
      {"eppc", kServiceNotSupported},
      {"org.apache.httpd", kServiceUnitNotFound},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(manager.setServiceEnabled(c.label, true, verified.get()), c.status);
    EXPECT_FALSE(manager.isServiceEnabled(c.label));
  }

  EXPECT_EQ(manager.setServiceEnabled("ssh", false, verified.get()), kServiceNoError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants + "ssh.service")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine.root() + "/etc/systemd/system/sshd.service")));
  EXPECT_FALSE(manager.isServiceEnabled("ssh"));
  EXPECT_TRUE(manager.isServiceEnabled("ftp"));
}

TEST(ServiceStatusTest, EveryStatusHasAMeaning) {
  for (ServiceStatus status = kServiceInvalidConfiguration; status <= kServiceUnknownLabel; ++status) {
    EXPECT_EQ(describeServiceStatus(status).find("unknown service status"), std::string::npos) << status;
  }
  EXPECT_EQ(describeServiceStatus(-1), "an unknown service status (-1)");
}

}  // namespace
}  // namespace ostrel::platform::native
