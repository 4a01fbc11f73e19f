// SPDX-License-Identifier: LGPL-2.1-or-later
// The host configuration file: any file reads without a crash, and the text written back for it
// reads as exactly the same variables and writes back as the same text. A change made in memory
// (a variable removed, one set) shows in the re-read file exactly, and nothing else changes.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/frame/HostConfig.h"
#include "ostrel/platform/Paths.h"

namespace {

using ostrel::frame::HostConfig;

bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Every name a variable read from `text` could have: the run of name bytes that starts a line.
void addCandidateNames(std::string_view text, std::set<std::string>& names) {
  while (!text.empty()) {
    std::size_t at = 0;
    while (at < text.size() && isNameByte(text[at])) ++at;
    if (at > 0) names.emplace(text.substr(0, at));
    const std::size_t feed = text.find('\n');
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
}

void writeHostconfig(std::string_view text) {
  if (!ostrel::writeFileAtomically(ostrel::platform::systemPath("/etc/hostconfig"), text)) __builtin_trap();
}

// A HostConfig read from `text` written as the file.
std::shared_ptr<HostConfig> readText(std::string_view text) {
  writeHostconfig(text);
  auto config = HostConfig::init();
  if (!config->readFromFileSystem()) __builtin_trap();
  return config;
}

// Whether two configurations hold the same value (or none) for every name.
bool sameVariables(const HostConfig& a, const HostConfig& b, const std::set<std::string>& names) {
  for (const std::string& name : names) {
    if (a.valueForVariable(name) != b.valueForVariable(name)) return false;
  }
  return true;
}

// A value the file can hold on one line and HostConfig accepts: non-empty, no line feed, carriage
// return or NUL, not starting with a blank (blanks after '=' are not part of the value).
std::string storableValue(std::string_view bytes) {
  std::string value;
  for (char c : bytes) {
    if (c == '\n' || c == '\r' || c == '\0') continue;
    if (value.empty() && (c == ' ' || c == '\t')) continue;
    value += c;
  }
  return value.empty() ? std::string("-YES-") : value;
}

std::string nameFrom(std::string_view bytes) {
  std::string name;
  for (char c : bytes) {
    if (isNameByte(c)) name += c;
  }
  return name.empty() ? std::string("FUZZNEW") : name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private system root, so that the file written for each input is nobody else's; in memory
  // where possible, since every input writes the file three times, each synced.
  std::error_code error;
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
  static std::string root = (base / "fuzz_hostconfig.XXXXXX").string();
  if (!::mkdtemp(root.data())) std::abort();
  ::setenv("OSTREL_ROOT", root.c_str(), 1);
  // The folder the host configuration file lives in on this root.
  std::filesystem::create_directories(
      std::filesystem::path(ostrel::platform::systemPath("/etc/hostconfig")).parent_path());
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto first = readText(input);
  const std::optional<std::string> text = first->contents();
  if (!text) __builtin_trap();
  std::set<std::string> names;
  addCandidateNames(input, names);
  addCandidateNames(*text, names);

  // The round trip loses and invents no variable, and is stable.
  const auto second = readText(*text);
  if (!sameVariables(*first, *second, names)) __builtin_trap();
  const std::optional<std::string> again = second->contents();
  if (again != text) __builtin_trap();

  // Remove the file's first variable, set one named and valued from the input's second half.
  std::optional<std::string> removed;
  for (std::string_view rest = input; !rest.empty() && !removed;) {
    std::size_t at = 0;
    while (at < rest.size() && isNameByte(rest[at])) ++at;
    if (at > 0 && first->valueForVariable(std::string(rest.substr(0, at)))) removed = std::string(rest.substr(0, at));
    const std::size_t feed = rest.find('\n');
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  const std::string_view tail = input.substr(input.size() / 2);
  const std::string newName = nameFrom(tail.substr(0, 8));
  const std::string newValue = storableValue(tail);
  // contents() edits the file as it is on disk: put the input back first.
  auto edited = readText(input);
  if (removed) edited->removeVariable(*removed);
  edited->setValue_forVariable(newValue, newName);
  const std::optional<std::string> editedText = edited->contents();
  if (!editedText) __builtin_trap();
  const auto reread = readText(*editedText);
  names.insert(newName);
  for (const std::string& name : names) {
    std::optional<std::string> expected = first->valueForVariable(name);
    if (removed && name == *removed) expected.reset();
    if (name == newName) expected = newValue;
    if (reread->valueForVariable(name) != expected) __builtin_trap();
  }
  return 0;
}
