#pragma once

// Owning handles for the GLib objects the platform layer makes.

#include <glib.h>

#include <memory>

namespace ostrel::platform::native {

struct MainContextUnref {
  void operator()(GMainContext* context) const noexcept { g_main_context_unref(context); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

// Destroying a source also detaches it from its context; the reference goes with it.
struct SourceDestroy {
  void operator()(GSource* source) const noexcept {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// The calling thread's default context, referenced.
inline MainContextPtr threadDefaultContext() {
  return MainContextPtr(g_main_context_ref_thread_default());
}

}  // namespace ostrel::platform::native
