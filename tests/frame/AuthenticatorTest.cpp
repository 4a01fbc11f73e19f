// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/Authenticator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ostrel/core/LogCapture.h"
#include "ostrel/directory/DSRecord.h"
#include "ostrel/frame/DSAuthenticator.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Paths.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::frame {
namespace {

using ::testing::Contains;

// A deadline the waits below do reach: long enough for the tool to have started, called back and
// been refused (or to have ended) even on a loaded machine, so that only the refusal is tested.
constexpr std::chrono::milliseconds kShortDeadline{5000};

// Drives the two shared authenticators, which keep their connection state in one shared liaison.
// Each accepted request adds a client there and each deauthenticate() takes one away; the tool
// quits when the last is gone. The asynchronous call returns while the tool is still starting,
// whereas the Sync call runs the run loop until the tool has accepted or the deadline passes.
// DSAuthenticator also authenticates the default local node, and two directory wrappers record or
// refuse that step.
class AuthenticatorTest : public test::LiaisonFixture {
 protected:
  // The deadline is static state shared by all tests, so an override of five seconds or an hour
  // must not reach the next one.
  void TearDown() override { Authenticator::setSyncDeadlineForTesting(std::chrono::milliseconds(0)); }
};

TEST_F(AuthenticatorTest, TheTwoSharedAuthenticatorsAreDistinctAndActOnOneLiaison) {
  EXPECT_EQ(Authenticator::sharedAuthenticator(), Authenticator::sharedAuthenticator());
  EXPECT_EQ(DSAuthenticator::sharedDSAuthenticator(), DSAuthenticator::sharedDSAuthenticator());
  // The two pointers have different types, so their plain addresses are compared.
  EXPECT_NE(static_cast<void*>(Authenticator::sharedAuthenticator().get()),
            static_cast<void*>(DSAuthenticator::sharedDSAuthenticator().get()));
  Authenticator::sharedAuthenticator()->authenticateUsingAuthorization(test::adminAuthorization());
  // Authenticated through one object and asked through the other: the answer comes from the
  // liaison, not from the authenticator.
  EXPECT_TRUE(DSAuthenticator::sharedDSAuthenticator()->isAuthenticated());
  EXPECT_EQ(QzOstrelDidAuthenticateNotification, "QzOstrelDidAuthenticateNotification");
  EXPECT_EQ(QzOstrelDidNotAuthenticateNotification, "QzOstrelDidNotAuthenticateNotification");
}

TEST_F(AuthenticatorTest, DestroyingASharedAuthenticatorDoesNotDeauthenticate) {
  Authenticator::sharedAuthenticator()->authenticateUsingAuthorization(test::adminAuthorization());
  DSAuthenticator::sharedDSAuthenticator()->authenticateUsingAuthorization(test::adminAuthorization());
  // If destruction gave back a client, two resets would take the count from 2 to 0 and the tool
  // would quit.
  Authenticator::resetSharedAuthenticatorForTesting();
  DSAuthenticator::resetSharedDSAuthenticatorForTesting();
  EXPECT_TRUE(liaison_->isConnected());
  EXPECT_EQ(liaison_->clientCount(), 2);
  EXPECT_TRUE(Authenticator::sharedAuthenticator()->isAuthenticated()) << "a new shared instance, same liaison";
  EXPECT_EQ(notes_.quit, 0);
}

TEST_F(AuthenticatorTest, SyncWithTheToolConnectedAnswersAtOnceAndAddsAClient) {
  const auto authenticator = Authenticator::sharedAuthenticator();
  ASSERT_TRUE(authenticator->authenticateUsingAuthorizationSync(test::adminAuthorization()));
  // Installed after the first call, so the wait for the tool to start is not counted.
  test::CountingRunLoop loop;
  EXPECT_TRUE(authenticator->authenticateUsingAuthorizationSync(test::adminAuthorization()));
  EXPECT_EQ(loop.runUntilCalls, 0) << "no wait";
  // The second call adds a client even though it launches nothing: two clients, one started
  // notification.
  EXPECT_EQ(liaison_->clientCount(), 2);
  EXPECT_EQ(notes_.started, 1);
}

TEST_F(AuthenticatorTest, AsyncIsAuthenticatedWhileTheToolStarts) {
  const auto authenticator = Authenticator::sharedAuthenticator();
  authenticator->authenticateUsingAuthorization(test::adminAuthorization());
  EXPECT_TRUE(liaison_->isStartingUp()) << "returned before the tool called back";
  // A starting tool already counts as authenticated; a later refusal can still turn this to false.
  EXPECT_TRUE(authenticator->isAuthenticated());
  EXPECT_EQ(notes_.started, 0);
  // tool() waits for the tool to call back, and the started notification arrives during that wait.
  // This is why the count is 0 before this line and 1 after it.
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(notes_.started, 1);
}

TEST_F(AuthenticatorTest, TwoClientsAndOneDeauthenticateKeepTheTool) {
  const auto authenticator = Authenticator::sharedAuthenticator();
  authenticator->authenticateUsingAuthorization(test::adminAuthorization());
  authenticator->authenticateUsingAuthorization(test::adminAuthorization());
  // Waits out the start, so that deauthenticate() below meets a running tool.
  ASSERT_FALSE(liaison_->tool().empty());
  // From two clients to one: the tool stays. The second call goes from one to none, and only then
  // does it quit.
  authenticator->deauthenticate();
  EXPECT_TRUE(authenticator->isAuthenticated());
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(notes_.quit, 0);
  authenticator->deauthenticate();
  EXPECT_FALSE(authenticator->isAuthenticated());
  EXPECT_EQ(notes_.quit, 1);
}

// The wait ends in the round in which the started notification arrived: with a deadline an hour
// away, the first check of the wait's condition after the notification is the last one, and it is
// the condition, not the deadline, that ends the run.
TEST_F(AuthenticatorTest, SyncEndsAsSoonAsTheToolHasAcceptedTheAuthorization) {
  Authenticator::setSyncDeadlineForTesting(std::chrono::hours(1));
  bool started = false;
  // Limited to notifications sent by this liaison. The observer must exist before the call below,
  // since the notification arrives inside it.
  const platform::ScopedObserver seen(std::string(kWriteconfigStartedNotification), liaison_.get(),
                                      [&](const platform::Notification&) { started = true; });
  test::CountingRunLoop loop;
  // From the moment the flag is true, the wrapper counts each check of the wait's condition.
  loop.afterEvent = &started;
  EXPECT_TRUE(Authenticator::sharedAuthenticator()->authenticateUsingAuthorizationSync(test::adminAuthorization()));
  EXPECT_TRUE(started);
  EXPECT_EQ(loop.runUntilCalls, 1);
  EXPECT_TRUE(loop.lastRunUntilEndedByDone);
  // The wrapper calls the condition first and looks at the flag afterwards, so the check that ends
  // the wait is itself counted. A value of 2 would mean that the loop went round once more after
  // the tool had been accepted.
  EXPECT_EQ(loop.checksAfterEvent, 1);
  EXPECT_FALSE(liaison_->isStartingUp());
  EXPECT_EQ(liaison_->clientCount(), 1);
}

TEST_F(AuthenticatorTest, SyncWithARefusedAuthorizationAnswersNoAtTheDeadline) {
  // A refused tool never fulfils the wait's condition, so this call lasts the full five seconds.
  Authenticator::setSyncDeadlineForTesting(kShortDeadline);
  const auto stale = test::staleAuthorization();
  test::CountingRunLoop loop;
  EXPECT_FALSE(Authenticator::sharedAuthenticator()->authenticateUsingAuthorizationSync(stale));
  EXPECT_FALSE(loop.lastRunUntilEndedByDone) << "the deadline ended the wait";
  EXPECT_EQ(notes_.started, 0);
  // The launched tool ends without having started, so quit is posted with no started before it.
  // The client added by the call is taken back without a deauthenticate().
  EXPECT_EQ(notes_.quit, 1);
  EXPECT_EQ(liaison_->clientCount(), 0);
}

TEST_F(AuthenticatorTest, SyncAnswersAtOnceWhenNothingStarts) {
  // One counter spans both blocks; the check at the end shows that neither of them waited.
  test::CountingRunLoop loop;
  {
    SCOPED_TRACE("null authorization");
    LogCapture log;
    // A null authorization is turned down before a client is added, hence the count of 0.
    EXPECT_FALSE(Authenticator::sharedAuthenticator()->authenticateUsingAuthorizationSync(nullptr));
    EXPECT_THAT(log.lines(), Contains("authRef is NULL"));
    EXPECT_EQ(liaison_->clientCount(), 0);
  }
  {
    SCOPED_TRACE("no tool to launch");
    // The resource folder has no tool in it until the end of this block, so the launch fails at
    // once.
    test::StandInTool missing(std::nullopt);
    EXPECT_FALSE(Authenticator::sharedAuthenticator()->authenticateUsingAuthorizationSync(test::adminAuthorization()));
    // The client is counted even though the launch failed and the answer was NO. The client count
    // therefore does not tell whether a tool is running.
    EXPECT_EQ(liaison_->clientCount(), 1);
  }
  EXPECT_EQ(loop.runUntilCalls, 0);
}

// A sync wait on a tool that died before calling back reports NO, not the stale "starting".
TEST_F(AuthenticatorTest, SyncWithAToolThatDiesAnswersNo) {
  Authenticator::setSyncDeadlineForTesting(kShortDeadline);
  // The launch itself succeeds, but the script exits before it can call back.
  test::StandInTool dies("exit 1");
  EXPECT_FALSE(Authenticator::sharedAuthenticator()->authenticateUsingAuthorizationSync(test::adminAuthorization()));
  EXPECT_FALSE(liaison_->isConnected());
}

// Records which node handles were authenticated with an authorization and which were closed.
class NodeAuthentications : public platform::DirectoryServiceWrapper {
 public:
  // The base takes hold of the registered directory before scope_ puts this object in its place.
  // In the reverse order the wrapper would forward to itself.
  NodeAuthentications()
      : DirectoryServiceWrapper(*platform::services().directory), scope_(&platform::Services::directory, this) {}
  platform::DirectoryStatus authenticate(platform::NodeReference node, std::string_view method, bool checkOnly,
                                         const platform::DataBuffer& data, platform::DataBuffer* response,
                                         platform::ContinuationData* continuation) override {
    const auto status = DirectoryServiceWrapper::authenticate(node, method, checkOnly, data, response, continuation);
    // A handle is recorded only once the real directory has accepted it. Calls with checkOnly set
    // are left out, because they only test the credentials and do not authenticate the node.
    if (method == platform::kDSStdAuthWithAuthorizationRef && !checkOnly && status == platform::kDirectoryNoError) {
      authenticated.push_back(node);
    }
    return status;
  }
  platform::DirectoryStatus closeNode(platform::NodeReference node) override {
    // Recorded before forwarding, whatever status the close then gives.
    closed.push_back(node);
    return DirectoryServiceWrapper::closeNode(node);
  }
  std::vector<platform::NodeReference> authenticated;
  std::vector<platform::NodeReference> closed;

 private:
  // Declared last and so destroyed first: the previous directory is registered again before the
  // vectors go away.
  platform::ScopedService<platform::DirectoryService> scope_;
};

TEST_F(AuthenticatorTest, DSAuthenticatorAuthenticatesTheLocalNodeAndDeauthenticateDropsItWhileTheToolRuns) {
  NodeAuthentications directory;
  const auto authenticator = DSAuthenticator::sharedDSAuthenticator();
  const auto node = DSNode::openDefaultLocalNode();
  // Kept as a value, because the same node object carries another handle after deauthenticate().
  const platform::NodeReference handle = node->dirNodeReference();
  ASSERT_TRUE(authenticator->authenticateUsingAuthorizationSync(test::adminAuthorization()));
  authenticator->authenticateUsingAuthorization(test::adminAuthorization());
  // Both calls authenticate the same open handle, the second one with the tool already connected,
  // so the list holds it twice.
  EXPECT_EQ(directory.authenticated, (std::vector<platform::NodeReference>{handle, handle}));
  EXPECT_EQ(liaison_->clientCount(), 2);

  // Forgets earlier closes, so that the handle found below was closed by deauthenticate().
  directory.closed.clear();
  authenticator->deauthenticate();
  // The authenticated handle is closed (its session's authentication ends with it) and the shared
  // node is open again under a new handle; the other client keeps the tool.
  EXPECT_THAT(directory.closed, Contains(handle));
  EXPECT_TRUE(node->isOpen());
  EXPECT_NE(node->dirNodeReference(), handle);
  EXPECT_TRUE(liaison_->isConnected());
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(notes_.quit, 0);
}

// The directory's session rules bind only a process that is not root, so this runs in a child
// that drops to an unprivileged user, with the real tool copied where that user can run it. It
// reports the first step that went wrong.
TEST_F(AuthenticatorTest, DSAuthenticatorDeauthenticateEndsTheNodesWriteRightsWhileTheToolRuns) {
  test::TempDir tools;
  const std::string tool = tools.file("writeconfig");
  std::filesystem::copy_file(platform::resourcePath("writeconfig"), tool);
  ASSERT_TRUE(test::giveToNobody(machine_.root()));
  ASSERT_TRUE(test::giveToNobody(tools.path()));
  // Google Test failures recorded in a child process do not reach the parent, so the steps return
  // a text instead. An empty text means that every step passed.
  const auto run = test::runUnprivileged([&]() -> std::string {
    ::setenv("OSTREL_RESOURCE_DIR", tools.path().c_str(), 1);
    const platform::SecretBytes password(test::SeededMachine::kAdminPassword);
    std::shared_ptr<platform::Authorization> authorization;
    // Created here directly, since adminAuthorization() reports a failure through EXPECT, which
    // would be lost in the child.
    if (platform::services().authorization->createAuthorization(test::SeededMachine::kAdminName, &password, {},
                                                                platform::kAuthorizationFlagDefaults,
                                                                &authorization) != platform::errAuthorizationSuccess) {
      return "no authorization";
    }
    // The record belongs to the default local node, the one whose authentication DSAuthenticator
    // changes.
    const auto record = DSRecord::initWithRecordName_type_node(
        test::SeededMachine::kUserName, "dsRecTypeStandard:Users", DSNode::openDefaultLocalNode());
    // Reopens the record on each attempt, so a write depends on the rights the node has now and
    // not on those of an earlier open. Either a failed open or a failed add counts as no write.
    const auto write = [&] {
      record->close();
      return record->open() && record->addValue_toAttributeType(Value("changed"), "dsAttrTypeStandard:Comment");
    };
    const auto authenticator = DSAuthenticator::sharedDSAuthenticator();
    // Without this baseline, the failing write at the end would prove nothing about
    // deauthenticate().
    if (write()) return "a write passed before authenticating";
    if (!authenticator->authenticateUsingAuthorizationSync(authorization)) return "the first authentication failed";
    if (!write()) return "a write failed after authenticating";
    // Adds a second client, so that the single deauthenticate() leaves one and the tool keeps
    // running.
    if (!authenticator->authenticateUsingAuthorizationSync(authorization)) return "the second authentication failed";
    authenticator->deauthenticate();
    // Checked before the last write, so that its failure can be put down to the node and not to a
    // tool that has ended.
    if (!liaison_->isConnected() || liaison_->tool().empty() || liaison_->clientCount() != 1) {
      return "deauthenticate did not leave the tool running with one client";
    }
    if (write()) return "a write passed after deauthenticate";
    return "";
  });
  EXPECT_EQ(run.problems(), "");
}

TEST_F(AuthenticatorTest, DSAuthenticatorSyncLeavesTheNodeAloneWhenTheToolRefuses) {
  Authenticator::setSyncDeadlineForTesting(kShortDeadline);
  NodeAuthentications directory;
  EXPECT_FALSE(
      DSAuthenticator::sharedDSAuthenticator()->authenticateUsingAuthorizationSync(test::staleAuthorization()));
  // The node's turn comes only after the tool has accepted, so a refusal by the tool means the
  // directory is never asked.
  EXPECT_TRUE(directory.authenticated.empty());
}

// Fails every authentication of a node with an authorization, as a directory that does not take
// the authorization would; everything else goes to the real directory.
class RefusingNodeAuthentication : public platform::DirectoryServiceWrapper {
 public:
  RefusingNodeAuthentication()
      : DirectoryServiceWrapper(*platform::services().directory), scope_(&platform::Services::directory, this) {}
  platform::DirectoryStatus authenticate(platform::NodeReference node, std::string_view method, bool checkOnly,
                                         const platform::DataBuffer& data, platform::DataBuffer* response,
                                         platform::ContinuationData* continuation) override {
    // Only this method is refused, with or without checkOnly; authentication by other methods
    // still reaches the real directory.
    if (method == platform::kDSStdAuthWithAuthorizationRef) {
      ++refused;
      return platform::kDirectoryAuthenticationFailed;
    }
    return DirectoryServiceWrapper::authenticate(node, method, checkOnly, data, response, continuation);
  }
  int refused = 0;

 private:
  platform::ScopedService<platform::DirectoryService> scope_;
};

TEST_F(AuthenticatorTest, DSAuthenticatorSyncAnswersNoWhenTheNodeRefusesAndKeepsTheToolAndItsClient) {
  RefusingNodeAuthentication directory;
  EXPECT_FALSE(
      DSAuthenticator::sharedDSAuthenticator()->authenticateUsingAuthorizationSync(test::adminAuthorization()));
  // One attempt, with no retry after the refusal.
  EXPECT_EQ(directory.refused, 1);
  EXPECT_TRUE(liaison_->isConnected());
  EXPECT_FALSE(liaison_->isStartingUp());
  EXPECT_FALSE(liaison_->tool().empty());
  // The tool had accepted before the node refused, and that half is not undone: the answer is NO,
  // yet the tool runs on with one client. A caller that gives up here still holds that client
  // until deauthenticate() is called.
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(notes_.started, 1);
  EXPECT_EQ(notes_.quit, 0);
}

}  // namespace
}  // namespace ostrel::frame
