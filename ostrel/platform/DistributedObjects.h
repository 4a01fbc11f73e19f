// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Distributed objects: peer-to-peer D-Bus connections over Unix sockets on the local machine.
//
// A registered connection listens on <root>/run/ostrel/<name>; every accepted peer is served as
// its own D-Bus connection whose object "/" is the connection's root object. Looking up a name
// connects to that socket and gives a proxy for the root object. Objects passed as references
// are exported on the connection that carries the message, under their own object paths. Names
// are reached relative to the folder of sockets, so the length of the system root's path does
// not matter.
//
// Connections are served by the thread-default GLib main context of the thread that made them,
// or alone during a nested wait (RunLoop::serveAlone). A two-way message sent from inside a
// message handler is a blocking call that queues other traffic of its connection; sent from
// anywhere else it keeps serving incoming calls of its connection until the answer comes.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/RunLoop.h"

namespace ostrel::platform {

class ExportedObject;
class ObjectReference;

// The identity of the process at the other end, taken from the socket (SO_PEERCRED,
// SO_PEERPIDFD) when the connection was made, never looked up later.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // A process descriptor for the peer, owned by its connection and valid while it lives; -1
  // when the kernel gives none.
  int pidfd = -1;
};

// Who may connect to a registered name.
enum class Access {
  Private,         // socket mode 0600; peers of other users (root excepted) are refused
  MachineService,  // socket mode 0666; the service checks every peer itself
};

// One message of a message set, as the transport needs it. Strings are static.
struct MessageSpec {
  const char* interface;  // D-Bus interface of the set
  const char* member;     // the message's C++ name
  const char* arguments;  // D-Bus signature of the arguments
  const char* result;     // D-Bus signature of the result; "" for none
  bool oneWay;            // no answer is awaited
  // How long a two-way message waits for its answer; 0 waits until the peer answers or its
  // connection drops.
  std::uint64_t timeoutMicroseconds;
};

// Writes the body of a message, D-Bus type by D-Bus type. Every call returns false once a write
// has failed (bad UTF-8 in a string, a container mismatch); `ok` tells whether all succeeded.
class OSTREL_EXPORT MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual bool writeBoolean(bool value) = 0;
  virtual bool writeByte(std::uint8_t value) = 0;
  virtual bool writeInt32(std::int32_t value) = 0;
  virtual bool writeUInt32(std::uint32_t value) = 0;
  virtual bool writeInt64(std::int64_t value) = 0;
  virtual bool writeUInt64(std::uint64_t value) = 0;
  virtual bool writeDouble(double value) = 0;
  // A UTF-8 string without NUL bytes.
  virtual bool writeString(std::string_view value) = 0;
  // An array of bytes ("ay").
  virtual bool writeBytes(const Data& value) = 0;
  // An object path ("o") for the reference; fails for an empty one or a proxy of another
  // connection.
  virtual bool writeReference(const ObjectReference& reference) = 0;
  // Opens an 'a', 'v', 'r' (struct) or 'e' (dict entry) container holding `contents`.
  virtual bool openContainer(char type, const char* contents) = 0;
  virtual bool closeContainer() = 0;
  [[nodiscard]] virtual bool ok() const = 0;
};

// Reads the body of a received message. Every read checks the type at the current position and
// returns false on a mismatch or at the end of the enclosing container.
class OSTREL_EXPORT MessageReader {
 public:
  virtual ~MessageReader() = default;
  // The type at the current position ('\0' at the end of the container) and, for containers,
  // their contents' signature.
  virtual bool peekType(char* type, std::string* contents) = 0;
  virtual bool readBoolean(bool* value) = 0;
  virtual bool readByte(std::uint8_t* value) = 0;
  virtual bool readInt32(std::int32_t* value) = 0;
  virtual bool readUInt32(std::uint32_t* value) = 0;
  virtual bool readInt64(std::int64_t* value) = 0;
  virtual bool readUInt64(std::uint64_t* value) = 0;
  virtual bool readDouble(double* value) = 0;
  virtual bool readString(std::string* value) = 0;
  virtual bool readBytes(Data* value) = 0;
  // A proxy for the sender's object at the object path at the current position.
  virtual bool readReference(ObjectReference* value) = 0;
  virtual bool enterContainer(char type, const char* contents) = 0;
  virtual bool exitContainer() = 0;
  // Whether the current container (or the whole body) has been read completely.
  [[nodiscard]] virtual bool atEnd() = 0;
};

// A received message as its handler sees it.
struct IncomingMessage {
  std::string_view interface;
  std::string_view member;
  std::string_view signature;  // of the arguments
  bool expectsReply = false;
  const PeerCredentials* peer = nullptr;
};

// What a handler made of a message.
enum class Handling {
  Answered,        // the reply, if one is expected, has been written
  UnknownMessage,  // the object answers no such message; the peer gets an error
};

// An object served on connections: the root object of a registered connection, or a reference
// passed to a peer.
class OSTREL_EXPORT ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  // The <interface> elements of the object's D-Bus introspection data.
  [[nodiscard]] virtual std::string introspection() const = 0;
  // Handles one message. `reply` is null when the sender awaits no answer. Runs on the thread
  // that serves the connection; must not throw.
  virtual Handling handle(const IncomingMessage& message, MessageReader& arguments, MessageWriter* reply) = 0;
};

// The message being handled on this thread, or nullptr outside a handler.
[[nodiscard]] OSTREL_EXPORT const IncomingMessage* currentIncomingMessage() noexcept;

namespace detail {
// Sets the message returned by currentIncomingMessage (for the transport); returns the previous.
OSTREL_EXPORT const IncomingMessage* exchangeCurrentIncomingMessage(const IncomingMessage* message) noexcept;

// The far end of a proxy: one object on one connection.
class OSTREL_EXPORT ProxyTarget {
 public:
  virtual ~ProxyTarget() = default;
  virtual bool send(const MessageSpec& spec, const std::function<bool(MessageWriter&)>& writeArguments,
                    const std::function<bool(MessageReader&)>& readResult) = 0;
  [[nodiscard]] virtual bool isConnected() const = 0;
  [[nodiscard]] virtual const PeerCredentials& peer() const = 0;
};
}  // namespace detail

// A small copyable handle to an object of a peer. An empty handle, or one whose peer is gone,
// sends nothing.
class OSTREL_EXPORT Proxy {
 public:
  Proxy() = default;
  explicit Proxy(std::shared_ptr<detail::ProxyTarget> target) : target_(std::move(target)) {}

  [[nodiscard]] bool empty() const noexcept { return target_ == nullptr; }
  // Whether a message sent now could reach the peer.
  [[nodiscard]] bool isConnected() const { return target_ && target_->isConnected(); }
  // The peer's credentials, or nullptr for an empty handle.
  [[nodiscard]] const PeerCredentials* peer() const { return target_ ? &target_->peer() : nullptr; }
  // Sends a message: `writeArguments` fills its body; for a two-way message `readResult` reads
  // the answer, whose signature has already been checked against `spec.result`. Returns false
  // when nothing was sent (empty handle, peer gone, arguments that cannot be written) or no
  // readable answer came; the caller then uses the message's zero value.
  bool send(const MessageSpec& spec, const std::function<bool(MessageWriter&)>& writeArguments,
            const std::function<bool(MessageReader&)>& readResult) const {
    return target_ && target_->send(spec, writeArguments, readResult);
  }
  [[nodiscard]] const std::shared_ptr<detail::ProxyTarget>& target() const noexcept { return target_; }

 private:
  std::shared_ptr<detail::ProxyTarget> target_;
};

// A reference argument: a local object to export (outgoing) or the sender's object (incoming).
class OSTREL_EXPORT ObjectReference {
 public:
  ObjectReference() = default;
  // A local object, exported on the connection that carries the message and kept alive by it
  // until that connection closes.
  explicit ObjectReference(std::shared_ptr<ExportedObject> object) : object_(std::move(object)) {}
  // An object of the peer, passed back by its path.
  explicit ObjectReference(Proxy proxy) : proxy_(std::move(proxy)) {}

  [[nodiscard]] const std::shared_ptr<ExportedObject>& object() const noexcept { return object_; }
  // The peer's object; an empty proxy for a local reference.
  [[nodiscard]] const Proxy& proxy() const noexcept { return proxy_; }
  [[nodiscard]] bool empty() const noexcept { return object_ == nullptr && proxy_.empty(); }

 private:
  std::shared_ptr<ExportedObject> object_;
  Proxy proxy_;
};

// Decides, when a peer connects, whether it is served. Its credentials carry no pidfd yet (-1).
using PeerFilter = std::function<bool(const PeerCredentials&)>;

// A connection registered under a name. Destroying it stops listening, removes the socket and
// closes every accepted peer.
class OSTREL_EXPORT Connection : public NestedWaitSource {
 public:
  [[nodiscard]] virtual const std::string& name() const = 0;
  // The path of the listening socket (for messages: it may be longer than a socket address
  // allows, which does not matter to the connection).
  [[nodiscard]] virtual const std::string& socketPath() const = 0;
  // Peers accepted and still connected.
  [[nodiscard]] virtual std::size_t peerCount() const = 0;
  // From now on a peer that connects is served only when `filter` accepts it (besides the rule
  // of the connection's Access); any other is disconnected as soon as it is accepted, before
  // anything of it is read, with a log line. An empty filter accepts every peer.
  virtual void admitOnly(PeerFilter filter) = 0;
};

// What went wrong in a registration or a look-up.
struct ConnectionProblem {
  enum class Kind {
    None,
    InvalidName,    // not a valid connection name
    NotRegistered,  // nothing is at the name, or nothing listens on it
    NotTrusted,     // a symbolic link or other non-socket, or a socket or listener of another user
    Failed,         // anything else: the folder, the socket or the connection could not be made
  };
  Kind kind = Kind::None;
  // One sentence saying what failed, for a log line or a person.
  std::string text;
};

class OSTREL_EXPORT DistributedObjects {
 public:
  virtual ~DistributedObjects() = default;
  // Registers a connection under `name` (letters, digits, '-', '_' and '.', not starting with
  // '.') whose root object is `root`, held without ownership: it must outlive the connection.
  // The socket has its final mode from the moment it exists. Returns nullptr, with a log line
  // and `*problem` (when not null) saying why, when the name is invalid or taken by a live
  // connection, or the socket cannot be made; a stale socket left by a dead process is replaced.
  [[nodiscard]] virtual std::unique_ptr<Connection> registerConnection(const std::string& name, ExportedObject& root,
                                                                       Access access, ConnectionProblem* problem) = 0;
  [[nodiscard]] std::unique_ptr<Connection> registerConnection(const std::string& name, ExportedObject& root,
                                                               Access access) {
    return registerConnection(name, root, access, nullptr);
  }
  // Connects to the connection registered under `name` and returns a proxy for its root object.
  // It connects only to a socket that is the name itself (a symbolic link there is not
  // followed) and is owned by `owner`, and keeps the connection only when the process listening
  // on it runs as `owner` (root is no exception): a process with more rights than its user
  // reaches nothing of another user that way. An empty proxy, with a log line and `*problem`
  // (when not null) saying why, when nothing is registered there, the socket or its listener is
  // not `owner`'s, or the connection fails.
  [[nodiscard]] virtual Proxy lookUpRootProxy(const std::string& name, uid_t owner, ConnectionProblem* problem) = 0;
  // The same for a name of the calling process's real user.
  [[nodiscard]] Proxy lookUpRootProxy(const std::string& name);
};

class OSTREL_EXPORT DistributedObjectsWrapper : public DistributedObjects {
 public:
  explicit DistributedObjectsWrapper(DistributedObjects& target) : target_(target) {}
  using DistributedObjects::lookUpRootProxy;
  using DistributedObjects::registerConnection;
  std::unique_ptr<Connection> registerConnection(const std::string& name, ExportedObject& root, Access access,
                                                 ConnectionProblem* problem) override {
    return target_.registerConnection(name, root, access, problem);
  }
  Proxy lookUpRootProxy(const std::string& name, uid_t owner, ConnectionProblem* problem) override {
    return target_.lookUpRootProxy(name, owner, problem);
  }

 private:
  DistributedObjects& target_;
};

// The socket path of a registered name: <root>/run/ostrel/<name>. Registration and look-up do
// not use it as an address (see above).
[[nodiscard]] OSTREL_EXPORT std::string connectionSocketPath(const std::string& name);

}  // namespace ostrel::platform
