// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A progress bar on standard error while a long helper-tool call blocks (a home folder copied or
// archived): a thread of its own samples how far the work is and redraws one line. Drawn only
// when standard error is a terminal; otherwise nothing is shown and no thread runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace ostrelctl {

class ProgressBar {
 public:
  // `done` is sampled about five times a second (from the bar's thread: it must not touch the
  // library); the bar shows done/total, capped at 100%. A total of 0 shows bytes only.
  ProgressBar(std::string label, std::uint64_t total, std::function<std::uint64_t()> done);
  // Stops sampling and clears the line.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The line drawn for `done` of `total` bytes (without the carriage return), `width` cells wide.
  [[nodiscard]] static std::string line(const std::string& label, std::uint64_t done, std::uint64_t total, int width);

 private:
  std::string label_;
  std::uint64_t total_;
  std::function<std::uint64_t()> done_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Bytes read so far by the helper tool this process launched ("rchar" of /proc/<pid>/io of the
// child named writeconfig), 0 when it cannot be read.
[[nodiscard]] std::uint64_t helperBytesRead();
// The bytes of regular files under `path` (no link followed), 0 when it cannot be read.
[[nodiscard]] std::uint64_t bytesUnder(const std::string& path);

}  // namespace ostrelctl
