// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Status propagation for the directory implementation: every step of an operation returns a
// DirectoryStatus, and the first that is not success ends the operation with it.

#include "ostrel/platform/DirectoryService.h"

// Evaluates `expression_` (a DirectoryStatus) once and returns it from the enclosing function
// unless it is kDirectoryNoError.
#define OSTREL_RETURN_IF_ERROR(expression_)                                      \
  do {                                                                           \
    if (const ::ostrel::platform::DirectoryStatus ostrelStatus_ = (expression_); \
        ostrelStatus_ != ::ostrel::platform::kDirectoryNoError) {                \
      return ostrelStatus_;                                                      \
    }                                                                            \
  } while (false)
