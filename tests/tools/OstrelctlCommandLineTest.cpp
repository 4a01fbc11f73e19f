// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl's command line as a whole: help for every command that runs nothing, usage errors
// with the nearest command, --flag=value beside --flag value, names and IDs refused by the
// account files' rules before any write, JSON by one schema per kind of object, aligned tables.

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <wchar.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "ostrel/accounts/Group.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/directory/DSRecord.h"
#include "ostrel/platform/RecordDictionary.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

using test::runOstrelctl;
using Json = nlohmann::ordered_json;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The command names listed under "Commands:" in a help page.
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream lines(help);
  std::string line;
  bool inCommands = false;
  while (std::getline(lines, line)) {
    if (line == "Commands:") {
      inCommands = true;
    } else if (inCommands && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (inCommands && !line.starts_with("  ")) {
      inCommands = false;
    }
  }
  return names;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Every help form of every command and subcommand (found by walking the help pages from the
// program's own) prints that command's help on standard output and does nothing else: the machine
// named by --root and by OSTREL_ROOT is never even made.
TEST(OstrelctlCommandLineTest, EveryCommandHasHelpThatTouchesNothing) {
  test::TempDir dir;
  const std::string root = dir.file("not-made");
  const std::string environmentRoot = dir.file("not-made-either");
  std::vector<std::vector<std::string>> paths{{}};
  std::set<std::string> seen;
  for (std::size_t at = 0; at < paths.size(); ++at) {
    const std::vector<std::string> path = paths[at];
    seen.insert(joined(path));
    std::vector<std::vector<std::string>> forms;
    for (const char* flag : {"--help", "-h"}) {
      std::vector<std::string> form{"--root", root};
      form.insert(form.end(), path.begin(), path.end());
      form.push_back(flag);
      forms.push_back(form);
    }
    std::vector<std::string> viaHelp{"help"};
    viaHelp.insert(viaHelp.end(), path.begin(), path.end());
    forms.push_back(viaHelp);
    std::string firstPage;
    for (const auto& form : forms) {
      SCOPED_TRACE(joined(form));
      const test::OstrelctlResult run = runOstrelctl(form, std::nullopt, {{"OSTREL_ROOT", environmentRoot}});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.out.find("Usage: " + joined([&] {
                               std::vector<std::string> words{"ostrelctl"};
                               words.insert(words.end(), path.begin(), path.end());
                               return words;
                             }())),
                std::string::npos)
          << run.out;
      if (firstPage.empty()) {
        firstPage = run.out;
      } else {
        EXPECT_EQ(run.out, firstPage) << "every form gives the same page";
      }
    }
    for (const std::string& name : listedCommands(firstPage)) {
      if (path.empty() && name == "help") continue;
      std::vector<std::string> next = path;
      next.push_back(name);
      paths.push_back(next);
    }
  }
  EXPECT_FALSE(exists(root));
  EXPECT_FALSE(exists(environmentRoot));
  for (const char* command : {"machine init",      "dir nodes",
                              "dir list",          "dir read",
                              "dir search",        "dir passwd-check",
                              "plist lint",        "plist print",
                              "plist convert",     "du",
                              "romanize",          "auth",
                              "hostconfig get",    "hostconfig set",
                              "hostconfig remove", "user list",
                              "user show",         "user check-password",
                              "group list",        "group show",
                              "group add-member",  "group remove-member",
                              "group create"}) {
    EXPECT_TRUE(seen.contains(command)) << command << " is not listed in the help";
  }
}

// The exit status and the first line of what the tool prints, for command lines of every kind.
// Usage errors exit with 2 and say where; failures exit with 1; names and IDs the account files
// refuse are refused before anything is written, with the rule they break.
TEST(OstrelctlCommandLineTest, CommandLinesGiveTheirStatusAndFirstLine) {
  test::PrivateBus bus;
  test::SeededMachine machine;
  test::TempDir dir;
  const std::string password = std::string(test::SeededMachine::kAdminPassword) + "\n";
  const auto groupNames = [] {
    std::set<std::string> names;
    for (const auto& group : Group::allLocalGroups()) names.insert(group->name());
    return names;
  };
  // A fresh machine's groups (Debian's, admin and lpadmin), with "users" standing for staff.
  std::set<std::string> expectedNames = groupNames();
  for (const char* name : {"admin", "lpadmin", "root", "users"}) EXPECT_TRUE(expectedNames.contains(name)) << name;
  const struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;  // exact, or a prefix when it ends with "..."
    bool withPassword = false;
  } cases[] = {
      {{"--version"}, 0, "ostrelctl " OSTREL_TEST_PROJECT_VERSION},
      // Typos are answered with what was meant, at every level.
      {{"usr", "list"}, 2, "ostrelctl: unknown command 'usr'; did you mean 'user'?"},
      {{"hostconfg", "get", "X"}, 2, "ostrelctl: unknown command 'hostconfg'; did you mean 'hostconfig'?"},
      {{"user", "lsit"}, 2, "ostrelctl user: unknown command 'lsit'; did you mean 'list'?"},
      {{"group", "add-membr", "a", "b"}, 2, "ostrelctl group: unknown command 'add-membr'; did you mean 'add-member'?"},
      {{"user", "list", "--jsn"}, 2, "ostrelctl user list: unknown option --jsn; did you mean '--json'?"},
      {{"group", "create", "x", "--auth-usr", "ada"},
       2,
       "ostrelctl group create: unknown option --auth-usr; did you mean '--auth-user'?"},
      {{"frobnicate"}, 2, "ostrelctl: unknown command 'frobnicate'; see 'ostrelctl --help'"},
      // Missing and extra arguments.
      {{},
       2,
       "ostrelctl: a command is needed: machine, dir, plist, du, romanize, auth, hostconfig, user, group, sharing, "
       "time, energy, host, startup or help..."},
      {{"user"},
       2,
       "ostrelctl user: a command is needed: list, show, check-password, add, delete, rename, set, passwd or "
       "admin; see 'ostrelctl user --help'"},
      {{"user", "show"}, 2, "ostrelctl user show: NAME is required; see 'ostrelctl user show --help'"},
      {{"user", "show", "ada", "bob"},
       2,
       "ostrelctl user show: unexpected argument bob; see 'ostrelctl user show --help'"},
      {{"user", "list", "extra"}, 2, "ostrelctl user list: unexpected argument extra..."},
      {{"hostconfig", "set", "TIMESYNC"}, 2, "ostrelctl hostconfig set: VALUE is required..."},
      {{"group", "create", "devs", "--gid"},
       2,
       "ostrelctl group create: --gid needs a value; see 'ostrelctl group create --help'"},
      {{"plist", "convert", "x.plist", "-o"}, 2, "ostrelctl plist convert: -o needs a value..."},
      {{"machine", "init", dir.file("m")}, 2, "ostrelctl machine init: --admin is required..."},
      {{"user", "list", "--json=yaml"}, 2, "ostrelctl user list: --json: takes pretty, short or off, not yaml..."},
      {{"--root=", "user", "list"}, 2, "ostrelctl: --root needs a value; see 'ostrelctl --help'"},
      {{"--root", "", "user", "list"}, 2, "ostrelctl: --root needs a folder; see 'ostrelctl --help'"},
      // An argument that begins with a dash and is no option is a value.
      {{"hostconfig", "get", "-NO-"}, 1, "ostrelctl: \"-NO-\" is no variable name: letters and digits only"},
      // --flag=value and --flag value alike, the program's options before or after the command.
      {{"--root=" + machine.root(), "user", "show", "ada"}, 0, "name           ada"},
      {{"user", "show", "ada", "--root", machine.root()}, 0, "name           ada"},
      {{"user", "show", "--json=short", "ada"}, 0, "{\"userName\":\"ada\"..."},
      {{"group", "create", "devs", "--gid=600", "--auth-user=ada", "--password-stdin"},
       0,
       "created the group devs with gid 600",
       true},
      {{"group", "create", "ops", "--gid", "601", "--auth-user", "ada", "--password-stdin"},
       0,
       "created the group ops with gid 601",
       true},
      {{"plist", "convert", dir.file("missing.plist"), "--output=" + dir.file("out.plist")},
       1,
       "ostrelctl: " + dir.file("missing.plist") + ": ..."},
      // Group names the account files refuse, each with its rule (the process is root: no password).
      {{"group", "create", "a b"}, 1, "ostrelctl: \"a b\" cannot be a group name: it contains a space"},
      {{"group", "create", "a\nb"}, 1, "ostrelctl: \"a\\nb\" cannot be a group name: it contains a line feed"},
      {{"group", "create", "-devs"}, 1, "ostrelctl: \"-devs\" cannot be a group name: it starts with a dash..."},
      {{"group", "create", ".."}, 1, "ostrelctl: \"..\" cannot be a group name: it is \"..\", a folder's own name"},
      {{"group", "create", "a:b"}, 1, "ostrelctl: \"a:b\" cannot be a group name: it contains a colon..."},
      {{"group", "create", "a,b"}, 1, "ostrelctl: \"a,b\" cannot be a group name: it contains a comma..."},
      {{"group", "create", std::string(33, 'g')},
       1,
       "ostrelctl: \"" + std::string(33, 'g') + "\" cannot be a group name: it is longer than 32 bytes"},
      {{"group", "create", ""}, 1, "ostrelctl: \"\" cannot be a group name: it is empty"},
      // Group IDs: a number of the files' range that no group has, unless --non-unique.
      {{"group", "create", "g1", "--gid", "abc"},
       1,
       "ostrelctl: --gid \"abc\" is no group ID: it is not a decimal number"},
      {{"group", "create", "g1", "--gid", "-1"},
       1,
       "ostrelctl: --gid \"-1\" is no group ID: it is not a decimal number"},
      {{"group", "create", "g1", "--gid=4294967295"},
       1,
       "ostrelctl: --gid \"4294967295\" is no group ID: it is above 4294967294"},
      {{"group", "create", "g1", "--gid=2147483648"}, 1, "ostrelctl: --gid 2147483648 is above 2147483647..."},
      {{"group", "create", "g1", "--gid", "100"},
       1,
       "ostrelctl: the group ID 100 is already used by the group users (--non-unique shares it)"},
      {{"group", "create", "g1", "--non-unique"}, 1, "ostrelctl: --non-unique goes with --gid..."},
      {{"group", "create", "g1", "--gid", "100", "--non-unique"}, 0, "created the group g1 with gid 100"},
      {{"group", "create", "Users"}, 1, "ostrelctl: a group named Users already exists"},
      // A first administrator's name follows the same rules, checked before the password is read.
      {{"machine", "init", dir.file("m"), "--admin", "a:b", "--password-stdin"},
       1,
       "ostrelctl: \"a:b\" cannot be a user name: it contains a colon...",
       true},
      // A password the tool may not ask for, and cannot: it has no terminal here.
      {{"user", "check-password", "ada", "--no-ask-password"},
       1,
       "ostrelctl: a password is needed, and --no-ask-password..."},
      {{"user", "check-password", "ada"}, 1, "ostrelctl: a password is needed and there is no terminal to ask on..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.arguments));
    const test::OstrelctlResult run =
        runOstrelctl(c.arguments, c.withPassword ? std::optional<std::string>(password) : std::nullopt);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.firstLine.ends_with("...")) {
      EXPECT_EQ(run.firstLine().substr(0, c.firstLine.size() - 3), c.firstLine.substr(0, c.firstLine.size() - 3));
    } else {
      EXPECT_EQ(run.firstLine(), c.firstLine);
    }
    // A message is one line on standard error; a failure prints no result.
    if (c.status != 0) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
  // The three created groups and nothing else: no refused name reached the files.
  expectedNames.insert({"devs", "g1", "ops"});
  EXPECT_EQ(groupNames(), expectedNames);
  ASSERT_NE(Group::findGroupByName("g1"), nullptr);
  EXPECT_EQ(Group::findGroupByName("g1")->gid(), 100);
  EXPECT_FALSE(exists(dir.file("m")));
}

// The keys of each kind of object, in order, and the JSON types each may have.
using Schema = std::vector<std::pair<std::string, std::vector<Json::value_t>>>;
constexpr auto kString = Json::value_t::string;
constexpr auto kNull = Json::value_t::null;
constexpr auto kNumber = Json::value_t::number_integer;
constexpr auto kUnsigned = Json::value_t::number_unsigned;
constexpr auto kBoolean = Json::value_t::boolean;
constexpr auto kArray = Json::value_t::array;
constexpr auto kObject = Json::value_t::object;

const Schema kUserSchema{{"userName", {kString}},    {"uid", {kNumber, kUnsigned}},       {"gid", {kNumber, kUnsigned}},
                         {"realName", {kString}},    {"homeDirectory", {kString, kNull}}, {"shell", {kString, kNull}},
                         {"uuid", {kString, kNull}}, {"administrator", {kBoolean}},       {"disabled", {kBoolean}},
                         {"hint", {kString, kNull}}, {"picture", {kString, kNull}},       {"shown", {kBoolean}},
                         {"local", {kBoolean}}};
const Schema kGroupSchema{{"groupName", {kString}},       {"gid", {kNumber, kUnsigned}}, {"uuid", {kString, kNull}},
                          {"realName", {kString, kNull}}, {"members", {kArray}},         {"memberUUIDs", {kArray}},
                          {"nestedGroups", {kArray}}};
const Schema kRecordSchema{{"recordName", {kString}}, {"recordType", {kString}}, {"attributes", {kObject}}};
const Schema kNodeSchema{{"nodeName", {kString}}};
const Schema kSizeSchema{
    {"path", {kString}}, {"bytes", {kNumber, kUnsigned}}, {"unreadableFolders", {kNumber, kUnsigned}}};
const Schema kRomanizedSchema{
    {"name", {kString}}, {"romanized", {kBoolean}}, {"first", {kString, kNull}}, {"second", {kString, kNull}}};
const Schema kVariableSchema{{"name", {kString}}, {"value", {kString}}};
const Schema kLintSchema{{"file", {kString}}, {"valid", {kBoolean}}, {"error", {kString, kNull}}};
const Schema kServiceSchema{{"label", {kString}},
                            {"unit", {kString, kNull}},
                            {"installed", {kBoolean}},
                            {"enabled", {kBoolean}},
                            {"supported", {kBoolean}}};

const Schema kEnergySchema{{"sources", {kArray}},
                           {"ups", {kObject, kNull}},
                           {"restartOnHang", {kObject}},
                           {"repeatingEvents", {kObject}},
                           {"linux", {kObject}}};
const Schema kProfileSchema{{"profile", {kNumber, kUnsigned}},
                            {"source", {kString}},
                            {"displaySleep", {kUnsigned, kNull}},
                            {"diskSleep", {kUnsigned, kNull}},
                            {"systemSleep", {kUnsigned, kNull}},
                            {"rating", {Json::value_t::number_float}},
                            {"active", {kBoolean}}};

void expectSchema(const Json& object, const Schema& schema) {
  ASSERT_TRUE(object.is_object()) << object.dump();
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  std::vector<std::string> expected;
  for (const auto& [key, types] : schema) expected.push_back(key);
  EXPECT_EQ(keys, expected) << object.dump();
  for (const auto& [key, types] : schema) {
    if (!object.contains(key)) continue;
    EXPECT_NE(std::find(types.begin(), types.end(), object.at(key).type()), types.end())
        << key << " in " << object.dump();
  }
}

// Every command that shows something has --json, --json=short and --json=pretty: the same value,
// on one line or indented, by one schema per kind of object.
TEST(OstrelctlCommandLineTest, JsonFormsFollowTheSchema) {
  test::SeededMachine machine;
  machine.sandbox().write("/etc/hostconfig", "TIMESYNC=-YES-\n");
  test::TempDir dir;
  const std::string plist =
      dir.write("p.plist",
                "<plist><dict><key>s</key><string>x</string><key>n</key><integer>-3</integer><key>d</key>"
                "<date>2026-12-22T09:30:00Z</date><key>b</key><data>SGVsbG8=</data><key>a</key><array><true/></array>"
                "</dict></plist>");
  dir.write("tree/file", "12345");
  const struct Case {
    std::vector<std::string> arguments;
    const Schema* schema;  // of the object, or of each element of the array
    bool array;
  } cases[] = {
      {{"user", "list"}, &kUserSchema, true},
      {{"user", "show", "ada"}, &kUserSchema, false},
      {{"group", "list"}, &kGroupSchema, true},
      {{"group", "show", "admin"}, &kGroupSchema, false},
      {{"dir", "nodes"}, &kNodeSchema, true},
      {{"dir", "list", "Users"}, &kRecordSchema, true},
      {{"dir", "read", "Users", "ada"}, &kRecordSchema, true},
      {{"dir", "search", "Groups", "GroupMembership", "ada"}, &kRecordSchema, true},
      {{"du", dir.file("tree")}, &kSizeSchema, true},
      {{"romanize", "山田太郎", "Smith"}, &kRomanizedSchema, true},
      {{"hostconfig", "get", "TIMESYNC"}, &kVariableSchema, false},
      {{"sharing", "list"}, &kServiceSchema, true},
      {{"energy", "show"}, &kEnergySchema, false},
      {{"energy", "profiles"}, &kProfileSchema, true},
      {{"plist", "lint", plist}, &kLintSchema, true},
      {{"plist", "print", plist}, nullptr, false},
  };
  for (const Case& c : cases) {
    std::optional<Json> shortForm;
    for (const char* mode : {"--json", "--json=short", "--json=pretty"}) {
      std::vector<std::string> arguments = c.arguments;
      arguments.push_back(mode);
      SCOPED_TRACE(joined(arguments));
      const test::OstrelctlResult run = runOstrelctl(arguments);
      // romanize reports "Smith" as not romanized (exit 1) and still shows it.
      EXPECT_EQ(run.status, c.arguments[0] == "romanize" ? 1 : 0) << run.err;
      const Json value = Json::parse(run.out, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << run.out;
      const bool pretty = std::string_view(mode) == "--json=pretty";
      // Not a terminal: a bare --json is the short form.
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n') == 1, !pretty) << run.out;
      if (!shortForm) {
        shortForm = value;
      } else {
        EXPECT_EQ(value, *shortForm);
      }
      if (c.schema == nullptr) continue;
      if (c.array) {
        ASSERT_TRUE(value.is_array());
        EXPECT_FALSE(value.empty());
        for (const Json& element : value) expectSchema(element, *c.schema);
      } else {
        expectSchema(value, *c.schema);
      }
    }
  }
  // A few values, to show the objects hold what the machine has.
  const Json ada = Json::parse(runOstrelctl({"user", "show", "ada", "--json"}).out);
  EXPECT_EQ(ada.at("uid"), 501);
  EXPECT_EQ(ada.at("administrator"), true);
  const Json bob = Json::parse(runOstrelctl({"user", "show", "bob", "--json"}).out);
  EXPECT_EQ(bob.at("administrator"), false);
  const Json printed = Json::parse(runOstrelctl({"plist", "print", plist, "--json"}).out);
  EXPECT_EQ(printed,
            Json::parse(R"({"s":"x","n":-3,"d":"2026-12-22T09:30:00Z","b":{"base64":"SGVsbG8="},"a":[true]})"));
  const Json romanized = Json::parse(runOstrelctl({"romanize", "山田太郎", "--json"}).out);
  EXPECT_EQ(romanized, Json::parse(R"([{"name":"山田太郎","romanized":true,"first":"Tarou","second":"Yamada"}])"));
  const Json sizes = Json::parse(runOstrelctl({"du", dir.file("tree"), "--json"}).out);
  EXPECT_EQ(sizes.at(0).at("bytes"), 5);
  // A value that is not text comes as base64.
  const auto record =
      DSRecord::initWithRecordName_type_node("blob", "dsRecTypeStandard:Groups", DSNode::openDefaultLocalNode());
  ASSERT_TRUE(
      record->createRecordWithAttributes(Dictionary{{"dsAttrTypeStandard:Comment", Value(Data{0xff, 0x00, 0x01})}}));
  const Json blob = Json::parse(runOstrelctl({"dir", "read", "Groups", "blob", "--json"}).out);
  EXPECT_EQ(blob.at(0).at("attributes").at("dsAttrTypeStandard:Comment"), Json::parse(R"([{"base64":"/wAB"}])"));
}

// The terminal columns a UTF-8 text takes, by the C library's own tables.
std::size_t columns(const std::string& text) {
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const locale_t previous = ::uselocale(utf8);
  std::wstring wide(text.size() + 1, L'\0');
  const std::size_t length = std::mbstowcs(wide.data(), text.c_str(), wide.size());
  const int width = length == static_cast<std::size_t>(-1) ? -1 : ::wcswidth(wide.c_str(), length);
  ::uselocale(previous);
  ::freelocale(utf8);
  return width < 0 ? text.size() : static_cast<std::size_t>(width);
}

// The lines of a run's standard output.
std::vector<std::string> outputLines(const test::OstrelctlResult& run) {
  std::vector<std::string> lines;
  std::istringstream text(run.out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// A table keeps one line per row and its columns aligned on the terminal, whatever the values hold:
// wide characters in names and real names, combining marks, a tab, an escape character, and a line
// feed in a value the record store keeps (a group's real name; the account files hold none).
TEST(OstrelctlCommandLineTest, TablesStayAlignedWithWideCharactersAndLineFeeds) {
  test::SeededMachine machine;
  const auto node = DSNode::openDefaultLocalNode();
  const test::OstrelctlResult usersBefore = runOstrelctl({"user", "list", "--no-legend"});
  const test::OstrelctlResult groupsBefore = runOstrelctl({"group", "list", "--no-legend"});
  ASSERT_EQ(usersBefore.status, 0) << usersBefore.err;
  ASSERT_EQ(groupsBefore.status, 0) << groupsBefore.err;
  const struct {
    std::string name;
    const char* uid;
    std::string realName;
  } accounts[] = {
      {"tokyo", "510", "東京 太郎"},
      {"東京", "511", "tab\there"},         // wide characters in the name itself
      {"accent", "512", "e\u0301e\u0301"},  // two letters with combining acute accents
      {"escape", "513", "\x1b[31mred"},
  };
  for (const auto& account : accounts) {
    const auto record = DSRecord::initWithRecordName_type_node(account.name.c_str(), "dsRecTypeStandard:Users", node);
    ASSERT_TRUE(record->createRecordWithAttributes(
        Dictionary{{"dsAttrTypeStandard:UniqueID", Value(account.uid)},
                   {"dsAttrTypeStandard:PrimaryGroupID", Value("100")},
                   {"dsAttrTypeStandard:RealName", Value(account.realName)},
                   {"dsAttrTypeStandard:NFSHomeDirectory", Value("/home/" + account.name)}}));
  }
  const auto group = DSRecord::initWithRecordName_type_node("lines", "dsRecTypeStandard:Groups", node);
  ASSERT_TRUE(group->createRecordWithAttributes(Dictionary{{"dsAttrTypeStandard:PrimaryGroupID", Value("600")},
                                                           {"dsAttrTypeStandard:RealName", Value("first\nsecond")},
                                                           {"dsAttrTypeStandard:GroupMembership", Value("ada")}}));
  const struct {
    std::vector<std::string> arguments;
    std::size_t added;         // rows beyond those of the seeded machine
    const char* lastHeader;    // the last column, whose start every row shares
    std::string escaped;       // a value as the table shows it
    const char* lastColumnOf;  // how a row's last column starts; nullptr: after its last space
  } tables[] = {
      {{"user", "list"}, 4, "HOME", "tab\\there", "/"},
      {{"group", "list"}, 1, "MEMBERS", "first\\nsecond", nullptr},
  };
  for (const auto& table : tables) {
    const std::size_t before = outputLines(table.arguments[0] == "user" ? usersBefore : groupsBefore).size();
    for (const bool legend : {true, false}) {
      std::vector<std::string> arguments = table.arguments;
      if (!legend) arguments.push_back("--no-legend");
      SCOPED_TRACE(joined(arguments));
      const test::OstrelctlResult run = runOstrelctl(arguments);
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<std::string> lines = outputLines(run);
      ASSERT_EQ(lines.size(), before + table.added + (legend ? 1 : 0)) << run.out;
      EXPECT_EQ(lines[0].starts_with(table.arguments[0] == "user" ? "USER " : "GROUP "), legend);
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no escape reaches the terminal";
      EXPECT_EQ(run.out.find('\t'), std::string::npos) << "no tab reaches the terminal";
      EXPECT_NE(run.out.find(table.escaped), std::string::npos) << run.out;
      // Every row's last column (or its header) starts at the same terminal column. The groups
      // table's last column (members, or "-") holds no space: it starts after a row's last one.
      std::set<std::size_t> lastColumns;
      for (const std::string& line : lines) {
        const bool header = legend && &line == &lines[0];
        const std::size_t at = header               ? line.find(table.lastHeader)
                               : table.lastColumnOf ? line.find(table.lastColumnOf)
                                                    : line.find_last_of(' ') + 1;
        ASSERT_NE(at, std::string::npos) << line;
        lastColumns.insert(columns(line.substr(0, at)));
      }
      EXPECT_EQ(lastColumns.size(), 1u) << run.out;
    }
  }
}

// A real name the account files cannot hold (a line feed, a comma, ':' or '=', as chfn refuses
// them) is refused when it is written, whole, and the account keeps its name; the refusal says why.
TEST(OstrelctlCommandLineTest, ARealNameTheAccountFilesCannotHoldIsRefused) {
  test::SeededMachine machine;
  const auto node = DSNode::openDefaultLocalNode();
  const std::string passwd = machine.path("/etc/passwd");
  const auto text = [&] {
    std::ifstream in(passwd);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = text();
  const struct {
    std::string realName;
    std::string why;
  } cases[] = {
      {"first\nsecond", "the text holds a line feed"},
      {"Bob, Room 4", "the text holds ','"},
      {"a:b", "the text holds ':'"},
      {"x=y", "the text holds '='"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.realName));
    // A whole account, and an account still being made (no IDs yet): both refuse the value.
    for (const bool pending : {false, true}) {
      SCOPED_TRACE(pending ? "being made" : "an account");
      const std::string name = pending ? "newcomer" : test::SeededMachine::kUserName;
      const auto record = DSRecord::initWithRecordName_type_node(name.c_str(), "dsRecTypeStandard:Users", node);
      if (pending) {
        ASSERT_TRUE(record->createRecord());
      }
      LogCapture log;
      ASSERT_TRUE(record->open());
      if (pending) {
        EXPECT_FALSE(record->addAttribute_value("dsAttrTypeStandard:RealName", Value(c.realName)));
      } else {
        // In place of the first value, the one the account file holds.
        const auto entries = record->attributeForType_fullInfo("dsAttrTypeStandard:RealName", true);
        ASSERT_TRUE(entries && !entries->empty());
        const auto valueID = platform::valueIDOfEntry((*entries)[0]);
        ASSERT_TRUE(valueID);
        EXPECT_FALSE(
            record->setValue_withValueID_forAttributeType(Value(c.realName), *valueID, "dsAttrTypeStandard:RealName"));
      }
      record->close();
      const std::vector<std::string> lines = log.lines();
      EXPECT_NE(
          std::find_if(lines.begin(), lines.end(),
                       [&](const std::string& line) {
                         return line.starts_with("### Error:refused the RealName of " + name + ": " + c.why + " ");
                       }),
          lines.end())
          << testing::PrintToString(lines);
      const test::OstrelctlResult shown = runOstrelctl({"user", "show", name, "--json"});
      ASSERT_EQ(shown.status, 0) << shown.err;
      const Json user = Json::parse(shown.out);
      EXPECT_EQ(user.at("realName"), pending ? "" : "Bob User") << shown.out;
      if (pending) {
        ASSERT_TRUE(record->open());
        EXPECT_TRUE(record->deleteRecord());
      }
    }
  }
  EXPECT_EQ(text(), before);
}

// The suite runs as root: a root process writes with the root authorization, without any
// password and without --auth-user. An ordinary user without --auth-user is refused, and nothing
// is written.
TEST(OstrelctlCommandLineTest, RootWritesWithoutAPassword) {
  test::PrivateBus bus;
  test::SeededMachine machine;
  machine.sandbox().write("/etc/hostconfig", "TIMESYNC=-YES-\n");
  const auto hostconfig = [&] {
    std::ostringstream text;
    text << std::ifstream(machine.path("/etc/hostconfig")).rdbuf();
    return text.str();
  };
  const struct {
    std::vector<std::string> arguments;
    std::string out;
  } writes[] = {
      {{"auth"}, "authenticated as root: ..."},
      {{"hostconfig", "set", "TIMESYNC", "-NO-"}, "TIMESYNC=-NO-\n"},
      {{"group", "create", "devs", "--gid", "700"}, "created the group devs with gid 700\n"},
      {{"group", "add-member", "devs", "bob"}, "added bob to devs\n"},
  };
  for (const auto& write : writes) {
    std::vector<std::string> arguments = write.arguments;
    arguments.push_back("--no-ask-password");
    SCOPED_TRACE(joined(arguments));
    const test::OstrelctlResult run = runOstrelctl(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (write.out.ends_with("...")) {
      EXPECT_EQ(run.out.rfind(write.out.substr(0, write.out.size() - 3), 0), 0u) << run.out;
    } else {
      EXPECT_EQ(run.out, write.out);
    }
  }
  EXPECT_EQ(hostconfig(), "TIMESYNC=-NO-\n");
  const auto devs = Group::findGroupByName("devs");
  ASSERT_NE(devs, nullptr);
  EXPECT_EQ(devs->gid(), 700);
  EXPECT_EQ(devs->arrayOfMemberNames(), (Array{Value("bob")}));

  ASSERT_TRUE(test::giveToNobody(machine.root()));
  const test::UnprivilegedRun refused = test::runUnprivileged([] {
    const test::OstrelctlResult run = runOstrelctl({"hostconfig", "set", "TIMESYNC", "-YES-", "--no-ask-password"});
    const std::string expected =
        "ostrelctl: this command changes the machine: give --auth-user NAME (an administrator), or run it as root\n";
    if (run.status != 1 || run.out != "" || run.err != expected) {
      return "status " + std::to_string(run.status) + ", out [" + run.out + "], err [" + run.err + "]";
    }
    return std::string();
  });
  EXPECT_EQ(refused.problems(), "");
  EXPECT_EQ(hostconfig(), "TIMESYNC=-NO-\n");
}

// The real root is a machine already: machine init never asks for a folder there and never
// writes to it. It explains that for a bare command line and fails when "/" is asked for by name.
// A folder becomes a whole machine: the account files, the administrators' drop-ins, and the
// first administrator.
TEST(OstrelctlCommandLineTest, MachineInitMakesWholeMachinesAndLeavesTheRealRootAlone) {
  test::PrivateBus bus;
  test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> realMachine{{"OSTREL_ROOT", ""}};
  const std::string accountsBefore = readWholeFile("/etc/passwd").value_or("");
  const std::string explanation = "/ is this machine and needs no init; machine init DIR makes a new machine in DIR";
  const test::OstrelctlResult bare = runOstrelctl({"machine", "init", "--admin", "ann"}, std::nullopt, realMachine);
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, explanation + "\n");
  EXPECT_EQ(bare.err, "");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"machine", "init", "/", "--admin", "ann"},
        std::vector<std::string>{"machine", "init", "//tmp/..", "--admin", "ann"},
        std::vector<std::string>{"--root", "/", "machine", "init", "--admin", "ann"}}) {
    SCOPED_TRACE(joined(arguments));
    const test::OstrelctlResult named = runOstrelctl(arguments, std::string("pw\n"), realMachine);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "");
    EXPECT_EQ(named.err, "ostrelctl: " + explanation + "\n");
  }
  EXPECT_EQ(readWholeFile("/etc/passwd").value_or(""), accountsBefore);

  const std::string root = dir.file("m");
  const test::OstrelctlResult made = runOstrelctl({"machine", "init", root, "--admin", "ann", "--password-stdin"},
                                                  std::string("correct horse\n"), realMachine);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "made an embedded machine in " + root + " with the administrator ann\n");
  for (const char* file :
       {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/login.defs", "/etc/skel/.profile",
        "/etc/sudoers.d/ostrel-admin", "/usr/share/polkit-1/rules.d/49-ostrel-admin.rules", "/etc/ostrel/hostconfig"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root + file)) << file;
  }
  const test::OstrelctlResult ann =
      runOstrelctl({"--root", root, "user", "show", "ann", "--json=short"}, std::nullopt, realMachine);
  ASSERT_EQ(ann.status, 0) << ann.err;
  EXPECT_TRUE(Json::parse(ann.out).at("administrator").get<bool>()) << ann.out;
  // The first ordinary account of a Debian machine, as its installer makes it.
  EXPECT_EQ(Json::parse(ann.out).at("uid").get<int>(), 1000) << ann.out;
  const test::OstrelctlResult again =
      runOstrelctl({"machine", "init", root, "--admin", "bob", "--password-stdin"}, std::string("pw\n"), realMachine);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "ostrelctl: " + root + " already holds a machine\n");
}

}  // namespace
}  // namespace ostrel
