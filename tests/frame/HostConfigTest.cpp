// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/HostConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/frame/ToolLiaison.h"
#include "tests/frame/FrameTestSupport.h"

namespace ostrel::frame {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs HostConfig against an /etc/hostconfig inside a seeded machine, so no test touches the real
// one. The usual path is to write the file, build a config (which reads it at once), change
// variables in memory, and then compare the file text, the variables and the captured log. Writes
// go through the shared tool liaison, so a test that expects the file or a machine name to change
// calls connect() first. Tests that leave it out cover the closed gate or behaviour that needs no
// tool.
class HostConfigTest : public ::testing::Test {
 protected:
  // Connects the shared liaison to the real tool of the build tree.
  void connect() {
    const auto liaison = ToolLiaison::sharedToolLiaison();
    liaison->connectUsingAuthorization(test::adminAuthorization());
    ASSERT_FALSE(liaison->tool().empty()) << "writeconfig did not start";
  }
  void writeFile(const std::string& text) { machine_.sandbox().write("/etc/hostconfig", text); }
  [[nodiscard]] std::string fileText() const {
    // A missing file turns into a marker text that no test expects, so it shows up as a mismatch
    // and cannot pass for an empty file.
    return readWholeFile(machine_.path("/etc/hostconfig")).value_or("<no file>");
  }

  // GoogleTest builds a new fixture for each test, so variables and files left by one test do not
  // reach the next.
  test::SeededMachine machine_;
};

TEST(HostConfigLineTest, CommentOrWhitespaceLooksAtTheFirstByteOnly) {
  // The empty string counts as a comment while a lone line feed does not, and a '#' after the
  // first byte changes nothing. The last case starts with a byte above 0x7f, which is negative
  // where char is signed and must still not be taken for whitespace.
  const std::pair<const char*, bool> cases[] = {
      {"", true},    {"# comment", true}, {" TIMESYNC=-YES-", true}, {"\tX=1", true}, {"TIMESYNC=-YES-", false},
      {"\n", false}, {"x#", false},       {"\xc3\xa9=1", false},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(isCommentOrWhitespace(line), expected);
    EXPECT_EQ(isStringCommentOrWhitespace(line), expected);
  }
}

// Each case reads a file, changes the variables, writes through the real helper and reads the
// file back.
TEST_F(HostConfigTest, WritingKeepsEveryLineButTheVariablesOwn) {
  // One connection serves all the cases; each case replaces the file and builds a config of its
  // own.
  connect();
  // Both lengths are well over the 1023 bytes named in the case that uses them, one for a comment
  // line and one for a value.
  const std::string longComment = "# " + std::string(2000, 'c');
  const std::string longValue(1500, 'v');
  struct Case {
    const char* name;
    std::string file;
    // Values expected after the read; nullopt for a variable that must not have been read.
    std::vector<std::pair<std::string, std::optional<std::string>>> read;
    // Runs between the read and the write. Besides the config it may alter the file itself, as the
    // case with the line added by someone else does.
    std::function<void(HostConfig&)> change;
    std::string written;
  };
  // For "A=1, B=x, A=2" the variable A holds 2 after the read; the write puts A=2 where the first
  // A stood and drops the second line. For "A = \t1 " the blanks around the equals sign go but the
  // trailing one belongs to the value, so the line comes back as "A=1 ". A line such as
  // "abc_def=1" yields no variable and is copied unchanged.
  const Case cases[] = {
      {"comment and blank line stay, the variable is replaced in place",
       "# services\n\nTIMESERV=-NO-\nTIMESYNC=-YES-\n",
       {{"TIMESERV", "-NO-"}, {"TIMESYNC", "-YES-"}},
       [](HostConfig& c) { c.setBool_forVariable(false, "TIMESYNC"); },
       "# services\n\nTIMESERV=-NO-\nTIMESYNC=-NO-\n"},
      {"a new variable is appended after the last line",
       "A=1\n# end\n",
       {{"A", "1"}},
       [](HostConfig& c) { c.setValue_forVariable("2", "B"); },
       "A=1\n# end\nB=2\n"},
      {"an appended variable gets its own line after a last line without a line feed",
       "A=1",
       {{"A", "1"}},
       [](HostConfig& c) { c.setValue_forVariable("2", "B"); },
       "A=1\nB=2\n"},
      {"a removed variable leaves no blank line",
       "A=1\nB=2\nC=3\n",
       {{"B", "2"}},
       [](HostConfig& c) { c.removeVariable("B"); },
       "A=1\nC=3\n"},
      {"an indented line is a comment",
       " TIMESYNC=-YES-\nX=1\n",
       {{"TIMESYNC", std::nullopt}, {"X", "1"}},
       [](HostConfig& c) { c.setValue_forVariable("2", "X"); },
       " TIMESYNC=-YES-\nX=2\n"},
      {"an empty value is not read and its line goes",
       "A=\nB=1\n",
       {{"A", std::nullopt}, {"B", "1"}},
       [](HostConfig&) {},
       "B=1\n"},
      {"an empty value's line takes a value set since",
       "A=\nB=1\n",
       {{"A", std::nullopt}},
       [](HostConfig& c) { c.setValue_forVariable("5", "A"); },
       "A=5\nB=1\n"},
      {"the later of two lines wins, written in the first one's place",
       "A=1\nB=x\nA=2\n",
       {{"A", "2"}},
       [](HostConfig&) {},
       "A=2\nB=x\n"},
      {"a line added by someone else after the read goes",
       "A=1\n",
       {{"A", "1"}},
       [this](HostConfig&) { writeFile("A=1\nNEW=1\n"); },
       "A=1\n"},
      {"lines that are no variable lines stay",
       "abc_def=1\nnoequals\n=3\nA = \t1 \n",
       {{"abc", std::nullopt}, {"A", "1 "}},
       [](HostConfig&) {},
       "abc_def=1\nnoequals\n=3\nA=1 \n"},
      {"lines longer than 1023 bytes are kept whole",
       longComment + "\nLONG=" + longValue + "\n",
       {{"LONG", longValue}},
       [](HostConfig& c) { c.setValue_forVariable("1", "SHORT"); },
       longComment + "\nLONG=" + longValue + "\nSHORT=1\n"},
      {"values are UTF-8 bytes",
       "NAME=caf\xc3\xa9\n",
       {{"NAME", "caf\xc3\xa9"}},
       [](HostConfig& c) { c.setValue_forVariable("\xe6\x97\xa5\xe6\x9c\xac", "NAME"); },
       "NAME=\xe6\x97\xa5\xe6\x9c\xac\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to be in place before the config is built, because the variables are expected
    // right after that without a separate read call.
    writeFile(c.file);
    const auto config = HostConfig::hostConfigForSystemFile();
    for (const auto& [name, value] : c.read) EXPECT_EQ(config->valueForVariable(name), value) << name;
    c.change(*config);
    // Capturing starts after the change, so the check for silence covers the write alone.
    LogCapture log;
    config->writeToFileSystem();
    EXPECT_EQ(fileText(), c.written);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST_F(HostConfigTest, BooleansAreExactlyYesOrNo) {
  // The quotes around B belong to its value, which therefore differs from -YES-. D lacks the
  // dashes, and E is not in the file at all; both give false.
  writeFile("A=-YES-\nB=\"-YES-\"\nC=-NO-\nD=YES\n");
  const auto config = HostConfig::hostConfigForSystemFile();
  const std::pair<const char*, bool> cases[] = {{"A", true}, {"B", false}, {"C", false}, {"D", false}, {"E", false}};
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(config->boolForVariable(name), expected);
  }
  // Setting a boolean stores the text -YES- or -NO-, adding E as a new variable and replacing the
  // value of A. B keeps its quotes because it was not set.
  config->setBool_forVariable(true, "E");
  config->setBool_forVariable(false, "A");
  EXPECT_EQ(config->valueForVariable("E"), "-YES-");
  EXPECT_EQ(config->valueForVariable("A"), "-NO-");
  EXPECT_EQ(config->valueForVariable("B"), "\"-YES-\"");
}

TEST_F(HostConfigTest, AnUnreadableFileIsLoggedAndKeepsTheVariables) {
  writeFile("A=1\n");
  const auto config = HostConfig::hostConfigForSystemFile();
  // The first read has succeeded, so the variables are filled when the second read finds no file.
  std::filesystem::remove(machine_.path("/etc/hostconfig"));
  LogCapture log;
  EXPECT_FALSE(config->readFromFileSystem());
  EXPECT_THAT(log.lines(), ElementsAre("Could not read /etc/hostconfig.  Check permissions."));
  EXPECT_EQ(config->valueForVariable("A"), "1");
  // The variables survive in memory, but contents() has no text to give once the file is gone.
  EXPECT_EQ(config->contents(), std::nullopt);
  EXPECT_TRUE(HostConfig::init()->description() == Value(Dictionary()).description());
}

TEST_F(HostConfigTest, WithoutTheFileNothingIsSentToTheTool) {
  // With the tool connected, the closed gate cannot be the reason why nothing is written.
  connect();
  writeFile("A=1\n");
  const auto config = HostConfig::hostConfigForSystemFile();
  std::filesystem::remove(machine_.path("/etc/hostconfig"));
  config->writeToFileSystem();
  // Had anything been sent, the tool would have made the file anew.
  EXPECT_FALSE(std::filesystem::exists(machine_.path("/etc/hostconfig")));
  EXPECT_EQ(config->valueForVariable("A"), "1");
}

TEST_F(HostConfigTest, AClosedGateWritesNothingSilentlyAndRefusesMachineNamesWithALine) {
  writeFile("A=1\n");
  const auto config = HostConfig::hostConfigForSystemFile();
  // There is no connect() in this test, so the new value reaches the variables but the write stops
  // at the gate.
  config->setValue_forVariable("2", "A");
  LogCapture log;
  config->writeToFileSystem();
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(fileText(), "A=1\n");
  EXPECT_EQ(config->valueForVariable("A"), "2") << "kept for a later write";

  // An empty or null name returns before the gate, so it logs nothing either.
  config->setComputerName("");
  config->setZeroConfName(std::nullopt);
  EXPECT_THAT(log.lines(), IsEmpty());
  config->setComputerName("studio");
  config->setZeroConfName("studio-local");
  // Both setters log the same text, so two equal lines show that each of them was refused once.
  EXPECT_THAT(log.lines(),
              ElementsAre("Must be authenticated to set machine name.", "Must be authenticated to set machine name."));
}

TEST_F(HostConfigTest, MachineNamesGoToTheToolAndLeaveTheFileAlone) {
  connect();
  writeFile("A=1\n");
  const auto config = HostConfig::hostConfigForSystemFile();
  LogCapture log;
  config->setComputerName("Ada's Studio");
  config->setZeroConfName("ada-studio");
  EXPECT_THAT(log.lines(), IsEmpty());
  // A substring is enough here, since the layout around the name is not under test. If the file is
  // missing, the empty fallback makes the check fail.
  EXPECT_THAT(readWholeFile(machine_.path("/etc/machine-info")).value_or(""), ::testing::HasSubstr("Ada's Studio"));
  EXPECT_THAT(readWholeFile(machine_.path("/etc/avahi/avahi-daemon.conf")).value_or(""),
              ::testing::HasSubstr("ada-studio"));
  // Setting a machine name writes no variables, so both the file and the variables stay as they
  // were read.
  EXPECT_EQ(fileText(), "A=1\n");
  EXPECT_EQ(config->valueForVariable("A"), "1");
}

TEST_F(HostConfigTest, DescriptionIsTheTextFormOfTheVariables) {
  writeFile("A=1\nB=two words\n");
  const auto config = HostConfig::hostConfigForSystemFile();
  // The expected text comes from a Dictionary with the same entries, so the test does not depend
  // on how a description is formatted.
  EXPECT_EQ(config->description(), Value(Dictionary{{"A", Value("1")}, {"B", Value("two words")}}).description());
}

// The text goes to a root-owned file: a name or value that would add a line, or write one that
// reads back as something else, is refused and the variables stay as they were.
TEST_F(HostConfigTest, ANameOrValueThatWouldNotReadBackIsRefused) {
  writeFile("A=1\n");
  struct Case {
    const char* label;
    std::string name;
    std::string value;
    std::string logLine;
  };
  const std::string valueRefused = ": it holds a line feed, carriage return or NUL";
  // The value with the NUL is built with an explicit length of 6 (four bytes of -NO-, the NUL and
  // the X); as a plain C string it would end before the NUL and be a valid value. The log names
  // the variable but does not repeat the refused value, and a line feed in a name is shown as '?',
  // so "X\nY" is logged as "X?Y" on a single line.
  const Case cases[] = {
      {"a line feed in the value", "A", "-NO-\nROOTSHELL=-YES-", "HostConfig: refused the value of A" + valueRefused},
      {"a carriage return in the value", "A", "-NO-\r", "HostConfig: refused the value of A" + valueRefused},
      {"a NUL in the value", "A", std::string("-NO-\0X", 6), "HostConfig: refused the value of A" + valueRefused},
      {"a new variable with a line feed", "B", "x\n", "HostConfig: refused the value of B" + valueRefused},
      {"an empty name", "", "1", "HostConfig: refused the variable name \"\": letters and digits only"},
      {"an underscore", "A_B", "1", "HostConfig: refused the variable name \"A_B\": letters and digits only"},
      {"an equals sign", "A=B", "1", "HostConfig: refused the variable name \"A=B\": letters and digits only"},
      {"a line feed in the name", "X\nY", "1",
       "HostConfig: refused the variable name \"X?Y\": letters and digits only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new config for each case keeps a value that was wrongly accepted from spoiling the next
    // comparison.
    const auto config = HostConfig::hostConfigForSystemFile();
    const std::string before = config->description();
    LogCapture log;
    config->setValue_forVariable(c.value, c.name);
    EXPECT_THAT(log.lines(), ElementsAre(c.logLine));
    // The description covers the variables in memory, and contents() the text that would be
    // written from them; a refusal must leave both alone.
    EXPECT_EQ(config->description(), before);
    EXPECT_EQ(config->contents(), "A=1\n");
  }
  {
    SCOPED_TRACE("setBool_forVariable with a bad name");
    const auto config = HostConfig::hostConfigForSystemFile();
    LogCapture log;
    // The boolean setter must apply the same rule to names; the space in "A B" is neither a letter
    // nor a digit.
    config->setBool_forVariable(true, "A B");
    EXPECT_THAT(log.lines(), ElementsAre("HostConfig: refused the variable name \"A B\": letters and digits only"));
    EXPECT_EQ(config->valueForVariable("A"), "1");
    EXPECT_EQ(config->contents(), "A=1\n");
  }
}

}  // namespace
}  // namespace ostrel::frame
