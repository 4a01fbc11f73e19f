// SPDX-License-Identifier: LGPL-2.1-or-later
// Home folders of accounts, made and renamed by the real writeconfig on the test's embedded
// machine; `useradd --prefix` on a copy of the machine is the oracle of what a home looks like.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "ostrel/accounts/User.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
// Drives home-folder creation and renaming through a `User` and then inspects the files that
// result under the machine's root. The fixture connects the shared tool liaison before it looks
// the account up, because without a connection both operations return false. Tests plant a
// template below `/etc`, call the `User` methods or the tool directly, and compare entries, modes,
// owners and log lines with what they expect. Paths handed to the library are relative to the
// machine, while checks on disk go through the root prefix. The two constants are the owner and
// group that created entries must carry.
constexpr uid_t kBob = test::SeededMachine::kUserID;
constexpr gid_t kUsers = 100;

// What a tree holds, entry by entry: kind, permission bits, owner, and a link's target or a
// file's contents.
std::map<std::string, std::string> treeOf(const std::string& root, bool withOwners) {
  // The iterator does not descend into linked directories and `lstat` describes a link itself, so
  // a link is recorded by its target text and never by what it leads to.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string description = S_ISDIR(st.st_mode)   ? "dir"
                              : S_ISLNK(st.st_mode) ? "link -> " + fs::read_symlink(it->path()).string()
                              : S_ISREG(st.st_mode) ? "file " + readWholeFile(it->path()).value_or("?")
                                                    : "special";
    // Room for a space, four octal digits and the terminator: mode 0640 becomes " 0640".
    char mode[8];
    std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(st.st_mode & 07777));
    // A link's permission bits carry no meaning on Linux, so they stay out of the comparison.
    if (!S_ISLNK(st.st_mode)) description += mode;
    // Owners are optional because two trees made for different user IDs can only be compared
    // without them.
    if (withOwners) description += " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    tree[fs::relative(it->path(), root).string()] = description;
  }
  return tree;
}

// Gives each test its own machine, a running tool and the seeded account. `machine_` is declared
// before `bob_`, so it is built first and outlives the fixture's hold on the account.
class UserHomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto liaison = frame::ToolLiaison::sharedToolLiaison();
    liaison->connectUsingAuthorization(test::adminAuthorization());
    // A fatal failure here or at the lookup below keeps the test body from running, so tests may
    // use `bob_` without checking it.
    ASSERT_FALSE(liaison->tool().empty()) << "writeconfig did not start";
    bob_ = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
    ASSERT_TRUE(bob_);
  }
  // Plain concatenation: `relative` must begin with a slash, as in "/home/bob".
  [[nodiscard]] std::string at(const std::string& relative) const { return machine_.root() + relative; }
  // Creates missing parents, then replaces the file's contents. A failed assertion only leaves
  // this helper; the calling test goes on.
  void makeFile(const std::string& relative, const std::string& text, mode_t mode = 0644) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative)) << text;
    // The explicit `chmod` makes the mode exact, whereas the mode a new file starts with depends
    // on the process umask.
    ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
  }

  test::SeededMachine machine_;
  std::shared_ptr<User> bob_;
};

// Needs no fixture: the path questions are answered without a connected tool.
TEST(UserHomesPathTest, TheStandardPlaceFollowsTheShortName) {
  test::SeededMachine machine;
  const auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->defaultHomeDirectory(), "/home/bob");
  EXPECT_TRUE(bob->isHomeDirInStandartPlace());
  bob->setHomeDirectory("/Volumes/Data/bob");
  EXPECT_FALSE(bob->isHomeDirInStandartPlace());
}

TEST(UserHomesPathTest, WithoutAToolCreationIsSilentAndRenamingSaysSo) {
  test::SeededMachine machine;
  const auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_TRUE(bob);
  LogCapture log;
  EXPECT_FALSE(bob->createHomeDirectory());
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_FALSE(bob->renameHomeDirectory("bobby"));
  ASSERT_EQ(log.lines().size(), 1u);
  // Only the prefix is compared, so the test does not depend on what follows "Line:".
  EXPECT_TRUE(log.lines()[0].starts_with("### ToolLiaison is not connected. File:User Line:")) << log.lines()[0];
  EXPECT_FALSE(fs::exists(machine.root() + "/home/bob"));
}

// The same template through Ostrel and through useradd gives the same tree, modes and owners.
TEST_F(UserHomesTest, AHomeFromTheTemplateIsTheOneUseraddMakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "homes are given to their accounts by root";
  if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "useradd (passwd) is not installed";
  makeFile("/etc/skel/.private", "secret", 0600);
  makeFile("/etc/skel/bin/run", "#!/bin/sh\n", 0755);
  makeFile("/etc/skel/Documents/Notes/read me", "notes", 0640);
  // `makeFile` creates parent folders with default modes, so a folder's own mode has to be set
  // afterwards.
  ASSERT_EQ(::chmod(at("/etc/skel/Documents").c_str(), 0750), 0);
  // One relative and one absolute link: both must arrive in the home with their target text
  // unchanged.
  ASSERT_EQ(::symlink("Documents/Notes", at("/etc/skel/notes").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/motd", at("/etc/skel/.motd").c_str()), 0);

  // The oracle's machine: a copy of this one's account files and template.
  test::TempDir peer;
  // `copy_symlinks` keeps the template's links as links; following them would give useradd a
  // different template from the one Ostrel reads.
  fs::copy(at("/etc"), peer.file("etc"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const pid_t pid = ::fork();
  // If `execl` fails, the child must not return into the test. `_exit` ends it without running the
  // parent's exit handlers, and status 127 then trips the assertion below.
  if (pid == 0) {
    ::execl("/usr/sbin/useradd", "useradd", "--prefix", peer.path().c_str(), "-m", "-u", "4242", "-g", "100", "-d",
            "/home/peer", "peer", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "useradd failed";

  ASSERT_TRUE(bob_->createHomeDirectory());
  // Owners are left out because the peer account is 4242 and bob is 502; bob's own entries are
  // checked for 502:100 further down.
  EXPECT_EQ(treeOf(at("/home/bob"), false), treeOf(peer.file("home/peer"), false));
  struct stat ours {};
  struct stat theirs {};
  // `treeOf` lists only what lies below its root, so the home folder itself needs a separate look
  // at its mode and owner.
  ASSERT_EQ(::stat(at("/home/bob").c_str(), &ours), 0);
  ASSERT_EQ(::stat(peer.file("home/peer").c_str(), &theirs), 0);
  EXPECT_EQ(ours.st_mode & 07777, theirs.st_mode & 07777) << "the home's own mode";
  EXPECT_EQ(ours.st_uid, kBob);
  EXPECT_EQ(ours.st_gid, kUsers);
  for (const auto& [entry, description] : treeOf(at("/home/bob"), true)) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(description.ends_with(" 502:100")) << description;
  }
  // Anything at the home path now refuses a second creation.
  LogCapture log;
  EXPECT_FALSE(bob_->createHomeDirectory());
  // The message names the path as the machine sees it, without the root prefix.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Directory at path:/home/bob already exists"});
}

// A template planted with links out, a hard link to a root-owned file, special files and a
// set-user-ID file, with a language folder over it: the home holds only entries of the account,
// no special file, no shared inode, and nothing outside it changes.
TEST_F(UserHomesTest, AnAdversarialTemplateGivesAHomeOwnedByTheAccountAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes and owners need root";
  test::TempDir outside;
  // Lies outside the machine's root and is reached only through `out-link`, so a write or
  // ownership change that followed the link would show up here.
  const std::string outsideFile = outside.write("target", "outside");
  makeFile("/etc/skel/.profile", "plain profile");
  ASSERT_EQ(::symlink("/etc/shadow", at("/etc/skel/shadow-link").c_str()), 0);
  ASSERT_EQ(::symlink(outsideFile.c_str(), at("/etc/skel/out-link").c_str()), 0);
  ASSERT_EQ(::symlink("../../../../../../..", at("/etc/skel/up").c_str()), 0);
  ASSERT_EQ(::link(at("/etc/shadow").c_str(), at("/etc/skel/hard").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("/etc/skel/fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mknod(at("/etc/skel/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // The set-user-ID bit in 04755 must be gone from the copy, which the 06000 mask checks below.
  makeFile("/etc/skel/tool", "x", 04755);
  makeFile("/etc/skel/Deep/er/file", "deep");
  makeFile("/etc/ostrel/skel/French.lproj/.profile", "profil");
  makeFile("/etc/ostrel/skel/French.lproj/Bienvenue", "bonjour");
  // The machine-wide language list picks the template language.
  auto& store = *platform::services().preferenceStore;
  const std::string global(platform::kAnyApplicationDomain);
  ASSERT_TRUE(store.setValue("CorvelLanguages", Value(Array{Value("French")}), global,
                             platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost));
  ASSERT_TRUE(store.synchronize(global, platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost));
  // Taken after the hard link was planted, so the link count already includes `/etc/skel/hard`.
  // One more link made from the home would raise it.
  struct stat shadowBefore {};
  ASSERT_EQ(::stat(at("/etc/shadow").c_str(), &shadowBefore), 0);

  ASSERT_TRUE(bob_->createHomeDirectory());
  const std::string home = at("/home/bob");
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    SCOPED_TRACE(it->path().string());
    struct stat st {};
    // `lstat` checks the owner of each link itself, not the owner of its target.
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kBob);
    EXPECT_EQ(st.st_gid, kUsers);
    EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mode & 06000, 0u) << "no set-user-ID or set-group-ID bit";
    if (S_ISREG(st.st_mode)) {
      // Hard-linking the template's file instead of copying it would leave a count above one.
      EXPECT_EQ(st.st_nlink, 1u) << "a file of its own";
    }
  }
  // `symlink_status` does not follow links, so even a dangling link left under this name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/null")));
  EXPECT_EQ(fs::read_symlink(home + "/shadow-link"), "/etc/shadow");
  EXPECT_EQ(fs::read_symlink(home + "/out-link"), outsideFile);
  // The contents are carried over, yet the link count checked above shows that the file has an
  // inode of its own.
  EXPECT_EQ(readWholeFile(home + "/hard"), readWholeFile(at("/etc/shadow")));
  // Comparing the whole text also catches a tail left over from the longer "plain profile".
  EXPECT_EQ(readWholeFile(home + "/.profile"), "profil") << "the language folder wins";
  EXPECT_EQ(readWholeFile(home + "/Bienvenue"), "bonjour");
  EXPECT_EQ(readWholeFile(home + "/Deep/er/file"), "deep");
  // Nothing the links lead to was touched.
  struct stat shadowAfter {};
  ASSERT_EQ(::stat(at("/etc/shadow").c_str(), &shadowAfter), 0);
  EXPECT_EQ(shadowAfter.st_uid, shadowBefore.st_uid);
  EXPECT_EQ(shadowAfter.st_mode, shadowBefore.st_mode);
  EXPECT_EQ(shadowAfter.st_nlink, shadowBefore.st_nlink);
  struct stat target {};
  ASSERT_EQ(::stat(outsideFile.c_str(), &target), 0);
  // The file was created by this process, so an ownership change made through `out-link` would
  // turn the owner into 502.
  EXPECT_EQ(target.st_uid, ::geteuid());
  EXPECT_EQ(readWholeFile(outsideFile), "outside");
}

// The template's language: the caller's, else the current user's first language, else the
// machine's, else English; a language without a folder gets the common template alone.
TEST_F(UserHomesTest, TheTemplateLanguageIsTheCallersThenTheUsersThenTheMachines) {
  // Each language folder holds a file with its own name inside, so the contents of `language` in a
  // new home tell which folder was used.
  for (const char* language : {"English", "French", "German", "Italian"}) {
    makeFile(std::string("/etc/ostrel/skel/") + language + ".lproj/language", language);
  }
  auto& store = *platform::services().preferenceStore;
  const std::string global(platform::kAnyApplicationDomain);
  // The assertions return only from this lambda; a failed write shows up as a test failure, but
  // the case still runs on.
  const auto setLanguages = [&](platform::PreferenceUser user, platform::PreferenceHost host, const Array& list) {
    ASSERT_TRUE(store.setValue("CorvelLanguages", Value(list), global, user, host));
    ASSERT_TRUE(store.synchronize(global, user, host));
  };
  // The cases build on each other, because stored lists stay in place. The machine's French from
  // the second case is what the empty user list falls back to in the third; German then overrides
  // it, and Italian from the caller wins while both lists are still stored. Reordering the cases
  // changes the expected values.
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::optional<Dictionary> parameters;
    std::string expected;
  } cases[] = {
      {"no list anywhere", [] {}, std::nullopt, "English"},
      {"the machine's list",
       [&] {
         setLanguages(platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost, {Value("French")});
       },
       std::nullopt, "French"},
      {"an empty list of the user leaves the machine's",
       [&] { setLanguages(platform::PreferenceUser::CurrentUser, platform::PreferenceHost::AnyHost, {}); },
       std::nullopt, "French"},
      {"the user's list",
       [&] {
         setLanguages(platform::PreferenceUser::CurrentUser, platform::PreferenceHost::AnyHost,
                      {Value("German"), Value("French")});
       },
       std::nullopt, "German"},
      {"the caller's language", [] {}, Dictionary{{"HomeDirectoryLanguage", Value("Italian")}}, "Italian"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ASSERT_TRUE(bob_->createHomeDirectoryWithParameters(c.parameters));
    EXPECT_EQ(readWholeFile(at("/home/bob/language")), c.expected);
    // The home must go before the next case, since creation refuses a path that already exists.
    fs::remove_all(at("/home/bob"));
  }
}

// A home path where something already is (here a link out of the machine) is never merged into
// or followed: the library refuses it, and so does the tool when the link appears after the
// library's check.
TEST_F(UserHomesTest, AHomePathThatIsTakenIsNeverFollowedOrMerged) {
  test::TempDir outside;
  fs::create_directories(at("/home"));
  ASSERT_EQ(::symlink(outside.path().c_str(), at("/home/bob").c_str()), 0);
  LogCapture log;
  EXPECT_FALSE(bob_->createHomeDirectory());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Directory at path:/home/bob already exists"});
  // Calling the tool directly skips the library's own check, so this refusal has to come from the
  // tool.
  auto tool = frame::gatedTool();
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->createHomeDirectory(
      Dictionary{{"path", Value("/home/bob")}, {"userID", Value("502")}, {"groupID", Value("100")}}));
  // An empty target folder shows that no template entry was written through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_symlink(at("/home/bob")));
  // Nor may the parameters lead anywhere else.
  const Dictionary refused[] = {
      Dictionary{{"path", Value("/home/../etc/evil")}, {"userID", Value("502")}, {"groupID", Value("100")}},
      Dictionary{{"path", Value("/home/carl")}, {"userID", Value("-1")}, {"groupID", Value("100")}},
      Dictionary{{"path", Value("/home/carl")},
                 {"userID", Value("502")},
                 {"groupID", Value("100")},
                 {"HomeDirectoryLanguage", Value("../../../etc")}},
  };
  for (const Dictionary& parameters : refused) {
    SCOPED_TRACE(Value(parameters).description());
    EXPECT_FALSE(tool->createHomeDirectory(parameters));
  }
  EXPECT_FALSE(fs::exists(at("/etc/evil")));
  EXPECT_FALSE(fs::exists(at("/home/carl")));
}

TEST_F(UserHomesTest, RenamingMovesTheHomeBesideItselfAndStagesThePath) {
  ASSERT_TRUE(bob_->createHomeDirectory());
  // None of these names a sibling of the current home: they are empty, stand for a directory
  // itself or its parent, or contain a slash.
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(bob_->renameHomeDirectory(name));
  }
  // Refused names must leave the account's path untouched, or the valid rename that follows would
  // start from the wrong folder.
  EXPECT_EQ(bob_->homeDirectory(), "/home/bob");
  EXPECT_TRUE(bob_->renameHomeDirectory("bobby"));
  EXPECT_EQ(bob_->homeDirectory(), "/home/bobby");
  EXPECT_TRUE(fs::is_directory(at("/home/bobby")));
  EXPECT_FALSE(fs::exists(at("/home/bob")));
  // A failed rename leaves the staged path as it is.
  fs::create_directories(at("/home/taken"));
  // `/home/taken` already exists, so the rename must fail even though the name itself is valid.
  EXPECT_FALSE(bob_->renameHomeDirectory("taken"));
  EXPECT_EQ(bob_->homeDirectory(), "/home/bobby");
}

}  // namespace
}  // namespace ostrel
