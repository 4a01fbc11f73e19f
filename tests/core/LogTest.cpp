#include "ostrel/core/Log.h"

#include <gtest/gtest.h>

#include "ostrel/core/LogCapture.h"

namespace ostrel {
namespace {

TEST(LogTest, LinesHaveTheirFixedFormsAndNameTheSourceUnit) {
  LogCapture log;
  const int line = __LINE__ + 1;
  OSTREL_LOG_STATUS(-14136);
  OSTREL_LOG_MESSAGE("dsDataBufferAllocate failed");
  OSTREL_LOG_NOT_CONNECTED();
  log::line("DirectoryService is already opened");
  const std::string at = " Line:" + std::to_string(line);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "### Error:-14136 File:LogTest" + at,
                             "### Error:dsDataBufferAllocate failed File:LogTest Line:" + std::to_string(line + 1),
                             "### ToolLiaison is not connected. File:LogTest Line:" + std::to_string(line + 2),
                             "DirectoryService is already opened",
                         }));
}

TEST(LogTest, UnitIsTheFileNameWithoutFoldersOrExtension) {
  static_assert(log::unitFromPath("/src/ostrel/util/FSUtilities.cpp") == "FSUtilities");
  static_assert(log::unitFromPath("cXMLDataConvertor.cpp") == "cXMLDataConvertor");
  static_assert(log::unitFromPath("Plain") == "Plain");
  SUCCEED();
}

TEST(LogTest, CapturesNestAndStopWhenDestroyed) {
  LogCapture outer;
  {
    LogCapture inner;
    log::line("both");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"both"});
  }
  log::line("outer only");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"both", "outer only"}));
}

TEST(LogTest, StderrMirrorIsTurnedOnByTheEnvironment) {
  // The logger reads the variable once per process, so the check runs in a freshly started child
  // ("threadsafe" re-executes the test binary) even when this process has logged already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("OSTREL_LOG_STDERR", "1", 1);
        log::line("mirrored line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "mirrored line");
}

}  // namespace
}  // namespace ostrel
