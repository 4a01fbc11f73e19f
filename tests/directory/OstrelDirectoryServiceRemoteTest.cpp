// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ostrel/directory/DSNode.h"
#include "ostrel/directory/OstrelDirectoryService.h"
#include "tests/directory/DirectoryTestSupport.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The authentication data of a remote open: each string as a host-order 32-bit length and its
// bytes.
Data itemsOf(const std::string& name, const std::string& password) {
  Data out;
  for (const std::string* item : {&name, &password}) {
    // The cast fixes the length field at four bytes; copying the size() result as it is could
    // write eight on a 64-bit platform.
    const auto length = static_cast<std::uint32_t>(item->size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&length);
    out.insert(out.end(), bytes, bytes + sizeof length);
    out.insert(out.end(), item->begin(), item->end());
  }
  return out;
}

// As in the record tests, the wrapper is built after the sandbox and removed before it. The log
// capture comes last, so it starts empty for the test body.
class RemoteDirectoryServiceTest : public ::testing::Test {
 protected:
  test::SandboxRoot sandbox_;
  test::RecordingDirectory directory_;
  LogCapture log_;
};

// The real service cannot open remote sessions yet: every open fails with service-unavailable.
TEST_F(RemoteDirectoryServiceTest, FailedOpenIsLoggedAndNotCached) {
  // The second round shows that the failure was not remembered: the count rises with each attempt,
  // so the service is asked again.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    log_.clear();
    EXPECT_EQ(
        OstrelDirectoryService::directoryServiceAtAddress_name_password_port("10.0.0.2", "diradmin", "secret", 625),
        nullptr);
    EXPECT_EQ(directory_.count("openRemoteSession"), attempt);
    EXPECT_THAT(log_.lines(), ElementsAre("dsOpenDirServiceProxy returned error -6507"));
  }
  // The variant that returns a reference reports failure as 0 and makes a third attempt of its
  // own.
  EXPECT_EQ(
      OstrelDirectoryService::dirReferenceForServiceAtAddress_name_password_port("10.0.0.2", "diradmin", "secret", 625),
      0u);
  EXPECT_EQ(directory_.count("openRemoteSession"), 3);
}

TEST_F(RemoteDirectoryServiceTest, AuthenticationBufferHoldsLengthPrefixedNameAndPassword) {
  const struct {
    std::string name;
    std::string password;
    // The expected size follows from 8 bytes of length fields plus both strings. The first row
    // needs 22 bytes and gets 256; the last needs 8 + 200 + 100 = 308, which is beyond 248, so the
    // buffer is exactly that size.
    std::uint32_t bufferSize;
  } cases[] = {
      {"diradmin", "secret", 256},
      {"", "", 256},
      // Beyond the usual 248 bytes the credentials travel in a buffer of their own size.
      {std::string(200, 'n'), std::string(100, 'p'), 308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(
        OstrelDirectoryService::initWithDirectoryServiceAtAddress_name_password_port("host", c.name, c.password, 1),
        nullptr);
    EXPECT_EQ(directory_.lastMethod, "dsAuthMethodStandard:dsAuthNodeNativeCannotUseClearText");
    EXPECT_EQ(directory_.lastAuthentication, itemsOf(c.name, c.password));
    // Two empty strings still take 8 bytes, because each writes its zero length.
    EXPECT_EQ(directory_.lastAuthentication.size(), 8 + c.name.size() + c.password.size());
    EXPECT_EQ(directory_.lastAuthenticationSize, c.bufferSize);
    EXPECT_EQ(directory_.lastResponseSize, 128u);
  }
}

TEST_F(RemoteDirectoryServiceTest, NullStringIsRefusedBeforeTheService) {
  const std::optional<std::string> some = "x";
  // Each row leaves out one string, and the message does not say which one; an empty string is
  // different and is accepted, as the test above shows.
  const struct {
    const char* label;
    std::optional<std::string> address, name, password;
  } cases[] = {
      {"address", std::nullopt, some, some},
      {"name", some, std::nullopt, some},
      {"password", some, some, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    EXPECT_EQ(OstrelDirectoryService::directoryServiceAtAddress_name_password_port(c.address, c.name, c.password, 1),
              nullptr);
    EXPECT_THAT(log_.lines(), ElementsAre("String param was NULL"));
  }
  EXPECT_EQ(directory_.count("openRemoteSession"), 0);
}

TEST_F(RemoteDirectoryServiceTest, ProxyNodeWhoseServiceCannotOpenIsNull) {
  EXPECT_EQ(DSNode::openProxyNodeAtAddress_name_password_port("10.0.0.2", "diradmin", "secret", 625), nullptr);
  // The service logs its own failure first and the node adds its line after it, so the order shows
  // how the failure travelled upwards.
  EXPECT_THAT(log_.lines(), ElementsAre("dsOpenDirServiceProxy returned error -6507",
                                        "-[OstrelRemoteDirectoryService directoryServiceAtAddress:] returned nil"));
}

// The caching of successful remote sessions cannot run against the real service until it has a
// network directory; this fake stands in for the remote machine by opening local sessions.
class FakeRemoteDirectoryTest : public RemoteDirectoryServiceTest {
 protected:
  void SetUp() override {
    directory_.onOpenRemoteSession = [this](const std::string&, platform::DirectoryReference* session) {
      // Opening through target() keeps these sessions out of the openSession count and past its
      // hook. Neither address nor credentials are looked at, so any of them open successfully.
      return directory_.target().openSession(session);
    };
    // An enabled account: without an authority and a password field it would read as disabled.
    test::seedRecord("dsRecTypeStandard:Users", "diradmin",
                     {{"dsAttrTypeStandard:AuthenticationAuthority", {test::text(";ShadowHash;")}},
                      {"dsAttrTypeStandard:Password", {test::text("********")}}});
    // The fake accepts any password when opening a session, so this stored one is what tells a
    // good login from a bad one later.
    test::seedPassword("diradmin", "secret");
    // Seeding went through the wrapper and left counts behind. Just the counters are reset; fields
    // such as lastCheckOnly keep what seeding wrote.
    directory_.calls.clear();
  }
};

TEST_F(FakeRemoteDirectoryTest, SameCredentialsShareTheServiceAndOthersTakeTheEntry) {
  using S = OstrelDirectoryService;
  const auto first = S::directoryServiceAtAddress_name_password_port("host", "diradmin", "secret", 625);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(S::directoryServiceAtAddress_name_password_port("host", "diradmin", "secret", 625), first);
  EXPECT_EQ(directory_.count("openRemoteSession"), 1);

  // The same host with another password opens a second session and takes over the cache entry.
  const auto other = S::directoryServiceAtAddress_name_password_port("host", "diradmin", "other", 625);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_EQ(S::directoryServiceAtAddress_name_password_port("host", "diradmin", "other", 625), other);
  EXPECT_EQ(directory_.count("openRemoteSession"), 2);
  // The first credentials lost the entry, so they open again.
  EXPECT_NE(S::directoryServiceAtAddress_name_password_port("host", "diradmin", "secret", 625), first);
  EXPECT_NE(S::directoryServiceAtAddress_name_password_port("host", "diradmin", "secret", 626), nullptr);
  // Four opens so far: the first service, the one with the other password, the first credentials
  // again, and the new port. The two repeated requests were answered from the cache.
  EXPECT_EQ(directory_.count("openRemoteSession"), 4);

  const auto cached = S::directoryServiceAtAddress_name_password_port("host", "diradmin", "secret", 626);
  cached->close();
  // The cached service was closed by the test, and asking for its reference opens that same object
  // again. This is why cached reads as open below and the count moves from 4 to 5.
  EXPECT_NE(S::dirReferenceForServiceAtAddress_name_password_port("host", "diradmin", "secret", 626), 0u);
  EXPECT_TRUE(cached->isOpen());
  EXPECT_EQ(directory_.count("openRemoteSession"), 5);
}

TEST_F(FakeRemoteDirectoryTest, ProxyNodeAfterFailedLoginIsCachedClosed) {
  const auto failed = DSNode::openProxyNodeAtAddress_name_password_port("host", "diradmin", "wrong", 625);
  // The session opened but the login failed, so the caller gets null the first time.
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(directory_.count("authenticate"), 1);
  EXPECT_THAT(log_.lines(), ElementsAre(::testing::StartsWith("### Error:-6504 File:DSNode Line:")));

  // The same wrong credentials now return the cached node without another login. A non-null result
  // is therefore no proof of a login; callers must check isOpen() too.
  const auto cached = DSNode::openProxyNodeAtAddress_name_password_port("host", "diradmin", "wrong", 625);
  ASSERT_NE(cached, nullptr);
  EXPECT_FALSE(cached->isOpen());
  EXPECT_EQ(directory_.count("authenticate"), 1);

  // Different credentials do not match the cached node, so a new login is made and the
  // authentication count becomes 2.
  const auto loggedIn = DSNode::openProxyNodeAtAddress_name_password_port("host", "diradmin", "secret", 625);
  ASSERT_NE(loggedIn, nullptr);
  EXPECT_TRUE(loggedIn->isOpen());
  EXPECT_EQ(loggedIn->nodeName(), "/Local/Default");
  EXPECT_EQ(directory_.count("authenticate"), 2);
  // seedPassword left this flag true, so false here shows that the login was a real one and not a
  // mere check.
  EXPECT_FALSE(directory_.lastCheckOnly);
  EXPECT_EQ(DSNode::openProxyNodeAtAddress_name_password_port("host", "diradmin", "secret", 625), loggedIn);
  // The proxy node runs on the service opened for its address, not on the shared local one, even
  // though the fake makes both reach the same local node.
  EXPECT_NE(loggedIn->directoryService(), OstrelDirectoryService::sharedDirectoryService());
}

}  // namespace
}  // namespace ostrel
