// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/EmbeddedMachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/Paths.h"
#include "tests/support/TempDir.h"

namespace ostrel::platform {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (auto colon = line.find(':'); colon != std::string::npos; colon = line.find(':', at)) {
    fields.push_back(line.substr(at, colon - at));
    at = colon + 1;
  }
  fields.push_back(line.substr(at));
  return fields;
}

std::string fileOf(const std::string& path) {
  return readWholeFile(path).value_or("<unreadable>");
}

// Each line's first field to its fields.
std::map<std::string, std::vector<std::string>> accountFile(const std::string& path) {
  std::map<std::string, std::vector<std::string>> entries;
  for (const std::string& line : linesOf(fileOf(path))) {
    auto fields = fieldsOf(line);
    entries[fields[0]] = std::move(fields);
  }
  return entries;
}

struct CommandRun {
  int status = -1;
  std::string output;  // standard output and error
};

CommandRun run(const std::string& command) {
  CommandRun result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

bool installed(const std::string& program) {
  return run("command -v " + program).status == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class EmbeddedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(initializeEmbeddedMachine(root_, &error)) << error;
  }
  // pwck checks each account's home and shell on the root too: a fresh Debian root has most of
  // them, an embedded root none. Made here, so that what the checks see is the account files alone.
  void makeHomesAndShells() const {
    for (const auto& [name, fields] : accountFile(root_ + "/etc/passwd")) {
      ASSERT_EQ(fields.size(), 7u) << name;
      std::filesystem::create_directories(root_ + fields[5]);
      dir_.write("machine" + fields[6], "#!/bin/sh\n");
      ::chmod((root_ + fields[6]).c_str(), 0755);
    }
  }

  test::TempDir dir_;
  const std::string root_ = dir_.file("machine");
};

// The account files of a fresh Debian install: the base system's accounts and groups with the
// passwords in the shadow files, every one locked, and the groups the library needs beside them.
TEST_F(EmbeddedMachineTest, AFreshRootHasDebiansSystemAccountsLocked) {
  const auto passwd = accountFile(root_ + "/etc/passwd");
  const auto shadow = accountFile(root_ + "/etc/shadow");
  const auto group = accountFile(root_ + "/etc/group");
  const auto gshadow = accountFile(root_ + "/etc/gshadow");
  std::set<std::string> users;
  for (const auto& entry : passwd) users.insert(entry.first);
  EXPECT_EQ(users, (std::set<std::string>{"root", "daemon", "bin", "sys", "sync", "games", "man", "lp", "mail", "news",
                                          "uucp", "proxy", "www-data", "backup", "list", "irc", "_apt", "nobody"}));
  EXPECT_EQ(passwd.at("root"), (std::vector<std::string>{"root", "x", "0", "0", "root", "/root", "/bin/bash"}));
  EXPECT_EQ(passwd.at("nobody"),
            (std::vector<std::string>{"nobody", "x", "65534", "65534", "nobody", "/nonexistent", "/usr/sbin/nologin"}));
  for (const auto& [name, fields] : passwd) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fields[1], "x");
    ASSERT_TRUE(shadow.contains(name));
    ASSERT_EQ(shadow.at(name).size(), 9u);
    EXPECT_EQ(shadow.at(name)[1], "*");
  }
  EXPECT_EQ(shadow.size(), passwd.size());
  for (const auto& [name, fields] : group) {
    SCOPED_TRACE(name);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1], "x");
    ASSERT_TRUE(gshadow.contains(name));
    EXPECT_EQ(gshadow.at(name), (std::vector<std::string>{name, "*", "", ""}));
  }
  EXPECT_EQ(gshadow.size(), group.size());
  // Debian's groups by their IDs, its "staff" among them, and the two it lacks.
  for (const auto& [name, id] : std::map<std::string, std::string>{{"root", "0"},
                                                                   {"sudo", "27"},
                                                                   {"shadow", "42"},
                                                                   {"staff", "50"},
                                                                   {"users", "100"},
                                                                   {"nogroup", "65534"},
                                                                   {"admin", "80"},
                                                                   {"lpadmin", "110"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(group.contains(name));
    EXPECT_EQ(group.at(name)[2], id);
  }
  EXPECT_EQ(group.size(), 40u);
  // The groups of the library's code are there under their Linux names.
  ::setenv("OSTREL_ROOT", root_.c_str(), 1);
  for (const GroupPlace& row : groupPlaces()) {
    SCOPED_TRACE(row.name);
    const auto id = linuxGroupID(row.id);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(group.at(linuxGroupName(row.name))[2], std::to_string(*id));
  }
  ::unsetenv("OSTREL_ROOT");
}

TEST_F(EmbeddedMachineTest, AFreshRootHasTheFilesAndModesOfDebian) {
  struct stat st {};
  for (const auto& [path, mode] :
       std::map<std::string, mode_t>{{"/etc/passwd", 0644},
                                     {"/etc/group", 0644},
                                     {"/etc/shadow", 0640},
                                     {"/etc/gshadow", 0640},
                                     {"/etc/subuid", 0644},
                                     {"/etc/subgid", 0644},
                                     {"/etc/login.defs", 0644},
                                     {"/etc/default/useradd", 0644},
                                     {"/etc/skel/.bashrc", 0644},
                                     {"/etc/skel/.profile", 0644},
                                     {"/etc/skel/.bash_logout", 0644},
                                     {"/etc/sudoers.d/ostrel-admin", 0440},
                                     {"/usr/share/polkit-1/rules.d/49-ostrel-admin.rules", 0644},
                                     {"/usr/share/polkit-1/actions/org.ostrel.policy", 0644},
                                     {"/etc/ostrel/hostconfig", 0644},
                                     {"/etc/machine-id", 0444},
                                     {"/root", 0700},
                                     {"/home", 0755},
                                     {"/run/ostrel", 01777}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(modeOf(root_ + path), mode);
  }
  // The shadow files belong to the group "shadow" of the new root (not this machine's), as the
  // password checkers expect; a caller other than root keeps them as its own.
  ASSERT_EQ(::stat((root_ + "/etc/shadow").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::geteuid() == 0 ? 42u : ::getegid());
  ASSERT_EQ(::stat((root_ + "/etc/gshadow").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::geteuid() == 0 ? 42u : ::getegid());
  EXPECT_EQ(fileOf(root_ + "/etc/sudoers.d/ostrel-admin").find("\n%admin ALL=(ALL:ALL) ALL\n") != std::string::npos,
            true);
  EXPECT_NE(fileOf(root_ + "/usr/share/polkit-1/rules.d/49-ostrel-admin.rules").find("\"unix-group:admin\""),
            std::string::npos);
  // The places of the paths the code names.
  EXPECT_EQ(fileOf(systemPath("/etc/hostconfig").insert(0, root_)).substr(0, 1), "#");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + linuxPath("/var/db/dslocal/nodes/Default/Users")));
  EXPECT_EQ(fileOf(root_ + "/etc/machine-id").size(), 33u);
}

// The shipped account pictures, byte for byte, where the places table keeps them.
TEST_F(EmbeddedMachineTest, AFreshRootHasTheAccountPictures) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dataPath("pictures"))) {
    SCOPED_TRACE(entry.path().string());
    const std::string copy = root_ + linuxPath("/Library/User Pictures") + "/" + entry.path().filename().string();
    EXPECT_EQ(modeOf(copy), 0644u);
    EXPECT_EQ(fileOf(copy), fileOf(entry.path().string()));
    ++count;
  }
  EXPECT_GE(count, 4u);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/usr/share/ostrel/pictures/Leaf.tif"));
}

// The shadow tools' own checks find nothing wrong with the account files.
TEST_F(EmbeddedMachineTest, PwckAndGrpckAcceptAFreshRoot) {
  if (!installed("pwck") || !installed("grpck")) GTEST_SKIP() << "pwck and grpck (package passwd) are not installed";
  makeHomesAndShells();
  if (::geteuid() == 0) {
    // -R chroots into the root, so the checks see its files and folders alone.
    for (const char* check : {"pwck", "grpck"}) {
      SCOPED_TRACE(check);
      const CommandRun result = run(std::string(check) + " -r -R '" + root_ + "'");
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_EQ(result.output, "");
    }
  } else {
    // Without the right to chroot: the files named, the homes looked up on this machine's root.
    const CommandRun pw = run("pwck -r '" + root_ + "/etc/passwd' '" + root_ + "/etc/shadow'");
    for (const std::string& line : linesOf(pw.output)) {
      if (line == "pwck: no changes") continue;
      EXPECT_NE(line.find("' does not exist"), std::string::npos) << line;
    }
    const CommandRun gr = run("grpck -r '" + root_ + "/etc/group' '" + root_ + "/etc/gshadow'");
    EXPECT_EQ(gr.status, 0) << gr.output;
    EXPECT_EQ(gr.output, "");
  }
}

// login.defs and the useradd defaults are what useradd needs: a new account gets Debian's first
// ID, its own group, a locked password, a home from etc/skel, and the files still pass the checks.
TEST_F(EmbeddedMachineTest, UseraddWorksOnAFreshRoot) {
  if (!installed("useradd")) GTEST_SKIP() << "useradd (package passwd) is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "useradd --prefix writes the account files as root only";
  const CommandRun added = run("useradd --prefix '" + root_ + "' --create-home bob");
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_EQ(accountFile(root_ + "/etc/passwd").at("bob"),
            (std::vector<std::string>{"bob", "x", "1000", "1000", "", "/home/bob", "/bin/sh"}));
  EXPECT_EQ(accountFile(root_ + "/etc/group").at("bob"), (std::vector<std::string>{"bob", "x", "1000", ""}));
  const auto shadow = accountFile(root_ + "/etc/shadow").at("bob");
  ASSERT_EQ(shadow.size(), 9u);
  EXPECT_EQ(shadow[1], "!");
  EXPECT_EQ(shadow[4], "99999");
  EXPECT_EQ(accountFile(root_ + "/etc/gshadow").at("bob"), (std::vector<std::string>{"bob", "!", "", ""}));
  EXPECT_EQ(modeOf(root_ + "/home/bob"), 0700u);
  EXPECT_EQ(fileOf(root_ + "/home/bob/.profile"), fileOf(root_ + "/etc/skel/.profile"));
  // A system account draws from the system range.
  const CommandRun system = run("useradd --prefix '" + root_ + "' --system svc");
  ASSERT_EQ(system.status, 0) << system.output;
  const int uid = std::stoi(accountFile(root_ + "/etc/passwd").at("svc")[2]);
  EXPECT_GE(uid, 100);
  EXPECT_LE(uid, 999);
  if (installed("pwck")) {
    makeHomesAndShells();
    const CommandRun check = run("pwck -r -R '" + root_ + "'");
    EXPECT_EQ(check.status, 0) << check.output;
  }
}

TEST_F(EmbeddedMachineTest, TheAdministratorsDropInIsValidSudoers) {
  if (!installed("visudo")) GTEST_SKIP() << "visudo (package sudo) is not installed";
  const CommandRun check = run("visudo -cf '" + root_ + "/etc/sudoers.d/ostrel-admin'");
  EXPECT_EQ(check.status, 0) << check.output;
}

// A folder that holds a machine, or only its accounts, is left as it is.
TEST_F(EmbeddedMachineTest, ARootWithAMachineOrAccountsIsRefused) {
  std::string error;
  EXPECT_FALSE(initializeEmbeddedMachine(root_, &error));
  EXPECT_EQ(error, root_ + " already holds a machine");
  const std::string accounts = dir_.write("other/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_FALSE(initializeEmbeddedMachine(dir_.file("other"), &error));
  EXPECT_EQ(error, dir_.file("other") + " already holds a machine");
  EXPECT_EQ(fileOf(accounts), "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("other/etc/machine-id")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("other/etc/shadow")));
}

// Without its template a new machine is not made half-way: no identity is written.
TEST(EmbeddedMachineTemplateTest, AMissingTemplateFileIsNamedAndNoMachineIsMade) {
  test::TempDir data;
  ::setenv("OSTREL_DATA_DIR", data.path().c_str(), 1);
  test::TempDir dir;
  std::string error;
  EXPECT_FALSE(initializeEmbeddedMachine(dir.file("m"), &error));
  ::unsetenv("OSTREL_DATA_DIR");
  EXPECT_NE(error.find(data.path() + "/machine/etc/passwd"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir.file("m/etc/machine-id")));
}

}  // namespace
}  // namespace ostrel::platform
