// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/BusDistributedObjects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/linux/BusHandles.h"
#include "ostrel/platform/linux/BusValues.h"
#include "ostrel/platform/linux/GLibHandles.h"
#include "ostrel/platform/linux/lazy/LazyGLib.h"
#include "ostrel/platform/linux/lazy/LazySystemd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older kernels refuse it and the peer has no pidfd
#endif

namespace ostrel::platform::native {
namespace {

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kReferencePrefix = "/ref/";

void logLine(const std::string& text) {
  log::line("DistributedObjects: " + text);
}

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// How long a listener that ran out of descriptors leaves its socket alone before it accepts
// again: the queued peers wait in the kernel meanwhile, instead of waking the loop at once.
constexpr guint kAcceptBackOffMilliseconds = 200;

// An address that reaches a file through a descriptor: "/proc/self/fd/<fd>", or
// "/proc/self/fd/<folder>/<name>" when `name` is given. Short whatever the system root's path,
// and with a folder descriptor nothing along that path is looked up again.
sockaddr_un descriptorAddress(int fd, const std::string& name = {}) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Names are at most 64 bytes (validName), so this always fits the 108 of sun_path.
  std::snprintf(address.sun_path, sizeof address.sun_path, name.empty() ? "/proc/self/fd/%d" : "/proc/self/fd/%d/%s",
                fd, name.c_str());
  return address;
}

std::string errorText(int error) {
  return std::strerror(error);
}

void setProblem(ConnectionProblem* problem, ConnectionProblem::Kind kind, const std::string& text) {
  logLine(text);
  if (problem) *problem = {kind, text};
}

// The folder of connection sockets as a path-only descriptor.
FileDescriptor openSocketFolder(int* error) {
  FileDescriptor folder(::open(systemPath("/run/ostrel").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  *error = folder ? 0 : errno;
  return folder;
}

// The name in the folder as a path-only descriptor of the entry itself (a symbolic link is not
// followed), with its status; an empty descriptor with errno set when there is none.
FileDescriptor openEntry(int folder, const std::string& name, struct stat* st) {
  FileDescriptor entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry && ::fstat(entry.get(), st) != 0) entry.reset();
  return entry;
}

// Connects `fd` to the socket a path-only descriptor of it names.
bool connectToEntry(int fd, int entry) {
  const sockaddr_un address = descriptorAddress(entry);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The identity of the process at the other end of a connected socket, as the kernel recorded it
// when the connection was made.
PeerCredentials peerCredentials(int fd, FileDescriptor* pidfd) {
  PeerCredentials credentials;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    credentials.pid = cred.pid;
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
  }
  // Only the socket's own pidfd names the peer for sure; a pidfd opened from the pid later could
  // name a process that reused it, so there is no fallback.
  int descriptor = -1;
  length = sizeof descriptor;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &descriptor, &length) == 0 && descriptor >= 0) {
    pidfd->reset(descriptor);
    credentials.pidfd = descriptor;
  }
  return credentials;
}

class Endpoint;
class ListenerState;

// Marks the endpoint as running a handler, so that calls it makes meanwhile block instead of
// processing the connection recursively (which sd-bus refuses).
class HandlerScope {
 public:
  explicit HandlerScope(int* depth) : depth_(depth) { ++*depth_; }
  ~HandlerScope() { --*depth_; }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  int* depth_;
};

// The plain adapters, plus object references: exported on this endpoint, or proxies of it.
class BusWriter final : public BusMessageWriter {
 public:
  BusWriter(Endpoint& endpoint, sd_bus_message* message) : BusMessageWriter(message), endpoint_(endpoint) {}
  bool writeReference(const ObjectReference& reference) override;

 private:
  Endpoint& endpoint_;
};

class BusReader final : public BusMessageReader {
 public:
  BusReader(Endpoint& endpoint, sd_bus_message* message) : BusMessageReader(message), endpoint_(endpoint) {}
  bool readReference(ObjectReference* value) override;

 private:
  Endpoint& endpoint_;
};

// A GLib source serving one sd-bus connection.
struct BusSource {
  GSource base;
  Endpoint* endpoint;
  gpointer tag;
  // What the descriptor is watched for now: GLib wakes the whole context at every change of it,
  // so it is changed only when it differs (else every prepare would wake the loop again, and an
  // idle loop would spin).
  GIOCondition watched;
};

void watch(BusSource* self, GIOCondition condition) {
  if (self->watched == condition) return;
  self->watched = condition;
  lazy::g_source_modify_unix_fd(&self->base, self->tag, condition);
}

gboolean busPrepare(GSource* source, gint* timeout);
gboolean busCheck(GSource* source);
gboolean busDispatch(GSource* source, GSourceFunc, gpointer);
GSourceFuncs busSourceFuncs = {busPrepare, busCheck, busDispatch, nullptr, nullptr, nullptr};

// One sd-bus connection: an accepted peer of a registered connection, or a connection made by
// looking up a name. It serves the root object (accepted peers only) and the objects it has
// exported as references.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> make(FileDescriptor socket, bool server, ExportedObject* root,
                                        std::weak_ptr<ListenerState> listener) {
    auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(root, std::move(listener)));
    return endpoint->start(std::move(socket), server) ? endpoint : nullptr;
  }
  ~Endpoint() { sources_.clear(); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  [[nodiscard]] sd_bus* bus() const { return bus_.get(); }
  [[nodiscard]] const PeerCredentials& peer() const { return peer_; }
  [[nodiscard]] bool isOpen() const { return !closed_ && bus_ && lazy::sd_bus_is_open(bus_.get()) > 0; }
  [[nodiscard]] bool inHandler() const { return handlerDepth_ > 0; }

  void attach(GMainContext* context) {
    auto* raw = reinterpret_cast<BusSource*>(lazy::g_source_new(&busSourceFuncs, sizeof(BusSource)));
    raw->endpoint = this;
    raw->tag = lazy::g_source_add_unix_fd(&raw->base, lazy::sd_bus_get_fd(bus_.get()), G_IO_IN);
    raw->watched = G_IO_IN;
    SourcePtr source(&raw->base);
    lazy::g_source_attach(source.get(), context);
    sources_.emplace_back(context, std::move(source));
  }
  void detach(GMainContext* context) {
    std::erase_if(sources_, [context](const auto& entry) { return entry.first == context; });
  }

  // Drops the connection: pending calls fail, later sends send nothing.
  void close();
  // Runs sd-bus until it has nothing left to do; closes the endpoint when the peer is gone.
  void processAll() {
    const auto self = shared_from_this();
    if (closed_) return;
    int r = 0;
    do {
      r = lazy::sd_bus_process(bus_.get(), nullptr);
    } while (r > 0 && !closed_);
    if (r < 0 && r != -EBUSY) close();
  }

  // The path under which `object` is exported here, exporting it on first use.
  std::string exportObject(const std::shared_ptr<ExportedObject>& object) {
    for (const auto& [path, exported] : exports_) {
      if (exported == object) return path;
    }
    std::string path = kReferencePrefix + std::to_string(nextReference_++);
    exports_.emplace(path, object);
    return path;
  }

  bool send(const std::string& path, const MessageSpec& spec, const std::function<bool(MessageWriter&)>& writeArguments,
            const std::function<bool(MessageReader&)>& readResult);

  static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<Endpoint*>(userdata)->handleMessage(message);
  }

 private:
  Endpoint(ExportedObject* root, std::weak_ptr<ListenerState> listener) : root_(root), listener_(std::move(listener)) {}

  bool start(FileDescriptor socket, bool server) {
    peer_ = peerCredentials(socket.get(), &pidfd_);
    sd_bus* raw = nullptr;
    if (lazy::sd_bus_new(&raw) < 0) return false;
    bus_.reset(raw);
    int r = lazy::sd_bus_set_fd(raw, socket.get(), socket.get());
    if (r >= 0) static_cast<void>(socket.release());  // the bus owns the descriptor now
    if (r >= 0 && server) {
      const Data id = randomBytes(16);
      sd_id128_t serverId{};
      std::memcpy(serverId.bytes, id.data(), sizeof serverId.bytes);
      r = lazy::sd_bus_set_server(raw, 1, serverId);
    }
    // Every message is erased from memory when freed: arguments may carry passwords.
    if (r >= 0) r = lazy::sd_bus_add_fallback(raw, nullptr, "/", &Endpoint::onMessage, this);
    if (r >= 0) r = lazy::sd_bus_start(raw);
    if (r < 0) {
      logLine(std::string("cannot start a connection: ") + std::strerror(-r));
      return false;
    }
    return true;
  }

  [[nodiscard]] std::shared_ptr<ExportedObject> objectAt(const char* path) const;
  int handleMessage(sd_bus_message* message);

  BusPtr bus_;
  PeerCredentials peer_;
  FileDescriptor pidfd_;
  ExportedObject* root_;
  std::weak_ptr<ListenerState> listener_;
  std::map<std::string, std::shared_ptr<ExportedObject>> exports_;
  std::uint64_t nextReference_ = 1;
  int handlerDepth_ = 0;
  bool closed_ = false;
  std::vector<std::pair<GMainContext*, SourcePtr>> sources_;
};

gboolean busPrepare(GSource* source, gint* timeout) {
  auto* self = reinterpret_cast<BusSource*>(source);
  Endpoint& endpoint = *self->endpoint;
  *timeout = -1;
  // A handler of this connection is running further up the stack: processing now would recurse.
  if (endpoint.inHandler()) {
    watch(self, static_cast<GIOCondition>(0));
    return FALSE;
  }
  if (!endpoint.isOpen()) return TRUE;
  const int events = lazy::sd_bus_get_events(endpoint.bus());
  if (events < 0) return TRUE;
  watch(self, static_cast<GIOCondition>(((events & POLLIN) ? G_IO_IN : 0) | ((events & POLLOUT) ? G_IO_OUT : 0)));
  // sd-bus may already hold messages it read along with earlier ones; then the descriptor stays
  // quiet and only the timeout says there is work.
  std::uint64_t until = 0;
  if (lazy::sd_bus_get_timeout(endpoint.bus(), &until) < 0) return TRUE;
  if (until == UINT64_MAX) return FALSE;
  const std::uint64_t now = monotonicMicroseconds();
  if (until <= now) return TRUE;
  *timeout = static_cast<gint>(std::min<std::uint64_t>((until - now + 999) / 1000, G_MAXINT));
  return FALSE;
}

gboolean busCheck(GSource* source) {
  auto* self = reinterpret_cast<BusSource*>(source);
  if (self->endpoint->inHandler()) return FALSE;
  if (lazy::g_source_query_unix_fd(source, self->tag) != 0) return TRUE;
  std::uint64_t until = 0;
  if (lazy::sd_bus_get_timeout(self->endpoint->bus(), &until) < 0) return TRUE;
  return until != UINT64_MAX && until <= monotonicMicroseconds();
}

gboolean busDispatch(GSource* source, GSourceFunc, gpointer) {
  Endpoint& endpoint = *reinterpret_cast<BusSource*>(source)->endpoint;
  // The endpoint may drop this very source while processing; keep it alive until we return.
  const auto keep = endpoint.shared_from_this();
  endpoint.processAll();
  return endpoint.isOpen() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// A proxy's far end: one object path on one endpoint.
class EndpointTarget final : public detail::ProxyTarget {
 public:
  EndpointTarget(std::shared_ptr<Endpoint> endpoint, std::string path)
      : endpoint_(std::move(endpoint)), path_(std::move(path)) {}
  bool send(const MessageSpec& spec, const std::function<bool(MessageWriter&)>& writeArguments,
            const std::function<bool(MessageReader&)>& readResult) override {
    return endpoint_->send(path_, spec, writeArguments, readResult);
  }
  [[nodiscard]] bool isConnected() const override { return endpoint_->isOpen(); }
  [[nodiscard]] const PeerCredentials& peer() const override { return endpoint_->peer(); }
  [[nodiscard]] const Endpoint* endpoint() const { return endpoint_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::shared_ptr<Endpoint> endpoint_;
  std::string path_;
};

bool BusWriter::writeReference(const ObjectReference& reference) {
  std::string path;
  if (reference.object()) {
    path = endpoint_.exportObject(reference.object());
  } else if (const auto* target = dynamic_cast<const EndpointTarget*>(reference.proxy().target().get());
             target && target->endpoint() == &endpoint_) {
    path = target->path();
  } else {
    // An empty reference, or an object of another connection that this peer cannot reach.
    return fail();
  }
  return appendBasic('o', path.c_str());
}

bool BusReader::readReference(ObjectReference* value) {
  const char* path = nullptr;
  if (!readBasic('o', &path)) return false;
  *value = ObjectReference(Proxy(std::make_shared<EndpointTarget>(endpoint_.shared_from_this(), path)));
  return true;
}

// The listening side of a registered connection, shared with the endpoints it accepted and the
// attachments of nested waits, which must not keep it alive.
class ListenerState : public std::enable_shared_from_this<ListenerState> {
 public:
  ListenerState(std::string name, std::string path, FileDescriptor folder, FileDescriptor socket, const struct stat& st,
                ExportedObject& root, Access access)
      : name_(std::move(name)),
        path_(std::move(path)),
        folder_(std::move(folder)),
        socket_(std::move(socket)),
        device_(st.st_dev),
        inode_(st.st_ino),
        root_(root),
        access_(access),
        defaultContext_(threadDefaultContext()) {}

  ~ListenerState() {
    sources_.clear();
    for (const auto& endpoint : endpoints_) endpoint->close();
    // Remove the socket only while it is still ours: a later registration may have replaced it.
    struct stat st {};
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
    }
  }
  ListenerState(const ListenerState&) = delete;
  ListenerState& operator=(const ListenerState&) = delete;

  void start() { attach(defaultContext_.get()); }

  void attach(GMainContext* context) {
    contexts_.push_back(context);
    sources_.emplace_back(context, watch(context));
    for (const auto& endpoint : endpoints_) endpoint->attach(context);
  }
  void detach(GMainContext* context) {
    std::erase(contexts_, context);
    std::erase_if(sources_, [context](const auto& entry) { return entry.first == context; });
    for (const auto& endpoint : endpoints_) endpoint->detach(context);
  }
  void remove(const Endpoint* endpoint) {
    std::erase_if(endpoints_, [endpoint](const auto& e) { return e.get() == endpoint; });
  }
  void admitOnly(PeerFilter filter) { filter_ = std::move(filter); }

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::size_t peerCount() const {
    return static_cast<std::size_t>(
        std::count_if(endpoints_.begin(), endpoints_.end(), [](const auto& e) { return e->isOpen(); }));
  }

 private:
  static gboolean onAcceptable(gint, GIOCondition, gpointer userdata) {
    static_cast<ListenerState*>(userdata)->acceptAll();
    return G_SOURCE_CONTINUE;
  }
  static gboolean onBackOffEnded(gpointer userdata) {
    // Replaces this very source; GLib keeps it alive until the callback has returned.
    static_cast<ListenerState*>(userdata)->setBackingOff(false);
    return G_SOURCE_REMOVE;
  }

  // What a context watches for the listener: its socket, or while backing off only a timer.
  SourcePtr watch(GMainContext* context) {
    SourcePtr source;
    if (backingOff_) {
      source.reset(lazy::g_timeout_source_new(kAcceptBackOffMilliseconds));
      lazy::g_source_set_callback(source.get(), &onBackOffEnded, this, nullptr);
    } else {
      source.reset(lazy::g_unix_fd_source_new(socket_.get(), G_IO_IN));
      lazy::g_source_set_callback(
          source.get(), reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&onAcceptable)), this, nullptr);
    }
    lazy::g_source_attach(source.get(), context);
    return source;
  }
  void setBackingOff(bool backingOff) {
    if (backingOff_ == backingOff) return;
    backingOff_ = backingOff;
    for (auto& [context, source] : sources_) source = watch(context);
  }

  void acceptAll() {
    for (;;) {
      FileDescriptor peer(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) {
        // Out of descriptors (or memory), the socket stays readable: serving it again at once
        // would spin. The peers wait in the queue until the back-off ends.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          logLine("cannot accept peers on " + name_ + " for now: " + errorText(errno));
          setBackingOff(true);
        }
        return;  // EAGAIN: nothing more waiting; anything else concerned that one peer
      }
      // A refused peer is dropped here, before anything of it is read: none stays connected.
      ucred cred{};
      socklen_t length = sizeof cred;
      if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        logLine("refused a peer whose credentials cannot be read on " + name_);
        continue;
      }
      if (access_ == Access::Private && cred.uid != geteuid() && cred.uid != 0) {
        logLine("refused a peer of user " + std::to_string(cred.uid) + " on private name " + name_);
        continue;
      }
      if (filter_ && !filter_(PeerCredentials{cred.pid, cred.uid, cred.gid, -1})) {
        logLine("refused process " + std::to_string(cred.pid) + " (user " + std::to_string(cred.uid) + ") on name " +
                name_ + ": not a peer it serves");
        continue;
      }
      auto endpoint = Endpoint::make(std::move(peer), true, &root_, weak_from_this());
      if (!endpoint) continue;
      for (GMainContext* context : contexts_) endpoint->attach(context);
      endpoints_.push_back(std::move(endpoint));
    }
  }

  std::string name_;
  std::string path_;
  FileDescriptor folder_;
  FileDescriptor socket_;
  dev_t device_;
  ino_t inode_;
  ExportedObject& root_;
  Access access_;
  PeerFilter filter_;
  bool backingOff_ = false;
  MainContextPtr defaultContext_;
  std::vector<GMainContext*> contexts_;
  std::vector<std::pair<GMainContext*, SourcePtr>> sources_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

void Endpoint::close() {
  if (closed_) return;
  closed_ = true;
  root_ = nullptr;
  exports_.clear();
  if (bus_) lazy::sd_bus_close(bus_.get());
  sources_.clear();
  if (const auto listener = listener_.lock()) listener->remove(this);
}

std::shared_ptr<ExportedObject> Endpoint::objectAt(const char* path) const {
  if (std::strcmp(path, "/") == 0) {
    // The root object is not owned; an aliasing pointer with no control block stands for it.
    return root_ ? std::shared_ptr<ExportedObject>(std::shared_ptr<void>(), root_) : nullptr;
  }
  const auto it = exports_.find(path);
  return it == exports_.end() ? nullptr : it->second;
}

int Endpoint::handleMessage(sd_bus_message* message) {
  const auto self = shared_from_this();
  lazy::sd_bus_message_sensitive(message);
  const char* path = lazy::sd_bus_message_get_path(message);
  const char* interface = lazy::sd_bus_message_get_interface(message);
  const char* member = lazy::sd_bus_message_get_member(message);
  const char* signature = lazy::sd_bus_message_get_signature(message, 1);
  const bool expectsReply = lazy::sd_bus_message_get_expect_reply(message) > 0;
  const std::shared_ptr<ExportedObject> object = path ? objectAt(path) : nullptr;
  if (!object) {
    logLine(std::string("refused a message to unknown object ") + (path ? path : "(none)"));
    if (expectsReply) lazy::sd_bus_reply_method_errorf(message, SD_BUS_ERROR_UNKNOWN_OBJECT, "No such object");
    return 1;
  }
  if (interface && member && std::strcmp(interface, kIntrospectable) == 0 && std::strcmp(member, "Introspect") == 0) {
    const std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
        " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "  <method name=\"Introspect\"><arg name=\"xml\" type=\"s\" direction=\"out\"/></method>\n"
        " </interface>\n" +
        object->introspection() + "</node>\n";
    if (expectsReply) lazy::sd_bus_reply_method_return(message, "s", xml.c_str());
    return 1;
  }

  BusMessagePtr reply;
  if (expectsReply) {
    sd_bus_message* raw = nullptr;
    if (lazy::sd_bus_message_new_method_return(message, &raw) < 0) return 1;
    reply.reset(raw);
    lazy::sd_bus_message_sensitive(raw);
  }
  const IncomingMessage incoming{interface ? interface : "", member ? member : "", signature ? signature : "",
                                 expectsReply, &peer_};
  BusReader reader(*this, message);
  BusWriter writer(*this, reply.get());
  Handling handling = Handling::UnknownMessage;
  {
    HandlerScope scope(&handlerDepth_);
    const IncomingMessage* previous = detail::exchangeCurrentIncomingMessage(&incoming);
    try {
      handling = object->handle(incoming, reader, reply ? &writer : nullptr);
    } catch (...) {
      // A C callback: nothing may propagate into sd-bus.
      logLine("a handler failed with an exception");
      handling = Handling::UnknownMessage;
    }
    detail::exchangeCurrentIncomingMessage(previous);
  }
  if (!expectsReply || closed_) return 1;
  if (handling == Handling::UnknownMessage) {
    lazy::sd_bus_reply_method_errorf(message, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown message");
  } else if (!writer.ok()) {
    lazy::sd_bus_reply_method_errorf(message, SD_BUS_ERROR_FAILED, "The answer could not be written");
  } else {
    lazy::sd_bus_send(bus_.get(), reply.get(), nullptr);
  }
  return 1;
}

bool Endpoint::send(const std::string& path, const MessageSpec& spec,
                    const std::function<bool(MessageWriter&)>& writeArguments,
                    const std::function<bool(MessageReader&)>& readResult) {
  const auto self = shared_from_this();
  if (!isOpen()) return false;
  sd_bus_message* raw = nullptr;
  if (lazy::sd_bus_message_new_method_call(bus_.get(), &raw, nullptr, path.c_str(), spec.interface, spec.member) < 0) {
    return false;
  }
  const BusMessagePtr message(raw);
  lazy::sd_bus_message_sensitive(raw);
  BusWriter writer(*this, raw);
  if (!writeArguments(writer) || !writer.ok()) return false;
  if (spec.oneWay) {
    if (lazy::sd_bus_message_set_expect_reply(raw, 0) < 0 || lazy::sd_bus_send(bus_.get(), raw, nullptr) < 0)
      return false;
    // Nothing will come back to drive the connection, and the handle may be dropped right after
    // (as after `quit`): write the message out now, completing authentication if need be.
    return lazy::sd_bus_flush(bus_.get()) >= 0;
  }
  // sd-bus reads 0 as its own 25-second default; UINT64_MAX waits for as long as it takes.
  const std::uint64_t timeout = spec.timeoutMicroseconds ? spec.timeoutMicroseconds : UINT64_MAX;
  BusMessagePtr reply;
  if (handlerDepth_ > 0) {
    // Inside a handler of this connection: a blocking call, which queues other traffic.
    BusError error;
    sd_bus_message* answer = nullptr;
    if (lazy::sd_bus_call(bus_.get(), raw, timeout, &error.error, &answer) < 0) return false;
    reply.reset(answer);
  } else {
    // Keep serving the connection while waiting: the peer may call us before it answers.
    struct Pending {
      BusMessagePtr reply;
      bool done = false;
    } pending;
    auto onReply = [](sd_bus_message* answer, void* userdata, sd_bus_error*) -> int {
      auto* state = static_cast<Pending*>(userdata);
      state->reply.reset(lazy::sd_bus_message_ref(answer));
      state->done = true;
      return 0;
    };
    sd_bus_slot* slot = nullptr;
    if (lazy::sd_bus_call_async(bus_.get(), &slot, raw, onReply, &pending, timeout) < 0) return false;
    const BusSlotPtr slotOwner(slot);
    while (!pending.done && isOpen()) {
      const int r = lazy::sd_bus_process(bus_.get(), nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      if (lazy::sd_bus_wait(bus_.get(), UINT64_MAX) < 0) break;
    }
    if (!pending.done) {
      // The peer went away; sd-bus may still deliver the synthesized failure on the next round.
      lazy::sd_bus_process(bus_.get(), nullptr);
      if (!pending.done) {
        close();
        return false;
      }
    }
    reply = std::move(pending.reply);
  }
  if (!reply || lazy::sd_bus_message_is_method_error(reply.get(), nullptr) > 0) return false;
  lazy::sd_bus_message_sensitive(reply.get());
  const char* signature = lazy::sd_bus_message_get_signature(reply.get(), 1);
  if (!signature || std::strcmp(signature, spec.result) != 0) return false;
  BusReader reader(*this, reply.get());
  return readResult(reader) && reader.atEnd();
}

// The registered connection handed to the caller; owns the listener.
class BusConnection final : public Connection {
 public:
  explicit BusConnection(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  [[nodiscard]] const std::string& name() const override { return state_->name(); }
  [[nodiscard]] const std::string& socketPath() const override { return state_->path(); }
  [[nodiscard]] std::size_t peerCount() const override { return state_->peerCount(); }
  void admitOnly(PeerFilter filter) override { state_->admitOnly(std::move(filter)); }

  std::shared_ptr<void> attachTo(GMainContext* context) override {
    state_->attach(context);
    // Made in place: a temporary copy would detach when it is destroyed.
    struct Attachment {
      Attachment(std::weak_ptr<ListenerState> s, GMainContext* c) : state(std::move(s)), context(c) {}
      Attachment(const Attachment&) = delete;
      Attachment& operator=(const Attachment&) = delete;
      ~Attachment() {
        if (const auto live = state.lock()) live->detach(context);
      }
      std::weak_ptr<ListenerState> state;
      GMainContext* context;
    };
    return std::make_shared<Attachment>(state_, context);
  }

 private:
  std::shared_ptr<ListenerState> state_;
};

}  // namespace

std::unique_ptr<Connection> BusDistributedObjects::registerConnection(const std::string& name, ExportedObject& root,
                                                                      Access access, ConnectionProblem* problem) {
  using Kind = ConnectionProblem::Kind;
  if (!validName(name)) {
    setProblem(problem, Kind::InvalidName, "refused the connection name \"" + name + "\"");
    return nullptr;
  }
  const std::string path = connectionSocketPath(name);
  int error = 0;
  FileDescriptor folder = openSocketFolder(&error);
  if (!folder) {
    setProblem(problem, Kind::Failed,
               "cannot open the socket folder " + systemPath("/run/ostrel") + ": " + errorText(error));
    return nullptr;
  }
  struct stat st {};
  if (FileDescriptor existing = openEntry(folder.get(), name, &st)) {
    if (!S_ISSOCK(st.st_mode)) {
      setProblem(problem, Kind::Failed, "not a socket, left alone: " + path);
      return nullptr;
    }
    // A socket nobody listens on is left over from a process that died; a live one is taken.
    FileDescriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && connectToEntry(probe.get(), existing.get())) {
      setProblem(problem, Kind::Failed, "name already registered: " + name);
      return nullptr;
    }
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
  FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    setProblem(problem, Kind::Failed, "cannot make a socket for " + path + ": " + errorText(errno));
    return nullptr;
  }
  // The file mask gives the socket its final mode as bind makes it: nobody ever connects through
  // a wider one, and no chmod by path follows that a link swapped in meanwhile could redirect.
  // The mask is the process's; the library is used from one thread.
  const mode_t mode = access == Access::Private ? 0600 : 0666;
  const sockaddr_un address = descriptorAddress(folder.get(), name);
  const mode_t previousMask = umask(static_cast<mode_t>(~mode & 0777));
  const int bound = bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(previousMask);
  if (bound != 0) {
    setProblem(problem, Kind::Failed, "cannot bind " + path + ": " + errorText(bindError));
    return nullptr;
  }
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || listen(listener.get(), SOMAXCONN) != 0) {
    const int listenError = errno;
    ::unlinkat(folder.get(), name.c_str(), 0);
    setProblem(problem, Kind::Failed, "cannot listen on " + path + ": " + errorText(listenError));
    return nullptr;
  }
  auto state = std::make_shared<ListenerState>(name, path, std::move(folder), std::move(listener), st, root, access);
  state->start();
  return std::make_unique<BusConnection>(std::move(state));
}

Proxy BusDistributedObjects::lookUpRootProxy(const std::string& name, uid_t owner, ConnectionProblem* problem) {
  using Kind = ConnectionProblem::Kind;
  if (!validName(name)) {
    setProblem(problem, Kind::InvalidName, "refused to look up the connection name \"" + name + "\"");
    return Proxy();
  }
  const std::string path = connectionSocketPath(name);
  int error = 0;
  const FileDescriptor folder = openSocketFolder(&error);
  struct stat st {};
  const FileDescriptor entry = folder ? openEntry(folder.get(), name, &st) : FileDescriptor();
  if (!entry) {
    if (folder) error = errno;
    setProblem(problem, error == ENOENT ? Kind::NotRegistered : Kind::Failed,
               "cannot look up " + path + ": " + errorText(error));
    return Proxy();
  }
  // Whoever runs with more rights than its user (a setuid helper) passes any socket's mode: what
  // it may reach is decided here, by the socket itself, never by what a link points at.
  if (S_ISLNK(st.st_mode) || !S_ISSOCK(st.st_mode)) {
    setProblem(problem, Kind::NotTrusted,
               "refused " + path + ": it is " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a socket"));
    return Proxy();
  }
  if (st.st_uid != owner) {
    setProblem(
        problem, Kind::NotTrusted,
        "refused " + path + ": it belongs to user " + std::to_string(st.st_uid) + ", not " + std::to_string(owner));
    return Proxy();
  }
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    setProblem(problem, Kind::Failed, "cannot make a socket for " + path + ": " + errorText(errno));
    return Proxy();
  }
  if (!connectToEntry(socket.get(), entry.get())) {
    const int connectError = errno;
    setProblem(problem, connectError == ECONNREFUSED ? Kind::NotRegistered : Kind::Failed,
               "cannot connect to " + path + ": " + errorText(connectError));
    return Proxy();
  }
  // The socket's owner made the file; the process listening on it could still be another (root
  // can give a socket away). Checked before anything is written to it.
  ucred cred{};
  cred.uid = static_cast<uid_t>(-1);
  socklen_t length = sizeof cred;
  if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != owner) {
    setProblem(
        problem, Kind::NotTrusted,
        "refused " + path + ": it is served by user " + std::to_string(cred.uid) + ", not " + std::to_string(owner));
    return Proxy();
  }
  auto endpoint = Endpoint::make(std::move(socket), false, nullptr, {});
  if (!endpoint) {
    setProblem(problem, Kind::Failed, "cannot start a connection to " + path);
    return Proxy();
  }
  const MainContextPtr context = threadDefaultContext();
  endpoint->attach(context.get());
  return Proxy(std::make_shared<EndpointTarget>(std::move(endpoint), "/"));
}

}  // namespace ostrel::platform::native
