// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/DSRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/directory/DSArchive.h"
#include "tests/directory/DirectoryTestSupport.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel {
namespace {

using test::text;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Values = std::vector<std::string>;

constexpr const char* kUsers = "dsRecTypeStandard:Users";
constexpr const char* kGroups = "dsRecTypeStandard:Groups";
constexpr const char* kRealName = "dsAttrTypeStandard:RealName";
constexpr const char* kShell = "dsAttrTypeStandard:UserShell";
constexpr const char* kMembers = "dsAttrTypeStandard:GroupMembership";

// Exposes the operations kept for subclasses.
class Subclass : public DSRecord {
 public:
  // The record type is fixed to kUsers, so a test that uses this class must seed its record under
  // that type. The two using declarations below make the inherited operations callable from the
  // tests.
  Subclass(const char* name, std::shared_ptr<DSNode> node) : DSRecord(name, kUsers, std::move(node)) {}
  using DSRecord::_cleanUpDeletedRecord;
  using DSRecord::_setValue_forKey;
};

// Tests seed records with seedRecord, act through DSRecord, then check the result with readValues,
// which goes around DSRecord and so cannot share its mistakes. Member order matters: directory_
// wraps the service that is registered when it is constructed, so sandbox_ is built before it and
// destroyed after it.
class DSRecordTest : public ::testing::Test {
 protected:
  // Returns a closed object that merely names a record. Nothing is written to the directory, so
  // the record must be seeded or created before open() can succeed.
  std::shared_ptr<DSRecord> user(const char* name) {
    return DSRecord::initWithRecordName_type_node(name, kUsers, DSNode::openDefaultLocalNode());
  }

  test::SandboxRoot sandbox_;
  test::RecordingDirectory directory_;
  LogCapture log_;
};

TEST_F(DSRecordTest, ConstructionAndDescription) {
  // A null name, type or source record gives a null result, not a partly filled object.
  EXPECT_EQ(DSRecord::initWithRecordName_type_node(nullptr, kGroups, nullptr), nullptr);
  EXPECT_EQ(DSRecord::initWithRecordName_type("admin", nullptr), nullptr);
  EXPECT_EQ(DSRecord::initWithRecord(nullptr), nullptr);

  const auto admin = DSRecord::initWithRecordName_type_node("admin", kGroups, DSNode::openDefaultLocalNode());
  EXPECT_FALSE(admin->isOpen());
  EXPECT_THAT(admin->description(), StartsWith("<DSRecord: "));
  // The text between the two matched ends is left unchecked; from the closing bracket on, the
  // description must match exactly.
  EXPECT_THAT(admin->description(), EndsWith(">\nrecordName=admin\nrecordType=dsRecTypeStandard:Groups"));
  // A copy is a separate object with the same name and type, but it shares the node pointer of its
  // source.
  const auto copy = DSRecord::initWithRecord(admin);
  EXPECT_NE(copy, admin);
  EXPECT_EQ(copy->name(), "admin");
  EXPECT_EQ(copy->recordType(), kGroups);
  EXPECT_EQ(copy->node(), admin->node());
  EXPECT_EQ(copy->generatedUID(), std::nullopt);
}

TEST_F(DSRecordTest, CreateWithAttributesKeepsOrderAndSkipsEmptyStrings) {
  const auto record = user("henry");
  Dictionary attributes;
  // An empty string creates the attribute without giving it a value, as the first row of the table
  // below expects.
  attributes.set(kRealName, Value(""));
  attributes.set(kShell, Value("/bin/zsh"));
  attributes.set("dsAttrTypeStandard:Keywords", Value(Array{Value("one"), Value(""), Value("three")}));
  // The leading empty string is skipped, so "second" becomes the first value stored, not the
  // second one behind an empty entry.
  attributes.set("dsAttrTypeStandard:Comment", Value(Array{Value(""), Value("second")}));
  attributes.set("dsAttrTypeStandard:JPEGPhoto", Value(Data{1, 2, 3}));
  EXPECT_TRUE(record->createRecordWithAttributes(attributes));
  // Creating a record does not open it; a caller who wants to write more must call open() first.
  EXPECT_FALSE(record->isOpen());

  const struct {
    const char* type;
    Values values;
  } cases[] = {{kRealName, {}},
               {kShell, {"/bin/zsh"}},
               {"dsAttrTypeStandard:Keywords", {"one", "three"}},
               {"dsAttrTypeStandard:Comment", {"second"}},
               {"dsAttrTypeStandard:JPEGPhoto", {std::string("\x01\x02\x03")}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Comparing the optional with a plain vector also requires that the attribute exists: an empty
    // list matches an attribute without values, while nullopt would fail.
    EXPECT_EQ(test::readValues(kUsers, "henry", c.type), c.values);
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(DSRecordTest, CreateRefusals) {
  const auto inMemory = DSRecord::initWithRecordName_type("ivy", kUsers);
  EXPECT_FALSE(inMemory->createRecord());
  EXPECT_THAT(log_.lines(), ElementsAre("Can not create record without node"));

  // The record has to exist before it can be opened, so that the next refusal comes from the open
  // state and not from a missing record.
  test::seedRecord(kUsers, "ivy", {});
  const auto open = user("ivy");
  ASSERT_TRUE(open->open());
  // The log is emptied before each step because ElementsAre matches the whole capture, not just
  // its newest lines.
  log_.clear();
  EXPECT_FALSE(open->createRecord());
  EXPECT_THAT(log_.lines(), ElementsAre("Can not create an 'open' record"));

  log_.clear();
  // Names are compared without regard to case: "IVY" clashes with the seeded "ivy" and gives
  // -6506, the same code that a rename to a taken name gives.
  EXPECT_FALSE(user("IVY")->createRecord());
  EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("### Error:-6506 File:DSRecord Line:")));

  // Searches read this name as every record: no record is made under it, and an object that bears
  // it reads no other record's attributes.
  log_.clear();
  const auto pattern = user("dsRecordsAll");
  EXPECT_FALSE(pattern->createRecordWithAttributes(Dictionary{{kRealName, Value("Everyone")}}));
  // The refusal logs two lines in a fixed order, first the reason in words and then the error
  // code.
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("searches read it as every record"),
                                        StartsWith("### Error:-6505 File:DSRecord Line:")));
  EXPECT_EQ(pattern->attributesForTypes(Array{Value("dsAttrTypeStandard:RecordName")}), std::nullopt);
}

TEST_F(DSRecordTest, RecordWithoutNodeStillAsksTheServiceAndLogs) {
  const auto record = DSRecord::initWithRecordName_type("jack", kUsers);
  // A missing node does not stop the call early: the request still goes out, and the failure comes
  // back as -6508.
  EXPECT_FALSE(record->open());
  EXPECT_EQ(record->attributesForTypes(Array{Value(kRealName)}), std::nullopt);
  EXPECT_FALSE(record->addAttribute_value(kRealName, Value("Jack")));
  // Deleting checks the open state first, so this is refused with a plain message and without an
  // error code.
  EXPECT_FALSE(record->deleteRecord());
  EXPECT_EQ(directory_.count("openRecord"), 1);
  EXPECT_EQ(directory_.count("getRecordList"), 1);
  EXPECT_EQ(directory_.count("addAttribute"), 1);
  // The four lines follow the order of the four calls above. The second names DSNode because
  // attribute reads are logged there, while opening and adding are logged in DSRecord.
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(StartsWith("### Error:-6508 File:DSRecord Line:"), StartsWith("### Error:-6508 File:DSNode Line:"),
                  StartsWith("### Error:-6508 File:DSRecord Line:"), "Can not delete closed record"));
}

TEST_F(DSRecordTest, ReadsWorkOpenOrClosedAndMissingAttributeIsNull) {
  test::seedRecord(kUsers, "kate", {{kRealName, {text("Kate")}}, {kMembers, {text("a"), text("b")}}});
  // The different case is deliberate: lookups must find the seeded "kate" under "KATE".
  const auto record = user("KATE");
  // The first pass reads through the closed record and the second through the same object after
  // open(), so both states must give equal results.
  for (bool opened : {false, true}) {
    SCOPED_TRACE(opened);
    if (opened) {
      ASSERT_TRUE(record->open());
    }
    // Without full info the result holds the bare values; with it, each element is a dictionary
    // that pairs the value with its ID, which the ID-based writers need.
    const auto bare = record->attributeForType_fullInfo(kMembers, false);
    ASSERT_TRUE(bare);
    EXPECT_THAT(test::elements(*bare), ElementsAre(Value("a"), Value("b")));
    const auto full = record->attributeForType_fullInfo(kMembers, true);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->size(), 2u);
    EXPECT_EQ(*(*full)[1].dictionaryValue()->find("attributeValue"), Value("b"));
    EXPECT_TRUE((*full)[1].dictionaryValue()->find("attributeValueID")->unsignedValue());
    EXPECT_EQ(record->attributeForType_fullInfo(kShell, true), std::nullopt);
  }
  EXPECT_EQ(user("nobody-here")->attributeForType_fullInfo(kRealName, true), std::nullopt);
  const auto both = record->attributesForTypes(Array{Value(kRealName), Value(kMembers)});
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->contains(kRealName) && both->contains(kMembers));
  // Neither a missing attribute nor a missing record counts as an error, so nothing has been
  // logged up to this point.
  EXPECT_THAT(log_.lines(), IsEmpty());

  // An empty list and a list with one element that is not a string are both refused as a whole
  // with -6505; the valid kRealName in the second list is not looked up on its own.
  for (const Array& bad : {Array{}, Array{Value(kRealName), Value(3)}}) {
    SCOPED_TRACE(bad.size());
    log_.clear();
    EXPECT_EQ(record->attributesForTypes(bad), std::nullopt);
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("### Error:-6505 File:DSRecord Line:")));
  }
}

TEST_F(DSRecordTest, WritersChangeTheOpenRecord) {
  // "x" is seeded twice, on both sides of "y", to show that removal by value takes out every match
  // and keeps the order of the rest.
  test::seedRecord(kUsers, "leo", {{kMembers, {text("x"), text("y"), text("x"), text("z")}}});
  const auto record = user("leo");
  ASSERT_TRUE(record->open());
  EXPECT_TRUE(record->addAttribute_value(kRealName, Value("Leo")));
  EXPECT_TRUE(record->addValue_toAttributeType(Value("Leonard"), kRealName));
  // A null value is accepted here and creates the attribute without values. Adding to an existing
  // attribute differs: addValue_toAttributeType refuses null.
  EXPECT_TRUE(record->addAttribute_value(kShell, Value()));
  // Values are replaced or removed by ID, and the IDs come from a read with full info. This
  // snapshot is used again further down, after the second value has been changed.
  const auto ids = record->attributeForType_fullInfo(kRealName, true);
  ASSERT_TRUE(ids && ids->size() == 2u);
  const auto secondID =
      static_cast<std::uint32_t>(*(*ids)[1].dictionaryValue()->find("attributeValueID")->unsignedValue());
  // The new text takes the place of "Leonard", so the list becomes "Leo", "Leo L." and not a list
  // of three.
  EXPECT_TRUE(record->setValue_withValueID_forAttributeType(Value("Leo L."), secondID, std::string(kRealName)));
  EXPECT_TRUE(record->removeValue_fromAttributeType(Value("x"), kMembers));
  // Removing a value that is not there counts as success and logs nothing.
  EXPECT_TRUE(record->removeValue_fromAttributeType(Value("absent"), kMembers));
  EXPECT_EQ(test::readValues(kUsers, "leo", kRealName), (Values{"Leo", "Leo L."}));
  EXPECT_EQ(test::readValues(kUsers, "leo", kShell), Values{});
  EXPECT_EQ(test::readValues(kUsers, "leo", kMembers), (Values{"y", "z"}));

  // The ID was read before the second value was changed and still identifies "Leo", so changing
  // one value leaves the ID of the other usable.
  const auto firstID =
      static_cast<std::uint32_t>(*(*ids)[0].dictionaryValue()->find("attributeValueID")->unsignedValue());
  EXPECT_TRUE(record->removeValueID_fromAttributeType(firstID, kRealName));
  EXPECT_TRUE(record->removeAttribute(kMembers));
  EXPECT_EQ(test::readValues(kUsers, "leo", kRealName), Values{"Leo L."});
  // Once the attribute is removed the read gives nullopt, whereas kShell above, which exists
  // without values, gives an empty list.
  EXPECT_EQ(test::readValues(kUsers, "leo", kMembers), std::nullopt);
  EXPECT_THAT(log_.lines(), IsEmpty());

  // The value with this ID is already gone. Removal by ID then fails with -6511, unlike removal of
  // an absent value by its content.
  EXPECT_FALSE(record->removeValueID_fromAttributeType(firstID, kRealName));
  EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("### Error:-6511 File:DSRecord Line:")));
}

TEST_F(DSRecordTest, WriteOnAClosedRecordFailsAtTheService) {
  test::seedRecord(kUsers, "mia", {});
  const auto record = user("mia");
  // Reads work on a closed record but writes do not. The open state is not checked beforehand: the
  // request reaches the service, which the count of 1 shows, and fails there with -6508.
  EXPECT_FALSE(record->addAttribute_value(kRealName, Value("Mia")));
  EXPECT_EQ(directory_.count("addAttribute"), 1);
  EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("### Error:-6508 File:DSRecord Line:")));
  EXPECT_EQ(test::readValues(kUsers, "mia", kRealName), std::nullopt);
}

TEST_F(DSRecordTest, WriterArgumentsAreCheckedBeforeAnythingIsSent) {
  test::seedRecord(kUsers, "noah", {});
  const auto record = user("noah");
  // The record is open, so each refusal below can come from the argument alone.
  ASSERT_TRUE(record->open());
  const Value number(5), null, array(Array{}), word("v"), boolean(true);
  const struct {
    const char* label;
    std::function<bool()> call;
    const char* message;
  } cases[] = {
      {"add attribute, number", [&] { return record->addAttribute_value(kRealName, number); }, "uknown data class"},
      {"add value, null", [&] { return record->addValue_toAttributeType(null, kRealName); }, "value can not be NULL"},
      {"add value, array", [&] { return record->addValue_toAttributeType(array, kRealName); }, "uknown data class"},
      {"set value, null",
       [&] { return record->setValue_withValueID_forAttributeType(null, 1, std::string(kRealName)); },
       "value can not be NULL"},
      {"set value, null type", [&] { return record->setValue_withValueID_forAttributeType(word, 1, std::nullopt); },
       "attrType can not be NULL"},
      {"set value, boolean",
       [&] { return record->setValue_withValueID_forAttributeType(boolean, 1, std::string(kRealName)); },
       "uknown data class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    EXPECT_FALSE(c.call());
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith(std::string("### Error:") + c.message + " File:DSRecord Line:")));
  }
  // The sum covers all three write calls the cases could have led to; zero means that each bad
  // argument was stopped before a request was sent.
  EXPECT_EQ(
      directory_.count("addAttribute") + directory_.count("addAttributeValue") + directory_.count("setAttributeValue"),
      0);
}

TEST_F(DSRecordTest, RenameKeepsTheNameOnFailure) {
  test::seedRecord(kUsers, "olive", {});
  test::seedRecord(kUsers, "taken", {});
  const auto record = user("olive");
  ASSERT_TRUE(record->open());
  EXPECT_FALSE(record->setRecordNameTo("TAKEN"));
  EXPECT_EQ(record->name(), "olive");
  EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("### Error:-6506 File:DSRecord Line:")));
  log_.clear();
  // The reserved name is recognised in a different case too, and it is refused before the object's
  // own name changes.
  EXPECT_FALSE(record->setRecordNameTo("DSRecordsAll"));
  EXPECT_EQ(record->name(), "olive");
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("searches read it as every record"),
                                        StartsWith("### Error:-6505 File:DSRecord Line:")));
  EXPECT_TRUE(record->setRecordNameTo("olivia"));
  EXPECT_EQ(record->name(), "olivia");
  // Closing and opening again shows that the object now looks up the record under its new name.
  record->close();
  EXPECT_TRUE(record->open());
  EXPECT_EQ(test::readValues(kUsers, "olive", "dsAttrTypeStandard:RecordName"), std::nullopt);
}

TEST_F(DSRecordTest, DeleteNeedsAnOpenRecordAndCleanUpDropsTheNode) {
  test::seedRecord(kUsers, "paul", {});
  Subclass record("paul", DSNode::openDefaultLocalNode());
  EXPECT_FALSE(record.deleteRecord());
  EXPECT_THAT(log_.lines(), ElementsAre("Can not delete closed record"));
  ASSERT_TRUE(record.open());
  EXPECT_TRUE(record.deleteRecord());
  // A successful delete also closes the object but keeps its node, so the open() below fails
  // because the record is gone and not because the node is missing.
  EXPECT_FALSE(record.isOpen());
  EXPECT_NE(record.node(), nullptr);
  EXPECT_FALSE(record.open());
  // The node is dropped in this separate step; deleteRecord() does not do it.
  record._cleanUpDeletedRecord();
  EXPECT_EQ(record.node(), nullptr);
  EXPECT_EQ(test::readValues(kUsers, "paul", "dsAttrTypeStandard:RecordName"), std::nullopt);
}

TEST_F(DSRecordTest, SetValueForKeyReplacesTheFirstValueOrAddsAndClosesTheRecord) {
  test::seedRecord(kUsers, "quinn", {{kMembers, {text("first"), text("second")}}});
  Subclass record("quinn", DSNode::openDefaultLocalNode());
  ASSERT_TRUE(record.open());
  EXPECT_TRUE(record._setValue_forKey(Value("replaced"), kMembers));
  // The call leaves the record closed even though the test had opened it. The next call therefore
  // starts from a closed record and still succeeds.
  EXPECT_FALSE(record.isOpen());
  EXPECT_TRUE(record._setValue_forKey(Value("/bin/sh"), kShell));
  EXPECT_EQ(test::readValues(kUsers, "quinn", kMembers), (Values{"replaced", "second"}));
  EXPECT_EQ(test::readValues(kUsers, "quinn", kShell), Values{"/bin/sh"});
  // One replacement is counted for two calls: kMembers had a first value to overwrite, while
  // kShell did not exist and was added.
  EXPECT_EQ(directory_.count("setAttributeValue"), 1);
}

TEST_F(DSRecordTest, ArchivesCarryNameTypeAndNode) {
  const auto node = DSNode::openDefaultLocalNode();
  const Value nodeArchive = DSArchive::archiveNode(*node);
  EXPECT_EQ(nodeArchive, Value("/Local/Default"));
  const auto decodedNode = DSArchive::unarchiveNode(nodeArchive);
  ASSERT_NE(decodedNode, nullptr);
  // Decoding a node builds a new object on the shared service and opens it, instead of handing
  // back the node that was archived.
  EXPECT_NE(decodedNode, node);
  EXPECT_TRUE(decodedNode->isOpen());
  EXPECT_EQ(decodedNode->directoryService(), OstrelDirectoryService::sharedDirectoryService());

  test::seedRecord(kUsers, "rose", {});
  Subclass subclass("rose", node);
  ASSERT_TRUE(subclass.open());
  const Value archive = DSArchive::archiveRecord(&subclass);
  // The archive is exactly three strings, so it carries neither the subclass nor the open state.
  // Decoding therefore gives a closed record on an open node.
  EXPECT_EQ(archive, Value(Array{Value("rose"), Value(kUsers), Value("/Local/Default")}));
  const auto decoded = DSArchive::unarchiveRecord(archive);
  ASSERT_NE(decoded, nullptr);
  EXPECT_THAT(decoded->description(), StartsWith("<DSRecord: "));
  EXPECT_EQ(decoded->name(), "rose");
  EXPECT_EQ(decoded->recordType(), kUsers);
  EXPECT_FALSE(decoded->isOpen());
  ASSERT_NE(decoded->node(), nullptr);
  EXPECT_TRUE(decoded->node()->isOpen());

  // The temporary record lives until the end of this full expression, so the raw pointer from
  // get() stays valid while archiveRecord runs.
  const auto inMemory =
      DSArchive::unarchiveRecord(DSArchive::archiveRecord(DSRecord::initWithRecordName_type("s", kUsers).get()));
  ASSERT_NE(inMemory, nullptr);
  EXPECT_EQ(inMemory->node(), nullptr);
  EXPECT_EQ(DSArchive::archiveRecord(nullptr), Value());
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(DSRecordTest, MalformedArchivesAreRefused) {
  // Each row spoils one part of the archive. The name with a NUL is built with an explicit length
  // of 6; without it the string would end at "root" and be a well-formed name.
  const struct {
    const char* label;
    Value archive;
    const char* message;
  } cases[] = {
      {"null", Value(), "malformed DSRecord archive"},
      {"two parts", Value(Array{Value("a"), Value(kUsers)}), "malformed DSRecord archive"},
      {"number name", Value(Array{Value(1), Value(kUsers), Value()}), "malformed DSRecord archive"},
      {"empty type", Value(Array{Value("a"), Value(""), Value()}), "malformed DSRecord archive"},
      {"NUL in name", Value(Array{Value(std::string("root\0x", 6)), Value(kUsers), Value()}),
       "malformed DSRecord archive"},
      {"node not a name", Value(Array{Value("a"), Value(kUsers), Value(Dictionary{})}), "malformed DSNode archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    EXPECT_EQ(DSArchive::unarchiveRecord(c.archive), nullptr);
    // ElementsAre allows one line per case, so a bad node part reports the DSNode message alone,
    // with no second line about the record around it.
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith(std::string("### Error:") + c.message + " File:DSArchive Line:")));
  }
}

}  // namespace
}  // namespace ostrel
