// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's parts in-process: the environment it keeps, how it reads a connection name, the
// edits of the files it changes and how it writes them inside the system root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/SandboxRoot.h"
#include "tests/support/TempDir.h"
#include "tools/writeconfig/ConfigFiles.h"
#include "tools/writeconfig/SetuidHygiene.h"

namespace ostrel::writeconfig {
namespace {

// Feeds tables of inputs to writeconfig's helpers and compares complete results, so the order of
// entries and the lines left alone are checked along with the changes. The first tests cover what
// arrives from outside: environment, bytes from a pipe and names. The text edits follow; they take
// a file's content and return the new content, so they need no files. The last test writes through
// a sandbox root, with a second folder beside it to show that links cannot lead out. The tests
// share no state, and this reader gives an empty string for a file it cannot open.
std::string readFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(WriteconfigUnitsTest, TheEnvironmentKeepsOnlyItsAllowList) {
  // Laid out like environ, with a null pointer at the end. The two OSTREL_ROOT entries show that
  // the first one wins, and LC_ALL is dropped for its value, which is a path and not a locale
  // name.
  const char* const hostile[] = {
      "LD_PRELOAD=/tmp/evil.so",
      "IFS=/",
      "PATH=/tmp/evil:/usr/bin",
      "GCONV_PATH=/tmp/evil",
      "BASH_ENV=/tmp/evil.sh",
      "LANG=de_DE.UTF-8",
      "LC_ALL=../../tmp/evil",
      "OSTREL_ROOT=/tmp/machine",
      "OSTREL_ROOT=/tmp/second",
      "OSTREL_RESOURCE_DIR=/tmp/resources",
      "OSTREL_LOG_STDERR=1",
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/evil-bus",
      "OSTREL_AUTHORITY=polkit",
      "MALLOC_CHECK_=3",
      "NOEQUALS",
      nullptr,
  };
  struct Case {
    bool elevated;
    std::vector<std::string> kept;
  };
  // PATH is a fixed value put in front, whatever the caller had. An elevated run also loses the
  // OSTREL_ and bus settings, which would let the caller redirect it, and keeps just the language.
  const Case cases[] = {
      {false,
       {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=de_DE.UTF-8", "OSTREL_ROOT=/tmp/machine",
        "OSTREL_RESOURCE_DIR=/tmp/resources", "OSTREL_LOG_STDERR=1", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/evil-bus",
        "OSTREL_AUTHORITY=polkit"}},
      {true, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=de_DE.UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elevated ? "elevated" : "not elevated");
    EXPECT_EQ(allowedEnvironment(hostile, c.elevated), c.kept);
  }
  // A null environment is allowed and still gives the fixed PATH.
  EXPECT_EQ(allowedEnvironment(nullptr, true), std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
}

TEST(WriteconfigUnitsTest, AConnectionNameIsReadToTheEndOfInputOrRefused) {
  struct Case {
    const char* label;
    std::string input;
    bool closeInput;  // else the writer keeps its end open: the read must not wait for it
    std::optional<std::string> name;
  };
  // The NUL case passes its length, 6, explicitly; built from the literal alone the string would
  // stop at "name" and be a valid name.
  const Case cases[] = {
      {"a name", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", true, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {"a name of 64 characters", std::string(64, 'n'), true, std::string(64, 'n')},
      {"a path", "../../etc/passwd", true, std::nullopt},
      {"a line end", "name\n", true, std::nullopt},
      {"a NUL byte", std::string("name\0x", 6), true, std::nullopt},
      {"too long, and more to come", std::string(kMaxConnectionNameInput + 1, 'n'), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Everything is written before anyone reads, so each input has to fit into the pipe's buffer
    // or this call would block the test.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    if (c.closeInput) ::close(fds[1]);
    std::string problem;
    // In the last case the writer stays open and no end of input comes. The read has to give up
    // once it holds more than the limit, or the test would hang here.
    EXPECT_EQ(readConnectionName(fds[0], &problem), c.name);
    EXPECT_EQ(problem.empty(), c.name.has_value()) << problem;
    // Looks for the first eight characters of the input in the message. For accepted names the
    // message is empty, so the check holds there too.
    EXPECT_EQ(problem.find(c.input.substr(0, 8)), std::string::npos) << "the refused input is repeated";
    ::close(fds[0]);
    // Closed only if still open: closing twice could hit a descriptor that has been given out
    // again.
    if (!c.closeInput) ::close(fds[1]);
  }
}

TEST(WriteconfigUnitsTest, NamesAreCheckedForTheFilesTheyGoInto) {
  struct Case {
    std::string name;
    bool computerName;
    bool zeroConfName;
  };
  // A computer name may hold blanks, dots and "=", but no control characters. A zero-configuration
  // name is stricter and must fit into one DNS label, so 63 characters pass and 64 do not.
  const Case cases[] = {
      {"Ada's Mac", true, false},
      {"ada-mac", true, true},
      {"Ada’s-Mac", true, true},
      {"", false, false},
      {"two\nlines", false, false},
      {"carriage\rreturn", false, false},
      {"delete\x7f", false, false},
      {"ada.local", true, false},
      {"a=b", true, false},
      {"tab\there", false, false},
      {std::string(63, 'a'), true, true},
      {std::string(64, 'a'), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidComputerName(c.name), c.computerName);
    EXPECT_EQ(isValidZeroConfName(c.name), c.zeroConfName);
  }
}

TEST(WriteconfigUnitsTest, PrettyHostnameIsQuotedAndReplacesItsLineOnly) {
  struct Case {
    const char* label;
    std::string before;
    std::string name;
    std::string after;
  };
  // Inside double quotes the quote, dollar, back quote and backslash each get a backslash, while
  // the apostrophe stays as it is.
  const Case cases[] = {
      {"no file", "", "Ada", "PRETTY_HOSTNAME=\"Ada\"\n"},
      {"quotes, dollars, back quotes, backslashes", "", "a\"b$c`d\\e'f", "PRETTY_HOSTNAME=\"a\\\"b\\$c\\`d\\\\e'f\"\n"},
      {"appended after a last line without a line end", "CHASSIS=laptop", "Ada",
       "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada\"\n"},
      {"replaced in place, duplicates dropped",
       "# comment\n  PRETTY_HOSTNAME = 'Old'\nICON_NAME=computer\nPRETTY_HOSTNAME=Dup\n\nDEPLOYMENT=lab\n", "New",
       "# comment\nPRETTY_HOSTNAME=\"New\"\nICON_NAME=computer\n\nDEPLOYMENT=lab\n"},
      {"a commented key stays", "#PRETTY_HOSTNAME=x\n", "Ada", "#PRETTY_HOSTNAME=x\nPRETTY_HOSTNAME=\"Ada\"\n"},
      {"a longer key is another key", "PRETTY_HOSTNAME_X=1\n", "Ada", "PRETTY_HOSTNAME_X=1\nPRETTY_HOSTNAME=\"Ada\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // In the replacement case the first assignment is rewritten in place without its blanks, and
    // the later "Dup" line goes. The comment, the empty line and the other keys keep their
    // positions.
    EXPECT_EQ(withPrettyHostname(c.before, c.name), c.after);
  }
}

TEST(WriteconfigUnitsTest, AvahiHostNameGoesIntoTheServerSection) {
  struct Case {
    const char* label;
    std::string before;
    std::string after;
  };
  // A new key goes directly under the section's header, not at the section's end. In the
  // case-insensitive match the header keeps its spelling "[Server]", while the key's line is
  // written afresh in lower case.
  const Case cases[] = {
      {"no file", "", "[server]\nhost-name=ada\n"},
      {"no server section", "[publish]\npublish-addresses=yes\n",
       "[publish]\npublish-addresses=yes\n\n[server]\nhost-name=ada\n"},
      {"a server section without the key", "[server]\n#host-name=foo\nuse-ipv4=yes\n[wide-area]\nenable=yes\n",
       "[server]\nhost-name=ada\n#host-name=foo\nuse-ipv4=yes\n[wide-area]\nenable=yes\n"},
      {"the key replaced in place", "[server]\nuse-ipv4=yes\nhost-name=old\nuse-ipv6=no\n",
       "[server]\nuse-ipv4=yes\nhost-name=ada\nuse-ipv6=no\n"},
      {"matched without regard to case", "[Server]\nHOST-NAME = old\n", "[Server]\nhost-name=ada\n"},
      {"other sections' keys stay", "[reflector]\nhost-name=keep\n[server]\nhost-name=old\n",
       "[reflector]\nhost-name=keep\n[server]\nhost-name=ada\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(withAvahiHostName(c.before, "ada"), c.after);
  }
}

TEST(WriteconfigUnitsTest, FilesAreWrittenInsideTheSystemRootOnly) {
  test::SandboxRoot sandbox;
  test::TempDir outside;
  std::string error;
  // Missing folders are made, mode 0755, and the file is 0644.
  ASSERT_TRUE(replaceSystemFile("/etc/avahi/avahi-daemon.conf", "[server]\n", &error)) << error;
  EXPECT_EQ(readFile(sandbox.path("/etc/avahi/avahi-daemon.conf")), "[server]\n");
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("/etc/avahi").c_str(), &st), 0);
  // The mask leaves out the file type but keeps the setuid, setgid and sticky bits, so the
  // comparison also fails if one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(sandbox.path("/etc/avahi/avahi-daemon.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Links planted under the root that point outside it resolve inside the root instead.
  outside.write("secret", "outside\n");
  std::filesystem::create_directory_symlink(outside.path(), sandbox.path("/etc/escape"));
  // Climbs further than the root is deep. Going up must stop at the sandbox's root, so "/etc/up"
  // plus the outside path is looked up inside the sandbox, where it does not exist.
  std::filesystem::create_directory_symlink("../../..", sandbox.path("/etc/up"));
  for (const std::string& path : {std::string("/etc/escape/secret"), "/etc/up" + outside.path() + "/secret"}) {
    SCOPED_TRACE(path);
    bool missing = false;
    // No content alone could also mean a read error; the missing flag tells that the path was
    // resolved and nothing was there.
    EXPECT_EQ(readSystemFile(path, &missing, &error), std::nullopt);
    EXPECT_TRUE(missing) << "the link resolved outside the root";
  }
  EXPECT_FALSE(replaceSystemFile("/etc/escape/machine-info", "PRETTY_HOSTNAME=x\n", &error));
  // The failed write is checked on the outside folder as well, since an error result alone would
  // not prove that nothing was created there.
  EXPECT_FALSE(std::filesystem::exists(outside.file("machine-info")));
  EXPECT_FALSE(replaceSystemFile("/etc/../etc/hostconfig", "X=1\n", &error)) << "a path with .. is refused";
}

}  // namespace
}  // namespace ostrel::writeconfig
