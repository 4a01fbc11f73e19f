// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// pam_faillock's tally files in tests: records written as pam_faillock writes them, and the real
// faillock program run on a folder of them.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::test {

// pam_faillock's program, found by the build.
inline constexpr const char* kFaillockProgram = OSTREL_TEST_FAILLOCK;

// Appends valid records at `times` (seconds since 1970) to `user`'s tally file in `folder`,
// making the folder (mode 0755) and the file (mode 0600) when missing.
void writeFaillockRecords(const std::string& folder, const std::string& user, const std::vector<std::int64_t>& times,
                          const std::string& source = "pts/0");

// Runs faillock with `arguments`: its standard output (and error), and its exit status in
// `*status` when given (-1 when it did not exit).
std::string runFaillock(const std::vector<std::string>& arguments, int* status = nullptr);

}  // namespace ostrel::test
