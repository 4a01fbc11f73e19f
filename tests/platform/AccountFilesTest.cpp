// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/AccountFiles.h"
#include "ostrel/platform/linux/directory/SubordinateIDFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "ostrel/core/AtomicFile.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/ToolRun.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::platform::native {
namespace {

using ostrel::test::haveShadowTools;
using ostrel::test::run;
using ostrel::test::SandboxRoot;
using ostrel::test::ToolRun;

// A file that cannot be read comes back as the text "<missing>", so a failed comparison prints
// that instead of the test dereferencing an empty optional.
std::string fileText(const std::string& path) {
  return readWholeFile(path).value_or("<missing>");
}

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// A root with account files of its own and what pwck -R looks for in it: the homes and shells.
class AccountRoot : public testing::Test {
 protected:
  // This runs before each test of the fixture, so changes made by one test do not reach the next.
  // The group users (100) is the one the tests give their accounts and pass to useradd with -g, so
  // its entry must stay here. The shadow files are set to 0640 because the permission test needs
  // them closed to ordinary users.
  void SetUp() override {
    sandbox_.write("/etc/passwd",
                   "root:x:0:0:root:/root:/bin/sh\n"
                   "daemon:x:1:1:daemon:/:/usr/sbin/nologin\n");
    sandbox_.write("/etc/shadow", "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n");
    sandbox_.write("/etc/group", "root:x:0:\ndaemon:x:1:\nshadow:x:42:\nusers:x:100:\n");
    sandbox_.write("/etc/gshadow", "root:*::\ndaemon:*::\nshadow:*::\nusers:*::\n");
    ::chmod(path("etc/shadow").c_str(), 0640);
    ::chmod(path("etc/gshadow").c_str(), 0640);
    ::mkdir(path("root").c_str(), 0700);
    ::chmod(root().c_str(), 0755);  // others reach etc/passwd, as on a real root
    sandbox_.write("/bin/sh", "");
    sandbox_.write("/usr/sbin/nologin", "");
    ::chmod(path("bin/sh").c_str(), 0755);
    ::chmod(path("usr/sbin/nologin").c_str(), 0755);
  }
  [[nodiscard]] const std::string& root() const { return sandbox_.root(); }
  // Takes a path without a leading slash, unlike sandbox_.write above, which is given paths such
  // as "/etc/passwd".
  [[nodiscard]] std::string path(const std::string& relative) const { return root() + "/" + relative; }

  // Reads, edits and writes one file under a lock of that file alone.
  DirectoryStatus edit(AccountFileKind kind, const std::function<void(AccountFile&)>& change) {
    // The lock is taken before the file is read, so the text that is changed cannot be outdated by
    // another writer before it goes back. It is a local, so every return from here releases it.
    AccountFilesLock lock;
    if (const auto status = AccountFilesLock::acquire(root(), {kind}, &lock); status != kDirectoryNoError) {
      return status;
    }
    AccountFileRead read;
    // When the lock or the read fails, `change` is not called and nothing is written. A missing
    // file is no failure: the read succeeds with `present` false, and the edit then creates the
    // file.
    if (const auto status = readAccountFile(root(), kind, &read); status != kDirectoryNoError) return status;
    AccountFile file(kind, read.contents);
    change(file);
    // The file is written even when `change` did nothing. The stamp test relies on this to get a
    // new file with the same contents.
    return writeAccountFile(root(), lock, kind, file.text());
  }

  SandboxRoot sandbox_;
};

// Each text goes through the same path: load, compare, replace one entry, append one line, then
// erase both. The texts mix entries with comments, blank lines, NIS-style "+" and "-" lines and
// malformed lines, because all of those must survive an edit of their neighbour.
TEST(AccountFileLines, TextComesBackByteForByteAndEditsTouchOnlyTheirLine) {
  struct Case {
    AccountFileKind kind;
    std::string text;
    std::string entry;  // the name of an entry line to replace
    std::string replacement;
    std::string appended;
  };
  // The passwd, shadow and gshadow texts end without a line feed, and the group text ends with two
  // blank lines. That group text has six lines, the last two empty, so after the append `after`
  // has seven.
  const std::vector<Case> cases = {
      {AccountFileKind::Passwd,
       "# managed by hand\n"
       "root:x:0:0:root:/root:/bin/sh\n"
       "+@netgroup::::::\n"
       "-baduser::::::\n"
       "+\n"
       "\n"
       "broken line without fields\n"
       "short:x:1:2:gecos:/home\n"
       "big:x:4294967295:0::/:/bin/sh\n"
       "neg:x:-1:0::/:/bin/sh\n"
       " spaced:x:5:5::/:/bin/sh\n"
       "alice:x:1000:100:Alice,,,:/home/alice:/bin/bash\r\n"
       "bob:x:1001:100::/home/bob:/bin/sh",
       "alice", "alice:x:1000:100:Alice B:/home/alice:/bin/bash", "carol:x:1002:100::/home/carol:/bin/sh"},
      {AccountFileKind::Shadow, "root:$y$j9T$salt$hash:19000:0:99999:7:::\n#c\n+::::::::\nx:y\nbob:!:19000::::::",
       "root", "root:!$y$j9T$salt$hash:19000:0:99999:7:::", "carol:!:19001::::::"},
      {AccountFileKind::Group, "root:x:0:\n+:::\nusers:x:100:alice,bob\nbad:x:1x:\n\n\n", "users", "users:x:100:alice",
       "staff2:x:50:"},
      {AccountFileKind::Gshadow, "root:*::\n#\nusers:!:alice:alice,bob\nbroken", "users", "users:!::", "new:!::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AccountFile file(c.kind, c.text);
    EXPECT_EQ(file.text(), c.text);
    // This has to be a copy, because it is compared with the lines as they stand after the edits.
    const std::vector<std::string> before = file.lines();
    const auto index = file.find(c.entry);
    ASSERT_TRUE(index);
    // The index found before the edits stays good throughout: replace keeps the number of lines
    // and append adds at the end, so nothing in front of the entry moves.
    file.replace(*index, c.replacement);
    file.append(c.appended);
    const std::vector<std::string>& after = file.lines();
    ASSERT_EQ(after.size(), before.size() + 1);
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i], i == *index ? c.replacement : before[i]) << "line " << i;
    }
    EXPECT_EQ(after.back(), c.appended);
    // The old last line gets the line feed it lacked, and only that.
    std::string expected;
    for (const std::string& line : after) expected += line + "\n";
    EXPECT_EQ(file.text(), expected);
    // The appended line goes first, which leaves *index pointing at the replaced entry. The
    // replacement has the same name as the entry it took over, so find can come back empty only
    // once that line itself is erased.
    file.erase(file.lines().size() - 1);
    file.erase(*index);
    EXPECT_FALSE(file.find(c.entry));
  }
  // The empty file, a lone line feed, a last line kept without its line feed after an inner edit.
  EXPECT_EQ(AccountFile(AccountFileKind::Passwd, "").text(), "");
  EXPECT_EQ(AccountFile(AccountFileKind::Passwd, "\n").lines(), std::vector<std::string>{""});
  AccountFile file(AccountFileKind::Group, "a:x:1:\nb:x:2:");
  file.replace(0, "a:x:1:m");
  EXPECT_EQ(file.text(), "a:x:1:m\nb:x:2:");
}

TEST(AccountFileLines, EntriesParseAndFormatBack) {
  // Which lines are entries, with the name entryName finds.
  struct Case {
    AccountFileKind kind;
    std::string line;
    std::string name;  // empty: not an entry
  };
  // The numeric cases sit on the limits. An ID may be at most 4294967294, since 4294967295 is -1
  // as an unsigned 32-bit ID, which system calls take to mean "no ID". A subordinate range may
  // count up to 4294967296, the whole 32-bit space, and one more is refused. The other cases vary
  // the number of fields: a passwd line needs seven, so the one with eight is no entry. Shadow's
  // later fields are not checked as numbers, so "a:h:x:y:z::::" is still an entry.
  const std::vector<Case> cases = {
      {AccountFileKind::Passwd, "a:x:0:0:g:/h:/s", "a"},
      {AccountFileKind::Passwd, "a:x:4294967294:0:::", "a"},
      {AccountFileKind::Passwd, "a:x:4294967295:0:::", ""},
      {AccountFileKind::Passwd, "a:x:99999999999999999999:0:::", ""},
      {AccountFileKind::Passwd, "a:x::0:::", ""},
      {AccountFileKind::Passwd, "a:x:+1:0:::", ""},
      {AccountFileKind::Passwd, "a:x:0:0::::", ""},
      {AccountFileKind::Passwd, "+a:x:0:0:::", ""},
      {AccountFileKind::Passwd, "-a:x:0:0:::", ""},
      {AccountFileKind::Passwd, "#a:x:0:0:::", ""},
      {AccountFileKind::Passwd, ":x:0:0:::", ""},
      {AccountFileKind::Shadow, "a:h:1:2:3:4:5:6:7", "a"},
      {AccountFileKind::Shadow, "a:h:1:2:3:4:5:6", ""},
      {AccountFileKind::Shadow, "a:h:x:y:z::::", "a"},
      {AccountFileKind::Group, "g:x:7:a,b", "g"},
      {AccountFileKind::Group, "g:x:7", ""},
      {AccountFileKind::Group, "g:x:z:", ""},
      {AccountFileKind::Gshadow, "g:!:a:b,c", "g"},
      {AccountFileKind::Gshadow, "g:!:a:b:c", ""},
      {AccountFileKind::Subuid, "u:100000:65536", "u"},
      {AccountFileKind::Subgid, "1001:0:4294967296", "1001"},
      {AccountFileKind::Subuid, "u:100000:4294967297", ""},
      {AccountFileKind::Subuid, "u:-1:5", ""},
      {AccountFileKind::Subgid, "u:1:2:3", ""},
      {AccountFileKind::Subgid, "#u:1:2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(entryName(c.kind, c.line), c.name);
    // Stays false when the line does not parse, and also when formatting the parsed entry and
    // parsing it again gives a different entry. The check after the switch thus ties three things
    // together: entryName, the parser and formatLine must agree on which lines are entries.
    bool parsed = false;
    switch (c.kind) {
      case AccountFileKind::Passwd:
        if (const auto e = parsePasswdLine(c.line)) parsed = parsePasswdLine(formatLine(*e)) == e;
        break;
      case AccountFileKind::Shadow:
        if (const auto e = parseShadowLine(c.line)) parsed = parseShadowLine(formatLine(*e)) == e;
        break;
      case AccountFileKind::Group:
        if (const auto e = parseGroupLine(c.line)) parsed = parseGroupLine(formatLine(*e)) == e;
        break;
      case AccountFileKind::Gshadow:
        if (const auto e = parseGshadowLine(c.line)) parsed = parseGshadowLine(formatLine(*e)) == e;
        break;
      // Both subordinate ID files have the same three fields, so they share one parser and one
      // entry type.
      case AccountFileKind::Subuid:
      case AccountFileKind::Subgid:
        if (const auto e = parseSubordinateLine(c.line)) parsed = parseSubordinateLine(formatLine(*e)) == e;
        break;
    }
    EXPECT_EQ(parsed, !c.name.empty());
  }
  const auto user = parsePasswdLine("alice:x:1000:100:Alice,room:/home/alice:/bin/bash");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 1000u);
  EXPECT_EQ(user->gid, 100u);
  EXPECT_EQ(user->gecos, "Alice,room");
  EXPECT_EQ(user->home, "/home/alice");
  EXPECT_EQ(user->shell, "/bin/bash");
  const auto shadow = parseShadowLine("alice:!$y$x:19000:0:99999:7:::");
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->hash, "!$y$x");
  // The seven fields after the hash are kept as text, so an empty field stays empty and does not
  // turn into 0 when the line is written back.
  EXPECT_EQ(shadow->rest, (std::vector<std::string>{"19000", "0", "99999", "7", "", "", ""}));
  const auto group = parseGroupLine("users:x:100:alice,,bob");
  ASSERT_TRUE(group);
  // An empty name between two commas is kept as a member, so that writing the line back does not
  // change it. A wholly empty field, checked next, means no members rather than one empty member.
  EXPECT_EQ(group->members, (std::vector<std::string>{"alice", "", "bob"}));
  EXPECT_EQ(parseGroupLine("users:x:100:")->members, std::vector<std::string>{});
  const auto gshadow = parseGshadowLine("users:!:ann:alice,bob");
  ASSERT_TRUE(gshadow);
  EXPECT_EQ(gshadow->administrators, std::vector<std::string>{"ann"});
  EXPECT_EQ(formatLine(*gshadow), "users:!:ann:alice,bob");
}

TEST(AccountFileNames, FieldProblems) {
  struct Case {
    std::string text;
    bool field;  // acceptable as a field
    bool gecos;  // acceptable as a GECOS part
  };
  // A colon, a line feed or a NUL would break the line apart or cut it short, so they are refused
  // in any field. A comma or an equals sign is refused only in a GECOS part, where the comma
  // separates the parts. Empty text and non-ASCII text are fine in both.
  const std::vector<Case> cases = {
      {"Alice Smith", true, true},
      {"", true, true},
      {"a:b", false, false},
      {"a\nb", false, false},
      {"a,b", true, false},
      {"a=b", true, false},
      {std::string("a\0b", 3), false, false},
      {"Zoë", true, true},
      {"/bin/bash", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // fieldProblem returns a value when there is something wrong, so an acceptable text is one
    // that gives no value. The second argument selects the stricter GECOS rules.
    EXPECT_EQ(!fieldProblem(c.text, false).has_value(), c.field);
    EXPECT_EQ(!fieldProblem(c.text, true).has_value(), c.gecos);
  }
}

// accountFileNameProblem against the real useradd and groupadd, each on account files of its own.
TEST_F(AccountRoot, NameProblemsAgreeWithUseraddAndGroupadd) {
  if (!haveShadowTools()) GTEST_SKIP() << "useradd --prefix needs root and the passwd package";
  struct Case {
    std::string name;
    bool accepted;
  };
  // The length limit is 32 and counts bytes: 32 letters pass and 33 do not, and the name of 17
  // two-byte characters fails although it is far below 32 characters. The name with the control
  // character is split into two literals because "\x01b" would be read as the single character
  // 0x1b.
  const std::vector<Case> cases = {
      {"alice", true},
      {"Alice_1.b-c", true},
      {"1234", true},  // Debian accepts all-digit names
      {".", true},
      {"..", true},
      {"machine$", true},
      {"a$b", true},
      {"$", true},
      {"x-", true},
      {"x~", true},
      {"x+", true},
      {"x#", true},
      {"a/b", true},
      {"!x", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xff", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
       "\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9",
       false},  // 17 characters, 34 bytes
      {"", false},
      {"-x", false},
      {"~x", false},
      {"+x", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a,b", false},
      {"a:b", false},
      {"a\x01"
       "b",
       false},  // passes the name check, fails the write
      {"a\x7f", false},
  };
  const std::string before = fileText(path("etc/passwd"));
  // Names that are accepted stay in the account files for the cases after them. Each case
  // therefore needs a name of its own, or the tools would refuse it as a duplicate, with an exit
  // code that the check below does not allow.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(!accountFileNameProblem(c.name).has_value(), c.accepted);
    // -N -g: no group of the user's name (the root's login.defs enables them, as Debian's does),
    // which would take the name before groupadd could judge it.
    const ToolRun user =
        run({"/usr/sbin/useradd", "--prefix", root(), "-M", "-N", "-g", "100", "-d", "/", "--", c.name});
    // The "--" ends the options, so a name such as "-x" is judged as a name instead of being
    // parsed as an option.
    const ToolRun group = run({"/usr/sbin/groupadd", "--prefix", root(), "--", c.name});
    // 0 added; 3 a refused argument; 1 and 10 a failed write. Anything else is not the name's fault.
    for (const ToolRun* tool : {&user, &group}) {
      EXPECT_TRUE(tool->exitCode == 0 || tool->exitCode == 3 || tool->exitCode == 1 || tool->exitCode == 10)
          << tool->exitCode << " " << tool->output;
      EXPECT_EQ(tool->exitCode == 0, c.accepted) << tool->output;
    }
  }
  // Accepted by the tools but read by the C library as a comment: refused here, on purpose.
  EXPECT_TRUE(accountFileNameProblem("#x"));
  // The length is passed explicitly because a string built from the bare literal would stop at the
  // NUL and hold just "a", which is acceptable.
  EXPECT_TRUE(accountFileNameProblem(std::string("a\0b", 3)));
  // Shows that useradd really wrote to this root. Had --prefix pointed it elsewhere, the agreement
  // above would say nothing about these files.
  EXPECT_NE(fileText(path("etc/passwd")), before);
}

// Builds two users and a group through `edit`, one file at a time, and lets the shadow tools judge
// the result. Each edit is a full cycle of lock, read and write, so every append after the first
// also depends on the text written before it being read back correctly.
TEST_F(AccountRoot, WrittenFilesPassPwckAndGrpck) {
  if (!haveShadowTools()) GTEST_SKIP() << "pwck needs root and the passwd package";
  const std::vector<std::string> names = {"alice", "bob"};
  ::mkdir(path("home").c_str(), 0755);
  for (const std::string& name : names) ::mkdir(path("home/" + name).c_str(), 0755);
  // alice gets 1000 and bob 1001. The IDs must differ from each other and from those the fixture
  // uses.
  std::uint32_t uid = 1000;
  for (const std::string& name : names) {
    PasswdEntry user;
    user.name = name;
    user.password = "x";
    user.uid = uid++;
    user.gid = 100;
    user.gecos = "The " + name + ",,,";
    user.home = "/home/" + name;
    user.shell = "/bin/sh";
    ASSERT_EQ(edit(AccountFileKind::Passwd, [&](AccountFile& f) { f.append(formatLine(user)); }), kDirectoryNoError);
    ShadowLine shadow;
    shadow.name = name;
    shadow.hash = "!";
    shadow.rest = {"19000", "0", "99999", "7", "", "", ""};
    ASSERT_EQ(edit(AccountFileKind::Shadow, [&](AccountFile& f) { f.append(formatLine(shadow)); }), kDirectoryNoError);
  }
  ASSERT_EQ(edit(AccountFileKind::Group,
                 [&](AccountFile& f) {
                   // The fixture's group file has a users entry, so both find calls have a value
                   // to dereference. Going through parse and format changes the members and leaves
                   // the other fields as they were.
                   auto users = parseGroupLine(f.lines()[*f.find("users")]);
                   users->members = names;
                   f.replace(*f.find("users"), formatLine(*users));
                   f.append(formatLine(GroupEntry{"team", "x", 2000, {"alice"}}));
                 }),
            kDirectoryNoError);
  // The shadow side of the team group added just above. grpck compares the two files, so name and
  // members have to match the entry in the group file.
  GshadowEntry team;
  team.name = "team";
  team.password = "!";
  team.administrators = {"bob"};
  team.members = {"alice"};
  ASSERT_EQ(edit(AccountFileKind::Gshadow, [&](AccountFile& f) { f.append(formatLine(team)); }), kDirectoryNoError);

  // -r only reports and changes nothing. -R makes the tool use the sandbox as its root, so the
  // homes and shells named in the entries are looked up there, which is why the home folders are
  // made first.
  const ToolRun pwck = run({"/usr/sbin/pwck", "-r", "-R", root()});
  EXPECT_EQ(pwck.exitCode, 0) << pwck.output;
  const ToolRun grpck = run({"/usr/sbin/grpck", "-r", "-R", root()});
  EXPECT_EQ(grpck.exitCode, 0) << grpck.output;
  // The checks see our entries: a fault in one makes them complain.
  EXPECT_EQ(edit(AccountFileKind::Group, [](AccountFile& f) { f.append("team:x:2001:"); }), kDirectoryNoError);
  EXPECT_NE(run({"/usr/sbin/grpck", "-r", "-R", root()}).exitCode, 0);
}

TEST_F(AccountRoot, WriteKeepsOwnerModeAndThePreviousFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners other than the writer's need root";
  // Neither 1234 nor 5678 belongs to the writer, which is root, so a replacement file that simply
  // took its writer's IDs would fail the checks below.
  ASSERT_EQ(::chown(path("etc/shadow").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path("etc/shadow").c_str(), 0600), 0);
  const std::string old = fileText(path("etc/shadow"));
  // What a killed writer leaves: a half-written "+" file.
  sandbox_.write("/etc/shadow+", "root:half");
  ASSERT_EQ(edit(AccountFileKind::Shadow, [](AccountFile& f) { f.append("new:!:19000::::::"); }), kDirectoryNoError);
  struct stat st {};
  ASSERT_EQ(::stat(path("etc/shadow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // The new text is the complete old one plus one line, so nothing of the half-written "+" file
  // got into it.
  EXPECT_EQ(fileText(path("etc/shadow")), old + "new:!:19000::::::\n");
  // The text from before the write is kept under the name with "-". It holds password hashes as
  // well, so owner and mode must be as tight as those of the file itself.
  EXPECT_EQ(fileText(path("etc/shadow-")), old);
  ASSERT_EQ(::stat(path("etc/shadow-").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_FALSE(exists(path("etc/shadow+")));
  EXPECT_FALSE(exists(path("etc/shadow.lock")));

  // New files get Debian's owners and modes, the shadow group looked up in the root's own group
  // file (42 here, whatever the host has), root:root without one.
  struct Case {
    AccountFileKind kind;
    std::string groupFile;
    mode_t mode;
    gid_t gid;
  };
  // The shadow group is 4242 in these files, so the expected ID can only come from the group file
  // in this root. Passwd expects group 0 although a shadow group is defined, since its mode lets
  // everyone read it.
  const std::vector<Case> cases = {
      {AccountFileKind::Gshadow, "root:x:0:\nshadow:x:4242:\n", 0640, 4242},
      {AccountFileKind::Gshadow, "root:x:0:\n", 0640, 0},
      {AccountFileKind::Passwd, "root:x:0:\nshadow:x:4242:\n", 0644, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(accountFileName(c.kind)) + " with " + c.groupFile);
    const std::string file = path(std::string(accountFileName(c.kind)));
    sandbox_.write("/etc/group", c.groupFile);
    ::unlink(file.c_str());
    ::unlink((file + "-").c_str());
    // For gshadow this line is a proper entry. For passwd it is not, but append takes any line as
    // it is, and here only the owner, group and mode of the created file matter.
    ASSERT_EQ(edit(c.kind, [](AccountFile& f) { f.append("x:!::"); }), kDirectoryNoError);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_FALSE(exists(file + "-"));  // nothing to keep
  }
}

TEST_F(AccountRoot, ReadingGivesContentsStampsAndPermissionDenied) {
  AccountFileRead read;
  ASSERT_EQ(readAccountFile(root(), AccountFileKind::Passwd, &read), kDirectoryNoError);
  EXPECT_TRUE(read.present);
  EXPECT_EQ(read.contents, fileText(path("etc/passwd")));
  EXPECT_EQ(read.stamp, accountFileStamp(root(), AccountFileKind::Passwd));
  // A write of the same size within the same second still changes the stamp (a new inode).
  ASSERT_EQ(edit(AccountFileKind::Passwd, [](AccountFile&) {}), kDirectoryNoError);
  EXPECT_NE(accountFileStamp(root(), AccountFileKind::Passwd), read.stamp);
  ::unlink(path("etc/gshadow").c_str());
  // `read` is reused from the passwd check, where `present` was true, so this also shows that
  // reading a missing file sets it back to false.
  ASSERT_EQ(readAccountFile(root(), AccountFileKind::Gshadow, &read), kDirectoryNoError);
  EXPECT_FALSE(read.present);
  EXPECT_EQ(accountFileStamp(root(), AccountFileKind::Gshadow), "");
  // What follows needs root in order to drop to an ordinary user. A plain return is used, not a
  // skip, because the checks above have already run and count.
  if (::geteuid() != 0) return;
  const auto outcome = ostrel::test::runUnprivileged([&] {
    AccountFileRead r;
    std::string report;
    // The shadow file has mode 0640, so an ordinary user cannot open it, while passwd can be read
    // through a root folder with mode 0755. The problems are gathered as text and compared with ""
    // outside.
    if (readAccountFile(root(), AccountFileKind::Shadow, &r) != kDirectoryPermissionDenied) report += "shadow read;";
    if (readAccountFile(root(), AccountFileKind::Passwd, &r) != kDirectoryNoError || !r.present) report += "no passwd;";
    AccountFilesLock lock;
    // Taking a lock means creating files in etc, which an ordinary user may not do. This must come
    // back as a denied permission and not as kDirectoryStoreWriteFailed, the answer for a lock
    // that someone else holds.
    if (AccountFilesLock::acquire(root(), {AccountFileKind::Passwd}, &lock, 0) != kDirectoryPermissionDenied) {
      report += "locked;";
    }
    return report;
  });
  EXPECT_EQ(outcome.problems(), "");
}

// Holding our lock of every file keeps useradd out: it finds the lock taken and waits (trying
// once a second, as the strace of it shows); once released, it gets in.
TEST_F(AccountRoot, OurLockExcludesUseradd) {
  if (!haveShadowTools()) GTEST_SKIP() << "useradd --prefix needs root and the passwd package";
  const std::string before = fileText(path("etc/passwd"));
  // Held by pointer so that the test can release it at a chosen moment, while useradd is still
  // waiting.
  auto lock = std::make_unique<AccountFilesLock>();
  ASSERT_EQ(
      AccountFilesLock::acquire(
          root(), {AccountFileKind::Gshadow, AccountFileKind::Passwd, AccountFileKind::Group, AccountFileKind::Shadow},
          lock.get()),
      kDirectoryNoError);
  for (const AccountFileKind kind :
       {AccountFileKind::Passwd, AccountFileKind::Shadow, AccountFileKind::Group, AccountFileKind::Gshadow}) {
    EXPECT_TRUE(lock->holds(kind));
  }
  // Our lock file holds the bare process ID, with no line feed or NUL after it. The ID is what
  // lets another writer tell whether the holder is still running.
  EXPECT_EQ(fileText(path("etc/passwd.lock")), std::to_string(::getpid()));
  // useradd's try shows as the "passwd.<pid>" file it links to the lock and then removes: removed
  // while we hold the lock, its link failed.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is set after our own lock was taken and before useradd starts. Files that our
  // locking removed therefore give no event, and useradd's first try cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch, path("etc").c_str(), IN_DELETE), 0);
  ToolRun added;
  std::thread useradd([&] { added = run({"/usr/sbin/useradd", "--prefix", root(), "-M", "-d", "/", "ann"}); });
  bool refused = false;
  while (!refused) {
    // The kernel fills the buffer with inotify_event records that are read in place, so it needs
    // their alignment.
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      // Matches a name such as "passwd.1234": the prefix is 7 characters long, and from position 7
      // on there may be digits only. That leaves out "passwd.lock" and the files of the other
      // kinds, such as "group.1234".
      refused = refused || (name.rfind("passwd.", 0) == 0 && name != "passwd.lock" &&
                            name.find_first_not_of("0123456789", 7) == std::string::npos);
      // Records vary in length: a fixed header, then `len` bytes for the name with its padding.
      // One read may return several of them.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(fileText(path("etc/passwd")), before);
  // The release has to come before the join, since useradd cannot succeed while the lock is held.
  lock.reset();
  EXPECT_FALSE(exists(path("etc/gshadow.lock")));
  useradd.join();
  EXPECT_EQ(added.exitCode, 0) << added.output;
  EXPECT_TRUE(AccountFile(AccountFileKind::Passwd, fileText(path("etc/passwd"))).find("ann"));
}

// A child that takes the lock, tells the parent, and then waits for a byte (release) or ends
// without releasing.
struct LockHolder {
  pid_t pid = -1;
  int toChild = -1;
};
// Returns once the child has reported that it holds the passwd lock, so a caller can try for the
// same lock at once without a race.
LockHolder holdLockInChild(const std::string& root) {
  int up[2];
  int down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    AccountFilesLock lock;
    const char ok =
        AccountFilesLock::acquire(root, {AccountFileKind::Passwd}, &lock, 0) == kDirectoryNoError ? 'y' : 'n';
    if (::write(up[1], &ok, 1) != 1) ::_exit(1);
    char command = 0;
    // _exit runs no destructors, so the lock file stays behind as it would after a crash. A closed
    // pipe makes the read return 0 and ends the child in the same way.
    if (::read(down[0], &command, 1) != 1 || command == 'x') ::_exit(0);  // ends holding it
    // Assigning an empty lock releases the held one. The child then pauses instead of ending, so a
    // parent that gets the lock got it because of the release and not because the holder died.
    lock = AccountFilesLock();
    if (::write(up[1], &ok, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char ok = 0;
  if (::read(up[0], &ok, 1) != 1 || ok != 'y') return {};
  return {pid, down[1]};
}

TEST_F(AccountRoot, OurLockWaitsForALiveHolderAndTakesOverADeadOnes) {
  // Live: excluded until the holder releases.
  {
    const LockHolder holder = holdLockInChild(root());
    ASSERT_GT(holder.pid, 0);
    AccountFilesLock lock;
    // With a limit of 0 there is no waiting: a lock held by a live process is reported at once,
    // and `lock` stays empty.
    EXPECT_EQ(AccountFilesLock::acquire(root(), {AccountFileKind::Passwd}, &lock, 0), kDirectoryStoreWriteFailed);
    EXPECT_FALSE(lock.holds(AccountFileKind::Passwd));
    ASSERT_EQ(::write(holder.toChild, "r", 1), 1);
    // The child releases some time after the byte is written, so this call needs a limit above 0
    // to wait for it.
    EXPECT_EQ(AccountFilesLock::acquire(root(), {AccountFileKind::Passwd}, &lock, 10), kDirectoryNoError);
    EXPECT_TRUE(lock.holds(AccountFileKind::Passwd));
    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);
    ::close(holder.toChild);
  }
  // Dead: a holder that ended without releasing, or was killed.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    const LockHolder holder = holdLockInChild(root());
    ASSERT_GT(holder.pid, 0);
    if (killed) {
      ::kill(holder.pid, SIGKILL);
    } else {
      ASSERT_EQ(::write(holder.toChild, "x", 1), 1);
    }
    ::waitpid(holder.pid, nullptr, 0);
    ::close(holder.toChild);
    // The child has been reaped by now, so its pid no longer exists. Without the waitpid it would
    // be a zombie, which still counts as an existing process when its pid is probed. The lock file
    // still names it, so the next acquire really has a leftover to take over.
    EXPECT_EQ(fileText(path("etc/passwd.lock")), std::to_string(holder.pid));
    AccountFilesLock lock;
    EXPECT_EQ(AccountFilesLock::acquire(root(), {AccountFileKind::Passwd}, &lock, 0), kDirectoryNoError);
    EXPECT_EQ(fileText(path("etc/passwd.lock")), std::to_string(::getpid()));
  }
  // A reused pid: the lock names a running process that started after the lock was made.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  // The pid in the lock is the same in both rounds, and just the age of the file differs. A lock
  // made now is younger than the sleeper, which could be its owner, so it is respected. A lock
  // dated an hour back is older than the sleeper, so its real owner must be gone and it is taken
  // over.
  for (const bool old : {false, true}) {
    SCOPED_TRACE(old ? "lock older than its process" : "lock younger than its process");
    // As the shadow tools write it: the pid and its NUL.
    sandbox_.write("/etc/group.lock", std::to_string(sleeper) + std::string(1, '\0'));
    if (old) {
      // UTIME_OMIT leaves the access time alone; only the modification time moves back by 3600
      // seconds.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path("etc/group.lock").c_str(), times, 0), 0);
    }
    AccountFilesLock lock;
    EXPECT_EQ(AccountFilesLock::acquire(root(), {AccountFileKind::Group}, &lock, 0),
              old ? kDirectoryNoError : kDirectoryStoreWriteFailed);
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// Writers killed at any point leave the old file or the new one in place, and their lock and "+"
// file never keep the next writer out.
TEST_F(AccountRoot, AKilledWriterNeitherTearsTheFileNorBlocksTheNext) {
  const std::string small = fileText(path("etc/passwd"));
  std::string large = small;
  // Twenty thousand entries make each write of the large text take long enough for a kill to land
  // in the middle of it.
  for (int i = 0; i < 20000; ++i)
    large += "user" + std::to_string(i) + ":x:" + std::to_string(10000 + i) + ":100::/:/bin/sh\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::close(ready[0]);
      // Runs until it is killed, writing the large text on even turns and the small one on odd
      // turns, so that nearly every write changes the contents. The exit codes 2, 3 and 4 tell
      // which step failed if the child ends by itself.
      for (int i = 0;; ++i) {
        AccountFilesLock lock;
        if (AccountFilesLock::acquire(root(), {AccountFileKind::Passwd}, &lock, 0) != kDirectoryNoError) ::_exit(2);
        if (writeAccountFile(root(), lock, AccountFileKind::Passwd, i % 2 ? small : large) != kDirectoryNoError) {
          ::_exit(3);
        }
        // Reports after the first complete write, so the parent's kill falls into the loop and not
        // into the start of the child. If the child ends earlier, the parent's read returns 0 and
        // the round fails there.
        if (i == 0 && ::write(ready[1], "w", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Vary where the kill lands; nothing below depends on when it does.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // Any ending other than by a signal means that a lock or a write failed inside the loop, so
    // the round would not have tested a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << WEXITSTATUS(status);
    const std::string now = fileText(path("etc/passwd"));
    EXPECT_TRUE(now == small || now == large) << now.size();
    AccountFilesLock lock;
    // The limit is 0, so a lock left by the killed writer must be recognised as dead at the first
    // try. The writer was reaped just above, so its pid is gone.
    ASSERT_EQ(AccountFilesLock::acquire(root(), {AccountFileKind::Passwd}, &lock, 0), kDirectoryNoError);
    // Puts the small text back for the next round. The successful write also has to get past a
    // leftover "+" file, which must be gone afterwards.
    ASSERT_EQ(writeAccountFile(root(), lock, AccountFileKind::Passwd, small), kDirectoryNoError);
    EXPECT_FALSE(exists(path("etc/passwd+")));
  }
}

// Our writer and useradd --prefix, each in a loop, for about two seconds: every entry either side
// committed is there afterwards, and pwck finds nothing wrong.
TEST_F(AccountRoot, OurWriterAndUseraddInterleaveWithoutLosingEntries) {
  if (!haveShadowTools()) GTEST_SKIP() << "useradd --prefix needs root and the passwd package";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Filled by the useradd thread alone and read here after the join, so it needs no mutex.
  std::vector<std::string> theirs;
  std::thread useradd([&] {
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      const std::string name = "tool" + std::to_string(i);
      // Tries once and says "cannot lock" while we hold the files: then that entry was not made.
      if (run({"/usr/sbin/useradd", "--prefix", root(), "-M", "-d", "/", "-s", "/usr/sbin/nologin", name}).exitCode ==
          0) {
        theirs.push_back(name);
      }
    }
  });
  std::vector<std::string> ours;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const std::string name = "ours" + std::to_string(i);
    AccountFilesLock lock;
    // Above useradd's UID_MAX, so its choice of IDs never meets ours.
    const PasswdEntry user{name, "x", static_cast<std::uint32_t>(70000 + i), 100, "", "/", "/usr/sbin/nologin"};
    ShadowLine shadow;
    shadow.name = name;
    shadow.hash = "!";
    shadow.rest = {"19000", "", "", "", "", "", ""};
    // Both files are locked together, so useradd cannot get in between our two writes and see a
    // user in passwd who is missing from shadow. No limit is passed, so the default one must be
    // long enough for a useradd run to finish.
    ASSERT_EQ(AccountFilesLock::acquire(root(), {AccountFileKind::Passwd, AccountFileKind::Shadow}, &lock),
              kDirectoryNoError);
    AccountFileRead passwd;
    AccountFileRead shadowFile;
    // Read again under the lock on every turn. Text kept from an earlier turn would wipe out the
    // entries useradd added in between.
    ASSERT_EQ(readAccountFile(root(), AccountFileKind::Passwd, &passwd), kDirectoryNoError);
    ASSERT_EQ(readAccountFile(root(), AccountFileKind::Shadow, &shadowFile), kDirectoryNoError);
    AccountFile p(AccountFileKind::Passwd, passwd.contents);
    AccountFile s(AccountFileKind::Shadow, shadowFile.contents);
    p.append(formatLine(user));
    s.append(formatLine(shadow));
    ASSERT_EQ(writeAccountFile(root(), lock, AccountFileKind::Passwd, p.text()), kDirectoryNoError);
    ASSERT_EQ(writeAccountFile(root(), lock, AccountFileKind::Shadow, s.text()), kDirectoryNoError);
    ours.push_back(name);
    // Released before the sleep: the destructor would run only at the end of the turn, and useradd
    // would be kept out during the very pause meant for it.
    lock = AccountFilesLock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // leave useradd its turns
  }
  useradd.join();
  // Without these two checks the test would pass even if one side had been locked out the whole
  // time.
  EXPECT_FALSE(ours.empty());
  EXPECT_FALSE(theirs.empty());
  const AccountFile passwd(AccountFileKind::Passwd, fileText(path("etc/passwd")));
  const AccountFile shadow(AccountFileKind::Shadow, fileText(path("etc/shadow")));
  for (const auto* side : {&ours, &theirs}) {
    for (const std::string& name : *side) {
      EXPECT_TRUE(passwd.find(name)) << name;
      EXPECT_TRUE(shadow.find(name)) << name;
    }
  }
  // The 2 are the fixture's root and daemon. With 300 entries of ours and 5 of theirs the file
  // must have 307 lines, so an entry written twice is noticed as well as a lost one.
  EXPECT_EQ(passwd.lines().size(), 2 + ours.size() + theirs.size());
  const ToolRun pwck = run({"/usr/sbin/pwck", "-r", "-R", root()});
  EXPECT_EQ(pwck.exitCode, 0) << pwck.output;
}

}  // namespace
}  // namespace ostrel::platform::native
