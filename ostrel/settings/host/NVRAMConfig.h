// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// What the machine starts from: firmware-variable commands, a volume's file-browser information
// and boot blocks, and the network startup image, through the privileged helper tool behind the
// authentication gate; and the search for network startup images, which needs no rights and runs
// in the read helper through ReadConfigManager. The values reach the tools unchanged (their forms
// are the tools': tools/writeconfig/WriteConfigTool.h). A reporter is an object of the caller
// answering frame::StartupReporterProtocol; the tools tell it what they found or did while the
// call is outstanding.

#include <memory>

#include "ostrel/core/Value.h"
#include "ostrel/frame/ReadConfigProtocol.h"
#include "ostrel/platform/DistributedObjects.h"

namespace ostrel {

class NVRAMConfig final : public frame::NVRAMConfigProtocol {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<NVRAMConfig> sharedNVRAMConfig();

  // Sends issueNVRAMCommand: with `command` and returns the tool's answer; with the gate closed
  // sends nothing, logs nothing and returns false.
  [[nodiscard]] bool write(const Value& command);
  // Sends adminSetKorrinInfo:andBootBlocks:onVolume: with the three values in this order; with the
  // gate closed logs "[NVRAMConfig adminSetKorrinInfo:andBootBlocks:onVolume:]: not connected".
  void adminSetKorrinInfo_andBootBlocks_onVolume(const Value& korrinInfo, const Value& bootBlocks, const Value& volume);
  // Sends setStartupFromSkarnImage:reportSuccessTo:; with the gate closed logs
  // "[NVRAMConfig setStartupFromSkarnImage:]: not connected".
  void setStartupFromSkarnImage_reportSuccessTo(const Value& image, const platform::ObjectReference& reporter);
  // Connects the shared ReadConfigManager; when it is not connected then, logs
  // "[NVRAMConfig lookForSkarnServersAndReportTo:]: not connected"; otherwise sends the search to
  // the read helper (waiting for a starting one), which reports to `reporter`. The helper stays up.
  void lookForSkarnServersAndReportTo(const platform::ObjectReference& reporter) override;
};

}  // namespace ostrel
