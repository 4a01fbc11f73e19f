// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/AuthenticationGate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/core/LogCapture.h"
#include "ostrel/frame/ToolLiaison.h"
#include "tests/frame/FrameTestSupport.h"

namespace ostrel::frame {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what gatedTool() gives in three states of the shared liaison. Without a connection it
// gives nullopt and logs the refusal text if one was passed; while the tool starts it waits and
// then gives the proxy. If the tool refuses during that wait, the result has a value but the proxy
// is empty, so a caller has to test both.
TEST(AuthenticationGateTest, AClosedGateLogsItsCallersRefusalAndGivesNoProxy) {
  test::SeededMachine machine;
  LogCapture log;
  EXPECT_FALSE(gatedTool().has_value());
  EXPECT_THAT(log.lines(), IsEmpty()) << "a silent operation logs nothing";
  EXPECT_FALSE(gatedTool("Cannot removeFileAtPath without first being authenticated").has_value());
  // The macro reports the line it stands on, so its statement must directly follow this one.
  const int line = __LINE__ + 1;
  EXPECT_FALSE(gatedTool(OSTREL_GATE_NOT_CONNECTED).has_value());
  EXPECT_THAT(log.lines(), ElementsAre("Cannot removeFileAtPath without first being authenticated",
                                       "### ToolLiaison is not connected. File:AuthenticationGateTest Line:" +
                                           std::to_string(line)));
}

TEST(AuthenticationGateTest, AnOpenGateWaitsForAStartingToolAndGivesItsProxy) {
  test::SeededMachine machine;
  const auto liaison = ToolLiaison::sharedToolLiaison();
  liaison->connectUsingAuthorization(test::adminAuthorization());
  // Makes sure the tool has not called back yet, so that gatedTool() really has something to wait
  // for.
  ASSERT_TRUE(liaison->isStartingUp());
  LogCapture log;
  const auto tool = gatedTool("refused");
  ASSERT_TRUE(tool.has_value());
  EXPECT_FALSE(tool->empty());
  EXPECT_FALSE(liaison->isStartingUp());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(AuthenticationGateTest, AToolThatRefusedLeavesAnEmptyProxyAndNoRefusalLine) {
  test::SeededMachine machine;
  const auto liaison = ToolLiaison::sharedToolLiaison();
  liaison->connectUsingAuthorization(test::staleAuthorization());
  LogCapture log;
  // Connected (starting) when asked, refused inside the wait: the message goes nowhere.
  const auto tool = gatedTool("refused");
  ASSERT_TRUE(tool.has_value());
  EXPECT_TRUE(tool->empty());
  // Other lines may be logged; only the caller's text must be absent.
  EXPECT_THAT(log.lines(), ::testing::Not(::testing::Contains("refused")));
}

}  // namespace
}  // namespace ostrel::frame
