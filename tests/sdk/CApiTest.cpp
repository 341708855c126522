// SPDX-License-Identifier: MIT
// libnuvrel's C API end to end: the real host inside the test process, real transfers from a
// loopback server, the real photo library in a temporary folder.

#include <glib.h>
#include <gtest/gtest.h>
#include <nuvrel/nuvrel.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackHttpServer.h"
#include "support/RangeServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

// The texts a refusal names: this release, and the first release that knows one more field.
std::string thisRelease() {
  // Built from the header's macros, so the expected text follows a version change by itself.
  return "Nuvrel " + std::to_string(NUVREL_VERSION_MAJOR) + "." + std::to_string(NUVREL_VERSION_MINOR) + "." +
         std::to_string(NUVREL_VERSION_PATCH);
}
std::string needsNextRelease() {
  // With a header of version 1.4.2 this gives "needs Nuvrel 1.5 or later"; the patch number plays
  // no part.
  return "needs Nuvrel " + std::to_string(NUVREL_VERSION_MAJOR) + "." + std::to_string(NUVREL_VERSION_MINOR + 1) +
         " or later";
}


using JSON = nlohmann::json;
// An upper bound for waits that should end much sooner. It is reached when something is broken, so
// its length does not slow a passing run.
constexpr auto kFailSafe = std::chrono::seconds(60);

// What the host told, with the thread each message came on.
struct Inbox {
  // Guards the vectors below, which the host's callbacks fill while the test thread reads them.
  // Callbacks notify changed after adding something, so waiting tests look again.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<JSON> messages;
  std::vector<std::thread::id> threads;
  std::vector<std::string> permissionAsks;
  // Filled while holdPermission is set. Each entry is a question the test has taken over and has
  // not answered yet.
  std::vector<NuvrelPermissionRequest*> requests;
  bool answerPermission = true;
  bool holdPermission = false;

  static void onMessage(const char* text, size_t length, void* data) {
    auto* inbox = static_cast<Inbox*>(data);
    // The text comes with a length and also ends in a NUL, so a C caller may use either.
    EXPECT_EQ(text[length], '\0');
    // The last argument turns parse exceptions off: bad text gives a discarded value, which the
    // is_object check reports, and no exception passes through the C callback.
    JSON message = JSON::parse(std::string(text, length), nullptr, false);
    EXPECT_TRUE(message.is_object()) << std::string(text, length);
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->messages.push_back(std::move(message));
    inbox->threads.push_back(std::this_thread::get_id());
    inbox->changed.notify_all();
  }

  static void onPermission(NuvrelPermissionRequest* request, const char* bundleId, void* data) {
    auto* inbox = static_cast<Inbox*>(data);
    bool hold;
    bool allowed;
    {
      std::lock_guard<std::mutex> lock(inbox->mutex);
      inbox->permissionAsks.push_back(bundleId);
      inbox->threads.push_back(std::this_thread::get_id());
      // Both settings are copied under the lock, and the answer is given after it is released. The
      // mutex is not recursive, so a callback that ran inside the answer call would otherwise
      // block on it.
      hold = inbox->holdPermission;
      allowed = inbox->answerPermission;
      if (hold) inbox->requests.push_back(request);
      inbox->changed.notify_all();
    }
    if (!hold) nuvrel_permission_request_answer(request, allowed);
  }

  // Waits (iterating `context` when given) until a message matches.
  JSON waitFor(const std::function<bool(const JSON&)>& match, GMainContext* context = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kFailSafe;
    // An index survives growth of the vector, where an iterator would not, and lets each wake-up
    // look just at messages that are new since the last.
    size_t looked = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      for (; looked < messages.size(); ++looked) {
        // Messages are copied and stay in the list. One that arrived before the wait began is
        // found too, and asking twice for the same answer gives the same message.
        if (match(messages[looked])) return messages[looked];
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no such message within the fail-safe time";
        return JSON();
      }
      if (context) {
        // The callbacks run inside the iteration on this very thread and lock the same mutex, so
        // keeping it locked would deadlock.
        lock.unlock();
        // FALSE means do not block: with nothing to dispatch the call returns at once, and the
        // loop gets back to its deadline check.
        g_main_context_iteration(context, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
      } else {
        // The short limit brings the loop back to the deadline check even when no message arrives
        // to notify it.
        changed.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
  }

  JSON answerTo(const std::string& callId, GMainContext* context = nullptr) {
    return waitFor(
        [&](const JSON& m) {
          // The empty defaults let messages without these keys, such as events, simply fail to
          // match.
          return (m.value("type", "") == "resolve" || m.value("type", "") == "reject") && m.value("callId", "") == callId;
        },
        context);
  }

  JSON completionOf(int64_t id, GMainContext* context = nullptr) {
    return waitFor(
        [&](const JSON& m) {
          // value() takes its return type from the default, so 0LL reads the id in 64 bits; a
          // plain 0 would squeeze it into an int.
          return m.value("event", "") == "downloadComplete" && m.contains("data") && m["data"].value("id", 0LL) == id;
        },
        context);
  }

  std::vector<JSON> snapshot() {
    // The copy lets a test walk the messages without the lock while the host may still be adding
    // more.
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }
};

using HostHandle = std::unique_ptr<NuvrelHost, decltype(&nuvrel_host_free)>;

// The length is passed along, so a text with a NUL inside reaches the host whole.
void post(const HostHandle& host, const std::string& text) { nuvrel_host_post(host.get(), text.data(), text.size()); }

void post(NuvrelHost* host, const std::string& text) { nuvrel_host_post(host, text.data(), text.size()); }

std::string saveCall(const std::string& callId, const std::string& url, const std::string& album,
                     const std::string& filename) {
  // Building the call as JSON and dumping it takes care of quoting in names and URLs; the tests
  // for malformed calls write their text by hand instead.
  return JSON{{"type", "call"},
              {"callId", callId},
              {"plugin", "Nuvrel"},
              {"method", "saveVideo"},
              {"options", {{"url", url}, {"album", album}, {"filename", filename}}}}
      .dump();
}

std::string plainCall(const std::string& callId, const std::string& method) {
  return JSON{{"type", "call"}, {"callId", callId}, {"plugin", "Nuvrel"}, {"method", method}}.dump();
}

class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.serveFile("/clip.mp4", TestVideos::video());
    // Gives the tests that cancel or free a download a transfer that is still running at that
    // point.
    server.serveSlow("/slow.mp4", 4 * 1024 * 1024, 16 * 1024, std::chrono::milliseconds(50));
    server.start();
  }

  NuvrelHostOptions options(const char* access = "authorized") {
    NuvrelHostOptions given = NUVREL_HOST_OPTIONS_INIT;
    // The library stores permission answers under this id, so the tests that set or check a
    // permission name the same one.
    given.bundle_id = "org.nuvrel.sdk-test";
    // The struct holds bare pointers into the fixture's strings. Neither string may be reassigned
    // or destroyed while the options are still to be used.
    given.data_dir = dataDir.c_str();
    given.library_dir = libraryDir.c_str();
    given.photos_access = access;
    given.on_log = [](const char*, size_t, void*) {};
    return given;
  }

  // Options whose permission questions go to the inbox, which answers as the test sets it.
  NuvrelHostOptions askingOptions() {
    NuvrelHostOptions given = options("ask");
    given.on_permission = Inbox::onPermission;
    // onPermission casts this pointer back to an Inbox, so callback and user data have to be set
    // as a pair.
    given.permission_user_data = &inbox;
    return given;
  }

  HostHandle make(const NuvrelHostOptions& given) {
    char* error = nullptr;
    HostHandle host(nuvrel_host_new(&given, Inbox::onMessage, &inbox, &error), nuvrel_host_free);
    // ASSERT macros return without a value and so cannot be used in a function that returns one.
    // This records the failure, and callers follow with their own ASSERT_NE before they use the
    // host.
    EXPECT_NE(host, nullptr) << (error ? error : "");
    nuvrel_free_string(error);
    return host;
  }

  // The album's assets as `nuvrel assets --json` lists them.
  JSON assetsOf(const std::string& album) {
    std::string out;
    // Reads the library through the installed command in a process of its own, so the assets are
    // checked as stored on disk and not as the host remembers them.
    EXPECT_EQ(TestVideos::run({NUVREL_COMMAND_PATH, "assets", "--album", album, "--json", "--library", libraryDir}, &out),
              0);
    return JSON::parse(out, nullptr, false);
  }

  // Every file below the data folder's `name` folder, relative to it.
  std::vector<std::string> filesIn(const std::string& name) {
    std::vector<std::string> found;
    // With an error code the iterator starts out at its end when the folder is missing, so a
    // folder never created gives an empty list instead of an exception.
    std::error_code ignored;
    const auto root = std::filesystem::path(dataDir) / name;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored)) {
      // Folders are left out, so an empty directory does not count as a file left behind.
      if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(root).string());
    }
    return found;
  }

  // Declared first because dataDir and libraryDir are built from its path.
  TemporaryDirectory folder;
  std::string dataDir = (folder.path() / "data").string();
  std::string libraryDir = (folder.path() / "library").string();
  LoopbackHttpServer server;
  // Shared with the host as user data. Tests hold their host in a local variable, which is
  // destroyed before the fixture's members, so the inbox outlives the callbacks.
  Inbox inbox;
};

TEST_F(CApiTest, SavesAVideoIntoItsAlbumAndAnswersEveryCallOnceOnTheHostsThread) {
  HostHandle host = make(options());
  ASSERT_NE(host, nullptr);
  post(host, saveCall("save", server.url("/clip.mp4"), "Holiday", "beach.mp4"));
  post(host, plainCall("list", "getActiveDownloads"));
  JSON started = inbox.answerTo("save");
  ASSERT_EQ(started.value("type", ""), "resolve") << started;
  EXPECT_EQ(started["data"].value("filename", ""), "beach.mp4");
  JSON done = inbox.completionOf(started["data"].value("id", 0LL));
  EXPECT_EQ(done["data"].value("status", ""), "STATUS_SUCCESSFUL") << done;
  EXPECT_EQ(inbox.answerTo("list").value("type", ""), "resolve");
  // Freeing first ends the callbacks, so the count of answers below is final.
  host.reset();

  JSON assets = assetsOf("Holiday");
  ASSERT_EQ(assets.size(), 1u) << assets;
  EXPECT_EQ(assets[0].value("originalFileName", ""), "beach.mp4");
  auto messages = inbox.snapshot();
  int answers = 0;
  for (const auto& m : messages) {
    if (m.value("type", "") == "resolve" || m.value("type", "") == "reject") ++answers;
  }
  EXPECT_EQ(answers, 2);
  std::lock_guard<std::mutex> lock(inbox.mutex);
  for (auto thread : inbox.threads) {
    // All callbacks came on one thread, and that is not the thread that created the host and
    // posted.
    EXPECT_EQ(thread, inbox.threads.front());
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

TEST_F(CApiTest, AnswersBadMessagesWithARejectOrAnErrorAndGoesOn) {
  struct Case {
    std::string text;
    std::string type;     // of the one answer
    std::string message;  // a part of its text
    std::string callId = "";  // of a reject
  };
  // 100000 arrays inside one another. A parser that recursed without a limit would run out of
  // stack here instead of answering.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A reject needs a callId to be addressed to, so texts that cannot be read as a call with one
  // get an "error" instead. An empty message matches any text. The row with the NUL gives its
  // length: 15 characters before it, the NUL and 14 after make 30. The last row is one character
  // over 16 MiB and is refused for its length, although blanks alone are no valid JSON either.
  const std::vector<Case> cases = {
      {"hello", "error", "not valid JSON"},
      {"", "error", "not valid JSON"},
      {"[1,2]", "error", ""},
      {R"({"type":"call","plugin":"Nuvrel","method":"saveVideo"})", "error", ""},
      {R"({"type":"call","callId":"b1","plugin":"Nope","method":"saveVideo"})", "reject", "", "b1"},
      {R"({"type":"call","callId":"b2","plugin":"Nuvrel","method":"explode"})", "reject", "", "b2"},
      {R"({"type":"call","callId":"b3","plugin":"Nuvrel","method":"saveVideo","options":[1]})", "reject", "", "b3"},
      {R"({"type":"call","callId":"b4","plugin":"Nuvrel","method":"saveVideo","options":{"url":"http://127.0.0.1:1/x.mp4","filename":"x.mp4"}})",
       "reject", "Must provide the album", "b4"},
      {R"({"type":"call","callId":"b5","plugin":"Nuvrel","method":"saveVideo","options":{"url":"file:///etc/passwd","album":"A","filename":"x.mp4"}})",
       "reject", "Invalid download URL", "b5"},
      {R"({"type":"call","callId":"b6","plugin":"Nuvrel","method":"saveVideo","options":{"url":"http://127.0.0.1:1/x","album":"A","filename":"../../escape.mp4"}})",
       "reject", "", "b6"},
      {R"({"type":"call","callId":"b7","plugin":"Nuvrel","method":"cancel","options":{"id":1e400}})", "reject", "", "b7"},
      {std::string("{\"type\":\"call\",\0\"callId\":\"b8\"}", 30), "error", ""},
      {"{\"type\":\"call\",\"callId\":\"b9\",\"plugin\":\"Nuvrel\",\"method\":\"\xff\xfe\"}", "error", "not valid JSON"},
      {deep, "error", ""},
      {std::string(16 * 1024 * 1024 + 1, ' '), "error", "too long"},
  };
  // One host takes all the cases in turn, so each case also shows that the host survived the ones
  // before it.
  HostHandle host = make(options());
  ASSERT_NE(host, nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Taken before posting, so the answers counted below belong to this case.
    size_t before = inbox.snapshot().size();
    post(host, cases[i].text);
    // A marker call after it: handled after the case, whose answer (when it has a callId)
    // may come later still.
    const std::string marker = "marker-" + std::to_string(i);
    post(host, plainCall(marker, "getActiveDownloads"));
    ASSERT_EQ(inbox.answerTo(marker).value("type", ""), "resolve");
    // Without this wait, a reject that comes after the marker's answer would be missed by the
    // snapshot.
    if (!cases[i].callId.empty()) inbox.answerTo(cases[i].callId);
    auto messages = inbox.snapshot();
    std::vector<JSON> answers;
    for (size_t k = before; k < messages.size(); ++k) {
      const auto type = messages[k].value("type", "");
      if (type == "event" || messages[k].value("callId", "") == marker) continue;
      answers.push_back(messages[k]);
    }
    // Exactly one answer: none would leave a script waiting, and two would settle one call twice.
    ASSERT_EQ(answers.size(), 1u) << JSON(answers);
    EXPECT_EQ(answers[0].value("type", ""), cases[i].type) << answers[0];
    EXPECT_NE(answers[0].value("message", "").find(cases[i].message), std::string::npos) << answers[0];
    if (cases[i].type == "error") {
      EXPECT_EQ(answers[0].value("code", ""), "INVALID_MESSAGE") << answers[0];
    }
  }
  host.reset();
  // From a folder one level below dataDir, "../../" leads to the temporary folder itself, so a
  // name used unchecked would have put the file here.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "escape.mp4"));
}

TEST_F(CApiTest, RefusesOptionsItCannotUseWithAnErrorText) {
  std::filesystem::create_directories(folder.path());
  const std::string aFile = (folder.path() / "a-file").string();
  std::FILE* f = std::fopen(aFile.c_str(), "w");
  std::fclose(f);
  // A path below a regular file can never become a directory, whatever rights the test runs with.
  const std::string inside = aFile + "/data";

  struct Case {
    std::function<void(NuvrelHostOptions&)> change;
    std::string error;  // a part of the error text
  };
  // Each row changes one field of options that are otherwise good, so the text must be about that
  // field. The strings inside and aFile outlive the table, which keeps the c_str() pointers valid.
  // A newline in the id comes back escaped in the error text, and the bytes c2 9b are the UTF-8
  // form of U+009B, a control character outside ASCII.
  const std::vector<Case> cases = {
      {[](NuvrelHostOptions& o) { o.photos_access = "sometimes"; }, "sometimes"},
      {[](NuvrelHostOptions& o) { o.max_transfers = 5000; }, "max_transfers"},
      {[&](NuvrelHostOptions& o) { o.data_dir = inside.c_str(); }, inside + ": Not a directory; give another with data_dir"},
      {[&](NuvrelHostOptions& o) { o.library_dir = aFile.c_str(); }, "give another with library_dir"},
      {[](NuvrelHostOptions& o) { o.bundle_id = "../elsewhere"; }, "e.g. bundle_id org.example.app"},
      {[](NuvrelHostOptions& o) { o.bundle_id = "org.example\napp"; }, "\"org.example\\napp\" holds a control character"},
      {[](NuvrelHostOptions& o) { o.bundle_id = "\torg.example"; }, "control character: give one without, e.g. bundle_id"},
      {[](NuvrelHostOptions& o) { o.bundle_id = "org.example\x7f"; }, "control character"},
      {[](NuvrelHostOptions& o) { o.bundle_id = "org.example\xc2\x9b"; }, "control character"},
      {[](NuvrelHostOptions& o) { o.retries = -2; }, "retries takes 0"},
      {[](NuvrelHostOptions& o) { o.retries = 101; }, "not 101"},
  };
  for (const auto& c : cases) {
    NuvrelHostOptions given = options();
    c.change(given);
    char* error = nullptr;
    EXPECT_EQ(nuvrel_host_new(&given, Inbox::onMessage, &inbox, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find(c.error), std::string::npos) << error;
    // The C API's callers set fields, not the programs' flags.
    EXPECT_EQ(std::string(error).find("--"), std::string::npos) << error;
    // The caller owns the error text and gives it back through the library, which allocated it.
    nuvrel_free_string(error);
  }
  char* error = nullptr;
  EXPECT_EQ(nuvrel_host_new(nullptr, nullptr, nullptr, &error), nullptr);
  EXPECT_NE(error, nullptr);
  nuvrel_free_string(error);
  EXPECT_EQ(nuvrel_host_new(nullptr, nullptr, nullptr, nullptr), nullptr);  // no error out-parameter: no text
}

// An options struct begins with its size: an app built against a later header gives a larger
// struct, one that did not fill the size a smaller one.
TEST_F(CApiTest, ReadsTheOptionsTheirSizeCoversAndRefusesASizeItCannotHonour) {
  // Known fields first and new ones after them, as a later header would lay them out.
  struct Later {
    NuvrelHostOptions known;
    std::array<uint64_t, 3> added;  // fields of a later version
  };
  struct Case {
    const char* what;
    size_t size;
    std::array<uint64_t, 3> added;
    std::vector<std::string> error;  // parts of the error text; none: accepted
  };
  // 1.0's struct ended with max_transfers; later ones are larger.
  const size_t oneZero = offsetof(NuvrelHostOptions, max_transfers) + sizeof(unsigned int);
  // The smallest size accepted is that of 1.0's struct; one field less is refused. In a larger
  // struct, new fields that are all zero ask for nothing and are accepted, while {0, 0, 1} sets
  // something this library would have to ignore, so it refuses and names the release needed.
  const std::vector<Case> cases = {
      {"no size", 0, {}, {"NuvrelHostOptions.struct_size is 0", "_INIT"}},
      {"smaller than 1.0's", oneZero - sizeof(unsigned int), {}, {"smaller than the", "1.0"}},
      {"uninitialised", 0xbebebebebebebebe, {}, {"no struct's size"}},
      {"1.0's", oneZero, {7, 7, 7}, {}},  // bytes past the size given are not read
      {"later, its new fields zero", sizeof(Later), {}, {}},
      {"later, a new field set", sizeof(Later), {0, 0, 1}, {thisRelease() + " does not know", needsNextRelease()}},
      {"later in part, past it set", oneZero + sizeof(uint64_t), {0, 9, 9}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed for each row, so the folder found after an accepted row was made by that row's host.
    std::filesystem::remove_all(dataDir);
    Later given{options(), c.added};
    // Replaces the size that the initialiser filled in, while the other fields keep their good
    // values.
    given.known.struct_size = c.size;
    char* error = nullptr;
    // Built directly and not with make(), which would record a failure for the rows that expect no
    // host.
    HostHandle host(nuvrel_host_new(&given.known, Inbox::onMessage, &inbox, &error), nuvrel_host_free);
    if (c.error.empty()) {
      ASSERT_NE(host, nullptr) << (error ? error : "");
      post(host, plainCall(c.what, "getActiveDownloads"));
      EXPECT_EQ(inbox.answerTo(c.what).value("type", ""), "resolve");
      EXPECT_TRUE(std::filesystem::is_directory(dataDir));  // the fields it read are in their places
    } else {
      EXPECT_EQ(host, nullptr);
      ASSERT_NE(error, nullptr);
      for (const auto& part : c.error) EXPECT_NE(std::string(error).find(part), std::string::npos) << error;
    }
    nuvrel_free_string(error);
  }
}

// For languages without the preprocessor: the size given is the caller's struct, and no byte
// past it is written (a library later than the caller's header knows a larger struct).
TEST_F(CApiTest, TheInitFunctionFillsTheSizeItIsGivenAndNoMore) {
  // The 16 extra bytes lie behind the struct and show a write past its end.
  std::array<unsigned char, sizeof(NuvrelHostOptions) + 16> bytes;
  // A pattern other than zero makes both results visible: bytes the function cleared and bytes it
  // left alone.
  bytes.fill(0xab);
  auto* given = reinterpret_cast<NuvrelHostOptions*>(bytes.data());
  nuvrel_host_options_init(given, sizeof(NuvrelHostOptions));
  EXPECT_EQ(given->struct_size, sizeof(NuvrelHostOptions));
  // Everything after struct_size is zero, so a caller that sets nothing else asks for the
  // defaults.
  EXPECT_TRUE(std::all_of(bytes.begin() + sizeof(size_t), bytes.begin() + sizeof(NuvrelHostOptions),
                          [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(bytes.begin() + sizeof(NuvrelHostOptions), bytes.end(),
                          [](unsigned char b) { return b == 0xab; }));
  nuvrel_host_options_init(nullptr, sizeof(NuvrelHostOptions));  // nothing
}

TEST_F(CApiTest, OneHostPerProcessAtATime) {
  HostHandle first = make(options());
  ASSERT_NE(first, nullptr);
  char* error = nullptr;
  NuvrelHostOptions given = options();
  EXPECT_EQ(nuvrel_host_new(&given, Inbox::onMessage, &inbox, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("another Nuvrel host"), std::string::npos) << error;
  nuvrel_free_string(error);
  // Frees the process's one place for a host; the next creation succeeds because of it.
  first.reset();

  HostHandle second = make(options());
  ASSERT_NE(second, nullptr);
  post(second, plainCall("after", "getActiveDownloads"));
  EXPECT_EQ(inbox.answerTo("after").value("type", ""), "resolve");
  second.reset();
}

TEST_F(CApiTest, InitializedOptionsGiveEveryDefault) {
  // The defaults live under the data home: point it at the test's folder.
  const char* oldHome = getenv("XDG_DATA_HOME");
  // Copied because a later setenv may change or invalidate the text getenv returned. Afterwards
  // oldHome serves just to tell whether the variable was set at all.
  std::string saved = oldHome ? oldHome : "";
  setenv("XDG_DATA_HOME", (folder.path() / "home").c_str(), 1);
  // Otherwise a library named by the environment would take the place of the default one checked
  // below.
  unsetenv("NUVREL_PHOTO_LIBRARY");
  NuvrelHostOptions initial = NUVREL_HOST_OPTIONS_INIT;
  initial.on_log = [](const char*, size_t, void*) {};
  HostHandle host = make(initial);
  ASSERT_NE(host, nullptr);
  post(host, plainCall("c", "getActiveDownloads"));
  EXPECT_EQ(inbox.answerTo("c").value("type", ""), "resolve");
  host.reset();
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "home" / "org.nuvrel.host"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "home" / "nuvrel" / "PhotoLibrary" / "Library.sqlite"));
  // Put back as found, including the case of no variable, because the environment is shared with
  // the tests that follow in this process.
  if (oldHome) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(CApiTest, OnAGLibContextEveryCallbackRunsOnTheThreadThatIteratesIt) {
  GMainContext* context = g_main_context_new();
  // Makes this context the thread's default for GLib's asynchronous work. The pop below must match
  // it on the same thread.
  g_main_context_push_thread_default(context);
  NuvrelHostOptions given = askingOptions();
  given.glib_main_context = context;
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  // Posted from another thread; handled and answered on this one.
  std::thread([&] { post(host.get(), saveCall("save", server.url("/clip.mp4"), "Asked", "asked.mp4")); }).join();
  JSON started = inbox.answerTo("save", context);
  ASSERT_EQ(started.value("type", ""), "resolve") << started;
  JSON done = inbox.completionOf(started["data"].value("id", 0LL), context);
  EXPECT_EQ(done["data"].value("status", ""), "STATUS_SUCCESSFUL") << done;
  // The host goes before the test gives up its reference to the context it works on.
  host.reset();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  std::lock_guard<std::mutex> lock(inbox.mutex);
  EXPECT_EQ(inbox.permissionAsks, std::vector<std::string>{"org.nuvrel.sdk-test"});
  // Messages and permission questions alike came on this thread, which did the iterating.
  for (auto thread : inbox.threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

// An app's loop has ended (the context is iterated no more, and nobody holds it) when the host
// is freed on its thread: the free cancels there and returns, rather than wait for a loop.
TEST_F(CApiTest, FreeAfterTheAppsLoopEndedCancelsOnTheContextsThread) {
  GMainContext* context = g_main_context_new();
  NuvrelHostOptions given = options();
  given.glib_main_context = context;
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  post(host, saveCall("slow", server.url("/slow.mp4"), "Slow", "slow.mp4"));
  ASSERT_EQ(inbox.answerTo("slow", context).value("type", ""), "resolve");
  // Each iteration gives up ownership of the context when it returns, so nobody owns it now, as
  // after a loop that has quit.
  ASSERT_FALSE(g_main_context_is_owner(context));
  const auto began = std::chrono::steady_clock::now();
  // Nothing iterates the context during this call. If the free waited for a loop to do its work,
  // it would not come back.
  host.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // Runs whatever is still queued on the context, so a callback left behind by the host would show
  // in the checks below.
  while (g_main_context_iteration(context, FALSE)) {
  }
  for (const auto& m : inbox.snapshot()) EXPECT_NE(m.value("event", ""), "downloadComplete") << m;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(dataDir) / "Transfers", ignored)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  g_main_context_unref(context);
}

// Freed on the thread that runs the app's loop (a view's finalizer, say, in the middle of taking
// widgets apart): the host winds its own work up there without running any other source of the
// context, which may belong to an object half torn down.
TEST_F(CApiTest, FreeOnTheContextsThreadRunsNoSourceOfTheApps) {
  GMainContext* context = g_main_context_new();
  // Owning the context puts this thread in the place of one that is running the app's loop.
  ASSERT_TRUE(g_main_context_acquire(context));
  NuvrelHostOptions given = options();
  given.glib_main_context = context;
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  post(host, saveCall("slow", server.url("/slow.mp4"), "Slow", "slow.mp4"));
  ASSERT_EQ(inbox.answerTo("slow", context).value("type", ""), "resolve");
  // Not waited for, so the host still has a call in hand when it is freed.
  post(host, plainCall("unanswered", "getActiveDownloads"));
  bool appSourceRan = false;
  GSource* appSource = g_idle_source_new();
  g_source_set_callback(
      appSource,
      [](gpointer ran) -> gboolean {
        *static_cast<bool*>(ran) = true;
        return G_SOURCE_REMOVE;
      },
      &appSourceRan, nullptr);
  g_source_attach(appSource, context);
  // The context holds a reference of its own after the attach, so the source lives until it has
  // run.
  g_source_unref(appSource);
  const size_t told = inbox.snapshot().size();
  host.reset();
  EXPECT_FALSE(appSourceRan);
  // Now the app's loop goes on. The idle source runs here, which proves it was ready all along and
  // that the free had passed it over.
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_TRUE(appSourceRan);
  // Neither the free nor the iterations after it delivered a message, so the pending call stays
  // without an answer.
  EXPECT_EQ(inbox.snapshot().size(), told) << "a message after the host was freed";
  EXPECT_EQ(filesIn("Transfers"), std::vector<std::string>{}) << "the download was not cancelled";
  // Matches the acquire above and has to come before the last reference is dropped.
  g_main_context_release(context);
  g_main_context_unref(context);
}

TEST_F(CApiTest, AnAnswerOfDeniedRejectsTheSaveAndIsStoredForTheApp) {
  // Set before the host exists, so no callback can read the flag while it changes.
  inbox.answerPermission = false;
  NuvrelHostOptions given = askingOptions();
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  for (const std::string callId : {"one", "two"}) {
    post(host, saveCall(callId, server.url("/clip.mp4"), "No", callId + ".mp4"));
    JSON answer = inbox.answerTo(callId);
    EXPECT_EQ(answer.value("type", ""), "reject") << answer;
    EXPECT_EQ(answer.value("message", ""), "Access to photos not allowed by user");
  }
  host.reset();
  std::lock_guard<std::mutex> lock(inbox.mutex);
  EXPECT_EQ(inbox.permissionAsks.size(), 1u);  // the second save used the stored answer
  // The refusal comes before the network: the server saw no request for either save.
  EXPECT_EQ(server.requestCount("/clip.mp4"), 0);
}

TEST_F(CApiTest, FreeCancelsRunningDownloadsAndCallsBackNoMore) {
  HostHandle host = make(options());
  ASSERT_NE(host, nullptr);
  post(host, saveCall("slow", server.url("/slow.mp4"), "Slow", "slow.mp4"));
  ASSERT_EQ(inbox.answerTo("slow").value("type", ""), "resolve");
  // Progress data is an object keyed by task id. Waiting for more than 0 bytes makes sure the
  // transfer has really begun, so that the free has something to cancel and clean up.
  inbox.waitFor([](const JSON& m) {
    if (m.value("event", "") != "downloadProgress" || !m.contains("data")) return false;
    for (const auto& [id, task] : m["data"].items()) {
      if (task.value("bytesDownloaded", 0LL) > 0) return true;
    }
    return false;
  });
  const auto began = std::chrono::steady_clock::now();
  host.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  const size_t told = inbox.snapshot().size();
  // Gives a stray late callback time to arrive; the count of messages must stay the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inbox.snapshot().size(), told);
  for (const auto& m : inbox.snapshot()) EXPECT_NE(m.value("event", ""), "downloadComplete") << m;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(dataDir) / "Transfers", ignored)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  EXPECT_EQ(assetsOf("Slow").size(), 0u);
}

TEST_F(CApiTest, FreeKeepingDownloadsLeavesThemForTheNextHostsRecoverDownloads) {
  // 8 MiB, of which the first response sends a quarter, 2 MiB, before it stops.
  constexpr int64_t kBytes = 8 * 1024 * 1024;
  RangeServer served(server, "/large.mp4", TestVideos::largeVideo(kBytes), kBytes / 4);
  int64_t id = 0;
  int64_t seen = 0;  // bytes a script was told of
  {
    HostHandle host = make(options());
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(nuvrel_host_running_downloads(host.get()), 0u);
    post(host, saveCall("keep", server.url("/large.mp4"), "Kept", "kept.mp4"));
    JSON started = inbox.answerTo("keep");
    ASSERT_EQ(started.value("type", ""), "resolve") << started;
    id = started["data"].value("id", 0LL);
    // The first response stops after a quarter until released: the download stays under way.
    JSON progress = inbox.waitFor([&](const JSON& m) {
      if (m.value("event", "") != "downloadProgress" || !m.contains("data")) return false;
      auto task = m["data"].find(std::to_string(id));
      return task != m["data"].end() && task->value("bytesDownloaded", 0LL) > 0;
    });
    // A lower bound for what must survive: the file kept on disk and the point where the next host
    // resumes are both compared with it.
    seen = progress["data"][std::to_string(id)].value("bytesDownloaded", 0LL);
    EXPECT_EQ(nuvrel_host_running_downloads(host.get()), 1u);
    // release() takes the pointer out of the handle. Without it the handle's own deleter would
    // free the host a second time at the end of the block.
    nuvrel_host_free_keeping_downloads(host.release());
  }
  served.release();
  // The server may send again from here on. With the host gone, nothing may report the download as
  // complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& m : inbox.snapshot()) EXPECT_NE(m.value("event", ""), "downloadComplete") << m;
  // The journal entry carries the task's id, and this is what lets another host find the download
  // again.
  EXPECT_EQ(filesIn("Journal"), std::vector<std::string>{std::to_string(id) + "/entry.json"});
  ASSERT_EQ(filesIn("Transfers").size(), 1u) << "the partial body is kept";
  // Progress must not run ahead of the file: bytes a script was told of are bytes that a resumed
  // transfer can count on.
  EXPECT_GE(static_cast<int64_t>(std::filesystem::file_size(std::filesystem::path(dataDir) / "Transfers" /
                                                            filesIn("Transfers")[0])),
            seen);
  EXPECT_EQ(assetsOf("Kept").size(), 0u);

  HostHandle next = make(options());
  ASSERT_NE(next, nullptr);
  // Refused while the app may not add videos, the download stays in the journal for a later call.
  auto setPermission = [&](const char* status) {
    // Sets the permission from another process while the new host is running, so the host has to
    // notice the change without a restart.
    EXPECT_EQ(
        TestVideos::run({NUVREL_COMMAND_PATH, "permission", "org.nuvrel.sdk-test", status, "--library", libraryDir}), 0);
  };
  setPermission("denied");
  post(next, plainCall("refused", "recoverDownloads"));
  JSON refused = inbox.answerTo("refused");
  EXPECT_EQ(refused.value("code", ""), "PERMISSION_DENIED") << refused;
  setPermission("authorized");
  post(next, plainCall("take", "recoverDownloads"));
  JSON taken = inbox.answerTo("take");
  ASSERT_EQ(taken.value("type", ""), "resolve") << taken;
  // The recovered download keeps the id it had under the first host, so a script can go on
  // following it.
  ASSERT_TRUE(taken["data"].contains(std::to_string(id))) << taken;
  JSON done = inbox.completionOf(id);
  EXPECT_EQ(done["data"].value("status", ""), "STATUS_SUCCESSFUL") << done;
  next.reset();

  auto starts = served.starts();
  ASSERT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
  // If the script had been told of 65536 bytes, the second request has to start at 65536 or later;
  // a start at 0 would mean the kept part was thrown away.
  EXPECT_GE(starts[1], seen) << "the transfer went on from the bytes kept";
  JSON assets = assetsOf("Kept");
  ASSERT_EQ(assets.size(), 1u) << assets;
  EXPECT_EQ(assets[0].value("originalFileName", ""), "kept.mp4");
  // Once the video is saved, no journal entry, partial body or finished copy may stay in the data
  // folder.
  for (const char* name : {"Journal", "Transfers", "Documents"}) EXPECT_EQ(filesIn(name), std::vector<std::string>{}) << name;
}

TEST_F(CApiTest, FreeRefusesAnOpenPermissionQuestion) {
  inbox.holdPermission = true;
  NuvrelHostOptions given = askingOptions();
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  post(host, saveCall("held", server.url("/clip.mp4"), "Held", "held.mp4"));
  post(host, saveCall("behind", server.url("/clip.mp4"), "Held", "behind.mp4"));  // waits for the answer
  {
    // Waits until the question has reached the app, so the free below meets one that is truly
    // open.
    std::unique_lock<std::mutex> lock(inbox.mutex);
    ASSERT_TRUE(inbox.changed.wait_for(lock, kFailSafe, [&] { return !inbox.requests.empty(); }));
  }
  const auto began = std::chrono::steady_clock::now();
  host.reset();  // does not wait for the app's answer
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  // Answering after the host is gone is harmless and changes nothing.
  for (auto* request : inbox.requests) nuvrel_permission_request_answer(request, 1);
  EXPECT_EQ(assetsOf("Held").size(), 0u);
  // Neither the held save nor the one behind it got as far as the server.
  EXPECT_EQ(server.requestCount("/clip.mp4"), 0);
}

// Freeing the host inside one of its callbacks would end the thread the callback runs on: it is
// refused with a line that says why (through on_log, or on standard error inside on_log), and the
// host goes on answering until it is freed outside a callback.
TEST_F(CApiTest, FreeInsideACallbackIsRefusedAndTheHostGoesOn) {
  struct Freeing {
    std::string in;  // the callback that frees
    Inbox* inbox = nullptr;
    // Atomic because the test thread stores the pointer while callbacks read it on the host's
    // thread.
    std::atomic<NuvrelHost*> host{nullptr};
    std::atomic<int> tries{0};
    std::mutex mutex;
    std::vector<std::string> logs;

    // fetch_add returns the old value, so the first call alone tries to free and later ones just
    // count. No lock is held here: the refusal may be logged at once through onLog, which takes
    // the mutex on the same thread.
    void freeOnce() {
      if (tries.fetch_add(1) == 0) nuvrel_host_free(host.load());
    }
    static void onMessage(const char* text, size_t length, void* data) {
      auto* self = static_cast<Freeing*>(data);
      if (self->in == "on_message") self->freeOnce();
      // Passed on after the attempt, so the answers the test waits for also show that the host
      // still delivers messages.
      Inbox::onMessage(text, length, self->inbox);
    }
    static void onLog(const char* line, size_t length, void* data) {
      auto* self = static_cast<Freeing*>(data);
      if (self->in == "on_log") self->freeOnce();
      std::lock_guard<std::mutex> lock(self->mutex);
      self->logs.emplace_back(line, length);
    }
    static void onPermission(NuvrelPermissionRequest* request, const char*, void* data) {
      auto* self = static_cast<Freeing*>(data);
      if (self->in == "on_permission") self->freeOnce();
      nuvrel_permission_request_answer(request, 1);
    }
  };
  for (const char* callback : {"on_message", "on_log", "on_permission"}) {
    SCOPED_TRACE(callback);
    Inbox calls;
    Freeing freeing;
    freeing.in = callback;
    freeing.inbox = &calls;
    // Changed before options() takes its c_str(). A library of its own for each round also means
    // the "ask" round really asks.
    libraryDir = (folder.path() / (std::string("library-") + callback)).string();  // nothing answered before
    // The permission callback runs just when access is "ask"; the other rounds need no question.
    NuvrelHostOptions given = options(freeing.in == "on_permission" ? "ask" : "authorized");
    given.on_log = Freeing::onLog;
    given.log_user_data = &freeing;
    given.on_permission = Freeing::onPermission;
    given.permission_user_data = &freeing;
    char* error = nullptr;
    freeing.host = nuvrel_host_new(&given, Freeing::onMessage, &freeing, &error);
    ASSERT_NE(freeing.host.load(), nullptr) << error;

    ::testing::internal::CaptureStderr();
    const std::string album = std::string("Freed ") + callback;
    post(freeing.host.load(), saveCall("save", server.url("/clip.mp4"), album, "clip.mp4"));
    JSON started = calls.answerTo("save");
    ASSERT_EQ(started.value("type", ""), "resolve") << started;
    JSON done = calls.completionOf(started["data"].value("id", 0LL));
    EXPECT_EQ(done["data"].value("status", ""), "STATUS_SUCCESSFUL") << done;
    post(freeing.host.load(), plainCall("after", "getActiveDownloads"));
    EXPECT_EQ(calls.answerTo("after").value("type", ""), "resolve");
    const std::string errorOutput = ::testing::internal::GetCapturedStderr();
    // Proves that the callback under test ran and tried; otherwise the checks below would mean
    // little.
    EXPECT_GE(freeing.tries.load(), 1);

    const std::string said = "nuvrel_host_free was called inside the host's " + freeing.in + " callback";
    std::string told;
    {
      std::lock_guard<std::mutex> lock(freeing.mutex);
      for (const auto& line : freeing.logs) {
        if (line.find("nuvrel_host_free") != std::string::npos) told += line + "\n";
      }
    }
    // Said once, where the app reads it: on_log, unless it is the callback that freed.
    const std::string& where = freeing.in == "on_log" ? errorOutput : told;
    EXPECT_NE(where.find(said), std::string::npos) << where;
    EXPECT_NE(where.find("the host stays alive"), std::string::npos) << where;
    if (freeing.in == "on_log") {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_EQ(errorOutput.find("nuvrel_host_free"), std::string::npos) << errorOutput;
    }
    nuvrel_host_free(freeing.host.load());  // outside a callback: it goes
    // The download that was running when the free was refused still ended up in its album, once.
    EXPECT_EQ(assetsOf(album).size(), 1u);
  }
}

// Ten saves and a listing posted by one thread while the first save's permission question is
// open, answered only after a while: the calls are handled, answered and given ids in the order
// they were posted, and the listing, posted last, sees every download.
TEST_F(CApiTest, CallsOfOneThreadKeepTheirPostingOrderAcrossALatePermissionAnswer) {
  // Keeps the first question open until the test answers it by hand.
  inbox.holdPermission = true;
  NuvrelHostOptions given = askingOptions();
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  std::vector<std::string> posted;
  for (int i = 0; i < 10; ++i) {
    posted.push_back("o" + std::to_string(i));
    post(host, saveCall(posted.back(), server.url("/clip.mp4"), "Ordered", posted.back() + ".mp4"));
  }
  posted.push_back("list");
  post(host, plainCall("list", "getActiveDownloads"));
  NuvrelPermissionRequest* request = nullptr;
  {
    std::unique_lock<std::mutex> lock(inbox.mutex);
    ASSERT_TRUE(inbox.changed.wait_for(lock, kFailSafe, [&] { return !inbox.requests.empty(); }));
    request = inbox.requests.front();
  }
  // Leaves time for a later call to overtake the first if the host allowed it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  nuvrel_permission_request_answer(request, 1);
  for (const auto& callId : posted) inbox.answerTo(callId);
  JSON listed = inbox.answerTo("list");

  std::vector<std::string> answered;
  std::map<std::string, int64_t> idOf;
  for (const auto& m : inbox.snapshot()) {
    const std::string type = m.value("type", "");
    if (type != "resolve" && type != "reject") continue;
    // Messages stand in the order they were told, so this list is the order of the answers.
    answered.push_back(m.value("callId", ""));
    EXPECT_EQ(type, "resolve") << m;
    if (answered.back() != "list") idOf[answered.back()] = m["data"].value("id", 0LL);
  }
  EXPECT_EQ(answered, posted);
  std::vector<int64_t> ids;
  // Stops one short of the end, because the last entry is the listing, which has no id.
  for (size_t i = 0; i + 1 < posted.size(); ++i) ids.push_back(idOf[posted[i]]);
  // Together these demand strictly rising ids: 5, 5, 6 counts as sorted, but adjacent_find sees
  // the repeated 5.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end())
      << "ids in posting order: " << ::testing::PrintToString(ids);
  size_t listedIds = 0;
  for (int64_t id : ids) listedIds += listed["data"].contains(std::to_string(id)) ? 1 : 0;
  EXPECT_EQ(listedIds, ids.size()) << listed;
  std::lock_guard<std::mutex> lock(inbox.mutex);
  // Ten saves waited on one question, and the answer served them all.
  EXPECT_EQ(inbox.permissionAsks.size(), 1u);
}

// The first call of a page, recoverDownloads with nothing in the journal, asks nothing: the
// question belongs to the first save.
TEST_F(CApiTest, RecoverDownloadsWithNothingToTakeBackAsksNothing) {
  NuvrelHostOptions given = askingOptions();
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  post(host, plainCall("take", "recoverDownloads"));
  JSON taken = inbox.answerTo("take");
  EXPECT_EQ(taken.value("type", ""), "resolve") << taken;
  EXPECT_EQ(taken["data"], JSON::object()) << taken;
  {
    // The block lets go of the mutex before answerTo below, which locks it as well.
    std::lock_guard<std::mutex> lock(inbox.mutex);
    EXPECT_TRUE(inbox.permissionAsks.empty());
  }
  post(host, saveCall("save", server.url("/clip.mp4"), "Asked", "asked.mp4"));
  EXPECT_EQ(inbox.answerTo("save").value("type", ""), "resolve");
  std::lock_guard<std::mutex> lock(inbox.mutex);
  EXPECT_EQ(inbox.permissionAsks.size(), 1u);
}

// What on_downloads_under_way told: each number, with how many messages had come before it.
struct UnderWayCalls {
  Inbox* inbox;
  std::vector<std::pair<size_t, size_t>> calls;  // guarded by inbox->mutex

  // Uses the inbox's mutex and not one of its own, so each number is paired with an exact count of
  // the messages before it, and waiters on the inbox's condition wake up too.
  static void told(size_t underWay, void* data) {
    auto* self = static_cast<UnderWayCalls*>(data);
    std::lock_guard<std::mutex> lock(self->inbox->mutex);
    self->calls.emplace_back(underWay, self->inbox->messages.size());
    self->inbox->changed.notify_all();
  }

  std::vector<std::pair<size_t, size_t>> snapshot() {
    std::lock_guard<std::mutex> lock(inbox->mutex);
    return calls;
  }

  // Waits until the last number told is `number`.
  bool waitForLast(size_t number) {
    std::unique_lock<std::mutex> lock(inbox->mutex);
    // Looks at the last number, not for any match, and gives false when the fail-safe time runs
    // out. No number told yet does not count as 0.
    return inbox->changed.wait_for(lock, kFailSafe, [&] { return !calls.empty() && calls.back().first == number; });
  }
};

// Where the first message that matches came, among the messages told; -1 for none.
long indexOf(const std::vector<JSON>& messages, const std::function<bool(const JSON&)>& match) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (match(messages[i])) return static_cast<long>(i);
  }
  return -1;
}

TEST_F(CApiTest, TellsWhenTheFirstDownloadStartsAndWhenTheLastHasEndedAndBeenSaved) {
  server.serveStatus("/missing.mp4", 404);
  UnderWayCalls underWay{&inbox, {}};
  NuvrelHostOptions given = options();
  given.on_downloads_under_way = UnderWayCalls::told;
  given.downloads_user_data = &underWay;
  HostHandle host = make(given);
  ASSERT_NE(host, nullptr);
  // Two saves and a failure, posted together: the number stays above 0 until all three have
  // ended, the videos saved, and falls to 0 once, after the last "downloadComplete".
  post(host, saveCall("a", server.url("/clip.mp4"), "Under way", "a.mp4"));
  post(host, saveCall("b", server.url("/clip.mp4"), "Under way", "b.mp4"));
  post(host, saveCall("c", server.url("/missing.mp4"), "Under way", "c.mp4"));
  ASSERT_TRUE(underWay.waitForLast(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more is told
  auto calls = underWay.snapshot();
  auto messages = inbox.snapshot();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_GT(calls.front().first, 0u);
  const long firstAnswer = indexOf(messages, [](const JSON& m) { return m.value("callId", "") == "a"; });
  // The count is the number of messages before the call. If the answer stands at index 0, the
  // count has to be at least 1: a script hears of its download before the app hears that one is
  // under way.
  EXPECT_GT(static_cast<long>(calls.front().second), firstAnswer);
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_GT(calls[i].first, 0u) << "told 0 before the end";
  EXPECT_EQ(calls.back().first, 0u);
  size_t ends = 0;
  // Goes through just the messages that came before the final 0, so an end reported after it would
  // be missing from the sum.
  for (size_t i = 0; i < calls.back().second; ++i) ends += messages[i].value("event", "") == "downloadComplete";
  EXPECT_EQ(ends, 3u) << "0 came before every download had ended";
  // The download that met status 404 counts as ended but leaves no video.
  EXPECT_EQ(assetsOf("Under way").size(), 2u);

  // A cancel ends a download too: 0 follows the cancel's answer.
  post(host, saveCall("slow", server.url("/slow.mp4"), "Slow", "slow.mp4"));
  JSON started = inbox.answerTo("slow");
  ASSERT_EQ(started.value("type", ""), "resolve") << started;
  // Needed before the cancel: the last number is still the 0 of the first part, so the later wait
  // for 0 would otherwise be over at once.
  ASSERT_TRUE(underWay.waitForLast(1));
  post(host, JSON{{"type", "call"},
                  {"callId", "stop"},
                  {"plugin", "Nuvrel"},
                  {"method", "cancel"},
                  {"options", {{"id", started["data"].value("id", 0LL)}}}}
                 .dump());
  ASSERT_TRUE(underWay.waitForLast(0));
  calls = underWay.snapshot();
  messages = inbox.snapshot();
  const long cancelled = indexOf(messages, [](const JSON& m) { return m.value("callId", "") == "stop"; });
  EXPECT_GT(static_cast<long>(calls.back().second), cancelled);
}

// The header's macros, the library's text and the soname's major are one version.
TEST(CApiVersionTest, TheMacrosAndTheLibraryTellOneVersion) {
  EXPECT_EQ(std::string(nuvrel_version()), std::to_string(NUVREL_VERSION_MAJOR) + "." +
                                               std::to_string(NUVREL_VERSION_MINOR) + "." +
                                               std::to_string(NUVREL_VERSION_PATCH));
  // Compares the two pointers, not the texts, so both calls must return the same address.
  EXPECT_EQ(nuvrel_version(), nuvrel_version());  // one static text, never freed
  struct Case {
    int major, minor, patch;
    bool atLeast;
  };
  const int M = NUVREL_VERSION_MAJOR, m = NUVREL_VERSION_MINOR, p = NUVREL_VERSION_PATCH;
  // The parts are compared from the left. If the header were 1.4.2, then 1.4.3, 1.5.0 and 2.0.0
  // would be too new, while 0.13.11 would pass, because its smaller major decides before the
  // larger minor and patch are looked at.
  const std::vector<Case> cases = {
      {M, m, p, true},          {M, m, p + 1, false}, {M, m + 1, 0, false}, {M + 1, 0, 0, false},
      {M - 1, m + 9, p + 9, true}, {M, m, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(NUVREL_CHECK_VERSION(c.major, c.minor, c.patch)), c.atLeast)
        << c.major << "." << c.minor << "." << c.patch;
  }
  // Keeps the macro usable in constant expressions, where callers choose code at compile time.
  static_assert(NUVREL_CHECK_VERSION(1, 0, 0));
  // Null is accepted and does nothing here, so callers can clean up without checking first.
  nuvrel_free_string(nullptr);
  nuvrel_host_free(nullptr);
  nuvrel_host_post(nullptr, "x", 1);
}

}  // namespace
}  // namespace nuvrel
