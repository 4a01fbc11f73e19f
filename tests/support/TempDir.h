// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A fresh folder under the system's temporary folder, removed with everything in it at the end.

#include <string>

namespace ostrel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + relative
  [[nodiscard]] std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes a file below the folder, making parent folders; returns its path.
  std::string write(const std::string& relative, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace ostrel::test
