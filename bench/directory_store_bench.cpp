// SPDX-License-Identifier: LGPL-2.1-or-later
// The local directory store at its interface: one user looked up by name and by UniqueID, and all
// users listed with the 23 attribute types a user listing asks for, with 1,000, 10,000 and 100,000
// users in the node (the seeded machines of BenchUsers.h, made once and kept in the build tree).
// Below the interface: every user's record file read through the store, and one record file parsed
// in memory by the reader's direct pass and by the general property-list reader.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench/BenchUsers.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryRecordReader.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

namespace {

using namespace ostrel::platform;

using ostrel::bench::benchUserName;
using ostrel::bench::kFirstUserID;
using ostrel::bench::kListingSet;
using ostrel::bench::withSpread;

// The machine with `count` seeded users (and root), with a session and its local node open.
struct Machine {
  std::string root;
  DirectoryReference session = 0;
  NodeReference node = 0;
};

Machine& machineWith(int count) {
  static std::map<int, std::unique_ptr<Machine>> machines;
  auto& slot = machines[count];
  if (slot) {
    ::setenv("OSTREL_ROOT", slot->root.c_str(), 1);
    return *slot;
  }
  slot = std::make_unique<Machine>();
  slot->root = ostrel::bench::cachedMachine(count);
  if (slot->root.empty()) std::abort();
  ::setenv("OSTREL_ROOT", slot->root.c_str(), 1);
  DirectoryService& service = *services().directory;
  if (service.openSession(&slot->session) != kDirectoryNoError ||
      service.openNode(slot->session, {"Local", "Default"}, &slot->node) != kDirectoryNoError) {
    std::abort();
  }
  return *slot;
}

// Runs one query to its end with buffer doubling; returns the number of records.
template <class Query>
std::size_t drain(DirectoryService& service, DirectoryReference session, Query query) {
  auto buffer = service.allocateDataBuffer(session, 3072);
  ContinuationData continuation = 0;
  std::size_t records = 0;
  for (;;) {
    std::uint32_t count = 0;
    const DirectoryStatus status = query(buffer.get(), &count, &continuation);
    if (status == kDirectoryBufferTooSmall) {
      buffer = service.allocateDataBuffer(session, buffer->size() * 2);
      continue;
    }
    if (status != kDirectoryNoError) std::abort();
    for (std::uint32_t r = 1; r <= count; ++r) {
      RecordEntry entry;
      if (service.getRecordEntry(0, *buffer, r, &entry) != kDirectoryNoError) std::abort();
      for (std::uint32_t a = 1; a <= entry.attributeCount; ++a) {
        AttributeEntry attribute;
        if (service.getAttributeEntry(0, *buffer, entry, a, &attribute) != kDirectoryNoError) std::abort();
        for (std::uint32_t v = 1; v <= attribute.valueCount; ++v) {
          AttributeValueEntry value;
          if (service.getAttributeValue(0, *buffer, attribute, v, &value) != kDirectoryNoError) std::abort();
          benchmark::DoNotOptimize(value.bytes.data());
        }
      }
    }
    records += count;
    if (continuation == 0) return records;
  }
}

void BM_LookupUserByName(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Machine& machine = machineWith(count);
  DirectoryService& service = *services().directory;
  std::mt19937 random(1);
  for (auto _ : state) {
    const std::string name = benchUserName(static_cast<std::int64_t>(random() % static_cast<unsigned>(count)));
    const auto found = drain(service, machine.session, [&](DataBuffer* buffer, std::uint32_t* n, ContinuationData* c) {
      return service.getRecordList(machine.node, buffer, {name}, {std::string(kDSStdRecordTypeUsers)}, kListingSet,
                                   false, n, c);
    });
    if (found != 1) std::abort();
  }
}

void BM_LookupUserByID(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Machine& machine = machineWith(count);
  DirectoryService& service = *services().directory;
  std::mt19937 random(2);
  for (auto _ : state) {
    const std::string id = std::to_string(kFirstUserID + random() % static_cast<unsigned>(count));
    const auto found = drain(service, machine.session, [&](DataBuffer* buffer, std::uint32_t* n, ContinuationData* c) {
      return service.searchRecords(machine.node, buffer, {std::string(kDSStdRecordTypeUsers)},
                                   std::string(kDS1AttrUniqueID), dataFromText(id), {}, false, n, c);
    });
    if (found != 1) std::abort();
  }
}

void BM_ListAllUsers(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Machine& machine = machineWith(count);
  DirectoryService& service = *services().directory;
  // The machine's system accounts are users too.
  const auto expected = static_cast<std::size_t>(ostrel::bench::passwdEntries(machine.root));
  for (auto _ : state) {
    const auto found = drain(service, machine.session, [&](DataBuffer* buffer, std::uint32_t* n, ContinuationData* c) {
      return service.getRecordList(machine.node, buffer, {std::string(kDSRecordsAll)},
                                   {std::string(kDSStdRecordTypeUsers)}, kListingSet, false, n, c);
    });
    if (found != expected) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected));
}

// One seeded user's record file, as the store writes it.
std::string sampleRecordFile() {
  Machine& machine = machineWith(1000);
  std::string text;
  const std::string path = machine.root + ostrel::platform::linuxPath(ostrel::platform::native::kLocalNodeFolder) +
                           "/Users/" + benchUserName(1) + ".plist";
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    std::fclose(file);
  }
  if (text.empty()) std::abort();
  return text;
}

// Parsing one record file in memory: the direct pass into a reused reader, then the general
// property-list reader with its copy into a StoredRecord.
void BM_ParseRecordDirect(benchmark::State& state) {
  const std::string text = sampleRecordFile();
  ostrel::platform::native::RecordFileReader reader;
  for (auto _ : state) {
    if (!reader.parse(text, nullptr) || !reader.readDirectly()) std::abort();
    benchmark::DoNotOptimize(reader.attributes().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ParseRecordGenerally(benchmark::State& state) {
  const std::string text = sampleRecordFile();
  for (auto _ : state) {
    auto record = ostrel::platform::native::parseRecordFileGenerally(text, nullptr);
    if (!record) std::abort();
    benchmark::DoNotOptimize(record->attributes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Every user's store entry read through the store alone (no account files), without the service's
// buffers: the file reading and parsing share of a listing.
void BM_ReadAllRecordFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Machine& machine = machineWith(count);
  ostrel::platform::native::DirectoryStore store(
      machine.root + ostrel::platform::linuxPath(ostrel::platform::native::kLocalNodeFolder),
      std::string(kDirectoryDefaultLocalNodeName));
  ostrel::platform::native::RecordFileReader reader;
  for (auto _ : state) {
    std::vector<std::string> files;
    if (store.listRecordFiles(kDSStdRecordTypeUsers, &files) != kDirectoryNoError) std::abort();
    if (files.size() != static_cast<std::size_t>(count)) std::abort();
    for (const std::string& file : files) {
      if (store.readRecordFile(kDSStdRecordTypeUsers, file, reader) != kDirectoryNoError) std::abort();
      benchmark::DoNotOptimize(reader.attributes().data());
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// Grouped by size; the record file of the smallest machine serves the parsing benchmarks.
BENCHMARK(BM_ParseRecordDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseRecordGenerally)->Unit(benchmark::kMicrosecond);
void registerAll() {
  for (const std::int64_t size : ostrel::bench::kListingSizes) {
    withSpread(benchmark::RegisterBenchmark("BM_LookupUserByName", BM_LookupUserByName))
        ->Arg(size)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond);
    withSpread(benchmark::RegisterBenchmark("BM_LookupUserByID", BM_LookupUserByID))
        ->Arg(size)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond);
    withSpread(benchmark::RegisterBenchmark("BM_ListAllUsers", BM_ListAllUsers))
        ->Arg(size)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
    withSpread(benchmark::RegisterBenchmark("BM_ReadAllRecordFiles", BM_ReadAllRecordFiles))
        ->Arg(size)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
  }
}
const int kRegistered = (registerAll(), 0);

}  // namespace
