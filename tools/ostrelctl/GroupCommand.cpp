// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl group list | show NAME | add-member GROUP USER | remove-member GROUP USER | create NAME
// [--gid N [--non-unique]]: the groups of the machine's local directory, through the Group model
// object. Writes authenticate first (an administrator's password, or a root process as root).

#include <climits>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/accounts/AccountNameRules.h"
#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "tools/ostrelctl/AccountNames.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

using ostrel::Group;

// Turns a parsed `group` command line into directory reads and writes. addGroupCommand binds the
// options to shared storage, and the chosen subcommand's lambda passes them to list, show,
// changeMember or create, whose int result goes back to the caller. The reading paths take a
// Group's arrays through textsOf, which keeps the string entries and drops others, then print JSON
// or text. The writing paths look up and check their arguments first, open an AdminSession next
// and change the directory last, with the session object in scope until they return.
std::vector<std::string> textsOf(const ostrel::Array& array) {
  std::vector<std::string> texts;
  for (const ostrel::Value& value : array) {
    if (const std::string* text = value.stringValue()) texts.push_back(*text);
  }
  return texts;
}

// The names of the nested groups, by their UUIDs; a UUID that names no group is shown as it is.
std::vector<std::string> nestedNames(Group& group) {
  std::vector<std::string> names;
  for (const std::string& uuid : textsOf(group.arrayOfNestedGUIDs())) {
    // A failed lookup still adds an entry, so the result has one entry for each UUID string, in
    // the same order, and may mix names with UUIDs.
    const auto nested = Group::findGroupByGUID(uuid);
    names.push_back(nested ? nested->name() : uuid);
  }
  return names;
}

// The separator goes in front of each text once `out` has content, so "ada" and "bob" with ","
// give "ada,bob". An empty list gives "-", which keeps table cells and fields from being blank;
// JSON output doesn't pass through here.
std::string joined(const std::vector<std::string>& texts, const char* separator) {
  if (texts.empty()) return "-";
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : separator) + text;
  return out;
}

// A missing attribute becomes JSON null, which stays distinct from an empty string; the text
// output shows "-" for a missing one instead.
Json orNull(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// One group's JSON object: the same keys for list, show and create, in this order.
Json groupJson(Group& group) {
  // The name and UUID lists are read and filtered separately, so nothing here promises that equal
  // positions mean the same account. A group without members gives empty arrays, not null.
  return Json{{"groupName", group.name()},
              {"gid", group.gid()},
              {"uuid", orNull(group.generatedUID())},
              {"realName", orNull(group.realName())},
              {"members", textsOf(group.arrayOfMemberNames())},
              {"memberUUIDs", textsOf(group.arrayOfMemberGUIDs())},
              {"nestedGroups", nestedNames(group)}};
}

int list(const OutputOptions& output) {
  const auto groups = Group::allLocalGroups();
  if (output.jsonMode() != JsonMode::Off) {
    // Created explicitly as an array so that the output is still a list when there are no groups.
    Json list = Json::array();
    for (const auto& group : groups) list.push_back(groupJson(*group));
    printJson(list, output.jsonMode());
    return kExitSuccess;
  }
  Table table({"GROUP", "GID", "REAL NAME", "MEMBERS"});
  for (const auto& group : groups) {
    table.addRow({group->name(), std::to_string(group->gid()), group->realName().value_or("-"),
                  joined(textsOf(group->arrayOfMemberNames()), ",")});
  }
  table.print(output);
  return kExitSuccess;
}

// The text counterpart of groupJson: a field added to one has to be added to the other by hand,
// since they share only the helpers.
void printGroup(Group& group) {
  printFields({
      {"name", group.name()},
      {"gid", std::to_string(group.gid())},
      {"real name", group.realName().value_or("-")},
      {"uuid", group.generatedUID().value_or("-")},
      {"members", joined(textsOf(group.arrayOfMemberNames()), ", ")},
      {"member uuids", joined(textsOf(group.arrayOfMemberGUIDs()), ", ")},
      {"nested", joined(nestedNames(group), ", ")},
  });
}

int show(const std::string& name, const OutputOptions& output) {
  const auto group = findNamedGroup(name);
  if (!group) return fail("no group named " + escapeForTerminal(name));
  if (output.jsonMode() != JsonMode::Off) {
    printJson(groupJson(*group), output.jsonMode());
  } else {
    printGroup(*group);
  }
  return kExitSuccess;
}

// Both names are resolved before the session is opened, so a mistyped one fails without
// authentication. The membership tests come after it, so a call that changes nothing still has to
// authenticate.
int changeMember(bool add, const std::string& groupName, const std::string& userName, const AuthOptions& auth) {
  const auto group = findNamedGroup(groupName);
  if (!group) return fail("no group named " + escapeForTerminal(groupName));
  const auto user = findNamedUser(userName);
  if (!user) return fail("no user named " + escapeForTerminal(userName));
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  // Asking for a state that already holds counts as success, for adding and removing alike, so a
  // script can repeat the command.
  if (add && group->hasMember(user)) {
    std::cout << userName << " is already a member of " << groupName << '\n';
    return kExitSuccess;
  }
  if (!add && !group->hasMember(user)) {
    std::cout << userName << " is not a member of " << groupName << '\n';
    return kExitSuccess;
  }
  if (!(add ? group->addMember(user) : group->removeMember(user))) {
    return fail("the directory refused to change the members of " + groupName);
  }
  std::cout << (add ? "added " : "removed ") << userName << (add ? " to " : " from ") << groupName << '\n';
  return kExitSuccess;
}

struct CreateOptions {
  std::string name;
  // Kept as the text that was typed: create parses it and words the error, and an absent option
  // stays distinct from any number, 0 included.
  std::optional<std::string> gid;
  bool nonUnique = false;
  AuthOptions auth;
  OutputOptions output;
};

int create(const CreateOptions& options) {
  const std::string& name = options.name;
  // Everything that can be refused is refused before the password is asked for.
  if (const auto problem = ostrel::accountNameProblem(name)) {
    // The problem text is a phrase that completes the sentence after "it".
    return fail(quotedForTerminal(name) + " cannot be a group name: it " + *problem);
  }
  if (!isSingleRecordName(name)) return fail("a group cannot be named " + escapeForTerminal(name));
  std::optional<std::int32_t> gid;
  if (options.gid) {
    std::string problem;
    const auto id = ostrel::parseAccountID(*options.gid, &problem);
    if (!id) return fail("--gid " + quotedForTerminal(*options.gid) + " is no group ID: it " + problem);
    // The directory's groups carry signed 32-bit IDs.
    if (*id > static_cast<std::uint32_t>(INT32_MAX)) {
      return fail("--gid " + *options.gid + " is above " + std::to_string(INT32_MAX) +
                  ", the highest group ID the directory keeps");
    }
    gid = static_cast<std::int32_t>(*id);
  } else if (options.nonUnique) {
    return fail("--non-unique goes with --gid: a group ID picked here is always free");
  }
  if (Group::findGroupByName(name)) return fail("a group named " + escapeForTerminal(name) + " already exists");
  if (gid && !options.nonUnique) {
    // The record found is the group that holds the ID, although the variable is called `user`.
    // With --non-unique the lookup is skipped.
    if (const auto user = Group::findGroupByID(static_cast<std::uint32_t>(*gid))) {
      return fail("the group ID " + std::to_string(*gid) + " is already used by the group " + user->name() +
                  " (--non-unique shares it)");
    }
  }
  std::string error;
  const auto session = AdminSession::open(options.auth, &error);
  if (!session) return fail(error);
  if (!gid) {
    // Picked only once the session is open. A result of 0 means that no ID is left; an explicit
    // --gid 0 doesn't reach this test because `gid` already has a value.
    gid = Group::nextFreeGroupID();
    if (*gid == 0) return fail("no free group ID is left");
  }
  const auto group = Group::createGroupWithName_gid_inNode(name, *gid, nullptr);
  if (!group) return fail("the directory refused to create the group " + escapeForTerminal(name));
  if (options.output.jsonMode() != JsonMode::Off) {
    printJson(groupJson(*group), options.output.jsonMode());
  } else {
    std::cout << "created the group " << name << " with gid " << *gid << '\n';
  }
  return kExitSuccess;
}

}  // namespace

// Only registers the subcommands; their lambdas do the work later, after parsing.
void addGroupCommand(CommandLine& line) {
  CLI::App* group = line.addGroup(line.program(), "group", "list, show and change the local groups");
  {
    // The options write into this object during parsing, after this block has ended. The lambda's
    // copy of the shared pointer keeps it alive until then, and the other subcommands follow the
    // same pattern.
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*group, "list", "list the local groups", [output] { return list(*output); });
    addJsonOption(*command, *output);
    addLegendOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command =
        line.addCommand(*group, "show", "show one group", [name, output] { return show(*name, *output); });
    command->add_option("NAME", *name, "the group's name")->required()->type_name("");
    addJsonOption(*command, *output);
  }
  // Each pass makes its own storage and captures `add` by value, so the two subcommands share code
  // but no state.
  for (const bool add : {true, false}) {
    auto groupName = std::make_shared<std::string>();
    auto userName = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command =
        line.addCommand(*group, add ? "add-member" : "remove-member",
                        add ? "add a user to a group's members" : "remove a user from a group's members",
                        [add, groupName, userName, auth] { return changeMember(add, *groupName, *userName, *auth); });
    command->add_option("GROUP", *groupName, "the group")->required()->type_name("");
    command->add_option("USER", *userName, "the user's short name")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto options = std::make_shared<CreateOptions>();
    CLI::App* command =
        line.addCommand(*group, "create", "create a local group", [options] { return create(*options); });
    command->add_option("NAME", options->name, "the new group's name")->required()->type_name("");
    // A callback rather than a bound variable: the optional is filled only when --gid is given,
    // which is what create tests.
    command
        ->add_option_function<std::string>(
            "--gid", [options](const std::string& gid) { options->gid = gid; },
            "its group ID (default: the next free one from 501)")
        ->type_name("N");
    command->add_flag("-o,--non-unique", options->nonUnique, "allow a group ID that another group already has");
    addAuthOptions(*command, options->auth);
    addJsonOption(*command, options->output);
  }
}

}  // namespace ostrelctl
