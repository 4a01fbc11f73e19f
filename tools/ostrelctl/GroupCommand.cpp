// ostrelctl group list [--json] | show NAME [--json] | add-member GROUP USER | remove-member GROUP
// USER | create NAME [--gid N]: the groups of the machine's local directory, through the Group
// model object. Writes take --auth-user NAME [--password-stdin] and are made only after that
// administrator's password has checked.

#include <climits>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "tools/ostrelctl/AccountNames.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Json.h"

namespace ostrelctl {

namespace {

using ostrel::Group;

int run(std::span<const std::string> args);

// Authenticates as the administrator for the writes that follow: the helper tool is connected
// and the default local node authenticated while the returned session lives; nullptr (with a
// message) on failure. The password is never echoed, logged or kept.
std::unique_ptr<AdminSession> authenticateForWrites(const std::string& userName, bool passwordFromStdin) {
  std::string error;
  auto session = AdminSession::open(AuthOptions{.user = userName, .passwordFromStdin = passwordFromStdin}, &error);
  if (!session) fail(error);
  return session;
}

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
    const auto nested = Group::findGroupByGUID(uuid);
    names.push_back(nested ? nested->name() : uuid);
  }
  return names;
}

std::string joined(const std::vector<std::string>& texts) {
  if (texts.empty()) return "-";
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

int list(bool json) {
  const auto groups = Group::allLocalGroups();
  if (json) {
    std::vector<std::string> objects;
    for (const auto& group : groups) {
      JsonObject object;
      object.add("name", group->name())
          .add("gid", std::int64_t{group->gid()})
          .add("realName", group->realName())
          .add("generatedUID", group->generatedUID());
      objects.push_back(object.text());
    }
    std::cout << jsonArray(objects) << '\n';
    return 0;
  }
  std::cout << std::left << std::setw(20) << "NAME" << ' ' << std::setw(11) << "GID" << ' ' << "REAL NAME\n";
  for (const auto& group : groups) {
    std::cout << std::setw(20) << group->name() << ' ' << std::setw(11) << group->gid() << ' '
              << group->realName().value_or("-") << '\n';
  }
  return 0;
}

int show(const std::string& name, bool json) {
  const auto group = findNamedGroup(name);
  if (!group) return fail("no group named " + name);
  const std::vector<std::string> members = textsOf(group->arrayOfMemberNames());
  const std::vector<std::string> memberUUIDs = textsOf(group->arrayOfMemberGUIDs());
  const std::vector<std::string> nested = nestedNames(*group);
  if (json) {
    JsonObject object;
    object.add("name", group->name())
        .add("gid", std::int64_t{group->gid()})
        .add("realName", group->realName())
        .add("generatedUID", group->generatedUID())
        .addRaw("members", jsonStringArray(members))
        .addRaw("memberUUIDs", jsonStringArray(memberUUIDs))
        .addRaw("nestedGroups", jsonStringArray(nested));
    std::cout << object.text() << '\n';
    return 0;
  }
  const auto line = [](std::string_view label, const std::string& value) {
    std::cout << std::left << std::setw(14) << label << value << '\n';
  };
  line("name", group->name());
  line("gid", std::to_string(group->gid()));
  line("real name", group->realName().value_or("-"));
  line("uuid", group->generatedUID().value_or("-"));
  line("members", joined(members));
  line("member uuids", joined(memberUUIDs));
  line("nested", joined(nested));
  return 0;
}

// The options of a write: who authenticates, and how the password comes.
struct WriteOptions {
  std::optional<std::string> authUser;
  bool passwordFromStdin = false;
  std::optional<std::string> gid;
  std::vector<std::string> positional;
};

std::optional<WriteOptions> parseWriteOptions(std::span<const std::string> args, bool takesGid) {
  WriteOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--auth-user" && i + 1 < args.size()) {
      options.authUser = args[++i];
    } else if (args[i] == "--password-stdin") {
      options.passwordFromStdin = true;
    } else if (takesGid && args[i] == "--gid" && i + 1 < args.size()) {
      options.gid = args[++i];
    } else if (args[i].starts_with("--")) {
      return std::nullopt;
    } else {
      options.positional.push_back(args[i]);
    }
  }
  return options;
}

// A group ID given on the command line: decimal digits, 1 to 2147483647.
std::optional<std::int32_t> parseGroupID(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > INT_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

int changeMember(bool add, const WriteOptions& options) {
  const std::string& groupName = options.positional[0];
  const std::string& userName = options.positional[1];
  const auto group = findNamedGroup(groupName);
  if (!group) return fail("no group named " + groupName);
  const auto user = findNamedUser(userName);
  if (!user) return fail("no user named " + userName);
  const auto session = authenticateForWrites(*options.authUser, options.passwordFromStdin);
  if (!session) return 1;
  if (add && group->hasMember(user)) {
    std::cout << userName << " is already a member of " << groupName << '\n';
    return 0;
  }
  if (!add && !group->hasMember(user)) {
    std::cout << userName << " is not a member of " << groupName << '\n';
    return 0;
  }
  if (!(add ? group->addMember(user) : group->removeMember(user))) {
    return fail("the directory refused to change the members of " + groupName);
  }
  std::cout << (add ? "added " : "removed ") << userName << (add ? " to " : " from ") << groupName << '\n';
  return 0;
}

int create(const WriteOptions& options) {
  const std::string& name = options.positional[0];
  std::optional<std::int32_t> gid;
  if (options.gid) {
    gid = parseGroupID(*options.gid);
    if (!gid) return fail("--gid takes a group ID from 1 to 2147483647, not " + *options.gid);
  }
  if (!isSingleRecordName(name)) return fail("a group cannot be named " + name);
  if (Group::findGroupByName(name)) return fail("a group named " + name + " already exists");
  const auto session = authenticateForWrites(*options.authUser, options.passwordFromStdin);
  if (!session) return 1;
  if (!gid) {
    gid = Group::nextFreeGroupID();
    if (*gid == 0) return fail("no free group ID is left");
  }
  const auto group = Group::createGroupWithName_gid_inNode(name, *gid, nullptr);
  if (!group) return fail("the directory refused to create the group " + name);
  std::cout << "created the group " << name << " with gid " << *gid << '\n';
  return 0;
}

}  // namespace

extern const Command kGroupCommand{
    "group",
    "list [--json] | show NAME [--json] | add-member GROUP USER | remove-member GROUP USER | create NAME [--gid N]; "
    "writes: --auth-user NAME [--password-stdin]",
    "list, show and change the local groups", run};

namespace {

int run(std::span<const std::string> args) {
  if (args.empty()) return usage(kGroupCommand);
  const std::string& what = args[0];
  const bool json = args.size() >= 2 && args.back() == "--json";
  if (what == "list" && (args.size() == 1 || (args.size() == 2 && json))) return list(json);
  if (what == "show" && (args.size() == 2 || (args.size() == 3 && json)) && args[1] != "--json") {
    return show(args[1], json);
  }
  const bool member = what == "add-member" || what == "remove-member";
  if (!member && what != "create") return usage(kGroupCommand);
  const auto options = parseWriteOptions(args.subspan(1), what == "create");
  if (!options || options->positional.size() != (member ? 2u : 1u)) return usage(kGroupCommand);
  if (!options->authUser) return fail("group " + what + " changes the directory: give --auth-user NAME");
  return member ? changeMember(what == "add-member", *options) : create(*options);
}

}  // namespace
}  // namespace ostrelctl
