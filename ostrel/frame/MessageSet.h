// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Message sets as declarative tables. A set is one list of rows
//
//   M(cppName, "selector:", admission, timeout, ResultType, ArgumentTypes...)
//
// and from that list come the set's C++ interface (one pure virtual function per message), its
// D-Bus interface (introspection data and dispatch to the virtual functions) and its typed client
// proxy, which implements the interface by sending each message. A message is declared once.
//
// `admission` is Gated or Open: a Gated message runs only when the served object is a
// MessageGate that admits it, so no handler has to remember a check of its own; an Open one
// runs unless the object's gate refuses it (see MessageGate).
//
// Types on the wire (D-Bus signatures):
//   bool b, std::int32_t i, std::uint32_t u, std::uint64_t t, std::string s
//   std::optional<std::string> v (a string, or null)
//   Value, Data, Array, Dictionary and their "or null" optionals: v, with the fixed mapping
//     string s; integer x (t above the signed range); real d; boolean b; data ay; array av;
//     dictionary a{sv}; date (x), seconds since 1970; null y = 0
//   platform::ObjectReference o (an object exported on the carrying connection)
//   AuthorizationWire (susayas)
// Results: void (two-way, no result), OneWay (not awaited), or any type above. A message that
// cannot be delivered yields its zero value: false, 0, empty or null.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/ValueWire.h"

namespace ostrel::frame {

// The result type of a message that is sent without waiting for an answer.
struct OneWay {};

// A two-way message waits until the peer answers or its connection drops.
inline constexpr std::uint64_t kNoDeadline = 0;

// Whether a message needs its object's gate to let it through (see the table format above).
enum class Admission { Gated, Open };

// The check a served object puts before its messages. The dispatch asks it about every message,
// Open ones too, once the arguments have been decoded and found valid and before the handler
// runs; a message it refuses is answered with its zero value and its handler never runs. An
// object that is no MessageGate serves its Open messages only.
class OSTREL_EXPORT MessageGate {
 public:
  virtual ~MessageGate() = default;
  // Whether the message being handled (platform::currentIncomingMessage) may run; `admission` is
  // its row's. Logs the refusal when it answers false.
  [[nodiscard]] virtual bool admits(const char* selector, Admission admission) = 0;
};

// How an argument is passed in C++: scalars by value, everything else by const reference.
template <class T>
using In = std::conditional_t<std::is_scalar_v<T>, T, const T&>;
// The C++ return type of a message's result.
template <class R>
using Out = std::conditional_t<std::is_same_v<R, OneWay>, void, R>;

// The wire form of an authorization: subject name, subject user ID, credential kind ("password"
// or "root"), credential bytes, rights. The credential is erased when the object is destroyed.
struct OSTREL_EXPORT AuthorizationWire {
  std::string subjectName;
  std::uint32_t subjectUid = 0;
  std::string credentialKind;
  Data credential;
  std::vector<std::string> rights;

  ~AuthorizationWire();
  bool operator==(const AuthorizationWire&) const = default;
};

// The variant mapping of property-list values lives in the platform layer, which the
// distributed notification centre shares (ostrel/platform/ValueWire.h).
using platform::kMaxValueDepth;
using platform::readValue;
using platform::writeValue;

// The wire traits of each argument and result type: signature, write, read, zero value.
template <class T>
struct Wire;

template <>
struct Wire<void> {
  static constexpr std::string_view signature = "";
};
template <>
struct Wire<OneWay> {
  static constexpr std::string_view signature = "";
};
template <>
struct Wire<bool> {
  static constexpr std::string_view signature = "b";
  static bool write(platform::MessageWriter& out, bool v) { return out.writeBoolean(v); }
  static bool read(platform::MessageReader& in, bool* v) { return in.readBoolean(v); }
  static bool zero() { return false; }
};
template <>
struct Wire<std::int32_t> {
  static constexpr std::string_view signature = "i";
  static bool write(platform::MessageWriter& out, std::int32_t v) { return out.writeInt32(v); }
  static bool read(platform::MessageReader& in, std::int32_t* v) { return in.readInt32(v); }
  static std::int32_t zero() { return 0; }
};
template <>
struct Wire<std::uint32_t> {
  static constexpr std::string_view signature = "u";
  static bool write(platform::MessageWriter& out, std::uint32_t v) { return out.writeUInt32(v); }
  static bool read(platform::MessageReader& in, std::uint32_t* v) { return in.readUInt32(v); }
  static std::uint32_t zero() { return 0; }
};
template <>
struct Wire<std::uint64_t> {
  static constexpr std::string_view signature = "t";
  static bool write(platform::MessageWriter& out, std::uint64_t v) { return out.writeUInt64(v); }
  static bool read(platform::MessageReader& in, std::uint64_t* v) { return in.readUInt64(v); }
  static std::uint64_t zero() { return 0; }
};
template <>
struct Wire<std::string> {
  static constexpr std::string_view signature = "s";
  static bool write(platform::MessageWriter& out, const std::string& v) { return out.writeString(v); }
  static bool read(platform::MessageReader& in, std::string* v) { return in.readString(v); }
  static std::string zero() { return {}; }
};
template <>
struct OSTREL_EXPORT Wire<std::optional<std::string>> {
  static constexpr std::string_view signature = "v";
  static bool write(platform::MessageWriter& out, const std::optional<std::string>& v);
  static bool read(platform::MessageReader& in, std::optional<std::string>* v);
  static std::optional<std::string> zero() { return std::nullopt; }
};
template <>
struct Wire<Value> {
  static constexpr std::string_view signature = "v";
  static bool write(platform::MessageWriter& out, const Value& v) { return writeValue(out, v); }
  static bool read(platform::MessageReader& in, Value* v) { return readValue(in, v); }
  static Value zero() { return {}; }
};

// Data, Array and Dictionary cross as values of their own kind; their optionals also as null.
template <class T, auto Access>
struct ValueKindWire {
  static constexpr std::string_view signature = "v";
  static bool write(platform::MessageWriter& out, const T& v) { return writeValue(out, Value(v)); }
  static bool read(platform::MessageReader& in, T* v) {
    Value value;
    if (!readValue(in, &value)) return false;
    auto* typed = (value.*Access)();
    if (!typed) return false;
    *v = std::move(*typed);
    return true;
  }
  static T zero() { return {}; }
};
template <class T, auto Access>
struct OptionalValueKindWire {
  static constexpr std::string_view signature = "v";
  static bool write(platform::MessageWriter& out, const std::optional<T>& v) {
    return writeValue(out, v ? Value(*v) : Value());
  }
  static bool read(platform::MessageReader& in, std::optional<T>* v) {
    Value value;
    if (!readValue(in, &value)) return false;
    if (value.isNull()) {
      v->reset();
      return true;
    }
    auto* typed = (value.*Access)();
    if (!typed) return false;
    *v = std::move(*typed);
    return true;
  }
  static std::optional<T> zero() { return std::nullopt; }
};
template <>
struct Wire<Data> : ValueKindWire<Data, static_cast<Data* (Value::*)()>(&Value::dataValue)> {};
template <>
struct Wire<Array> : ValueKindWire<Array, static_cast<Array* (Value::*)()>(&Value::arrayValue)> {};
template <>
struct Wire<Dictionary> : ValueKindWire<Dictionary, static_cast<Dictionary* (Value::*)()>(&Value::dictionaryValue)> {};
template <>
struct Wire<std::optional<Array>> : OptionalValueKindWire<Array, static_cast<Array* (Value::*)()>(&Value::arrayValue)> {
};
template <>
struct Wire<std::optional<Dictionary>>
    : OptionalValueKindWire<Dictionary, static_cast<Dictionary* (Value::*)()>(&Value::dictionaryValue)> {};

template <>
struct Wire<platform::ObjectReference> {
  static constexpr std::string_view signature = "o";
  static bool write(platform::MessageWriter& out, const platform::ObjectReference& v) { return out.writeReference(v); }
  static bool read(platform::MessageReader& in, platform::ObjectReference* v) { return in.readReference(v); }
  static platform::ObjectReference zero() { return {}; }
};
template <>
struct OSTREL_EXPORT Wire<AuthorizationWire> {
  static constexpr std::string_view signature = "(susayas)";
  static bool write(platform::MessageWriter& out, const AuthorizationWire& v);
  static bool read(platform::MessageReader& in, AuthorizationWire* v);
  static AuthorizationWire zero() { return {}; }
};

// The concatenated signature of a list of types, as a static string.
template <class... T>
constexpr auto joinSignatures() {
  constexpr std::size_t size = (std::size_t{0} + ... + Wire<T>::signature.size());
  std::array<char, size + 1> out{};
  [[maybe_unused]] std::size_t at = 0;
  (
      [&] {
        for (char c : Wire<T>::signature) out[at++] = c;
      }(),
      ...);
  return out;
}
template <class... T>
inline constexpr auto kSignatureOf = joinSignatures<T...>();

// One row of a table: the transport's view plus the selector and admission, typed by result and
// arguments.
template <class R, class... A>
struct Message {
  platform::MessageSpec spec;
  const char* selector;
  Admission admission;
};

template <class R, class... A>
constexpr Message<R, A...> makeMessage(const char* interface, const char* member, const char* selector,
                                       Admission admission, std::uint64_t timeoutMicroseconds) {
  return {{interface, member, kSignatureOf<A...>.data(), kSignatureOf<R>.data(), std::is_same_v<R, OneWay>,
           timeoutMicroseconds},
          selector,
          admission};
}

// Sends one message through a proxy; the zero value when it cannot be delivered or answered.
template <class R, class... A>
Out<R> send(const platform::Proxy& proxy, const Message<R, A...>& message, In<A>... arguments) {
  const auto write = [&](platform::MessageWriter& out) { return (true && ... && Wire<A>::write(out, arguments)); };
  if constexpr (std::is_void_v<Out<R>>) {
    proxy.send(message.spec, write, [](platform::MessageReader&) { return true; });
  } else {
    R result = Wire<R>::zero();
    if (!proxy.send(message.spec, write, [&](platform::MessageReader& in) { return Wire<R>::read(in, &result); })) {
      return Wire<R>::zero();
    }
    return result;
  }
}

// Logs the refusal of a message whose arguments do not match its table entry.
OSTREL_EXPORT void logRefusedArguments(const char* setName, const char* selector, std::string_view signature);
// Logs the refusal of a message no table of the object holds.
OSTREL_EXPORT void logUnknownMessage(const char* setName, const platform::IncomingMessage& message);
// Logs the refusal of a Gated message by an object that has no gate.
OSTREL_EXPORT void logUngatedMessage(const char* setName, const char* selector);

// Whether the served object lets a message run: its gate decides when it is a MessageGate;
// otherwise only Open messages run.
template <class Set>
bool admitted(Set& target, const char* setName, const char* selector, Admission admission) {
  if (auto* gate = dynamic_cast<MessageGate*>(&target)) return gate->admits(selector, admission);
  if (admission == Admission::Open) return true;
  logUngatedMessage(setName, selector);
  return false;
}

template <class Set, class Method, class R, class... A, std::size_t... I>
void invokeWith(Set& target, Method method, const Message<R, A...>& message, const char* setName,
                const platform::IncomingMessage& incoming, platform::MessageReader& in, platform::MessageWriter* out,
                std::index_sequence<I...>) {
  std::tuple<A...> arguments{};
  // Decode and validate everything before the handler sees any of it.
  const bool valid = incoming.signature == message.spec.arguments &&
                     (true && ... && Wire<A>::read(in, &std::get<I>(arguments))) && in.atEnd();
  if (!valid) logRefusedArguments(setName, message.selector, incoming.signature);
  if (!valid || !admitted(target, setName, message.selector, message.admission)) {
    if constexpr (!std::is_void_v<Out<R>>) {
      if (out) Wire<R>::write(*out, Wire<R>::zero());
    }
    return;
  }
  if constexpr (std::is_void_v<Out<R>>) {
    (target.*method)(std::get<I>(arguments)...);
  } else {
    const R result = (target.*method)(std::get<I>(arguments)...);
    if (out) Wire<R>::write(*out, result);
  }
}

// Decodes the arguments of `message`, calls `method` on `target` and writes its result.
template <class Set, class Method, class R, class... A>
void invoke(Set& target, Method method, const Message<R, A...>& message, const char* setName,
            const platform::IncomingMessage& incoming, platform::MessageReader& in, platform::MessageWriter* out) {
  invokeWith(target, method, message, setName, incoming, in, out, std::index_sequence_for<A...>{});
}

// Appends a message's <method> element to introspection data.
template <class R, class... A>
void introspectMethod(std::string& xml, const Message<R, A...>& message) {
  xml += "  <method name=\"";
  xml += message.spec.member;
  xml += "\">\n";
  ((xml += "   <arg type=\"", xml += Wire<A>::signature, xml += "\" direction=\"in\"/>\n"), ...);
  if (*message.spec.result) {
    xml += "   <arg type=\"";
    xml += message.spec.result;
    xml += "\" direction=\"out\"/>\n";
  }
  if (message.spec.oneWay) xml += "   <annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/>\n";
  xml += "  </method>\n";
}

// Serves an object answering `Set` on connections: as a root object (held without ownership) or
// as a reference (owned).
template <class Set>
class MessageSetObject final : public platform::ExportedObject {
 public:
  explicit MessageSetObject(Set& target) : target_(target) {}
  explicit MessageSetObject(std::shared_ptr<Set> owned) : owned_(std::move(owned)), target_(*owned_) {}

  [[nodiscard]] std::string introspection() const override {
    std::string xml;
    Set::introspect(xml);
    return xml;
  }
  platform::Handling handle(const platform::IncomingMessage& message, platform::MessageReader& arguments,
                            platform::MessageWriter* reply) override {
    if (Set::dispatch(target_, message, arguments, reply)) return platform::Handling::Answered;
    logUnknownMessage(Set::kSetName, message);
    return platform::Handling::UnknownMessage;
  }

 private:
  std::shared_ptr<Set> owned_;
  Set& target_;
};

// The last base of a set that takes in others, after "public Set," for each of them; holds
// nothing.
struct MessageSetGroup {};

// What every typed proxy holds: a small handle to the peer's object.
class OSTREL_EXPORT ProxyHandle {
 public:
  ProxyHandle() = default;
  explicit ProxyHandle(platform::Proxy proxy) : proxy_(std::move(proxy)) {}
  // Whether the handle is empty (every message then yields its zero value).
  [[nodiscard]] bool empty() const noexcept { return proxy_.empty(); }
  [[nodiscard]] bool isConnected() const { return proxy_.isConnected(); }
  [[nodiscard]] const platform::Proxy& proxy() const noexcept { return proxy_; }

 protected:
  platform::Proxy proxy_;
};

}  // namespace ostrel::frame

// ---- Table expansion ---------------------------------------------------------------------------

#define OSTREL_MS_CAT_(a, b) a##b
#define OSTREL_MS_CAT(a, b) OSTREL_MS_CAT_(a, b)
#define OSTREL_MS_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
#define OSTREL_MS_COUNT(...) OSTREL_MS_COUNT_(__VA_ARGS__, 8, 7, 6, 5, 4, 3, 2, 1, 0)

#define OSTREL_MS_P1(a) ::ostrel::frame::In<a> p1
#define OSTREL_MS_P2(a, b) OSTREL_MS_P1(a), ::ostrel::frame::In<b> p2
#define OSTREL_MS_P3(a, b, c) OSTREL_MS_P2(a, b), ::ostrel::frame::In<c> p3
#define OSTREL_MS_P4(a, b, c, d) OSTREL_MS_P3(a, b, c), ::ostrel::frame::In<d> p4
#define OSTREL_MS_P5(a, b, c, d, e) OSTREL_MS_P4(a, b, c, d), ::ostrel::frame::In<e> p5
#define OSTREL_MS_P6(a, b, c, d, e, f) OSTREL_MS_P5(a, b, c, d, e), ::ostrel::frame::In<f> p6
#define OSTREL_MS_A1 p1
#define OSTREL_MS_A2 p1, p2
#define OSTREL_MS_A3 p1, p2, p3
#define OSTREL_MS_A4 p1, p2, p3, p4
#define OSTREL_MS_A5 p1, p2, p3, p4, p5
#define OSTREL_MS_A6 p1, p2, p3, p4, p5, p6
#define OSTREL_MS_PARAMS(...) __VA_OPT__(OSTREL_MS_CAT(OSTREL_MS_P, OSTREL_MS_COUNT(__VA_ARGS__))(__VA_ARGS__))
#define OSTREL_MS_ARGS(...) __VA_OPT__(, OSTREL_MS_CAT(OSTREL_MS_A, OSTREL_MS_COUNT(__VA_ARGS__)))

// Row expansions.
#define OSTREL_MS_DESCRIPTOR(name, selector, admission, timeout, R, ...)                         \
  static constexpr auto msg_##name = ::ostrel::frame::makeMessage<R __VA_OPT__(, ) __VA_ARGS__>( \
      kInterfaceName, #name, selector, ::ostrel::frame::Admission::admission, timeout);
#define OSTREL_MS_PURE(name, selector, admission, timeout, R, ...) \
  virtual ::ostrel::frame::Out<R> name(OSTREL_MS_PARAMS(__VA_ARGS__)) = 0;
#define OSTREL_MS_CASE(name, selector, admission, timeout, R, ...)                      \
  if (message.member == #name) {                                                        \
    ::ostrel::frame::invoke(self, &Self::name, msg_##name, kSetName, message, in, out); \
    return true;                                                                        \
  }
#define OSTREL_MS_INTROSPECT(name, selector, admission, timeout, R, ...) \
  ::ostrel::frame::introspectMethod(xml, msg_##name);
#define OSTREL_MS_PROXY(name, selector, admission, timeout, R, ...)               \
  ::ostrel::frame::Out<R> name(OSTREL_MS_PARAMS(__VA_ARGS__)) override {          \
    return ::ostrel::frame::send(proxy_, msg_##name OSTREL_MS_ARGS(__VA_ARGS__)); \
  }

// Set expansions, for a list of sets written SETS(S) with one S(SetClass, TABLE) per set.
// clang-format off
#define OSTREL_MS_BASE(Set, TABLE) public Set,
// clang-format on
#define OSTREL_MS_DISPATCH_SET(Set, TABLE) || Set::dispatchOwn(self, message, in, out)
#define OSTREL_MS_INTROSPECT_SET(Set, TABLE) Set::introspectOwn(xml);
#define OSTREL_MS_PROXY_SET(Set, TABLE) TABLE(OSTREL_MS_PROXY)

// The body of a set's interface class: its descriptors, pure virtual functions, own dispatch
// and introspection. `Set` is the class being defined, `LIST` the table.
#define OSTREL_MESSAGE_SET_BODY(Set, LIST)                                                                 \
 public:                                                                                                   \
  static constexpr const char* kSetName = #Set;                                                            \
  static constexpr const char* kInterfaceName = "com.corvel.ostrel." #Set;                                 \
  LIST(OSTREL_MS_DESCRIPTOR)                                                                               \
  virtual ~Set() = default;                                                                                \
  LIST(OSTREL_MS_PURE)                                                                                     \
  static bool dispatchOwn(Set& self, const ::ostrel::platform::IncomingMessage& message,                   \
                          ::ostrel::platform::MessageReader& in, ::ostrel::platform::MessageWriter* out) { \
    using Self = Set;                                                                                      \
    if (message.interface != kInterfaceName) return false;                                                 \
    LIST(OSTREL_MS_CASE)                                                                                   \
    return false;                                                                                          \
  }                                                                                                        \
  static void introspectOwn(std::string& xml) {                                                            \
    xml += " <interface name=\"";                                                                          \
    xml += kInterfaceName;                                                                                 \
    xml += "\">\n";                                                                                        \
    LIST(OSTREL_MS_INTROSPECT)                                                                             \
    xml += " </interface>\n";                                                                              \
  }

// For a set that takes in no other set: its whole dispatch is its own.
#define OSTREL_MESSAGE_SET_ALONE(Set)                                                                   \
  static bool dispatch(Set& self, const ::ostrel::platform::IncomingMessage& message,                   \
                       ::ostrel::platform::MessageReader& in, ::ostrel::platform::MessageWriter* out) { \
    return dispatchOwn(self, message, in, out);                                                         \
  }                                                                                                     \
  static void introspect(std::string& xml) {                                                            \
    introspectOwn(xml);                                                                                 \
  }

// For a set that takes in others: the dispatch and introspection of every set of its list SETS,
// its own among them, in the list's order. Its class derives from the others through the bases
// a list of them expands to (OSTREL_MS_BASE), closed by MessageSetGroup.
#define OSTREL_MESSAGE_SET_GROUP(Set, SETS)                                                             \
  static bool dispatch(Set& self, const ::ostrel::platform::IncomingMessage& message,                   \
                       ::ostrel::platform::MessageReader& in, ::ostrel::platform::MessageWriter* out) { \
    return false SETS(OSTREL_MS_DISPATCH_SET);                                                          \
  }                                                                                                     \
  static void introspect(std::string& xml) {                                                            \
    SETS(OSTREL_MS_INTROSPECT_SET)                                                                      \
  }

// The members of a typed proxy class `Name` implementing its set.
#define OSTREL_MESSAGE_SET_PROXY(Name, LIST)                                                         \
 public:                                                                                             \
  Name() = default;                                                                                  \
  explicit Name(::ostrel::platform::Proxy proxy) : ::ostrel::frame::ProxyHandle(std::move(proxy)) {} \
  LIST(OSTREL_MS_PROXY)

// The same for a set that takes in others, from its list of sets.
#define OSTREL_MESSAGE_SET_GROUP_PROXY(Name, SETS)                                                   \
 public:                                                                                             \
  Name() = default;                                                                                  \
  explicit Name(::ostrel::platform::Proxy proxy) : ::ostrel::frame::ProxyHandle(std::move(proxy)) {} \
  SETS(OSTREL_MS_PROXY_SET)
