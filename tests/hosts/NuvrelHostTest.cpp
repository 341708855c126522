// SPDX-License-Identifier: MIT
// End-to-end tests of nuvrel-host: the host runs as a process of its own and is spoken to over
// pipes, downloading from a loopback server into a temporary data folder and library.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/HostTestSupport.h"
#include "sdk/runtime/HostPlatform.h"
#include "apps/host/NuvrelHost.h"
#include "hosts/PseudoTerminal.h"
#include "platform/media/ThumbnailCache.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

// The answer to a call is a resolve or a reject that carries its callId. The type is tested first,
// and value() gives "" for a reject without a callId, so such a message matches no non-empty id
// instead of throwing. The type itself is read with operator[] on a const object, so the message
// must have one.
bool isAnswerTo(const JSON& message, const std::string& callId) {
  return (message["type"] == "resolve" || message["type"] == "reject") && message.value("callId", "") == callId;
}

bool isCompletionOf(const JSON& message, int64_t id) {
  // The order of the tests matters: operator[] on a const JSON object needs the key to be there,
  // so "event" is read after the type is known to be an event, and "data" once the event is known
  // to be a downloadComplete.
  return message["type"] == "event" && message["event"] == "downloadComplete" && message["data"]["id"] == id;
}

// Comparing the whole set of keys makes a field too many fail a test just as a missing one does.
std::set<std::string> keysOf(const JSON& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// The media libraries and libcurl as mapped into process `pid`, by file name.
std::set<std::string> librariesMapped(pid_t pid) {
  // The process must still be running when this is called: for one that is gone the stream does
  // not open, the loop reads nothing, and the result is the same empty set as for a process that
  // maps none of the libraries.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* name : {"libavformat.so", "libavcodec.so", "libavutil.so", "libswscale.so", "libcurl.so"}) {
      // A substring is enough, so a name with a version behind it, such as libcurl.so.4, counts as
      // libcurl.so. A library takes several lines of the map, one for each mapped segment, and the
      // set folds them into one entry.
      if (line.find(name) != std::string::npos) found.insert(name);
    }
  }
  return found;
}

// Whether process `pid` has a thread named `name`.
bool hasThreadNamed(pid_t pid, const std::string& name) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // With the error_code a task folder that cannot be opened gives an empty range rather than an
  // exception, so a process that has ended simply has no such thread.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    // Linux keeps at most 15 characters of a thread name, and the comparison is exact, so a longer
    // name could not match here. "nuvrel-transfer" has exactly 15.
    if (comm == name) return true;
  }
  return false;
}

// Sets an environment variable of this process (and so of the programs it starts) for a scope.
class ScopedEnvironmentVariable {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be good once the variable changes. Declare the object before starting the host: a
  // child process gets its environment when it starts.
  ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // A variable that was set to an empty string goes back to that, and one that was not set is
  // removed again, which programs can tell apart.
  ~ScopedEnvironmentVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time when it goes, perhaps over a newer value.
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  // Empty when the variable was not set before.
  std::optional<std::string> old_;
};

class NuvrelHostTest : public ::testing::Test, public HostFixture {
 protected:
  // Sends a saveVideo call and waits for its answer, be it a resolve or a reject. A resolve tells
  // that the download was started, not that it ended: for that, wait for the downloadComplete
  // event with the id from the answer's data. Use a new callId for each call of a session, since
  // the answer is found by it.
  JSON save(HostSession& host, const std::string& callId, const std::string& url, const std::string& album,
            const std::string& filename) {
    host.send(callMessage(callId, "saveVideo", {{"url", url}, {"album", album}, {"filename", filename}}));
    return host.waitForAnswer(callId);
  }
};

TEST_F(NuvrelHostTest, SavesAVideoIntoItsAlbumAndReportsEveryStep) {
  // The response is held back until release() is called, so the download cannot end before its
  // progress has been looked at.
  auto release = serveHeld("/clip.mp4", TestVideos::video());
  server.serveStatus("/missing.mp4", 404, "no such video");
  auto host = startHost();

  JSON answer = save(*host, "c1", server.url("/clip.mp4"), "Holiday", "clip.mp4");
  ASSERT_EQ(answer["type"], "resolve") << answer.dump();
  const JSON& started = answer["data"];
  EXPECT_EQ(keysOf(started), (std::set<std::string>{"status", "reason", "filename", "id"}));
  EXPECT_EQ(started["status"], "STATUS_RUNNING");
  EXPECT_EQ(started["reason"], "NONE");
  EXPECT_EQ(started["filename"], "clip.mp4");
  ASSERT_TRUE(started["id"].is_number_integer());
  const int64_t id = started["id"];

  // Progress data is an object keyed by download id, and JSON keys are strings, so the id 3 is
  // looked up as "3", while the entry's own "id" field stays a number.
  JSON progress = host->waitForEvent("downloadProgress", [&](const JSON& data) { return data.contains(std::to_string(id)); });
  const JSON& entry = progress["data"][std::to_string(id)];
  EXPECT_EQ(keysOf(entry), (std::set<std::string>{"id", "status", "reason", "filename", "bytesDownloaded", "totalBytes"}));
  EXPECT_EQ(entry["id"], id);
  // Releasing any earlier could let the download finish without the progress event awaited above.
  release();

  JSON done = host->waitFor([&](const JSON& m) { return isCompletionOf(m, id); }, "the end of the download");
  EXPECT_EQ(done["plugin"], "Nuvrel");
  EXPECT_EQ(done["data"], (JSON{{"status", "STATUS_SUCCESSFUL"}, {"reason", "NONE"}, {"filename", "clip.mp4"}, {"id", id}}));

  // A failing download of the same host: its end names the status.
  JSON failing = save(*host, "c2", server.url("/missing.mp4"), "Holiday", "missing.mp4");
  // The call resolves although the server will answer 404: the status is known once the transfer
  // runs, so the failure arrives as the completion event and not as a reject.
  ASSERT_EQ(failing["type"], "resolve") << failing.dump();
  const int64_t failingId = failing["data"]["id"];
  EXPECT_NE(failingId, id);
  JSON failed = host->waitFor([&](const JSON& m) { return isCompletionOf(m, failingId); }, "the failed download");
  EXPECT_EQ(failed["data"]["status"], "STATUS_FAILED");
  // rfind with position 0 can match at the very start only, so this tests a prefix and leaves the
  // rest of the reason open.
  EXPECT_EQ(failed["data"]["reason"].get<std::string>().rfind("ERROR: HTTP 404", 0), 0u) << failed.dump();
  EXPECT_FALSE(failed["data"].contains("filename"));

  host->closeInput();
  // Closing the input lets the host finish, and its output is read to the end before wait(): a
  // host blocked on a full pipe would not exit.
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  // Log lines go to standard error, never among the messages.
  EXPECT_NE(host->process().errorOutput().find("Remove finished download"), std::string::npos);

  auto assets = assetsInAlbum("Holiday");
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].originalFileName, "clip.mp4");
  std::string streams;
  // ffprobe prints the kind of each stream on a line of its own, so exit status 0 together with
  // "video" in the output shows that the stored file is a readable video and not just a file of
  // the right name.
  ASSERT_EQ(TestVideos::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                             assets[0].path},
                            &streams),
            0);
  EXPECT_NE(streams.find("video"), std::string::npos);
  // Neither the finished nor the failed download leaves a file behind in the documents folder.
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
}

TEST_F(NuvrelHostTest, RejectsCallsItCannotCarryOut) {
  const std::string url = server.url("/clip.mp4");
  struct Case {
    std::string method;
    JSON options;
    std::string code;
    std::string message;
  };
  // A value of the wrong type is refused like a missing one: a url of 5 or a null filename gives
  // the "Must provide" message. An empty filename is a string, though, so it gets as far as the
  // check of names and gives "Invalid file name". For cancel the id has to be a whole number, so
  // both "7" and 1.5 are refused.
  const std::vector<Case> cases = {
      {"saveVideo", JSON::object(), "INVALID_ARGUMENT", "Must provide the data path"},
      {"saveVideo", {{"album", "A"}, {"filename", "f.mp4"}}, "INVALID_ARGUMENT", "Must provide the data path"},
      {"saveVideo", {{"url", 5}, {"album", "A"}, {"filename", "f.mp4"}},
       "INVALID_ARGUMENT", "Must provide the data path"},
      {"saveVideo", {{"url", url}, {"filename", "f.mp4"}}, "INVALID_ARGUMENT", "Must provide the album"},
      {"saveVideo", {{"url", url}, {"album", JSON::array()}, {"filename", "f.mp4"}},
       "INVALID_ARGUMENT", "Must provide the album"},
      {"saveVideo", {{"url", url}, {"album", "A"}}, "INVALID_ARGUMENT", "Must provide filename"},
      {"saveVideo", {{"url", url}, {"album", "A"}, {"filename", nullptr}}, "INVALID_ARGUMENT", "Must provide filename"},
      {"saveVideo", {{"url", "ftp://127.0.0.1/f.mp4"}, {"album", "A"}, {"filename", "f.mp4"}},
       "INVALID_URL", "Invalid download URL."},
      {"saveVideo", {{"url", "not a url"}, {"album", "A"}, {"filename", "f.mp4"}},
       "INVALID_URL", "Invalid download URL."},
      {"saveVideo", {{"url", url}, {"album", "A"}, {"filename", "../x.mp4"}}, "INVALID_ARGUMENT", "Invalid file name"},
      {"saveVideo", {{"url", url}, {"album", "A"}, {"filename", "sub/x.mp4"}}, "INVALID_ARGUMENT", "Invalid file name"},
      {"saveVideo", {{"url", url}, {"album", "A"}, {"filename", ".."}}, "INVALID_ARGUMENT", "Invalid file name"},
      {"saveVideo", {{"url", url}, {"album", "A"}, {"filename", ""}}, "INVALID_ARGUMENT", "Invalid file name"},
      {"cancel", JSON::object(), "INVALID_ARGUMENT", "No such download"},
      {"cancel", {{"id", "7"}}, "INVALID_ARGUMENT", "No such download"},
      {"cancel", {{"id", 1.5}}, "INVALID_ARGUMENT", "No such download"},
  };
  auto host = startHost();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string callId = "r" + std::to_string(i);
    host->send(callMessage(callId, cases[i].method, cases[i].options));
    JSON answer = host->waitForAnswer(callId);
    // The whole message is compared, so a reject with an extra field would fail too.
    EXPECT_EQ(answer,
              (JSON{{"type", "reject"}, {"callId", callId}, {"code", cases[i].code}, {"message", cases[i].message}}))
        << cases[i].method << " " << cases[i].options.dump();
  }

  // The calls that cannot be refused.
  host->send(callMessage("ok1", "cancel", {{"id", 7}}));
  // No download 7 was ever started, yet the call resolves and repeats the id: cancelling an
  // unknown download is not an error as long as the id is a whole number.
  EXPECT_EQ(host->waitForAnswer("ok1"), (JSON{{"type", "resolve"}, {"callId", "ok1"}, {"data", {{"id", 7}}}}));
  host->send(callMessage("ok2", "cancelAllDownloads"));
  // This answer has no "data" key at all, whereas getActiveDownloads below answers with an empty
  // object when nothing runs.
  EXPECT_EQ(host->waitForAnswer("ok2"), (JSON{{"type", "resolve"}, {"callId", "ok2"}}));
  host->send(callMessage("ok3", "getActiveDownloads"));
  EXPECT_EQ(host->waitForAnswer("ok3"), (JSON{{"type", "resolve"}, {"callId", "ok3"}, {"data", JSON::object()}}));

  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  // Nothing was written for the refused names, inside the data folder or beside it.
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  // These are two places where "../x.mp4" could have landed, depending on the folder it was taken
  // from.
  EXPECT_FALSE(std::filesystem::exists(dataDir() / "x.mp4"));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "x.mp4"));
  EXPECT_EQ(root.entries(), (std::vector<std::string>{"data", "library"}));
}

// The parameter is the photos access setting the host is started with. WithParamInterface is used
// rather than TestWithParam because ::testing::Test already comes in through NuvrelHostTest, and a
// second copy of it would make the class ambiguous.
class PhotosAccessTest : public NuvrelHostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PhotosAccessTest, AnythingButAuthorizedRefusesTheSave) {
  auto host = startHost(GetParam());
  // The server has been given nothing to serve at this address, so the test rests on the call
  // being refused before any transfer.
  JSON answer = save(*host, "p1", server.url("/clip.mp4"), "A", "clip.mp4");
  EXPECT_EQ(answer, (JSON{{"type", "reject"},
                          {"callId", "p1"},
                          {"code", "PERMISSION_DENIED"},
                          {"message", "Access to photos not allowed by user"}}));
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
}

// `ask` without a terminal (the host runs in a session of its own) answers denied.
INSTANTIATE_TEST_SUITE_P(Refusals, PhotosAccessTest, ::testing::Values("denied", "restricted", "limited", "ask"));

TEST_F(NuvrelHostTest, AskWithNobodyToAskStoresNothingAndAsksAtTheNextRunWithATerminal) {
  server.serveFile("/clip.mp4", TestVideos::video());
  // Runs the command anew at each call, so it shows what is stored at that moment and not what a
  // running host believes.
  auto permission = [&] { return runCommand({"permission", HostPlatform::kDefaultBundleId}).output; };
  const std::string app = HostPlatform::kDefaultBundleId;

  // No controlling terminal: this request is refused, and the app is asked again next time.
  {
    // The scope ends this host before the second one starts.
    auto host = startHost("ask");
    JSON answer = save(*host, "p1", server.url("/clip.mp4"), "A", "clip.mp4");
    EXPECT_EQ(answer.value("message", ""), "Access to photos not allowed by user");
    host->closeInput();
    host->readToEnd();
    EXPECT_EQ(host->process().wait(), 0);
  }
  // The refusal was for that one request. Had it been stored as denied, the second host would not
  // ask at all.
  ASSERT_EQ(permission(), app + ": not-determined\n");

  // A person at the terminal is asked, and their answer is stored.
  PseudoTerminal terminal;
  auto host = startHost("ask", terminal.devicePath());
  // save() cannot be used here: it would wait for the answer, which comes after the question at
  // the terminal has been replied to, and the reply is typed further down.
  host->send(callMessage("p2", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "A"}, {"filename", "clip.mp4"}}));
  // The text read up to the prompt must name the app, so that the person knows who is asking.
  EXPECT_NE(terminal.readUntil("Allow? [y/N] ", std::chrono::seconds(30)).find(app), std::string::npos);
  terminal.type("y\n");
  JSON answer = host->waitForAnswer("p2");
  ASSERT_EQ(answer["type"], "resolve") << answer.dump();
  JSON end = host->waitForEvent("downloadComplete", [](const JSON&) { return true; });
  EXPECT_EQ(end["data"]["status"], "STATUS_SUCCESSFUL") << end.dump();
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  EXPECT_EQ(permission(), app + ": authorized\n");
  EXPECT_EQ(assetsInAlbum("A").size(), 1u);
}

TEST_F(NuvrelHostTest, AnswersEveryMalformedLineAndGoesOn) {
  struct Case {
    std::string line;
    std::string type;    // of the one answer
    std::string callId;  // of a reject
    // The default holds for the error rows as well as for the rejects, so a row gives a code only
    // where it differs.
    std::string code = "INVALID_MESSAGE";
  };
  // So many open brackets would exhaust the stack of a parser that calls itself for each level.
  // The host has to turn the line down and stay alive.
  const std::string deepArray(200000, '[');
  // This one is well-formed JSON, just nested 5000 deep inside the options. Its answer is a reject
  // for m7 and not a bare error, so the callId must be found although the line is refused.
  std::string deepOptions = R"({"type":"call","callId":"m7","plugin":"Nuvrel","method":"cancel","options":{"a":)" +
                            std::string(5000, '[') + std::string(5000, ']') + "}}";
  // What decides between the two types is whether a callId can be had from the line. Text that
  // does not parse, or a callId that is missing, empty, a number or invalid UTF-8, gives an error;
  // with a usable callId the same kind of trouble gives a reject, as for m8, whose 1e400 is too
  // large for a double, and m9, which holds half a surrogate pair. The last row is one byte over
  // the line limit.
  const std::vector<Case> cases = {
      {"this is not JSON", "error", ""},
      {R"({"type":"call","callId":"x")", "error", ""},
      {"[1,2,3]", "error", ""},
      {R"("a string")", "error", ""},
      {"{}", "error", ""},
      {R"({"type":"call","plugin":"Nuvrel","method":"getActiveDownloads"})", "error", ""},
      {R"({"type":"call","callId":"","plugin":"Nuvrel","method":"getActiveDownloads"})", "error", ""},
      {R"({"type":"call","callId":7,"plugin":"Nuvrel","method":"getActiveDownloads"})", "error", ""},
      {"{\"type\":\"call\",\"callId\":\"\xff\xfe\",\"plugin\":\"Nuvrel\"}", "error", ""},
      {deepArray, "error", ""},
      {R"({"type":"hello","callId":"m1"})", "reject", "m1"},
      {R"({"type":"call","callId":"m2","plugin":"Elsewhere","method":"saveVideo"})", "reject", "m2", "NOT_FOUND"},
      {R"({"type":"call","callId":"m3","plugin":"Nuvrel","method":"fly"})", "reject", "m3", "NOT_FOUND"},
      {R"({"type":"call","callId":"m4","plugin":"Nuvrel"})", "reject", "m4"},
      {R"({"type":"call","callId":"m5","plugin":"Nuvrel","method":"cancel","options":[1]})",
       "reject", "m5", "INVALID_ARGUMENT"},
      {R"({"type":"call","callId":"m6","plugin":"Nuvrel","method":"cancel","options":"id=1"})",
       "reject", "m6", "INVALID_ARGUMENT"},
      {deepOptions, "reject", "m7"},
      {R"({"type":"call","callId":"m8","plugin":"Nuvrel","method":"cancel","options":{"id":1e400}})", "reject", "m8"},
      {R"({"type":"call","callId":"m9","plugin":"Nuvrel","method":"saveVideo","options":{"album":"\udc00"}})", "reject",
       "m9"},
      {std::string(NuvrelHost::kDefaultMaxLineBytes + 1, 'x'), "error", ""},
  };
  auto host = startHost();
  host->sendLine("");  // blank lines are skipped without an answer
  for (const auto& testCase : cases) {
    host->sendLine(testCase.line);
    // next() takes whatever message comes first, which holds the host to one answer a line. A
    // stray extra answer would shift all later ones, and the callIds from m1 on would no longer
    // match.
    JSON answer = host->next();
    EXPECT_EQ(answer["type"], testCase.type) << testCase.line.substr(0, 120) << " -> " << answer.dump();
    if (testCase.type == "reject") {
      EXPECT_EQ(answer["callId"], testCase.callId);
    }
    EXPECT_TRUE(answer["message"].is_string() && !answer["message"].get<std::string>().empty());
    EXPECT_EQ(answer.value("code", ""), testCase.code) << testCase.line.substr(0, 120);
  }
  // Still answering calls.
  host->send(callMessage("after", "getActiveDownloads"));
  EXPECT_EQ(host->next(), (JSON{{"type", "resolve"}, {"callId", "after"}, {"data", JSON::object()}}));
  host->closeInput();
  EXPECT_TRUE(host->readToEnd().empty());
  EXPECT_EQ(host->process().wait(), 0);
}

TEST_F(NuvrelHostTest, CancelEndsARunningDownloadAndNoCompletionFollows) {
  // 256 MiB in pieces of 16 KiB are 16384 pieces; at 20 ms each they take over five minutes, so
  // the download is certain to be running still when it is cancelled.
  server.serveSlow("/slow.bin", 256 * 1024 * 1024, 16 * 1024, std::chrono::milliseconds(20));
  server.serveSlow("/slow2.bin", 256 * 1024 * 1024, 16 * 1024, std::chrono::milliseconds(20));
  auto host = startHost();

  const int64_t id = save(*host, "s1", server.url("/slow.bin"), "A", "slow.bin")["data"]["id"];
  // Waits until bytes have arrived, so that the cancel hits a transfer under way and not one still
  // waiting to start.
  host->waitForEvent("downloadProgress", [&](const JSON& data) {
    return data.contains(std::to_string(id)) && data[std::to_string(id)]["bytesDownloaded"] > 0;
  });
  host->send(callMessage("c1", "cancel", {{"id", id}}));
  EXPECT_EQ(host->waitForAnswer("c1"), (JSON{{"type", "resolve"}, {"callId", "c1"}, {"data", {{"id", id}}}}));

  // A second download, then all of them at once.
  const int64_t second = save(*host, "s2", server.url("/slow2.bin"), "A", "slow2.bin")["data"]["id"];
  // The same address as the first download but another file name: what was cancelled before does
  // not stand in the way of a new download.
  const int64_t third = save(*host, "s3", server.url("/slow.bin"), "A", "slow3.bin")["data"]["id"];
  host->send(callMessage("c2", "cancelAllDownloads"));
  EXPECT_EQ(host->waitForAnswer("c2"), (JSON{{"type", "resolve"}, {"callId", "c2"}}));
  host->send(callMessage("g1", "getActiveDownloads"));
  EXPECT_EQ(host->waitForAnswer("g1")["data"], JSON::object());

  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  // Checked after the output was read to its end, so a completion sent late, even while the host
  // was shutting down, would be found as well.
  for (const auto& message : host->received) {
    for (int64_t cancelled : {id, second, third}) EXPECT_FALSE(isCompletionOf(message, cancelled)) << message.dump();
  }
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  EXPECT_TRUE(assetsInAlbum("A").empty());
}

TEST_F(NuvrelHostTest, EndOfInputLetsTheStartedDownloadFinishFirst) {
  serveSlowly("/clip.mp4", TestVideos::video());
  auto host = startHost();
  // The input ends right after the call, before the answer.
  host->send(callMessage("e1", "saveVideo", {{"url", server.url("/clip.mp4")}, {"album", "Late"}, {"filename", "clip.mp4"}}));
  host->closeInput();

  // Both the answer and the completion are looked for in what comes after the input was closed.
  // save() would have waited for the answer first and so missed the case under test.
  auto messages = host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  auto answer = std::find_if(messages.begin(), messages.end(), [](const JSON& m) { return isAnswerTo(m, "e1"); });
  ASSERT_NE(answer, messages.end());
  ASSERT_EQ((*answer)["type"], "resolve");
  // The id is in the answer alone, so the answer has to be found before the completion can be
  // matched.
  const int64_t id = (*answer)["data"]["id"];
  auto done = std::find_if(messages.begin(), messages.end(), [&](const JSON& m) { return isCompletionOf(m, id); });
  ASSERT_NE(done, messages.end()) << "the host ended before the download";
  EXPECT_EQ((*done)["data"]["status"], "STATUS_SUCCESSFUL");
  EXPECT_EQ(assetsInAlbum("Late").size(), 1u);
}

TEST_F(NuvrelHostTest, RefusesToStartWithSettingsItCannotUse) {
  // A plain file where a folder is needed. It also makes "below" impossible to create, since its
  // parent is not a folder.
  const auto aFile = root.path() / "a-file";
  { std::ofstream(aFile) << "not a folder"; }
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;
  };
  // Status 2 goes with a command line that cannot be taken, such as an unknown option or a number
  // out of range; status 1 with folders and bundle ids that prove unusable. The bytes c2 85 are
  // the UTF-8 form of the control character U+0085, so looking for bytes below 0x20 would not be
  // enough.
  const std::vector<Case> cases = {
      {{"--library", aFile.string()}, 1, "--library"},
      {{"--library", (aFile / "below").string()}, 1, "--library"},
      {{"--data-dir", aFile.string()}, 1, "--data-dir"},
      {{"--bundle-id", "org/example"}, 1, "e.g. --bundle-id org.example.app"},
      {{"--bundle-id", "org.example\napp"}, 1, "\"org.example\\napp\" holds a control character"},
      {{"--bundle-id", "org.example\tapp"}, 1, "control character: give one without, e.g. --bundle-id"},
      {{"--bundle-id", "org.example\x7f"}, 1, "control character"},
      {{"--bundle-id", "org.example\xc2\x85"}, 1, "control character"},
      {{"--photos-access", "sometimes"}, 2, "--photos-access"},
      {{"--retries", "many"}, 2, "--retries takes a whole number from 0 to 100"},
      {{"--retries", "101"}, 2, "not \"101\""},
      {{"--retries", "-1"}, 2, "--retries"},
      {{"--max-transfers", "0"}, 2, "--max-transfers"},
      {{"--max-transfers", "many"}, 2, "--max-transfers"},
      {{"--colour"}, 2, "unknown option --colour"},
      {{"input.jsonl"}, 2, "standard input"},
  };
  for (const auto& testCase : cases) {
    std::vector<std::string> arguments{NUVREL_HOST_PATH, "--data-dir", dataDir().string(), "--library",
                                       libraryDir().string()};
    arguments.insert(arguments.end(), testCase.arguments.begin(), testCase.arguments.end());
    // Options given twice are refused, so the fixture's own give way to the case's.
    for (const std::string option : {"--data-dir", "--library"}) {
      if (std::count(arguments.begin(), arguments.end(), option) > 1) {
        auto first = std::find(arguments.begin(), arguments.end(), option);
        // Removes the option and its value. The case's arguments were added at the end, so the
        // first match is the fixture's: for a case with --data-dir, the elements at index 1 and 2
        // go and the case's pair stays.
        arguments.erase(first, first + 2);
      }
    }
    auto outcome = ChildProcess::run(arguments, {}, logs.path() / "refused.err");
    EXPECT_EQ(outcome.status, testCase.status) << testCase.arguments[0];
    // The complaint goes to standard error; standard output is kept for messages, so it stays
    // empty even when the host does not start.
    EXPECT_EQ(outcome.output, "");
    EXPECT_NE(outcome.errorOutput.find(testCase.said), std::string::npos) << outcome.errorOutput;
  }
}

TEST_F(NuvrelHostTest, TakesTheNumberOfRetries) {
  for (const std::string retries : {"0", "7"}) {
    // With no input the host ends by itself, so status 0 shows that the number was accepted. How
    // often a transfer is really retried is not tested here.
    auto outcome = ChildProcess::run({NUVREL_HOST_PATH, "--data-dir", dataDir().string(), "--library",
                                      libraryDir().string(), "--retries", retries},
                                     {}, logs.path() / "retries.err");
    EXPECT_EQ(outcome.status, 0) << retries << ": " << outcome.errorOutput;
  }
}

// A host that only answers calls maps neither the media libraries nor libcurl, and has no
// transfer thread; the first transfer brings up libcurl and its thread. An MP4 is probed from its
// headers: the media libraries are mapped only by the first probe of a file left to them.
TEST_F(NuvrelHostTest, MapsLibcurlOnceItTransfersAndTheMediaLibrariesOnlyForAFileLeftToThem) {
  // No thumbnails here (a thumbnail cache that cannot be made), which would open the media
  // libraries for every video: this is about the save.
  std::ofstream(root.path() / "thumbnails") << "not a folder";
  // The cache home is the test's root, where "thumbnails" is now a plain file. It has to be set
  // before the host starts, which takes over the environment at that point.
  ScopedEnvironmentVariable cache("XDG_CACHE_HOME", root.path().string());
  server.serveFile("/clip.mp4", TestVideos::video());
  server.serveFile("/clip.mkv", TestVideos::video(160, 120, 2.0, "mkv"));
  auto host = startHost();
  const pid_t pid = host->process().pid();
  for (const char* method : {"getActiveDownloads", "cancelAllDownloads"}) {
    // The method name serves as the callId too, which works because each is called once.
    host->send(callMessage(method, method));
    ASSERT_EQ(host->waitForAnswer(method)["type"], "resolve") << method;
  }
  // An ended process would give an empty set as well, but the two answers just received show that
  // the host is up.
  EXPECT_EQ(librariesMapped(pid), std::set<std::string>{}) << "mapped before any transfer";
  EXPECT_FALSE(hasThreadNamed(pid, "nuvrel-transfer"));

  const int64_t first = save(*host, "s1", server.url("/clip.mp4"), "Probe", "clip.mp4")["data"]["id"];
  JSON done = host->waitFor([&](const JSON& m) { return isCompletionOf(m, first); }, "the saved MP4");
  EXPECT_EQ(done["data"]["status"], "STATUS_SUCCESSFUL") << done.dump();
  // The sets are compared whole, so this also says that saving an MP4 mapped no media library.
  EXPECT_EQ(librariesMapped(pid), std::set<std::string>{"libcurl.so"});
  EXPECT_TRUE(hasThreadNamed(pid, "nuvrel-transfer"));

  const int64_t second = save(*host, "s2", server.url("/clip.mkv"), "Probe", "clip.mkv")["data"]["id"];
  done = host->waitFor([&](const JSON& m) { return isCompletionOf(m, second); }, "the saved Matroska video");
  EXPECT_EQ(done["data"]["status"], "STATUS_SUCCESSFUL") << done.dump();
  // libswscale is not among them: probing a file does without it. The check comes before the input
  // is closed, because the map is gone once the process is.
  EXPECT_EQ(librariesMapped(pid), (std::set<std::string>{"libavformat.so", "libavcodec.so", "libavutil.so", "libcurl.so"}));
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
}

TEST_F(NuvrelHostTest, ASavedVideoGetsItsThumbnailsWhichTheCommandNames) {
  const std::filesystem::path cacheHome = root.path() / "cache";
  ScopedEnvironmentVariable cache("XDG_CACHE_HOME", cacheHome.string());
  server.serveFile("/clip.mp4", TestVideos::video(320, 240, 2.0));
  auto host = startHost();
  const int64_t id = save(*host, "s1", server.url("/clip.mp4"), "Shots", "clip.mp4")["data"]["id"];
  JSON done = host->waitFor([&](const JSON& m) { return isCompletionOf(m, id); }, "the saved video");
  ASSERT_EQ(done["data"]["status"], "STATUS_SUCCESSFUL") << done.dump();
  auto assets = assetsInAlbum("Shots");
  ASSERT_EQ(assets.size(), 1u);

  // The expected paths are worked out with the same class from the same cache folder, so this
  // tests that host and command agree on them, not how the names are formed.
  const ThumbnailCache thumbnails((cacheHome / "thumbnails").string());
  const std::string uri = ThumbnailCache::fileURI(assets[0].path);
  const std::string large = thumbnails.pathFor(uri, ThumbnailCache::Size::large);
  const std::string normal = thumbnails.pathFor(uri, ThumbnailCache::Size::normal);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The completion event may come before the pictures are written, so they are polled for. When
  // the time runs out the loop just ends, and the assertions below report the failure along with
  // the host's log.
  while (!(std::filesystem::exists(large) && std::filesystem::exists(normal)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(large)) << host->process().errorOutput();
  ASSERT_TRUE(std::filesystem::exists(normal));
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  EXPECT_EQ(host->process().errorOutput().find("No thumbnail"), std::string::npos) << host->process().errorOutput();

  auto listed = runCommand({"assets", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.errorOutput;
  JSON list = JSON::parse(listed.output);
  ASSERT_EQ(list.size(), 1u);
  // With both sizes present the command names the large one.
  EXPECT_EQ(list[0]["thumbnail"], large);
  // Without its pictures the video names none.
  std::filesystem::remove(large);
  std::filesystem::remove(normal);
  // The answer turns to null as soon as the files are gone, so the command goes by what exists and
  // not by a remembered path.
  EXPECT_TRUE(JSON::parse(runCommand({"assets", "--json"}).output)[0]["thumbnail"].is_null());
}

TEST_F(NuvrelHostTest, MaxTransfersLetsThatManyRunAtOnceAndTheRestWait) {
  // More than the default, so that the setting is seen to lift it.
  const int kAtOnce = static_cast<int>(HostPlatform::kDefaultMaxTransfers) + 8;
  std::vector<std::function<void()>> releases;
  // The <= makes one more download than may run at once: if kAtOnce were 10, /held0 to /held10
  // would be eleven, and /held10 is the one that has to wait.
  for (int i = 0; i <= kAtOnce; ++i) releases.push_back(serveHeld("/held" + std::to_string(i), TestVideos::video()));
  auto requested = [&] {
    int count = 0;
    for (int i = 0; i <= kAtOnce; ++i) count += server.requestCount("/held" + std::to_string(i));
    return count;
  };
  // The session is started by hand to pass --max-transfers, so the photos access must be given
  // here too.
  HostSession host({NUVREL_HOST_PATH, "--data-dir", dataDir().string(), "--library", libraryDir().string(),
                    "--photos-access", "authorized", "--max-transfers", std::to_string(kAtOnce)},
                   logs.path() / "most.err");
  std::vector<int64_t> ids;
  for (int i = 0; i <= kAtOnce; ++i) {
    const std::string n = std::to_string(i);
    // Each save gets its answer at once, also the last one: a download that must wait for its turn
    // is accepted and has an id like the others.
    ids.push_back(save(host, "s" + n, server.url("/held" + n), "Most", "held" + n + ".mp4")["data"]["id"]);
  }

  // Every held response stays held: the first kAtOnce are on the wire together.
  const auto deadline = std::chrono::steady_clock::now() + ChildProcess::kFailSafe;
  while (requested() < kAtOnce && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(requested(), kAtOnce);
  // The extra transfer would need a moment to reach the server, so a short wait gives it the
  // chance to show up before its count is taken to be 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.requestCount("/held" + std::to_string(kAtOnce)), 0) << "a transfer ran beyond the setting";

  // One download ending frees one place, which the waiting one can take.
  releases.front()();
  host.waitForEvent("downloadComplete", [&](const JSON& data) { return data["id"] == ids.front(); });
  // This calls the first release again, so a release has to bear being called twice.
  for (auto& release : releases) release();
  std::map<int64_t, std::string> statuses;
  // Goes through everything received so far each time, because the waits above have already taken
  // some completions off the pipe. The map is keyed by id, so reading a message again changes
  // nothing and the size counts the downloads that have ended.
  auto collect = [&] {
    for (const auto& message : host.received) {
      if (message["type"] == "event" && message["event"] == "downloadComplete") {
        statuses[message["data"]["id"].get<int64_t>()] = message["data"]["status"].get<std::string>();
      }
    }
    return statuses.size();
  };
  while (collect() < ids.size()) host.next();
  // An id without a completion would give an empty string here and fail the comparison.
  for (int64_t id : ids) EXPECT_EQ(statuses[id], "STATUS_SUCCESSFUL") << id;
  EXPECT_EQ(server.requestCount("/held" + std::to_string(kAtOnce)), 1);
  host.closeInput();
  host.readToEnd();
  EXPECT_EQ(host.process().wait(), 0);
  EXPECT_EQ(assetsInAlbum("Most").size(), ids.size());
}

// The parameter is the number of the signal sent to the host.
class HostSignalTest : public NuvrelHostTest, public ::testing::WithParamInterface<int> {};

TEST_P(HostSignalTest, EndsAtOnceWithADownloadRunning) {
  server.serveSlow("/slow.bin", 256 * 1024 * 1024, 16 * 1024, std::chrono::milliseconds(20));
  auto host = startHost();
  ASSERT_EQ(save(*host, "s1", server.url("/slow.bin"), "A", "slow.bin")["type"], "resolve");
  host->process().signal(GetParam());
  // The input is still open and the download has minutes to go, so it is the signal that ends the
  // host. The status is 128 plus its number, as shells report it: 143 for SIGTERM (15) and 130 for
  // SIGINT (2).
  EXPECT_EQ(host->process().wait(), 128 + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, HostSignalTest, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace nuvrel
