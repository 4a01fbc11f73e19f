// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// libcrypt, opened on first use (see LazyLibrary.h): only password hashing and checks need it.
// Call its functions as lazy::crypt_rn(...).

#include <crypt.h>

#include "ostrel/platform/linux/lazy/LazyLibrary.h"

namespace ostrel::platform::native::lazy {

extern LazyLibrary cryptLibrary;

inline constinit LazyFunction<decltype(&::crypt_rn)> crypt_rn{cryptLibrary, "crypt_rn"};
inline constinit LazyFunction<decltype(&::crypt_gensalt_rn)> crypt_gensalt_rn{cryptLibrary, "crypt_gensalt_rn"};

}  // namespace ostrel::platform::native::lazy
