// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/HostConfig.h"

#include <algorithm>
#include <string_view>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Log.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/Paths.h"

namespace ostrel {

bool isCommentOrWhitespace(const char* line) {
  const char first = line[0];
  return first == '\0' || first == '#' || first == ' ' || first == '\t';
}

bool isStringCommentOrWhitespace(const std::string& line) {
  return isCommentOrWhitespace(line.c_str());
}

}  // namespace ostrel

namespace ostrel::frame {
namespace {

constexpr const char* kHostconfigPath = "/etc/hostconfig";

bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A name as it may stand in a log line: control bytes become '?'.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// The name of a variable line and where its value starts (after the blanks that follow '='); the
// value itself is not checked. nullopt when the line has no name or no '=' after it.
struct NameAndEquals {
  std::string_view name;
  std::size_t valueStart;
};
std::optional<NameAndEquals> parseNameAndEquals(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && isNameByte(line[at])) ++at;
  if (at == 0) return std::nullopt;
  const std::string_view name = line.substr(0, at);
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at == line.size() || line[at] != '=') return std::nullopt;
  ++at;
  while (at < line.size() && isBlank(line[at])) ++at;
  return NameAndEquals{name, at};
}

// Calls `each(line, hasLineFeed)` for every line of `text`; the line excludes its line feed. The
// empty rest after a final line feed is no line.
template <class Each>
void forEachLine(std::string_view text, Each each) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      each(text.substr(start), false);
      return;
    }
    each(text.substr(start, end - start), true);
    start = end + 1;
  }
}

std::optional<std::string> readHostconfig() {
  return readWholeFile(platform::systemPath(kHostconfigPath));
}

}  // namespace

HostConfig::HostConfig() {
  _variables.reserve(20);
}

std::shared_ptr<HostConfig> HostConfig::hostConfigForSystemFile() {
  auto config = std::make_shared<HostConfig>();
  (void)config->readFromFileSystem();
  return config;
}

std::shared_ptr<HostConfig> HostConfig::init() {
  return std::make_shared<HostConfig>();
}

bool HostConfig::readFromFileSystem() {
  const std::optional<std::string> text = readHostconfig();
  if (!text) {
    log::line("Could not read /etc/hostconfig.  Check permissions.");
    return false;
  }
  _variables.clear();
  forEachLine(*text, [this](std::string_view line, bool) {
    // A line holding a NUL byte is judged by its bytes before it, as a C string would be.
    const std::string_view cLine = line.substr(0, line.find('\0'));
    if (cLine.empty() || isCommentOrWhitespace(cLine.data())) return;
    const auto parsed = parseNameAndEquals(cLine);
    if (!parsed || parsed->valueStart >= cLine.size()) return;
    _variables.set(std::string(parsed->name), Value(std::string(cLine.substr(parsed->valueStart))));
  });
  return true;
}

std::optional<std::string> HostConfig::contents() const {
  const std::optional<std::string> text = readHostconfig();
  if (!text) return std::nullopt;
  Dictionary remaining = _variables;
  std::string out;
  out.reserve(text->size() + 64);
  forEachLine(*text, [&](std::string_view line, bool hasLineFeed) {
    const std::string_view feed = hasLineFeed ? "\n" : "";
    const std::string_view cLine = line.substr(0, line.find('\0'));
    if (line.empty() || cLine.empty() || isCommentOrWhitespace(cLine.data())) {
      out.append(line).append(feed);
      return;
    }
    const auto parsed = parseNameAndEquals(cLine);
    if (!parsed) {
      out.append(line).append(feed);
      return;
    }
    if (const Value* value = remaining.find(parsed->name)) {
      out.append(parsed->name).append("=").append(*value->stringValue()).append(feed);
      remaining.erase(parsed->name);
    }
    // Otherwise the variable was removed, or this is a later line for a name already written.
  });
  // Appended variables each get a line of their own, also after a last line without a line feed.
  if (!remaining.empty() && !out.empty() && out.back() != '\n') out += '\n';
  for (const auto& entry : remaining) {
    out.append(entry.key()).append("=").append(*entry.value().stringValue()).append("\n");
  }
  return out;
}

void HostConfig::writeToFileSystem() {
  std::optional<WriteConfigProtocolProxy> tool = gatedTool();
  if (!tool) return;
  const std::optional<std::string> text = contents();
  // Without the file there is no text to keep its lines: sending anything would lose them.
  if (!text) return;
  tool->writeHostconfigContents(*text);
}

std::optional<std::string> HostConfig::valueForVariable(const std::string& name) const {
  const Value* value = _variables.find(name);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

void HostConfig::setValue_forVariable(const std::string& value, const std::string& name) {
  // The text goes to a root-owned file through the helper: a name that is not all name bytes
  // writes a line that reads back as another variable or none, and a line end (or a NUL, which
  // ends the line for readers that stop there) would add lines of the caller's choosing.
  if (name.empty() || !std::all_of(name.begin(), name.end(), isNameByte)) {
    log::line("HostConfig: refused the variable name \"" + printable(name) + "\": letters and digits only");
    return;
  }
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    log::line("HostConfig: refused the value of " + name + ": it holds a line feed, carriage return or NUL");
    return;
  }
  _variables.set(name, Value(value));
}

void HostConfig::removeVariable(const std::string& name) {
  _variables.erase(name);
}

bool HostConfig::boolForVariable(const std::string& name) const {
  const std::optional<std::string> value = valueForVariable(name);
  return value && *value == "-YES-";
}

void HostConfig::setBool_forVariable(bool value, const std::string& name) {
  setValue_forVariable(value ? "-YES-" : "-NO-", name);
}

std::string HostConfig::description() const {
  return Value(_variables).description();
}

void HostConfig::setComputerName(const std::optional<std::string>& name) {
  if (!name || name->empty()) return;
  if (auto tool = gatedTool("Must be authenticated to set machine name.")) tool->scSetComputerName(*name);
}

void HostConfig::setZeroConfName(const std::optional<std::string>& name) {
  if (!name || name->empty()) return;
  if (auto tool = gatedTool("Must be authenticated to set machine name.")) tool->scSetZeroConfName(*name);
}

}  // namespace ostrel::frame
