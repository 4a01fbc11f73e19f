// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl user add | delete | rename | set | passwd | admin: the life of a local account,
// through the User model object and the helper tool.

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/util/UserUtilities.h"
#include "tools/ostrelctl/AccountNames.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"
#include "tools/ostrelctl/Password.h"
#include "tools/ostrelctl/Progress.h"

namespace ostrelctl {

namespace {

using ostrel::Group;
using ostrel::User;

// --auth-user and --no-ask-password alone: on these commands --password-stdin gives the
// account's own new password. With --auth-user as well, standard input holds two lines: the
// administrator's password, then the account's.
void addAdminOptions(CLI::App& command, AuthOptions& options) {
  // The callback keeps a reference to `options`, so that object must outlive the parse. Both
  // callers pass one held by a shared_ptr that the command's own callback captures.
  command
      .add_option_function<std::string>(
          "--auth-user", [&options](const std::string& name) { options.user = name; },
          "authenticate as this administrator (default for root: root itself, with no password)")
      ->type_name("NAME");
  command.add_flag("--no-ask-password", options.noAskPassword, "fail rather than ask for a password");
}

// The new password of `name`: the first line of standard input, or asked twice on the terminal.
std::optional<ostrel::platform::SecretBytes> newPassword(const std::string& name, bool fromStdin, bool mayAsk,
                                                         std::string* error) {
  // A piped password is taken once, as there is nobody to type it again. One typed on the terminal
  // is confirmed, so `confirm` is the opposite of `fromStdin`.
  return readPassword(
      {.prompt = "New password for " + name + ": ", .fromStdin = fromStdin, .mayAsk = mayAsk, .confirm = !fromStdin},
      error);
}

// Stages `password` and forgets every copy made on the way.
void stagePassword(User& user, ostrel::platform::SecretBytes& password) {
  // setPassword is given a plain string, so the secret is copied out and its own buffer wiped at
  // once. The caller's `password` is spent after this call.
  std::string clear(password.view());
  password.wipe();
  user.setPassword(clear);
  // explicit_bzero rather than memset: the compiler may drop a memset on a string that is about to
  // be destroyed.
  if (!clear.empty()) explicit_bzero(clear.data(), clear.size());
}

// A process of the machine that runs as `uid`, or 0: on "/" every process counts; on an embedded
// machine those whose root is the machine's.
pid_t processOfUser(std::int32_t uid) {
  const std::string root = ostrel::platform::systemRoot();
  struct stat rootStat {};
  // A root that cannot be examined gives 0, the same answer as no process found.
  if (::stat(root.c_str(), &rootStat) != 0) return 0;
  std::error_code error;
  // With the error_code overload, a /proc that cannot be opened yields an empty range, and the
  // function falls through to 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    // Processes are the entries whose names are all digits: "1234" goes on, "self" and "1a" are
    // skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat process {};
    // The owner of /proc/PID stands for the user of the process. A process that ended since the
    // listing fails the stat and is passed over. The cast matches the unsigned st_uid: a uid of -2
    // is compared as 4294967294.
    if (::stat(entry.path().c_str(), &process) != 0 || process.st_uid != static_cast<uid_t>(uid)) continue;
    struct stat processRoot {};
    // stat follows the `root` link, so this describes the directory the process has as its root.
    // Where the link cannot be followed, the process is not counted.
    if (::stat((entry.path() / "root").c_str(), &processRoot) != 0) continue;
    // Device and inode are compared together, since an inode number is unique only within one file
    // system.
    if (processRoot.st_dev != rootStat.st_dev || processRoot.st_ino != rootStat.st_ino) continue;
    return static_cast<pid_t>(std::stoi(pid));
  }
  return 0;
}

// Puts the account in or out of the administrators' group and returns an exit status, having
// already reported any failure. It opens no session itself: add() and admin() both hold an
// AdminSession when they call it.
int setAdministrator(const std::shared_ptr<User>& user, bool on) {
  if (!Group::adminGroup()) return fail("the machine has no administrators' group");
  // An account already in the wanted state is a success, and nothing is written.
  if (user->isDirectAdministrator() == on) return kExitSuccess;
  user->setAdministrator(on);
  // The membership is read back after the change, and that reading decides between success and
  // failure.
  if (user->isDirectAdministrator() != on) return fail("the directory refused to change the administrators");
  return kExitSuccess;
}

// What the command line gave to `user add`. `fullName` stays unset without its option, and add()
// then stores an empty full name.
struct AddOptions {
  std::string name;
  std::optional<std::string> fullName;
  bool admin = false;
  // Concerns standard input as a whole: add() copies it into its AuthOptions too, so that the
  // session knows the input is in use.
  bool passwordFromStdin = false;
  AuthOptions auth;
};

// Checks the name, opens the administrator's session, reads the password, commits the record, then
// sets the membership and makes the home. Name errors come out before any password is read.
int add(const AddOptions& options) {
  const std::string& name = options.name;
  // The name becomes both a record name and the last part of the home's path, so it has to pass
  // both tests before either use.
  if (!User::isUnixNameValid(name) || !isSingleRecordName(name))
    return fail(quotedForTerminal(name) + " cannot be a short name: letters, digits, '_' and '-', at most 32");
  // A group of the same name blocks the account as well as a user does.
  if (!User::isUserNameUnique_searchParent(name, false) || Group::findGroupByName(name))
    return fail("an account or group named " + escapeForTerminal(name) + " already exists");
  std::string error;
  AuthOptions auth = options.auth;
  auth.passwordFromStdin = options.passwordFromStdin;
  // Opened before the new password is read, because with --auth-user the administrator's line
  // comes first on standard input. The object is held until the function returns, so it spans
  // every change below.
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  std::optional<ostrel::platform::SecretBytes> password;
  if (options.passwordFromStdin) {
    // `mayAsk` is false: with --password-stdin the password comes from the input or the command
    // fails, without a prompt.
    password = newPassword(name, true, false, &error);
    if (!password) return fail(error);
  }

  const auto user = User::newUser();
  user->setName(name);
  user->setFullName(options.fullName.value_or(""));
  user->setHomeDirectory(ostrel::platform::linuxPath("/Users/" + name));
  // Without --password-stdin no password is staged, and the account is created without one.
  if (password) stagePassword(*user, *password);
  if (!user->commitChanges()) return fail("the directory refused to create the account " + escapeForTerminal(name));
  // Looked up afresh, so that the membership change and the uid printed below use the record the
  // directory now holds.
  const auto created = findNamedUser(name);
  if (!created) return fail("the account " + escapeForTerminal(name) + " was not found after its creation");
  // setAdministrator has already printed its reason, so the bare status is returned.
  if (options.admin && setAdministrator(created, true) != kExitSuccess) return kExitFailure;
  // The home after the record, as the library's road of a new account goes: its owner must exist.
  const std::string home = user->homeDirectory().value_or("");
  // Declared outside the block because the block's end destroys the progress bar, and the result
  // is printed after that.
  bool homeMade = false;
  {
    // The bar sets the size of the template against the bytes found so far under the new home:
    // with a template of 40 MB and 10 MB copied, the figures are 40 and 10. The lambda holds its
    // own copy of `folder`.
    const std::string folder = ostrel::platform::systemPath(home);
    const ProgressBar bar("copying the template to " + home,
                          bytesUnder(ostrel::platform::systemPath(
                              ostrel::platform::linuxPath("/System/Library/User Template/Non_localized"))),
                          [folder] { return bytesUnder(folder); });
    homeMade = user->createHomeDirectory();
  }
  // Printed even when the home could not be made, since the account exists by then. The missing
  // home is reported afterwards and turns the exit status into a failure.
  std::cout << "created the account " << name << " with uid " << created->userID();
  if (homeMade) std::cout << " and the home " << home;
  std::cout << '\n';
  if (!homeMade)
    return fail("the account " + escapeForTerminal(name) + " has no home: " + escapeForTerminal(home) +
                " could not be made");
  return kExitSuccess;
}

// With neither flag the home is removed along with the account. `keepHome` leaves it in place and
// `archive` packs it first; remove() refuses the two together.
struct DeleteOptions {
  std::string name;
  bool keepHome = false;
  bool archive = false;
  AuthOptions auth;
};

// Every refusal that needs no rights comes before the session is opened, so a command that cannot
// succeed does not ask for a password first.
int remove(const DeleteOptions& options) {
  const auto user = findNamedUser(options.name);
  if (!user) return fail("no user named " + escapeForTerminal(options.name));
  if (options.keepHome && options.archive) return fail("--keep-home and --archive exclude each other");
  // The uid is tested, not the name, so any account with uid 0 is refused whatever it is called.
  if (user->userID() == 0) return fail("the account " + escapeForTerminal(options.name) + " is root's");
  // As userdel does: an account with running processes (a login session among them) is not
  // deleted under them.
  if (const pid_t pid = processOfUser(user->userID())) {
    return fail(escapeForTerminal(options.name) + " is logged in or running processes (pid " + std::to_string(pid) +
                "): end them first");
  }
  std::string error;
  const auto session = AdminSession::open(options.auth, &error);
  if (!session) return fail(error);
  // The path is copied before the record is deleted, since the removal and the messages after
  // deleteUser still need it.
  const std::optional<std::string> home = user->homeDirectory();
  // No home set, an empty path or a path that is no directory all count as no home: the account is
  // still deleted, and the archiving and removal steps are skipped.
  const bool hasHome = home && !home->empty() && std::filesystem::is_directory(ostrel::platform::systemPath(*home));
  if (options.archive && hasHome) {
    // Archived first: an account whose home could not be archived is kept.
    const std::string folder = ostrel::platform::systemPath(*home);
    // Progress is the number of bytes the helper has read, set against the size of the home
    // measured before it starts.
    const ProgressBar bar("archiving " + *home, bytesUnder(folder), [] { return helperBytesRead(); });
    if (!User::removeHomeFolderOfUser(user)) {
      return fail("the home folder " + escapeForTerminal(*home) + " could not be archived; nothing was deleted");
    }
  }
  if (!user->deleteUser())
    return fail("the directory refused to delete the account " + escapeForTerminal(options.name));
  // The plain removal comes after the record is gone, so a refused deletion leaves the home
  // untouched. With --archive the home was dealt with above, and this step is skipped.
  if (!options.keepHome && !options.archive && hasHome && !ostrel::UserUtilities::removeFileAtPath(*home)) {
    return fail("deleted the account, but its home folder " + escapeForTerminal(*home) + " could not be removed");
  }
  std::cout << "deleted the account " << options.name;
  if (options.archive && hasHome) {
    std::cout << " (its home is archived in " << ostrel::platform::linuxPath("/Users/Deleted Users") << ")";
  }
  if (options.keepHome && hasHome) std::cout << " (its home " << *home << " is kept)";
  std::cout << '\n';
  return kExitSuccess;
}

// Stages the new name, moves the home if it qualifies, then commits the record.
int rename(const std::string& oldName, const std::string& newName, const AuthOptions& auth) {
  const auto user = findNamedUser(oldName);
  if (!user) return fail("no user named " + escapeForTerminal(oldName));
  if (!User::isUnixNameValid(newName) || !isSingleRecordName(newName))
    return fail(quotedForTerminal(newName) + " cannot be a short name");
  if (!User::isUserNameUnique_searchParent(newName, false))
    return fail("an account named " + escapeForTerminal(newName) + " already exists");
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  // A home in its standard place follows the name, as the folder's name is the account's.
  const bool moveHome = user->isHomeDirInStandartPlace() &&
                        std::filesystem::is_directory(ostrel::platform::systemPath(user->defaultHomeDirectory()));
  user->setName(newName);
  // The folder is moved before the commit: if the move fails, the function returns with the new
  // name staged but not written.
  if (moveHome && !user->renameHomeDirectory(newName)) {
    return fail("the home folder of " + escapeForTerminal(oldName) + " could not be renamed; nothing was changed");
  }
  if (!user->commitChanges()) return fail("the directory refused to rename " + escapeForTerminal(oldName));
  std::cout << "renamed " << oldName << " to " << newName;
  if (moveHome) std::cout << " and its home to " << user->homeDirectory().value_or("");
  std::cout << '\n';
  return kExitSuccess;
}

// The optionals separate an option not given from one given as empty. For `--hint ""` the field
// holds an empty string, which set() turns into a removal; without --hint it is unset and the old
// hint stays.
struct SetOptions {
  std::string name;
  std::optional<std::string> shell;
  std::optional<std::string> fullName;
  std::optional<std::string> hint;
  std::optional<std::string> picture;
  AuthOptions auth;
};

int set(const SetOptions& options) {
  const auto user = findNamedUser(options.name);
  if (!user) return fail("no user named " + escapeForTerminal(options.name));
  // Tested before the session is opened, so an empty request asks for no password.
  if (!options.shell && !options.fullName && !options.hint && !options.picture)
    return fail("nothing to change: give --shell, --full-name, --hint or --picture");
  std::string error;
  const auto session = AdminSession::open(options.auth, &error);
  if (!session) return fail(error);
  if (options.shell) user->setShell(*options.shell);
  if (options.fullName) user->setFullName(*options.fullName);
  // An empty hint or picture removes it.
  if (options.hint) user->setHint(options.hint->empty() ? std::nullopt : options.hint);
  if (options.picture) user->setPicturePath(options.picture->empty() ? std::nullopt : options.picture);
  // One commit carries all the staged fields, so several options in one command go to the
  // directory together.
  if (!user->commitChanges()) return fail("the directory refused a change of " + escapeForTerminal(options.name));
  std::cout << "changed the account " << options.name << '\n';
  return kExitSuccess;
}

// Authenticates the administrator first and reads the account's new password second, the order in
// which the two lines stand on standard input.
int passwd(const std::string& name, bool fromStdin, const AuthOptions& auth) {
  const auto user = findNamedUser(name);
  if (!user) return fail("no user named " + escapeForTerminal(name));
  std::string error;
  AuthOptions adminAuth = auth;
  adminAuth.passwordFromStdin = fromStdin;
  const auto session = AdminSession::open(adminAuth, &error);
  if (!session) return fail(error);
  // --no-ask-password reaches this reading as well as the session: without --password-stdin it
  // leaves no source for the new password.
  auto password = newPassword(name, fromStdin, !auth.noAskPassword, &error);
  if (!password) return fail(error);
  stagePassword(*user, *password);
  if (!user->commitChanges()) return fail("the directory refused the new password of " + escapeForTerminal(name));
  std::cout << "changed the password of " << name << '\n';
  return kExitSuccess;
}

// `state` must be exactly "on" or "off"; "ON" is refused. An account already in that state gets
// the same success message as one just changed.
int admin(const std::string& name, const std::string& state, const AuthOptions& auth) {
  const auto user = findNamedUser(name);
  if (!user) return fail("no user named " + escapeForTerminal(name));
  if (state != "on" && state != "off") return fail("give on or off, not " + quotedForTerminal(state));
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  if (setAdministrator(user, state == "on") != kExitSuccess) return kExitFailure;
  std::cout << name << (state == "on" ? " is an administrator\n" : " is no longer an administrator\n");
  return kExitSuccess;
}

}  // namespace

// Each block builds one subcommand. Its options live in shared_ptr objects, since the parser
// writes to them and the callback reads them after this function has returned; the callback's copy
// keeps them alive.
void addUserAccountCommands(CommandLine& line, CLI::App& user) {
  {
    auto options = std::make_shared<AddOptions>();
    CLI::App* command = line.addCommand(user, "add", "create a local account", [options] { return add(*options); });
    command->add_option("NAME", options->name, "the new account's short name")->required()->type_name("");
    command
        ->add_option_function<std::string>(
            "--full-name", [options](const std::string& text) { options->fullName = text; }, "its full name")
        ->type_name("TEXT");
    command->add_flag("--admin", options->admin, "make it an administrator");
    command->add_flag("--password-stdin", options->passwordFromStdin,
                      "read its password from standard input, after the administrator's with --auth-user "
                      "(default: no password, so no password login until `user passwd`)");
    addAdminOptions(*command, options->auth);
  }
  {
    auto options = std::make_shared<DeleteOptions>();
    CLI::App* command =
        line.addCommand(user, "delete", "delete a local account and its home", [options] { return remove(*options); });
    command->add_option("NAME", options->name, "the account's short name")->required()->type_name("");
    command->add_flag("--keep-home", options->keepHome, "leave the home folder where it is");
    command->add_flag("--archive", options->archive,
                      "archive the home folder in /Users/Deleted Users (a tar.gz only administrators read), then "
                      "remove it");
    addAuthOptions(*command, options->auth);
  }
  {
    // `first` is the old name and `second` the new one. Positional arguments fill in the order
    // they are added below, so `rename anna bea` gives first = "anna" and second = "bea".
    auto names = std::make_shared<std::pair<std::string, std::string>>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(user, "rename", "change an account's short name",
                                        [names, auth] { return rename(names->first, names->second, *auth); });
    command->add_option("OLD", names->first, "the current short name")->required()->type_name("");
    command->add_option("NEW", names->second, "the new short name")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto options = std::make_shared<SetOptions>();
    CLI::App* command = line.addCommand(user, "set", "change an account's shell, full name, hint or picture",
                                        [options] { return set(*options); });
    command->add_option("NAME", options->name, "the account's short name")->required()->type_name("");
    // Adds one text option that fills the field picked by the member pointer. The outer lambda may
    // capture by reference as it is called right here; the inner one runs during the parse and so
    // copies `options` and `field`.
    const auto text = [&](const char* flag, std::optional<std::string> SetOptions::*field, const char* help,
                          const char* type) {
      command
          ->add_option_function<std::string>(
              flag, [options, field](const std::string& value) { (*options).*field = value; }, help)
          ->type_name(type);
    };
    text("--shell", &SetOptions::shell, "its login shell", "PATH");
    text("--full-name", &SetOptions::fullName, "its full name", "TEXT");
    text("--hint", &SetOptions::hint, "its password hint (\"\" removes it)", "TEXT");
    text("--picture", &SetOptions::picture, "the path of its picture (\"\" removes it)", "PATH");
    addAuthOptions(*command, options->auth);
  }
  {
    auto name = std::make_shared<std::string>();
    auto fromStdin = std::make_shared<bool>(false);
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(user, "passwd", "set an account's password",
                                        [name, fromStdin, auth] { return passwd(*name, *fromStdin, *auth); });
    command->add_option("NAME", *name, "the account's short name")->required()->type_name("");
    command->add_flag("--password-stdin", *fromStdin,
                      "read the new password from standard input, after the administrator's with --auth-user "
                      "(default: asked twice on the terminal)");
    // addAdminOptions rather than addAuthOptions, because --password-stdin is already defined
    // above with this command's own meaning.
    addAdminOptions(*command, *auth);
  }
  {
    auto name = std::make_shared<std::string>();
    auto state = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(user, "admin", "make an account an administrator or not",
                                        [name, state, auth] { return admin(*name, *state, *auth); });
    command->add_option("NAME", *name, "the account's short name")->required()->type_name("");
    // The parser accepts any word here; admin() does the check for on or off.
    command->add_option("STATE", *state, "on or off")->required()->type_name("on|off");
    addAuthOptions(*command, *auth);
  }
}

}  // namespace ostrelctl
