// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/readconfig/ReadConfigTool.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/core/Log.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/StartupReporterProtocol.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/host/SkarnAnnouncements.h"

namespace ostrel::readconfig {

// Only sets a flag: the loop in runReadConfig sees it once the current runOnce has returned, so
// the call being handled can finish.
void ReadConfigTool::quit() {
  quitRequested_ = true;
}

// Problems are logged and do not stop the search. A reporter gets its answer even when no image
// was found, as an empty array.
void ReadConfigTool::lookForSkarnServersAndReportTo(const platform::ObjectReference& reporter) {
  std::vector<std::string> problems;
  const std::vector<Dictionary> images = host::announcedSkarnImages(&problems);
  for (const std::string& problem : problems) log::line("readconfig: " + problem);
  if (reporter.proxy().empty()) return;
  Array found;
  for (const Dictionary& image : images) found.push_back(Value(image));
  frame::StartupReporterProtocolProxy(reporter.proxy()).foundSkarnImages(found);
}

// Accepts a call only while a message is being handled and its peer is the very credentials object
// given at the start. The pointers are compared, not their contents.
bool ReadConfigTool::admits(const char* selector, frame::Admission) {
  const platform::IncomingMessage* message = platform::currentIncomingMessage();
  if (manager_ && message && message->peer == manager_) return true;
  log::line(std::string("readconfig: ") + selector +
            " refused: it did not come from the connection the tool was started for");
  return false;
}

// Returns 0 after a normal run, or a HelperStartFailure value as the exit code when the connection
// cannot be made.
int runReadConfig(const std::string& name) {
  platform::Services& services = platform::services();
  platform::ConnectionProblem problem;
  const platform::Proxy root = services.distributedObjects->lookUpRootProxy(name, ::getuid(), &problem);
  const platform::PeerCredentials* manager = root.peer();
  if (root.empty() || !manager) {
    log::line("readconfig: cannot call back on the connection " + name + ": " + problem.text);
    switch (problem.kind) {
      case platform::ConnectionProblem::Kind::NotRegistered:
        return static_cast<int>(frame::HelperStartFailure::NotRegistered);
      case platform::ConnectionProblem::Kind::NotTrusted:
        return static_cast<int>(frame::HelperStartFailure::NotTrusted);
      case platform::ConnectionProblem::Kind::InvalidName:
        return static_cast<int>(frame::HelperStartFailure::Refused);
      default:
        return static_cast<int>(frame::HelperStartFailure::CannotConnect);
    }
  }
  // `manager` points to what `root` handed out, so `root` has to stay in place while the tool
  // runs.
  const auto tool = std::make_shared<ReadConfigTool>(manager);
  const auto object =
      std::make_shared<frame::ReadConfigProtocolObject>(std::static_pointer_cast<frame::ReadConfigProtocol>(tool));
  // The object is built before wakeup, which passes the other side the reference it calls back on.
  frame::HelperCallbackProtocolProxy(root).wakeup(platform::ObjectReference(object));
  while (!tool->quitRequested() && root.isConnected()) services.runLoop->runOnce(true);
  // Reached after quit() or when the connection is lost; both count as a normal end.
  return 0;
}

}  // namespace ostrel::readconfig
