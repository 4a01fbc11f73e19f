// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// sd-bus, opened on first use (see LazyLibrary.h): only the connections to the helper tools and
// the buses need it. Call its functions as lazy::sd_bus_call(...).

#include <systemd/sd-bus.h>

#include "ostrel/platform/linux/lazy/LazyLibrary.h"

namespace ostrel::platform::native::lazy {

// Defined in LazyLibrary.cpp, which gives it the library's SONAME. Every wrapper below holds a
// reference to this one object, so whichever is called first opens the library and the rest reuse
// its handle.
extern LazyLibrary systemdLibrary;

// For sd_bus_call this makes an object lazy::sd_bus_call that has the type of ::sd_bus_call and
// looks up the text "sd_bus_call". The leading :: is needed because the object being declared has
// the same name as the function. decltype does not evaluate its operand, so the header's
// declaration is used without linking to the library. inline gives all translation units one
// object and so one cached address, and constinit makes it ready before any dynamic initializer
// runs.
#define OSTREL_LAZY_SYSTEMD(name) inline constinit LazyFunction<decltype(&::name)> name{systemdLibrary, #name};
// A function needs an entry here, and a declaration in sd-bus.h, before it can be called through
// lazy::. An entry costs no lookup until its first call, so a name that the installed library
// lacks ends the process at that call, not at start-up.
OSTREL_LAZY_SYSTEMD(sd_bus_add_fallback)
OSTREL_LAZY_SYSTEMD(sd_bus_add_match)
OSTREL_LAZY_SYSTEMD(sd_bus_call)
OSTREL_LAZY_SYSTEMD(sd_bus_call_async)
OSTREL_LAZY_SYSTEMD(sd_bus_close)
OSTREL_LAZY_SYSTEMD(sd_bus_close_unref)
OSTREL_LAZY_SYSTEMD(sd_bus_error_free)
OSTREL_LAZY_SYSTEMD(sd_bus_flush)
OSTREL_LAZY_SYSTEMD(sd_bus_get_events)
OSTREL_LAZY_SYSTEMD(sd_bus_get_fd)
OSTREL_LAZY_SYSTEMD(sd_bus_get_n_queued_write)
OSTREL_LAZY_SYSTEMD(sd_bus_get_timeout)
OSTREL_LAZY_SYSTEMD(sd_bus_get_unique_name)
OSTREL_LAZY_SYSTEMD(sd_bus_is_open)
OSTREL_LAZY_SYSTEMD(sd_bus_is_ready)
OSTREL_LAZY_SYSTEMD(sd_bus_message_append_array)
OSTREL_LAZY_SYSTEMD(sd_bus_message_append_basic)
OSTREL_LAZY_SYSTEMD(sd_bus_message_at_end)
OSTREL_LAZY_SYSTEMD(sd_bus_message_close_container)
OSTREL_LAZY_SYSTEMD(sd_bus_message_enter_container)
OSTREL_LAZY_SYSTEMD(sd_bus_message_exit_container)
OSTREL_LAZY_SYSTEMD(sd_bus_message_get_expect_reply)
OSTREL_LAZY_SYSTEMD(sd_bus_message_get_interface)
OSTREL_LAZY_SYSTEMD(sd_bus_message_get_member)
OSTREL_LAZY_SYSTEMD(sd_bus_message_get_path)
OSTREL_LAZY_SYSTEMD(sd_bus_message_get_sender)
OSTREL_LAZY_SYSTEMD(sd_bus_message_get_signature)
OSTREL_LAZY_SYSTEMD(sd_bus_message_has_signature)
OSTREL_LAZY_SYSTEMD(sd_bus_message_is_method_error)
OSTREL_LAZY_SYSTEMD(sd_bus_message_new_method_call)
OSTREL_LAZY_SYSTEMD(sd_bus_message_new_method_return)
OSTREL_LAZY_SYSTEMD(sd_bus_message_new_signal)
OSTREL_LAZY_SYSTEMD(sd_bus_message_open_container)
OSTREL_LAZY_SYSTEMD(sd_bus_message_peek_type)
OSTREL_LAZY_SYSTEMD(sd_bus_message_read_array)
OSTREL_LAZY_SYSTEMD(sd_bus_message_read_basic)
OSTREL_LAZY_SYSTEMD(sd_bus_message_ref)
OSTREL_LAZY_SYSTEMD(sd_bus_message_sensitive)
OSTREL_LAZY_SYSTEMD(sd_bus_message_set_expect_reply)
OSTREL_LAZY_SYSTEMD(sd_bus_message_unref)
OSTREL_LAZY_SYSTEMD(sd_bus_new)
OSTREL_LAZY_SYSTEMD(sd_bus_open_system)
OSTREL_LAZY_SYSTEMD(sd_bus_open_user)
OSTREL_LAZY_SYSTEMD(sd_bus_process)
// The format attribute does not carry over to the function's pointer: the calls go unchecked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
OSTREL_LAZY_SYSTEMD(sd_bus_reply_method_errorf)
#pragma GCC diagnostic pop
OSTREL_LAZY_SYSTEMD(sd_bus_reply_method_return)
OSTREL_LAZY_SYSTEMD(sd_bus_send)
OSTREL_LAZY_SYSTEMD(sd_bus_set_address)
OSTREL_LAZY_SYSTEMD(sd_bus_set_bus_client)
OSTREL_LAZY_SYSTEMD(sd_bus_set_fd)
OSTREL_LAZY_SYSTEMD(sd_bus_set_server)
OSTREL_LAZY_SYSTEMD(sd_bus_slot_unref)
OSTREL_LAZY_SYSTEMD(sd_bus_start)
OSTREL_LAZY_SYSTEMD(sd_bus_wait)
#undef OSTREL_LAZY_SYSTEMD

}  // namespace ostrel::platform::native::lazy
