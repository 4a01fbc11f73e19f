// SPDX-License-Identifier: LGPL-2.1-or-later
// An account's life through ostrelctl on a seeded machine: made, changed, made an administrator,
// renamed and deleted with its home archived, with the administrator's password checked first.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ostrel/core/AtomicFile.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/ToolRun.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

using test::runOstrelctl;
using test::SeededMachine;

std::string lineOf(const std::string& file, const std::string& name) {
  const std::string text = "\n" + readWholeFile(file).value_or("");
  const auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(OstrelctlUserLifecycleTest, AnAccountIsMadeChangedPromotedRenamedAndDeletedWithAnArchive) {
  test::PrivateBus bus;
  SeededMachine machine;
  const std::string admin = std::string(SeededMachine::kAdminPassword) + "\n";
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
  EXPECT_EQ(run.out.find("dora-sandbox-pass"), std::string::npos);
  EXPECT_EQ(run.err.find("dora-sandbox-pass"), std::string::npos);
  const std::string line = lineOf(machine.path("/etc/passwd"), "dora");
  EXPECT_TRUE(line.starts_with("dora:x:")) << line;
  EXPECT_TRUE(line.ends_with(":Dora Example:/home/dora:/bin/bash")) << line;
  EXPECT_NE(lineOf(machine.path("/etc/group"), "admin").find("dora"), std::string::npos);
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
  run = ctl("rename", {"dot", "dora", "--auth-user", "ada", "--password-stdin"}, admin);
  ASSERT_EQ(run.status, 0) << run.err;

  if (::geteuid() != 0) GTEST_SKIP() << "the archive is given to root and admin";
  machine.sandbox().write("/home/dora/Documents/notes.txt", "notes\n");
  std::filesystem::create_directories(machine.path("/Users/Deleted Users"));
  run = ctl("delete", {"dora", "--archive", "--auth-user", "ada", "--password-stdin"}, admin);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lineOf(machine.path("/etc/passwd"), "dora"), "");
  const std::string archive = machine.path("/Users/Deleted Users/dora.tar.gz");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const test::ToolRun list = test::run({"/usr/bin/tar", "-tzf", archive});
  EXPECT_NE(list.output.find("dora/Documents/notes.txt"), std::string::npos) << list.output;
  EXPECT_EQ(ctl("delete", {"dora", "--auth-user", "ada", "--no-ask-password"}, "").status, 1) << "gone already";
}

}  // namespace
}  // namespace ostrel
