// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The object readconfig hands its manager: it answers ReadConfigProtocol, and only messages that
// come over the connection the tool looked up.

#include "ostrel/frame/ReadConfigProtocol.h"
#include "ostrel/platform/DistributedObjects.h"

namespace ostrel::readconfig {

class ReadConfigTool final : public frame::ReadConfigProtocol, public frame::MessageGate {
 public:
  // `manager` is the peer of the connection the tool looked up; it must outlive the serving.
  explicit ReadConfigTool(const platform::PeerCredentials* manager) : manager_(manager) {}

  // Whether `quit` has arrived.
  [[nodiscard]] bool quitRequested() const noexcept { return quitRequested_; }

  // Ends the tool once the message has been handled.
  void quit() override;
  // Reads the images announced in the machine's network-boot folder
  // (host/SkarnAnnouncements.h), logs a line for each announcement left out
  // ("readconfig: <why>"), and sends them to `reporter` (foundSkarnImages:, once, possibly empty).
  // An empty reporter is sent nothing.
  void lookForSkarnServersAndReportTo(const platform::ObjectReference& reporter) override;

  // Admits a message only from the manager's connection; logs "readconfig: <selector> refused:
  // ..." otherwise.
  [[nodiscard]] bool admits(const char* selector, frame::Admission admission) override;

 private:
  const platform::PeerCredentials* manager_;
  bool quitRequested_ = false;
};

// Runs the tool on the connection registered under `name`: looks it up (a socket of this user),
// calls wakeup: with the tool's object, and serves it until quit or the connection drops. Returns
// 0 then, or a frame::HelperStartFailure when it could not call back.
[[nodiscard]] int runReadConfig(const std::string& name);

}  // namespace ostrel::readconfig
