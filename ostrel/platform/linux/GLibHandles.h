// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Owning handles for the GLib objects the platform layer makes.

#include <memory>

#include "ostrel/platform/linux/lazy/LazyGLib.h"

namespace ostrel::platform::native {

struct MainContextUnref {
  void operator()(GMainContext* context) const noexcept { lazy::g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

// Destroying a source also detaches it from its context; the reference goes with it.
struct SourceDestroy {
  void operator()(GSource* source) const noexcept {
    lazy::g_source_destroy(source);
    lazy::g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// The calling thread's default context, referenced.
inline MainContextPtr threadDefaultContext() {
  return MainContextPtr(lazy::g_main_context_ref_thread_default());
}

}  // namespace ostrel::platform::native
