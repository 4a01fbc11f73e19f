// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Helpers of the account tests: records seeded through the directory layer the account classes
// build on, not through the classes under test.

#include <gtest/gtest.h>

#include <string>

#include "ostrel/core/Value.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/directory/DSRecord.h"

namespace ostrel::test {

// Writes a user record through DSRecord, as root may; a failure fails the calling test. A value
// is a string ("" adds the attribute without values) or an array of strings.
inline void seedUser(const std::string& name, const Dictionary& attributes) {
  const auto record =
      DSRecord::initWithRecordName_type_node(name.c_str(), "dsRecTypeStandard:Users", DSNode::openDefaultLocalNode());
  ASSERT_TRUE(record->createRecordWithAttributes(attributes)) << name;
}

}  // namespace ostrel::test
