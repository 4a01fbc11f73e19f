// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/PowerConfigFiles.h"

#include <algorithm>

#include "ostrel/core/TextLines.h"

namespace ostrel::platform::native {

namespace {

// Rewrites configuration text line by line: lines are copied to a new string, those that set an
// owned key are left out, and a block with the new settings goes in after a section header. Both
// editors build that block first, then make one pass with a flag that tells whether the current
// line lies in a section they edit. They touch no file and keep no state, and the small parsers
// above them return views into the text given, which must outlive them.
bool isComment(std::string_view body) noexcept {
  return body.empty() || body.front() == '#' || body.front() == ';';
}

// The name of a "[section]" line (the whole trimmed line in brackets), or nullopt.
std::optional<std::string_view> sectionOf(std::string_view line) {
  const std::string_view body = trimmed(line);
  if (body.size() < 2 || body.front() != '[' || body.back() != ']') return std::nullopt;
  return body.substr(1, body.size() - 2);
}

// The key of a "Key=value" line, or nullopt for comments, blanks and lines without '='.
std::optional<std::string_view> assignmentKey(std::string_view line) {
  const std::string_view body = trimmed(line);
  if (isComment(body)) return std::nullopt;
  const auto equals = body.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return trimmed(body.substr(0, equals));
}

// The first word of a ups.conf line ("key = value", "key=value" or a bare flag), or nullopt.
std::optional<std::string_view> upsKey(std::string_view line) {
  const std::string_view body = trimmed(line);
  if (isComment(body)) return std::nullopt;
  // A bare flag such as "ignorelb" has no delimiter, so `end` is npos and substr returns the whole
  // line.
  const auto end = body.find_first_of(" \t=");
  return body.substr(0, end);
}

// Ends every line with a newline, so a last line that had none gains one.
void appendLine(std::string& out, std::string_view line) {
  out.append(line);
  out += '\n';
}

}  // namespace

bool isValidSystemdValue(std::string_view value) noexcept {
  if (value.empty() || trimmed(value).size() != value.size()) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is signed
    // and be refused as control characters. A newline is refused, as it would start another line
    // of the file.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string withSystemdSettings(std::string_view text, std::string_view section,
                                const std::vector<ConfigSetting>& settings) {
  const auto owned = [&](std::string_view key) {
    return std::any_of(settings.begin(), settings.end(), [&](const ConfigSetting& s) { return s.first == key; });
  };
  std::string block;
  for (const auto& [key, value] : settings) {
    // A key without a value adds nothing here but still counts as owned, which is how its old
    // lines disappear.
    if (value) block += key + "=" + *value + '\n';
  }
  std::string out;
  bool inSection = false;
  bool written = false;
  for (const std::string_view line : linesOf(text)) {
    if (const auto name = sectionOf(line)) {
      inSection = *name == section;
      appendLine(out, line);
      // Only the first matching header gets the block; a repeated section merely loses its owned
      // keys. With IdleAction=ignore to set, "[Login]", "IdleAction=lock" becomes "[Login]",
      // "IdleAction=ignore".
      if (inSection && !written) {
        out += block;
        written = true;
      }
      continue;
    }
    if (inSection) {
      if (const auto key = assignmentKey(line); key && owned(*key)) continue;
    }
    appendLine(out, line);
  }
  // When there are only removals the block is empty, and no bare section header is added.
  if (!written && !block.empty()) {
    if (!out.empty()) out += '\n';
    out += "[" + std::string(section) + "]\n" + block;
  }
  return out;
}

std::string withUPSThresholds(std::string_view text, std::optional<unsigned> chargePercent,
                              std::optional<unsigned> runtimeSeconds) {
  std::string block;
  if (chargePercent) block += "\t" + std::string(kUPSChargeLowKey) + " = " + std::to_string(*chargePercent) + "\n";
  if (runtimeSeconds) block += "\t" + std::string(kUPSRuntimeLowKey) + " = " + std::to_string(*runtimeSeconds) + "\n";
  // With 20 and 300 the block is three lines: charge 20, runtime 300, then the flag. With neither
  // value it stays empty, and the pass below only removes the three keys.
  if (!block.empty()) block += "\t" + std::string(kUPSIgnoreLowBatteryKey) + "\n";
  std::string out;
  bool inSection = false;
  for (const std::string_view line : linesOf(text)) {
    if (sectionOf(line)) {
      // Stays true to the end, since any header opens another UPS section; only lines before the
      // first header escape the key check.
      inSection = true;
      appendLine(out, line);
      out += block;
      continue;
    }
    if (inSection) {
      const auto key = upsKey(line);
      if (key && (*key == kUPSChargeLowKey || *key == kUPSRuntimeLowKey || *key == kUPSIgnoreLowBatteryKey)) continue;
    }
    appendLine(out, line);
  }
  return out;
}

}  // namespace ostrel::platform::native
