// SPDX-License-Identifier: LGPL-2.1-or-later
// An account's life through ostrelctl on a seeded machine: made, changed, made an administrator,
// renamed and deleted with its home archived, with the administrator's password checked first.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ostrel/core/AtomicFile.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/ToolRun.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

using test::runOstrelctl;
using test::SeededMachine;

// Runs ostrelctl against a seeded root and judges it by exit status, printed text and the files
// left under that root. Account entries are read back through lineOf, which gives the whole line
// for a name, or an empty string when there is none. In the first test each command works on the
// state the one before it left, so the steps cannot be reordered. The second test runs the tool in
// a separate process, so that it can watch the archive folder meanwhile, find the helper with
// helperOf and kill it partway.
std::string lineOf(const std::string& file, const std::string& name) {
  // The added newline lets the first line of the file match like any other; a file that gives no
  // text looks the same as one without the name.
  const std::string text = "\n" + readWholeFile(file).value_or("");
  // Anchored on both sides, so "dora" matches neither "pandora:" nor "dorab:".
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  // With "\ndora:x\n", at is 0 and the next newline is at 7, so 7 - 0 - 1 = 6 characters,
  // "dora:x", are taken. A last line without a newline works too, as substr stops at the end of
  // the text.
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(OstrelctlUserLifecycleTest, AnAccountIsMadeChangedPromotedRenamedAndDeletedWithAnArchive) {
  test::PrivateBus bus;
  SeededMachine machine;
  const std::string admin = std::string(SeededMachine::kAdminPassword) + "\n";
  // The input is the tool's standard input, one password per line: the administrator's first,
  // then, for add and passwd, the account's new one.
  const auto ctl = [&](const std::string& command, const std::vector<std::string>& more, const std::string& input) {
    std::vector<std::string> arguments{"--root", machine.root(), "user", command};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return runOstrelctl(arguments, input);
  };

  // A wrong administrator's password changes nothing; the right one, then the account's own.
  auto run = ctl("add", {"dora", "--full-name", "Dora Example", "--admin", "--password-stdin", "--auth-user", "ada"},
                 "not-it\ndora-sandbox-pass\n");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(lineOf(machine.path("/etc/passwd"), "dora"), "");
  run = ctl("add", {"dora", "--full-name", "Dora Example", "--admin", "--password-stdin", "--auth-user", "ada"},
            admin + "dora-sandbox-pass\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // A password read from standard input must not be echoed on either output stream.
  EXPECT_EQ(run.out.find("dora-sandbox-pass"), std::string::npos);
  EXPECT_EQ(run.err.find("dora-sandbox-pass"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(machine.path("/home/dora/.profile"))) << "the home from the template";
  const std::string line = lineOf(machine.path("/etc/passwd"), "dora");
  // The "x" stands where a password hash could be; passwd is readable by everyone, so the hash
  // must not appear here.
  EXPECT_TRUE(line.starts_with("dora:x:")) << line;
  EXPECT_TRUE(line.ends_with(":Dora Example:/home/dora:/bin/bash")) << line;
  EXPECT_NE(lineOf(machine.path("/etc/group"), "admin").find("dora"), std::string::npos);
  // A new machine has the subordinate ID files, empty, as Debian's: the account gets its ranges.
  EXPECT_EQ(lineOf(machine.path("/etc/subuid"), "dora"), "dora:100000:65536");
  // 65536 IDs from 100000, so the range ends at 165535.
  EXPECT_EQ(lineOf(machine.path("/etc/subgid"), "dora"), "dora:100000:65536");
  // Logging in as dora shows that the second input line, not the administrator's, became the
  // password.
  EXPECT_EQ(runOstrelctl({"--root", machine.root(), "user", "check-password", "dora", "--password-stdin"},
                         "dora-sandbox-pass\n")
                .status,
            0);
  // A name taken or one useradd would refuse is refused before any password is read.
  EXPECT_EQ(ctl("add", {"bob", "--auth-user", "ada", "--no-ask-password"}, "").status, 1);
  EXPECT_EQ(ctl("add", {"-dash", "--auth-user", "ada", "--no-ask-password"}, "").status, 1);

  run = ctl("set", {"dora", "--shell", "/bin/sh", "--hint", "blue notebook", "--auth-user", "ada", "--password-stdin"},
            admin);
  ASSERT_EQ(run.status, 0) << run.err;
  // Changing the shell must leave the home field as it was.
  EXPECT_TRUE(lineOf(machine.path("/etc/passwd"), "dora").ends_with(":/home/dora:/bin/sh"));
  run = ctl("admin", {"dora", "off", "--auth-user", "ada", "--password-stdin"}, admin);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lineOf(machine.path("/etc/group"), "admin").find("dora"), std::string::npos);
  run = ctl("passwd", {"dora", "--password-stdin", "--auth-user", "ada"}, admin + "dora-second-pass\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(runOstrelctl({"--root", machine.root(), "user", "check-password", "dora", "--password-stdin"},
                         "dora-second-pass\n")
                .status,
            0);
  run = ctl("rename", {"dora", "dot", "--auth-user", "ada", "--password-stdin"}, admin);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lineOf(machine.path("/etc/passwd"), "dora"), "");
  EXPECT_TRUE(lineOf(machine.path("/etc/passwd"), "dot").ends_with(":/home/dot:/bin/sh"));
  EXPECT_TRUE(std::filesystem::exists(machine.path("/home/dot/.profile"))) << "the home follows the name";
  // Renamed back because the steps below use dora for the home and for the archive's name.
  run = ctl("rename", {"dot", "dora", "--auth-user", "ada", "--password-stdin"}, admin);
  ASSERT_EQ(run.status, 0) << run.err;

  // Placed here so that a run without root still checks everything up to the renames.
  if (::geteuid() != 0) GTEST_SKIP() << "the archive is given to root and admin";
  machine.sandbox().write("/home/dora/Documents/notes.txt", "notes\n");
  run = ctl("delete", {"dora", "--archive", "--auth-user", "ada", "--password-stdin"}, admin);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lineOf(machine.path("/etc/passwd"), "dora"), "");
  EXPECT_FALSE(std::filesystem::exists(machine.path("/home/dora"))) << "removed once archived";
  // The archives' folder, made on first use: administrators only.
  struct stat st {};
  ASSERT_EQ(::stat(machine.path("/Users/Deleted Users").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
  // one of those fails too.
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  const std::string archive = machine.path("/Users/Deleted Users/dora.tar.gz");
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Lists the names without unpacking; they start at the home's own folder, not at the machine's
  // root.
  const test::ToolRun list = test::run({"/usr/bin/tar", "-tzf", archive});
  EXPECT_NE(list.output.find("dora/Documents/notes.txt"), std::string::npos) << list.output;
  EXPECT_EQ(ctl("delete", {"dora", "--auth-user", "ada", "--no-ask-password"}, "").status, 1) << "gone already";
}

// The helper of the ostrelctl run on `root`: the writeconfig process whose environment names it.
pid_t helperOf(const std::string& root) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // A process that ended since the listing leaves the name empty and is passed over here.
    if (name != "writeconfig") continue;
    std::ifstream environ(entry.path() / "environ");
    const std::string text((std::istreambuf_iterator<char>(environ)), {});
    // Entries in environ end with a NUL; including it keeps a root of /tmp/a from matching
    // /tmp/ab.
    if (text.find(std::string("OSTREL_ROOT=") + root + '\0') != std::string::npos) return std::stoi(pid);
  }
  // No process has the ID 0, so it can mean "not found", but callers must check it before
  // signalling.
  return 0;
}

// A helper killed while it archives leaves the account whole and no archive under its name; the
// next archive in that folder sweeps the abandoned temporary.
TEST(OstrelctlUserLifecycleTest, AHelperKilledWhileArchivingLeavesTheAccountAndNoArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "reads the helper's environment; archives are given to root";
  test::PrivateBus bus;
  SeededMachine machine;
  const std::string folder = machine.path("/Users/Deleted Users");
  {
    // Enough incompressible bytes that the archive takes a while.
    std::ifstream random("/dev/urandom", std::ios::binary);
    // 96 MiB; the enclosing block frees the buffer before the tool starts.
    std::string bytes(96 * 1024 * 1024, '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    machine.sandbox().write("/home/bob/big.raw", bytes);
  }
  // runOstrelctl returns only when the tool has ended, so it runs in its own process while this
  // one polls.
  test::PeerProcess deleting([&] {
    return runOstrelctl({"--root", machine.root(), "user", "delete", "bob", "--archive"}).status;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool temporary = false;
  pid_t helper = 0;
  while (!temporary && std::chrono::steady_clock::now() < deadline) {
    // With an error code, a folder that does not exist yet gives an empty loop instead of an
    // exception.
    std::error_code missing;  // the folder is made by the helper
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
      temporary = temporary || isAtomicWriteTemporary(entry.path().filename().string());
    }
    // Looked up as soon as the temporary is seen, while the helper is still busy writing.
    if (temporary) helper = helperOf(machine.root());
    if (!temporary) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(temporary) << "the archive was never started";
  // kill with 0 would signal this test's own process group.
  ASSERT_GT(helper, 0);
  // SIGKILL cannot be caught, so the helper gets no chance to remove its temporary.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_EQ(deleting.wait(), 1) << "ostrelctl reports the failed archive";

  EXPECT_TRUE(lineOf(machine.path("/etc/passwd"), "bob").starts_with("bob:x:502:")) << "the account is kept";
  EXPECT_FALSE(std::filesystem::exists(folder + "/bob.tar.gz"));
  // The home may go only once its archive is complete.
  EXPECT_TRUE(std::filesystem::exists(machine.path("/home/bob/big.raw")));
  // The next run sweeps the temporary and archives.
  std::filesystem::remove(machine.path("/home/bob/big.raw"));
  const auto run = runOstrelctl({"--root", machine.root(), "user", "delete", "bob", "--archive"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The folder as the machine names it.
  EXPECT_EQ(run.out, "deleted the account bob (its home is archived in /var/lib/ostrel/deleted-users)\n");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  // Directory order is unspecified; sorted, the dot name comes first.
  std::sort(left.begin(), left.end());
  // Comparing the full list also proves that the killed helper's temporary is gone.
  EXPECT_EQ(left, (std::vector<std::string>{".localized", "bob.tar.gz"}));
  EXPECT_FALSE(std::filesystem::exists(machine.path("/home/bob")));
}

}  // namespace
}  // namespace ostrel
