// SPDX-License-Identifier: LGPL-2.1-or-later
// Every directory and authorization status has a text of its own, with its number, for what
// front-ends show; a number no table knows still says what it is.

#include <gtest/gtest.h>

#include <set>

#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DirectoryService.h"

namespace ostrel::platform {
namespace {

TEST(StatusDescriptionTest, EveryDirectoryStatusHasItsOwnMeaning) {
  // The list is kept by hand, so a new status is covered only once it is entered here too.
  const DirectoryStatus statuses[] = {
      kDirectoryNoError,
      kDirectoryBufferTooSmall,
      kDirectoryRecordNotFound,
      kDirectoryPermissionDenied,
      kDirectoryAuthenticationFailed,
      kDirectoryInvalidArgument,
      kDirectoryRecordAlreadyExists,
      kDirectoryServiceUnavailable,
      kDirectoryInvalidReference,
      kDirectoryNodeNotFound,
      kDirectoryAttributeNotFound,
      kDirectoryValueNotFound,
      kDirectoryAuthMethodNotSupported,
      kDirectoryStoreUnreadable,
      kDirectoryStoreWriteFailed,
      kDirectoryInvalidBuffer,
      kDirectoryIndexOutOfRange,
  };
  // Holds the texts with their numbers cut off. With the numbers left on, two statuses sharing one
  // wording would still look different.
  std::set<std::string> meanings;
  for (const DirectoryStatus status : statuses) {
    SCOPED_TRACE(status);
    const std::string text = describeDirectoryStatus(status);
    const std::string number = " (" + std::to_string(status) + ")";
    // Has to hold before the text is cut below: without this ending, the cut would take away part
    // of the wording instead of the number.
    ASSERT_TRUE(text.ends_with(number)) << text;
    // The set alone would miss a single status that fell through to the fallback text, as that
    // wording would still be the first of its kind.
    EXPECT_FALSE(text.starts_with("an unknown")) << text;
    EXPECT_TRUE(meanings.insert(text.substr(0, text.size() - number.size())).second) << "shared: " << text;
  }
  EXPECT_EQ(describeDirectoryStatus(kDirectoryStoreUnreadable), "the store could not be read (-6513)");
  EXPECT_EQ(describeDirectoryStatus(-6599), "an unknown directory status (-6599)");
  EXPECT_EQ(describeDirectoryStatus(-6601), "an unknown directory status (-6601)") << "another table's number";
}

TEST(StatusDescriptionTest, EveryAuthorizationStatusHasItsOwnMeaning) {
  const AuthorizationStatus statuses[] = {
      errAuthorizationSuccess,    errAuthorizationDenied,     errAuthorizationInteractionNotAllowed,
      errAuthorizationInvalidSet, errAuthorizationInvalidRef, errAuthorizationInternal,
  };
  // A set of its own, so a wording has to be unique among these statuses only and may also occur
  // among the directory ones.
  std::set<std::string> meanings;
  for (const AuthorizationStatus status : statuses) {
    SCOPED_TRACE(status);
    const std::string text = describeAuthorizationStatus(status);
    const std::string number = " (" + std::to_string(status) + ")";
    ASSERT_TRUE(text.ends_with(number)) << text;
    EXPECT_FALSE(text.starts_with("an unknown")) << text;
    EXPECT_TRUE(meanings.insert(text.substr(0, text.size() - number.size())).second) << "shared: " << text;
  }
  EXPECT_EQ(describeAuthorizationStatus(errAuthorizationInternal), "the directory could not be consulted (-6605)");
  // The directory table does know -6513, as the store that could not be read; the fallback here
  // shows that the lookup does not reach into that table.
  EXPECT_EQ(describeAuthorizationStatus(-6513), "an unknown authorization status (-6513)") << "another table's number";
}

}  // namespace
}  // namespace ostrel::platform
