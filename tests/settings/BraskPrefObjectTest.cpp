// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/managed/BraskPrefObject.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Checks an object that keeps one raw preference dictionary and reads, replaces or removes the
// settings of single domains in it. Settings sit several steps down: "brask_application_data", the
// domain, its "Forced" array, that array's first record, and "brask_preference_settings" in the
// record. The tests build an object from a raw dictionary, call it, and compare what its readers
// give or the whole dictionary left behind. Readers give null when a step is missing, while
// writers and removals also create or drop the outer "brask_application_data" key.
constexpr const char* kDomain = "com.corvel.systempreferences";

// Wraps settings as a domain's entry with a single record: {"k": 1} becomes {"Forced":
// [{"brask_preference_settings": {"k": 1}}]}. It carries no "brask_data_timestamp", which
// setDictionary_forDomain adds, so dictionaries built with it can be compared whole.
Dictionary forcedEntry(Dictionary settings) {
  return Dictionary{{"Forced", Array{Value(Dictionary{{"brask_preference_settings", std::move(settings)}})}}};
}

TEST(BraskPrefObjectTest, NullRawDictionaryStartsEmptyAndTheFirstSetAddsApplicationData) {
  auto object = BraskPrefObject::initWithRAWDictionary(std::nullopt);
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->BraskRAWDict().empty());
  object->setDictionary_forDomain(Dictionary{{"locked", true}}, kDomain);

  // The nesting is walked by hand here rather than through the object's readers, so a mistake
  // shared by writer and readers would still show. The ASSERT checks end the test before a null
  // pointer is followed.
  const Value* applications = object->BraskRAWDict().find("brask_application_data");
  ASSERT_NE(applications, nullptr);
  const Value* entry = applications->dictionaryValue()->find(kDomain);
  ASSERT_NE(entry, nullptr);
  const Array* forced = entry->dictionaryValue()->find("Forced")->arrayValue();
  ASSERT_EQ(forced->size(), 1u);
  const Dictionary& record = *(*forced)[0].dictionaryValue();
  EXPECT_EQ(*record.find("brask_preference_settings"), Value(Dictionary{{"locked", true}}));
  // The stamp is taken from the clock during the set, so it can be checked only to within five
  // seconds of now, not for an exact value.
  const auto stamp = record.find("brask_data_timestamp")->dateValue();
  ASSERT_TRUE(stamp);
  EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - *stamp), std::chrono::seconds(5));

  EXPECT_EQ(object->objectForKey_inDomain("locked", kDomain), Value(true));
  EXPECT_EQ(object->objectForKey_inDomain("missing", kDomain), std::nullopt);
  EXPECT_EQ(object->dictionaryForDomain(kDomain), (Dictionary{{"locked", true}}));
}

TEST(BraskPrefObjectTest, ReadersFollowTheNestingAndGiveNullWhereAStepIsMissing) {
  struct Case {
    const char* name;
    Dictionary raw;
    // Null means the reader gives no dictionary at all, which is different from an empty one.
    std::optional<Dictionary> expected;
  };
  const Case cases[] = {
      {"no application data", Dictionary{}, std::nullopt},
      {"domain absent", Dictionary{{"brask_application_data", Dictionary{{"other", forcedEntry({})}}}}, std::nullopt},
      {"empty Forced array",
       Dictionary{{"brask_application_data", Dictionary{{kDomain, Dictionary{{"Forced", Array{}}}}}}}, std::nullopt},
      {"only the first record is read",
       Dictionary{
           {"brask_application_data",
            Dictionary{{kDomain,
                        Dictionary{{"Forced",
                                    Array{Value(Dictionary{{"brask_preference_settings", Dictionary{{"k", 1}}}}),
                                          Value(Dictionary{{"brask_preference_settings", Dictionary{{"k", 2}}}})}}}}}}},
       Dictionary{{"k", 1}}},
      {"other keys of the entry are ignored",
       Dictionary{{"brask_application_data",
                   Dictionary{{kDomain, Dictionary{{"Often", Array{}},
                                                   {"Forced", Array{Value(Dictionary{{"brask_preference_settings",
                                                                                      Dictionary{{"k", "v"}}}})}}}}}}},
       Dictionary{{"k", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = BraskPrefObject::objectWithRAWDictionary(c.raw);
    EXPECT_EQ(object->dictionaryForDomain(kDomain), c.expected);
    // The value expected for "k" follows from the expected dictionary: {"k": 1} gives 1, and a
    // null dictionary gives null. One table thus checks both readers.
    const std::optional<Value> expectedValue =
        c.expected && c.expected->find("k") ? std::optional<Value>(*c.expected->find("k")) : std::nullopt;
    EXPECT_EQ(object->objectForKey_inDomain("k", kDomain), expectedValue);
  }
}

TEST(BraskPrefObjectTest, SettingADomainReplacesItsWholeEntryAndKeepsOtherTopLevelKeys) {
  Dictionary domainEntry = forcedEntry({{"old", 1}});
  // The second key beside "Forced" tells replacing from merging: after the set, both "Often" and
  // the old setting must be gone.
  domainEntry.set("Often", Array{Value("x")});
  auto object = BraskPrefObject::objectWithRAWDictionary(
      Dictionary{{"brask_application_data", Dictionary{{kDomain, domainEntry}}}, {"keep", "me"}});
  object->setDictionary_forDomain(Dictionary{{"new", 2}}, kDomain);

  const Dictionary& entry =
      *object->BraskRAWDict().find("brask_application_data")->dictionaryValue()->find(kDomain)->dictionaryValue();
  EXPECT_EQ(entry.keys(), std::vector<std::string>{"Forced"});
  EXPECT_EQ(object->dictionaryForDomain(kDomain), (Dictionary{{"new", 2}}));
  EXPECT_EQ(*object->BraskRAWDict().find("keep"), Value("me"));
}

TEST(BraskPrefObjectTest, TheObjectHoldsACopyAndBraskRAWDictIsLive) {
  Dictionary raw{{"brask_application_data", Dictionary{{kDomain, forcedEntry({{"k", 1}})}}}};
  auto object = BraskPrefObject::objectWithRAWDictionary(raw);
  // This reference is taken before any change and read after each one, so it must go on naming the
  // object's own dictionary. A replacement has to assign into that dictionary, not swap in
  // another.
  const Dictionary& live = object->BraskRAWDict();
  // Clearing the source must not reach the object, whose settings are still found on the next
  // line.
  raw.clear();
  EXPECT_TRUE(object->hasSettingsForDomains(Array{kDomain}));
  // This was the last domain, so "brask_application_data" goes with it and nothing is left in the
  // raw dictionary.
  object->removeDictionaryForDomain(kDomain);
  EXPECT_TRUE(live.empty());
  object->setBraskRAWDict(Dictionary{{"a", 1}});
  EXPECT_EQ(live, (Dictionary{{"a", 1}}));
}

TEST(BraskPrefObjectTest, RemovalDropsApplicationDataOnceEmpty) {
  const Dictionary twoDomains{{"brask_application_data", Dictionary{{"a", forcedEntry({})}, {"b", forcedEntry({})}}},
                              {"keep", 1}};
  struct Case {
    const char* name;
    Dictionary raw;
    Array domains;  // removed through removeDictionaryForDomains unless `single`
    bool single;
    Dictionary expected;
  };
  // Dropping an empty "brask_application_data" belongs to the removal of a domain, even an absent
  // one such as "zz". An empty list removes no domain, so the empty key stays. With "a", "b", "c",
  // the key is gone after "b" and "c" finds nothing to remove from.
  const Case cases[] = {
      {"removing one of two leaves the other", twoDomains, Array{"a"}, true,
       Dictionary{{"brask_application_data", Dictionary{{"b", forcedEntry({})}}}, {"keep", 1}}},
      {"removing the last domain removes the key", twoDomains, Array{"a", "b"}, false, Dictionary{{"keep", 1}}},
      {"absent domain from an empty application data removes the key",
       Dictionary{{"brask_application_data", Dictionary{}}, {"keep", 1}}, Array{"zz"}, true, Dictionary{{"keep", 1}}},
      {"list stops once empty", twoDomains, Array{"a", "b", "c"}, false, Dictionary{{"keep", 1}}},
      {"empty list changes nothing, even an empty application data",
       Dictionary{{"brask_application_data", Dictionary{}}}, Array{}, false,
       Dictionary{{"brask_application_data", Dictionary{}}}},
      {"nothing to remove from", Dictionary{{"keep", 1}}, Array{"a"}, false, Dictionary{{"keep", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = BraskPrefObject::objectWithRAWDictionary(c.raw);
    if (c.single) {
      // A `single` case must list at least one domain, and a string, since the first element is
      // read without a check.
      object->removeDictionaryForDomain(*c.domains[0].stringValue());
    } else {
      object->removeDictionaryForDomains(c.domains);
    }
    EXPECT_EQ(object->BraskRAWDict(), c.expected);
  }
}

TEST(BraskPrefObjectTest, HasSettingsCountsAnyEntry) {
  auto object = BraskPrefObject::objectWithRAWDictionary(
      Dictionary{{"brask_application_data", Dictionary{{"empty", Dictionary{}}}}});
  // One match in the list is enough, and the domain's entry need not hold a "Forced" array: "x" is
  // absent, but "empty" exists with an empty dictionary.
  EXPECT_TRUE(object->hasSettingsForDomains(Array{"x", "empty"}));
  EXPECT_FALSE(object->hasSettingsForDomains(Array{"x"}));
  EXPECT_FALSE(object->hasSettingsForDomains(Array{}));
  EXPECT_FALSE(BraskPrefObject::objectWithRAWDictionary(std::nullopt)->hasSettingsForDomains(Array{"empty"}));
}

}  // namespace
}  // namespace ostrel
