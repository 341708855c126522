// SPDX-License-Identifier: MIT
#include "sdk/runtime/BridgeRouter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nuvrel {
namespace {

// Answers "echo" with its options, "later" from another thread (a reject with the plugin's own
// code), "quiet" never, and throws from "explode"; emits one event on "ping".
class EchoPlugin : public BridgePlugin {
 public:
  // Differs from jsName() on purpose: calls find the plugin under "Echo", while the events it
  // emits carry "EchoId". A call addressed to "EchoId" is expected to end in NOT_FOUND.
  std::string identifier() const override { return "EchoId"; }
  std::string jsName() const override { return "Echo"; }
  // "unrouted" is declared here but has no branch in invokeMethod, which gives the tests a method
  // that passes as known and is then turned down by the plugin itself.
  std::vector<PluginMethod> pluginMethods() const override {
    return {{"echo", "promise"}, {"later", "promise"}, {"explode", "promise"}, {"ping", "promise"},
            {"unrouted", "promise"}};
  }
  bool invokeMethod(const std::string& name, const BridgeCallRef& call) override {
    if (name == "echo") {
      call->resolve(call->options());
    } else if (name == "later") {
      // The lambda holds its own copy of the call reference, since the thread can run on after
      // invokeMethod has returned and its parameter is gone.
      threads.emplace_back([call] { call->reject(RejectCode::invalidUrl, "Answered later"); });
    } else if (name == "explode") {
      throw std::runtime_error("boom");
    } else if (name == "ping") {
      // The event goes out before the answer, so one "ping" yields two messages in this order; the
      // routing test checks both positions.
      notifyListeners("pong", JSON{{"n", 1}});
      call->resolve();
    } else {
      return false;
    }
    return true;
  }
  // Destroying a std::thread that is still joinable ends the process, so whatever "later" started
  // is joined here. A test that joins a thread itself must also take it out of the vector, because
  // joining it a second time throws.
  ~EchoPlugin() override {
    for (auto& thread : threads) thread.join();
  }
  std::vector<std::thread> threads;
};

// Collects everything the router sends in `sent`, in order and across the whole test, so a test
// that handles several messages has to count the earlier ones too.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router = std::make_shared<BridgeRouter>([this](const JSON& message) {
      // An answer may come from a plugin's thread while the test's own thread is running. The
      // tests read `sent` without this lock, so they must join such a thread before they look.
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(message);
    });
    plugin = std::make_shared<EchoPlugin>();
    router->registerPlugin(plugin);
  }

  // Handles one message and yields the one answer it must get.
  JSON answerTo(std::string_view text) {
    // Only fits calls answered with one message before handleMessage returns: "ping" sends two and
    // "later" may answer after the check, so those tests call the router directly.
    size_t before = sent.size();
    router->handleMessage(text);
    EXPECT_EQ(sent.size(), before + 1) << text.substr(0, 200);
    // The check above doesn't stop the test, so with nothing new a null value is returned instead
    // of an older answer or the back of an empty vector.
    return sent.size() > before ? sent.back() : JSON();
  }

  // `rest` lands right behind the method's closing quote and so must bring its own comma:
  // call("echo", R"(,"options":[1,2])") ends in "method":"echo","options":[1,2]}.
  static std::string call(const std::string& method, const std::string& rest = "") {
    return R"({"type":"call","callId":"c1","plugin":"Echo","method":")" + method + "\"" + rest + "}";
  }

  // The mutex and `sent` are declared ahead of the router and the plugin so that they are
  // destroyed after them; the send callback uses both through `this`.
  std::mutex mutex;
  std::vector<JSON> sent;
  std::shared_ptr<BridgeRouter> router;
  std::shared_ptr<EchoPlugin> plugin;
};

TEST_F(RouterTest, RoutesACallAndCarriesItsAnswer) {
  EXPECT_EQ(answerTo(call("echo", R"(,"options":{"url":"http://127.0.0.1/a","n":5})")),
            JSON::parse(R"({"type":"resolve","callId":"c1","data":{"url":"http://127.0.0.1/a","n":5}})"));
  // Left-out options are an empty object; resolving without data leaves "data" out.
  EXPECT_EQ(answerTo(call("echo")), JSON::parse(R"({"type":"resolve","callId":"c1","data":{}})"));

  router->handleMessage(call("ping"));
  // Two echo answers from above, then the event and the answer of "ping".
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], JSON::parse(R"({"type":"event","plugin":"EchoId","event":"pong","data":{"n":1}})"));
  EXPECT_EQ(sent[3], JSON::parse(R"({"type":"resolve","callId":"c1"})"));
}

TEST_F(RouterTest, CarriesALaterAnswerFromAnotherThread) {
  router->handleMessage(call("later"));
  plugin->threads.back().join();
  // The joined thread must not stay behind for the plugin's destructor to join again.
  plugin->threads.clear();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], JSON::parse(R"({"type":"reject","callId":"c1","code":"INVALID_URL","message":"Answered later"})"));
}

// A reject needs a callId to name. Where none can be had, because it is missing, empty, not a
// string or the text is not valid JSON, the answer is an "error" that carries no callId, even if
// "c1" can be seen in the broken text.
TEST_F(RouterTest, AnswersMalformedMessagesWithoutCallIdByError) {
  // Used twice below, left open and properly closed. The closed form is valid JSON, so it is the
  // depth, or being an array, that has to turn it down, without the nesting exhausting the stack.
  const std::string deep(100000, '[');
  const std::string cases[] = {
      "",
      "not json",
      "{\"type\":\"call\"",
      "[]",
      "\"call\"",
      "42",
      "null",
      R"({"type":"call","plugin":"Echo","method":"echo"})",
      R"({"type":"call","callId":7,"plugin":"Echo","method":"echo"})",
      R"({"type":"call","callId":"","plugin":"Echo","method":"echo"})",
      R"({"type":"call","callId":null,"plugin":"Echo","method":"echo"})",
      R"({"type":"call","callId":["c1"],"plugin":"Echo","method":"echo"})",
      deep,
      deep + std::string(100000, ']'),
      std::string(5 * 1024 * 1024, 'x'),
      // Values the host cannot represent, where the callId is one of them or the text is no
      // JSON besides.
      R"({"type":"call","callId":1e400,"plugin":"Echo","method":"echo"})",
      R"({"type":"call","callId":"c\ud800","plugin":"Echo","method":"echo"})",
      R"({"type":"call","callId":"c1","plugin":"Echo","method":"echo","options":{"n":1e400}x})",
      R"({"type":"call","callId":"c1","plugin":"Echo","method":"echo","options":{"n":1.e400}})",
      "{\"type\":\"call\",\"callId\":\"c\xff\",\"plugin\":\"Echo\",\"method\":\"echo\"}",
      "{\"type\":\"call\",\"callId\":\"c1\",\"plugin\":\"Echo\",\"method\":\"echo\",\"options\":{\"a\":\"\xc3\"}}",
      "{\"type\":\"call\",\"callId\":\"c1\",\"plugin\":\"Echo\",\"method\":\"echo\",\"options\":{\"a\":\"\xed\xa0\x80\"}}",
  };
  for (const auto& text : cases) {
    JSON answer = answerTo(text);
    EXPECT_EQ(answer.value("type", ""), "error") << text.substr(0, 80);
    EXPECT_EQ(answer.value("code", ""), "INVALID_MESSAGE") << text.substr(0, 80);
    EXPECT_FALSE(answer.value("message", "").empty());
    EXPECT_FALSE(answer.contains("callId"));
    // Whatever came in, the answer can be written as UTF-8 text.
    EXPECT_NO_THROW(answer.dump());
  }
}

TEST_F(RouterTest, RejectsACallWithUsableCallIdThatCannotBeRouted) {
  // Also too deep, but the callId stands before the nesting and the text is well formed, so this
  // has to be a reject for "c1" and not a bare error.
  const std::string deepOptions = R"(,"options":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    std::string text;
    std::string hint;  // found in the message
    std::string code;
  };
  // INVALID_MESSAGE stands for a wrong envelope, NOT_FOUND for a plugin or method nobody answers
  // to, INVALID_ARGUMENT for options that are no object. An explicit null is refused although
  // left-out options count as empty.
  const Case cases[] = {
      {R"({"callId":"c1","plugin":"Echo","method":"echo"})", "type", "INVALID_MESSAGE"},
      {R"({"type":"resolve","callId":"c1","plugin":"Echo","method":"echo"})", "type", "INVALID_MESSAGE"},
      {R"({"type":"call","callId":"c1","method":"echo"})", "plugin", "INVALID_MESSAGE"},
      {R"({"type":"call","callId":"c1","plugin":"Nope","method":"echo"})", "Nope", "NOT_FOUND"},
      {R"({"type":"call","callId":"c1","plugin":"EchoId","method":"echo"})", "EchoId", "NOT_FOUND"},
      {R"({"type":"call","callId":"c1","plugin":"Echo","method":"nope"})", "nope", "NOT_FOUND"},
      {R"({"type":"call","callId":"c1","plugin":"Echo"})", "method", "INVALID_MESSAGE"},
      {R"({"type":"call","callId":"c1","plugin":"Echo","method":5})", "method", "INVALID_MESSAGE"},
      {call("echo", R"(,"options":[1,2])"), "object", "INVALID_ARGUMENT"},
      {call("echo", R"(,"options":"url")"), "object", "INVALID_ARGUMENT"},
      {call("echo", R"(,"options":null)"), "object", "INVALID_ARGUMENT"},
      {call("echo", deepOptions), "deep", "INVALID_MESSAGE"},
      {call("unrouted"), "unrouted", "NOT_FOUND"},
      {call("explode"), "failed", "INTERNAL"},
  };
  for (const auto& c : cases) {
    JSON answer = answerTo(c.text);
    EXPECT_EQ(answer.value("type", ""), "reject") << c.text.substr(0, 80);
    EXPECT_EQ(answer.value("callId", ""), "c1");
    EXPECT_EQ(answer.value("code", ""), c.code) << c.text.substr(0, 80);
    EXPECT_NE(answer.value("message", "").find(c.hint), std::string::npos) << answer.value("message", "");
  }
}

// These texts follow the JSON grammar, but 1e400 is beyond the largest double (about 1.8e308) and
// a lone surrogate is no character. As the callId is still readable, the caller gets a reject. A
// number that is too small, such as 1e-400, is accepted as 0.0.
TEST_F(RouterTest, RejectsACallThatHoldsAValueTheHostCannotRepresent) {
  const std::string cases[] = {
      call("echo", R"(,"options":{"n":1e400})"),
      call("echo", R"(,"options":{"n":-1e400,"m":[2E+999]})"),
      call("echo", R"(,"options":{"n":)" + std::string(400, '9') + "}"),
      call("echo", R"(,"options":{"name":"\ud800"})"),
      call("echo", R"(,"options":{"name":"\udc00\ud83c"})"),
      // The callId after the value, and given twice (the last one counts, as it would anyway).
      R"({"options":{"n":1e400},"type":"call","callId":"c0","plugin":"Echo","method":"echo","callId":"c1"})",
  };
  for (const auto& text : cases) {
    JSON answer = answerTo(text);
    EXPECT_EQ(answer.value("type", ""), "reject") << text;
    EXPECT_EQ(answer.value("callId", ""), "c1") << text;
    EXPECT_EQ(answer.value("code", ""), "INVALID_MESSAGE") << text;
    EXPECT_NE(answer.value("message", "").find("cannot be represented"), std::string::npos) << answer.dump();
  }
  // Numbers and surrogate pairs the host can hold, also in a text beside such a value, are no
  // reason to refuse.
  EXPECT_EQ(answerTo(call("echo", R"(,"options":{"n":1e-400,"m":-0.5e308,"s":"\ud83c\udfac"})")),
            (JSON{{"type", "resolve"}, {"callId", "c1"}, {"data", {{"n", 0.0}, {"m", -0.5e308}, {"s", "\xF0\x9F\x8E\xAC"}}}}));
}

// As large as the run of "x" refused as malformed above, which shows that this size alone is no
// reason to refuse a message.
TEST_F(RouterTest, AnswersAFiveMegabyteCall) {
  std::string padding(5 * 1024 * 1024, 'a');
  JSON answer = answerTo(call("echo", R"(,"options":{"pad":")" + padding + "\"}"));
  EXPECT_EQ(answer.value("type", ""), "resolve");
  EXPECT_EQ(answer["data"]["pad"].get<std::string>().size(), padding.size());
}

TEST_F(RouterTest, GuardsParsedMessagesToo) {
  JSON deep = JSON::array();
  // Wraps the nest from the inside out, one level a pass; moving it spares a copy of everything
  // built so far.
  for (int i = 0; i < 100000; ++i) deep = JSON::array({std::move(deep)});
  JSON message = {{"type", "call"}, {"callId", "c1"}, {"plugin", "Echo"}, {"method", "echo"}, {"options", {{"a", 1}}}};
  message["options"]["deep"] = std::move(deep);
  router->handleMessage(message);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("type", ""), "reject");
  EXPECT_EQ(sent[0].value("code", ""), "INVALID_MESSAGE");
  // A parsed value that is no object has no callId either, so it gets an error like its text form.
  router->handleMessage(JSON::array());
  EXPECT_EQ(sent.back().value("type", ""), "error");
  EXPECT_EQ(sent.back().value("code", ""), "INVALID_MESSAGE");
}

TEST_F(RouterTest, SerializesTextThatIsNotUTF8) {
  JSON message = {{"type", "reject"}, {"callId", "c1"}, {"message", "cannot remove /tmp/\xff"}};
  std::string line = BridgeRouter::serialize(message);
  // A line break inside the output would split one message into two for a reader that takes a
  // message per line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The stray byte comes back as U+FFFD, whose UTF-8 form is ef bf bd, and the text around it is
  // kept.
  EXPECT_EQ(JSON::parse(line)["message"], "cannot remove /tmp/\xef\xbf\xbd");
}

// An event whose data comes as text: the line a host writes is what serializing the message
// would give; a router without a line sink hands the same message to `send`.
TEST_F(RouterTest, EventsWrittenAsTextGoOutAsTheSameMessage) {
  // Data text as a writer of this process writes it: serialized.
  const std::string data = BridgeRouter::serialize(JSON::parse(R"({"1":{"id":1,"reason":"caf\u00e9 \"x\""},"2":{}})"));
  const JSON expected = {{"type", "event"}, {"plugin", "EchoId"}, {"event", "pong"}, {"data", JSON::parse(data)}};

  plugin->notifyListenersText("pong", data);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], expected);

  std::vector<std::string> lines;
  // With a line sink present, text events must go there; reaching the first callback fails the
  // test.
  auto withLines = std::make_shared<BridgeRouter>([](const JSON&) { ADD_FAILURE() << "sent as a value"; },
                                                  [&](std::string line) { lines.push_back(std::move(line)); });
  withLines->registerPlugin(plugin);
  plugin->notifyListenersText("pong", data);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], BridgeRouter::serialize(expected));
}

TEST_F(RouterTest, EventsStopWhenTheRouterIsGone) {
  // The plugin outlives its router here. Were it to keep the router alive, the event would still
  // arrive in `sent`.
  router.reset();
  EXPECT_NO_THROW(plugin->notifyListeners("pong", JSON::object()));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace nuvrel
