// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// One configured network-time server: its address as the daemon's configuration names it, and a
// name for display that is never part of the configuration.

#include <memory>
#include <string>

#include "ostrel/core/Export.h"

namespace ostrel {

class OSTREL_EXPORT NetworkTimeServer {
 public:
  // A new server made with initWithConfigurationString.
  [[nodiscard]] static std::shared_ptr<NetworkTimeServer> serverWithConfigurationString(const std::string& text);
  // A server with no name and no address.
  [[nodiscard]] static std::shared_ptr<NetworkTimeServer> init();
  // A server whose address is `text` up to its first blank " " (the whole of it when it holds
  // none; empty when it begins with one). Tabs are not blanks here.
  [[nodiscard]] static std::shared_ptr<NetworkTimeServer> initWithConfigurationString(const std::string& text);

  // The address: the form in which a server is handed to the helper tool.
  [[nodiscard]] std::string configurationString() const;
  // The same as configurationString.
  [[nodiscard]] std::string description() const;

  [[nodiscard]] const std::string& address() const noexcept { return _address; }
  void setAddress(const std::string& address) { _address = address; }
  [[nodiscard]] const std::string& descriptiveName() const noexcept { return _descriptiveName; }
  void setDescriptiveName(const std::string& name) { _descriptiveName = name; }

 private:
  std::string _descriptiveName;
  std::string _address;
};

}  // namespace ostrel
