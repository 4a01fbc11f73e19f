// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/MessageSet.h"

#include <string.h>

#include "ostrel/core/Log.h"

namespace ostrel::frame {
namespace {

using platform::MessageReader;
using platform::MessageWriter;

}  // namespace

AuthorizationWire::~AuthorizationWire() {
  // The empty check keeps a possibly null pointer away from explicit_bzero, which the compiler may
  // not drop as a dead store although the bytes are about to be freed.
  if (!credential.empty()) explicit_bzero(credential.data(), credential.size());
}

bool Wire<std::optional<std::string>>::write(MessageWriter& out, const std::optional<std::string>& v) {
  return writeValue(out, v ? Value(*v) : Value());
}

// A variant holding neither a string nor null fails the read and leaves *v as it was.
bool Wire<std::optional<std::string>>::read(MessageReader& in, std::optional<std::string>* v) {
  Value value;
  if (!readValue(in, &value)) return false;
  if (value.isNull()) {
    v->reset();
    return true;
  }
  const std::string* text = value.stringValue();
  if (!text) return false;
  *v = *text;
  return true;
}

bool Wire<AuthorizationWire>::write(MessageWriter& out, const AuthorizationWire& v) {
  // The struct's contents are named without the parentheses that Wire::signature carries.
  if (!out.openContainer('r', "susayas") || !out.writeString(v.subjectName) || !out.writeUInt32(v.subjectUid) ||
      !out.writeString(v.credentialKind) || !out.writeBytes(v.credential) || !out.openContainer('a', "s")) {
    return false;
  }
  for (const auto& right : v.rights) {
    if (!out.writeString(right)) return false;
  }
  // Innermost first: the array of rights, then the struct.
  return out.closeContainer() && out.closeContainer();
}

bool Wire<AuthorizationWire>::read(MessageReader& in, AuthorizationWire* v) {
  // Decoding into a local leaves *v untouched on failure, and its destructor erases the credential
  // on each return path. The declared destructor also suppresses the implicit move, so the final
  // assignment copies.
  AuthorizationWire wire;
  if (!in.enterContainer('r', "susayas") || !in.readString(&wire.subjectName) || !in.readUInt32(&wire.subjectUid) ||
      !in.readString(&wire.credentialKind) || !in.readBytes(&wire.credential) || !in.enterContainer('a', "s")) {
    return false;
  }
  while (!in.atEnd()) {
    std::string right;
    if (!in.readString(&right)) return false;
    wire.rights.push_back(std::move(right));
  }
  if (!in.exitContainer() || !in.exitContainer()) return false;
  *v = std::move(wire);
  return true;
}

// The signature can look right here: an Array argument that arrives as a string variant is
// refused, yet logs "v".
void logRefusedArguments(const char* setName, const char* selector, std::string_view signature) {
  // Only the signature: the arguments themselves may hold passwords.
  log::line(std::string(setName) + ": refused " + selector + " with arguments of the wrong types (" +
            std::string(signature) + ")");
}

// Reached from admitted() when a Gated message targets an object that is no MessageGate.
void logUngatedMessage(const char* setName, const char* selector) {
  log::line(std::string(setName) + ": refused " + selector + " as its object has no gate");
}

// Covers an unmatched interface as well as an unmatched member, so both are logged.
void logUnknownMessage(const char* setName, const platform::IncomingMessage& message) {
  log::line(std::string(setName) + ": refused the unknown message " + std::string(message.interface) + "." +
            std::string(message.member));
}

}  // namespace ostrel::frame
