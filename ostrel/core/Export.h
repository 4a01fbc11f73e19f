// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Marks a declaration as part of libostrel's public interface. The library is built with hidden
// visibility, so anything without this mark stays internal to the shared object.
#define OSTREL_EXPORT __attribute__((visibility("default")))
