// SPDX-License-Identifier: LGPL-2.1-or-later
// The local node's users and groups are the machine's account files: what other tools make shows
// up, and what the library writes is what those tools and the C library read.

#include "ostrel/platform/linux/directory/AccountRecords.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Sha1.h"
#include "ostrel/platform/DirectoryConstants.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/ToolRun.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::platform::native {
namespace {

using ostrel::test::haveShadowTools;
using ostrel::test::run;
using ostrel::test::SeededMachine;

// A file that can't be read gives the text "<missing>", so a failed comparison says why. In lineOf
// that text matches no account, so a missing file looks like one without the entry.
std::string text(const std::string& path) {
  return readWholeFile(path).value_or("<missing>");
}

// The line of `name` in an account file, or "".
std::string lineOf(const std::string& file, const std::string& name) {
  std::istringstream in(text(file));
  for (std::string line; std::getline(in, line);) {
    // The colon belongs to the prefix, so "bob" does not match an account called "bobby".
    if (line.starts_with(name + ":")) return line;
  }
  return {};
}

// Fields count from 0. In "dave:x:1502:100", index 2 moves start from 0 to 5 to 7 and returns
// "1502". For the last field find gives npos and substr stops at the end of the line; an empty
// line gives "". The index must be one the line has, since npos + 1 wraps round to 0 and the count
// would begin again at the first field.
std::string field(const std::string& line, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = line.find(':', start) + 1;
  return line.substr(start, line.find(':', start) - start);
}

// Reads the record anew on each call, so changes made since the last call can show. The two
// placeholders keep a missing record apart from a record that lacks the attribute.
std::string first(DirectoryStore& store, std::string_view type, std::string_view name, std::string_view attribute) {
  StoredRecord record;
  if (store.readRecord(type, name, &record) != kDirectoryNoError) return "<no record>";
  return record.firstText(attribute).value_or("<none>");
}

// What getent answers with the root's account files in place of the machine's, in a mount
// namespace of its own: the C library's own reading of what was written.
std::string getent(const std::string& root, const std::string& database, const std::string& key) {
  // With set -e a failed mount ends the script, so getent can't go on to answer from the machine's
  // own files.
  std::string script = "set -e;";
  for (const char* file : {"passwd", "group", "shadow", "gshadow"}) {
    script += std::string(" mount --bind '") + root + "/etc/" + file + "' /etc/" + file + ";";
  }
  script += " exec getent " + database + " '" + key + "'";
  // Private propagation keeps the bind mounts inside the new namespace, and they vanish with its
  // last process. Because the script ends in exec, the exit code seen here is that of getent once
  // the mounts have worked.
  const auto answer = run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
  return answer.exitCode == 0 ? answer.output
                              : "<getent failed " + std::to_string(answer.exitCode) + ": " + answer.output + ">";
}

// Whether crypt(3), through perl, takes `password` for the hash.
bool cryptAccepts(const std::string& password, const std::string& hash) {
  // A crypt hash carries its method, cost and salt, so hashing the right password with the hash
  // itself as the setting gives the same string back. Both values travel as arguments, so the "$"
  // signs in them meet neither a shell nor perl's own quoting.
  const auto answer =
      run({"/usr/bin/perl", "-e", "print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? 'yes' : 'no'", password, hash});
  return answer.output == "yes";
}

// GoogleTest builds a new fixture for each test, so every test begins with its own machine root
// and may change the account files freely. The User and Group lookups take no root, yet the tests
// expect them to answer from this same machine.
class AccountRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can take root and the
    // tools for granted.
    if (!haveShadowTools()) GTEST_SKIP() << "needs root and the shadow tools";
  }
  [[nodiscard]] std::string etc(const std::string& file) const { return machine_.root() + "/etc/" + file; }
  // A shadow tool on the machine's root, never on this machine's own files.
  void tool(std::vector<std::string> words) const {
    // The option goes right after the program name: {"useradd", "-u", "1500"} becomes {"useradd",
    // "--prefix", root, "-u", "1500"}.
    words.insert(words.begin() + 1, {"--prefix", machine_.root()});
    const auto answer = run(words);
    // ASSERT_EQ returns from this helper alone. The failure is recorded, but the calling test
    // carries on with its next line.
    ASSERT_EQ(answer.exitCode, 0) << words[0] << ": " << answer.output;
  }
  // Runs the shadow suite's own checkers over the files, read-only (-r) and inside the machine's
  // root (-R). Tests call it after their writes, to catch inconsistencies that comparing single
  // fields would miss.
  void expectFilesPassChecks() const {
    // pwck also looks for each account's home directory and login shell, so these have to exist
    // before it runs.
    ostrel::test::makeHomesAndShells(machine_.root());
    const auto passwd = run({"/usr/sbin/pwck", "-r", "-R", machine_.root()});
    EXPECT_EQ(passwd.exitCode, 0) << passwd.output;
    const auto group = run({"/usr/sbin/grpck", "-r", "-R", machine_.root()});
    EXPECT_EQ(group.exitCode, 0) << group.output;
  }

  SeededMachine machine_;
};

TEST_F(AccountRecordsTest, AccountsOfTheShadowToolsShowWithTheirFields) {
  // useradd's -p takes a finished hash and stores it as given, so no password has to be known for
  // this account.
  const std::string hash = "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$X3DX6M94c7o.9agCG9G317fhZg9SqC.5i5rd.RhAtQ7";
  tool({"/usr/sbin/groupadd", "-g", "1600", "crew"});
  // The comment field holds several parts split by commas; just the first, "Carol Tool", is
  // expected back as the real name.
  tool({"/usr/sbin/useradd", "-u", "1500", "-g", "users", "-c", "Carol Tool,Room 1,,", "-d", "/home/carol", "-s",
        "/bin/bash", "-p", hash, "-G", "crew", "carol"});
  tool({"/usr/sbin/useradd", "-u", "1501", "-g", "users", "locked"});  // no password: "!"

  const auto store = localNodeStore(machine_.root());
  StoredRecord carol;
  ASSERT_EQ(store->readRecord(kDSStdRecordTypeUsers, "carol", &carol), kDirectoryNoError);
  EXPECT_EQ(carol.firstText(kDS1AttrUniqueID), "1500");
  EXPECT_EQ(carol.firstText(kDS1AttrPrimaryGroupID), "100");
  EXPECT_EQ(carol.firstText(kDS1AttrRealName), "Carol Tool");
  EXPECT_EQ(carol.firstText(kDS1AttrNFSHomeDirectory), "/home/carol");
  EXPECT_EQ(carol.firstText(kDS1AttrUserShell), "/bin/bash");
  // The hash itself is not handed out: an account with a password shows a fixed mask, while the
  // one made without a password shows "*".
  EXPECT_EQ(carol.firstText(kDS1AttrPassword), "********");
  EXPECT_EQ(first(*store, kDSStdRecordTypeUsers, "locked", kDS1AttrPassword), "*");

  // No entry is stored for either, yet the UUID is the same in every reader: the machine's.
  const std::string machineID = text(machine_.root() + "/etc/machine-id").substr(0, 32);
  // The machine ID is 32 hex digits, read here two at a time into 16 bytes: "a1b2..." starts with
  // 0xa1, 0xb2. Cutting at 32 characters drops the newline at the end of the file.
  std::array<std::uint8_t, 16> space{};
  for (std::size_t i = 0; i < 16; ++i)
    space[i] = static_cast<std::uint8_t>(std::stoi(machineID.substr(2 * i, 2), nullptr, 16));
  // The expected UUID comes from the machine ID as name space and the user ID as name, so it can
  // be worked out again at any time without being stored. The second store below has to arrive at
  // the same value.
  EXPECT_EQ(carol.firstText(kDS1AttrGeneratedUID), nameBasedUUID(space, "user:1500"));
  EXPECT_EQ(first(*localNodeStore(machine_.root()), kDSStdRecordTypeUsers, "carol", kDS1AttrGeneratedUID),
            nameBasedUUID(space, "user:1500"));
  // Reading the account must not leave a record file behind.
  EXPECT_FALSE(::access(machine_.path("/var/db/dslocal/nodes/Default/Users/carol.plist").c_str(), F_OK) == 0);

  StoredRecord crew;
  ASSERT_EQ(store->readRecord(kDSStdRecordTypeGroups, "crew", &crew), kDirectoryNoError);
  EXPECT_EQ(crew.firstText(kDS1AttrPrimaryGroupID), "1600");
  // Membership shows twice, by account name and by UUID; the UUID must equal the one the user
  // record itself gives.
  EXPECT_EQ(crew.firstText(kDSNAttrGroupMembership), "carol");
  EXPECT_EQ(crew.firstText(kDSNAttrGroupMembers), carol.firstText(kDS1AttrGeneratedUID));

  // Through the accounts layer: listed, shown, not disabled.
  const auto user = User::findUserByName_searchParent("carol", false);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userID(), 1500);
  EXPECT_EQ(user->fullName(), "Carol Tool");
  EXPECT_FALSE(user->isDisabledUser());
  EXPECT_TRUE(User::shouldDisplayUser(user));
  const auto group = Group::findGroupByName("crew");
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->hasMember(user));
  bool listed = false;
  // The flag is only ever set, so carol may stand anywhere in the list.
  for (const auto& each : User::allLocalUsers()) listed = listed || each->name() == "carol";
  EXPECT_TRUE(listed);
}

TEST_F(AccountRecordsTest, WhatTheLibraryWritesIsWhatTheCLibraryAndTheCheckersRead) {
  // Group, home directory and shell are left unset here; the passwd line expected below shows the
  // values the library fills in.
  std::vector<SeedUser> users(1);
  users[0].name = "dave";
  users[0].uniqueID = 1502;
  users[0].realName = "Dave Lib";
  users[0].password.emplace(std::string_view("dave-sandbox-pass"));
  users[0].administrator = true;
  std::string error;
  ASSERT_TRUE(seedUsers(machine_.root(), users, &error)) << error;

  const std::string passwd = getent(machine_.root(), "passwd", "dave");
  EXPECT_EQ(passwd, "dave:x:1502:100:Dave Lib:/home/dave:/bin/bash\n");
  const std::string admin = getent(machine_.root(), "group", "admin");
  EXPECT_NE(admin.find("dave"), std::string::npos) << admin;
  const std::string shadow = getent(machine_.root(), "shadow", "dave");
  const std::string hash = field(shadow, 1);
  EXPECT_TRUE(hash.starts_with("$y$")) << "the hash is yescrypt";
  EXPECT_TRUE(cryptAccepts("dave-sandbox-pass", hash));
  // The wrong password shows that the check above can fail, and so that its success means
  // something.
  EXPECT_FALSE(cryptAccepts("dave-wrong-pass", hash));
  expectFilesPassChecks();

  // Disabling locks the shadow entry as usermod -L does; enabling lifts the lock.
  const auto user = User::findUserByName_searchParent("dave", false);
  ASSERT_TRUE(user);
  user->disableUser();
  // The lock is one "!" in front of an unchanged hash. That is why enabling can bring back the
  // exact hash, and with it the old password.
  EXPECT_EQ(field(lineOf(etc("shadow"), "dave"), 1), "!" + hash);
  user->enableUser();
  EXPECT_EQ(field(lineOf(etc("shadow"), "dave"), 1), hash);

  // And the other way round: the shadow tools' lock reads as a disabled account.
  tool({"/usr/sbin/usermod", "-L", "dave"});
  // The user is looked up again after each tool run, so the answer does not rest on an object
  // fetched before the files changed.
  EXPECT_TRUE(User::findUserByName_searchParent("dave", false)->isDisabledUser());
  tool({"/usr/sbin/usermod", "-U", "dave"});
  EXPECT_FALSE(User::findUserByName_searchParent("dave", false)->isDisabledUser());
  expectFilesPassChecks();
}

TEST_F(AccountRecordsTest, RenamesFollowTheAccountEverywhere) {
  const auto store = localNodeStore(machine_.root());
  // The name is passed by pointer because a rename changes it: the same variable holds
  // "robert.plist" after the second call.
  std::string file = "bob.plist";
  // A stored attribute, so the rename has an entry to carry along.
  ASSERT_EQ(store->modifyRecord(kDSStdRecordTypeUsers, &file,
                                [](StoredRecord& record) {
                                  record.addValue(record.attribute(kDS1AttrAuthenticationHint), dataFromText("blue"));
                                  return kDirectoryNoError;
                                }),
            kDirectoryNoError);
  tool({"/usr/sbin/usermod", "-aG", "admin", "bob"});
  ASSERT_EQ(store->modifyRecord(kDSStdRecordTypeUsers, &file,
                                [](StoredRecord& record) {
                                  // Changing the first record name inside the callback is what
                                  // makes this a rename; the file name passed in is still the old
                                  // one.
                                  record.find(kDSNAttrRecordName)->values.front().bytes = dataFromText("robert");
                                  return kDirectoryNoError;
                                }),
            kDirectoryNoError);
  EXPECT_EQ(file, "robert.plist");
  EXPECT_EQ(lineOf(etc("passwd"), "bob"), "");
  // The user ID stays 502, so files owned by the account keep their owner.
  EXPECT_EQ(field(lineOf(etc("passwd"), "robert"), 2), "502");
  EXPECT_NE(lineOf(etc("shadow"), "robert"), "");
  // Field 3 is the member list in both group and gshadow, and the two must agree for grpck. A
  // plain search is enough here, as "robert" does not contain "bob".
  EXPECT_NE(field(lineOf(etc("group"), "admin"), 3).find("robert"), std::string::npos);
  EXPECT_EQ(field(lineOf(etc("group"), "admin"), 3).find("bob"), std::string::npos);
  EXPECT_NE(field(lineOf(etc("gshadow"), "admin"), 3).find("robert"), std::string::npos);
  EXPECT_EQ(first(*store, kDSStdRecordTypeUsers, "robert", kDS1AttrAuthenticationHint), "blue");
  // The self-change markers name the account again.
  EXPECT_EQ(first(*store, kDSStdRecordTypeUsers, "robert", kDSNativeAttrWritersHint), "robert");

  // Renamed by another tool, the account keeps what is stored for it (matched by its ID).
  tool({"/usr/sbin/usermod", "-l", "rob", "robert"});
  // The store opened at the start of the test answers here, so it has to notice a change made by
  // another program.
  EXPECT_EQ(first(*store, kDSStdRecordTypeUsers, "rob", kDS1AttrAuthenticationHint), "blue");
  EXPECT_EQ(store->readRecord(kDSStdRecordTypeUsers, "robert", nullptr), kDirectoryRecordNotFound);
  expectFilesPassChecks();
}

TEST_F(AccountRecordsTest, AGroupNamesItsMembersByTheUUIDsTheyHave) {
  const auto store = localNodeStore(machine_.root());
  std::string file = "bob.plist";
  const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";  // stored in lower case
  ASSERT_EQ(store->modifyRecord(kDSStdRecordTypeUsers, &file,
                                [&uuid](StoredRecord& record) {
                                  // The old value goes first, so that the record ends up with a
                                  // single UUID.
                                  record.remove(kDS1AttrGeneratedUID);
                                  record.addValue(record.attribute(kDS1AttrGeneratedUID), dataFromText(uuid));
                                  return kDirectoryNoError;
                                }),
            kDirectoryNoError);
  tool({"/usr/sbin/groupadd", "-g", "1700", "readers"});
  tool({"/usr/sbin/usermod", "-aG", "readers", "bob"});
  // In a reader of its own, and in one that has listed every account first.
  for (const bool listedFirst : {false, true}) {
    SCOPED_TRACE(listedFirst ? "after a listing" : "alone");
    const auto reader = localNodeStore(machine_.root());
    if (listedFirst) {
      std::vector<std::string> files;
      ASSERT_EQ(reader->listRecordFiles(kDSStdRecordTypeUsers, &files), kDirectoryNoError);
    }
    EXPECT_EQ(first(*reader, kDSStdRecordTypeGroups, "readers", kDSNAttrGroupMembers), uuid);
    EXPECT_EQ(first(*reader, kDSStdRecordTypeUsers, "bob", kDS1AttrGeneratedUID), uuid);
  }
  const auto user = User::findUserByName_searchParent("bob", false);
  const auto group = Group::findGroupByName("readers");
  ASSERT_TRUE(user && group);
  // The accounts layer must agree too: the UUID the user reports has to be one the group knows.
  EXPECT_TRUE(group->hasMemberUUID(user->generatedUID()));
}

TEST_F(AccountRecordsTest, LinesTheLibraryCannotReadSurviveEveryWrite) {
  // Three kinds of line that are no ordinary account: a comment, a netgroup entry and a line
  // without colons.
  const std::string odd = "# the administrators' note\n+@netgroup::::::\nbroken line without fields\n";
  {
    std::string contents = text(etc("passwd"));
    ASSERT_TRUE(writeFileAtomically(etc("passwd"), odd + contents));
  }
  const auto store = localNodeStore(machine_.root());
  std::string file = "bob.plist";
  ASSERT_EQ(store->modifyRecord(kDSStdRecordTypeUsers, &file,
                                [](StoredRecord& record) {
                                  record.find(kDS1AttrRealName)->values.front().bytes = dataFromText("Bob Changed");
                                  return kDirectoryNoError;
                                }),
            kDirectoryNoError);
  // The change to bob rewrites an existing line and this adds a new one, so both ways of writing
  // the file have to keep the odd lines.
  std::vector<SeedUser> users(1);
  users[0].name = "erin";
  users[0].uniqueID = 1503;
  std::string error;
  ASSERT_TRUE(seedUsers(machine_.root(), users, &error)) << error;
  const std::string after = text(etc("passwd"));
  // Comparing the start of the file checks the odd lines byte for byte and also that they kept
  // their place and order.
  EXPECT_TRUE(after.starts_with(odd)) << after;
  EXPECT_NE(after.find("bob:x:502:100:Bob Changed:"), std::string::npos) << after;
  EXPECT_NE(after.find("erin:x:1503:"), std::string::npos) << after;
}

TEST_F(AccountRecordsTest, ValuesTheFilesCannotHoldAreRefusedAndNothingChanges) {
  const auto store = localNodeStore(machine_.root());
  const std::string before = text(etc("passwd"));
  struct Case {
    std::string_view attribute;
    std::string value;
  };
  // A colon would start a new field, a newline a new entry, and a comma a new part of the comment
  // field. 4294967295 is 2^32 - 1, the same bits as a user ID of -1, which calls such as chown
  // take to mean "leave unchanged".
  const Case cases[] = {
      {kDS1AttrRealName, "Bob: the second"}, {kDS1AttrRealName, "Bob, Jr."},    {kDS1AttrRealName, "a=b"},
      {kDS1AttrRealName, "two\nlines"},      {kDS1AttrUserShell, "/bin/sh:x"},  {kDS1AttrUniqueID, "-1"},
      {kDS1AttrUniqueID, "4294967295"},      {kDS1AttrPrimaryGroupID, "users"}, {kDSNAttrRecordName, "-bob"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " = " + c.value);
    std::string file = "bob.plist";
    EXPECT_EQ(store->modifyRecord(kDSStdRecordTypeUsers, &file,
                                  [&c](StoredRecord& record) {
                                    // Removing the old value first leaves one value, so a refusal
                                    // is about its content and not about the count. The callback
                                    // itself reports success, which means the error has to come
                                    // from modifyRecord's own check.
                                    record.remove(c.attribute);
                                    record.addValue(record.attribute(c.attribute), dataFromText(c.value));
                                    return kDirectoryNoError;
                                  }),
              kDirectoryInvalidArgument);
  }
  // A second value of a field the lines hold would have nowhere to go: refused, not dropped.
  for (const std::string_view attribute : {kDS1AttrRealName, kDS1AttrUniqueID, kDS1AttrUserShell}) {
    SCOPED_TRACE(std::string(attribute) + ", a second value");
    std::string file = "bob.plist";
    EXPECT_EQ(store->modifyRecord(kDSStdRecordTypeUsers, &file,
                                  [attribute](StoredRecord& record) {
                                    record.addValue(record.attribute(attribute), dataFromText("2"));
                                    return kDirectoryNoError;
                                  }),
              kDirectoryInvalidArgument);
  }
  // One comparison after all the attempts is enough, since a change left by any of them would
  // still show.
  EXPECT_EQ(text(etc("passwd")), before);
}

TEST_F(AccountRecordsTest, AReaderWithoutShadowStillSeesEveryAccount) {
  ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);  // others reach etc/passwd, as on a real root
  const auto seen = ostrel::test::runUnprivileged([root = machine_.root()] {
    // The store is opened inside the callback, so it can't hold shadow data that was read earlier
    // as root.
    const auto store = localNodeStore(root);
    std::vector<std::string> files;
    if (const auto status = store->listRecordFiles(kDSStdRecordTypeUsers, &files); status != kDirectoryNoError) {
      return "listing failed " + std::to_string(status);
    }
    std::string answer;
    // Every listed account must be readable, though only two are reported. One failure ends the
    // run with a message in place of the report.
    for (const std::string& file : files) {
      StoredRecord record;
      if (store->readRecordFile(kDSStdRecordTypeUsers, file, &record) != kDirectoryNoError)
        return "cannot read " + file;
      if (record.name() == "bob" || record.name() == "root") {
        answer += record.name() + "=" + record.firstText(kDS1AttrPassword).value_or("?") + " ";
      }
    }
    return answer;
  });
  ASSERT_TRUE(seen.dropped && seen.exited) << seen.problems();
  // With shadow out of reach the password still shows as the mask, not as "*", so the accounts
  // don't look as if they had none. The exact text also fixes the order, bob before root.
  EXPECT_EQ(seen.report, "bob=******** root=******** ");
}

TEST_F(AccountRecordsTest, TheLibraryAndTheShadowToolsWritingAtOnceLoseNothing) {
  // The deadline is set before the fork, and the steady clock is the same for both processes, so
  // the two sides write over the same three seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The library's side: new accounts one by one, each joining admin, while the tools run.
    ::close(pipes[0]);
    for (int made = 0; std::chrono::steady_clock::now() < until; ++made) {
      std::vector<SeedUser> users(1);
      users[0].name = "lib" + std::to_string(made);
      users[0].uniqueID = static_cast<std::uint32_t>(3000 + made);
      users[0].administrator = true;
      // Only names whose write was reported as done go into the pipe. A refused attempt is passed
      // over, since the test promises nothing about it.
      if (seedUsers(machine_.root(), users)) {
        const std::string line = users[0].name + "\n";
        if (::write(pipes[1], line.data(), line.size()) < 0) std::_Exit(2);
      }
    }
    // _Exit runs no destructors, so the child's copy of the fixture does not tear down the machine
    // the parent still uses, and the child never reaches the checks below.
    std::_Exit(0);
  }
  ::close(pipes[1]);
  std::vector<std::string> tools;
  for (int made = 0; std::chrono::steady_clock::now() < until; ++made) {
    const std::string name = "tool" + std::to_string(made);
    // The shadow tools give up when the files stay locked; what they report done must be there.
    if (run({"/usr/sbin/useradd", "--prefix", machine_.root(), "-u", std::to_string(4000 + made), name}).exitCode ==
        0) {
      // The name counts as soon as useradd succeeds. Joining admin may fail on a lock, so its
      // result is dropped and the checks below ask nothing about it.
      tools.push_back(name);
      (void)run({"/usr/sbin/gpasswd", "--root", machine_.root(), "-a", name, "admin"});
    }
  }
  // The read loop ends when no write end of the pipe is open, which is why the parent closed its
  // own before starting. Draining the pipe before waitpid matters too: a child blocked on a full
  // pipe could never exit.
  std::string committed;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(pipes[0], buffer, sizeof buffer)) > 0;)
    committed.append(buffer, static_cast<std::size_t>(n));
  ::close(pipes[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream names(committed);
  std::vector<std::string> library;
  for (std::string name; std::getline(names, name);) library.push_back(name);
  // Without these two checks, a side that wrote nothing would pass the loops below untested.
  EXPECT_GT(library.size(), 0u);
  EXPECT_GT(tools.size(), 0u);
  // The added comma lets every name be sought with its own comma, the last one included: "lib1,"
  // is not found in "lib10,".
  const std::string admins = field(lineOf(etc("group"), "admin"), 3) + ",";
  for (const std::string& name : library) {
    EXPECT_NE(lineOf(etc("passwd"), name), "") << name;
    EXPECT_NE(lineOf(etc("shadow"), name), "") << name;
    EXPECT_NE(admins.find(name + ","), std::string::npos) << name;
  }
  for (const std::string& name : tools) EXPECT_NE(lineOf(etc("passwd"), name), "") << name;
  expectFilesPassChecks();
}

}  // namespace
}  // namespace ostrel::platform::native
