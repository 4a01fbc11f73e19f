// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/TimeConfigFiles.h"

#include <algorithm>

#include "ostrel/core/TextLines.h"

namespace ostrel::writeconfig {

namespace {

bool startsWithWord(std::string_view text, std::string_view word) noexcept {
  if (!text.starts_with(word)) return false;
  if (text.size() == word.size()) return true;
  const char next = text[word.size()];
  return next == ' ' || next == '\t' || next == '\r';
}

// Whether a line of a timesyncd file assigns NTP (comments, blanks and other keys do not).
bool isNTPAssignment(std::string_view line) noexcept {
  const std::string_view text = trimmed(line);
  if (text.empty() || text.front() == '#' || text.front() == ';') return false;
  const auto equals = text.find('=');
  // The whole key before the first '=' is compared, so "FallbackNTP=a" is left alone while "NTP =
  // a" counts.
  return equals != std::string_view::npos && trimmed(text.substr(0, equals)) == "NTP";
}

// A '[' in front is enough, so a malformed header also ends the section before it.
bool isSectionHeader(std::string_view line) noexcept {
  const std::string_view text = trimmed(line);
  return !text.empty() && text.front() == '[';
}

}  // namespace

bool isTimeServerLine(std::string_view line) noexcept {
  // Only blanks and tabs are skipped, so a commented "#server a" fails the word test and is kept.
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const std::string_view text = line.substr(first);
  return startsWithWord(text, "server") || startsWithWord(text, "pool");
}

std::string withTimeServerLines(std::string_view conf, const std::vector<std::string>& servers) {
  std::string out;
  for (const std::string& server : servers) out += "server " + server + " " + std::string(kTimeServerOptions) + "\n";
  for (const std::string_view line : linesOf(conf)) {
    // Dropping the old lines makes a repeated edit with the same servers give the same text
    // instead of piling them up.
    if (isTimeServerLine(line)) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

// Works in two passes: the first marks the lines, the second writes them. Whether the key belongs
// right after a [Time] header depends on lines further down, so nothing can be written while still
// reading.
std::string withTimesyncdServers(std::string_view conf, const std::vector<std::string>& servers) {
  std::string setting = "NTP=";
  for (std::size_t i = 0; i < servers.size(); ++i) setting += (i ? " " : "") + servers[i];
  struct Line {
    std::string_view text;
    bool timeHeader = false;
    bool ntpKey = false;  // an NTP= line of a [Time] section
  };
  std::vector<Line> lines;
  bool inTime = false;
  for (const std::string_view text : linesOf(conf)) {
    Line line{text};
    if (isSectionHeader(text)) {
      // Any other header clears the flag, so an NTP= line in a different section is copied
      // unchanged.
      inTime = trimmed(text) == "[Time]";
      line.timeHeader = inTime;
    } else if (inTime && isNTPAssignment(text)) {
      line.ntpKey = true;
    }
    lines.push_back(line);
  }
  // Looks at all [Time] sections together: with a key only in the second one, that line is
  // replaced and nothing is added under the first.
  const bool hasKey = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.ntpKey; });
  const bool hasSection = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.timeHeader; });
  std::string out;
  bool written = false;
  for (const Line& line : lines) {
    if (line.ntpKey) {
      if (!written) out += setting + '\n';
      written = true;
      continue;
    }
    out.append(line.text);
    out += '\n';
    // With no key anywhere, written limits the insertion to the first of several [Time] headers.
    if (line.timeHeader && !hasKey && !written) {
      out += setting + '\n';
      written = true;
    }
  }
  // An empty configuration becomes "[Time]\nNTP=a\n" for the server a; otherwise a blank line sets
  // the new section apart.
  if (!hasSection) {
    if (!out.empty()) out += '\n';
    out += "[Time]\n" + setting + '\n';
  }
  return out;
}

// The zone is pasted in unchecked, so the caller must have validated it, as setTimeZone does.
std::string localTimeLinkTarget(std::string_view zone) {
  return "../usr/share/zoneinfo/" + std::string(zone);
}

std::string timeZoneFileText(std::string_view zone) {
  return std::string(zone) + "\n";
}

}  // namespace ostrel::writeconfig
