// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/time/NetworkTimeServer.h"

namespace ostrel {

// Turns configuration text into a server object by keeping just the address in front of any
// options, which configurationString later hands back without them.
std::shared_ptr<NetworkTimeServer> NetworkTimeServer::serverWithConfigurationString(const std::string& text) {
  return initWithConfigurationString(text);
}

std::shared_ptr<NetworkTimeServer> NetworkTimeServer::init() {
  return std::make_shared<NetworkTimeServer>();
}

std::shared_ptr<NetworkTimeServer> NetworkTimeServer::initWithConfigurationString(const std::string& text) {
  auto server = init();
  // "alpha iburst" gives "alpha"; without a blank, find returns npos and substr keeps everything.
  server->_address = text.substr(0, text.find(' '));
  return server;
}

std::string NetworkTimeServer::configurationString() const {
  return _address;
}

std::string NetworkTimeServer::description() const {
  return configurationString();
}

}  // namespace ostrel
