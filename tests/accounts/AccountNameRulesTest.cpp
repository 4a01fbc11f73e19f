// SPDX-License-Identifier: LGPL-2.1-or-later
// The account files' rules for names and IDs, case by case, and beside the system's own groupadd
// (run on a sandbox folder with --prefix) as the oracle: both take the same decision, except where
// a row says why this rule is deliberately stricter.

#include "ostrel/accounts/AccountNameRules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

struct NameCase {
  std::string name;
  std::optional<std::string> problem;  // nullopt: valid
  // Why groupadd decides otherwise, when it does.
  const char* departure = nullptr;
};

const NameCase kNames[] = {
    {"ann", std::nullopt},
    {"Ann_2.b-c", std::nullopt},
    {"a$", std::nullopt},
    {"a$b", std::nullopt},
    {"_lpadmin", std::nullopt},
    {"123", std::nullopt},
    {".hidden", std::nullopt},
    {"a/b", std::nullopt},
    {"a~", std::nullopt},
    {"a+", std::nullopt},
    {"\u6771\u4eac", std::nullopt},
    {"caf\xe9", std::nullopt},  // bytes that are not UTF-8: the files hold bytes
    {std::string(32, 'a'), std::nullopt},
    {std::string(33, 'a'), "is longer than 32 bytes"},
    // Eleven three-byte characters: 33 bytes, though only 11 characters.
    {"\u6771\u6771\u6771\u6771\u6771\u6771\u6771\u6771\u6771\u6771\u6771", "is longer than 32 bytes"},
    {"", "is empty"},
    {"-a", "starts with a dash, which would make it an option"},
    {"-", "starts with a dash, which would make it an option"},
    {"+a", "starts with a plus sign, which marks an entry taken from the network's account list"},
    {"~a", "starts with a tilde, which the shell would take for a home folder"},
    {"a:b", "contains a colon, which separates the fields of the account files"},
    {"a,b", "contains a comma, which separates the members of a group"},
    {"a b", "contains a space"},
    {"a\tb", "contains a tab"},
    {"a\nb", "contains a line feed"},
    {"a\rb", "contains a carriage return"},
    {"a\vb", "contains a vertical tab"},
    {"a\fb", "contains a form feed"},
    // groupadd takes these names and then fails to write them (status 10): refused either way.
    {"a\x01"
     "b",
     "contains the control character U+0001"},
    {"a\x7f"
     "b",
     "contains the control character U+007F"},
    {".", "is \".\", a folder's own name",
     "Debian's groupadd takes it; a home folder named after it would be its parent"},
    {"..", "is \"..\", a folder's own name",
     "Debian's groupadd takes it; a home folder named after it would be above its parent"},
};

TEST(AccountNameRulesTest, NamesAreRefusedWithTheRuleTheyBreak) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(accountNameProblem(c.name), c.problem);
    EXPECT_EQ(isValidAccountName(c.name), !c.problem.has_value());
  }
}

TEST(AccountNameRulesTest, IDsAreDecimalNumbersOfTheFilesRange) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> id;
    std::string problem;
  } cases[] = {
      {"0", 0u, ""},
      {"501", 501u, ""},
      {"010", 10u, ""},
      {"65535", 65535u, ""},
      {"2147483648", 2147483648u, ""},
      {"4294967294", 4294967294u, ""},
      {"4294967295", std::nullopt, "is above 4294967294"},
      {"99999999999999999999999", std::nullopt, "is above 4294967294"},
      {"", std::nullopt, "is empty"},
      {"-1", std::nullopt, "is not a decimal number"},
      {"+5", std::nullopt, "is not a decimal number"},
      {" 5", std::nullopt, "is not a decimal number"},
      {"5 ", std::nullopt, "is not a decimal number"},
      {"0x10", std::nullopt, "is not a decimal number"},
      {"1e3", std::nullopt, "is not a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem = "untouched";
    EXPECT_EQ(parseAccountID(c.text, &problem), c.id);
    EXPECT_EQ(problem, c.id ? "untouched" : c.problem);
    EXPECT_EQ(parseAccountID(c.text, nullptr), c.id);
  }
}

// groupadd on a folder of account files of its own: whether it adds the group. Its own refusals
// (invalid name or ID) and its failures to write the name count as not added; nullopt when it
// ends otherwise (it did not run, or refused for another reason).
std::optional<bool> groupaddAdds(const std::string& prefix, const std::string& name, const std::string& gid) {
  std::vector<std::string> words{"/usr/sbin/groupadd", "--prefix", prefix, "-o", "-g", gid, "--", name};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  switch (WEXITSTATUS(status)) {
    case 0:
      return true;
    case 3:   // invalid argument
    case 10:  // the files could not be written
      return false;
    default:
      return std::nullopt;
  }
}

class GroupaddOracle : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/sbin/groupadd", X_OK) != 0) {
      GTEST_SKIP() << "groupadd --prefix needs root and the passwd package";
    }
    // A folder with account files of its own; groupadd writes only there.
    dir_.write("etc/group", "root:x:0:\n");
    dir_.write("etc/gshadow", "root:*::\n");
    dir_.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    dir_.write("etc/shadow", "root:*:19000:0:99999:7:::\n");
  }
  test::TempDir dir_;
};

TEST_F(GroupaddOracle, NamesAreDecidedAsGroupaddDecides) {
  int gid = 3000;
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const std::optional<bool> added = groupaddAdds(dir_.path(), c.name, std::to_string(gid++));
    ASSERT_TRUE(added.has_value()) << "groupadd ended unexpectedly";
    if (c.departure != nullptr) {
      EXPECT_NE(*added, !c.problem.has_value()) << "the departure no longer holds: " << c.departure;
    } else {
      EXPECT_EQ(*added, !c.problem.has_value());
    }
  }
}

TEST_F(GroupaddOracle, IDsAreDecidedAsGroupaddDecides) {
  const struct {
    std::string gid;
    const char* departure;
  } cases[] = {
      {"0", nullptr},
      {"010", nullptr},
      {"4294967294", nullptr},
      {"4294967295", nullptr},
      {"-1", nullptr},
      {"0x10", nullptr},
      {"", nullptr},
      {"5 ", nullptr},
      // groupadd reads IDs with strtoll, which skips leading blanks and takes a sign; a sign or
      // a blank in an ID is more likely a slip than meant.
      {"+5", "groupadd takes a sign"},
      {" 5", "groupadd skips leading blanks"},
  };
  int name = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.gid + "\"");
    const std::optional<bool> added = groupaddAdds(dir_.path(), "id" + std::to_string(name++), c.gid);
    ASSERT_TRUE(added.has_value()) << "groupadd ended unexpectedly";
    const bool valid = parseAccountID(c.gid, nullptr).has_value();
    if (c.departure != nullptr) {
      EXPECT_NE(*added, valid) << "the departure no longer holds: " << c.departure;
    } else {
      EXPECT_EQ(*added, valid);
    }
  }
}

}  // namespace
}  // namespace ostrel
