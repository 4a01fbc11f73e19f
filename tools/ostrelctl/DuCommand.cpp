// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl du [--threads N] PATH...: the total logical size of each path, one "<bytes>\t<path>"
// line each, or JSON.

#include <sys/ioctl.h>
#include <unistd.h>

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
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

using namespace std::chrono_literals;

// A line on a terminal's standard error with the figures of a walk that takes a while. A timer
// thread reads the walk's counters, so the walk itself only publishes them now and then. Nothing
// is shown for a walk shorter than half a second, nor anywhere but on a terminal; there the line
// is rewritten in place a few times a second and cleared at the end.
class ProgressLine {
 public:
  ProgressLine(const ostrel::DirectoryWalkProgress& progress, std::string path)
      : progress_(progress), path_(std::move(path)) {
    if (::isatty(STDERR_FILENO) != 1) return;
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
                         std::to_string(progress_.bytes.load(std::memory_order_relaxed)) +
                         " bytes so far: " + escapeForTerminal(path_);
      // A line wider than the terminal would wrap, and "\r" would no longer get back to its start.
      winsize size{};
      if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col) {
        line.resize(size.ws_col - 1);
      }
      std::string text = "\r" + line;
      if (line.size() < shown) text.append(shown - line.size(), ' ');
      shown = line.size();
      write(text);
    } while (!wake_.wait_for(lock, 250ms, [this] { return stop_; }));
    if (shown > 0) write("\r" + std::string(shown, ' ') + "\r");
  }

  static void write(const std::string& text) {
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  }

  const ostrel::DirectoryWalkProgress& progress_;
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

int du(const std::vector<std::string>& paths, unsigned threads, const OutputOptions& output) {
  const JsonMode mode = output.jsonMode();
  std::optional<JsonArrayPrinter> json;
  if (mode != JsonMode::Off) json.emplace(mode);
  int status = kExitSuccess;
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
    if (json) {
      json->add(Json{{"path", path}, {"bytes", bytes}, {"unreadableFolders", failures}});
    } else {
      std::cout << bytes << '\t' << escapeForTerminal(path) << '\n';
    }
    if (failures > 0) {
      std::cout.flush();
      status = fail(path + ": " + std::to_string(failures) + (failures == 1 ? " folder" : " folders") +
                    " could not be read in full; the system log has the errors");
    }
  }
  return status;
}

}  // namespace

void addDuCommand(CommandLine& line) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto threads = std::make_shared<unsigned>(0);  // 0: the library's default
  auto output = std::make_shared<OutputOptions>();
  CLI::App* command = line.addCommand(line.program(), "du", "total bytes of the files in each PATH; folders add none",
                                      [paths, threads, output] { return du(*paths, *threads, *output); });
  command->add_option("PATH", *paths, "the files and folders")->required()->type_name("");
  command
      ->add_option("--threads", *threads,
                   "walk a large folder on up to N threads (default " +
                       std::to_string(ostrel::kDefaultDirectoryWalkThreads) + ")")
      ->check(CLI::Range(1u, static_cast<unsigned>(ostrel::kMaxDirectoryWalkThreads)))
      ->type_name("N");
  addJsonOption(*command, *output);
}

}  // namespace ostrelctl
