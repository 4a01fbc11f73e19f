// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's time messages: the edits of the time daemons' files in-process, then the built
// tool on a seeded machine, authenticated as its administrator, with its log read from standard
// error: what it writes under the machine's root, and the exact lines of what it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/WriteConfigProtocol.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/TimeSettings.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/SeededMachine.h"
#include "tools/writeconfig/ConfigFiles.h"
#include "tools/writeconfig/TimeConfigFiles.h"

// Checks time settings at two levels. String edits and validators are first run on tables of
// inputs, then a separate writeconfig process is driven through a named connection. For the second
// level the test registers its own object under the name, starts the tool, and serves calls until
// the tool calls back with a reference to itself. The proxy made from that reference carries the
// later messages, whose effects are read from files under the machine's root. The machine has to
// exist before the tool is launched, because the child gets a copy of this process's environment,
// and the tool must have quit before its log is compared.
extern char** environ;

namespace ostrel::writeconfig {
namespace {

namespace fs = std::filesystem;
using frame::WriteConfigProtocolProxy;
using platform::services;
using test::SeededMachine;

// A file that cannot be opened reads as an empty string, so a missing file still fails a
// comparison with expected text but cannot be told from an empty one.
std::string readFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Line ends are dropped and a last line without one still counts. Empty output gives an empty
// list, while a blank line in the middle gives an empty entry.
std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- The edits ----------------------------------------------------------------------------------

TEST(WriteconfigTimeTest, ServerLinesReplaceEveryServerAndPoolLineAtTheTop) {
  // Matching is by whole keyword after leading blanks: the indented "server x.example" and a bare
  // "pool" after a tab both go, while "serverless yes" stays. In the "no servers" case the last
  // line gains the line end it lacked.
  const struct {
    const char* what;
    std::string conf;
    std::vector<std::string> servers;
    std::string edited;
  } kCases[] = {
      {"an empty file", "", {"a.example"}, "server a.example iburst\n"},
      {"servers and pools anywhere go; everything else stays in order",
       "# chrony\npool 2.debian.pool.ntp.org iburst\n\n  server x.example\nkeyfile k\n\tpool\nserverless yes\npeer p\n",
       {"a.example", "192.0.2.1"},
       "server a.example iburst\nserver 192.0.2.1 iburst\n# chrony\n\nkeyfile k\nserverless yes\npeer p\n"},
      {"no servers", "server x.example\nmakestep 1 3", {}, "makestep 1 3\n"},
      {"commented server lines are kept",
       "#server x.example\n",
       {"a.example"},
       "server a.example iburst\n#server x.example\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string edited = withTimeServerLines(c.conf, c.servers);
    EXPECT_EQ(edited, c.edited);
    // A second pass has to remove the lines the first one added before putting them back. Without
    // that, saving the same list twice would double the servers.
    EXPECT_EQ(withTimeServerLines(edited, c.servers), edited) << "not idempotent";
  }
}

TEST(WriteconfigTimeTest, TimesyncdServersGoIntoNTPOfTheTimeSection) {
  // In the replacement case " NTP = old" is rewritten where it stands. "NTP=dup" in the second
  // [Time] goes but its header stays, and "NTP=keep" survives because it belongs to [Other].
  const struct {
    const char* what;
    std::string conf;
    std::vector<std::string> servers;
    std::string edited;
  } kCases[] = {
      {"no file", "", {"a.example", "b.example"}, "[Time]\nNTP=a.example b.example\n"},
      {"after the header, the commented defaults kept",
       "# systemd\n[Time]\n#NTP=\n#FallbackNTP=f\n",
       {"a.example"},
       "# systemd\n[Time]\nNTP=a.example\n#NTP=\n#FallbackNTP=f\n"},
      {"the first is replaced in place, later ones dropped, other sections untouched",
       "[Time]\nRootDistanceMaxSec=5\n NTP = old\n[Other]\nNTP=keep\n[Time]\nNTP=dup\n",
       {"a.example"},
       "[Time]\nRootDistanceMaxSec=5\nNTP=a.example\n[Other]\nNTP=keep\n[Time]\n"},
      {"no [Time] section: appended", "[Other]\nx=1\n", {"a.example"}, "[Other]\nx=1\n\n[Time]\nNTP=a.example\n"},
      {"an empty list is an empty assignment", "[Time]\nNTP=old\n", {}, "[Time]\nNTP=\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string edited = withTimesyncdServers(c.conf, c.servers);
    EXPECT_EQ(edited, c.edited);
    EXPECT_EQ(withTimesyncdServers(edited, c.servers), edited) << "not idempotent";
    // The edited text goes back through the parser for this format, so writer and reader must
    // agree on it. "NTP=a.example b.example" has to give two servers, and a bare "NTP=" an empty
    // list.
    EXPECT_EQ(platform::timesyncdServers(edited), c.servers) << "timesyncd would not read them";
  }
}

TEST(WriteconfigTimeTest, AddressesAndZoneNamesAreCheckedForTheFilesTheyGoInto) {
  // Numeric forms count as well as host names: IPv6 with a zone suffix or in brackets is accepted,
  // and so is an underscore.
  for (const char* good : {"time.example.org", "192.0.2.1", "2001:db8::1", "fe80::1%eth0", "[2001:db8::1]", "a_b"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(platform::isValidTimeServerAddress(good));
  }
  // Addresses are pasted into line-based files, so a line end would start a directive of its own
  // and a blank or "#" would cut the value short. The last entry has 254 characters, one more than
  // a DNS name may have.
  for (const std::string& bad :
       {std::string(), std::string("two words"), std::string("-option"), std::string("a\nserver evil"),
        std::string("a#b"), std::string("tab\t"), std::string("a;b"), std::string(254, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::isValidTimeServerAddress(bad));
  }
  // Digits, plus signs and hyphens are allowed inside a name, which the Etc zones need; a hyphen
  // in front is refused in the next table.
  for (const char* good : {"UTC", "Europe/Paris", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "Etc/GMT-14"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(platform::isValidTimeZoneName(good));
  }
  // The name becomes part of a path and of a link's target, so absolute paths, parent folders,
  // empty components and a leading dot must fail on form alone, before a database lookup.
  for (const char* bad : {"", "/etc/passwd", "../etc/passwd", "Europe/../../etc/passwd", "Europe//Paris", "Europe/",
                          ".hidden", "Europe/Paris\n", "-x", "Europe/ Paris"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::isValidTimeZoneName(bad));
  }
}

TEST(WriteconfigTimeTest, TheZoneDatabaseIsTheRootsOwnWhenItHasOne) {
  test::SandboxRoot sandbox;
  // Without one, the running system's database counts.
  EXPECT_EQ(platform::zoneDatabaseFolder(), "/usr/share/zoneinfo");
  // This relies on the machine running the test having Europe/Paris in its own zone database.
  EXPECT_TRUE(platform::isZoneInDatabase("Europe/Paris"));
  EXPECT_FALSE(platform::isZoneInDatabase("Europe")) << "a folder is no zone";
  EXPECT_FALSE(platform::isZoneInDatabase("Mars/Olympus_Mons"));
  // The content starts with "TZif", the mark of a compiled zone file. That is what sets this entry
  // apart from Lab/Text, which lies in the same folder but holds plain text.
  sandbox.write("/usr/share/zoneinfo/Lab/Clock", std::string("TZif2") + std::string(40, '\0'));
  sandbox.write("/usr/share/zoneinfo/Lab/Text", "not compiled\n");
  EXPECT_EQ(platform::zoneDatabaseFolder(), sandbox.path("/usr/share/zoneinfo"));
  EXPECT_TRUE(platform::isZoneInDatabase("Lab/Clock"));
  EXPECT_FALSE(platform::isZoneInDatabase("Lab/Text"));
  // The two databases are not merged: Europe/Paris was found a few lines earlier, but once the
  // root has a folder of its own there is no falling back to the system's.
  EXPECT_FALSE(platform::isZoneInDatabase("Europe/Paris")) << "the root's database does not have it";
}

TEST(WriteconfigTimeTest, TheLocalTimeLinkIsReplacedInsideTheSystemRootOnly) {
  test::SandboxRoot sandbox;
  std::string error;
  // The target is stored as given and need not exist. read_symlink compares the link's text
  // without following it.
  ASSERT_TRUE(replaceSystemLink("/etc/localtime", "../usr/share/zoneinfo/UTC", &error)) << error;
  EXPECT_EQ(fs::read_symlink(sandbox.path("/etc/localtime")), "../usr/share/zoneinfo/UTC");
  // The second call meets an existing link, which a plain symlink call would reject with EEXIST,
  // so this covers replacement as well as creation.
  ASSERT_TRUE(replaceSystemLink("/etc/localtime", "../usr/share/zoneinfo/Europe/Paris", &error)) << error;
  EXPECT_EQ(fs::read_symlink(sandbox.path("/etc/localtime")), "../usr/share/zoneinfo/Europe/Paris");
  // The zone comes back out of the link: the part of the target after "zoneinfo/" is the name.
  EXPECT_EQ(platform::machineTimeZone(), "Europe/Paris");
  for (const auto& entry : fs::directory_iterator(sandbox.path("/etc"))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "left behind: " << entry.path();
  }
  // A folder link planted to lead out of the root leads to the root's own folder instead.
  fs::create_directories(sandbox.path("/var"));
  fs::create_directory_symlink("/tmp", sandbox.path("/var/out"));
  // The process id keeps the name apart from what another run may have left in the real /tmp,
  // which would otherwise make the check below fail wrongly.
  const std::string name = "ostrel-time-test-" + std::to_string(::getpid());
  ASSERT_TRUE(replaceSystemLink("/var/out/" + name, "x", &error)) << error;
  // symlink_status looks at the link itself. The target "x" does not exist, so a plain exists
  // would follow the link and report nothing even if it had been written here.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/" + name))) << "written outside the root";
  EXPECT_TRUE(fs::is_symlink(sandbox.path("/tmp/" + name)));
  // A path containing ".." is refused outright, even though this one would still end inside the
  // root.
  EXPECT_FALSE(replaceSystemLink("/etc/../localtime", "x", &error));
}

// ---- The tool ------------------------------------------------------------------------------------

constexpr const char* kName = "writeconfig-time-test";

// Launches the built tool on the test's machine with the connection's name on its standard input
// and its log mirrored to standard error.
std::unique_ptr<platform::ChildProcess> launchTool() {
  platform::LaunchOptions options;
  options.executable = platform::resourcePath("writeconfig");
  options.standardInputPipe = true;
  options.captureOutput = true;
  std::vector<std::string> environment;
  // environ ends with a null pointer. The child needs these variables to find the test's machine,
  // since OSTREL_ROOT is what names the system root; the log switch is added after them.
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.emplace_back("OSTREL_LOG_STDERR=1");
  options.environment = environment;
  auto child = services().processLauncher->launch(options);
  if (child) {
    // The tool reads the name up to the end of input, so the pipe has to be closed after writing
    // or the tool would keep waiting for more.
    child->writeInput(kName);
    child->closeInput();
  }
  return child;
}

// A safety net only: a test that reaches it has already failed.
std::chrono::steady_clock::time_point safetyDeadline() {
  // The deadline is counted from the call, so each wait gets its own 60 seconds.
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

// The test's side of the start-up exchange: takes the tool's object and authenticates as the
// seeded administrator inside wakeup:, as the liaison does.
class TestLiaison final : public frame::HelperCallbackProtocol {
 public:
  // The flag that ends the wait is set last, after the proxy and the verdict are stored. It is set
  // for a refused login too, so start() fails at once through accepted instead of running into the
  // deadline.
  void wakeup(const platform::ObjectReference& tool) override {
    proxy = WriteConfigProtocolProxy(tool.proxy());
    const std::string password = SeededMachine::kAdminPassword;
    accepted = proxy.authenticateUsingAuthorization({SeededMachine::kAdminName,
                                                     SeededMachine::kAdminID,
                                                     "password",
                                                     Data(password.begin(), password.end()),
                                                     {"system.privilege.admin"}});
    woke = true;
  }
  // Kept after wakeup: returns, because the tests send their messages through it later.
  WriteConfigProtocolProxy proxy;
  bool woke = false;
  bool accepted = false;
};

// The built tool, launched on the test's machine with its log mirrored to standard error.
class AuthenticatedTool {
 public:
  AuthenticatedTool() {
    // The name is registered before the tool is launched, so the tool can find it as soon as it
    // looks. A failed registration is reported by start(), since a constructor has no result.
    connection_ = services().distributedObjects->registerConnection(kName, object_, platform::Access::Private);
  }
  bool start() {
    if (!connection_) return false;
    child_ = launchTool();
    if (!child_) return false;
    // The process descriptor and the deadline let the wait end even if the tool dies or hangs
    // before calling back. Anything but Done, or a refused login, counts as a failed start.
    return services().runLoop->serveAlone(*connection_, {.done = [this] { return liaison_.woke; },
                                                         .pidfd = child_->pidfd(),
                                                         .deadline = safetyDeadline()}) == platform::WaitResult::Done &&
           liaison_.accepted;
  }
  WriteConfigProtocolProxy& tool() { return liaison_.proxy; }
  // Quits the tool, waits for it and gives its log lines after the authentication's.
  std::vector<std::string> quit() {
    tool().quit();
    // Waiting comes before reading, so the captured output is complete.
    EXPECT_TRUE(child_->wait().success());
    std::vector<std::string> lines = linesOf(child_->output());
    const auto authenticated = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("writeconfig: authenticated ");
    });
    // The authentication line itself is dropped too. If it is absent the whole log is returned, so
    // that a failed comparison shows what the tool said instead.
    return authenticated == lines.end() ? lines : std::vector<std::string>(authenticated + 1, lines.end());
  }

 private:
  // Members are destroyed in reverse order: the child and the connection go first, then the object
  // that the connection serves, and last the liaison that the object refers to.
  TestLiaison liaison_;
  frame::HelperCallbackProtocolObject object_{liaison_};
  std::unique_ptr<platform::Connection> connection_;
  std::unique_ptr<platform::ChildProcess> child_;
};

TEST(WriteconfigTimeTest, RefusedServerListsWriteNothingAndSayWhy) {
  SeededMachine machine;
  // The unit file is what makes ntpsec count as installed, and so decides that
  // /etc/ntpsec/ntp.conf is the file to edit.
  machine.sandbox().write("/lib/systemd/system/ntpsec.service", "[Install]\nWantedBy=multi-user.target\n");
  const std::string stock = "# ntpsec\npool 0.debian.pool.ntp.org iburst\ndriftfile /var/lib/ntpsec/ntp.drift\n";
  const std::string conf = machine.sandbox().write("/etc/ntpsec/ntp.conf", stock);
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  tool.tool().setNTPServers(std::nullopt);
  // One bad entry refuses the whole list: a.example is valid but is not written either. The line
  // end inside the bad entry appears as "?" in the log, so an entry cannot forge a log line.
  tool.tool().setNTPServers(Array{Value("a.example"), Value("b.example\nserver evil.example")});
  tool.tool().setNTPServers(Array{Value("-ignore")});
  tool.tool().setNTPServers(Array{Value("a.example"), Value(std::int64_t{7})});
  EXPECT_EQ(readFile(conf), stock);
  // A valid list after four refusals shows that the tool carries on. The pool line goes, the new
  // server line goes on top, and the comment and driftfile keep their order.
  tool.tool().setNTPServers(Array{Value("a.example")});
  EXPECT_EQ(readFile(conf), "server a.example iburst\n# ntpsec\ndriftfile /var/lib/ntpsec/ntp.drift\n");
  // With no daemon installed there is no file to write.
  fs::remove(machine.path("/lib/systemd/system/ntpsec.service"));
  tool.tool().setNTPServers(Array{Value("b.example")});
  EXPECT_FALSE(fs::exists(machine.path("/etc/ntp.conf")));
  EXPECT_EQ(tool.quit(),
            (std::vector<std::string>{
                "writeconfig: setNTPServers: refused: no server list",
                "writeconfig: setNTPServers: refused the server \"b.example?server evil.example\": not a host name or "
                "address",
                "writeconfig: setNTPServers: refused the server \"-ignore\": not a host name or address",
                "writeconfig: setNTPServers: refused the server \"7\": not a host name or address",
                "writeconfig: setNTPServers: refused: no network-time daemon is installed (chrony, ntpsec, ntp or "
                "systemd-timesyncd)",
            }));
}

TEST(WriteconfigTimeTest, TheZoneAndTheClockOfAnEmbeddedMachine) {
  SeededMachine machine;
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  tool.tool().setTimeZone(Value("Asia/Tokyo"));
  // The target is relative, so seen from /etc it stays inside the machine's root; an absolute one
  // would point into the running system.
  EXPECT_EQ(fs::read_symlink(machine.path("/etc/localtime")), "../usr/share/zoneinfo/Asia/Tokyo");
  EXPECT_EQ(readFile(machine.path("/etc/timezone")), "Asia/Tokyo\n");
  // The number fails on type and the next two on form. The last two are well-formed names that
  // fail only in the database, one unknown and one a folder.
  for (const Value& bad : {Value(std::int64_t{9}), Value("../../../../etc/shadow"), Value("Asia/Tokyo\nUTC"),
                           Value("Mars/Olympus_Mons"), Value("Europe")}) {
    tool.tool().setTimeZone(bad);
  }
  EXPECT_EQ(fs::read_symlink(machine.path("/etc/localtime")), "../usr/share/zoneinfo/Asia/Tokyo");
  EXPECT_EQ(readFile(machine.path("/etc/timezone")), "Asia/Tokyo\n");

  // One second before the epoch is refused and leaves no offset file. Zero, the lowest time
  // accepted, comes next.
  tool.tool().setTime(-1);
  EXPECT_FALSE(fs::exists(machine.path("/var/db/ClockOffset")));
  tool.tool().setTime(0);
  // The offset is the wanted time minus the real one: setting 0 while the real clock reads
  // 1,700,000,000 gives about -1,700,000,000.
  EXPECT_LT(platform::machineClockOffset(), 0);
  // The set clock keeps running, so the reading is allowed to have moved on a little from zero.
  EXPECT_LE(platform::machineTime().time_since_epoch().count(), 60) << "the machine's clock reads 1970";
  EXPECT_EQ(tool.quit(), (std::vector<std::string>{
                             "writeconfig: setTimeZone: refused a zone that is not a string",
                             "writeconfig: setTimeZone: refused the zone \"../../../../etc/shadow\": not a zone name",
                             "writeconfig: setTimeZone: refused the zone \"Asia/Tokyo?UTC\": not a zone name",
                             "writeconfig: setTimeZone: refused the zone \"Mars/Olympus_Mons\": not in the zone "
                             "database",
                             "writeconfig: setTimeZone: refused the zone \"Europe\": not in the zone database",
                             "writeconfig: setTime: refused a time before 1970",
                         }));
}

TEST(WriteconfigTimeTest, TimeMessagesAreRefusedBeforeAnAuthorizationIsAccepted) {
  SeededMachine machine;
  // With a daemon installed and valid arguments in the messages below, the missing login is the
  // one reason left for refusing them.
  machine.sandbox().write("/lib/systemd/system/chrony.service", "[Install]\nWantedBy=multi-user.target\n");
  // A liaison that never authenticates.
  class Unauthenticated final : public frame::HelperCallbackProtocol {
   public:
    void wakeup(const platform::ObjectReference& tool) override {
      WriteConfigProtocolProxy proxy(tool.proxy());
      proxy.setNTPServers(Array{Value("a.example")});
      proxy.setTime(2'000'000'000);
      proxy.setTimeZone(Value("Asia/Tokyo"));
      // Unlike the three messages before it, quit is obeyed without a login, which is why the tool
      // can be expected to exit successfully.
      proxy.quit();
      done = true;
    }
    bool done = false;
  } liaison;
  frame::HelperCallbackProtocolObject object{liaison};
  const auto connection = services().distributedObjects->registerConnection(kName, object, platform::Access::Private);
  ASSERT_TRUE(connection);
  const auto child = launchTool();
  ASSERT_TRUE(child);
  ASSERT_EQ(
      services().runLoop->serveAlone(
          *connection, {.done = [&] { return liaison.done; }, .pidfd = child->pidfd(), .deadline = safetyDeadline()}),
      platform::WaitResult::Done);
  EXPECT_TRUE(child->wait().success());
  // The whole log is compared, so an unexpected authentication line would fail the test too.
  EXPECT_EQ(linesOf(child->output()), (std::vector<std::string>{
                                          "writeconfig: setNTPServers: refused: not authenticated",
                                          "writeconfig: setTime: refused: not authenticated",
                                          "writeconfig: setTimeZone: refused: not authenticated",
                                      }));
  EXPECT_FALSE(fs::exists(machine.path("/etc/chrony/chrony.conf")));
  EXPECT_FALSE(fs::exists(machine.path("/var/db/ClockOffset")));
  // Checked without following the link, since a dangling link would otherwise pass for an absent
  // one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine.path("/etc/localtime"))));
}

}  // namespace
}  // namespace ostrel::writeconfig
