// ostrelctl user list [--json] | show NAME [--json] | check-password NAME [--password-stdin]: the
// accounts of the machine's local directory, through the User model object.

#include <string.h>

#include <iomanip>
#include <iostream>
#include <optional>

#include "ostrel/accounts/User.h"
#include "ostrel/platform/Authorization.h"
#include "tools/ostrelctl/AccountNames.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Json.h"

namespace ostrelctl {

// Defined with the dir command: reads a password from standard input, or prompts on the terminal
// without echo.
std::optional<ostrel::platform::SecretBytes> readPassword(const std::string& prompt, bool fromStdin, bool confirm);

namespace {

int run(std::span<const std::string> args);

JsonObject summary(ostrel::User& user) {
  JsonObject object;
  object.add("name", user.name())
      .add("uid", std::int64_t{user.userID()})
      .add("gid", std::int64_t{user.groupID()})
      .add("realName", user.fullName())
      .add("home", user.homeDirectory());
  return object;
}

int list(bool json) {
  const auto users = ostrel::User::allLocalUsers();
  if (json) {
    std::cout << '[';
    for (std::size_t i = 0; i < users.size(); ++i) std::cout << (i ? ",\n " : "") << summary(*users[i]).text();
    std::cout << "]\n";
    return 0;
  }
  std::cout << std::left << std::setw(20) << "NAME" << ' ' << std::setw(11) << "UID" << ' ' << std::setw(11) << "GID"
            << ' ' << std::setw(24) << "REAL NAME" << ' ' << "HOME\n";
  for (const auto& user : users) {
    std::cout << std::setw(20) << user->name() << ' ' << std::setw(11) << user->userID() << ' ' << std::setw(11)
              << user->groupID() << ' ' << std::setw(24) << user->fullName() << ' '
              << user->homeDirectory().value_or("-") << '\n';
  }
  return 0;
}

int show(const std::string& name, bool json) {
  const auto user = findNamedUser(name);
  if (!user) return fail("no user named " + name);
  JsonObject object = summary(*user);
  object.add("shell", user->shell())
      .add("generatedUID", user->generatedUID())
      .add("hint", user->hint())
      .add("picture", user->picturePath())
      .add("disabled", user->isDisabledUser())
      .add("shown", ostrel::User::shouldDisplayUser(user))
      .add("local", user->isLocal());
  if (json) {
    std::cout << object.text() << '\n';
    return 0;
  }
  const auto line = [](std::string_view label, const std::string& value) {
    std::cout << std::left << std::setw(14) << label << value << '\n';
  };
  line("name", user->name());
  line("uid", std::to_string(user->userID()));
  line("gid", std::to_string(user->groupID()));
  line("real name", user->fullName());
  line("home", user->homeDirectory().value_or("-"));
  line("shell", user->shell().value_or("-"));
  line("uuid", user->generatedUID().value_or("-"));
  line("hint", user->hint().value_or("-"));
  line("picture", user->picturePath().value_or("-"));
  line("disabled", user->isDisabledUser() ? "yes" : "no");
  line("shown", ostrel::User::shouldDisplayUser(user) ? "yes" : "no");
  line("local", user->isLocal() ? "yes" : "no");
  return 0;
}

int checkPassword(const std::string& name, bool fromStdin) {
  const auto user = findNamedUser(name);
  if (!user) return fail("no user named " + name);
  auto password = readPassword("Password for " + name + ": ", fromStdin, false);
  if (!password) return fail("no password given");
  std::string clear(password->view());
  password->wipe();
  const bool matches = user->verifyPassword(clear);
  if (!clear.empty()) explicit_bzero(clear.data(), clear.size());
  if (!matches) {
    std::cout << "password does not match\n";
    return 1;
  }
  std::cout << "password matches\n";
  return 0;
}

}  // namespace

extern const Command kUserCommand{"user", "list [--json] | show NAME [--json] | check-password NAME [--password-stdin]",
                                  "list, show and check the local user accounts", run};

namespace {

int run(std::span<const std::string> args) {
  if (args.empty()) return usage(kUserCommand);
  const std::string& what = args[0];
  const bool json = args.size() >= 2 && args.back() == "--json";
  if (what == "list" && (args.size() == 1 || (args.size() == 2 && json))) return list(json);
  if (what == "show" && (args.size() == 2 || (args.size() == 3 && json)) && args[1] != "--json") {
    return show(args[1], json);
  }
  if (what == "check-password" && args.size() >= 2 && args[1] != "--password-stdin" &&
      (args.size() == 2 || (args.size() == 3 && args[2] == "--password-stdin"))) {
    return checkPassword(args[1], args.size() == 3);
  }
  return usage(kUserCommand);
}

}  // namespace
}  // namespace ostrelctl
