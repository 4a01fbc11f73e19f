// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// System libraries that only some operations need, opened when one of their functions is first
// called rather than by the dynamic loader at start-up: every program of the project pays at
// start for each library it links, whether or not the command it runs uses it.
//
//   LazyLibrary glibLibrary{"libglib-2.0.so.0"};
//   inline LazyFunction<decltype(&::g_main_context_new)> g_main_context_new{glibLibrary, "g_main_context_new"};
//   GMainContext* context = lazy::g_main_context_new();   // opens the library on this first call

#include <atomic>
#include <mutex>
#include <utility>

namespace ostrel::platform::native {

class LazyLibrary {
 public:
  // `soname` is what the dynamic loader would have been told, such as "libsystemd.so.0".
  explicit constexpr LazyLibrary(const char* soname) noexcept : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of the library's function `name`, opening the library on first use. A library or
  // function that cannot be found ends the process with status 127 and a line in the log and on
  // standard error naming it, as the dynamic loader does at start-up for a library a program
  // links: every function opened this way is one a caller cannot do without.
  [[nodiscard]] void* function(const char* name);

  [[nodiscard]] const char* soname() const noexcept { return soname_; }

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

// A function of a LazyLibrary, called like the function itself. Its address is looked up once.
template <class Function>
class LazyFunction;

template <class Result, class... Args, bool NoExcept>
class LazyFunction<Result (*)(Args...) noexcept(NoExcept)> {
 public:
  constexpr LazyFunction(LazyLibrary& library, const char* name) noexcept : library_(library), name_(name) {}
  LazyFunction(const LazyFunction&) = delete;
  LazyFunction& operator=(const LazyFunction&) = delete;

  Result operator()(Args... args) const noexcept(NoExcept) { return address()(std::forward<Args>(args)...); }

 private:
  using Pointer = Result (*)(Args...) noexcept(NoExcept);
  [[nodiscard]] Pointer address() const {
    Pointer pointer = address_.load(std::memory_order_acquire);
    if (pointer == nullptr) {
      pointer = reinterpret_cast<Pointer>(library_.function(name_));
      address_.store(pointer, std::memory_order_release);
    }
    return pointer;
  }

  LazyLibrary& library_;
  const char* name_;
  mutable std::atomic<Pointer> address_{nullptr};
};

// A function with a variable argument list (a format and its values, say).
template <class Result, class... Args, bool NoExcept>
class LazyFunction<Result (*)(Args..., ...) noexcept(NoExcept)> {
 public:
  constexpr LazyFunction(LazyLibrary& library, const char* name) noexcept : library_(library), name_(name) {}
  LazyFunction(const LazyFunction&) = delete;
  LazyFunction& operator=(const LazyFunction&) = delete;

  template <class... Rest>
  Result operator()(Args... args, Rest&&... rest) const noexcept(NoExcept) {
    return address()(std::forward<Args>(args)..., std::forward<Rest>(rest)...);
  }

 private:
  using Pointer = Result (*)(Args..., ...) noexcept(NoExcept);
  [[nodiscard]] Pointer address() const {
    Pointer pointer = address_.load(std::memory_order_acquire);
    if (pointer == nullptr) {
      pointer = reinterpret_cast<Pointer>(library_.function(name_));
      address_.store(pointer, std::memory_order_release);
    }
    return pointer;
  }

  LazyLibrary& library_;
  const char* name_;
  mutable std::atomic<Pointer> address_{nullptr};
};

}  // namespace ostrel::platform::native
