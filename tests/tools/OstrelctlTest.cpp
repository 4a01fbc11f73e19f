// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl as a user meets it: bad input gives a one-line message and a non-zero exit, and
// nothing on standard output.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ostrel/accounts/Group.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Value.h"
#include "ostrel/directory/DSRecord.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace ostrel {
namespace {

// Result of one run of the tool. The streams are copied out of the capture files, so a ToolRun
// stays valid after a later run in the same folder overwrites them. status is the exit code, or -1
// when the command did not exit normally.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs ostrelctl with `input` on its standard input (none: /dev/null).
ToolRun ostrelctl(const test::TempDir& dir, const std::string& arguments,
                  const std::optional<std::string>& input = std::nullopt) {
  // The path points into the build tree, so an ostrelctl installed on the machine is not the one
  // that gets tested.
  const std::string tool = std::string(OSTREL_TEST_BUILD_DIR) + "/tools/ostrelctl/ostrelctl";
  // Input goes through a file called "in" in the test's folder. Without input no such file is
  // made, which keeps it out of the folder that the du test measures.
  const std::string in = input ? dir.write("in", *input) : "/dev/null";
  // The shell runs this line, so it splits and expands the arguments: a caller that needs a blank
  // inside an argument must bring its own quotes, as the hostconfig test does. The shell empties
  // both capture files before the tool starts, so nothing of an earlier run is left in them.
  const std::string command = tool + " " + arguments + " >" + dir.file("out") + " 2>" + dir.file("err") + " <" + in;
  // system waits for the command to end, so the capture files are complete when they are read. The
  // command inherits this process's environment, which is how a variable set by a test reaches the
  // tool.
  const int raw = std::system(command.c_str());
  // Inserting the buffer of an empty file puts the string stream in a failed state, because no
  // character was written, but str() still returns the empty string that many expectations compare
  // with.
  auto slurp = [](const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  // system returns a wait status, not an exit code (on Linux exit code 2 arrives as 512), and
  // WEXITSTATUS has a meaning only when WIFEXITED holds. Real exit codes lie between 0 and 255, so
  // -1 can match no expected status.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir.file("out")), slurp(dir.file("err"))};
}

// Status 1 goes with input that cannot be read or understood, status 2 with a wrong command line.
// Both kinds must keep standard output empty, so that a script reading it never takes a message
// for data.
TEST(OstrelctlTest, BadInputGivesOneLineAndAFailingStatus) {
  test::TempDir dir;
  // The XML itself is well formed; what is wrong is a key with no value after it, and a plist
  // dictionary needs pairs.
  const std::string malformed = dir.write("malformed.plist", "<plist><dict><key>a</key></dict></plist>");
  // Far above the largest unsigned 64-bit value (about 1.8e19), so the number has to be refused
  // instead of being wrapped or cut.
  const std::string huge = dir.write("huge.plist", "<plist><integer>99999999999999999999999</integer></plist>");
  // Byte e9 opens a three-byte sequence in UTF-8, but the next byte is the '<' of the closing tag,
  // so the text is invalid. That '<' also ends the hex escape in the C++ literal.
  const std::string badUtf8 = dir.write("utf8.plist", "<plist><string>caf\xe9</string></plist>");
  // Written so that the folder exists. It serves as a folder given where a plist file is expected,
  // and as a good argument for du, so that in the --threads 0 case only the thread count can be
  // refused.
  dir.write("folder/file", "x");
  struct Case {
    std::string arguments;
    int status;
    std::string messageStart;
  };
  // The file cases fix the message up to the path and its colon and leave the reason after it
  // open. A new case with a path should do the same, unless the wording of the reason is part of
  // what it tests.
  const Case cases[] = {
      {"plist lint " + dir.file("missing.plist"), 1, "ostrelctl: " + dir.file("missing.plist") + ": "},
      {"plist print " + malformed, 1, "ostrelctl: " + malformed + ": "},
      {"plist convert " + huge, 1, "ostrelctl: " + huge + ": "},
      {"plist lint " + badUtf8, 1, "ostrelctl: " + badUtf8 + ": "},
      {"plist print " + dir.file("folder"), 1, "ostrelctl: " + dir.file("folder") + ": "},
      {"du " + dir.file("nowhere"), 1, "ostrelctl: " + dir.file("nowhere") + ": "},
      {"du --threads 0 " + dir.file("folder"), 2, "ostrelctl du: "},
      {"no-such-command", 2, "ostrelctl: unknown command 'no-such-command'"},
      {"plist", 2, "ostrelctl plist: a command is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = ostrelctl(dir, c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The whole
    // message is printed on failure because the prefix alone would not show what differed.
    EXPECT_EQ(run.err.rfind(c.messageStart, 0), 0u) << run.err;
    // Exactly one newline means the message is a single line and is ended; a second line, such as
    // a usage text, would fail here.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(OstrelctlTest, GoodInputSucceeds) {
  test::TempDir dir;
  const std::string list = dir.write("ok.plist", "<plist><dict><key>a</key><integer>1</integer></dict></plist>");
  const ToolRun lint = ostrelctl(dir, "plist lint " + list);
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.out, list + ": OK\n");
  // du measures the same folder that receives its own output. Only the path after the tab is
  // compared below, not the number. Output without a tab would make substr throw, which also fails
  // the test.
  const ToolRun du = ostrelctl(dir, "du " + dir.path());
  EXPECT_EQ(du.status, 0);
  // The folder holds the list (61 bytes) and the two capture files, empty when du runs.
  EXPECT_EQ(du.out.substr(du.out.find('\t')), "\t" + dir.path() + "\n");
  // The shell has emptied both capture files again by now, so this run meets the same sizes as the
  // one before. The output must therefore be identical, whatever number of threads du takes by
  // default.
  const ToolRun oneThread = ostrelctl(dir, "du --threads 1 " + dir.path());
  EXPECT_EQ(oneThread.status, 0);
  EXPECT_EQ(oneThread.out, du.out);
}

// A name longer than the bound gives two empty lines and a message naming where it was, and the
// other names are romanized all the same. The bound counts characters, not bytes.
TEST(OstrelctlTest, RomanizeRefusesANameLongerThanItsBound) {
  test::TempDir dir;
  // Joins whole UTF-8 pieces, so a character is never cut: the piece of four characters repeated
  // 256 times gives 1024 characters in 3072 bytes.
  const auto repeat = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::string longest = repeat("山田太郎", 256);  // 1024 characters
  // The tool prints the given name first and the family name on a second line. The first two
  // characters are the family name Yamada; the rest begins with Tarou and goes on with the
  // remaining 255 repeats in lower case, all as one given name.
  std::string longestRoman = "Tarou";
  for (int i = 1; i < 256; ++i) longestRoman += "yamadatarou";
  const std::string input = "山田太郎\n" + longest + "\n" + longest + "山\n" + repeat("山", 100000) + "\n山" +
                            repeat("😀", 1023) + "\n" + repeat("😀", 1025) + "\n佐藤花子\n";
  const ToolRun lines = ostrelctl(dir, "romanize", input);
  EXPECT_EQ(lines.status, 1);
  EXPECT_EQ(lines.out, "Tarou\nYamada\n" + longestRoman + "\nYamada\n\n\n\n\nYama\n\n\n\nHanako\nSatou\n");
  EXPECT_EQ(lines.err,
            "ostrelctl: not romanized (longer than 1024 characters): line 3\n"
            "ostrelctl: not romanized (longer than 1024 characters): line 4\n"
            "ostrelctl: not romanized (longer than 1024 characters): line 6\n");

  // Names given as arguments follow the same rule, but the message counts arguments instead of
  // lines. The good first name is still printed, although the status is 1.
  const ToolRun arguments = ostrelctl(dir, "romanize 山田太郎 " + longest + "山");
  EXPECT_EQ(arguments.status, 1);
  EXPECT_EQ(arguments.out, "Tarou\nYamada\n\n\n");
  EXPECT_EQ(arguments.err, "ostrelctl: not romanized (longer than 1024 characters): argument 2\n");
  // Exactly 1024 characters is still allowed, so the bound is inclusive for arguments as it is for
  // lines.
  const ToolRun within = ostrelctl(dir, "romanize " + longest);
  EXPECT_EQ(within.status, 0);
  EXPECT_EQ(within.out, longestRoman + "\nYamada\n");
}

// Name and ID of every entry of an account file of the machine (passwd or group): what the tool
// must list, read apart from the library.
std::map<std::string, std::int64_t> accountFileIDs(const test::SeededMachine& machine, const std::string& file) {
  // Keyed by name, so the order of the file does not matter in a comparison. If a name occurs
  // twice, its last entry stays.
  std::map<std::string, std::int64_t> ids;
  std::ifstream in(machine.path(file));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    // Splitting at ':' keeps empty fields in the middle, so the ID stays at index 2 even if the
    // password field before it is empty.
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    // The third field is the uid in passwd and the gid in group, so one reader serves both. Blank
    // or short lines are skipped; an ID that is not a number makes stoll throw and fails the test.
    if (fields.size() >= 3) ids[fields[0]] = std::stoll(fields[2]);
  }
  return ids;
}

TEST(OstrelctlTest, UserListJsonParsesAndNamesEveryAccount) {
  test::SeededMachine machine;
  // A full name that needs escaping: quotes, a backslash, a tab, a control character, UTF-8.
  const std::string oddName = "Zo\u00eb \"Q\" \\ \t\x01 \u6771";
  // The account is made through the library in this process, while the tool reads it in another
  // one through --root. It can be listed only if the record has really been stored on the seeded
  // machine.
  const auto record =
      DSRecord::initWithRecordName_type_node("zoe", "dsRecTypeStandard:Users", DSNode::openDefaultLocalNode());
  ASSERT_TRUE(record->createRecordWithAttributes(Dictionary{{"dsAttrTypeStandard:UniqueID", Value("503")},
                                                            {"dsAttrTypeStandard:PrimaryGroupID", Value("100")},
                                                            {"dsAttrTypeStandard:RealName", Value(oddName)}}));
  test::TempDir dir;
  const ToolRun run = ostrelctl(dir, "--root " + machine.root() + " user list --json");
  ASSERT_EQ(run.status, 0) << run.err;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an array, so the
  // next assertion fails and prints the raw output. The ordered type keeps keys as they stand in
  // the text, which the comparison of keys below relies on.
  const auto document = nlohmann::ordered_json::parse(run.out, nullptr, false);
  ASSERT_TRUE(document.is_array()) << run.out;
  std::map<std::string, std::int64_t> uids;
  for (const auto& user : document) {
    ASSERT_TRUE(user.is_object());
    std::vector<std::string> keys;
    for (const auto& item : user.items()) keys.push_back(item.key());
    // Both the set of keys and their order are fixed here. A new key in the tool's JSON has to be
    // added at the same place in this list, or the test fails for each user.
    EXPECT_EQ(keys, (std::vector<std::string>{"userName", "uid", "gid", "realName", "homeDirectory", "shell", "uuid",
                                              "administrator", "disabled", "hint", "picture", "shown", "local"}));
    uids[user.at("userName").get<std::string>()] = user.at("uid").get<std::int64_t>();
    if (user.at("userName") == "zoe") {
      // Only a right escape on writing brings the same bytes back after parsing, so this one
      // comparison covers the quotes, the backslash, the control characters and the UTF-8 text.
      EXPECT_EQ(user.at("realName").get<std::string>(), oddName);
    }
    // The seeded "admin" group has root and ada.
    EXPECT_EQ(user.at("administrator").get<bool>(), user.at("userName") == "ada" || user.at("userName") == "root")
        << user.dump();
  }
  // Every account of passwd: the fresh machine's system accounts, the seeded ones and zoe.
  const auto expected = accountFileIDs(machine, "/etc/passwd");
  EXPECT_EQ(uids, expected);
  // Fixed numbers beside the comparison with the file, which would also hold if both sides were
  // empty or wrong in the same way. An absent name yields -1 instead of an exception, so the
  // remaining names are still checked.
  for (const auto& [name, uid] : {std::pair{"ada", 501}, std::pair{"bob", 502}, std::pair{"root", 0},
                                  std::pair{"nobody", 65534}, std::pair{"zoe", 503}}) {
    EXPECT_EQ(uids.contains(name) ? uids.at(name) : -1, uid) << name;
  }
}

// The real machine needs no init: its own accounts are listed and shown, and reading them writes
// nothing (neither the account files nor a record store).
TEST(OstrelctlTest, TheRealMachinesAccountsAreReadAndNothingIsWritten) {
  // The content is kept for two uses: the expected accounts are read from it, and the file is
  // compared with it at the end.
  const auto passwdBefore = readWholeFile("/etc/passwd");
  ASSERT_TRUE(passwdBefore);
  // The store may already exist on the machine running the test, so the check at the end is that
  // its presence has not changed, not that it is absent.
  const bool storeBefore = std::filesystem::exists("/var/lib/ostrel");
  test::TempDir dir;
  const ToolRun list = ostrelctl(dir, "--root / user list --json");
  ASSERT_EQ(list.status, 0) << list.err;
  const auto document = nlohmann::ordered_json::parse(list.out, nullptr, false);
  ASSERT_TRUE(document.is_array()) << list.out;
  std::map<std::string, std::int64_t> uids;
  for (const auto& user : document) uids[user.at("userName").get<std::string>()] = user.at("uid").get<std::int64_t>();
  std::map<std::string, std::int64_t> expected;
  std::istringstream lines(*passwdBefore);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    // Comment lines and '+' entries, which pull in accounts from a network directory, are no
    // accounts of this file, so the tool is not expected to list them.
    if (fields.size() >= 3 && !fields[0].empty() && fields[0][0] != '#' && fields[0][0] != '+') {
      // emplace keeps the first entry of a repeated name and ignores later ones.
      expected.emplace(fields[0], std::stoll(fields[2]));
    }
  }
  EXPECT_EQ(uids, expected);
  const ToolRun show = ostrelctl(dir, "--root / user show root --json");
  ASSERT_EQ(show.status, 0) << show.err;
  // The default of -1 makes a missing uid fail; a default of 0 would look just like root's real
  // uid.
  EXPECT_EQ(nlohmann::ordered_json::parse(show.out, nullptr, false).value("uid", -1), 0) << show.out;
  EXPECT_EQ(readWholeFile("/etc/passwd"), passwdBefore);
  EXPECT_EQ(std::filesystem::exists("/var/lib/ostrel"), storeBefore);
}

TEST(OstrelctlTest, UserCheckPasswordExitStatuses) {
  test::SeededMachine machine;
  test::TempDir dir;
  // A wrong password is an answer, so it goes to standard output, while an unknown user is an
  // error and goes to standard error. Both end with status 1, so a script must look at the streams
  // to tell them apart.
  const struct {
    const char* name;
    std::string input;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"bob", std::string(test::SeededMachine::kUserPassword) + "\n", 0, "password matches\n", ""},
      {"bob", "not-it\n", 1, "password does not match\n", ""},
      {"nobody-here", "x\n", 1, "", "ostrelctl: no user named nobody-here\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.out);
    const ToolRun run = ostrelctl(
        dir, "--root " + machine.root() + " user check-password " + c.name + " --password-stdin", std::string(c.input));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // The password never shows in what the tool prints.
    EXPECT_EQ(run.out.find(test::SeededMachine::kUserPassword), std::string::npos);
  }
}

TEST(OstrelctlTest, GroupShowAndListJsonParse) {
  // Set up before the group is changed below, so that a notification of the change stays off the
  // machine's own bus.
  test::PrivateBus bus;
  test::SeededMachine machine;
  // A real name that needs escaping: quotes, a backslash, a tab, a control character, UTF-8.
  const std::string oddName = "Q \"x\" \\ \t\x01 \u6771";
  // "users" is the machine's group for the code's "staff": the seeded users are its members.
  const auto users = Group::findGroupByName("users");
  // An assertion and not an expectation, because the pointer is used on the next line.
  ASSERT_NE(users, nullptr);
  ASSERT_TRUE(users->setRealName(oddName));
  test::TempDir dir;
  const ToolRun show = ostrelctl(dir, "--root " + machine.root() + " group show users --json");
  ASSERT_EQ(show.status, 0) << show.err;
  const auto group = nlohmann::ordered_json::parse(show.out, nullptr, false);
  ASSERT_TRUE(group.is_object()) << show.out;
  std::vector<std::string> keys;
  for (const auto& item : group.items()) keys.push_back(item.key());
  // One list of keys for show and list, so the two commands cannot drift apart unnoticed.
  const std::vector<std::string> schema{"groupName", "gid",         "uuid",        "realName",
                                        "members",   "memberUUIDs", "nestedGroups"};
  EXPECT_EQ(keys, schema);
  EXPECT_EQ(group.at("gid"), 100);
  // A braced list of two strings becomes a JSON array, so the order of the members is compared as
  // well.
  EXPECT_EQ(group.at("members"), nlohmann::ordered_json({"ada", "bob"}));
  // Only the number is checked: one UUID for each of the two members.
  EXPECT_EQ(group.at("memberUUIDs").size(), 2u);
  EXPECT_EQ(group.at("realName").get<std::string>(), oddName);
  const ToolRun list = ostrelctl(dir, "--root " + machine.root() + " group list --json");
  ASSERT_EQ(list.status, 0) << list.err;
  const auto groups = nlohmann::ordered_json::parse(list.out, nullptr, false);
  ASSERT_TRUE(groups.is_array()) << list.out;
  std::map<std::string, std::int64_t> gids;
  for (const auto& entry : groups) {
    std::vector<std::string> listed;
    for (const auto& item : entry.items()) listed.push_back(item.key());
    EXPECT_EQ(listed, schema) << "list and show give the same keys";
    gids[entry.at("groupName").get<std::string>()] = entry.at("gid").get<std::int64_t>();
    if (entry.at("groupName") == "users") {
      EXPECT_EQ(entry, group) << "list and show give the same object";
    }
  }
  // Every group of the group file: Debian's base groups and those the code names.
  EXPECT_EQ(gids, accountFileIDs(machine, "/etc/group"));
  // Known groups with their fixed numbers, so the comparison with the group file cannot pass on
  // two empty maps.
  for (const auto& [name, gid] :
       {std::pair{"admin", 80}, std::pair{"users", 100}, std::pair{"lpadmin", 110}, std::pair{"root", 0}}) {
    EXPECT_EQ(gids.contains(name) ? gids.at(name) : -1, gid) << name;
  }
}

TEST(OstrelctlTest, GroupMemberChangesNeedAnAdministratorsPassword) {
  // The tool's notifications go to a private bus, never to the machine's.
  test::PrivateBus bus;
  test::SeededMachine machine;
  test::TempDir dir;
  // Bob's right password gets the same message as a wrong one: the text does not tell which of the
  // two reasons applied.
  const std::string refused = "ostrelctl: authentication as %s failed: wrong password, or not an administrator\n";
  const auto refusal = [&](const std::string& name) {
    std::string text = refused;
    return text.replace(text.find("%s"), 2, name);
  };
  // The cases build on each other and must keep this order. Two refused additions leave bob out of
  // root, ada's password adds him, a refused removal leaves him in, and the last case takes him
  // out again. memberAfter is the state after each step.
  const struct {
    const char* change;
    const char* authUser;
    std::string password;
    int status;
    std::string out;
    std::string err;
    bool memberAfter;
  } cases[] = {
      {"add-member", "ada", "not-it", 1, "", refusal("ada"), false},
      {"add-member", "bob", test::SeededMachine::kUserPassword, 1, "", refusal("bob"), false},
      {"add-member", "ada", test::SeededMachine::kAdminPassword, 0, "added bob to root\n", "", true},
      {"remove-member", "ada", "not-it", 1, "", refusal("ada"), true},
      {"remove-member", "ada", test::SeededMachine::kAdminPassword, 0, "removed bob from root\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.change) + " as " + c.authUser + " with " + c.password);
    const ToolRun run = ostrelctl(dir,
                                  "--root " + machine.root() + " group " + std::string(c.change) +
                                      " root bob --auth-user " + c.authUser + " --password-stdin",
                                  c.password + "\n");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // A refused password must not be echoed either, so both streams are searched in each case, not
    // only after a success.
    EXPECT_EQ(run.out.find(c.password), std::string::npos);
    EXPECT_EQ(run.err.find(c.password), std::string::npos);
    // What the directory holds, read afresh.
    const auto rootGroup = Group::findGroupByName("root");
    ASSERT_NE(rootGroup, nullptr);
    const Array& members = rootGroup->arrayOfMemberNames();
    // The exit status alone would not show a refused change that was made all the same, so
    // membership is checked after refusals too.
    EXPECT_EQ(std::find(members.begin(), members.end(), Value("bob")) != members.end(), c.memberAfter);
  }
}

// auth and hostconfig on a seeded machine, with the real helper tool of the build tree.
TEST(OstrelctlTest, AuthReportsWhetherTheAdministratorIsAccepted) {
  test::SeededMachine machine;
  test::TempDir dir;
  // The tool reads one line from standard input as the password, so each input ends in a newline.
  const std::string admin = std::string("auth --password-stdin --auth-user ") + test::SeededMachine::kAdminName;
  const ToolRun good = ostrelctl(dir, admin, std::string(test::SeededMachine::kAdminPassword) + "\n");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out.rfind("authenticated as ada:", 0), 0u) << good.out;

  struct Case {
    std::string arguments;
    std::string input;
  };
  // Two ways to be refused: the administrator with a wrong password, and an ordinary user with the
  // right one.
  const Case refused[] = {
      {admin, "not-her-password\n"},
      {std::string("auth --password-stdin --auth-user ") + test::SeededMachine::kUserName,
       std::string(test::SeededMachine::kUserPassword) + "\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = ostrelctl(dir, c.arguments, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("ostrelctl: authentication as ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("failed"), std::string::npos) << run.err;
    // The newline is cut off before the search. With it, a password printed in the middle of a
    // line would not be found.
    EXPECT_EQ(run.err.find(c.input.substr(0, c.input.size() - 1)), std::string::npos) << "the password is not shown";
  }
  // A disabled administrator's right password is refused too.
  machine.setLoginState(test::SeededMachine::kAdminName, ";basic;", "*");
  // Same command and password as the accepted run at the top, so the changed login state is the
  // only thing that can cause the refusal.
  const ToolRun disabled = ostrelctl(dir, admin, std::string(test::SeededMachine::kAdminPassword) + "\n");
  EXPECT_EQ(disabled.status, 1);
  EXPECT_EQ(disabled.err, "ostrelctl: authentication as ada failed: wrong password, or not an administrator\n");
}

// Without root's rights on a machine whose password hashes are root's alone (the real root's
// case), the message says why no password can be checked.
TEST(OstrelctlTest, AuthWithoutPrivilegesSaysNoPasswordCanBeChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root's own password hashes and a user to drop to";
  test::SeededMachine machine;
  // The unprivileged user has to get into the machine's folder; otherwise the run could fail for
  // lack of access to the files and not for the reason tested here.
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  test::TempDir dir;
  // Open for writing too, because the input file and both capture files are made in this folder
  // after the privileges are dropped.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const test::UnprivilegedRun run = test::runUnprivileged([&] {
    const ToolRun auth =
        ostrelctl(dir, std::string("auth --password-stdin --auth-user ") + test::SeededMachine::kAdminName,
                  std::string(test::SeededMachine::kAdminPassword) + "\n");
    const std::string expected =
        "ostrelctl: could not check the password of ada: passwords on this machine can be checked only with root's "
        "privileges, which this process does not have\n";
    // The body reports through its return value: an empty string when status and message are as
    // expected, otherwise a text that shows both. The expectation on problems() then prints that
    // text.
    return auth.status == 1 && auth.err == expected ? std::string()
                                                    : "status " + std::to_string(auth.status) + ": " + auth.err;
  });
  EXPECT_EQ(run.problems(), "");
}

// When the helper tool cannot be started, the message says why.
TEST(OstrelctlTest, AuthSaysWhyTheHelperToolDidNotStart) {
  test::SeededMachine machine;
  test::TempDir dir;
  // Stays empty, so a resource folder pointing here holds no helper tool.
  test::TempDir noTool;
  const std::string failed = "ostrelctl: authentication as ada failed: ";
  struct Case {
    const char* label;
    std::function<void()> breakIt;
    std::string message;
  };
  // The order matters: the first case changes only a variable, which is put back after the run,
  // while the second replaces a folder of the seeded machine for good. A case that needs a working
  // socket folder has to come before it.
  const Case cases[] = {
      {"no tool in the resource folder", [&] { ::setenv("OSTREL_RESOURCE_DIR", noTool.path().c_str(), 1); },
       failed + "writeconfig could not be launched from " + noTool.file("writeconfig") + ": there is no such file\n"},
      {"no folder for the socket",
       [&] {
         // The folder must go first, since a file cannot take its place while it exists. Opening
         // the path as a folder then fails with "Not a directory", the system's text at the end of
         // the message.
         std::filesystem::remove_all(machine.path("/run/ostrel"));
         machine.sandbox().write("/run/ostrel", "not a folder");
       },
       failed + "the connection for writeconfig could not be registered: cannot open the socket folder " +
           machine.path("/run/ostrel") + ": Not a directory\n"},
  };
  // Copied into a string because setenv may invalidate the pointer that getenv returned. Putting
  // the value back before the second case leaves the broken socket folder as the only thing that
  // can fail there.
  const std::string resources = std::getenv("OSTREL_RESOURCE_DIR") ? std::getenv("OSTREL_RESOURCE_DIR") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.breakIt();
    const ToolRun run =
        ostrelctl(dir, std::string("auth --password-stdin --auth-user ") + test::SeededMachine::kAdminName,
                  std::string(test::SeededMachine::kAdminPassword) + "\n");
    ::setenv("OSTREL_RESOURCE_DIR", resources.c_str(), 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message);
  }
}

TEST(OstrelctlTest, HostconfigSetsBooleanValuesThroughTheHelper) {
  test::SeededMachine machine;
  test::TempDir dir;
  // A comment, a value to change and a value to remove, so the exact comparison below shows that a
  // change leaves the other lines alone.
  machine.sandbox().write("/etc/hostconfig", "# services\nTIMESYNC=-YES-\nAFPSERVER=-YES-\n");
  const std::string auth = std::string(" --auth-user ") + test::SeededMachine::kAdminName + " --password-stdin";
  const std::string password = std::string(test::SeededMachine::kAdminPassword) + "\n";

  const ToolRun set = ostrelctl(dir, "hostconfig set TIMESYNC -NO-" + auth, password);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "TIMESYNC=-NO-\n");
  const ToolRun remove = ostrelctl(dir, "hostconfig remove AFPSERVER" + auth, password);
  EXPECT_EQ(remove.status, 0) << remove.err;
  std::ostringstream file;
  file << std::ifstream(machine.path("/etc/hostconfig")).rdbuf();
  // The new value stands in the place of the old one, the removed key leaves no blank line behind,
  // and the comment is kept.
  EXPECT_EQ(file.str(), "# services\nTIMESYNC=-NO-\n");

  const ToolRun get = ostrelctl(dir, "hostconfig get TIMESYNC");
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "-NO-\n");
  // The key was removed above, so this also shows that a later run of the tool sees the removal.
  const ToolRun missing = ostrelctl(dir, "hostconfig get AFPSERVER");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ostrelctl: AFPSERVER is not set in /etc/hostconfig\n");
  // The suite runs as root, and a root process needs no password: without --auth-user the write
  // is made with the root authorization (an ordinary user is refused: OstrelctlRootTest).
  const ToolRun asRoot = ostrelctl(dir, "hostconfig set TIMESYNC -YES- --no-ask-password");
  EXPECT_EQ(asRoot.status, 0) << asRoot.err;
  EXPECT_EQ(asRoot.out, "TIMESYNC=-YES-\n");
  // A leading blank would not read back (blanks after '=' are skipped): refused before anything
  // is written, even with the right password.
  for (const char* blank : {"' -YES-'", "\"$(printf '\\t-YES-')\""}) {
    SCOPED_TRACE(blank);
    // Each value brings its own shell quotes, without which the shell would drop the blank. In the
    // second one printf makes a real tab, and the double quotes keep it in the argument.
    const ToolRun leading = ostrelctl(dir, std::string("hostconfig set TIMESYNC ") + blank + auth, password);
    EXPECT_EQ(leading.status, 1);
    EXPECT_EQ(leading.out, "");
    EXPECT_EQ(leading.err, "ostrelctl: the value must not start with a space or tab\n");
  }
  std::ostringstream after;
  after << std::ifstream(machine.path("/etc/hostconfig")).rdbuf();
  // The file still holds what the run without --auth-user wrote. A refused value that was written
  // anyway would show up as a blank after the '='.
  EXPECT_EQ(after.str(), "# services\nTIMESYNC=-YES-\n");
}

// The directory takes "dsRecordsAll" as every record: given as a name, it would pick whichever
// record the directory lists first. It names nothing here, and nothing is changed for it.
TEST(OstrelctlTest, TheEveryRecordNameNamesNoAccountAndNoGroup) {
  test::PrivateBus bus;
  test::SeededMachine machine;
  test::TempDir dir;
  const std::string root = "--root " + machine.root() + " ";
  const std::string auth = std::string(" --auth-user ") + test::SeededMachine::kAdminName + " --password-stdin";
  const std::string password = std::string(test::SeededMachine::kAdminPassword) + "\n";
  // Counted before any command runs, so a group made by mistake is noticed at the end whatever its
  // name is.
  const std::size_t groupsBefore = accountFileIDs(machine, "/etc/group").size();
  const struct {
    std::string arguments;
    int status;
    std::string out;  // for a success: a line the output holds
    std::string err;
  } cases[] = {
      {"user show dsRecordsAll", 1, "", "ostrelctl: no user named dsRecordsAll\n"},
      {"user check-password dsRecordsAll --password-stdin", 1, "", "ostrelctl: no user named dsRecordsAll\n"},
      {"group show dsRecordsAll", 1, "", "ostrelctl: no group named dsRecordsAll\n"},
      {"group add-member root dsRecordsAll" + auth, 1, "", "ostrelctl: no user named dsRecordsAll\n"},
      {"group remove-member users dsRecordsAll" + auth, 1, "", "ostrelctl: no user named dsRecordsAll\n"},
      {"group add-member dsRecordsAll bob" + auth, 1, "", "ostrelctl: no group named dsRecordsAll\n"},
      {"group create dsRecordsAll" + auth, 1, "", "ostrelctl: a group cannot be named dsRecordsAll\n"},
      // Another letter case names the same record, shown under its stored name.
      {"user show BOB", 0, "name           bob\n", ""},
      {"group add-member ROOT Bob" + auth, 0, "added Bob to ROOT\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // All cases get the administrator's password, so a refusal cannot be put down to a failed
    // authentication. Commands that do not ask for one leave the input unread.
    const ToolRun run = ostrelctl(dir, root + c.arguments, password);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // An empty expectation means that nothing may be printed; otherwise it is enough that the
    // output contains the line.
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
  }
  const auto members = [](const char* name) {
    std::vector<std::string> names;
    const auto group = Group::findGroupByName(name);
    // A missing group gives a marker text in place of a member list, so the comparison fails with
    // a readable message and no null pointer is used.
    if (!group) return std::vector<std::string>{"<no group " + std::string(name) + ">"};
    for (const Value& value : group->arrayOfMemberNames()) names.push_back(*value.stringValue());
    return names;
  };
  // Debian's root group has no members: Bob is its only one, under his stored name.
  EXPECT_EQ(members("root"), (std::vector<std::string>{"bob"}));
  // Both members are still there, so the refused remove-member on this group did not take out
  // whichever user is listed first.
  EXPECT_EQ(members("users"), (std::vector<std::string>{"ada", "bob"}));
  EXPECT_EQ(Group::allLocalGroups().size(), groupsBefore);
  EXPECT_EQ(accountFileIDs(machine, "/etc/group").size(), groupsBefore) << "no group was made";
}

}  // namespace
}  // namespace ostrel
