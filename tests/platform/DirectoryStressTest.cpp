// SPDX-License-Identifier: LGPL-2.1-or-later
// Eight processes change the local directory at once for ten seconds while one of them is killed
// at random moments and restarted. The users they make are accounts of the account files, with
// entries in the record store. Afterwards the account files pass pwck and grpck, every store file
// parses, the ID index agrees with the entries, and every change a writer saw committed is there
// exactly once. A correctness test: it takes about twelve seconds and checks no timing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"
#include "ostrel/platform/linux/directory/LocalDirectoryService.h"
#include "tests/platform/DirectoryClient.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/ToolRun.h"

namespace ostrel::test {
namespace {

using namespace ostrel::platform;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 8;
// The writers run at least this long, and on until the run has had enough kills and commits to
// mean something, however loaded the machine is; the safety bound ends a run that never gets there.
constexpr auto kDuration = std::chrono::seconds(10);
constexpr auto kSafetyBound = std::chrono::seconds(120);
constexpr int kEnoughKills = 10;
constexpr std::size_t kEnoughCommits = 100;
constexpr const char* kUsers = "dsRecTypeStandard:Users";

void journal(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The changes the journals of a folder report done so far.
std::size_t doneSoFar(const std::string& journals) {
  std::size_t done = 0;
  for (int i = 0; i < kWriters; ++i) {
    std::ifstream in(journals + "/" + std::to_string(i));
    std::string line;
    while (std::getline(in, line)) done += line.starts_with("done ");
  }
  return done;
}

// One writer: creates, changes and deletes its own records until the file `stopPath` exists,
// journalling each step before it starts ("begin") and after the store reported success ("done").
[[noreturn]] void writer(int index, int generation, const std::string& journalPath, const std::string& stopPath) {
  const int fd = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  native::LocalDirectoryService service;
  DirectoryClient client("/Local/Default", &service);
  std::mt19937 random(static_cast<unsigned>(index * 7919 + generation * 104729 + ::getpid()));
  std::vector<std::string> mine;
  int serial = 0;
  while (!exists(stopPath)) {
    const int choice = static_cast<int>(random() % 10);
    if (mine.empty() || choice < 4) {
      const std::string name =
          "w" + std::to_string(index) + "g" + std::to_string(generation) + "n" + std::to_string(serial);
      const std::string id = std::to_string(10000 + index * 100000 + generation * 1000 + serial);
      ++serial;
      journal(fd, "begin create " + name + " " + id);
      if (service.createRecord(client.node(), kUsers, name) != kDirectoryNoError) continue;
      const auto status = client.withRecord(kUsers, name, [&](RecordReference record) {
        const auto added = service.addAttribute(record, "dsAttrTypeStandard:UniqueID", dataFromText(id));
        return added != kDirectoryNoError
                   ? added
                   : service.addAttribute(record, "dsAttrTypeStandard:PrimaryGroupID", dataFromText("100"));
      });
      if (status == kDirectoryNoError) {
        journal(fd, "done create " + name + " " + id);
        mine.push_back(name);
      }
    } else if (choice < 8) {
      const std::string& name = mine[random() % mine.size()];
      const std::string value = "v" + std::to_string(serial++);
      journal(fd, "begin change " + name + " " + value);
      const auto status = client.withRecord(kUsers, name, [&](RecordReference record) {
        (void)service.removeAttribute(record, "dsAttrTypeStandard:RealName");
        return service.addAttribute(record, "dsAttrTypeStandard:RealName", dataFromText(value));
      });
      if (status == kDirectoryNoError) journal(fd, "done change " + name + " " + value);
    } else {
      const std::size_t at = random() % mine.size();
      const std::string name = mine[at];
      journal(fd, "begin delete " + name);
      const auto status =
          client.withRecord(kUsers, name, [&](RecordReference record) { return service.deleteRecord(record); });
      if (status == kDirectoryNoError) {
        journal(fd, "done delete " + name);
        mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
  ::close(fd);
  ::_exit(0);
}

pid_t startWriter(int index, int generation, const std::string& journalPath, const std::string& stopPath) {
  const pid_t pid = ::fork();
  if (pid == 0) writer(index, generation, journalPath, stopPath);
  return pid;
}

struct Expected {
  bool mayExist = false;
  bool mustExist = false;
  std::string id;
  std::set<std::string> names;  // acceptable RealName values ("" for none)
};

TEST(DirectoryStressTest, ConcurrentWritersWithKillsLoseNothing) {
  SeededMachine machine;
  // The machine's own accounts, there before the writers start.
  std::set<std::string> own;
  {
    std::vector<std::string> files;
    const auto local = native::localNodeStore(machine.root());
    ASSERT_EQ(local->listRecordFiles(kUsers, &files), kDirectoryNoError);
    for (const auto& file : files) {
      native::StoredRecord record;
      ASSERT_EQ(local->readRecordFile(kUsers, file, &record), kDirectoryNoError) << file;
      own.insert(record.name());
    }
    ASSERT_TRUE(own.contains("root") && own.contains("ada") && own.contains("bob"));
  }
  const std::string journals = machine.root() + "/journals";
  std::filesystem::create_directories(journals);
  const std::string stop = machine.root() + "/stop";
  const auto start = Clock::now();
  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(startWriter(i, 0, journals + "/" + std::to_string(i), stop));
  std::mt19937 random(12345);
  int kills = 0;
  int generation = 0;
  while (Clock::now() - start < kSafetyBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
    ::kill(writers[0], SIGKILL);
    ::waitpid(writers[0], nullptr, 0);
    ++kills;
    writers[0] = startWriter(0, ++generation, journals + "/0", stop);
    if (Clock::now() - start >= kDuration && kills > kEnoughKills && doneSoFar(journals) > kEnoughCommits) break;
  }
  std::ofstream(stop).put('\n');
  for (const pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // What the journals allow.
  std::map<std::string, Expected> expected;
  std::set<std::string> interrupted;  // creations and deletions begun and never reported done
  std::size_t committed = 0;
  for (int i = 0; i < kWriters; ++i) {
    std::ifstream in(journals + "/" + std::to_string(i));
    std::string phase, op, name, value;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      fields >> phase >> op >> name;
      fields >> value;
      Expected& e = expected[name];
      if (op == "create") {
        e.id = value;
        e.mayExist = true;
        e.names.insert("");
        if (phase == "done") e.mustExist = true, ++committed, interrupted.erase(name);
        if (phase == "begin") interrupted.insert(name);
      } else if (op == "change") {
        // A change is two commits, the old RealName removed and then the new one added: a writer
        // killed between them leaves the record without one.
        e.names.insert(value);
        e.names.insert("");
        if (phase == "done") {
          e.names = {value};
          ++committed;
        }
      } else if (op == "delete") {
        e.mustExist = false;
        if (phase == "done") e.mayExist = false, ++committed, interrupted.erase(name);
        if (phase == "begin") interrupted.insert(name);
      }
      value.clear();
    }
  }

  // Every record reads, each in the file its name gives, with the changes its writer committed.
  const auto local = native::localNodeStore(machine.root());
  std::vector<std::string> files;
  ASSERT_EQ(local->listRecordFiles(kUsers, &files), kDirectoryNoError);
  std::set<std::string> present;
  for (const auto& file : files) {
    native::StoredRecord record;
    ASSERT_EQ(local->readRecordFile(kUsers, file, &record), kDirectoryNoError) << file;
    EXPECT_EQ(native::DirectoryStore::recordFileName(record.name()), file);
    EXPECT_TRUE(present.insert(record.name()).second) << "duplicate " << record.name();
    const auto found = expected.find(record.name());
    if (found == expected.end()) {
      EXPECT_TRUE(own.contains(record.name())) << record.name();
      continue;
    }
    EXPECT_TRUE(found->second.mayExist) << "deleted record came back: " << record.name();
    if (const auto id = record.firstText("dsAttrTypeStandard:UniqueID")) {
      EXPECT_EQ(*id, found->second.id) << record.name();
    }
    const std::string realName = record.firstText("dsAttrTypeStandard:RealName").value_or("");
    EXPECT_TRUE(found->second.names.contains(realName))
        << record.name() << " lost a committed change: RealName \"" << realName << "\" read";
  }
  for (const auto& [name, e] : expected) {
    if (e.mustExist) {
      EXPECT_TRUE(present.contains(name)) << "committed record lost: " << name;
    }
  }
  for (const std::string& name : own) EXPECT_TRUE(present.contains(name)) << "the machine's account lost: " << name;

  // The account files are whole and consistent: no half-written file, no line lost or doubled.
  if (haveShadowTools()) {
    makeHomesAndShells(machine.root());
    const auto passwd = run({"/usr/sbin/pwck", "-r", "-R", machine.root()});
    // A writer killed between writing passwd and shadow leaves its new account without a shadow
    // line, or its deleted one with a shadow line alone, as useradd or userdel killed there would:
    // pwck may name such accounts, and no other.
    if (passwd.exitCode != 0) {
      std::istringstream complaints(passwd.output);
      std::string line;
      while (std::getline(complaints, line)) {
        const auto open = line.find('\'');
        if (open == std::string::npos) continue;
        const std::string name = line.substr(open + 1, line.find('\'', open + 1) - open - 1);
        EXPECT_TRUE(interrupted.contains(name)) << passwd.output;
      }
    }
    const auto group = run({"/usr/sbin/grpck", "-r", "-R", machine.root()});
    EXPECT_EQ(group.exitCode, 0) << group.output;
  }

  // Every file of the store parses and is in the file its name gives.
  native::DirectoryStore store(machine.nodeFolder(), "/Local/Default");
  std::vector<std::string> entries;
  ASSERT_EQ(store.listRecordFiles(kUsers, &entries), kDirectoryNoError);
  std::map<std::string, std::string> idsOnDisk;  // record file -> UniqueID
  for (const auto& file : entries) {
    const auto text = readWholeFile(machine.nodeFolder() + "/Users/" + file);
    ASSERT_TRUE(text) << file;
    std::string error;
    const auto record = native::parseRecordFile(*text, &error);
    ASSERT_TRUE(record) << file << ": " << error;
    EXPECT_EQ(native::DirectoryStore::recordFileName(record->name()), file);
    if (const auto id = record->firstText("dsAttrTypeStandard:UniqueID")) idsOnDisk[file] = *id;
  }

  // The index (repaired first if a killed writer left it stale) agrees with the records.
  std::vector<std::string> ignored;
  ASSERT_EQ(store.lookupIndexed(kUsers, "dsAttrTypeStandard:UniqueID", "0", &ignored), kDirectoryNoError);
  ASSERT_FALSE(idsOnDisk.empty());
  // The index file read on its own terms: after its header, "type" lines open a type folder and
  // "value" lines give an attribute's value and its record files, tab-separated.
  const auto index = readWholeFile(store.indexPath());
  ASSERT_TRUE(index);
  std::map<std::string, std::string> idsInIndex;
  std::istringstream lines(*index);
  std::string folder;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '\t');) fields.push_back(part);
    if (fields.size() == 3 && fields[0] == "type") folder = fields[1];
    if (folder != "Users" || fields.size() < 4 || fields[0] != "value" || fields[1] != "dsAttrTypeStandard:UniqueID") {
      continue;
    }
    for (std::size_t i = 3; i < fields.size(); ++i) {
      EXPECT_TRUE(idsInIndex.emplace(fields[i], fields[2]).second) << "indexed twice: " << fields[i];
    }
  }
  EXPECT_EQ(idsInIndex, idsOnDisk);

  // Every writer is gone now, so whatever temporaries the killed ones left are the next lock's to
  // remove, and none may stay.
  native::DirectoryStore next(machine.nodeFolder(), "/Local/Default");
  ASSERT_EQ(next.rebuildIndex(), kDirectoryNoError);
  for (const std::string& folder :
       {machine.nodeFolder(), machine.nodeFolder() + "/Users", machine.nodeFolder() + "/.shadow"}) {
    if (!std::filesystem::exists(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_FALSE(isAtomicWriteTemporary(entry.path().filename().string())) << entry.path();
    }
  }
  std::cout << "stress: " << kWriters << " writers, " << kills << " kills, " << committed << " committed changes, "
            << files.size() << " records at the end\n";
  EXPECT_GT(kills, kEnoughKills);
  EXPECT_GT(committed, kEnoughCommits);
}

}  // namespace
}  // namespace ostrel::test
