// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Keeps exceptions inside the library: the interface reports failures as error texts, never by throwing.

#include <exception>
#include <new>
#include <string>

namespace ostrel {

// Sets `*error` (when given) to `text`; where that itself runs out of memory the error is left empty.
inline void setErrorText(std::string* error, const char* text) noexcept {
  if (error == nullptr) return;
  try {
    *error = text;
  } catch (...) {
    error->clear();
  }
}

// Runs `body` and returns its result; an exception it throws (out of memory, mostly) gives the result type's empty
// value and an error text instead.
template <typename Body>
auto guarded(std::string* error, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    setErrorText(error, "out of memory");
  } catch (const std::exception& e) {
    setErrorText(error, e.what());
  } catch (...) {
    setErrorText(error, "unexpected failure");
  }
  return {};
}

}  // namespace ostrel
