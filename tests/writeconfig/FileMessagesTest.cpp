// SPDX-License-Identifier: LGPL-2.1-or-later
// Machine preferences and confined file operations, sent by UserUtilities through the shared
// liaison to the real writeconfig of the build tree, working on the test's embedded machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/linux/PreferenceFiles.h"
#include "ostrel/util/UserUtilities.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using platform::PreferenceHost;
using platform::PreferenceUser;

// Drives file, folder, preference and signal requests through UserUtilities and then looks at the
// disk or the process table itself, so a check doesn't rest on the tool's answer alone. Requests
// name paths as the embedded machine sees them, while the checks go through at(), which puts the
// machine's root in front. The fixture is built anew for each test, so machine_ exists before
// SetUp connects the shared liaison. Several tests are sequences in which later steps use what
// earlier ones left behind. Checks that depend on changing owners or entering another root run
// only as root.
class FileMessagesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no request is sent when the tool has
  // no path to report.
  void SetUp() override {
    const auto liaison = frame::ToolLiaison::sharedToolLiaison();
    liaison->connectUsingAuthorization(test::adminAuthorization());
    ASSERT_FALSE(liaison->tool().empty()) << "writeconfig did not start";
  }
  // Plain concatenation, so the argument must bring its own leading slash. The path operator /
  // would not do here: an absolute right-hand side replaces the left one, and the result would
  // name the real system's file.
  [[nodiscard]] std::string at(const std::string& relative) const { return machine_.root() + relative; }
  // Takes a real path, that is the result of at(), not a machine path. The temporary stream closes
  // at the end of its statement, so the bytes are written out before the next request reaches the
  // tool.
  void makeFile(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The marker keeps a missing or unreadable file apart from an empty one, so a deleted file fails
  // a comparison with a readable message.
  [[nodiscard]] static std::string text(const std::string& path) { return readWholeFile(path).value_or("<none>"); }

  test::SeededMachine machine_;
};

// Uses lstat so that a link is described itself and not its target, which the ownership and link
// checks below depend on. On failure the test is marked failed and a zeroed struct comes back. The
// return type needs the word struct because the function stat hides the type of the same name.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// ---- Machine preferences ----

TEST_F(FileMessagesTest, MachinePreferencesAreStoredAtTheSavePointInTheMachineScopeOfThisHost) {
  const std::string domain = "com.corvel.loginwindow";
  const auto file =
      platform::native::PreferenceFiles::fileFor(domain, PreferenceUser::AnyUser, PreferenceHost::CurrentHost);
  const auto globalFile = platform::native::PreferenceFiles::fileFor(
      std::string(platform::kAnyApplicationDomain), PreferenceUser::AnyUser, PreferenceHost::CurrentHost);
  ASSERT_TRUE(file && globalFile);
  // Stops the test before the first setter runs if the computed file is not below the embedded
  // machine, so a wrong scope cannot lead to writes in the preferences of the system running the
  // tests.
  ASSERT_NE(file->find(machine_.root()), std::string::npos) << "the machine's own scope: " << *file;

  UserUtilities::setMachineBOOLValue_forKey_inDomain(true, "Flag", domain);
  // The value is above the signed 32-bit maximum of 2147483647 but fits 32 unsigned bits. Passed
  // on as a signed 32-bit number it would come back as -294967296, which the 64-bit expectation
  // below would catch.
  UserUtilities::setMachineIntValue_forKey_inDomain(4000000000u, "Count", domain);
  UserUtilities::setMachineString_forKey_inDomain("text", "Text", domain);
  UserUtilities::setMachineString_forKey_inDomain("gone soon", "Removed", domain);
  UserUtilities::setMachineArray_forKey_inDomain(Array{Value("a"), Value(2)}, "List", domain);
  UserUtilities::setMachineDictionary_forKey_inDomain(Dictionary{{"k", Value("v")}}, "Map", domain);
  UserUtilities::setMachineString_forKey_inDomain("everywhere", "GlobalKey",
                                                  std::string(platform::kAnyApplicationDomain));
  EXPECT_FALSE(fs::exists(*file)) << "nothing is stored before the save point";

  // The save point is per domain, so the ordinary domain and the global one each need their own
  // call.
  UserUtilities::setMachinePreferencesForDomain(domain);
  UserUtilities::setMachinePreferencesForDomain(std::string(platform::kAnyApplicationDomain));
  const auto stored = readPropertyListFile(*file);
  ASSERT_TRUE(stored && stored->dictionaryValue());
  // The whole dictionary is compared, so a stray key, such as one meant for the global domain,
  // fails the test just as a missing one does.
  const Dictionary expected{{"Flag", Value(true)},
                            {"Count", Value(std::int64_t{4000000000})},
                            {"Text", Value("text")},
                            {"Removed", Value("gone soon")},
                            {"List", Value(Array{Value("a"), Value(2)})},
                            {"Map", Value(Dictionary{{"k", Value("v")}})}};
  EXPECT_EQ(*stored->dictionaryValue(), expected);
  // The global domain reached the tool as a null domain, which it stores as the global domain.
  const auto global = readPropertyListFile(*globalFile);
  ASSERT_TRUE(global && global->dictionaryValue());
  EXPECT_EQ(*global->dictionaryValue(), (Dictionary{{"GlobalKey", Value("everywhere")}}));
  const struct stat st = lstatOf(*file);
  // The mask drops the file type but keeps the set-ID and sticky bits, so an unexpected special
  // bit would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  // Null values remove their keys; the removal too waits for the save point.
  UserUtilities::setMachineString_forKey_inDomain(std::nullopt, "Removed", domain);
  UserUtilities::setMachineArray_forKey_inDomain(std::nullopt, "List", domain);
  UserUtilities::setMachineDictionary_forKey_inDomain(std::nullopt, "Map", domain);
  // Still the six keys of the first save, although three removals have been sent.
  EXPECT_EQ(readPropertyListFile(*file)->dictionaryValue()->size(), 6u);
  UserUtilities::setMachinePreferencesForDomain(domain);
  // The second save takes Removed, List and Map away, 6 - 3 = 3, and must leave the untouched keys
  // with their values and types.
  EXPECT_EQ(*readPropertyListFile(*file)->dictionaryValue(),
            (Dictionary{{"Flag", Value(true)}, {"Count", Value(std::int64_t{4000000000})}, {"Text", Value("text")}}));
}

// ---- Confinement ----

// Paths that try to leave the root: "..", and absolute links inside the machine that name places
// outside it. Nothing outside the root may change, and the tool says why it refused.
TEST_F(FileMessagesTest, PathsThatTryToLeaveTheRootAreRefusedOrStayInside) {
  // Lives outside the machine's root and holds exactly one file, so a change to that file or a
  // second entry in the folder shows that a request got out.
  test::TempDir outside;
  const std::string victim = outside.write("victim", "keep me");
  ASSERT_EQ(::symlink(outside.path().c_str(), at("/escape").c_str()), 0);  // absolute, to the real folder
  fs::create_directories(at("/home/bob"));
  // The requests below reach this folder as /Users/bob, which the tool maps to /home/bob on disk.
  ASSERT_EQ(::symlink(outside.path().c_str(), at("/home/bob/out").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", at("/home/bob/etc").c_str()), 0);  // inside the root, but in a home
  const Data bytes{'x'};
  struct Case {
    const char* name;
    // Wrapping each request in a callable delays it until the loop, so the checks that follow a
    // call belong to that case alone. The lambdas capture bytes and outside by reference, and both
    // outlive the array.
    std::function<bool()> call;  // the tool's answer
  };
  const Case cases[] = {
      {"a file beside the root through ..",
       [&] {
         return UserUtilities::createFileWithContents_path_attributes(bytes, "/tmp/../../" + outside.path() + "/new",
                                                                      std::nullopt);
       }},
      {"a file through an absolute link to an outside folder",
       [&] { return UserUtilities::createFileWithContents_path_attributes(bytes, "/escape/victim", std::nullopt); }},
      {"a removal through the link", [&] { return UserUtilities::removeFileAtPath("/escape/victim"); }},
      {"a copy out of the link", [&] { return UserUtilities::copyPath_toPath("/escape/victim", "/tmp/stolen"); }},
      {"a move through a link in a home",
       [&] { return UserUtilities::movePath_toPath("/Users/bob/out/victim", "/tmp/v"); }},
      {"a file through a link in a home that stays inside the root",
       [&] {
         return UserUtilities::createFileWithContents_path_attributes(bytes, "/Users/bob/etc/planted", std::nullopt);
       }},
      {"a removal of the machine's root", [&] { return UserUtilities::removeFileAtPath("/"); }},
      {"a relative path", [&] { return UserUtilities::removeFileAtPath("etc/passwd"); }},
  };
  // A refusal alone would not show that nothing happened, so the outside folder is examined after
  // each case. The count of 1 is the victim itself; a planted file would make it 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(text(victim), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
  // The loop watches the outside folder, while these look for side effects inside the root: a file
  // written through the home's link to /etc, a copy of the victim, and the loss of a file that the
  // refused removals could have taken.
  EXPECT_FALSE(fs::exists(at("/etc/planted")));
  EXPECT_FALSE(fs::exists(at("/tmp/stolen")));
  EXPECT_TRUE(fs::exists(at("/etc/passwd")));
  // The results of these two requests are not looked at, so their effect is judged from the disk
  // alone. The folder and the victim were made by this process and must still belong to its
  // effective user, not to 502.
  UserUtilities::createPath_attributes("/escape/made", std::nullopt);
  UserUtilities::setOwner_group_forDirectory(Value(502), Value(100), "/escape");
  EXPECT_FALSE(fs::exists(outside.file("made")));
  EXPECT_EQ(lstatOf(outside.path()).st_uid, ::geteuid());
  EXPECT_EQ(lstatOf(victim).st_uid, ::geteuid());
  // An absolute link outside a home is taken inside the root: the same path reaches the
  // machine's own /tmp.
  ASSERT_EQ(::symlink("/tmp", at("/var/tmplink").c_str()), 0);
  // The counterpart of the refused cases: a link is not refused merely for being absolute. Here
  // /var/tmplink/inside must end up as tmp/inside below the machine's root.
  EXPECT_TRUE(UserUtilities::createFileWithContents_path_attributes(bytes, "/var/tmplink/inside", std::nullopt));
  EXPECT_EQ(text(at("/tmp/inside")), "x");
}

// ---- Files and folders ----

TEST_F(FileMessagesTest, CreatedFoldersAndFilesTakeTheirAttributesOnTheirDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners other than the tool's own need root";
  // The request says /Users/Deleted Users, but the checks look in /var/lib/ostrel/deleted-users,
  // where the tool keeps that folder on disk. No owner is given, so the folder is expected to
  // belong to root, while the group admin resolves to 80.
  UserUtilities::createPath_attributes("/Users/Deleted Users", Dictionary{{kFileGroupOwnerAccountName, Value("admin")},
                                                                          {kFilePosixPermissions, Value(0770)}});
  // Empty contents are a valid request and must give a file of size 0, not a refusal.
  EXPECT_TRUE(UserUtilities::createFileWithContents_path_attributes(
      Data{}, "/Users/Deleted Users/.localized",
      Dictionary{{kFileGroupOwnerAccountName, Value("admin")}, {kFilePosixPermissions, Value(0644)}}));
  const struct stat folder = lstatOf(at("/var/lib/ostrel/deleted-users"));
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0770u);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, 80u);
  const struct stat marker = lstatOf(at("/var/lib/ostrel/deleted-users/.localized"));
  EXPECT_EQ(marker.st_mode & 07777, 0644u);
  EXPECT_EQ(marker.st_gid, 80u);
  EXPECT_EQ(marker.st_size, 0);

  // Names and IDs of owners; the library's "staff" is the machine's "users".
  EXPECT_TRUE(UserUtilities::createFileWithContents_path_attributes(
      Data{'h', 'i'}, "/home/bob.conf",
      Dictionary{{kFileOwnerAccountName, Value("bob")}, {kFileGroupOwnerAccountName, Value("staff")}}));
  const struct stat conf = lstatOf(at("/home/bob.conf"));
  EXPECT_EQ(conf.st_uid, 502u);
  EXPECT_EQ(conf.st_gid, 100u);
  // No permissions were asked for, so this pins the default mode of a created file at 0644.
  EXPECT_EQ(conf.st_mode & 07777, 0644u);
  EXPECT_EQ(text(at("/home/bob.conf")), "hi");
  // A file written over a link replaces the link and leaves its target alone.
  ASSERT_EQ(::symlink("/etc/passwd", at("/home/link.conf").c_str()), 0);
  // Read before the write, so that the comparison below shows whether the bytes went through the
  // link into the target.
  const std::string passwd = text(at("/etc/passwd"));
  EXPECT_TRUE(UserUtilities::createFileWithContents_path_attributes(Data{'n'}, "/home/link.conf", std::nullopt));
  EXPECT_TRUE(S_ISREG(lstatOf(at("/home/link.conf")).st_mode));
  EXPECT_EQ(text(at("/etc/passwd")), passwd);

  // Attributes the tool cannot honour are refused with nothing made.
  const std::pair<const char*, Dictionary> refused[] = {
      {"unknown owner", Dictionary{{kFileOwnerAccountName, Value("nosuchuser")}}},
      {"set-user-ID bit", Dictionary{{kFilePosixPermissions, Value(04755)}}},
      {"owner of the wrong kind", Dictionary{{kFileOwnerAccountID, Value(true)}}},
  };
  // The cases share one path, and each must leave it absent for the next to mean anything. 04755
  // is the ordinary 0755 plus the set-user-ID bit 04000, and a boolean given as an owner ID must
  // not be taken for the number 1.
  for (const auto& [name, attributes] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(UserUtilities::createFileWithContents_path_attributes(Data{'x'}, "/home/refused", attributes));
    EXPECT_FALSE(fs::exists(at("/home/refused")));
  }
}

// One tree passes through copy, size, move, re-owning and removal in that order, so a step moved
// or dropped changes what the later ones find.
TEST_F(FileMessagesTest, CopiesMovesRemovesAndReownsTreesWithoutFollowingLinks) {
  makeFile(at("/srv/tree/a.txt"), "alpha");
  makeFile(at("/srv/tree/sub/b.txt"), "beta");
  // Differs from the 0644 default, so the copy can only show 0600 if the mode was carried over.
  ASSERT_EQ(::chmod(at("/srv/tree/sub/b.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/etc/passwd", at("/srv/tree/sub/pw").c_str()), 0);
  // Opening a FIFO to read it can block until a writer appears, so a copy that treated it as a
  // regular file could hang.
  ASSERT_EQ(::mkfifo(at("/srv/tree/fifo").c_str(), 0644), 0);

  EXPECT_TRUE(UserUtilities::copyPath_toPath("/srv/tree", "/srv/copy"));
  EXPECT_EQ(text(at("/srv/copy/a.txt")), "alpha");
  EXPECT_EQ(text(at("/srv/copy/sub/b.txt")), "beta");
  EXPECT_EQ(lstatOf(at("/srv/copy/sub/b.txt")).st_mode & 07777, 0600u);
  EXPECT_EQ(fs::read_symlink(at("/srv/copy/sub/pw")), "/etc/passwd");
  // Looks at the entry itself without following links, so anything left under that name counts,
  // whatever its kind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("/srv/copy/fifo")))) << "special files are skipped";
  EXPECT_FALSE(UserUtilities::copyPath_toPath("/srv/tree", "/srv/copy")) << "the destination exists";

  // 5 bytes of alpha, 4 of beta and 11 for the text of the link make 20. The link counts by the
  // length of its own text, not by the size of the file it names, and folders add nothing.
  EXPECT_EQ(UserUtilities::directorySizeAtPath("/srv/copy"), 5u + 4u + std::string("/etc/passwd").size());

  EXPECT_TRUE(UserUtilities::movePath_toPath("/srv/copy", "/srv/moved"));
  EXPECT_FALSE(fs::exists(at("/srv/copy")));
  EXPECT_EQ(text(at("/srv/moved/a.txt")), "alpha");
  EXPECT_FALSE(UserUtilities::movePath_toPath("/srv/tree", "/srv/moved")) << "never over an existing entry";
  // A refused move must leave its source whole, not only the destination.
  EXPECT_TRUE(fs::exists(at("/srv/tree/a.txt")));

  if (::geteuid() == 0) {
    const struct stat passwdBefore = lstatOf(at("/etc/passwd"));
    UserUtilities::setOwner_group_forDirectory(Value("bob"), Value("staff"), "/srv/moved");
    // The list has the folder itself, a file, a subfolder and the link. Since lstatOf doesn't
    // follow links, the last one checks the owner of the link and not that of /etc/passwd.
    for (const char* entry : {"/srv/moved", "/srv/moved/a.txt", "/srv/moved/sub", "/srv/moved/sub/pw"}) {
      SCOPED_TRACE(entry);
      const struct stat st = lstatOf(at(entry));
      EXPECT_EQ(st.st_uid, 502u);
      EXPECT_EQ(st.st_gid, 100u);
    }
    const struct stat passwdAfter = lstatOf(at("/etc/passwd"));
    EXPECT_EQ(passwdAfter.st_uid, passwdBefore.st_uid) << "the link's target is not re-owned";
    // Only the owner is sent here, so the group 100 set by the request before must survive.
    UserUtilities::setOwner_forDirectory(Value(0), "/srv/moved");
    EXPECT_EQ(lstatOf(at("/srv/moved/a.txt")).st_uid, 0u);
    EXPECT_EQ(lstatOf(at("/srv/moved/a.txt")).st_gid, 100u) << "a null group leaves the groups";
  }

  EXPECT_TRUE(UserUtilities::removeFileAtPath("/srv/moved"));
  EXPECT_FALSE(fs::exists(at("/srv/moved")));
  // The removed tree still held a link to this file, so its presence shows that the link was
  // unlinked and not followed.
  EXPECT_TRUE(fs::exists(at("/etc/passwd")));
  EXPECT_FALSE(UserUtilities::removeFileAtPath("/srv/moved")) << "nothing left to remove";
}

TEST_F(FileMessagesTest, AHomeIsRenamedOnlyBesideItself) {
  fs::create_directories(at("/home/bob/Documents"));
  // The folder has to exist, otherwise the refusal of /srv/bob could come merely from a missing
  // parent.
  fs::create_directories(at("/srv"));
  // The second target leads to the same place as the first but begins with /home, so comparing the
  // start of the path would not be enough. The third lies inside the very folder that is to be
  // renamed.
  const std::pair<const char*, std::string> refused[] = {
      {"another folder", "/srv/bob"},
      {"a parent step", "/home/../srv/bob"},
      {"a deeper folder", "/home/bob/Documents/bob"},
  };
  for (const auto& [name, target] : refused) {
    SCOPED_TRACE(name);
    UserUtilities::renameHomeFolder_to("/home/bob", target);
    EXPECT_TRUE(fs::exists(at("/home/bob/Documents")));
  }
  EXPECT_FALSE(fs::exists(at("/srv/bob")));
  // Both names use the /Users spelling, and the result must appear under /home on disk.
  UserUtilities::renameHomeFolder_to("/Users/bob", "/Users/bobby");
  EXPECT_TRUE(fs::exists(at("/home/bobby/Documents")));
  EXPECT_FALSE(fs::exists(at("/home/bob")));
}

// ---- Signals ----

TEST_F(FileMessagesTest, SignalsReachOnlyProcessesOfTheMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of the machine is made with chroot, which needs root";
  // One child stays in the test's root (not the machine), the other enters the machine's root;
  // each says so on a pipe before it waits.
  const auto spawn = [](const std::string& root) {
    int ready[2];
    if (::pipe(ready) != 0) return pid_t{-1};
    // A failed fork takes the parent's path as well: with no child holding the write end, the read
    // finds end of file and the result is -1.
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!root.empty() && ::chroot(root.c_str()) != 0) ::_exit(3);
      const char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      // pause returns after a handled signal, so the loop keeps the child alive until a signal
      // ends it.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end by now. If the child exits early, say because chroot
    // failed, the read returns 0 instead of blocking for good.
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return started ? pid : pid_t{-1};
  };
  const pid_t outsider = spawn("");
  const pid_t insider = spawn(machine_.root());
  // These must stop the test, because -1 as a process ID in kill addresses every process the
  // caller may signal.
  ASSERT_GT(outsider, 0);
  ASSERT_GT(insider, 0);
  const pid_t tool = frame::ToolLiaison::sharedToolLiaison()->toolProcessID();
  ASSERT_GT(tool, 0);

  UserUtilities::killProcessID_withSignal(1, SIGTERM);
  UserUtilities::killProcessID_withSignal(tool, SIGKILL);
  UserUtilities::killProcessID_withSignal(outsider, SIGKILL);
  EXPECT_EQ(::kill(outsider, 0), 0) << "a process of another root is never signalled";
  EXPECT_EQ(::kill(tool, 0), 0) << "the tool never signals itself";
  EXPECT_FALSE(UserUtilities::directorySizeAtPath("/etc") == 0) << "the tool still answers";

  UserUtilities::killProcessID_withSignal(insider, SIGTERM);
  int status = 0;
  // Blocks until the child ends and reaps it. The status then tells death by SIGTERM from an
  // ordinary exit.
  ASSERT_EQ(::waitpid(insider, &status, 0), insider);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, &status, 0);
}

}  // namespace
}  // namespace ostrel
