// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/MessageSet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/core/LogCapture.h"
#include "ostrel/frame/AutologinPasswordHandler.h"
#include "ostrel/frame/ReadConfigProtocol.h"
#include "ostrel/frame/WriteConfigProtocol.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "tests/support/BareBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel::frame {
namespace {

using platform::services;

// Sends messages between two processes to check that the message tables, expanded by macros into
// interfaces, proxies and served objects, agree on names, types, results and refusals. Usually the
// parent registers an object and serves it while a child sends the messages and reports through
// its exit status; for the echo tests the child is the server. A connection must be registered
// before the other side looks up its name. The handlers record what reached them, and the parent
// compares that with the same tables or with a fixed list. The 60 second deadline makes a lost
// message end in a failure and not in a hang.
std::chrono::steady_clock::time_point safetyDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

// A set of the test's own, through the same table machinery as the helpers' sets.
// clang-format off
#define ECHO_SET(M) \
  M(echo, "echo:", Open, kNoDeadline, ::ostrel::Value, ::ostrel::Value) \
  M(echoString, "echoString:", Open, kNoDeadline, std::optional<std::string>, std::optional<std::string>) \
  M(echoAuthorization, "echoAuthorization:", Open, kNoDeadline, AuthorizationWire, AuthorizationWire) \
  M(mix_with_and, "mix:with:and:", Open, kNoDeadline, std::uint64_t, std::int32_t, std::uint32_t, std::uint64_t) \
  M(stop, "stop", Open, kNoDeadline, OneWay)
// clang-format on

class EchoSet {
  // The base class and the proxy are both expanded from ECHO_SET, so a new message needs one row
  // in the table and a handler in EchoServer.
  OSTREL_MESSAGE_SET_BODY(EchoSet, ECHO_SET)
  OSTREL_MESSAGE_SET_ALONE(EchoSet)
};
class EchoSetProxy final : public EchoSet, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(EchoSetProxy, ECHO_SET)
};
class EchoServer final : public EchoSet {
 public:
  // The handlers with one argument return it unchanged, so a difference seen by the caller comes
  // from the way through the bus.
  Value echo(const Value& v) override { return v; }
  std::optional<std::string> echoString(const std::optional<std::string>& v) override { return v; }
  AuthorizationWire echoAuthorization(const AuthorizationWire& v) override { return v; }
  std::uint64_t mix_with_and(std::int32_t a, std::uint32_t b, std::uint64_t c) override {
    // The signed argument is widened with its sign before the unsigned subtraction, which wraps
    // modulo 2^64. With a = -2, b = 3 and c = UINT64_MAX this gives c + 2 - 3 = UINT64_MAX - 1; a
    // lost sign or a narrowed c would give another number.
    return c - static_cast<std::uint64_t>(static_cast<std::int64_t>(a)) - b;
  }
  void stop() override { stopped = true; }
  // Set by the handler and polled by the run loop of the child, both in the same process.
  bool stopped = false;
};

// A child serving an EchoServer under "echo" until told to stop.
class EchoPeer {
 public:
  EchoPeer()
      : peer_([] {
          // The server, the object and the connection are locals of the child. They are destroyed
          // in reverse order, so the connection goes before the object it serves, and the object
          // before the server.
          EchoServer server;
          MessageSetObject<EchoSet> object(server);
          const auto connection =
              services().distributedObjects->registerConnection("echo", object, platform::Access::Private);
          // The exit status tells the failures apart: 1 when the name could not be registered, 2
          // when no stop arrived before the deadline.
          if (!connection) return 1;
          // Signalled after the registration, so a parent that has waited for it can look up
          // "echo" without racing the child.
          test::PeerProcess::signalReady();
          return services().runLoop->runUntil(safetyDeadline(), [&] { return server.stopped; }) ? 0 : 2;
        }) {}
  ~EchoPeer() {
    // The stop has to go out before the wait, or the child would keep serving until its deadline.
    // It is a one-way message, so the wait is what shows that the child has ended.
    EchoSetProxy(services().distributedObjects->lookUpRootProxy("echo")).stop();
    peer_.wait();
  }
  // A copy would send a second stop and wait for the same child twice.
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;
  [[nodiscard]] bool ready() { return peer_.waitReady(); }

 private:
  test::PeerProcess peer_;
};

Value nested(int depth) {
  Value v = "bottom";
  // Even steps wrap the value in a dictionary and odd ones in an array with a null after it. So
  // nested(2) is [{"down": "bottom"}, null], and the limit is tested with both kinds of container.
  for (int i = 0; i < depth; ++i) v = i % 2 ? Value(Array{v, nullptr}) : Value(Dictionary{{"down", v}});
  return v;
}

TEST(MessageSetTest, PropertyListValuesSurviveTheRoundTripWithTheirKinds) {
  test::SandboxRoot sandbox;
  // Declared after the sandbox and so destroyed before it, which lets the destructor send its stop
  // while the sandbox still exists.
  EchoPeer peer;
  ASSERT_TRUE(peer.ready());
  EchoSetProxy proxy(services().distributedObjects->lookUpRootProxy("echo"));
  ASSERT_FALSE(proxy.empty());
  struct Case {
    const char* label;
    Value value;
  };
  // The integers sit on both sides of INT64_MAX, where a value changes from signed to unsigned.
  // The last case is nested exactly as deep as allowed; one level more is tried below.
  const Case cases[] = {
      {"null", Value()},
      {"string", Value("héllo, wörld")},
      {"empty string", Value("")},
      {"integer", Value(-42)},
      {"smallest integer", Value(INT64_MIN)},
      {"largest signed", Value(INT64_MAX)},
      {"unsigned above the signed range", Value(std::uint64_t{INT64_MAX} + 1)},
      {"largest unsigned", Value(UINT64_MAX)},
      {"real", Value(-0.125)},
      {"boolean", Value(true)},
      {"date before 1970", Value(Date(std::chrono::seconds(-86400 * 365)))},
      {"date", Value(Date(std::chrono::seconds(1700000000)))},
      {"data", Value(Data{0, 1, 254, 255})},
      {"empty data", Value(Data{})},
      {"array with null", Value(Array{1, nullptr, "x", Array{}})},
      {"dictionary with null", Value(Dictionary{{"a", nullptr}, {"", Dictionary{}}, {"c", Data{7}}})},
      {"deep", nested(kMaxValueDepth)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Value back = proxy.echo(c.value);
    EXPECT_EQ(back, c.value);
    // Kind and signedness are compared separately, so the test does not rely on how strictly ==
    // tells an integer from a real or a signed from an unsigned number.
    EXPECT_EQ(back.kind(), c.value.kind());
    EXPECT_EQ(back.isUnsignedInteger(), c.value.isUnsignedInteger());
  }
  // Too deep to send: nothing goes out and the zero value comes back; the peer is unharmed.
  EXPECT_TRUE(proxy.echo(nested(kMaxValueDepth + 1)).isNull());
  // The byte 0xff cannot occur in UTF-8, so this string is not sent either and null comes back.
  EXPECT_TRUE(proxy.echo(Value(std::string("bad \xff utf-8"))).isNull());
  // The same proxy must still work after the two refusals.
  EXPECT_EQ(proxy.echo(Value(1)), Value(1));

  EXPECT_EQ(proxy.echoString(std::nullopt), std::nullopt) << "a null string stays null";
  // An empty string must not turn into a null one on the way.
  EXPECT_EQ(proxy.echoString(""), std::optional<std::string>(""));
  EXPECT_EQ(proxy.mix_with_and(-2, 3, UINT64_MAX), UINT64_MAX - 1);
  const AuthorizationWire authorization{"ann", 501, "password", {'s', 'e', 'c'}, {"system.preferences", "x"}};
  EXPECT_EQ(proxy.echoAuthorization(authorization), authorization);
  // Here the byte and string lists are empty, which must not stop the fields before them from
  // arriving.
  EXPECT_EQ(proxy.echoAuthorization(AuthorizationWire{"root", 0, "root", {}, {}}).subjectName, "root");
}

TEST(MessageSetTest, EmptyProxiesAndMissingPeersYieldZeroValues) {
  test::SandboxRoot sandbox;
  // A default-constructed proxy has no peer. Calls on it return at once with the zero value of
  // their result type: false, 0, null or no value.
  WriteConfigProtocolProxy tool;
  EXPECT_TRUE(tool.empty());
  EXPECT_FALSE(tool.canSeeNetworkPrinters());
  EXPECT_EQ(tool.setPrinterSharingEnabled(true), 0);
  EXPECT_EQ(tool.directorySizeAtPath("/"), 0u);
  EXPECT_EQ(tool.plexonAgentControllerPassword(), std::nullopt);
  EXPECT_TRUE(tool.hashedPasswordForUser("ann").isNull());
  EXPECT_EQ(tool.createDiskImage(Dictionary{}), std::nullopt);
  // A one-way message has no result to check; the call just has to return.
  tool.quit();
  // Looking up a name that nobody registered gives an empty proxy, which callers can test before
  // using it.
  EXPECT_TRUE(ReadConfigProtocolProxy(services().distributedObjects->lookUpRootProxy("readconfig-none")).empty());
  AutologinPasswordHandlerProxy handler;
  EXPECT_FALSE(handler.setHollinPassword_oldPassword("new", "old"));
}

// ---- The whole WriteConfigProtocol, sent by its proxy and dispatched by its table -------------

// Sample arguments of every type, and the text a recorder makes of them.
template <class T>
T sample();
template <>
bool sample<bool>() {
  return true;
}
template <>
std::int32_t sample<std::int32_t>() {
  return -42;
}
template <>
std::uint32_t sample<std::uint32_t>() {
  // Above INT32_MAX, so a table or codec that treated it as signed would record a negative number.
  return 4000000000u;
}
template <>
std::string sample<std::string>() {
  // The non-ASCII letter shows whether string arguments keep their UTF-8 bytes.
  return "/Users/änn";
}
template <>
std::optional<std::string> sample<std::optional<std::string>>() {
  // Sends a missing value, the case a codec most easily confuses with an empty string; the
  // recorder writes it as "(null)".
  return std::nullopt;
}
template <>
Value sample<Value>() {
  return Array{nullptr, "v"};
}
template <>
Data sample<Data>() {
  return {0, 255};
}
template <>
Array sample<Array>() {
  return {1, "two"};
}
template <>
Dictionary sample<Dictionary>() {
  return {{"a", 1}};
}
template <>
std::optional<Dictionary> sample<std::optional<Dictionary>>() {
  return std::nullopt;
}
template <>
std::optional<Array> sample<std::optional<Array>>() {
  return Array{"server time.example"};
}
template <>
AuthorizationWire sample<AuthorizationWire>() {
  return {"ann", 501, "password", {'p', 'w'}, {"system.admin"}};
}
template <>
platform::ObjectReference sample<platform::ObjectReference>() {
  // Static, so the reporter is created once per process and stays alive after this function
  // returns. It owns its EchoServer through a shared pointer.
  static const auto reporter = std::make_shared<MessageSetObject<EchoSet>>(std::make_shared<EchoServer>());
  return platform::ObjectReference(reporter);
}

std::string text(bool v) {
  return v ? "YES" : "NO";
}
// A bool also satisfies this constraint, but the overload taking bool is no template and wins for
// an exact match. So text(true) is "YES" while text(-42) is "-42".
template <class T>
requires std::is_integral_v<T> std::string text(T v) {
  return std::to_string(v);
}
std::string text(const std::string& v) {
  return v;
}
std::string text(const std::optional<std::string>& v) {
  return v ? *v : "(null)";
}
std::string text(const Value& v) {
  return v.description();
}
// Serves optional dictionaries and arrays. An optional string goes to the plain overload above,
// which is preferred over a template and adds no formatting.
template <class T>
std::string text(const std::optional<T>& v) {
  return v ? Value(*v).description() : "(null)";
}
std::string text(const Data& v) {
  return Value(v).description();
}
std::string text(const Array& v) {
  return Value(v).description();
}
std::string text(const Dictionary& v) {
  return Value(v).description();
}
std::string text(const AuthorizationWire& v) {
  // The sample gives "ann/501/password". The credential bytes and the list of strings are left out
  // of this text; the echo test compares them.
  return v.subjectName + "/" + text(v.subjectUid) + "/" + v.credentialKind;
}
std::string text(const platform::ObjectReference& v) {
  // Sender and receiver are different processes with different objects, so the text can say only
  // whether a reference is there.
  return v.empty() ? "(none)" : "reference";
}

// Joins the selector and the text of each argument with spaces: describe("x:y:", true, 5) gives
// "x:y: YES 5". The recorder and the expected list both use it, so their entries can be compared
// as strings.
template <class... A>
std::string describe(const char* selector, const A&... arguments) {
  std::string out = selector;
  ((out += " " + text(arguments)), ...);
  return out;
}

// Results the recorder answers with: never the zero value, so a lost answer shows.
template <class R>
R canned();
template <>
bool canned<bool>() {
  return true;
}
template <>
std::int32_t canned<std::int32_t>() {
  return -7;
}
template <>
std::uint64_t canned<std::uint64_t>() {
  // This is 2^63 + 5. A signed type would make it negative, and a double would lose the 5.
  return (std::uint64_t{1} << 63) + 5;
}
template <>
std::optional<std::string> canned<std::optional<std::string>>() {
  return "answer";
}
template <>
Value canned<Value>() {
  return Dictionary{{"k", nullptr}};
}
template <>
std::optional<Dictionary> canned<std::optional<Dictionary>>() {
  return Dictionary{{"ERROR", 0}};
}

template <class R>
Out<R> answer() {
  // One-way messages and those without a result have void as Out<R>; for them the return is
  // discarded at compile time and the function body is empty.
  if constexpr (!std::is_void_v<Out<R>>) return canned<Out<R>>();
}

// Turns one table row into a handler that notes its selector and arguments and gives the canned
// result. Because of the override, a row that no longer matches the base class fails to compile.
#define RECORD(name, selector, admission, timeout, R, ...)           \
  Out<R> name(OSTREL_MS_PARAMS(__VA_ARGS__)) override {              \
    calls.push_back(describe(selector OSTREL_MS_ARGS(__VA_ARGS__))); \
    return answer<R>();                                              \
  }
// The list of sets passes a set and its table; the set name is not needed here, as all handlers
// land in one class.
#define RECORD_SET(Set, TABLE) TABLE(RECORD)

// Its gate lets every message through: these tests are about the tables, not the gate.
class Recorder final : public WriteConfigProtocol, public MessageGate {
 public:
  OSTREL_WRITE_CONFIG_SETS(RECORD_SET)
  bool admits(const char*, Admission) override { return true; }
  // Holds one entry per message in order of arrival, which the tests compare with the order of the
  // tables.
  std::vector<std::string> calls;
};

// These macros build an argument list from the types of a row, each one adding a sample to the
// shorter list before it. SAMPLE_2(bool, Data) becomes sample<bool>(), sample<Data>(). A message
// with more than five arguments needs a further macro.
#define SAMPLE_1(a) sample<a>()
#define SAMPLE_2(a, b) SAMPLE_1(a), sample<b>()
#define SAMPLE_3(a, b, c) SAMPLE_2(a, b), sample<c>()
#define SAMPLE_4(a, b, c, d) SAMPLE_3(a, b, c), sample<d>()
#define SAMPLE_5(a, b, c, d, e) SAMPLE_4(a, b, c, d), sample<e>()
// Picks the macro by the number of types. Without any types it expands to nothing, so the message
// is called with empty parentheses.
#define SAMPLES(...) __VA_OPT__(OSTREL_MS_CAT(SAMPLE_, OSTREL_MS_COUNT(__VA_ARGS__))(__VA_ARGS__))
// The comma before the samples appears only if there are any; otherwise describe() gets just the
// selector.
#define EXPECTED_CALL(name, selector, admission, timeout, R, ...) \
  expected.push_back(describe(selector __VA_OPT__(, SAMPLES(__VA_ARGS__))));

// Sends one message; counts an answer that is not the recorder's.
template <class R, class Send>
void sendOne(const Send& send, int* wrong) {
  // A message without a result has nothing to compare, so the recorder's list is what proves that
  // it arrived.
  if constexpr (std::is_void_v<Out<R>>) {
    send();
  } else {
    if (!(send() == canned<Out<R>>())) ++*wrong;
  }
}
// Relies on variables called tool and wrong at the place where it is expanded.
#define SEND(name, selector, admission, timeout, R, ...) \
  sendOne<R>([&] { return tool.name(SAMPLES(__VA_ARGS__)); }, &wrong);
#define SEND_SET(Set, TABLE) TABLE(SEND)
#define EXPECTED_CALLS_OF_SET(Set, TABLE) TABLE(EXPECTED_CALL)

TEST(MessageSetTest, EveryWriteConfigMessageReachesItsHandlerWithItsArgumentsAndResult) {
  test::SandboxRoot sandbox;
  Recorder recorder;
  WriteConfigProtocolObject object(recorder);
  // Registered before the child starts, so the child's lookup finds the name.
  const auto connection = services().distributedObjects->registerConnection("tool", object, platform::Access::Private);
  ASSERT_TRUE(connection);
  test::PeerProcess peer([] {
    WriteConfigProtocolProxy tool(services().distributedObjects->lookUpRootProxy("tool"));
    int wrong = 0;
    // Expands to one call per table row, in the order in which the expected list is built below.
    // The count of wrong answers becomes the exit status; with 81 messages it fits into eight
    // bits.
    OSTREL_WRITE_CONFIG_SETS(SEND_SET)
    return wrong;
  });
  // Serving ends when 81 calls have been recorded, when the child exits or at the deadline,
  // whichever comes first. Any end but the first fails the check below and shows that messages
  // were lost.
  const auto result = services().runLoop->serveAlone(
      *connection,
      {.done = [&] { return recorder.calls.size() == 81; }, .pidfd = peer.pidfd(), .deadline = safetyDeadline()});
  EXPECT_EQ(result, platform::WaitResult::Done);
  EXPECT_EQ(peer.wait(), 0) << "answers that did not come back intact";
  std::vector<std::string> expected;
  // This list and the calls sent come from the same tables, so they would still agree if a row
  // disappeared. The fixed count of 81 is there to notice that and has to change along with the
  // tables.
  OSTREL_WRITE_CONFIG_SETS(EXPECTED_CALLS_OF_SET)
  EXPECT_EQ(expected.size(), 81u) << "a row is missing from a table";
  EXPECT_EQ(recorder.calls, expected);
  // The space at the end of the prefix makes sure that the whole selector matched and that
  // arguments follow.
  const auto report = std::find_if(recorder.calls.begin(), recorder.calls.end(), [](const std::string& call) {
    return call.starts_with("setStartupFromSkarnImage:reportSuccessTo: ");
  });
  ASSERT_NE(report, recorder.calls.end());
  EXPECT_TRUE(report->ends_with(" reference")) << "the reporter arrives as a reference: " << *report;
}

TEST(MessageSetTest, TheDBusInterfacesComeFromTheTables) {
  std::string xml;
  WriteConfigProtocol::introspect(xml);
  // The fragments pin the order of arguments, with the inputs before the result, and their D-Bus
  // types. The signature (susayas) matches the fields of AuthorizationWire: string, unsigned
  // number, string, bytes and list of strings. D-Bus names cannot hold colons, so the method names
  // use underscores where the selectors have them.
  for (const char* fragment : {
           "<interface name=\"com.corvel.ostrel.WriteConfigProtocol\">",
           "<interface name=\"com.corvel.ostrel.KeyChainWriteConfig\">",
           "<method name=\"scWriteDomains_forKey\">\n   <arg type=\"v\" direction=\"in\"/>\n"
           "   <arg type=\"s\" direction=\"in\"/>\n   <arg type=\"b\" direction=\"out\"/>",
           "<method name=\"authenticateUsingAuthorization\">\n   <arg type=\"(susayas)\" direction=\"in\"/>",
           "<method name=\"quit\">\n   <annotation name=\"org.freedesktop.DBus.Method.NoReply\" value=\"true\"/>",
           "<method name=\"setStartupFromSkarnImage_reportSuccessTo\">\n   <arg type=\"v\" direction=\"in\"/>\n"
           "   <arg type=\"o\" direction=\"in\"/>",
           "<method name=\"directorySizeAtPath\">\n   <arg type=\"s\" direction=\"in\"/>\n"
           "   <arg type=\"t\" direction=\"out\"/>",
           "<method name=\"setService_enabled\">\n   <arg type=\"s\" direction=\"in\"/>\n"
           "   <arg type=\"b\" direction=\"in\"/>\n   <arg type=\"b\" direction=\"out\"/>",
       }) {
    SCOPED_TRACE(fragment);
    EXPECT_NE(xml.find(fragment), std::string::npos);
  }
  // The signature joins the argument types in order: an unsigned 32-bit number, a string and a
  // variant.
  EXPECT_STREQ(WriteConfigProtocol::msg_setMachineIntValue_forKey_inDomain.spec.arguments, "usv");
  EXPECT_STREQ(ReadConfigProtocol::msg_quit.spec.interface, "com.corvel.ostrel.ReadConfigProtocol");
  EXPECT_TRUE(ReadConfigProtocol::msg_quit.spec.oneWay);
  EXPECT_EQ(WriteConfigProtocol::msg_createHomeDirectory.spec.timeoutMicroseconds, kNoDeadline);
}

// ---- The gate ----------------------------------------------------------------------------------

// clang-format off
#define GATE_SET(M) \
  M(openOne, "openOne", Open, kNoDeadline, std::int32_t) \
  M(gatedOne, "gatedOne:", Gated, kNoDeadline, std::int32_t, std::int32_t)
// clang-format on

class GateSet {
  // One open and one gated message are enough to tell apart what a gate, or the lack of one, does
  // to each kind.
  OSTREL_MESSAGE_SET_BODY(GateSet, GATE_SET)
  OSTREL_MESSAGE_SET_ALONE(GateSet)
};
class GateSetProxy final : public GateSet, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(GateSetProxy, GATE_SET)
};
// Answers each message with a number of its own and notes the handlers that ran.
class Answerer : public GateSet {
 public:
  std::int32_t openOne() override {
    ran.emplace_back("openOne");
    return 1;
  }
  std::int32_t gatedOne(std::int32_t n) override {
    ran.emplace_back("gatedOne:");
    // Returns its argument, so the answer also shows that the 7 arrived.
    return n;
  }
  std::vector<std::string> ran;
};
// The same as its own gate, which notes what it was asked and admits what `admit` says.
class GuardedAnswerer final : public Answerer, public MessageGate {
 public:
  // The function may be null, as in the case without a gate. That is fine as long as the object is
  // not served, since calling an empty std::function throws.
  explicit GuardedAnswerer(std::function<bool(Admission)> admit) : admit_(std::move(admit)) {}
  bool admits(const char* selector, Admission admission) override {
    // Noted before the decision, so refused messages appear in the list as well.
    asked.push_back(std::string(selector) + (admission == Admission::Gated ? " gated" : " open"));
    return admit_(admission);
  }
  std::vector<std::string> asked;

 private:
  std::function<bool(Admission)> admit_;
};

// The served object's gate decides about every message after its arguments are checked and
// before its handler runs; a message it refuses gets the zero value. An object without a gate
// serves only its open messages.
TEST(MessageSetTest, TheObjectsGateDecidesBeforeAnyHandlerRuns) {
  test::SandboxRoot sandbox;
  const std::vector<std::string> bothAsked{"openOne open", "gatedOne: gated"};
  struct Case {
    const char* label;
    std::function<bool(Admission)> admit;  // null: no gate
    int answers;                           // openOne * 100 + gatedOne(7)
    std::vector<std::string> ran;
    std::vector<std::string> asked;
    std::vector<std::string> logLines;
  };
  // A refused message counts as 0. With gatedOne refused the answers are 1 * 100 + 0 = 100, with
  // both admitted 100 + 7 = 107, and with both refused 0; all of them fit into an exit status. A
  // log line is expected only when there is no gate, as a refusal by a gate is silent.
  const Case cases[] = {
      {"no gate", nullptr, 100, {"openOne"}, {}, {"GateSet: refused gatedOne: as its object has no gate"}},
      {"a gate that admits open messages only",
       [](Admission a) { return a == Admission::Open; },
       100,
       {"openOne"},
       bothAsked,
       {}},
      {"a gate that admits nothing", [](Admission) { return false; }, 0, {}, bothAsked, {}},
      {"a gate that admits everything", [](Admission) { return true; }, 107, {"openOne", "gatedOne:"}, bothAsked, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Answerer plain;
    GuardedAnswerer guarded(c.admit);
    // Both objects exist in every case and one of them is served. The cast gives both branches the
    // same lvalue type, so the reference binds to the object itself and not to a sliced copy.
    Answerer& answerer = c.admit ? static_cast<Answerer&>(guarded) : plain;
    // The object receives a plain Answerer reference in either case, so it has to find out from
    // the object behind it whether there is a gate.
    MessageSetObject<GateSet> object(answerer);
    const auto connection =
        services().distributedObjects->registerConnection("gates", object, platform::Access::Private);
    ASSERT_TRUE(connection);
    LogCapture log;
    test::PeerProcess peer([] {
      GateSetProxy proxy(services().distributedObjects->lookUpRootProxy("gates"));
      return proxy.openOne() * 100 + proxy.gatedOne(7);
    });
    // Without a done condition, serving goes on until the child has exited, by which time it has
    // its two answers.
    EXPECT_EQ(services().runLoop->serveAlone(*connection, {.pidfd = peer.pidfd(), .deadline = safetyDeadline()}),
              platform::WaitResult::ChildExited);
    EXPECT_EQ(peer.wait(), c.answers);
    EXPECT_EQ(answerer.ran, c.ran);
    // In the case without a gate the guarded object is not served, so its list stays empty.
    EXPECT_EQ(guarded.asked, c.asked);
    EXPECT_EQ(log.lines(), c.logLines);
  }
}

// ---- Refusals ----------------------------------------------------------------------------------

// Appends `depth` nested arrays around a null to a raw message.
int appendNested(sd_bus_message* m, int depth) {
  // Each level takes two containers, a variant and the array of variants inside it. With depth 2
  // the message holds an array in an array, around a variant with the byte 0 that stands for null.
  for (int i = 0; i < depth; ++i) {
    if (sd_bus_message_open_container(m, 'v', "av") < 0 || sd_bus_message_open_container(m, 'a', "v") < 0) return -1;
  }
  if (sd_bus_message_append(m, "v", "y", 0) < 0) return -1;
  // Two containers are closed per level, to match the two opened above; otherwise the message
  // could not be sealed and sent.
  for (int i = 0; i < depth; ++i) {
    if (sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0) return -1;
  }
  return 0;
}

TEST(MessageSetTest, BadMessagesAreRefusedWithALogLineAndTheZeroResult) {
  test::SandboxRoot sandbox;
  Recorder recorder;
  WriteConfigProtocolObject object(recorder);
  const auto connection = services().distributedObjects->registerConnection("tool", object, platform::Access::Private);
  ASSERT_TRUE(connection);
  struct Case {
    const char* path;
    const char* interface;
    const char* member;
    const char* signature;  // "" none; "deep" a too deeply nested value
    // Separates two kinds of refusal: an unknown path, interface or member gets a D-Bus error,
    // whereas a known message with bad arguments gets an ordinary reply with the zero result.
    bool errorReply;        // else: the zero result
    const char* logLine;
  };
  // Static, so the child's lambda can use the table without a capture. In several rows the outer
  // signature v is what the message takes and the fault lies inside the variant: a string in place
  // of a dictionary, a byte other than 0 as null, or too much nesting. The log still shows the
  // outer signature.
  static const Case cases[] = {
      {"/", "com.corvel.ostrel.WriteConfigProtocol", "noSuchMessage", "", true,
       "WriteConfigProtocol: refused the unknown message com.corvel.ostrel.WriteConfigProtocol.noSuchMessage"},
      {"/", "org.example.Elsewhere", "quit", "", true,
       "WriteConfigProtocol: refused the unknown message org.example.Elsewhere.quit"},
      {"/nowhere", "com.corvel.ostrel.WriteConfigProtocol", "quit", "", true,
       "DistributedObjects: refused a message to unknown object /nowhere"},
      {"/", "com.corvel.ostrel.SharingWriteConfig", "scWriteHostname", "s", false,
       "SharingWriteConfig: refused scWriteHostname: with arguments of the wrong types (s)"},
      {"/", "com.corvel.ostrel.SharingWriteConfig", "scWriteDomains_forKey", "v", false,
       "SharingWriteConfig: refused scWriteDomains:forKey: with arguments of the wrong types (v)"},
      {"/", "com.corvel.ostrel.FilesKorrinWriteConfig", "createHomeDirectory", "v-string", false,
       "FilesKorrinWriteConfig: refused createHomeDirectory: with arguments of the wrong types (v)"},
      {"/", "com.corvel.ostrel.WriteConfigProtocol", "setTimeZone", "v-null-1", false,
       "WriteConfigProtocol: refused setTimeZone: with arguments of the wrong types (v)"},
      {"/", "com.corvel.ostrel.SharingWriteConfig", "scSaveNatPrefs", "deep", false,
       "SharingWriteConfig: refused scSaveNatPrefs: with arguments of the wrong types (v)"},
      {"/", "com.corvel.ostrel.WriteConfigProtocol", "setTime", "ii", false,
       "WriteConfigProtocol: refused setTime: with arguments of the wrong types (ii)"},
  };
  LogCapture log;
  test::PeerProcess peer([] {
    // Talks to the bus directly, since a typed proxy could not produce wrong types and does not
    // send values that are too deep.
    test::BareBus bus("tool");
    // The statuses 200 and 201 mark a failure of the setup, apart from the 1 that stands for
    // wrongly answered cases.
    if (!bus.get()) return 200;
    int failed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      sd_bus_message* m = nullptr;
      if (sd_bus_message_new_method_call(bus.get(), &m, nullptr, c.path, c.interface, c.member) < 0) return 201;
      const std::string_view s = c.signature;
      int r = 0;
      // At most one of these lines applies. For an empty signature r stays 0 and the message goes
      // out without a body.
      if (s == "s") r = sd_bus_message_append(m, "s", "host");
      if (s == "v") r = sd_bus_message_append(m, "v", "s", "domain");
      if (s == "v-string") r = sd_bus_message_append(m, "v", "s", "not a dictionary");
      if (s == "v-null-1") r = sd_bus_message_append(m, "v", "y", 1);
      if (s == "ii") r = sd_bus_message_append(m, "ii", 1, 2);
      if (s == "deep") r = appendNested(m, kMaxValueDepth + 5);
      sd_bus_error error{};
      sd_bus_message* reply = nullptr;
      // If building the message failed, that error takes the place of the call's result. Rows that
      // expect an error reply have no arguments to append, so such a failure cannot pass for a
      // refusal.
      const int called = r < 0 ? r : sd_bus_call(bus.get(), m, 0, &error, &reply);
      bool ok = c.errorReply ? called < 0 : called >= 0;
      if (ok && !c.errorReply && std::string_view(sd_bus_message_get_signature(reply, 1)) == "b") {
        // Starts at 1, so a flag that was not filled in cannot be taken for the expected false.
        int flag = 1;
        ok = sd_bus_message_read(reply, "b", &flag) > 0 && flag == 0;
      }
      // One bit per case, bits 0 to 8 for the nine rows. Bit 20 below is well clear of them.
      if (!ok) failed |= 1 << i;
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      sd_bus_message_unref(m);
    }
    // The tool is unharmed and still answers.
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int flag = 0;
    // The recorder answers true to this message, so a flag of 1 shows that it came from a handler
    // and is not a zero result.
    if (sd_bus_call_method(bus.get(), nullptr, "/", "com.corvel.ostrel.SharingWriteConfig", "canSeeNetworkPrinters",
                           &error, &reply, "") < 0 ||
        sd_bus_message_read(reply, "b", &flag) <= 0 || flag != 1) {
      failed |= 1 << 20;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // The mask can be wider than the eight bits of an exit status, so it is printed and the status
    // says only whether something failed.
    if (failed) std::fprintf(stderr, "cases answered wrongly (bit mask): %#x\n", failed);
    return failed ? 1 : 0;
  });
  const auto result =
      services().runLoop->serveAlone(*connection, {.pidfd = peer.pidfd(), .deadline = safetyDeadline()});
  EXPECT_EQ(result, platform::WaitResult::ChildExited);
  EXPECT_EQ(peer.wait(), 0) << "see the mask of cases on standard error";
  std::vector<std::string> expected;
  // Each call waits for its reply before the next goes out, so the log lines must come in the
  // order of the table, one per row.
  for (const Case& c : cases) expected.push_back(c.logLine);
  EXPECT_EQ(log.lines(), expected);
  // The last message of the child is the only one that may get through; an additional entry would
  // belong to a row that should have been refused.
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"canSeeNetworkPrinters"})
      << "a refused message reached its handler";
}

}  // namespace
}  // namespace ostrel::frame
