// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The message set of the login window's automatic-login password service.

#include <optional>
#include <string>

#include "ostrel/core/Value.h"
#include "ostrel/frame/MessageSet.h"

// clang-format off
#define OSTREL_AUTOLOGIN_PASSWORD_HANDLER(M) \
  M(enableHollinForCurrentUserWithPassword, "enableHollinForCurrentUserWithPassword:", Open, \
    ::ostrel::frame::kNoDeadline, void, std::string) \
  M(disableHollinForCurrentUserWithPassword, "disableHollinForCurrentUserWithPassword:", Open, \
    ::ostrel::frame::kNoDeadline, void, std::string) \
  M(convertHollinForCurrentUserWithPassword, "convertHollinForCurrentUserWithPassword:", Open, \
    ::ostrel::frame::kNoDeadline, void, std::string) \
  M(enableHollinForCurrentUserWithCredentials, "enableHollinForCurrentUserWithCredentials:", Open, \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value) \
  M(disableHollinForCurrentUserWithCredentials, "disableHollinForCurrentUserWithCredentials:", Open, \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value) \
  M(convertHollinForCurrentUserWithCredentials, "convertHollinForCurrentUserWithCredentials:", Open, \
    ::ostrel::frame::kNoDeadline, void, ::ostrel::Value) \
  M(setHollinPassword_oldPassword, "setHollinPassword:oldPassword:", Open, ::ostrel::frame::kNoDeadline, bool, \
    std::string, std::string) \
  M(setAutologinPW, "setAutologinPW:", Open, ::ostrel::frame::kNoDeadline, void, std::optional<std::string>)
// clang-format on

namespace ostrel::frame {

// Its messages are Open: the service needs no authorization.
class AutologinPasswordHandler {
  // The message set and its proxy are both generated from the OSTREL_AUTOLOGIN_PASSWORD_HANDLER
  // list, so a message is added or changed there once. An entry gives the C++ name, the selector
  // string, the access, the deadline, the result type and then the argument types. For example,
  // setHollinPassword_oldPassword has the selector "setHollinPassword:oldPassword:", returns bool
  // and takes two strings, one for each colon.
  OSTREL_MESSAGE_SET_BODY(AutologinPasswordHandler, OSTREL_AUTOLOGIN_PASSWORD_HANDLER)
  OSTREL_MESSAGE_SET_ALONE(AutologinPasswordHandler)
};

// The typed client proxy of the password service.
class AutologinPasswordHandlerProxy final : public AutologinPasswordHandler, public ProxyHandle {
  // Must name the same list as the base class, or the proxy's messages would no longer match the
  // set. Only setHollinPassword_oldPassword has a result; the others return void, so their return
  // tells a caller nothing about the outcome. setAutologinPW takes an optional, which keeps
  // nullopt distinct from an empty string.
  OSTREL_MESSAGE_SET_PROXY(AutologinPasswordHandlerProxy, OSTREL_AUTOLOGIN_PASSWORD_HANDLER)
};

using AutologinPasswordHandlerObject = MessageSetObject<AutologinPasswordHandler>;

}  // namespace ostrel::frame
