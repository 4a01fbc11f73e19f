// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/Progress.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ostrelctl {

namespace {

// Counts decimal megabytes of 1e6 bytes, so 1572864 gives "1.6 MB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

int terminalWidth() {
  winsize size{};
  // A failed query or a width of 20 columns or fewer, zero included, falls through to 80.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return 80;
}

}  // namespace

std::string ProgressBar::line(const std::string& label, std::uint64_t done, std::uint64_t total, int width) {
  std::string text = label + " ";
  if (total == 0) return text + megabytes(done);
  const std::uint64_t shown = std::min(done, total);
  const int percent = static_cast<int>(shown * 100 / total);
  const std::string tail = " " + std::to_string(percent) + "% " + megabytes(shown) + " of " + megabytes(total);
  // The 3 pays for two brackets and a spare column. Label "Copying", 50e6 of 200e6 and width 80:
  // text takes 8, tail 24, leaving 45 cells, 11 of them filled.
  const int cells = std::max(10, width - static_cast<int>(text.size() + tail.size()) - 3);
  const int filled = static_cast<int>(shown * static_cast<std::uint64_t>(cells) / total);
  return text + "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(cells - filled), ' ') + "]" + tail;
}

ProgressBar::ProgressBar(std::string label, std::uint64_t total, std::function<std::uint64_t()> done)
    : label_(std::move(label)), total_(total), done_(std::move(done)) {
  if (!::isatty(STDERR_FILENO)) return;
  thread_ = std::thread([this] {
    // One column short of the terminal, so that the line cannot wrap: "\r" returns only to the
    // start of the current row.
    const int width = std::min(terminalWidth() - 1, 100);
    while (!stop_.load()) {
      const std::string text = line(label_, done_(), total_, width);
      std::fprintf(stderr, "\r%s", text.c_str());
      std::fflush(stderr);
      // Four naps of 50 ms make the pause between samples, and stop_ is read between them so that
      // the destructor need not wait out all 200 ms.
      for (int i = 0; i < 4 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

ProgressBar::~ProgressBar() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  // Joining before the erase keeps the thread from drawing again on the cleared line, and from
  // using members that are being destroyed.
  thread_.join();
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

std::uint64_t helperBytesRead() {
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('(');
    // The name in parentheses may itself hold spaces or parentheses, hence the last ')'. From "812
    // (writeconfig) S 640", close + 2 starts at "S", and the parent reads 640. A process that has
    // ended gives empty text and is skipped.
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != "writeconfig") continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    if (parent != self) continue;
    std::ifstream io(entry.path() / "io");
    for (std::string key; io >> key;) {
      std::uint64_t value = 0;
      io >> value;
      if (key == "rchar:") return value;
    }
  }
  return 0;
}

std::uint64_t bytesUnder(const std::string& path) {
  std::uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    // is_regular_file looks through a link, so links need their own test.
    if (it->is_regular_file(error) && !it->is_symlink(error)) total += it->file_size(error);
  }
  return total;
}

}  // namespace ostrelctl
