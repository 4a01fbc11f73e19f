// SPDX-License-Identifier: LGPL-2.1-or-later
// The local directory service on the real store in a seeded sandbox.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"
#include "ostrel/platform/linux/directory/LocalDirectoryService.h"
#include "tests/platform/DirectoryClient.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/StalledWriter.h"

namespace ostrel::test {
namespace {

using namespace ostrel::platform;

constexpr const char* kUsers = "dsRecTypeStandard:Users";
// A type whose records live in the record store alone, for the store's own mechanics.
constexpr const char* kComputers = "dsRecTypeStandard:Computers";
constexpr const char* kRealName = "dsAttrTypeStandard:RealName";
// Kept by the record store, while RealName belongs to the account files, so the two get their
// value IDs in different ways.
constexpr const char* kComment = "dsAttrTypeStandard:Comment";

// Bob's record file as another user would have it, written without the store, and without its
// PrimaryGroupID: a record still being made, which the store alone holds (an entry with both IDs
// and no account line is the remains of a deleted account, which no query shows).
std::string recordFileLike(const std::string& bobFile, const std::string& name, const std::string& id) {
  auto record = native::parseRecordFile(bobFile, nullptr);
  EXPECT_TRUE(record);
  record->remove(kDS1AttrPrimaryGroupID);
  // Name and UniqueID are overwritten in place, so the source file must already hold both with at
  // least one value. A Computers record is created without a UniqueID, which is why the
  // interrupted rename test adds "502" to its bob before copying his file.
  record->find(kDSNAttrRecordName)->values.at(0).bytes = dataFromText(name);
  record->find(kDS1AttrUniqueID)->values.at(0).bytes = dataFromText(id);
  // A record that cannot be serialized becomes empty text; the file written from it then holds no
  // record, and the caller's search for the new name fails.
  return native::serializeRecordFile(*record, nullptr).value_or("");
}

// Matches part of a captured line, so a test fixes the wording it cares about and not the whole
// line. The tests create the capture before the call whose line they look for.
bool anyLineContains(const LogCapture& capture, std::string_view text) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [text](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Sorted so that results compare equal whatever order the node listed them in. Duplicates are kept
// on purpose: a record returned twice makes the comparison fail instead of vanishing.
std::vector<std::string> namesOf(const std::vector<FoundRecord>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.name);
  std::sort(names.begin(), names.end());
  return names;
}

// gtest builds a new fixture object for each test, so each one starts with its own machine_ and
// client_, and a test may damage files or change passwords without putting them back.
class LocalDirectoryServiceTest : public ::testing::Test {
 protected:
  // Declared before client_ because members are built in this order and destroyed in reverse: the
  // machine must be there before the client opens its node, and must outlive it.
  SeededMachine machine_;
  DirectoryClient client_;

  std::string usersFolder() const { return machine_.nodeFolder() + "/Users"; }
  std::string computersFolder() const { return machine_.nodeFolder() + "/Computers"; }
  // The names of every record of a type on the local node.
  std::vector<std::string> allNames(const char* type) {
    // A failed listing is recorded by the EXPECT, but the names gathered so far are still
    // returned. That is why tests which use the result as their reference, such as the search path
    // and corrupt record ones, first assert that it is not empty.
    std::vector<FoundRecord> found;
    EXPECT_EQ(client_.list({std::string(kDSRecordsAll)}, type, {std::string(kDSNAttrRecordName)}, &found),
              kDirectoryNoError);
    return namesOf(found);
  }
};

// Node names are read in two steps: findNodeNames packs them into the caller's buffer and reports
// how many there are, then getNodeName unpacks one by its index. The local node's name has two
// components, "Local" and "Default", while the search node's has one.
TEST_F(LocalDirectoryServiceTest, NamesNodesByKind) {
  struct Case {
    DirectoryNodeKind kind;
    std::vector<std::string> components;
  } cases[] = {
      {DirectoryNodeKind::DefaultLocalNode, {"Local", "Default"}},
      {DirectoryNodeKind::SearchNode, {"Search"}},
      {DirectoryNodeKind::LocalHostedNodes, {"Local", "Default"}},
  };
  DirectoryService& service = *services().directory;
  DirectoryReference session = 0;
  ASSERT_EQ(service.openSession(&session), kDirectoryNoError);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.components.front());
    auto buffer = service.allocateDataBuffer(session, 3072);
    std::uint32_t count = 0;
    // Starts at a value other than 0 so that the check below shows that findNodeNames itself sets
    // it to 0 when there is nothing more to fetch.
    ContinuationData continuation = 7;
    ASSERT_EQ(service.findNodeNames(session, buffer.get(), c.kind, &count, &continuation), kDirectoryNoError);
    EXPECT_EQ(continuation, 0u);
    ASSERT_EQ(count, 1u);
    std::vector<std::string> components;
    EXPECT_EQ(service.getNodeName(session, *buffer, 1, &components), kDirectoryNoError);
    EXPECT_EQ(components, c.components);
    // Indexes count from 1: with one name in the buffer, 1 is valid and 2 is the first past the
    // end.
    EXPECT_EQ(service.getNodeName(session, *buffer, 2, &components), kDirectoryIndexOutOfRange);
    // Eight bytes cannot hold even the shortest of these names with its bookkeeping; the answer is
    // a status that asks for a larger buffer, not a cut-off name.
    auto tiny = service.allocateDataBuffer(session, 8);
    EXPECT_EQ(service.findNodeNames(session, tiny.get(), c.kind, &count, &continuation), kDirectoryBufferTooSmall);
  }
  NodeReference node = 0;
  EXPECT_EQ(service.openNode(session, {"Elsewhere", "Node"}, &node), kDirectoryNodeNotFound);
  EXPECT_EQ(node, 0u);
  // Sizes just outside the range, 0 and one above the maximum, give null and not a buffer of some
  // other size, so callers must check the pointer.
  EXPECT_EQ(service.allocateDataBuffer(session, 0), nullptr);
  EXPECT_EQ(service.allocateDataBuffer(session, kDataBufferMaxSize + 1), nullptr);
  EXPECT_EQ(service.closeSession(session), kDirectoryNoError);
  // A closed session's reference is dead, so closing it twice is reported and not silently
  // accepted.
  EXPECT_EQ(service.closeSession(session), kDirectoryInvalidReference);
}

TEST_F(LocalDirectoryServiceTest, RemoteSessionsAreUnavailable) {
  DataBuffer authentication(256);
  ASSERT_TRUE(authentication.appendItem("ada"));
  ASSERT_TRUE(authentication.appendItem("secret"));
  DataBuffer response(128);
  // Starts at 99 so that the final check proves that the refused call resets the reference to 0; a
  // caller who ignores the status is then not left with a stale number.
  DirectoryReference session = 99;
  // The host comes from a range reserved for documentation. The credentials are well formed, so
  // the status comes from remote sessions not being offered and not from bad arguments.
  EXPECT_EQ(services().directory->openRemoteSession("192.0.2.1", 625, kDSStdAuthNodeNativeNoClearText, authentication,
                                                    &response, &session),
            kDirectoryServiceUnavailable);
  EXPECT_EQ(session, 0u);
}

TEST_F(LocalDirectoryServiceTest, FindsRecordsByNameWithoutRegardToCase) {
  // The account files hold no such name; a record of the store does.
  EXPECT_EQ(client_.service().createRecord(client_.node(), kUsers, "Émile Zola"), kDirectoryInvalidArgument);
  // Case folding must reach beyond ASCII, since "É" and "é" have to meet. Account names are
  // refused such letters, so a Computers record stands in for that part of the check.
  ASSERT_EQ(client_.service().createRecord(client_.node(), kComputers, "Émile Zola"), kDirectoryNoError);
  struct Case {
    const char* type;
    const char* asked;
    // The spelling that was stored, which the answer must carry whatever spelling was asked for:
    // asking for "aDa" returns "ada".
    const char* found;
  } cases[] = {{kUsers, "ada", "ada"},
               {kUsers, "ADA", "ada"},
               {kUsers, "aDa", "ada"},
               {kUsers, "DAEMON", "daemon"},
               {kComputers, "émile zola", "Émile Zola"},
               {kComputers, "ÉMILE ZOLA", "Émile Zola"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.asked);
    std::vector<FoundRecord> found;
    ASSERT_EQ(client_.list({c.asked}, c.type, {std::string(kDSNAttrRecordName)}, &found), kDirectoryNoError);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, c.found);
    // Tools compare names with the interface's rule: it must agree with the node's lookups.
    EXPECT_TRUE(isSameRecordName(c.asked, found[0].name));
  }
  // Creation compares names by the same rule as lookup. If it compared exact bytes, "ADA" would
  // become a second account that lookups could not tell from "ada".
  EXPECT_EQ(client_.service().createRecord(client_.node(), kUsers, "ADA"), kDirectoryRecordAlreadyExists);
  // An account of the files alone, with nothing stored for it, holds its name all the same.
  EXPECT_EQ(client_.service().createRecord(client_.node(), kUsers, "Daemon"), kDirectoryRecordAlreadyExists);
  EXPECT_EQ(client_.service().createRecord(client_.node(), kComputers, "émile ZOLA"), kDirectoryRecordAlreadyExists);
  // "ada" is a prefix of "adam", so a lookup that compared only the beginning would return ada
  // here.
  std::vector<FoundRecord> none;
  ASSERT_EQ(client_.list({"adam"}, kUsers, {std::string(kDSNAttrRecordName)}, &none), kDirectoryNoError);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(isSameRecordName("adam", "ada"));
  // An empty name matches nothing, not even another empty name, although the two strings are
  // equal.
  EXPECT_FALSE(isSameRecordName("", ""));
}

TEST_F(LocalDirectoryServiceTest, UnsafeNamesStayInTheirFolder) {
  // Names that mean something in a path, or that look like the store's own escapes and file names.
  // They are valid record names and must read back unchanged: "a%2Fb" must not come back as "a/b",
  // nor "x.plist" without its ending.
  const char* names[] = {"../../../etc/evil", "/etc/passwd", ".", "..", ".hidden", "a%2Fb", "tab\tname", "x.plist"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(client_.service().createRecord(client_.node(), kComputers, name), kDirectoryNoError);
    std::vector<FoundRecord> found;
    ASSERT_EQ(client_.list({name}, kComputers, {std::string(kDSNAttrRecordName)}, &found), kDirectoryNoError);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, name);
  }
  // Every record is a plain file directly in the folder, and nothing appeared anywhere else.
  std::size_t files = 0;
  // Walks the whole sandbox machine and not just the Computers folder, so that a record file that
  // ended up in a folder below it is found too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.root())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.find("/Computers/") != std::string::npos && path.find("/var/lib/ostrel/directory/") != std::string::npos) {
      EXPECT_EQ(entry.path().parent_path().string(), computersFolder()) << path;
      ++files;
    }
  }
  // Eight names must give eight files; fewer would mean that two names were mapped to the same
  // file, or that one was written somewhere else.
  EXPECT_EQ(files, std::size(names));
  EXPECT_FALSE(std::filesystem::exists(machine_.path("/etc/evil.plist")));

  // The explicit length of 10 keeps the NUL and what follows; without it the string would end at
  // "nul", which is a valid name. The others are an empty name, bytes that are not UTF-8, and 300
  // bytes, more than the 255 a Linux file name can have.
  const std::string refused[] = {"", std::string("nul\0inside", 10), "\xff\xfe", std::string(300, 'n')};
  for (const char* type : {kUsers, kComputers}) {
    for (const auto& name : refused) {
      SCOPED_TRACE(std::string(type) + " " + ::testing::PrintToString(name));
      // Made anew for each name, so that a line logged for an earlier name cannot satisfy the
      // check for this one.
      LogCapture capture;
      EXPECT_EQ(client_.service().createRecord(client_.node(), type, name), kDirectoryInvalidArgument);
      EXPECT_TRUE(anyLineContains(capture, "invalid record name")) << ::testing::PrintToString(capture.lines());
    }
  }
}

TEST_F(LocalDirectoryServiceTest, KeepsTextAsStringAndOtherBytesAsData) {
  struct Case {
    std::string bytes;
    // True where the value can survive as XML text. A carriage return cannot, because an XML
    // parser reads it back as a line feed; NUL and U+FFFE (the bytes ef bf be) are not XML
    // characters, and ff fe 01 is not UTF-8. Such values must be stored as data to come back byte
    // for byte.
    bool asString;
  } cases[] = {
      {"plain text", true},
      {"tab\tand\nline", true},
      {"Ünïcödé ✓", true},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"\xff\xfe\x01", false},
      {"\xef\xbf\xbe", false},
      {"", true},
  };
  // The values go in through one open record, in the order of the table, and the first failure
  // ends the loop and becomes the result of the whole call.
  ASSERT_EQ(client_.withRecord(kUsers, "bob",
                               [&](RecordReference record) {
                                 for (const auto& c : cases) {
                                   const auto status = client_.service().addAttributeValue(
                                       record, "dsAttrTypeNative:probe", dataFromText(c.bytes));
                                   if (status != kDirectoryNoError) return status;
                                 }
                                 return kDirectoryNoError;
                               }),
            kDirectoryNoError);
  std::vector<FoundRecord> found;
  ASSERT_EQ(client_.list({"bob"}, kUsers, {"dsAttrTypeNative:probe"}, &found), kDirectoryNoError);
  ASSERT_EQ(found.size(), 1u);
  const auto& values = found[0].attributes["dsAttrTypeNative:probe"];
  // The values are compared by position below, so this count must match, and the check also relies
  // on the store keeping values in the order they were added.
  ASSERT_EQ(values.size(), std::size(cases));
  const auto file = readWholeFile(usersFolder() + "/bob.plist");
  ASSERT_TRUE(file);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::PrintToString(cases[i].bytes));
    EXPECT_EQ(values[i].bytes, cases[i].bytes);
    // The empty value is checked for reading back only: XML can spell an empty element in two
    // ways, so searching the file for one spelling would prove nothing.
    if (!cases[i].bytes.empty()) {
      // The search looks for the raw bytes, so it works for text that XML leaves unescaped. A new
      // case containing "&" or "<" would need its escaped form here.
      EXPECT_EQ(file->find("<string>" + cases[i].bytes + "</string>") != std::string::npos, cases[i].asString);
    }
  }
}

// Values the store keeps count their IDs up; values the account files hold (RealName here) take
// theirs from the attribute and the value, so no line's position shows in them.
TEST_F(LocalDirectoryServiceTest, ValueIDsAreStableAcrossProcessesAndNeverReused) {
  AttributeValueID first = 0, second = 0;
  ASSERT_EQ(client_.withRecord(kUsers, "bob",
                               [&](RecordReference record) {
                                 (void)client_.service().addAttributeValue(record, kComment, dataFromText("First"));
                                 (void)client_.service().addAttributeValue(record, kComment, dataFromText("Second"));
                                 // The two adds ignore their statuses; the check for two Comment
                                 // values after the listing catches a failed one.
                                 return kDirectoryNoError;
                               }),
            kDirectoryNoError);
  std::vector<FoundRecord> found;
  ASSERT_EQ(client_.list({"bob"}, kUsers, {kComment, kRealName}, &found), kDirectoryNoError);
  ASSERT_EQ(found[0].attributes[kComment].size(), 2u);
  first = found[0].attributes[kComment][0].id;
  second = found[0].attributes[kComment][1].id;
  EXPECT_NE(first, second);
  ASSERT_EQ(found[0].attributes[kRealName].size(), 1u);
  const FoundValue realName = found[0].attributes[kRealName][0];
  EXPECT_EQ(realName.bytes, "Bob User");

  // Another process, with its own service, sees the same IDs.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The child must leave through _exit: a normal return would run the rest of the test a second
  // time, and the fixture's destructors would act on the sandbox that the parent still uses.
  const pid_t child = ::fork();
  if (child == 0) {
    // A service of its own, so that the IDs come from the files and not from what the child
    // inherited in the parent's service object.
    native::LocalDirectoryService fresh;
    DirectoryClient other("/Local/Default", &fresh);
    std::vector<FoundRecord> seen;
    // Stays as it is unless the listing succeeds with exactly one record, so a failure in the
    // child shows up as a readable mismatch in the parent.
    std::string answer = "failed";
    if (other.list({"bob"}, kUsers, {kComment, kRealName}, &seen) == kDirectoryNoError && seen.size() == 1) {
      answer.clear();
      for (const char* type : {kComment, kRealName}) {
        for (const auto& value : seen[0].attributes[type]) answer += std::to_string(value.id) + ",";
      }
    }
    (void)!::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // Zeroed, and read with one byte to spare, so the text is always terminated. Three IDs of as
  // many as 20 digits with their commas take 63 bytes, well within it. The parent has closed its
  // own writing end, so if the child dies early the read ends instead of waiting forever.
  char text[96] = {};
  (void)!::read(pipeFds[0], text, sizeof text - 1);
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  // The child writes the Comment IDs first and the RealName ID last, each followed by a comma, and
  // the expected text has to follow the same order.
  EXPECT_EQ(std::string(text),
            std::to_string(first) + "," + std::to_string(second) + "," + std::to_string(realName.id) + ",");

  // Replacing keeps the ID; a removed ID is not handed out again.
  ASSERT_EQ(client_.withRecord(
                kUsers, "bob",
                [&](RecordReference record) {
                  EXPECT_EQ(client_.service().setAttributeValue(record, kComment, second, dataFromText("Replaced")),
                            kDirectoryNoError);
                  EXPECT_EQ(client_.service().removeAttributeValue(record, kComment, first), kDirectoryNoError);
                  // The attribute still has its second value, so the status is that the value is
                  // not found; kDirectoryAttributeNotFound is for an attribute that is missing
                  // altogether.
                  EXPECT_EQ(client_.service().removeAttributeValue(record, kComment, first), kDirectoryValueNotFound);
                  // Added right after an ID was freed, which is when a store that picked the
                  // lowest free number would hand it out again.
                  return client_.service().addAttributeValue(record, kComment, dataFromText("Third"));
                }),
            kDirectoryNoError);
  ASSERT_EQ(client_.list({"bob"}, kUsers, {kComment}, &found), kDirectoryNoError);
  const auto values = found[0].attributes[kComment];
  ASSERT_EQ(values.size(), 2u);
  // The replaced value keeps its ID and moves to the front because the one before it is gone; the
  // new value comes after it.
  EXPECT_EQ(values[0], (FoundValue{second, "Replaced"}));
  EXPECT_NE(values[1].id, first);
  EXPECT_NE(values[1].id, second);

  // A file-backed value's ID follows its value: another name has another ID, the old name its own
  // again, and none of them is one the store counts out.
  const auto setRealName = [&](AttributeValueID id, const char* name) {
    return client_.withRecord(kUsers, "bob", [&](RecordReference record) {
      return client_.service().setAttributeValue(record, kRealName, id, dataFromText(name));
    });
  };
  // The ID passed must be that of the present value. Once the name has changed, the old ID no
  // longer fits, so the record is listed again to learn the new one before the name is set back.
  ASSERT_EQ(setRealName(realName.id, "Robert User"), kDirectoryNoError);
  ASSERT_EQ(client_.list({"bob"}, kUsers, {kRealName}, &found), kDirectoryNoError);
  ASSERT_EQ(found[0].attributes[kRealName].size(), 1u);
  const FoundValue renamed = found[0].attributes[kRealName][0];
  EXPECT_EQ(renamed.bytes, "Robert User");
  EXPECT_NE(renamed.id, realName.id);
  ASSERT_EQ(setRealName(renamed.id, "Bob User"), kDirectoryNoError);
  ASSERT_EQ(client_.list({"bob"}, kUsers, {kRealName}, &found), kDirectoryNoError);
  EXPECT_EQ(found[0].attributes[kRealName], (std::vector<FoundValue>{realName}));
  for (const AttributeValueID id : {realName.id, renamed.id}) {
    EXPECT_NE(id, first);
    EXPECT_NE(id, second);
    EXPECT_NE(id, values[1].id);
  }
}

// Every query reads the record files afresh: a change another process commits under the node
// lock between two reads is in the second, whichever way the record is found.
TEST_F(LocalDirectoryServiceTest, AChangeByAnotherProcessIsSeenByTheNextRead) {
  const std::string uniqueID = std::to_string(SeededMachine::kUserID);
  // Reads bob's RealName in three ways: by name, out of the full listing, and by a search for his
  // UniqueID. An up-to-date node gives three equal entries; a way that misses him leaves the
  // vector shorter, so the comparison fails in that case too.
  const auto realNames = [&](std::vector<std::string>* seen) {
    seen->clear();
    std::vector<FoundRecord> found;
    EXPECT_EQ(client_.list({"bob"}, kUsers, {kRealName}, &found), kDirectoryNoError);
    for (auto& record : found) seen->push_back(record.attributes[kRealName].at(0).bytes);
    EXPECT_EQ(client_.list({std::string(kDSRecordsAll)}, kUsers, {kRealName}, &found), kDirectoryNoError);
    for (auto& record : found) {
      if (record.name == "bob") seen->push_back(record.attributes[kRealName].at(0).bytes);
    }
    EXPECT_EQ(client_.search(kUsers, std::string(kDS1AttrUniqueID), uniqueID, &found, {kRealName}), kDirectoryNoError);
    for (auto& record : found) seen->push_back(record.attributes[kRealName].at(0).bytes);
  };
  // Names of one length, so the files differ in their bytes only.
  for (const std::string name : {"Bob Before", "Bob After1", "Bob After2"}) {
    SCOPED_TRACE(name);
    const pid_t child = ::fork();
    // The child makes the change through its own service, so the parent's service learns of it
    // from the files alone. It ends with _exit and reports success through its exit code.
    if (child == 0) {
      native::LocalDirectoryService other;
      DirectoryClient writer("/Local/Default", &other);
      const auto status = writer.withRecord(kUsers, "bob", [&](RecordReference record) {
        (void)other.removeAttribute(record, kRealName);
        // This status becomes the child's exit code. The removal before it goes unchecked, but a
        // value left behind would still be the first one, and the parent's comparison would then
        // see the old name.
        return other.addAttribute(record, kRealName, dataFromText(name));
      });
      ::_exit(status == kDirectoryNoError ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> seen;
    realNames(&seen);
    // One entry for each way of reading; a stale answer from a single way is enough to fail.
    EXPECT_EQ(seen, std::vector<std::string>(3, name));
  }
}

// Takes one record from creation to deletion through a single reference, which must go on working
// after a rename and must stop working after the delete.
TEST_F(LocalDirectoryServiceTest, RecordLifecycleAndAttributeErrors) {
  DirectoryService& service = client_.service();
  ASSERT_EQ(service.createRecord(client_.node(), kUsers, "carol"), kDirectoryNoError);
  RecordReference record = 0;
  ASSERT_EQ(service.openRecord(client_.node(), kUsers, "CAROL", &record), kDirectoryNoError);
  struct Case {
    const char* what;
    DirectoryStatus status;
    // Holds the result of a call made while the table is being built. Braced initializers are
    // evaluated in order, so the rows are steps that build on each other: "write after rename"
    // needs the rename above it. The loop below merely compares, so moving a row changes what is
    // tested.
    DirectoryStatus got;
  } cases[] = {
      {"add without value", kDirectoryNoError,
       service.addAttribute(record, "dsAttrTypeStandard:UserShell", std::nullopt)},
      {"add with value", kDirectoryNoError, service.addAttribute(record, kRealName, dataFromText("Carol"))},
      {"replace unknown ID", kDirectoryValueNotFound,
       service.setAttributeValue(record, kRealName, 999, dataFromText("x"))},
      {"replace on missing attribute", kDirectoryAttributeNotFound,
       service.setAttributeValue(record, "dsAttrTypeStandard:Picture", 1, dataFromText("x"))},
      {"remove missing attribute", kDirectoryAttributeNotFound,
       service.removeAttribute(record, "dsAttrTypeStandard:Picture")},
      {"bad attribute type", kDirectoryInvalidArgument,
       service.addAttributeValue(record, "RealName", dataFromText("x"))},
      {"empty native name", kDirectoryInvalidArgument, service.addAttribute(record, "dsAttrTypeNative:", std::nullopt)},
      {"rename to taken", kDirectoryRecordAlreadyExists, service.setRecordName(record, "Bob")},
      {"rename to bad", kDirectoryInvalidArgument, service.setRecordName(record, "")},
      {"remove the name", kDirectoryInvalidArgument, service.removeAttribute(record, std::string(kDSNAttrRecordName))},
      {"rename", kDirectoryNoError, service.setRecordName(record, "Caroline")},
      {"write after rename", kDirectoryNoError, service.addAttributeValue(record, kRealName, dataFromText("Caro"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.status);
  }
  std::vector<FoundRecord> found;
  // Asks for the old and the new name at once; one record in the answer shows that the rename left
  // nothing to be found under "carol".
  ASSERT_EQ(client_.list({"carol", "caroline"}, kUsers, {std::string(kDSAttributesAll)}, &found), kDirectoryNoError);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Caroline");
  // An attribute without values is a state of its own: it is listed with an empty value list and
  // is not the same as a missing attribute.
  EXPECT_EQ(found[0].attributes.count("dsAttrTypeStandard:UserShell"), 1u);
  EXPECT_TRUE(found[0].attributes["dsAttrTypeStandard:UserShell"].empty());
  // The first value was written before the rename and the second after it, through the same
  // reference, so the reference followed the record to its new name.
  EXPECT_EQ(found[0].attributes[kRealName].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(usersFolder() + "/carol.plist"));
  EXPECT_EQ(service.deleteRecord(record), kDirectoryNoError);
  // Deleting the record also ended its reference, so there is nothing left to close.
  EXPECT_EQ(service.closeRecord(record), kDirectoryInvalidReference);
  EXPECT_EQ(service.openRecord(client_.node(), kUsers, "caroline", &record), kDirectoryRecordNotFound);
}

TEST_F(LocalDirectoryServiceTest, PacksBuffersWithContinuations) {
  // The machine's own accounts (its base system accounts, root, ada and bob) come with the new ones.
  const auto own = allNames(kUsers);
  for (const char* name : {"root", "daemon", "nobody", "ada", "bob"}) {
    EXPECT_TRUE(std::find(own.begin(), own.end(), name) != own.end()) << name;
  }
  // The machine's own accounts are counted rather than written down as a number, so the seeded set
  // can change without breaking this test.
  const std::size_t total = own.size() + 60;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(client_.service().createRecord(client_.node(), kUsers, "user" + std::to_string(i)), kDirectoryNoError);
  }
  std::vector<FoundRecord> found;
  int calls = 0;
  // Starts with a 512-byte buffer, far too small for this many accounts, so the listing has to be
  // fetched in pieces and joined through continuations.
  ASSERT_EQ(client_.list({std::string(kDSRecordsAll)}, kUsers, {std::string(kDSAttributesAll)}, &found, 512, &calls),
            kDirectoryNoError);
  const auto names = namesOf(found);
  EXPECT_EQ(names.size(), total);
  // The list having the full length shows that no record was dropped between two buffers; the set
  // having the same size shows that none was returned twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), total);
  // Makes sure that the listing really was split. If the records fitted into a few buffers, the
  // checks above would say little about continuations.
  EXPECT_GT(calls, 3);

  // One record larger than the buffer: too small, with the continuation left as it was.
  const std::string photo(5000, 'J');
  ASSERT_EQ(client_.withRecord(kUsers, "user30",
                               [&](RecordReference record) {
                                 return client_.service().addAttributeValue(record, "dsAttrTypeStandard:JPEGPhoto",
                                                                            dataFromText(photo));
                               }),
            kDirectoryNoError);
  DirectoryService& service = client_.service();
  // Allocated with reference 0, so a buffer does not depend on an open session.
  auto buffer = service.allocateDataBuffer(0, 3072);
  std::uint32_t count = 0;
  ContinuationData continuation = 0;
  ASSERT_EQ(service.getRecordList(client_.node(), buffer.get(), {"user30"}, {kUsers}, {std::string(kDSAttributesAll)},
                                  false, &count, &continuation),
            kDirectoryBufferTooSmall);
  EXPECT_EQ(continuation, 0u);
  EXPECT_EQ(count, 0u);
  // In the middle of a listing the continuation survives the too-small answer.
  std::set<std::string> seen;
  bool sawTooSmall = false;
  for (;;) {
    const auto status = service.getRecordList(client_.node(), buffer.get(), {std::string(kDSRecordsAll)}, {kUsers},
                                              {std::string(kDSAttributesAll)}, false, &count, &continuation);
    // The buffer grows and the same continuation is used again, so the listing goes on at the
    // record that did not fit. The photo has 5000 bytes, so 3072 is too small and one doubling to
    // 6144 leaves room for it.
    if (status == kDirectoryBufferTooSmall) {
      // Holds because other records come before user30. If the large record were the first one
      // listed, the continuation would still be 0 here, as it is in the single-record request
      // above.
      ASSERT_NE(continuation, 0u);
      sawTooSmall = true;
      buffer = service.allocateDataBuffer(0, buffer->size() * 2);
      continue;
    }
    ASSERT_EQ(status, kDirectoryNoError);
    for (const auto& record : client_.readBuffer(*buffer, count)) seen.insert(record.name);
    // A continuation of 0 marks the end of a listing and also starts a new one, so the loop has to
    // stop here; another call would begin again from the first record.
    if (continuation == 0) break;
  }
  EXPECT_TRUE(sawTooSmall);
  EXPECT_EQ(seen.size(), total);
  // Attribute information only: counts without values.
  ASSERT_EQ(
      service.getRecordList(client_.node(), buffer.get(), {"ada"}, {kUsers}, {kRealName}, true, &count, &continuation),
      kDirectoryNoError);
  RecordEntry entry;
  AttributeEntry attribute;
  AttributeValueEntry value;
  ASSERT_EQ(service.getRecordEntry(client_.node(), *buffer, 1, &entry), kDirectoryNoError);
  ASSERT_EQ(service.getAttributeEntry(client_.node(), *buffer, entry, 1, &attribute), kDirectoryNoError);
  EXPECT_EQ(attribute.valueCount, 1u);
  // The entry says there is one value, yet reading value 1 is out of range: after a request for
  // attribute information alone, valueCount describes the record and not what the buffer holds.
  EXPECT_EQ(service.getAttributeValue(client_.node(), *buffer, attribute, 1, &value), kDirectoryIndexOutOfRange);
  EXPECT_EQ(service.getRecordEntry(client_.node(), *buffer, 2, &entry), kDirectoryIndexOutOfRange);
}

// A search compares whole values exactly. "502" finds bob and "5020" finds nobody, and "ada admin"
// does not find "Ada Admin", because real names, unlike record names, are matched with their
// letter case.
TEST_F(LocalDirectoryServiceTest, SearchesByValueAndAnswersTheNodeLocation) {
  struct Case {
    const char* attribute;
    const char* value;
    std::vector<std::string> names;
  } cases[] = {
      {"dsAttrTypeStandard:UniqueID", "502", {"bob"}},
      {"dsAttrTypeStandard:UniqueID", "0", {"root"}},
      // Seeded accounts' primary group is the machine's "users" group.
      {"dsAttrTypeStandard:PrimaryGroupID", "100", {"ada", "bob"}},
      {"dsAttrTypeStandard:PrimaryGroupID", "20", {}},
      {"dsAttrTypeStandard:RealName", "Ada Admin", {"ada"}},
      {"dsAttrTypeStandard:RealName", "ada admin", {}},
      {"dsAttrTypeStandard:RecordName", "bob", {"bob"}},
      {"dsAttrTypeStandard:UniqueID", "5020", {}},
  };
  // The same searches must give the same answers on both nodes, since the search node's default
  // path leads to the local one.
  for (const char* node : {"/Local/Default", "/Search"}) {
    DirectoryClient client(node);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(node) + " " + c.attribute + "=" + c.value);
      std::vector<FoundRecord> found;
      ASSERT_EQ(client.search(kUsers, c.attribute, c.value, &found), kDirectoryNoError);
      EXPECT_EQ(namesOf(found), c.names);
      for (const auto& record : found) {
        EXPECT_EQ(record.attributes.at(std::string(kDSNAttrRecordName))[0].bytes, record.name);
        // The node that holds the record, not the one that was asked: a record found through
        // "/Search" still says "/Local/Default", which tells a tool where to open it for writing.
        EXPECT_EQ(record.attributes.at(std::string(kDSNAttrMetaNodeLocation))[0].bytes, "/Local/Default");
      }
    }
  }
  // Listed records carry the location only when it is asked for.
  std::vector<FoundRecord> found;
  ASSERT_EQ(client_.list({"ada"}, kUsers, {kRealName}, &found), kDirectoryNoError);
  EXPECT_EQ(found[0].attributes.count(std::string(kDSNAttrMetaNodeLocation)), 0u);
  ASSERT_EQ(client_.list({"ada"}, kUsers, {kRealName, std::string(kDSNAttrMetaNodeLocation)}, &found),
            kDirectoryNoError);
  EXPECT_EQ(found[0].attributes[std::string(kDSNAttrMetaNodeLocation)][0].bytes, "/Local/Default");
}

// The search node reports its path as configured, including nodes that cannot be opened, but lists
// the records of those that can. With "/Net/Elsewhere" in front of the local node both appear in
// the path and the users are the local ones.
TEST_F(LocalDirectoryServiceTest, SearchNodeFollowsItsConfiguredPath) {
  const auto localUsers = allNames(kUsers);
  ASSERT_FALSE(localUsers.empty());
  struct Case {
    const char* config;
    std::vector<std::string> path;
    std::vector<std::string> users;
  } cases[] = {
      {nullptr, {"/Local/Default"}, localUsers},
      {"<plist><dict><key>SearchPath</key><array><string>/Net/Elsewhere</string><string>/Local/Default</string>"
       "</array></dict></plist>",
       {"/Net/Elsewhere", "/Local/Default"},
       localUsers},
      {"<plist><dict><key>SearchPath</key><array><string>/Net/Elsewhere</string></array></dict></plist>",
       {"/Net/Elsewhere"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no configuration");
    const std::string file = "/Library/Preferences/DirectoryService/SearchNodeConfig.plist";
    if (c.config) machine_.sandbox().write(file, c.config);
    // Opened anew in each round, after the configuration has been written, so the result does not
    // depend on when an open node reads its path.
    DirectoryClient search("/Search");
    ASSERT_EQ(search.openStatus(), kDirectoryNoError);
    auto buffer = search.service().allocateDataBuffer(0, 1024);
    std::uint32_t count = 0;
    ContinuationData continuation = 0;
    ASSERT_EQ(
        search.service().getNodeInfo(search.node(), {std::string(kDS1AttrSearchPath), std::string(kDSNAttrNodePath)},
                                     buffer.get(), false, &count, &continuation),
        kDirectoryNoError);
    // Node information is packed like a single record, so the record reader can unpack it with a
    // count of 1.
    const auto info = search.readBuffer(*buffer, 1);
    ASSERT_EQ(info.size(), 1u);
    std::vector<std::string> path;
    for (const auto& value : info[0].attributes.at(std::string(kDS1AttrSearchPath))) path.push_back(value.bytes);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(info[0].attributes.at(std::string(kDSNAttrNodePath)), (std::vector<FoundValue>{{1, "Search"}}));
    std::vector<FoundRecord> found;
    // With nothing but an unreachable node in the path the listing succeeds and is empty; a node
    // that is not there does not count as an error.
    ASSERT_EQ(search.list({std::string(kDSRecordsAll)}, kUsers, {std::string(kDSNAttrRecordName)}, &found),
              kDirectoryNoError);
    EXPECT_EQ(namesOf(found), c.users);
  }
}

TEST_F(LocalDirectoryServiceTest, IndexedValuesWithTabsLineFeedsAndPercentSignsReadBack) {
  // The index keeps its fields apart with tabs and its entries with line feeds, so both must be
  // escaped in a stored name. "%25" already looks like an escape and must come back as those three
  // characters, not as a single percent sign.
  const std::string name = "tab\there\nand 100%25 %";
  ASSERT_EQ(client_.service().createRecord(client_.node(), kComputers, name), kDirectoryNoError);
  native::DirectoryStore writer(machine_.nodeFolder(), std::string(kDirectoryDefaultLocalNodeName));
  // The optional is dereferenced directly because createRecord has just accepted this name; a name
  // the store refuses has no file name.
  std::string file = *native::DirectoryStore::recordFileName(name);
  ASSERT_EQ(writer.modifyRecord(kComputers, &file,
                                [](native::StoredRecord& record) {
                                  record.addValue(record.attribute(kDS1AttrUniqueID), dataFromText("9001"));
                                  return kDirectoryNoError;
                                }),
            kDirectoryNoError);
  // A store object of its own reads the index from its file.
  native::DirectoryStore reader(machine_.nodeFolder(), std::string(kDirectoryDefaultLocalNodeName));
  for (const auto& [attribute, value] :
       {std::pair<std::string, std::string>{kDS1AttrUniqueID, "9001"}, {std::string(kDSNAttrRecordName), name}}) {
    SCOPED_TRACE(attribute);
    std::vector<std::string> files;
    // The index answers with the names of record files and not with record names, so the result is
    // compared with the escaped file name.
    ASSERT_EQ(reader.lookupIndexed(kComputers, attribute, value, &files), kDirectoryNoError);
    EXPECT_EQ(files, std::vector<std::string>{file});
  }
}

TEST_F(LocalDirectoryServiceTest, RebuildsTheIndexWhenMissingOrStale) {
  const std::string index = machine_.nodeFolder() + "/index";
  // The index has to exist before the first case damages it; otherwise "index removed" would test
  // building it for the first time.
  ASSERT_TRUE(std::filesystem::exists(index));
  const auto bob = readWholeFile(usersFolder() + "/bob.plist");
  ASSERT_TRUE(bob);
  struct Case {
    const char* what;
    // The cases run one after another on the same store, so each starts from the index that the
    // search of the case before it repaired.
    std::function<void()> damage;
    const char* id;
    const char* name;
  } cases[] = {
      {"index removed", [&] { std::filesystem::remove(index); }, "502", "bob"},
      {"index garbage", [&] { ASSERT_TRUE(writeFileAtomically(index, "not a plist")); }, "502", "bob"},
      {"record written behind the store's back",
       [&] { ASSERT_TRUE(writeFileAtomically(usersFolder() + "/carol.plist", recordFileLike(*bob, "carol", "777"))); },
       "777", "carol"},
      {"change interrupted after its record was written",
       [&] {
         // An intent names the kind of change and the folder of the records it touches, separated
         // by a tab. This one stands for a writer that wrote its record but did not get to
         // updating the index.
         ASSERT_TRUE(writeFileAtomically(machine_.nodeFolder() + "/.pending", "change\tUsers\n"));
         // However coarse the folder's time stamps, the intent left behind marks the index stale.
         ASSERT_TRUE(writeFileAtomically(usersFolder() + "/dave.plist", recordFileLike(*bob, "dave", "778")));
       },
       "778", "dave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    std::vector<FoundRecord> found;
    // The search triggers the repair. An index trusted as it stands would miss carol and dave,
    // whose files were written without the store.
    ASSERT_EQ(client_.search(kUsers, "dsAttrTypeStandard:UniqueID", c.id, &found), kDirectoryNoError);
    EXPECT_EQ(namesOf(found), std::vector<std::string>{c.name});
    EXPECT_TRUE(std::filesystem::exists(index));
    // The intent has to go once the index is right again; one left behind would mark the rebuilt
    // index as stale as well.
    EXPECT_FALSE(std::filesystem::exists(machine_.nodeFolder() + "/.pending"));
    const auto text = readWholeFile(index);
    ASSERT_TRUE(text);
    // An index line ends with the value, a tab and the record's file name, so carol's ends in
    // "777", a tab and "carol.plist". This shows that the repaired index was written to disk and
    // that the search did not just scan the records.
    EXPECT_NE(text->find("\t" + std::string(c.id) + "\t" + std::string(c.name) + ".plist\n"), std::string::npos);
  }
}

TEST_F(LocalDirectoryServiceTest, FinishesAnInterruptedRename) {
  // This bob is a computer and has nothing to do with the user of that name, whose account line
  // would get in the way of moving the record's file by hand.
  ASSERT_EQ(client_.service().createRecord(client_.node(), kComputers, "bob"), kDirectoryNoError);
  ASSERT_EQ(client_.withRecord(kComputers, "bob",
                               [&](RecordReference record) {
                                 return client_.service().addAttributeValue(record, std::string(kDS1AttrUniqueID),
                                                                            dataFromText("502"));
                               }),
            kDirectoryNoError);
  // A rename killed after writing the new file and before removing the old one.
  const auto bob = readWholeFile(computersFolder() + "/bob.plist");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(writeFileAtomically(computersFolder() + "/robert.plist", recordFileLike(*bob, "robert", "502")));
  // The intent gives the folder, then the old and the new file, which is enough for another
  // process to finish the rename without knowing who began it.
  ASSERT_TRUE(
      writeFileAtomically(machine_.nodeFolder() + "/.pending", "rename\tComputers\tbob.plist\trobert.plist\t-\t-\n"));
  // Creating an unrelated record is enough: a change first settles the intent it finds, so bob's
  // old file is gone before anything asks for bob or robert.
  ASSERT_EQ(client_.service().createRecord(client_.node(), kComputers, "someone"), kDirectoryNoError);
  EXPECT_FALSE(std::filesystem::exists(computersFolder() + "/bob.plist"));
  std::vector<FoundRecord> found;
  ASSERT_EQ(client_.search(kComputers, "dsAttrTypeStandard:UniqueID", "502", &found), kDirectoryNoError);
  // Both files held UniqueID 502 while the rename was half done; after it is finished the search
  // must give the new record and not both.
  EXPECT_EQ(namesOf(found), std::vector<std::string>{"robert"});
}

// A writer killed between writing a record's temporary and renaming it leaves the temporary (and
// its intent) behind. The next process to take the node lock removes it, but not the temporary of
// a writer that is still at work, which the node lock does not cover.
TEST_F(LocalDirectoryServiceTest, TheNextProcessRemovesTheTemporaryOfAKilledWriter) {
  native::DirectoryStore writer(machine_.nodeFolder(), std::string(kDirectoryDefaultLocalNodeName));
  // This writer is stopped in the middle of creating carol, with her temporary written and not yet
  // renamed into place. The other one is stopped while writing an ordinary file into the same
  // folder without the store.
  StalledWriter killed([&] { (void)writer.createRecord(kUsers, "carol"); }, [&] { (void)writer.rebuildIndex(); });
  StalledWriter live([&] { (void)writeFileAtomically(usersFolder() + "/notes.plist", std::string(4096, 'x')); });
  ASSERT_TRUE(killed.stopped());
  ASSERT_TRUE(live.stopped());
  const auto temporaries = [this] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(usersFolder())) {
      const std::string name = entry.path().filename();
      // Cuts the name at the first dot after the leading one, because the rest varies from write
      // to write: for a name that begins ".carol." the search from position 1 finds the dot at 6
      // and leaves ".carol".
      if (isAtomicWriteTemporary(name)) found.push_back(name.substr(0, name.find('.', 1)));
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  // Both temporaries must be there before one writer is killed; otherwise the later check for
  // ".notes" alone could pass without anything having been cleaned up.
  ASSERT_EQ(temporaries(), (std::vector<std::string>{".carol", ".notes"}));
  killed.kill();

  LogCapture capture;
  ASSERT_EQ(client_.service().createRecord(client_.node(), kUsers, "dave"), kDirectoryNoError);
  EXPECT_EQ(temporaries(), std::vector<std::string>{".notes"});
  // The count in the message shows that one file was removed, so the live writer's temporary was
  // left out on purpose and did not merely fail to be deleted.
  EXPECT_TRUE(anyLineContains(capture, "removed 1 temporary file of interrupted writes from " + usersFolder() + " "))
      << ::testing::PrintToString(capture.lines());
  RecordReference record = 0;
  // An interrupted creation is undone, while an interrupted rename is completed: carol's file had
  // not reached its final name, so there is no record to finish.
  EXPECT_EQ(client_.service().openRecord(client_.node(), kUsers, "carol", &record), kDirectoryRecordNotFound);
  EXPECT_FALSE(std::filesystem::exists(machine_.nodeFolder() + "/.pending"));

  live.kill();
  native::DirectoryStore next(machine_.nodeFolder(), std::string(kDirectoryDefaultLocalNodeName));
  // Rebuilding the index also clears leftovers, now including ".notes", because its writer no
  // longer lives. It makes no difference that this file was not written by the store.
  ASSERT_EQ(next.rebuildIndex(), kDirectoryNoError);
  EXPECT_TRUE(temporaries().empty());
}

// A search reads "dsRecordsAll" as every record, and a name in any letter case as the same record,
// so no record may take that name in any spelling: not by creation, by rename, or by a write of
// its name value.
TEST_F(LocalDirectoryServiceTest, NoRecordTakesTheNameSearchesReadAsEveryRecord) {
  DirectoryService& service = client_.service();
  auto expected = allNames(kUsers);
  std::vector<FoundRecord> found;
  ASSERT_EQ(client_.list({"bob"}, kUsers, {std::string(kDSNAttrRecordName)}, &found), kDirectoryNoError);
  ASSERT_EQ(found.size(), 1u);
  // Writing the name as a value goes through setAttributeValue, which needs the ID of the existing
  // value, so it is read before the attempts begin.
  const AttributeValueID nameID = found[0].attributes.at(std::string(kDSNAttrRecordName)).at(0).id;
  RecordReference bob = 0;
  ASSERT_EQ(service.openRecord(client_.node(), kUsers, "bob", &bob), kDirectoryNoError);
  for (const std::string name : {"dsRecordsAll", "DSRECORDSALL", "dsrecordsall"}) {
    const struct {
      const char* how;
      // Held as a function so that the call happens inside the loop, after that attempt's
      // LogCapture exists. A result computed while the table is built would have logged its line
      // too early to be seen.
      std::function<DirectoryStatus()> change;
      const char* line;
    } ways[] = {
        {"create", [&] { return service.createRecord(client_.node(), kUsers, name); },
         ": searches read it as every record"},
        {"rename", [&] { return service.setRecordName(bob, name); }, ": searches read it as every record"},
        {"name value",
         [&] { return service.setAttributeValue(bob, std::string(kDSNAttrRecordName), nameID, dataFromText(name)); },
         ", which searches read as every record"},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(name + " by " + way.how);
      LogCapture capture;
      EXPECT_EQ(way.change(), kDirectoryInvalidArgument);
      EXPECT_TRUE(anyLineContains(capture, way.line)) << ::testing::PrintToString(capture.lines());
    }
  }
  EXPECT_EQ(service.closeRecord(bob), kDirectoryNoError);
  EXPECT_FALSE(std::filesystem::exists(usersFolder() + "/dsrecordsall.plist"));
  const auto passwd = readWholeFile(machine_.root() + "/etc/passwd");
  ASSERT_TRUE(passwd);
  // A user's name is stored in the passwd file, so a refused name that got through halfway would
  // show there even with no record file made.
  EXPECT_EQ(passwd->find("dsRecordsAll"), std::string::npos) << *passwd;
  // A name that only begins like the pattern is an ordinary one.
  EXPECT_EQ(service.createRecord(client_.node(), kUsers, "dsRecordsAll2"), kDirectoryNoError);
  expected.push_back("dsRecordsAll2");
  // allNames returns sorted names, so the added one has to be sorted into its place before the two
  // lists can be compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(allNames(kUsers), expected);
}

// A corrupt file of the store is reported and left out: a record of the store's own, and a user's
// entry, which must not take the machine's accounts with it.
TEST_F(LocalDirectoryServiceTest, CorruptRecordIsReportedAndSkipped) {
  for (const char* name : {"mac-a", "mac-b"}) {
    ASSERT_EQ(client_.service().createRecord(client_.node(), kComputers, name), kDirectoryNoError);
  }
  struct Case {
    const char* type;
    const char* folder;
  } cases[] = {{kComputers, "Computers"}, {kUsers, "Users"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto before = allNames(c.type);
    ASSERT_FALSE(before.empty());
    const std::string corrupt = machine_.nodeFolder() + "/" + c.folder + "/zed.plist";
    ASSERT_TRUE(writeFileAtomically(corrupt, "<plist><dict><key>attributes</key>"));
    LogCapture capture;
    // The listing itself reports the corrupt file, so the capture has to exist before this call.
    // Equal names mean that the bad file neither added a record nor hid another.
    EXPECT_EQ(allNames(c.type), before);
    EXPECT_TRUE(anyLineContains(capture, std::string("corrupt record file ") + c.folder + "/zed.plist"))
        << ::testing::PrintToString(capture.lines());
    // The file is left where it is, so its contents can still be looked at or repaired; skipping
    // must not turn into deleting.
    EXPECT_TRUE(std::filesystem::exists(corrupt));
    RecordReference record = 0;
    // A listing can leave the record out, but a request for that very record has to say that it
    // cannot be read. "Not found" would suggest that the name is free to use.
    EXPECT_EQ(client_.service().openRecord(client_.node(), c.type, "zed", &record), kDirectoryStoreUnreadable);
  }
}

// What the local node cannot read is an error, never an empty answer. Its users are the account
// files, so a machine without a passwd file has none to read; the store keeps only what the files
// cannot hold, so a store folder not made yet reads as an empty store.
TEST_F(LocalDirectoryServiceTest, UnreadableStoreIsAnErrorNotAnEmptyAnswer) {
  ASSERT_EQ(client_.service().createRecord(client_.node(), kComputers, "mac-a"), kDirectoryNoError);
  const auto users = allNames(kUsers);
  std::vector<FoundRecord> found;
  const auto listUsers = [&] {
    return client_.list({std::string(kDSRecordsAll)}, kUsers, {std::string(kDSNAttrRecordName)}, &found);
  };
  const std::string passwd = machine_.root() + "/etc/passwd";
  std::filesystem::rename(passwd, passwd + ".away");
  // An empty list with a success status would look like a machine without users, and a tool could
  // act on that, so the status has to be an error.
  EXPECT_EQ(listUsers(), kDirectoryStoreUnreadable);
  EXPECT_EQ(client_.search(kUsers, "dsAttrTypeStandard:UniqueID", "501", &found), kDirectoryStoreUnreadable);
  RecordReference record = 0;
  EXPECT_EQ(client_.service().openRecord(client_.node(), kUsers, "ada", &record), kDirectoryStoreUnreadable);
  std::filesystem::rename(passwd + ".away", passwd);
  // The same client works again as soon as the file is back, so the failure was not remembered and
  // the node does not need to be opened again.
  ASSERT_EQ(listUsers(), kDirectoryNoError);
  EXPECT_EQ(namesOf(found), users);

  // A type that was simply never used has no records.
  EXPECT_EQ(client_.list({std::string(kDSRecordsAll)}, "dsRecTypeStandard:Printers", {std::string(kDSNAttrRecordName)},
                         &found),
            kDirectoryNoError);
  EXPECT_TRUE(found.empty());

  // A store folder that is there but is no folder cannot be read.
  std::filesystem::rename(machine_.nodeFolder(), machine_.nodeFolder() + ".away");
  // A plain file at the store's path is different from nothing at the path: it is an error here,
  // while the missing folder further down reads as an empty store.
  ASSERT_TRUE(writeFileAtomically(machine_.nodeFolder(), "not a folder"));
  EXPECT_EQ(client_.list({std::string(kDSRecordsAll)}, kComputers, {std::string(kDSNAttrRecordName)}, &found),
            kDirectoryStoreUnreadable);
  // The passwd file is intact at this point, yet listing users fails too, because what the store
  // holds for an account is part of its record and leaving it out would give an incomplete answer
  // as if it were complete.
  EXPECT_EQ(listUsers(), kDirectoryStoreUnreadable);
  EXPECT_EQ(client_.search(kUsers, "dsAttrTypeStandard:UniqueID", "501", &found), kDirectoryStoreUnreadable);
  {
    DirectoryClient fresh;
    // A node that is opened now fails at once, while client_, which opened its node earlier,
    // learns of the trouble from the status of its queries.
    EXPECT_EQ(fresh.openStatus(), kDirectoryStoreUnreadable);
  }

  // Without its store folder the machine still has its accounts, with what the files hold, and
  // the store's own records are gone with the folder.
  std::filesystem::remove(machine_.nodeFolder());
  // A new client, so that opening the node without a store folder is tested along with the
  // queries. The renamed folder stays away for the rest of the test.
  DirectoryClient fresh;
  ASSERT_EQ(fresh.openStatus(), kDirectoryNoError);
  ASSERT_EQ(fresh.list({std::string(kDSRecordsAll)}, kUsers, {std::string(kDSNAttrRecordName)}, &found),
            kDirectoryNoError);
  EXPECT_EQ(namesOf(found), users);
  ASSERT_EQ(fresh.search(kUsers, "dsAttrTypeStandard:UniqueID", "501", &found, {kRealName}), kDirectoryNoError);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "ada");
  // The full name comes from the account's passwd line, so it outlives the store folder.
  EXPECT_EQ(found[0].attributes[kRealName].at(0).bytes, "Ada Admin");
  ASSERT_EQ(fresh.list({std::string(kDSRecordsAll)}, kComputers, {std::string(kDSNAttrRecordName)}, &found),
            kDirectoryNoError);
  EXPECT_TRUE(found.empty());
}

TEST_F(LocalDirectoryServiceTest, RefusesBadQueriesWithALogLine) {
  struct Case {
    const char* what;
    // Each row has one bad part and is otherwise valid, so the logged line shows which check
    // refused it. The record type matters most as a path: its last part names a folder of the
    // store, and "../Users" would lead out of the place meant for it.
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<std::string> attributes;
    const char* line;
  } cases[] = {
      {"record type without prefix", {"ada"}, {"Users"}, {std::string(kDSNAttrRecordName)}, "invalid record type"},
      {"record type with a slash", {"ada"}, {"dsRecTypeStandard:../Users"}, {}, "invalid record type"},
      {"attribute type", {"ada"}, {kUsers}, {"nonsense"}, "invalid attribute type"},
      {"record name", {std::string("a\0b", 3)}, {kUsers}, {}, "invalid record name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    auto buffer = client_.service().allocateDataBuffer(0, 3072);
    std::uint32_t count = 0;
    ContinuationData continuation = 0;
    EXPECT_EQ(client_.service().getRecordList(client_.node(), buffer.get(), c.names, c.types, c.attributes, false,
                                              &count, &continuation),
              kDirectoryInvalidArgument);
    EXPECT_TRUE(anyLineContains(capture, c.line)) << ::testing::PrintToString(capture.lines());
  }
  auto buffer = client_.service().allocateDataBuffer(0, 3072);
  std::uint32_t count = 0;
  ContinuationData bogus = 12345;
  // A continuation has to be one that an earlier call gave out. An unknown number is refused as a
  // bad reference; taking it for the start of a listing could make a caller's loop run forever.
  EXPECT_EQ(client_.service().getRecordList(client_.node(), buffer.get(), {"ada"}, {kUsers}, {}, false, &count, &bogus),
            kDirectoryInvalidReference);
}

TEST_F(LocalDirectoryServiceTest, AuthenticationMethods) {
  const std::string clear(kDSStdAuthNodeNativeClearTextOK);
  struct Case {
    const char* what;
    std::string_view method;
    std::vector<std::string> items;
    // An unknown user gets the same status as a wrong password, so a password check does not tell
    // which names exist. Setting a password as root does tell them apart, with
    // kDirectoryRecordNotFound.
    DirectoryStatus status;
  } cases[] = {
      {"right password", clear, {"ada", SeededMachine::kAdminPassword}, kDirectoryNoError},
      {"name in another case", clear, {"ADA", SeededMachine::kAdminPassword}, kDirectoryNoError},
      {"wrong password", clear, {"ada", "wrong"}, kDirectoryAuthenticationFailed},
      {"other user's password", clear, {"ada", SeededMachine::kUserPassword}, kDirectoryAuthenticationFailed},
      {"empty password", clear, {"bob", ""}, kDirectoryAuthenticationFailed},
      {"unknown user", clear, {"nobody-here", "x"}, kDirectoryAuthenticationFailed},
      {"user without password", clear, {"root", ""}, kDirectoryAuthenticationFailed},
      {"missing item", clear, {"ada"}, kDirectoryInvalidArgument},
      {"unknown method", "dsAuthMethodStandard:dsAuthMagic", {"ada", "x"}, kDirectoryAuthMethodNotSupported},
      {"change with wrong old", kDSStdAuthChangePasswd, {"bob", "wrong", "new-bob"}, kDirectoryAuthenticationFailed},
      {"change", kDSStdAuthChangePasswd, {"bob", SeededMachine::kUserPassword, "new-bob"}, kDirectoryNoError},
      {"old password gone", clear, {"bob", SeededMachine::kUserPassword}, kDirectoryAuthenticationFailed},
      {"new password works", clear, {"bob", "new-bob"}, kDirectoryNoError},
      {"set as root", kDSStdAuthSetPasswdAsRoot, {"bob", "rooted-bob"}, kDirectoryNoError},
      {"set password works", clear, {"bob", "rooted-bob"}, kDirectoryNoError},
      {"set for unknown user", kDSStdAuthSetPasswdAsRoot, {"nobody-here", "x"}, kDirectoryRecordNotFound},
      {"write a hash that is not one", kDSStdAuthWriteSecureHash, {"bob", "plain"}, kDirectoryInvalidArgument},
  };
  // The rows run in order and build on each other: bob's password is changed by him, then set by
  // root, and the rows in between check that the newest one works. Moving a row changes what the
  // later ones expect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client_.authenticate(c.method, c.items, true), c.status);
  }
  // The secure hash goes out with its length and comes back in unchanged.
  std::string response;
  ASSERT_EQ(client_.authenticate(kDSStdAuthReadSecureHash, {"bob"}, false, &response), kDirectoryNoError);
  ASSERT_GE(response.size(), 4u);
  std::uint32_t length = 0;
  // The reply is a four-byte length in the machine's byte order followed by that many bytes.
  // Copying it out avoids reading a number from an address that may not be aligned for it.
  std::memcpy(&length, response.data(), 4);
  const std::string hash = response.substr(4, length);
  // substr returns less when the reply is shorter than its length says, so this comparison catches
  // a truncated hash.
  EXPECT_EQ(hash.size(), length);
  EXPECT_TRUE(hash.starts_with("$y$"));
  // The password is changed in between so that writing the old hash back has a visible effect: the
  // earlier password must work again and the temporary one must stop working.
  ASSERT_EQ(client_.authenticate(kDSStdAuthSetPasswdAsRoot, {"bob", "temporary"}, true), kDirectoryNoError);
  ASSERT_EQ(client_.authenticate(kDSStdAuthWriteSecureHash, {"bob", hash}, true), kDirectoryNoError);
  EXPECT_EQ(client_.authenticate(clear, {"bob", "rooted-bob"}, true), kDirectoryNoError);
  EXPECT_EQ(client_.authenticate(clear, {"bob", "temporary"}, true), kDirectoryAuthenticationFailed);
  // The hash never appears in the record.
  const auto record = readWholeFile(usersFolder() + "/bob.plist");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find(hash), std::string::npos);
  // Disabled accounts do not authenticate.
  ASSERT_EQ(client_.withRecord(kUsers, "bob",
                               [&](RecordReference r) {
                                 // The value is added and does not replace what the attribute may
                                 // already hold; one disabling value is enough. The right password
                                 // then fails with the same status as a wrong one.
                                 return client_.service().addAttributeValue(
                                     r, std::string(kDSNAttrAuthenticationAuthority), dataFromText(";DisabledUser;"));
                               }),
            kDirectoryNoError);
  EXPECT_EQ(client_.authenticate(clear, {"bob", "rooted-bob"}, true), kDirectoryAuthenticationFailed);
}

TEST_F(LocalDirectoryServiceTest, ADisabledAccountNeverAuthenticates) {
  const std::string clear(kDSStdAuthNodeNativeClearTextOK);
  const std::string password = SeededMachine::kUserPassword;
  const struct {
    const char* what;
    std::optional<std::string> authority;
    std::optional<std::string> passwordField;
    // The authority decides what the password field means. With ";basic;" or with no authority a
    // "*" disables the account, but with ";ShadowHash;" the same "*" does not, because the
    // password is checked against the hash kept elsewhere. Having neither field also counts as
    // disabled.
    bool disabled;
  } cases[] = {
      {"disabled as disableUser leaves it", ";basic;", "*", true},
      {"a disabling authority", ";disableduser;", "********", true},
      {"no authority and no password field", std::nullopt, std::nullopt, true},
      {"no authority and a password field that allows no login", std::nullopt, "*", true},
      {"a basic authority with the password kept elsewhere", ";basic;", "********", false},
      {"a shadow-hash authority", ";ShadowHash;", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.setLoginState("bob", c.authority, c.passwordField);
    const DirectoryStatus expected = c.disabled ? kDirectoryAuthenticationFailed : kDirectoryNoError;
    EXPECT_EQ(client_.authenticate(clear, {"bob", password}, true), expected) << "a check";
    EXPECT_EQ(client_.authenticate(clear, {"bob", password}, false), expected) << "a login";
    // The old and the new password are the same, so a change that succeeds leaves bob with the
    // password that the next row expects.
    EXPECT_EQ(client_.authenticate(kDSStdAuthChangePasswd, {"bob", password, password}, true), expected)
        << "a change by the holder";
  }
  // An authorization made from a password stands for its account: disabled, the account
  // authenticates the node with it no longer.
  std::shared_ptr<Authorization> authorization;
  const SecretBytes adminPassword(SeededMachine::kAdminPassword);
  // Made while the administrator can still log in; the test then disables the account and presents
  // the same authorization again.
  ASSERT_EQ(
      services().authorization->createAuthorization(SeededMachine::kAdminName, &adminPassword, {"system.preferences"},
                                                    kAuthorizationFlagDefaults, &authorization),
      errAuthorizationSuccess);
  AuthorizationExternalForm form{};
  ASSERT_EQ(authorization->makeExternalForm(&form), errAuthorizationSuccess);
  const auto authenticateWithForm = [&] {
    DataBuffer data(64);
    // The form goes in as raw bytes, not as an item with a length, as names and passwords do.
    EXPECT_TRUE(data.append(form));
    return client_.service().authenticate(client_.node(), kDSStdAuthWithAuthorizationRef, false, data, nullptr,
                                          nullptr);
  };
  // The form has to be accepted first; otherwise the refusal after the account is disabled could
  // have some other cause.
  EXPECT_EQ(authenticateWithForm(), kDirectoryNoError);
  machine_.setLoginState(SeededMachine::kAdminName, ";basic;", "*");
  EXPECT_EQ(authenticateWithForm(), kDirectoryAuthenticationFailed);
}

TEST_F(LocalDirectoryServiceTest, ShadowHashSchemes) {
  const std::string shadowFolder = machine_.nodeFolder() + "/.shadow";
  struct stat st {};
  ASSERT_EQ(::stat(shadowFolder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder with the hashes is
  // open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto authority = [&] {
    std::vector<FoundRecord> found;
    EXPECT_EQ(client_.list({"bob"}, kUsers, {std::string(kDSNAttrAuthenticationAuthority)}, &found), kDirectoryNoError);
    std::vector<std::string> values;
    for (const auto& v : found.at(0).attributes[std::string(kDSNAttrAuthenticationAuthority)])
      values.push_back(v.bytes);
    return values;
  };
  // Looks for text in the shadow files and checks on the way that those it visits are readable and
  // writable by their owner alone. It stops at the first match, so a call that returns true may
  // not have visited the rest, while one that returns false has visited them all.
  const auto shadowHolds = [&](std::string_view needle) {
    for (const auto& entry : std::filesystem::directory_iterator(shadowFolder)) {
      EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const auto text = readWholeFile(entry.path());
      if (text && text->find(needle) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_EQ(client_.authenticate(kDSStdAuthSetShadowHashWindows, {"bob", "wrong"}, true), kDirectoryNoError)
      << "a root process may set the scheme with any password";
  ASSERT_EQ(client_.authenticate(kDSStdAuthSetShadowHashWindows, {"bob", "password"}, true), kDirectoryNoError);
  // The scheme shows in the account's public attribute, so tools can tell that an NT hash is kept
  // without reading the shadow file.
  EXPECT_EQ(authority(), std::vector<std::string>{";ShadowHash;SMB-NT"});
  // NT hash of "password" (8846F7EAEE8FB117AD06BDD830B7586C) in base64.
  EXPECT_TRUE(shadowHolds("iEb36u6PsRetBr3YMLdYbA=="));
  EXPECT_EQ(client_.authenticate(kDSStdAuthNodeNativeClearTextOK, {"bob", "password"}, true), kDirectoryNoError);
  // A password change keeps the NT hash in step.
  ASSERT_EQ(client_.authenticate(kDSStdAuthChangePasswd, {"bob", "password", "changed"}, true), kDirectoryNoError);
  EXPECT_FALSE(shadowHolds("iEb36u6PsRetBr3YMLdYbA=="));
  // Needed together with the check before it: the old value is gone but the key is still there, so
  // the hash was replaced and not dropped.
  EXPECT_TRUE(shadowHolds("<key>nt</key>"));
  ASSERT_EQ(client_.authenticate(kDSStdAuthSetShadowHashSecure, {"bob", "changed"}, true), kDirectoryNoError);
  EXPECT_EQ(authority(), std::vector<std::string>{";ShadowHash;"});
  // Going back to the secure scheme must remove the NT hash itself and not just its mention in the
  // authority, since the weaker hash would otherwise stay on disk.
  EXPECT_FALSE(shadowHolds("<key>nt</key>"));
  EXPECT_EQ(client_.authenticate(kDSStdAuthNodeNativeClearTextOK, {"bob", "changed"}, true), kDirectoryNoError);
}

TEST_F(LocalDirectoryServiceTest, PasswordFollowsRenamesAndIdentityChanges) {
  const std::string clear(kDSStdAuthNodeNativeClearTextOK);
  ASSERT_EQ(client_.withRecord(kUsers, "bob",
                               [&](RecordReference record) {
                                 // Name and GeneratedUID change within one opening, so a password
                                 // filed under either of them would be lost unless it moved along
                                 // with the record.
                                 EXPECT_EQ(client_.service().setRecordName(record, "robert"), kDirectoryNoError);
                                 return client_.service().removeAttribute(record, std::string(kDS1AttrGeneratedUID));
                               }),
            kDirectoryNoError);
  EXPECT_EQ(client_.authenticate(clear, {"robert", SeededMachine::kUserPassword}, true), kDirectoryNoError);
  // Renames once more, now that the record's stored UUID has been removed, so the password has to
  // be carried over without relying on it.
  ASSERT_EQ(client_.withRecord(kUsers, "robert",
                               [&](RecordReference record) { return client_.service().setRecordName(record, "rob"); }),
            kDirectoryNoError);
  EXPECT_EQ(client_.authenticate(clear, {"rob", SeededMachine::kUserPassword}, true), kDirectoryNoError);
  ASSERT_EQ(
      client_.withRecord(kUsers, "rob", [&](RecordReference record) { return client_.service().deleteRecord(record); }),
      kDirectoryNoError);
  std::size_t shadows = 0;
  // Counts files and ignores their names, because what matters is that deleting the user, after
  // two renames, leaves no hash behind under his present name or an earlier one.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(machine_.nodeFolder() + "/.shadow")) {
    ++shadows;
  }
  EXPECT_EQ(shadows, 1u) << "only ada's shadow file is left";
}

TEST_F(LocalDirectoryServiceTest, AuthorizationBasedAuthentication) {
  AuthorizationAuthority& authority = *services().authorization;
  std::shared_ptr<Authorization> authorization;
  // Made without a name and password, so what the node accepts below is the authorization itself
  // and not a password check for some account.
  ASSERT_EQ(authority.createAuthorization(std::nullopt, nullptr, {"system.preferences"}, kAuthorizationFlagDefaults,
                                          &authorization),
            errAuthorizationSuccess);
  AuthorizationExternalForm form{};
  ASSERT_EQ(authorization->makeExternalForm(&form), errAuthorizationSuccess);
  const auto authenticateWith = [&](std::span<const std::uint8_t> bytes) {
    DataBuffer data(64);
    EXPECT_TRUE(data.append(bytes));
    return client_.service().authenticate(client_.node(), kDSStdAuthWithAuthorizationRef, true, data, nullptr, nullptr);
  };
  EXPECT_EQ(authenticateWith(form), kDirectoryNoError);
  AuthorizationExternalForm forged = form;
  // Flipping all bits of a byte changes it whatever its value was, so the forged form is sure to
  // differ from the real one while keeping its length.
  forged[0] ^= 0xFF;
  EXPECT_EQ(authenticateWith(forged), kDirectoryAuthenticationFailed);
  // A form of the wrong length is an invalid argument, while one of the right length that names no
  // authorization is a failed authentication.
  EXPECT_EQ(authenticateWith(std::span(form).first(31)), kDirectoryInvalidArgument);
  // The form only refers to the authorization and does not contain it: the same bytes that worked
  // before are refused once the last holder lets go, so a caller must keep the object for as long
  // as the form is in use.
  authorization.reset();
  EXPECT_EQ(authenticateWith(form), kDirectoryAuthenticationFailed);
}

}  // namespace
}  // namespace ostrel::test
