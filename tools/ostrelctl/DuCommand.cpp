// ostrelctl du [--threads N] PATH...: the total logical size of each path, one "<bytes>\t<path>"
// line each.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrel/platform/Paths.h"
#include "ostrel/util/FSUtilities.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

namespace {

int run(std::span<const std::string> args);

}  // namespace

extern const Command kDuCommand{"du", "[--threads N] PATH...",
                                "total bytes of the files in each PATH; folders add none; a large folder is walked "
                                "on up to N threads (default 4)",
                                run};

namespace {

using namespace std::chrono_literals;

// A line on standard error with the figures of a walk that takes a while. A timer thread reads
// the walk's counters, so the walk itself only publishes them now and then. Nothing is shown for
// a walk shorter than half a second; a terminal gets one line rewritten in place a few times a
// second and cleared at the end, anything else at most a line a second.
class ProgressLine {
 public:
  ProgressLine(const ostrel::DirectoryWalkProgress& progress, std::string path)
      : progress_(progress), path_(std::move(path)), terminal_(::isatty(STDERR_FILENO) == 1) {
    try {
      thread_ = std::thread(&ProgressLine::loop, this);
    } catch (const std::system_error&) {
      // No thread, no progress line: the walk does not need one.
    }
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, 500ms, [this] { return stop_; })) return;
    std::size_t shown = 0;  // width of the line on the terminal
    do {
      std::string line = "du: " + std::to_string(progress_.files.load(std::memory_order_relaxed)) + " files in " +
                         std::to_string(progress_.folders.load(std::memory_order_relaxed)) + " folders, " +
                         std::to_string(progress_.bytes.load(std::memory_order_relaxed)) + " bytes so far: " + path_;
      if (terminal_) {
        // A line wider than the terminal would wrap, and "\r" would no longer get back to its start.
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col) {
          line.resize(size.ws_col - 1);
        }
        std::string text = "\r" + line;
        if (line.size() < shown) text.append(shown - line.size(), ' ');
        shown = line.size();
        write(text);
      } else {
        write(line + "\n");
      }
    } while (!wake_.wait_for(lock, terminal_ ? 250ms : 1000ms, [this] { return stop_; }));
    if (terminal_ && shown > 0) write("\r" + std::string(shown, ' ') + "\r");
  }

  static void write(const std::string& text) {
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  }

  const ostrel::DirectoryWalkProgress& progress_;
  const std::string path_;
  const bool terminal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A thread count: a whole number from 1 to the library's limit.
bool parseThreads(const std::string& text, unsigned* threads) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value < 1 || value > ostrel::kMaxDirectoryWalkThreads) return false;
  *threads = value;
  return true;
}

int run(std::span<const std::string> args) {
  std::vector<std::string> paths;
  unsigned threads = 0;  // the library's default
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--threads") {
      if (++i == args.size() || !parseThreads(args[i], &threads)) return usage(kDuCommand);
    } else if (options && arg.size() > 1 && arg.front() == '-') {
      return usage(kDuCommand);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return usage(kDuCommand);

  int status = 0;
  for (const std::string& path : paths) {
    int error = 0;
    bool isFolder = false;
    // The same reference the library's path functions make: "~" expanded, a final link followed.
    const ostrel::FSRef ref = ostrel::FSRef::fromPath(ostrel::platform::expandTilde(path), &error, &isFolder);
    if (!ref.isValid()) {
      std::cout.flush();
      status = fail(path + ": " + std::strerror(error));
      continue;
    }
    std::uint64_t bytes = 0;
    std::uint64_t failures = 0;
    if (isFolder) {
      ostrel::DirectoryWalkProgress progress;
      ostrel::DirectoryWalkOptions options;
      options.progress = &progress;
      options.threads = threads;
      {
        ProgressLine line(progress, path);
        bytes = ostrel::directorySizeForFSRef(ref, options);
      }
      failures = progress.failures.load();
    } else {
      bytes = ostrel::fileLogicalSizeAtFSRef(ref);
    }
    std::cout << bytes << '\t' << path << '\n';
    if (failures > 0) {
      std::cout.flush();
      status = fail(path + ": " + std::to_string(failures) + (failures == 1 ? " folder" : " folders") +
                    " could not be read in full; the system log has the errors");
    }
  }
  return status;
}

}  // namespace
}  // namespace ostrelctl
