// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl sharing on a seeded machine: services switched by their labels, with the links
// `systemctl --root` makes, and processes found by their command names.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::OstrelctlResult;
using test::runOstrelctl;

// The services of `sharing list --json`, by label.
std::map<std::string, nlohmann::json> listed() {
  // Every call runs the tool afresh, so the result is the state at that moment and can be compared
  // before and after a switch.
  const OstrelctlResult run = runOstrelctl({"sharing", "list", "--json=short"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, nlohmann::json> services;
  // A service without a label makes `at` throw, which fails the test.
  for (const auto& service : nlohmann::json::parse(run.out)) services[service.at("label")] = service;
  return services;
}

// GoogleTest builds a new fixture object for each test, so every test starts from its own seeded
// machine with the ssh unit installed and no link to it.
class OstrelctlSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the ssh server's package installs it.
    machine_.sandbox().write("/lib/systemd/system/ssh.service",
                             "[Unit]\nDescription=Secure shell server\n\n[Service]\nExecStart=/usr/sbin/sshd -D\n\n"
                             "[Install]\nWantedBy=multi-user.target\n");
  }
  // The directory name follows from the unit's WantedBy=multi-user.target line: systemd keeps the
  // links for a target in <target>.wants.
  std::string wantsLink() const { return machine_.root() + "/etc/systemd/system/multi-user.target.wants/ssh.service"; }

  test::SeededMachine machine_;
};

// One service goes through off, on, on again and off. Both the tool's own report and the link on
// disk are checked, so a report that disagrees with the file system fails.
TEST_F(OstrelctlSharingTest, EnableAndDisableLinkTheUnitAsSystemctlDoes) {
  auto services = listed();
  // Indexing a map with an absent key would insert a null value, so the presence of the label is
  // asserted first.
  ASSERT_TRUE(services.contains("ssh"));
  EXPECT_EQ(
      services["ssh"],
      (nlohmann::json{
          {"label", "ssh"}, {"unit", "ssh.service"}, {"installed", true}, {"enabled", false}, {"supported", true}}));
  // A known service is listed even when its unit is absent: installed is false, but supported
  // stays true. The next one, eppc, has no unit at all, shown as null, and is not supported.
  EXPECT_EQ(services["org.apache.httpd"], (nlohmann::json{{"label", "org.apache.httpd"},
                                                          {"unit", "apache2.service"},
                                                          {"installed", false},
                                                          {"enabled", false},
                                                          {"supported", true}}));
  EXPECT_EQ(services["eppc"],
            (nlohmann::json{
                {"label", "eppc"}, {"unit", nullptr}, {"installed", false}, {"enabled", false}, {"supported", false}}));

  // An administrator with a password; a root process without one.
  const OstrelctlResult enable =
      runOstrelctl({"sharing", "enable", "ssh", "--auth-user", test::SeededMachine::kAdminName, "--password-stdin"},
                   std::string(test::SeededMachine::kAdminPassword) + "\n");
  EXPECT_EQ(enable.status, 0) << enable.err;
  EXPECT_EQ(enable.out, "ssh (ssh.service) is on\n");
  ASSERT_TRUE(fs::is_symlink(wantsLink()));
  // The target is written as the seeded machine sees it, without the prefix of its root directory.
  // That is why the test reads the link and does not follow it, which would lead to the real
  // system's /lib.
  EXPECT_EQ(fs::read_symlink(wantsLink()), "/lib/systemd/system/ssh.service");
  EXPECT_EQ(listed()["ssh"]["enabled"], true);

  // Enabling twice is no error: the status stays 0 and just the wording changes to "already on".
  const OstrelctlResult again = runOstrelctl({"sharing", "enable", "ssh", "--no-ask-password"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "ssh (ssh.service) is already on\n");

  const OstrelctlResult disable = runOstrelctl({"sharing", "disable", "ssh", "--no-ask-password"});
  EXPECT_EQ(disable.status, 0) << disable.err;
  EXPECT_EQ(disable.out, "ssh (ssh.service) is off\n");
  // symlink_status looks at the link itself. A plain exists would follow it out of the seeded root
  // and could report false while the link was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(wantsLink())));
  EXPECT_EQ(listed()["ssh"]["enabled"], false);
}

// All the cases run against one machine, and the final check holds for the sum of them: a single
// refusal that wrote something would be enough to fail it.
TEST_F(OstrelctlSharingTest, RefusalsChangeNothing) {
  const std::string password = std::string(test::SeededMachine::kUserPassword) + "\n";
  // Labels are matched with their case, and a near miss such as "SSH" or "shh" brings a
  // suggestion, while "telnet" is close to none and gets the full list. The last two rows fail for
  // different reasons, bob for his role and ada for a password that is bob's, yet the wording is
  // the same, so it doesn't tell which it was.
  const struct {
    std::vector<std::string> arguments;
    std::string err;
  } kCases[] = {
      {{"enable", "SSH"}, "ostrelctl: no service has the label \"SSH\"; did you mean 'ssh'?\n"},
      {{"enable", "shh"}, "ostrelctl: no service has the label \"shh\"; did you mean 'ssh'?\n"},
      {{"disable", "telnet"},
       "ostrelctl: no service has the label \"telnet\"; the labels are: ssh, ftp, org.apache.httpd, org.ntp.ntpd, "
       "org.cups.cupsd, eppc, com.corvel.efax, com.corvel.InternetSharing, com.corvel.ODSAgent, "
       "com.corvel.screensharing\n"},
      {{"enable", "eppc"}, "ostrelctl: eppc is not supported on this system\n"},
      {{"enable", "org.apache.httpd"},
       "ostrelctl: org.apache.httpd is not installed: none of its units (apache2.service) is on the machine\n"},
      // bob is no administrator.
      {{"enable", "ssh", "--auth-user", test::SeededMachine::kUserName, "--password-stdin"},
       "ostrelctl: authentication as bob failed: wrong password, or not an administrator\n"},
      {{"enable", "ssh", "--auth-user", test::SeededMachine::kAdminName, "--password-stdin"},
       "ostrelctl: authentication as ada failed: wrong password, or not an administrator\n"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> arguments{"sharing"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // Index 2 is the label, after "sharing" and the action word.
    SCOPED_TRACE(arguments[2]);
    // Every run gets bob's password on standard input, though only the rows with --password-stdin
    // ask for it to be read.
    const OstrelctlResult run = runOstrelctl(arguments, password);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // The directory itself must be absent, which is stricter than a missing link. SetUp writes under
  // /lib only, so nothing in this test creates it.
  EXPECT_FALSE(fs::exists(machine_.root() + "/etc/systemd/system"));
}

TEST(OstrelctlSharingPidTest, FindsAChildByItsCommandName) {
  test::TempDir dir;
  // A program of a name no other process has, so the lowest ID of that name is the child's.
  const std::string name = "ostrelpid" + std::to_string(::getpid() % 100000);
  // The name has at most 9 + 5 = 14 bytes: process 1234567 gives "ostrelpid34567". Linux keeps 15
  // bytes of a command name, so it is not cut short.
  const std::string program = dir.file(name);
  // Linux takes the command name from the executed file, not from argv[0], so the program is
  // copied under the new name.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  // Sleeping for 60 seconds outlasts the lookups, yet the child ends by itself if the test stops
  // before killing it.
  char* const argv[] = {const_cast<char*>(name.c_str()), const_cast<char*>("60"), nullptr};
  pid_t child = 0;
  // posix_spawn returns the error number directly, and 0 means success.
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

  const OstrelctlResult found = runOstrelctl({"sharing", "pid", name});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, std::to_string(child) + "\n");
  const OstrelctlResult json = runOstrelctl({"sharing", "pid", name, "--json=short"});
  // The text is compared exactly, so the key order, the number without quotes and the closing line
  // feed are all part of what is expected.
  EXPECT_EQ(json.out, "{\"name\":\"" + name + "\",\"pid\":" + std::to_string(child) + "}\n");

  ::kill(child, SIGKILL);
  int status = 0;
  // A killed child stays in the process table under its name until its parent has waited for it,
  // so the "gone" lookup must come after this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const OstrelctlResult gone = runOstrelctl({"sharing", "pid", name});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "ostrelctl: no process is named \"" + name + "\"\n");

  // The argument has 17 bytes, one more than the limit, and gets a message of its own in place of
  // "no process is named".
  const OstrelctlResult tooLong = runOstrelctl({"sharing", "pid", "seventeen-bytes-x"});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_EQ(tooLong.err, "ostrelctl: \"seventeen-bytes-x\" is longer than 16 bytes, the longest process name\n");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// printers, screen and web: the state shown (also as JSON), switching as an administrator, and
// refusals made before a password is asked for.
TEST(OstrelctlSharingSettingsTest, PrintersScreenAndWebShowAndSwitch) {
  // The three parts share this machine, and each begins without its server installed, then writes
  // the files that stand for the installation. The order matters: the refusals have to run before
  // those files exist.
  test::SeededMachine machine;
  const std::string password = std::string(test::SeededMachine::kAdminPassword) + "\n";
  const std::vector<std::string> asAdmin = {"--auth-user", test::SeededMachine::kAdminName, "--password-stdin"};
  // The words are copied, so each call gets its own vector with the credentials at the end.
  const auto with = [&](std::vector<std::string> words) {
    words.insert(words.end(), asAdmin.begin(), asAdmin.end());
    return words;
  };

  // The credentials are right here, so the failure is due to the missing configuration file alone.
  const OstrelctlResult noCups = runOstrelctl(with({"sharing", "printers", "on"}), password);
  EXPECT_EQ(noCups.status, 1);
  EXPECT_EQ(noCups.err, "ostrelctl: printer sharing needs CUPS: /etc/cups/cupsd.conf is not on the machine\n");
  // Without CUPS the state is null and not false, which keeps "cannot be told" apart from "off".
  EXPECT_EQ(runOstrelctl({"sharing", "printers", "show", "--json=short"}).out,
            "{\"printerSharing\":null,\"cupsInstalled\":false}\n");

  // Browsing is already on in this file, but the server listens on localhost only, and that must
  // read as off. The returned path is used below to read the file directly.
  const std::string cupsd = machine.sandbox().write("/etc/cups/cupsd.conf", "Listen localhost:631\nBrowsing Yes\n");
  EXPECT_EQ(runOstrelctl({"sharing", "printers", "show"}).out, "printer sharing is off\n");
  const OstrelctlResult on = runOstrelctl(with({"sharing", "printers", "on"}), password);
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "printer sharing is on\n");
  EXPECT_EQ(runOstrelctl({"sharing", "printers", "show", "--json=short"}).out,
            "{\"printerSharing\":true,\"cupsInstalled\":true}\n");
  // The line feeds on both sides demand a line of its own, so "Listen localhost:631" can't match.
  // An unreadable file becomes an empty string and fails the check as well.
  EXPECT_NE(readWholeFile(cupsd).value_or("").find("\nPort 631\n"), std::string::npos);
  const OstrelctlResult off = runOstrelctl(with({"sharing", "printers", "off"}), password);
  EXPECT_EQ(off.status, 0) << off.err;
  // The state is asked for again, so the switch back is confirmed from the configuration and not
  // from the command's own message.
  EXPECT_EQ(runOstrelctl({"sharing", "printers", "show"}).out, "printer sharing is off\n");

  EXPECT_EQ(runOstrelctl({"sharing", "screen", "show"}).out,
            "screen sharing is off\nno VNC server unit is installed\n");
  // The [Install] section is all this unit needs here, since its WantedBy line says where the link
  // goes.
  machine.sandbox().write("/lib/systemd/system/x11vnc.service", "[Install]\nWantedBy=multi-user.target\n");
  const OstrelctlResult screen = runOstrelctl(with({"sharing", "screen", "on"}), password);
  EXPECT_EQ(screen.status, 0) << screen.err;
  // One switch changes both values: the sharing setting itself and the enabled state of the VNC
  // unit found.
  EXPECT_EQ(runOstrelctl({"sharing", "screen", "show", "--json=short"}).out,
            "{\"screenSharing\":true,\"vncUnit\":\"x11vnc.service\",\"vncEnabled\":true}\n");

  const OstrelctlResult noApache = runOstrelctl(with({"sharing", "web", "on"}), password);
  EXPECT_EQ(noApache.status, 1);
  EXPECT_EQ(noApache.err, "ostrelctl: the web server is not installed: apache2.service is not on the machine\n");
  machine.sandbox().write("/lib/systemd/system/apache2.service", "[Install]\nWantedBy=multi-user.target\n");
  machine.sandbox().write("/etc/apache2/apache2.conf", "# main\nServerName www.example.org\n");
  const OstrelctlResult web = runOstrelctl(with({"sharing", "web", "on"}), password);
  EXPECT_EQ(web.status, 0) << web.err;
  EXPECT_EQ(web.out, "the web server (apache2.service) is on\n");
  // Enabled and running are separate: after the switch the first is true and the second still
  // false. The server name comes from the apache2.conf written above, past its comment line.
  EXPECT_EQ(runOstrelctl({"sharing", "web", "show", "--json=short"}).out,
            "{\"serverName\":\"www.example.org\",\"installed\":true,\"enabled\":true,\"running\":false,"
            "\"userSharing\":false}\n");

  // Per-user web sharing: apache2's userdir module and the include of the accounts' files, linked
  // as a2enmod and a2enconf link them.
  const OstrelctlResult noUserdir = runOstrelctl(with({"sharing", "web", "users", "on"}), password);
  EXPECT_EQ(noUserdir.status, 1);
  machine.sandbox().write("/etc/apache2/mods-available/userdir.load", "LoadModule userdir_module x.so\n");
  machine.sandbox().write("/etc/apache2/mods-available/userdir.conf", "UserDir public_html\n");
  const OstrelctlResult users = runOstrelctl(with({"sharing", "web", "users", "on"}), password);
  EXPECT_EQ(users.status, 0) << users.err;
  EXPECT_EQ(users.out, "per-user web sharing is on\n");
  const std::string apache = machine.root() + "/etc/apache2";
  // These targets are relative, unlike the systemd link in the other test: from mods-enabled,
  // "../mods-available/userdir.load" stays inside the seeded root.
  EXPECT_EQ(fs::read_symlink(apache + "/mods-enabled/userdir.load"), "../mods-available/userdir.load");
  EXPECT_EQ(fs::read_symlink(apache + "/mods-enabled/userdir.conf"), "../mods-available/userdir.conf");
  EXPECT_EQ(fs::read_symlink(apache + "/conf-enabled/ostrel-users.conf"), "../conf-available/ostrel-users.conf");
  // The test never wrote this file, so the switch must have made it. The path inside is the
  // machine's own, without the seeded root, and IncludeOptional lets Apache start even when no
  // account file matches.
  EXPECT_NE(readWholeFile(apache + "/conf-available/ostrel-users.conf")
                .value_or("")
                .find("\nIncludeOptional /etc/apache2/users/*.conf\n"),
            std::string::npos);
  // The marker files record an administrator's choice in the way a2enmod and a2enconf do, one for
  // the module and one for the configuration.
  EXPECT_TRUE(fs::exists(machine.root() + "/var/lib/apache2/module/enabled_by_admin/userdir"));
  EXPECT_TRUE(fs::exists(machine.root() + "/var/lib/apache2/conf/enabled_by_admin/ostrel-users"));
  const OstrelctlResult usersOff = runOstrelctl(with({"sharing", "web", "users", "off"}), password);
  EXPECT_EQ(usersOff.status, 0) << usersOff.err;
  // The links are examined without being followed, so one left dangling would also count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(apache + "/mods-enabled/userdir.load")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(apache + "/conf-enabled/ostrel-users.conf")));
  // Switching off moves the module's marker from enabled_by_admin to disabled_by_admin; having
  // both would contradict each other.
  EXPECT_TRUE(fs::exists(machine.root() + "/var/lib/apache2/module/disabled_by_admin/userdir"));
  EXPECT_FALSE(fs::exists(machine.root() + "/var/lib/apache2/module/enabled_by_admin/userdir"));
  // Without show, on or off the command line is incomplete, which is a usage error with status 2
  // and not a refusal with 1.
  EXPECT_EQ(runOstrelctl({"sharing", "printers"}).status, 2);
}

}  // namespace
}  // namespace ostrel
