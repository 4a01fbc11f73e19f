// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Value.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Exercises the value type and its dictionary: typed access, equality, copying, lookup and the
// printed form. An accessor answers only for a matching kind, so the integer 42 gives no real and
// true gives no integer. Containers are changed through the pointers their accessors return, which
// is how the copy tests tell an independent copy from a shared one.
TEST(ValueTest, KindsAndAccessorsDoNotConvert) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_EQ(*Value("text").stringValue(), "text");
  EXPECT_EQ(Value(42).integerValue(), 42);
  EXPECT_EQ(Value(42).realValue(), std::nullopt);
  EXPECT_EQ(Value(1.5).integerValue(), std::nullopt);
  EXPECT_EQ(Value(true).integerValue(), std::nullopt);
  EXPECT_EQ(Value(1).booleanValue(), std::nullopt);
  EXPECT_EQ(Value("1").integerValue(), std::nullopt);
  EXPECT_EQ(Value(-1).unsignedValue(), std::nullopt);
  EXPECT_EQ(Value(UINT64_MAX).integerValue(), std::nullopt);
  EXPECT_EQ(Value(UINT64_MAX).unsignedValue(), UINT64_MAX);
  EXPECT_TRUE(Value(UINT64_MAX).isUnsignedInteger());
  // Only a number too large for a signed 64-bit integer counts as unsigned, so 5 stored from
  // either type is the same value.
  EXPECT_FALSE(Value(std::uint64_t{5}).isUnsignedInteger());
  EXPECT_EQ(Value(std::uint64_t{5}), Value(5));
  // Both have the same 64 bits, so the comparison has to take the sign into account.
  EXPECT_NE(Value(UINT64_MAX), Value(-1));
}

TEST(ValueTest, DictionaryKeepsOrderReplacesInPlaceAndComparesWithoutOrder) {
  Dictionary d{{"b", 1}, {"a", 2}};
  d.set("b", 3);
  d.set("c", 4);
  // Setting "b" again changes its value but keeps its first place, while the new key "c" goes to
  // the end.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(*d.find("b"), Value(3));
  EXPECT_EQ(d, (Dictionary{{"c", 4}, {"a", 2}, {"b", 3}}));
  EXPECT_NE(d, (Dictionary{{"c", 4}, {"a", 2}, {"b", 4}}));
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "c"}));
}

TEST(ValueTest, WideDictionaryLookupsSurviveGrowthAndErasure) {
  Dictionary d;
  for (int i = 0; i < 1000; ++i) d.set("key" + std::to_string(i), i);
  for (int i = 0; i < 1000; i += 2) ASSERT_TRUE(d.erase("key" + std::to_string(i)));
  ASSERT_EQ(d.size(), 500u);
  for (int i = 0; i < 1000; ++i) {
    const Value* v = d.find("key" + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, Value(i));
    }
  }
  // The copy is searched after erasures, so its lookups must match its own entries.
  Dictionary copy = d;
  EXPECT_EQ(copy, d);
  EXPECT_EQ(*copy.find("key999"), Value(999));
}

TEST(ValueTest, CopiesAreDeep) {
  Value original(Dictionary{{"list", Array{1, "two"}}});
  Value copy = original;
  copy.dictionaryValue()->find("list")->arrayValue()->push_back(3);
  EXPECT_EQ(original.dictionaryValue()->find("list")->arrayValue()->size(), 2u);
  EXPECT_NE(copy, original);
}

// A call per level would exhaust the stack at this depth, so these operations cannot recurse into
// nested arrays.
TEST(ValueTest, MillionLevelsDeepCopyCompareDescribeAndDestroyWithoutOverflow) {
  constexpr int kDepth = 1'000'000;
  Value deep("leaf");
  for (int i = 0; i < kDepth; ++i) {
    Array wrapper;
    // Moving keeps each round cheap; copying here would duplicate the whole chain every time.
    wrapper.push_back(std::move(deep));
    deep = Value(std::move(wrapper));
  }
  Value copy = deep;
  EXPECT_EQ(copy, deep);
  // The change is made at the deepest leaf, so the comparison must reach the bottom to see it.
  Value* innermost = &copy;
  while (auto* a = innermost->arrayValue()) innermost = &(*a)[0];
  *innermost = Value("other");
  EXPECT_NE(copy, deep);
  EXPECT_GT(deep.description().size(), static_cast<std::size_t>(kDepth));
}

TEST(ValueTest, DescriptionIsTheOldStyleTextForm) {
  Value v(Dictionary{{"name", "Ann Lee"},
                     {"ids", Array{501, 20}},
                     {"blob", Data{0xde, 0xad, 0xbe, 0xef, 0x01}},
                     {"empty", Dictionary{}},
                     {"ok", true}});
  EXPECT_EQ(v.description(),
            "{\n"
            "    name = \"Ann Lee\";\n"
            "    ids = (\n"
            "        501,\n"
            "        20\n"
            "    );\n"
            "    blob = <deadbeef 01>;\n"
            "    empty = {};\n"
            "    ok = true;\n"
            "}");
}

TEST(ValueTest, DatesPrintOverAnyYear) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // The year count includes a year 0: the last case lies one day before 0000-01-01 and therefore
  // prints as year -0001.
  const Case cases[] = {
      {0, "\"1970-01-01 00:00:00 +0000\""},
      {-1, "\"1969-12-31 23:59:59 +0000\""},
      {-62135596800, "\"0001-01-01 00:00:00 +0000\""},
      {253402300799, "\"9999-12-31 23:59:59 +0000\""},
      {1200116048523, "\"40000-03-01 01:02:03 +0000\""},
      {-62167305600, "\"-0001-12-31 00:00:00 +0000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Value(Date{std::chrono::seconds{c.seconds}}).description(), c.text);
  }
  // The extremes print without overflow.
  EXPECT_FALSE(Value(Date{std::chrono::seconds{INT64_MAX}}).description().empty());
  EXPECT_FALSE(Value(Date{std::chrono::seconds{INT64_MIN}}).description().empty());
}

}  // namespace
}  // namespace ostrel
