// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The authentication gate that every privileged operation of the library passes before it sends
// anything to the helper tool:
//
//   if (auto tool = frame::gatedTool("Must be authenticated to set machine name.")) {
//     tool->scSetComputerName(name);
//   }
//
// 1. It asks the shared ToolLiaison whether it is connected (a starting tool counts).
// 2. If so, it returns the proxy from ToolLiaison::tool(), which waits for a starting tool. That
//    proxy can still be empty (the tool refused the authorization or never called back): messages
//    sent through it then deliver nothing and yield their zero values, and nothing more is logged.
// 3. If not, it logs the operation's refusal line (nothing for a silent operation), sends nothing
//    and returns nullopt; the operation then returns its own failure value.
//
// Operations whose refusal is the "### ToolLiaison is not connected. File:%s Line:%i" form pass
// OSTREL_GATE_NOT_CONNECTED, so the line names their own source unit and line.

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Log.h"
#include "ostrel/frame/WriteConfigProtocol.h"

namespace ostrel::frame {

// What the gate logs when it is closed: nothing, a fixed line, or the not-connected line of a
// source unit and line.
class OSTREL_EXPORT GateRefusal {
 public:
  // Silent: the closed gate logs nothing.
  GateRefusal() = default;
  // Logs `line` as it stands (a fixed sentence of the calling operation); null is silent.
  GateRefusal(const char* line) : line_(line) {}  // NOLINT: implicit on purpose, for call sites
  // Logs "### ToolLiaison is not connected. File:<unit> Line:<line>".
  [[nodiscard]] static GateRefusal notConnected(std::string_view unit, int line) {
    GateRefusal refusal;
    refusal.unit_ = unit;
    refusal.lineNumber_ = line;
    refusal.notConnected_ = true;
    return refusal;
  }
  // Writes the refusal to the log (or nothing).
  void log() const;

 private:
  const char* line_ = nullptr;
  std::string_view unit_;
  int lineNumber_ = 0;
  bool notConnected_ = false;
};

// The gate. The tool's proxy (possibly empty, see above) when the shared liaison is connected or
// starting; nullopt, after logging `refusal`, when it is not.
[[nodiscard]] OSTREL_EXPORT std::optional<WriteConfigProtocolProxy> gatedTool(const GateRefusal& refusal = {});

}  // namespace ostrel::frame

// The not-connected refusal of the calling source unit and line, for gatedTool.
#define OSTREL_GATE_NOT_CONNECTED ::ostrel::frame::GateRefusal::notConnected(OSTREL_LOG_UNIT, __LINE__)
