// SPDX-License-Identifier: LGPL-2.1-or-later
// The edits of logind's drop-in and NUT's driver configuration: for every text, the edited one
// keeps, in order, each line the edit does not own, holds each key it sets exactly once (with
// its value) in the right section and none it removes, and edits to itself again.
//
// Input: byte 0 chooses the settings (bits 0-1 which logind keys are set or removed, bits 2-3
// which UPS thresholds are given), byte 1 the value's length n; the value is the next n bytes
// (kept only when systemd could read it back as it stands) and the text is the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/linux/PowerConfigFiles.h"

namespace {

using namespace ostrel::platform::native;

// Blanks here are space, tab and carriage return, so a CRLF line compares like an LF one. Text of
// nothing but blanks gives an empty string, because begin stops at end.
std::string strip(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && (s[begin] == ' ' || s[begin] == '\t' || s[begin] == '\r')) ++begin;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) --end;
  return s.substr(begin, end - begin);
}

// A trailing line feed adds no empty line: "a" and "a\n" both give one line, while "a\n\n" gives
// "a" and "". Comparing split lines therefore doesn't show whether the last line feed was there.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// Each line with the section it stands in ("" before the first) and its key (or "").
struct Line {
  std::string text;
  std::string section;
  std::string key;
  std::string value;
};

// Splits the text and labels each line by what stands above it. With upsStyle the key is the first
// word, otherwise it is what precedes '='.
std::vector<Line> parse(std::string_view text, bool upsStyle, bool* hadSection, std::size_t* sections) {
  std::vector<Line> out;
  std::string section;
  bool inAny = false;
  *hadSection = false;
  *sections = 0;
  for (const std::string& raw : split(text)) {
    const std::string body = strip(raw);
    // The raw line is stored, blanks included, so the later comparisons notice any change to a
    // line's layout.
    Line line{raw, section, "", ""};
    if (body.size() >= 2 && body.front() == '[' && body.back() == ']') {
      section = body.substr(1, body.size() - 2);
      inAny = true;
      ++*sections;
      // The line was built with the previous section's name, so a header is moved into the section
      // it opens.
      line.section = section;
      line.key = "[";
      out.push_back(line);
      continue;
    }
    if (!body.empty() && body[0] != '#' && body[0] != ';') {
      if (upsStyle) {
        std::size_t end = 0;
        while (end < body.size() && body[end] != ' ' && body[end] != '\t' && body[end] != '=') ++end;
        // A word without '=', such as ignorelb, still counts as a key. Before the first section
        // the key stays empty, so those lines are never owned and must be kept.
        if (inAny) line.key = body.substr(0, end);
        const std::size_t equals = body.find('=');
        if (equals != std::string::npos) line.value = strip(body.substr(equals + 1));
      } else if (const std::size_t equals = body.find('='); equals != std::string::npos) {
        line.key = strip(body.substr(0, equals));
        line.value = strip(body.substr(equals + 1));
      }
    }
    out.push_back(line);
  }
  *hadSection = inAny;
  return out;
}

void checkLogind(std::string_view text, const std::vector<ConfigSetting>& settings) {
  const auto owns = [&](const Line& line) {
    if (line.section != "Login" || line.key == "[") return false;
    for (const auto& s : settings) {
      if (s.first == line.key) return true;
    }
    return false;
  };
  bool hadSection = false;
  bool hasSection = false;
  std::size_t count = 0;
  const std::vector<Line> before = parse(text, false, &hadSection, &count);
  bool hadLogin = false;
  std::vector<std::string> kept;
  for (const Line& line : before) {
    hadLogin = hadLogin || (line.key == "[" && line.section == "Login");
    if (!owns(line)) kept.push_back(line.text);
  }
  bool anySet = false;
  for (const auto& s : settings) anySet = anySet || s.second.has_value();
  // A missing [Login] is expected at the end, and only when there is something to set. For the
  // text "a=1" the expected lines are "a=1", "" and "[Login]"; for empty text there is no blank
  // line before the header.
  if (!hadLogin && anySet) {
    if (!before.empty()) kept.push_back("");
    kept.push_back("[Login]");
  }
  const std::string edited = withSystemdSettings(text, "Login", settings);
  const std::vector<Line> after = parse(edited, false, &hasSection, &count);
  std::vector<std::string> others;
  for (const Line& line : after) {
    if (!owns(line)) others.push_back(line.text);
  }
  if (others != kept) __builtin_trap();
  for (const auto& [key, value] : settings) {
    // Counted over every [Login] section together, so a key repeated in a second one traps too. A
    // key without a value must not be found at all.
    std::size_t found = 0;
    for (const Line& line : after) {
      if (!owns(line) || line.key != key) continue;
      ++found;
      if (!value || line.value != *value) __builtin_trap();
    }
    if (found != (value ? 1u : 0u)) __builtin_trap();
  }
  if (withSystemdSettings(edited, "Login", settings) != edited) __builtin_trap();
}

// Owned keys are recognised in any section, since each section describes a UPS of its own.
void checkUPS(std::string_view text, std::optional<unsigned> charge, std::optional<unsigned> runtime) {
  const auto owns = [](const Line& line) {
    return line.key == "override.battery.charge.low" || line.key == "override.battery.runtime.low" ||
           line.key == "ignorelb";
  };
  bool hadSection = false;
  std::size_t sections = 0;
  std::vector<std::string> kept;
  for (const Line& line : parse(text, true, &hadSection, &sections)) {
    if (!owns(line)) kept.push_back(line.text);
  }
  const std::string edited = withUPSThresholds(text, charge, runtime);
  std::size_t editedSections = 0;
  std::vector<std::string> others;
  std::size_t owned = 0;
  for (const Line& line : parse(edited, true, &hadSection, &editedSections)) {
    if (!owns(line)) {
      others.push_back(line.text);
      continue;
    }
    ++owned;
    if (line.key == "override.battery.charge.low" && (!charge || line.value != std::to_string(*charge)))
      __builtin_trap();
    if (line.key == "override.battery.runtime.low" && (!runtime || line.value != std::to_string(*runtime)))
      __builtin_trap();
  }
  // Each section gets one line per given threshold, plus ignorelb when at least one is given. With
  // only a charge that is 2 lines, so 3 sections must hold 6; with neither, ignorelb must be gone
  // too.
  const std::size_t perSection = (charge ? 1 : 0) + (runtime ? 1 : 0) + (charge || runtime ? 1 : 0);
  if (others != kept || editedSections != sections || owned != sections * perSection) __builtin_trap();
  if (withUPSThresholds(edited, charge, runtime) != edited) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // A length byte beyond the input's end is cut to what is left, leaving the text empty.
  const std::size_t valueSize = std::min<std::size_t>(data[1], rest.size());
  const std::string value(rest.substr(0, valueSize));
  const std::string_view text = rest.substr(valueSize);
  const std::string idle = isValidSystemdValue(value) ? value : "suspend";
  std::vector<ConfigSetting> settings{{"IdleAction", idle}};
  settings.emplace_back("IdleActionSec", (choice & 1) ? std::optional<std::string>("15min") : std::nullopt);
  // Without this bit the key is not among the settings, so its lines must survive like any other.
  if (choice & 2) settings.emplace_back("HandlePowerKey", std::nullopt);
  checkLogind(text, settings);
  // Removal alone must not add a [Login] section, and IdleAction lines now belong to the kept
  // ones.
  checkLogind(text, {{"IdleActionSec", std::nullopt}});
  // With 20 value bytes the number is 140, giving a charge of 140 % 101 = 39 and a runtime of
  // 8400. The remainder keeps the charge within 0 to 100.
  const unsigned number = valueSize * 7;
  checkUPS(text, (choice & 4) ? std::optional<unsigned>(number % 101) : std::nullopt,
           (choice & 8) ? std::optional<unsigned>(number * 60) : std::nullopt);
  return 0;
}
