// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/CupsPrintingSystem.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/TextLines.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::platform::native {

namespace {

// The scheduler counts form feeds and vertical tabs as blanks too.
std::string_view trimmed(std::string_view text) noexcept {
  return ostrel::trimmed(text, " \t\r\f\v");
}

// A line as the scheduler's configuration reader sees it: the text before an unescaped '#', split
// into the directive (its first word) and the value (the rest), '>' taken off a section's value.
struct Directive {
  std::string_view name;
  std::string_view value;
};

bool directiveOf(std::string_view line, Directive* out) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] != '\\')) {
      line = line.substr(0, i);
      break;
    }
  }
  line = trimmed(line);
  if (line.empty()) return false;
  const auto space = line.find_first_of(" \t\r\f\v");
  out->name = line.substr(0, space);
  out->value = space == std::string_view::npos ? std::string_view() : trimmed(line.substr(space));
  if (out->name.front() == '<' && !out->value.empty() && out->value.back() == '>') {
    out->value = trimmed(out->value.substr(0, out->value.size() - 1));
  }
  return true;
}

// Whether a Port or Listen value lets other machines in.
bool isRemoteAddress(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos && !value.empty() && std::isdigit(static_cast<unsigned char>(value.front())))
    return true;  // a port alone: every address
  const std::string_view host = colon == std::string_view::npos ? value : value.substr(0, colon);
  return !equalsIgnoringCase(host, "localhost") && host != "127.0.0.1" && host != "[::1]" &&
         !(!host.empty() && host.front() == '/');
}

}  // namespace

bool cupsdConfSharesPrinters(std::string_view conf) {
  bool remoteAccess = false;
  bool browsing = true;
  while (!conf.empty()) {
    const auto end = conf.find('\n');
    const std::string_view line = conf.substr(0, end);
    conf = end == std::string_view::npos ? std::string_view() : conf.substr(end + 1);
    Directive directive;
    if (!directiveOf(line, &directive)) continue;
    if (equalsIgnoringCase(directive.name, "Port") || equalsIgnoringCase(directive.name, "Listen")) {
      remoteAccess = remoteAccess || isRemoteAddress(directive.value);
    } else if (equalsIgnoringCase(directive.name, "Browsing")) {
      browsing = equalsIgnoringCase(directive.value, "yes") || equalsIgnoringCase(directive.value, "on") ||
                 equalsIgnoringCase(directive.value, "true");
    }
  }
  return remoteAccess && browsing;
}

PrintingStatus CupsPrintingSystem::printerSharingState(bool* on) {
  *on = false;
  const std::string path = systemPath("/etc/cups/cupsd.conf");
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return errno;
  std::string conf;
  if (!readWholeDescriptor(fd.get(), conf, nullptr)) return errno != 0 ? errno : EIO;
  *on = cupsdConfSharesPrinters(conf);
  return 0;
}

}  // namespace ostrel::platform::native
