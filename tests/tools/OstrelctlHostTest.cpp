// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl host and ostrelctl startup on a seeded machine, with the real helper tools: names and
// domains land in the files their Linux programs read, network startup images are found through
// the read helper, and firmware variables go to the machine's store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/core/PropertyList.h"
#include "tests/support/SeededMachine.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

using test::OstrelctlResult;
using test::runOstrelctl;

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison in the calling test and not as an exception.
std::string readFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// An administrator's password on standard input.
OstrelctlResult asAdmin(std::vector<std::string> arguments) {
  // The vector is the function's own copy, so a caller's table row stays as it was. The options go
  // after the command words.
  arguments.insert(arguments.end(), {"--auth-user", test::SeededMachine::kAdminName, "--password-stdin"});
  // The line feed ends the password line that --password-stdin reads.
  return runOstrelctl(arguments, std::string(test::SeededMachine::kAdminPassword) + "\n");
}

// The steps build on one another: each command changes the same machine, and the later `host show`
// must report the sum of them. The refused commands come last, so that this output can serve as
// the state nothing may alter.
TEST(OstrelctlHostTest, SetsTheNamesAndDomainsAndShowsThemFromTheirFiles) {
  test::SeededMachine machine;
  // The comment line is there to be kept: the check after set-name expects just the name line to
  // differ.
  machine.sandbox().write("/etc/hostname", "# set at install\nold-name\n");
  // No command here sets host-name, so the zeroConfName "ada" expected further down can only come
  // from this seeded line.
  machine.sandbox().write("/etc/avahi/avahi-daemon.conf", "[server]\nhost-name=ada\nuse-ipv6=no\n");
  const OstrelctlResult named = asAdmin({"host", "set-name", "ada-mac"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "the host name is ada-mac\n");
  EXPECT_EQ(readFile(machine.path("/etc/hostname")), "# set at install\nada-mac\n");
  // The quotes and the apostrophe reach the tool unchanged because no shell parses the arguments.
  // They come back through the JSON escapes of `host show`.
  EXPECT_EQ(asAdmin({"host", "set-pretty-name", "Ada's \"Mac\""}).status, 0);
  EXPECT_EQ(asAdmin({"host", "set-domains", "browse", "example.org", "lab.example.org"}).status, 0);
  // The whole file is compared: the two arguments become one line joined by ", ", placed right
  // after the section header, and the keys already there keep their text and order.
  EXPECT_EQ(readFile(machine.path("/etc/avahi/avahi-daemon.conf")),
            "[server]\nbrowse-domains=example.org, lab.example.org\nhost-name=ada\nuse-ipv6=no\n");
  EXPECT_EQ(asAdmin({"host", "set-domains", "registration", "example.org"}).status, 0);
  EXPECT_EQ(asAdmin({"host", "dyndns", "add", "home.example.org"}).status, 0);
  EXPECT_EQ(asAdmin({"host", "dyndns", "add", "ada.nimbrel.com"}).status, 0);
  // Of the two names added, this drops the first: the dynamicDNSDomains array expected below holds
  // just the second.
  EXPECT_EQ(asAdmin({"host", "dyndns", "keep-nimbrel"}).status, 0);

  // Showing needs no credentials. The status is asserted, since parsing the output of a failed run
  // would throw.
  const OstrelctlResult shown = runOstrelctl({"host", "show", "--json=short"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Parsed values are compared, so key order and spacing in the output don't matter, while an
  // extra or absent key still fails.
  EXPECT_EQ(nlohmann::json::parse(shown.out), (nlohmann::json{{"hostname", "ada-mac"},
                                                              {"prettyName", "Ada's \"Mac\""},
                                                              {"zeroConfName", "ada"},
                                                              {"browseDomains", {"example.org", "lab.example.org"}},
                                                              {"registrationDomains", {"example.org"}},
                                                              {"dynamicDNSDomains", {"ada.nimbrel.com"}}}));

  // What the tool refuses changes nothing and fails.
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } kRefused[] = {
      {{"host", "set-name", "not a host name"},
       "ostrelctl: the helper tool refused to set the host name \"not a host name\" (see the system log for why)"},
      {{"host", "set-domains", "browse", "a,b.org"},
       "ostrelctl: the helper tool refused to set the browse domains (see the system log for why)"},
      {{"host", "dyndns", "add", "-bad-"},
       "ostrelctl: the helper tool refused to add \"-bad-\" (see the system log "
       "for why)"},
  };
  // These runs carry the right password, so status 1 comes from the value itself. In the second
  // row, for instance, "a,b.org" contains the comma that separates domains in avahi-daemon.conf.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.message);
    const OstrelctlResult refused = asAdmin(c.arguments);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.firstLine(), c.message);
  }
  EXPECT_EQ(readFile(machine.path("/etc/hostname")), "# set at install\nada-mac\n");
  // Comparing with the earlier output byte for byte covers the domains and dynamic names too,
  // which the host name file does not hold.
  EXPECT_EQ(runOstrelctl({"host", "show", "--json=short"}).out, shown.out);
  // "search" is neither of the two lists used above, browse and registration. A wrong command line
  // gives status 2, apart from the 1 of a refused value.
  const OstrelctlResult usage = runOstrelctl({"host", "set-domains", "search", "example.org"});
  EXPECT_EQ(usage.status, 2);
}

TEST(OstrelctlHostTest, StartupListsAndSelectsAnnouncedImagesAndSetsFirmwareVariables) {
  test::SeededMachine machine;
  std::filesystem::create_directories(machine.path("/var/lib/ostrel/network-boot"));
  ASSERT_TRUE(
      writePropertyListFile(machine.path("/var/lib/ostrel/network-boot/lab.plist"),
                            Value(Dictionary{{"Name", Value("Lab install")}, {"Server", Value("boot.example.org")}})));
  ASSERT_TRUE(writePropertyListFile(
      machine.path("/var/lib/ostrel/network-boot/rescue.plist"),
      Value(Dictionary{{"Name", Value("Rescue")}, {"Server", Value("10.0.0.5")}, {"Description", Value("Repairs")}})));
  const OstrelctlResult listed = runOstrelctl({"startup", "images", "--json=short"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Arrays compare in order, so "Lab install" has to come before "Rescue", an order that the file
  // names and the Name values both give. The Description key appears only for the image that has
  // one.
  EXPECT_EQ(nlohmann::json::parse(listed.out),
            (nlohmann::json{{{"Name", "Lab install"}, {"Server", "boot.example.org"}},
                            {{"Description", "Repairs"}, {"Name", "Rescue"}, {"Server", "10.0.0.5"}}}));

  // An image is chosen by its Name value, "Rescue", and not by its file name, rescue.plist. The
  // message takes the address from the same file's Server value.
  const OstrelctlResult selected = asAdmin({"startup", "select", "Rescue"});
  EXPECT_EQ(selected.status, 0) << selected.err;
  EXPECT_EQ(selected.out, "the machine starts from Rescue on 10.0.0.5\n");
  // Reading the stored file shows that the choice was saved, not merely printed. The assertion
  // guards the dereference that follows.
  const auto startup = readPropertyListFile(machine.path("/var/lib/ostrel/startup.plist"));
  ASSERT_TRUE(startup);
  EXPECT_EQ(*startup->dictionaryValue()->find("NetworkImage")->dictionaryValue()->find("Name"), Value("Rescue"));
  const OstrelctlResult missing = asAdmin({"startup", "select", "Nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.firstLine(), "ostrelctl: no announced network startup image is named \"Nope\"");

  // The value starts with a hyphen and must still be taken as a value, not as an option of the
  // tool.
  const OstrelctlResult set = asAdmin({"startup", "set-variable", "boot-args", "-v"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "boot-args is set\n");
  EXPECT_EQ(asAdmin({"startup", "set-variable", "auto-boot", "true"}).status, 0);
  EXPECT_EQ(asAdmin({"startup", "delete-variable", "auto-boot"}).status, 0);
  // A name with a path in it is refused even for an administrator.
  EXPECT_EQ(asAdmin({"startup", "set-variable", "../x", "1"}).status, 1);
  const OstrelctlResult variables = runOstrelctl({"startup", "variables", "--json=short"});
  ASSERT_EQ(variables.status, 0) << variables.err;
  // Equality with a single pair also proves that auto-boot is gone after its deletion and that
  // "../x" left no entry.
  EXPECT_EQ(nlohmann::json::parse(variables.out), (nlohmann::json{{"boot-args", "-v"}}));
}

}  // namespace
}  // namespace ostrel
