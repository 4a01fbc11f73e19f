// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's edits of the network-time daemons' files: for every list of valid addresses, the
// edited text starts with one server line per address, in order, and then keeps each line that is
// not a server or pool line, in order (chrony and ntp); or holds exactly one NTP= assignment in
// its [Time] sections, whose words are the addresses, and keeps every other line (timesyncd). Both
// edit to themselves again.
//
// Input: its first byte is the length n of the address list; the list is the input's last n bytes
// (or all of the rest, when shorter), addresses separated by ','; the text is what lies between.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/TimeSettings.h"
#include "tools/writeconfig/TimeConfigFiles.h"

namespace {

using namespace ostrel::writeconfig;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n') ++end;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view strip(std::string_view text, std::string_view blanks) {
  while (!text.empty() && blanks.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && blanks.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// A chrony/ntp directive line naming a server or a pool: its first word, read the daemons' way.
bool namesServer(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
  const std::string_view word = line.substr(i, j - i);
  return word == "server" || word == "pool";
}

void checkServerLines(std::string_view text, const std::vector<std::string>& servers) {
  const std::string edited = withTimeServerLines(text, servers);
  const std::vector<std::string_view> lines = splitLines(edited);
  if (lines.size() < servers.size()) __builtin_trap();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (lines[i] != "server " + servers[i] + " iburst") __builtin_trap();
  }
  std::vector<std::string_view> kept;
  for (const std::string_view line : splitLines(text)) {
    if (!namesServer(line)) kept.push_back(line);
  }
  if (!std::equal(lines.begin() + static_cast<std::ptrdiff_t>(servers.size()), lines.end(), kept.begin(), kept.end()))
    __builtin_trap();
  if (withTimeServerLines(edited, servers) != edited) __builtin_trap();
}

struct IniLine {
  std::string_view text;
  bool ntpInTime;
  bool timeHeader;
};

std::vector<IniLine> iniLines(std::string_view text) {
  std::vector<IniLine> out;
  bool inTime = false;
  for (const std::string_view line : splitLines(text)) {
    const std::string_view body = strip(line, " \t\r");
    if (!body.empty() && body[0] == '[') {
      inTime = body == "[Time]";
      out.push_back({line, false, inTime});
      continue;
    }
    bool ntp = false;
    if (inTime && !body.empty() && body[0] != '#' && body[0] != ';') {
      const std::size_t equals = body.find('=');
      ntp = equals != std::string_view::npos && strip(body.substr(0, equals), " \t\r") == "NTP";
    }
    out.push_back({line, ntp, false});
  }
  return out;
}

void checkTimesyncd(std::string_view text, const std::vector<std::string>& servers) {
  const std::string edited = withTimesyncdServers(text, servers);
  const std::vector<IniLine> before = iniLines(text);
  std::vector<std::string_view> kept;
  bool hadTime = false;
  for (const IniLine& line : before) {
    hadTime = hadTime || line.timeHeader;
    if (!line.ntpInTime) kept.push_back(line.text);
  }
  if (!hadTime) {
    if (!before.empty()) kept.push_back("");
    kept.push_back("[Time]");
  }
  std::vector<std::string_view> others;
  std::size_t assignments = 0;
  for (const IniLine& line : iniLines(edited)) {
    if (!line.ntpInTime) {
      others.push_back(line.text);
      continue;
    }
    ++assignments;
    std::string_view value = strip(line.text, " \t\r");
    value.remove_prefix(value.find('=') + 1);
    std::vector<std::string> words;
    std::string word;
    for (const char c : value) {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) words.push_back(word);
    if (words != servers) __builtin_trap();
  }
  if (assignments != 1 || others != kept) __builtin_trap();
  if (withTimesyncdServers(edited, servers) != edited) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t listSize = std::min<std::size_t>(data[0], rest.size());
  const std::string_view text = rest.substr(0, rest.size() - listSize);
  std::string_view list = rest.substr(rest.size() - listSize);
  std::vector<std::string> servers;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view address = list.substr(0, comma);
    // Only what the helper accepts reaches the edits.
    if (ostrel::platform::isValidTimeServerAddress(address)) servers.emplace_back(address);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  checkServerLines(text, servers);
  checkTimesyncd(text, servers);
  return 0;
}
