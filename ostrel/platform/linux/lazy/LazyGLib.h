// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// GLib, opened on first use (see LazyLibrary.h): only the run loop's waits need it. Call its
// functions as lazy::g_main_context_iteration(...).

#include <glib-unix.h>
#include <glib.h>

#include "ostrel/platform/linux/lazy/LazyLibrary.h"

namespace ostrel::platform::native::lazy {

extern LazyLibrary glibLibrary;

#define OSTREL_LAZY_GLIB(name) inline constinit LazyFunction<decltype(&::name)> name{glibLibrary, #name};
OSTREL_LAZY_GLIB(g_main_context_acquire)
OSTREL_LAZY_GLIB(g_main_context_iteration)
OSTREL_LAZY_GLIB(g_main_context_new)
OSTREL_LAZY_GLIB(g_main_context_ref_thread_default)
OSTREL_LAZY_GLIB(g_main_context_release)
OSTREL_LAZY_GLIB(g_main_context_unref)
OSTREL_LAZY_GLIB(g_source_add_unix_fd)
OSTREL_LAZY_GLIB(g_source_attach)
OSTREL_LAZY_GLIB(g_source_destroy)
OSTREL_LAZY_GLIB(g_source_modify_unix_fd)
OSTREL_LAZY_GLIB(g_source_new)
OSTREL_LAZY_GLIB(g_source_query_unix_fd)
OSTREL_LAZY_GLIB(g_source_set_callback)
OSTREL_LAZY_GLIB(g_source_unref)
OSTREL_LAZY_GLIB(g_timeout_source_new)
OSTREL_LAZY_GLIB(g_unix_fd_source_new)
#undef OSTREL_LAZY_GLIB

}  // namespace ostrel::platform::native::lazy
