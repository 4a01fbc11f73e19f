// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/OstrelDirectoryService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/directory/DirectoryTestSupport.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel {
namespace {

using test::HasLineStartingWith;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the shared directory service against a recording directory that counts the requests
// reaching it, while a log capture collects the lines the service writes. Tests change an answer
// by setting a handler such as onFindNodeNames, and setting it to nullptr brings the usual answers
// back. The request counts show when a session or a node name is fetched again and when a held one
// is reused. The expected counts rely on no shared session being open when a test begins.
class OstrelDirectoryServiceTest : public ::testing::Test {
 protected:
  test::SandboxRoot sandbox_;
  test::RecordingDirectory directory_;
  LogCapture log_;
};

TEST_F(OstrelDirectoryServiceTest, SharedInstanceIsOpenedOnceAndReopenedWhenClosed) {
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  ASSERT_TRUE(shared->isOpen());
  EXPECT_EQ(OstrelDirectoryService::sharedDirectoryService(), shared);
  EXPECT_EQ(OstrelDirectoryService::sharedSession(), shared->session());
  EXPECT_EQ(directory_.count("openSession"), 1);

  // Opening an open service only logs a line. The session is kept, so the openSession count stays
  // at 1.
  shared->open();
  EXPECT_THAT(log_.lines(), ElementsAre("DirectoryService is already opened"));
  EXPECT_EQ(directory_.count("openSession"), 1);

  shared->close();
  EXPECT_FALSE(shared->isOpen());
  // session() reports the closed state as 0 and does not reopen. It has to be read before
  // sharedSession(), which opens the same object again and brings the count to 2.
  EXPECT_EQ(shared->session(), 0u);
  EXPECT_NE(OstrelDirectoryService::sharedSession(), 0u);
  EXPECT_TRUE(shared->isOpen());
  EXPECT_EQ(directory_.count("openSession"), 2);
}

TEST_F(OstrelDirectoryServiceTest, FailedOpenKeepsHandleZeroAndIsRetriedBySharedSession) {
  // Returns an error without writing a reference, so the handle has to stay 0.
  directory_.onOpenSession = [](platform::DirectoryReference*) { return platform::kDirectoryServiceUnavailable; };
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  EXPECT_FALSE(shared->isOpen());
  EXPECT_EQ(OstrelDirectoryService::sharedSession(), 0u);
  // One attempt comes from sharedDirectoryService() and one from sharedSession(); isOpen() makes
  // none. Each failed attempt logs one line, hence the two lines below.
  EXPECT_EQ(directory_.count("openSession"), 2);
  const auto lines = log_.lines();
  // Each() also matches an empty list, so the size is settled first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines, Each(::testing::StartsWith("### Error:-6507 File:OstrelDirectoryService Line:")));

  directory_.onOpenSession = nullptr;
  // A failed open is not final: the next request for the session tries again, on the same shared
  // object.
  EXPECT_NE(OstrelDirectoryService::sharedSession(), 0u);
  EXPECT_EQ(OstrelDirectoryService::sharedDirectoryService(), shared);
}

TEST_F(OstrelDirectoryServiceTest, NodeNamesAreAskedOnceAndCached) {
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  EXPECT_EQ(shared->nameOfDefaultLocalNode(), "/Local/Default");
  EXPECT_EQ(shared->nameOfDefaultLocalNode(), "/Local/Default");
  EXPECT_EQ(shared->nameOfSearchNode(), "/Search");
  EXPECT_EQ(shared->nameOfSearchNode(), "/Search");
  // Four calls for two names give two requests: the second call for each name is answered from the
  // cache.
  EXPECT_EQ(directory_.count("findNodeNames"), 2);
  EXPECT_THAT(directory_.nodeNamesBufferSizes, Each(3072u));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(OstrelDirectoryServiceTest, MissingNodeNameIsAskedAgainOnEveryCall) {
  // Success with a count of 0 is the "no such node" answer, as opposed to an error status. It
  // gives nullopt, which is not cached, so two calls make two requests.
  directory_.onFindNodeNames = [](platform::DirectoryNodeKind, platform::DataBuffer*, std::uint32_t* count) {
    *count = 0;
    return platform::kDirectoryNoError;
  };
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  EXPECT_EQ(shared->nameOfDefaultLocalNode(), std::nullopt);
  EXPECT_EQ(shared->nameOfDefaultLocalNode(), std::nullopt);
  EXPECT_EQ(directory_.count("findNodeNames"), 2);

  directory_.onFindNodeNames = nullptr;
  // The two earlier misses leave nothing behind, so a node that appears later is found.
  EXPECT_EQ(shared->nameOfDefaultLocalNode(), "/Local/Default");
}

TEST_F(OstrelDirectoryServiceTest, NamesOfNodesByKind) {
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  // With nullopt as the name, the kind alone selects the nodes.
  const auto hosted =
      shared->namesOfNodeWithName_patternMatch(std::nullopt, platform::DirectoryNodeKind::LocalHostedNodes);
  ASSERT_TRUE(hosted);
  EXPECT_THAT(test::elements(*hosted), ::testing::Contains(Value("/Local/Default")));
  EXPECT_THAT(test::elements(*hosted), ::testing::Not(::testing::Contains(Value("/Search"))));
  // The singular form gives the name itself, not a list holding it.
  EXPECT_EQ(shared->nameOfNodeWithName_patternMatch(std::nullopt, platform::DirectoryNodeKind::SearchNode), "/Search");
}

TEST_F(OstrelDirectoryServiceTest, SearchByNameIsRefusedWithoutAskingTheService) {
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  // ElementsAre below demands exactly one line, so anything logged up to here is dropped.
  log_.clear();
  // The name given is the one the default local node really has, so the nullopt comes from passing
  // a name at all, not from a failed match.
  EXPECT_EQ(shared->namesOfNodeWithName_patternMatch(Array{Value("/Local/Default")},
                                                     platform::DirectoryNodeKind::DefaultLocalNode),
            std::nullopt);
  EXPECT_EQ(directory_.count("findNodeNames"), 0);
  EXPECT_THAT(log_.lines(), ElementsAre(::testing::StartsWith(
                                "### Error:Search by name isn't implemented File:OstrelDirectoryService Line:")));
}

TEST_F(OstrelDirectoryServiceTest, FailingNodeListIsLoggedAndGivesNull) {
  directory_.onFindNodeNames = [](platform::DirectoryNodeKind, platform::DataBuffer*, std::uint32_t*) {
    return platform::kDirectoryStoreUnreadable;
  };
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  // An error status gives nullopt, not an empty list, and its number goes into the one line
  // logged.
  EXPECT_EQ(shared->namesOfNodeWithName_patternMatch(std::nullopt, platform::DirectoryNodeKind::LocalHostedNodes),
            std::nullopt);
  EXPECT_THAT(log_.lines(), ElementsAre(::testing::StartsWith("### Error:-6513 File:OstrelDirectoryService Line:")));
}

TEST_F(OstrelDirectoryServiceTest, ClosedSessionListsNoNodesAndSaysWhy) {
  const auto shared = OstrelDirectoryService::sharedDirectoryService();
  shared->close();
  // Listing nodes does not reopen a closed session, unlike sharedSession(); the request fails and
  // the status is logged.
  EXPECT_EQ(shared->namesOfNodeWithName_patternMatch(std::nullopt, platform::DirectoryNodeKind::LocalHostedNodes),
            std::nullopt);
  EXPECT_THAT(log_.lines(), HasLineStartingWith("### Error:-6508 File:OstrelDirectoryService Line:"));
}

}  // namespace
}  // namespace ostrel
