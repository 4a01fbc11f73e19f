// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the helper tools tell a caller's reporter (the reference passed with
// lookForSkarnServersAndReportTo: and setStartupFromSkarnImage:reportSuccessTo:): the network
// startup images found, and whether a chosen image was made the startup image. The caller exports
// an object answering this set on the connection that carries the message; the tool calls it while
// the caller's own call is outstanding, so the caller's wait serves it. Its messages are Open: a
// reporter has no gate of its own.

#include "ostrel/core/Value.h"
#include "ostrel/frame/MessageSet.h"

// clang-format off
#define OSTREL_STARTUP_REPORTER_PROTOCOL(M) \
  M(foundSkarnImages, "foundSkarnImages:", Open, ::ostrel::frame::kNoDeadline, void, ::ostrel::Array) \
  M(startupFromSkarnImageSet, "startupFromSkarnImageSet:", Open, ::ostrel::frame::kNoDeadline, void, bool)
// clang-format on

namespace ostrel::frame {

// A reporter. foundSkarnImages: carries every image announced, each a dictionary with at least
// "Name" and "Server" (strings), in the order of their announcement files' names; it is sent
// once per search, with an empty array when none is announced. startupFromSkarnImageSet: carries
// whether the image sent with setStartupFromSkarnImage:reportSuccessTo: is now the one the
// machine starts from.
class StartupReporterProtocol {
  OSTREL_MESSAGE_SET_BODY(StartupReporterProtocol, OSTREL_STARTUP_REPORTER_PROTOCOL)
  OSTREL_MESSAGE_SET_ALONE(StartupReporterProtocol)
};

// The proxy through which a tool reaches a reporter.
class StartupReporterProtocolProxy final : public StartupReporterProtocol, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(StartupReporterProtocolProxy, OSTREL_STARTUP_REPORTER_PROTOCOL)
};

using StartupReporterProtocolObject = MessageSetObject<StartupReporterProtocol>;

}  // namespace ostrel::frame
