// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl user list | show NAME | check-password NAME: the accounts of the machine's local
// directory, through the User model object.

#include <string.h>

#include <iostream>
#include <memory>
#include <optional>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/platform/DirectoryConstants.h"
#include "tools/ostrelctl/AccountNames.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"
#include "tools/ostrelctl/Password.h"

namespace ostrelctl {

namespace {

using ostrel::User;

// An unset value becomes JSON null, while a value that is set but empty stays "", so a reader of
// the JSON can tell them apart.
Json orNull(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The text counterpart of orNull: an unset value shows as "-", and one that is set but empty stays
// empty.
std::string orDash(const std::optional<std::string>& text) {
  return text.value_or("-");
}

// One account's JSON object: the same keys for list and show, in this order.
Json userJson(const std::shared_ptr<User>& user, const std::shared_ptr<ostrel::Group>& admin) {
  // `admin` is passed in so that list() looks the group up once for all accounts. When there is no
  // such group it is null, and "administrator" is false for everyone.
  return Json{{"userName", user->name()},
              {"uid", user->userID()},
              {"gid", user->groupID()},
              {"realName", user->fullName()},
              {"homeDirectory", orNull(user->homeDirectory())},
              {"shell", orNull(user->shell())},
              {"uuid", orNull(user->generatedUID())},
              {"administrator", admin != nullptr && admin->hasMember(user)},
              {"disabled", user->isDisabledUser()},
              {"hint", orNull(user->hint())},
              {"picture", orNull(user->picturePath())},
              {"shown", User::shouldDisplayUser(user)},
              {"local", user->isLocal()}};
}

// The text table and the JSON take separate roads: the table requests just the attributes named in
// kColumns, while the JSON loads the accounts without that limit because userJson needs more
// fields. A column added to the table needs its attribute in kColumns.
int list(const OutputOptions& output) {
  if (output.jsonMode() == JsonMode::Off) {
    // The table shows what the account files hold: nothing else is read.
    static const ostrel::Array kColumns{ostrel::Value(std::string(ostrel::platform::kDSNAttrMetaNodeLocation)),
                                        ostrel::Value(std::string(ostrel::platform::kDSNAttrRecordName)),
                                        ostrel::Value(std::string(ostrel::platform::kDS1AttrUniqueID)),
                                        ostrel::Value(std::string(ostrel::platform::kDS1AttrPrimaryGroupID)),
                                        ostrel::Value(std::string(ostrel::platform::kDS1AttrRealName)),
                                        ostrel::Value(std::string(ostrel::platform::kDS1AttrNFSHomeDirectory))};
    Table table({"USER", "UID", "GID", "REAL NAME", "HOME"});
    for (const auto& user : User::allLocalUsersWithAttributes(kColumns)) {
      table.addRow({user->name(), std::to_string(user->userID()), std::to_string(user->groupID()), user->fullName(),
                    orDash(user->homeDirectory())});
    }
    table.print(output);
    return kExitSuccess;
  }
  const auto admin = ostrel::Group::adminGroup();
  Json list = Json::array();
  // With no accounts the loop adds nothing and the output is an empty array, not null.
  for (const auto& user : User::allLocalUsers()) list.push_back(userJson(user, admin));
  printJson(list, output.jsonMode());
  return kExitSuccess;
}

// Prints the same facts in both forms, taken from the same User calls as userJson. A field added
// to one form has to be added to the other by hand.
int show(const std::string& name, const OutputOptions& output) {
  const auto user = findNamedUser(name);
  if (!user) return fail("no user named " + escapeForTerminal(name));
  const auto admin = ostrel::Group::adminGroup();
  if (output.jsonMode() != JsonMode::Off) {
    printJson(userJson(user, admin), output.jsonMode());
    return kExitSuccess;
  }
  // Returns a std::string, the type the other values in the field list have.
  const auto yesNo = [](bool flag) { return std::string(flag ? "yes" : "no"); };
  printFields({
      {"name", user->name()},
      {"uid", std::to_string(user->userID())},
      {"gid", std::to_string(user->groupID())},
      {"real name", user->fullName()},
      {"home", orDash(user->homeDirectory())},
      {"shell", orDash(user->shell())},
      {"uuid", orDash(user->generatedUID())},
      {"administrator", yesNo(admin != nullptr && admin->hasMember(user))},
      {"disabled", yesNo(user->isDisabledUser())},
      {"hint", orDash(user->hint())},
      {"picture", orDash(user->picturePath())},
      {"shown", yesNo(User::shouldDisplayUser(user))},
      {"local", yesNo(user->isLocal())},
  });
  return kExitSuccess;
}

// A wrong password and a failure to check both end in a failing status. They differ in the text:
// the mismatch is printed on standard output, while an unknown user or an unreadable password goes
// through fail().
int checkPassword(const std::string& name, const AuthOptions& options) {
  const auto user = findNamedUser(name);
  if (!user) return fail("no user named " + escapeForTerminal(name));
  std::string error;
  auto password = readPasswordOf(name, options, &error);
  if (!password) return fail(error);
  // verifyPassword is given a plain string, so the secret is copied and its first buffer wiped
  // before the check.
  std::string clear(password->view());
  password->wipe();
  // The result is kept in a variable so that the clear text is zeroed before either branch prints
  // and returns.
  const bool matches = user->verifyPassword(clear);
  if (!clear.empty()) explicit_bzero(clear.data(), clear.size());
  if (!matches) {
    std::cout << "password does not match\n";
    return kExitFailure;
  }
  std::cout << "password matches\n";
  return kExitSuccess;
}

}  // namespace

// Creates the `user` group and its reading commands, then passes the same group on for the
// commands that change accounts. Options are shared with the callbacks, which run after this
// function has returned.
void addUserCommand(CommandLine& line) {
  CLI::App* user =
      line.addGroup(line.program(), "user", "list, show, check, create, change and delete the local user accounts");
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*user, "list", "list the local accounts", [output] { return list(*output); });
    addJsonOption(*command, *output);
    addLegendOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command =
        line.addCommand(*user, "show", "show one account", [name, output] { return show(*name, *output); });
    command->add_option("NAME", *name, "the account's short name")->required()->type_name("");
    addJsonOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    // Here the password options concern the named account itself: checkPassword reads that
    // account's password and opens no administrator's session.
    auto options = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*user, "check-password", "check an account's password",
                                        [name, options] { return checkPassword(*name, *options); });
    command->add_option("NAME", *name, "the account's short name")->required()->type_name("");
    addPasswordOptions(*command, *options);
  }
  addUserAccountCommands(line, *user);
}

}  // namespace ostrelctl
