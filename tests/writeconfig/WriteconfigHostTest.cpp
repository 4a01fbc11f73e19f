// SPDX-License-Identifier: LGPL-2.1-or-later
// The built writeconfig's host-name, dynamic-DNS and startup messages on a sandbox machine
// (OSTREL_ROOT), driven the way the tool liaison drives it: the test registers the connection the
// tool calls back on, launches the tool with the name on its standard input, authenticates it as
// the seeded administrator and reads the tool's log from its standard error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/StartupReporterProtocol.h"
#include "ostrel/frame/WriteConfigProtocol.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "tests/support/SeededMachine.h"

// Checks what a separate tool process does with settings messages by comparing the files it leaves
// in a sandbox and the refusals it logs. Each test builds the machine first, since the tool
// inherits its environment from the test, then starts one authenticated tool and sends messages
// through its proxy. Files can be inspected between messages, while the log is read only after
// quit() has waited for the process to end. Refusals are checked twice over: by an unchanged file
// or a false answer, and by an exact count of log lines.
extern char** environ;

namespace ostrel::writeconfig {
namespace {

using frame::WriteConfigProtocolProxy;
using platform::services;
using test::SeededMachine;

constexpr const char* kName = "writeconfig-host-test";

// A missing file reads as an empty string, just as an empty file does, so a test that has to tell
// them apart checks existence separately.
std::string readFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Counts only lines equal to `line` from start to end. A message with extra text before or after
// it does not count, so the expected strings must be complete.
long countLines(const std::string& output, const std::string& line) {
  std::istringstream in(output);
  long count = 0;
  for (std::string got; std::getline(in, got);) count += got == line ? 1 : 0;
  return count;
}

// The state file at `absolute` under the sandbox, read as a property list (null when missing).
Value stateAt(const SeededMachine& machine, const std::string& absolute) {
  // The path passed in is the one the system uses, not a sandbox path; systemPath turns it into
  // the place to read. The tests rely on this to reach one file by two names, such as
  // /var/db/DynamicDNS.plist for the file they write at /etc/ostrel/dynamic-dns.plist.
  const std::string path = platform::systemPath(absolute);
  if (!std::filesystem::exists(path)) return Value();
  std::string error;
  const auto value = readPropertyListFile(path, &error);
  // A file that exists but does not parse fails the test here, yet the function still goes on to
  // return null. Contents that are deliberately malformed therefore have to be read with readFile.
  EXPECT_TRUE(value) << error;
  (void)machine;
  return value ? *value : Value();
}

// Authenticates from inside the call-back, while the tool is still waiting for wakeup to return.
// `woke` is set last, so once start() sees it, `accepted` already holds the tool's answer.
class TestLiaison final : public frame::HelperCallbackProtocol {
 public:
  void wakeup(const platform::ObjectReference& tool) override {
    proxy = WriteConfigProtocolProxy(tool.proxy());
    // The password bytes run from the start of the string for its length, which leaves out the
    // terminating null.
    accepted = proxy.authenticateUsingAuthorization(
        {SeededMachine::kAdminName,
         SeededMachine::kAdminID,
         "password",
         Data(SeededMachine::kAdminPassword,
              SeededMachine::kAdminPassword + std::char_traits<char>::length(SeededMachine::kAdminPassword)),
         {"system.privilege.admin"}});
    woke = true;
  }
  WriteConfigProtocolProxy proxy;
  bool woke = false;
  bool accepted = false;
};

// One launched tool that has accepted the seeded administrator; its log is output() after quit.
class AuthenticatedTool {
 public:
  // Registers the name before anything is launched, because the tool connects back to it. If
  // registration fails, connection_ stays null and start() reports false.
  AuthenticatedTool() {
    connection_ = services().distributedObjects->registerConnection(kName, object_, platform::Access::Private);
  }
  bool start() {
    if (!connection_) return false;
    platform::LaunchOptions options;
    options.executable = platform::resourcePath("writeconfig");
    options.standardInputPipe = true;
    options.captureOutput = true;
    std::vector<std::string> environment;
    // The environment is copied at launch, so the SeededMachine must already exist for the tool to
    // work on the sandbox. The extra entry makes the tool write its log to the captured standard
    // error.
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.emplace_back("OSTREL_LOG_STDERR=1");
    options.environment = environment;
    child_ = services().processLauncher->launch(options);
    if (!child_) return false;
    // The name is sent without a line end; closing the pipe is what marks its end.
    child_->writeInput(kName);
    child_->closeInput();
    // A safety net only: a test that reaches it has already failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Serving stops when the tool has called back, when its process ends (through the pidfd) or at
    // the deadline. Only the first gives Done, and a tool that called back but refused the
    // administrator still makes start() false.
    return services().runLoop->serveAlone(*connection_, {.done = [this] { return liaison_.woke; },
                                                         .pidfd = child_->pidfd(),
                                                         .deadline = deadline}) == platform::WaitResult::Done &&
           liaison_.accepted;
  }
  WriteConfigProtocolProxy& tool() { return liaison_.proxy; }
  // Quits the tool and waits for it; its log.
  std::string quit() {
    // The order matters: the quit message makes the tool end, wait() collects its status, and only
    // then is the captured output complete.
    liaison_.proxy.quit();
    EXPECT_TRUE(child_->wait().success());
    return child_->output();
  }

 private:
  // Declaration order is part of the design. Members are destroyed in reverse, so the connection
  // goes before the protocol object registered on it, and that object goes before the liaison it
  // refers to.
  TestLiaison liaison_;
  frame::HelperCallbackProtocolObject object_{liaison_};
  std::unique_ptr<platform::Connection> connection_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// A reporter the tool calls back while the test's call is outstanding.
class Reporter final : public frame::StartupReporterProtocol {
 public:
  void foundSkarnImages(const Array& images) override { found.push_back(images); }
  void startupFromSkarnImageSet(bool set) override { results.push_back(set); }
  std::vector<Array> found;
  // Keeps the answers in order of arrival, so comparing the whole vector also catches a missing,
  // repeated or misplaced report.
  std::vector<bool> results;
};

// Wraps the same reporter in a new protocol object on every call. The test keeps its own shared
// pointer and reads the results from it afterwards.
platform::ObjectReference referenceTo(const std::shared_ptr<Reporter>& reporter) {
  return platform::ObjectReference(std::make_shared<frame::StartupReporterProtocolObject>(
      std::static_pointer_cast<frame::StartupReporterProtocol>(reporter)));
}

TEST(WriteconfigHostTest, WritesTheStaticHostNameIntoEtcHostnameKeepingItsComments) {
  SeededMachine machine;
  const std::string hostname = machine.sandbox().write("/etc/hostname", "# the machine's name\nold-name\n");
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  EXPECT_TRUE(tool.tool().scWriteHostname(Value("ada-mac")));
  EXPECT_EQ(readFile(hostname), "# the machine's name\nada-mac\n");
  struct stat st {};
  ASSERT_EQ(::stat(hostname.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Covers an empty value, a space, a leading '-', an empty label in the middle and at the end, 65
  // characters (one over the limit of 64), and two values that are not strings.
  const std::vector<Value> refused{Value(""),     Value("ada mac"),
                                   Value("-ada"), Value("ada..mac"),
                                   Value("ada."), Value(std::string(65, 'a')),
                                   Value(42),     Value(Array{Value("ada")})};
  for (const Value& bad : refused) {
    SCOPED_TRACE(bad.description());
    EXPECT_FALSE(tool.tool().scWriteHostname(bad));
    EXPECT_EQ(readFile(hostname), "# the machine's name\nada-mac\n");
  }
  const std::string log = tool.quit();
  // Eight bad values must give eight identical lines, so the wrong types are refused with the same
  // message as the malformed names.
  EXPECT_EQ(countLines(log,
                       "writeconfig: scWriteHostname: refused a value that is not a valid static host name (1 to 64 "
                       "letters, digits, '-' and '.', in labels that neither start nor end with '-')"),
            static_cast<long>(refused.size()))
      << log;
}

TEST(WriteconfigHostTest, BrowseDomainsGoToAvahiAndRegistrationDomainsToTheMachineState) {
  SeededMachine machine;
  const std::string avahi =
      machine.sandbox().write("/etc/avahi/avahi-daemon.conf", "[server]\nhost-name=ada\nuse-ipv6=no\n");
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  const Value domains(Array{Value("example.org"), Value("lab.example.org")});
  EXPECT_TRUE(tool.tool().scWriteDomains_forKey(domains, "BrowseDomains"));
  // The new entry goes directly under the [server] heading, with the domains joined by a comma and
  // a space, and the other lines keep their order.
  EXPECT_EQ(readFile(avahi), "[server]\nbrowse-domains=example.org, lab.example.org\nhost-name=ada\nuse-ipv6=no\n");
  EXPECT_FALSE(std::filesystem::exists(machine.path("/etc/ostrel/dynamic-dns.plist")))
      << "browse domains are avahi's alone";

  EXPECT_TRUE(tool.tool().scWriteDomains_forKey(Value(Array{Value("example.org")}), "RegistrationDomains"));
  EXPECT_EQ(readFile(avahi), "[server]\nbrowse-domains=example.org, lab.example.org\nhost-name=ada\nuse-ipv6=no\n");
  EXPECT_EQ(stateAt(machine, "/var/db/DynamicDNS.plist"),
            Value(Dictionary{{"RegistrationDomains", Value(Array{Value("example.org")})}}));

  // An empty list removes the browse-domains line altogether instead of leaving it with no value.
  EXPECT_TRUE(tool.tool().scWriteDomains_forKey(Value(Array{}), "BrowseDomains"));
  EXPECT_EQ(readFile(avahi), "[server]\nhost-name=ada\nuse-ipv6=no\n");

  // Three different refusals: an unknown key, a string where an array belongs, and a domain
  // containing a comma. The first has its own log message; the other two share one, hence the
  // counts of 1 and 2 below.
  EXPECT_FALSE(tool.tool().scWriteDomains_forKey(domains, "SearchDomains"));
  EXPECT_FALSE(tool.tool().scWriteDomains_forKey(Value("example.org"), "BrowseDomains"));
  EXPECT_FALSE(tool.tool().scWriteDomains_forKey(Value(Array{Value("a,b.org")}), "RegistrationDomains"));
  EXPECT_EQ(readFile(avahi), "[server]\nhost-name=ada\nuse-ipv6=no\n");
  const std::string log = tool.quit();
  EXPECT_EQ(countLines(log,
                       "writeconfig: scWriteDomains:forKey: refused the key \"SearchDomains\": it is neither "
                       "BrowseDomains nor RegistrationDomains"),
            1)
      << log;
  EXPECT_EQ(countLines(log, "writeconfig: scWriteDomains:forKey: refused a value that is not an array of domain names"),
            2)
      << log;
}

TEST(WriteconfigHostTest, DynamicDNSDomainsAreAddedRemovedAndTrimmedToTheNimbrelService) {
  SeededMachine machine;
  // What else the state holds is kept.
  ASSERT_TRUE(writePropertyListFile(
      machine.path("/etc/ostrel/dynamic-dns.plist"),
      Value(Dictionary{{"RegistrationDomains", Value(Array{Value("example.org")})}, {"Note", Value("kept")}})));
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  // HOME.example.org differs from the first entry only in case. Adding it succeeds but stores
  // nothing, so four calls leave three domains, with the first spelling and the original order
  // kept.
  for (const char* domain : {"home.example.org", "ada.nimbrel.com", "HOME.example.org", "lab.example.net"}) {
    EXPECT_TRUE(tool.tool().scAddDynDNSDomain(Value(domain)));
  }
  // Reads the file again on every call. The pointer from find() leads into the local `state`, so
  // the value is copied out before the lambda returns.
  const auto dynamicDomains = [&] {
    const Value state = stateAt(machine, "/var/db/DynamicDNS.plist");
    const Value* domains = state.dictionaryValue() ? state.dictionaryValue()->find("DynamicDNSDomains") : nullptr;
    return domains ? *domains : Value();
  };
  EXPECT_EQ(dynamicDomains(),
            Value(Array{Value("home.example.org"), Value("ada.nimbrel.com"), Value("lab.example.net")}));
  // Removal ignores case too, and removing a domain that was never added counts as success.
  EXPECT_TRUE(tool.tool().scRemoveDynDNSDomain(Value("Lab.Example.Net")));
  EXPECT_TRUE(tool.tool().scRemoveDynDNSDomain(Value("never.added.org")));
  EXPECT_EQ(dynamicDomains(), Value(Array{Value("home.example.org"), Value("ada.nimbrel.com")}));
  EXPECT_TRUE(tool.tool().scRemoveNonNimbrelDynDNSDomains());
  EXPECT_EQ(dynamicDomains(), Value(Array{Value("ada.nimbrel.com")}));
  EXPECT_FALSE(tool.tool().scAddDynDNSDomain(Value("not a domain")));
  EXPECT_FALSE(tool.tool().scRemoveDynDNSDomain(Value(Dictionary{})));
  // Compares the whole dictionary, which shows that the edits and the two refused calls left the
  // registration domains and the unrelated "Note" untouched.
  EXPECT_EQ(stateAt(machine, "/var/db/DynamicDNS.plist"),
            Value(Dictionary{{"RegistrationDomains", Value(Array{Value("example.org")})},
                             {"Note", Value("kept")},
                             {"DynamicDNSDomains", Value(Array{Value("ada.nimbrel.com")})}}));
  const std::string log = tool.quit();
  EXPECT_EQ(countLines(log, "writeconfig: scAddDynDNSDomain: refused a value that is not a domain name"), 1) << log;
  EXPECT_EQ(countLines(log, "writeconfig: scRemoveDynDNSDomain: refused a value that is not a domain name"), 1) << log;
}

TEST(WriteconfigHostTest, AStateFileThatIsNoDictionaryIsLeftAloneAndTheChangeRefused) {
  SeededMachine machine;
  // Written under its /etc/ostrel name, although the tool's log message names the same state as
  // /var/db/DynamicDNS.plist.
  const std::string state = machine.sandbox().write("/etc/ostrel/dynamic-dns.plist", "not a property list");
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  EXPECT_FALSE(tool.tool().scAddDynDNSDomain(Value("example.org")));
  EXPECT_EQ(readFile(state), "not a property list");
  const std::string log = tool.quit();
  EXPECT_EQ(countLines(log,
                       "writeconfig: scAddDynDNSDomain: cannot use /var/db/DynamicDNS.plist: it is no "
                       "property-list dictionary"),
            1)
      << log;
}

// The sandbox has no EFI variables of its own: commands land in the machine's firmware-variable
// store, never in the build machine's efivarfs.
TEST(WriteconfigHostTest, FirmwareVariableCommandsAreKeptInTheMachinesStore) {
  SeededMachine machine;
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  // Only the first '=' separates name from value: this command stores "-v debug=1" under
  // "boot-args".
  EXPECT_TRUE(tool.tool().issueNVRAMCommand(Value("boot-args=-v debug=1")));
  EXPECT_TRUE(tool.tool().issueNVRAMCommand(Value("auto-boot=true")));
  EXPECT_EQ(stateAt(machine, "/var/db/nvram.plist"),
            Value(Dictionary{{"boot-args", Value("-v debug=1")}, {"auto-boot", Value("true")}}));
  EXPECT_TRUE(std::filesystem::exists(machine.path("/var/lib/ostrel/firmware-variables.plist")));
  EXPECT_TRUE(tool.tool().issueNVRAMCommand(Value("-d boot-args")));
  // Deleting a variable that is not set succeeds and changes nothing.
  EXPECT_TRUE(tool.tool().issueNVRAMCommand(Value("-d never-set")));
  EXPECT_EQ(stateAt(machine, "/var/db/nvram.plist"), Value(Dictionary{{"auto-boot", Value("true")}}));
  // No '=' at all, a name holding a path, a number and a dictionary: all four are refused with the
  // same log line.
  for (const Value& bad : {Value("boot-args"), Value("../x=1"), Value(1), Value(Dictionary{{"a", Value("b")}})}) {
    SCOPED_TRACE(bad.description());
    EXPECT_FALSE(tool.tool().issueNVRAMCommand(bad));
  }
  EXPECT_EQ(stateAt(machine, "/var/db/nvram.plist"), Value(Dictionary{{"auto-boot", Value("true")}}));
  const std::string log = tool.quit();
  EXPECT_EQ(countLines(log,
                       "writeconfig: issueNVRAMCommand: refused a command that is neither \"name=value\" nor "
                       "\"-d name\" with a valid name"),
            4)
      << log;
}

TEST(WriteconfigHostTest, OnlyAnAnnouncedNetworkImageBecomesTheStartupImageAndTheReporterIsTold) {
  SeededMachine machine;
  const Dictionary image{{"Name", Value("Lab install")}, {"Server", Value("boot.example.org")}, {"Kind", Value(1)}};
  std::filesystem::create_directories(machine.path("/var/lib/ostrel/network-boot"));
  ASSERT_TRUE(writePropertyListFile(machine.path("/var/lib/ostrel/network-boot/lab.plist"), Value(image)));
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  auto reporter = std::make_shared<Reporter>();
  // The name matches the announced image but the server does not, so a matching name alone is not
  // enough. The bare string after it is refused as well, and the reporter hears false for both.
  tool.tool().setStartupFromSkarnImage_reportSuccessTo(
      Value(Dictionary{{"Name", Value("Lab install")}, {"Server", Value("other.example.org")}}), referenceTo(reporter));
  tool.tool().setStartupFromSkarnImage_reportSuccessTo(Value("Lab install"), referenceTo(reporter));
  EXPECT_FALSE(std::filesystem::exists(machine.path("/var/lib/ostrel/startup.plist")));
  tool.tool().setStartupFromSkarnImage_reportSuccessTo(Value(image), referenceTo(reporter));
  // Read straight after the calls without running the loop, which works because the reporter is
  // called back before each call returns.
  EXPECT_EQ(reporter->results, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(stateAt(machine, "/var/db/Startup.plist"), Value(Dictionary{{"NetworkImage", Value(image)}}));

  // File-browser information and boot blocks of a volume go beside it in the startup state.
  std::filesystem::create_directories(machine.path("/media/Data"));
  const Value info(Dictionary{{"Creator", Value("ostr")}});
  // Exactly 1024 bytes, the largest size accepted; the 1025 bytes sent further down are one too
  // many.
  const Value blocks(Data(1024, 0x4c));
  tool.tool().adminSetKorrinInfo_andBootBlocks_onVolume(info, blocks, Value("/Volumes/Data"));
  // One folder does not exist and the other exists but is no volume; both count as the same
  // refusal. The last call names "/", which is a valid volume, so only its oversized boot blocks
  // can be the cause.
  tool.tool().adminSetKorrinInfo_andBootBlocks_onVolume(info, blocks, Value("/Volumes/Missing"));
  tool.tool().adminSetKorrinInfo_andBootBlocks_onVolume(info, blocks, Value("/etc"));
  tool.tool().adminSetKorrinInfo_andBootBlocks_onVolume(info, Value(Data(1025, 0)), Value("/"));
  // The volume was sent as /Volumes/Data but is stored under /media/Data. The startup image chosen
  // earlier must survive beside it, and the refused calls must add no entry.
  EXPECT_EQ(
      stateAt(machine, "/var/db/Startup.plist"),
      Value(Dictionary{
          {"NetworkImage", Value(image)},
          {"Volumes",
           Value(Dictionary{{"/media/Data", Value(Dictionary{{"KorrinInfo", info}, {"BootBlocks", blocks}})}})}}));
  const std::string log = tool.quit();
  EXPECT_EQ(countLines(log,
                       "writeconfig: setStartupFromSkarnImage:reportSuccessTo: refused an image that is not "
                       "announced in /var/lib/ostrel/network-boot"),
            2)
      << log;
  EXPECT_EQ(countLines(log,
                       "writeconfig: adminSetKorrinInfo:andBootBlocks:onVolume: refused a volume that is not "
                       "\"/\" or a mounted volume's folder"),
            2)
      << log;
  EXPECT_EQ(countLines(log,
                       "writeconfig: adminSetKorrinInfo:andBootBlocks:onVolume: refused information that is no "
                       "dictionary or data, or boot blocks that are not data of at most 1024 bytes"),
            1)
      << log;
}

}  // namespace
}  // namespace ostrel::writeconfig
