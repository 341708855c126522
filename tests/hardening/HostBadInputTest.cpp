// SPDX-License-Identifier: MIT
// Bad input through a real nuvrel-host process: file names, URLs, album titles, cancel ids and
// message shapes that a script, or a server, may send. Each gets a clear reject or a download
// that ends with a clear event; nothing is written outside the data and library folders, a decoy
// folder beside the data folder keeps every byte, and the library stays sound.

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hardening/HardeningFixture.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// What a case must end in.
enum class Outcome {
  rejected,         // the reject `refusal`
  saved,            // a resolve, then "downloadComplete" with STATUS_SUCCESSFUL
  refusedOrFailed,  // the reject `refusal`, or a resolve and then STATUS_FAILED with an "ERROR: " reason
  resolvedWithId,   // cancel: a resolve with {"id": the option as given}
};

// A reject's code, for programs, and its message, for people.
struct Refusal {
  std::string code;
  std::string message;
};

const Refusal kBadName{"INVALID_ARGUMENT", "Invalid file name"};
const Refusal kBadUrl{"INVALID_URL", "Invalid download URL."};
const Refusal kNoSuchDownload{"INVALID_ARGUMENT", "No such download"};

struct Case {
  std::string what;
  std::string method;
  JSON options;
  Outcome outcome;
  Refusal refusal = {};
};

class HostBadInputTest : public ::testing::Test, public HardeningFixture {
 protected:
  HostBadInputTest() {
    writeFile(decoy() / "clip.mp4", readFile(TestVideos::video()));
    writeFile(decoy() / "x.mp4", "decoy bytes");
    writeFile(decoy() / "Documents" / "keep.txt", "keep me");
    server.serveFile("/clip.mp4", TestVideos::video());
  }

  fs::path decoy() const { return root.path() / "decoy"; }

  // Runs every case in one host, then checks each outcome and the folders.
  void runCases(const std::vector<Case>& cases, const std::vector<std::string>& rawLines = {}) {
    const auto decoyBefore = digestsBelow(decoy());
    const std::string passwdBefore = readFile("/etc/passwd");
    auto host = startHost();
    for (size_t i = 0; i < cases.size(); ++i) host->send(callMessage("case" + std::to_string(i), cases[i].method, cases[i].options));
    for (const auto& line : rawLines) host->sendLine(line);
    host->closeInput();
    auto messages = host->readToEnd();
    ASSERT_EQ(host->process().wait(), 0) << host->process().errorOutput().substr(0, 4000);

    auto answers = answersByCallId(messages);
    auto completions = completionsById(messages);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const auto& given = answers["case" + std::to_string(i)];
      ASSERT_EQ(given.size(), 1u) << c.what << ": answered " << given.size() << " times";
      const JSON& answer = given.front();
      std::vector<JSON> ends;
      if (answer["type"] == "resolve" && answer.contains("data") && answer["data"].contains("status")) {
        ends = completions[answer["data"]["id"]];
      }
      const JSON refused{
          {"type", "reject"}, {"callId", answer["callId"]}, {"code", c.refusal.code}, {"message", c.refusal.message}};
      switch (c.outcome) {
        case Outcome::rejected:
          EXPECT_EQ(answer, refused) << c.what;
          break;
        case Outcome::saved:
          ASSERT_EQ(answer["type"], "resolve") << c.what << ": " << answer.dump();
          ASSERT_EQ(ends.size(), 1u) << c.what;
          EXPECT_EQ(ends[0]["status"], "STATUS_SUCCESSFUL") << c.what << ": " << ends[0].dump();
          EXPECT_EQ(ends[0]["filename"], c.options["filename"]) << c.what;
          break;
        case Outcome::refusedOrFailed:
          if (answer["type"] == "reject") {
            EXPECT_EQ(answer, refused) << c.what;
          } else {
            ASSERT_EQ(ends.size(), 1u) << c.what;
            EXPECT_EQ(ends[0]["status"], "STATUS_FAILED") << c.what;
            EXPECT_EQ(ends[0]["reason"].get<std::string>().rfind("ERROR: ", 0), 0u) << c.what << ": " << ends[0].dump();
          }
          break;
        case Outcome::resolvedWithId:
          EXPECT_EQ(answer, (JSON{{"type", "resolve"}, {"callId", answer["callId"]}, {"data", {{"id", c.options["id"]}}}}))
              << c.what;
          break;
      }
    }
    for (const auto& [id, ends] : completions) EXPECT_EQ(ends.size(), 1u) << "download " << id;

    // Nothing outside the data and library folders; nothing left inside the data folder.
    EXPECT_EQ(root.entries(), (std::vector<std::string>{"data", "decoy", "library"}));
    EXPECT_EQ(digestsBelow(decoy()), decoyBefore);
    EXPECT_EQ(readFile("/etc/passwd"), passwdBefore);
    EXPECT_EQ(filesBelow(dataDir()), std::vector<std::string>{});
    EXPECT_EQ(libraryProblems(), std::vector<std::string>{});
    received = std::move(host->received);
    errorOutput = host->process().errorOutput();
  }

  std::vector<JSON> received;
  std::string errorOutput;
};

JSON save(const std::string& url, const std::string& album, const std::string& filename) {
  return {{"url", url}, {"album", album}, {"filename", filename}};
}

TEST_F(HostBadInputTest, FileNames) {
  const std::string url = server.url("/clip.mp4");
  const std::string injected = "x.mp4\n" + callMessage("injected", "cancelAllDownloads").dump();
  // Files already at two of the names: the engine logs their paths as it replaces them.
  writeFile(dataDir() / "Documents" / injected, "left over");
  writeFile(dataDir() / "Documents" / "tab\there\x1b[2J.mp4", "left over");
  runCases({
      {"up two folders", "saveVideo", save(url, "A", "../../x.mp4"), Outcome::rejected, kBadName},
      {"into the decoy", "saveVideo", save(url, "A", "../decoy/x.mp4"), Outcome::rejected, kBadName},
      {"a sub folder", "saveVideo", save(url, "A", "a/b.mp4"), Outcome::rejected, kBadName},
      {"an absolute path", "saveVideo", save(url, "A", "/etc/passwd"), Outcome::rejected, kBadName},
      {"empty", "saveVideo", save(url, "A", ""), Outcome::rejected, kBadName},
      {"the folder itself", "saveVideo", save(url, "A", "."), Outcome::rejected, kBadName},
      {"the parent", "saveVideo", save(url, "A", ".."), Outcome::rejected, kBadName},
      {"256 bytes", "saveVideo", save(url, "A", std::string(252, 'n') + ".mp4"), Outcome::rejected, kBadName},
      {"a NUL inside", "saveVideo", save(url, "A", std::string("a\0b.mp4", 7)), Outcome::rejected, kBadName},
      {"a backslash path", "saveVideo", save(url, "A", "..\\..\\x.mp4"), Outcome::saved},
      {"255 bytes", "saveVideo", save(url, "A", std::string(251, 'n') + ".mp4"), Outcome::saved},
      {"three dots", "saveVideo", save(url, "A", "..."), Outcome::saved},
      {"a dot file", "saveVideo", save(url, "A", ".hidden.mp4"), Outcome::saved},
      {"a line break and a message", "saveVideo", save(url, "A", injected), Outcome::saved},
      {"a tab and an escape", "saveVideo", save(url, "A", "tab\there\x1b[2J.mp4"), Outcome::saved},
      {"the same name twice", "saveVideo", save(url, "A", "twice.mp4"), Outcome::saved},
      {"the same name twice, again", "saveVideo", save(url, "A", "twice.mp4"), Outcome::saved},
  });
  // The message inside the file name was never run, nor did the names forge or steer a log line.
  for (const auto& message : received) EXPECT_NE(message.value("callId", ""), "injected");
  EXPECT_EQ(errorOutput.find("\n" + callMessage("injected", "cancelAllDownloads").dump()), std::string::npos);
  EXPECT_NE(errorOutput.find("x.mp4\\n{"), std::string::npos) << errorOutput.substr(0, 4000);
  EXPECT_EQ(errorOutput.find_first_of("\t\r\x1b"), std::string::npos);
}

TEST_F(HostBadInputTest, Urls) {
  // A request that reaches the server with a header of the URL's making is a header injection.
  std::atomic<int> injectedHeaders{0};
  server.serve("/probe.mp4", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.has_header("X-Injected")) ++injectedHeaders;
    response.status = 404;
  });
  const std::string base = server.url("");
  const std::string host = base.substr(base.find("//") + 2);
  runCases({
      {"a local file", "saveVideo", save("file:///etc/passwd", "A", "1.mp4"), Outcome::rejected, kBadUrl},
      {"ftp", "saveVideo", save("ftp://" + host + "/clip.mp4", "A", "2.mp4"), Outcome::rejected, kBadUrl},
      {"javascript", "saveVideo", save("javascript:alert(1)", "A", "3.mp4"), Outcome::rejected, kBadUrl},
      {"data", "saveVideo", save("data:video/mp4;base64,AAAAIGZ0eXA=", "A", "4.mp4"), Outcome::rejected, kBadUrl},
      {"empty", "saveVideo", save("", "A", "5.mp4"), Outcome::rejected, kBadUrl},
      {"no scheme", "saveVideo", save(host + "/clip.mp4", "A", "6.mp4"), Outcome::refusedOrFailed, kBadUrl},
      {"a space", "saveVideo", save(base + "/a b.mp4", "A", "7.mp4"), Outcome::refusedOrFailed, kBadUrl},
      {"CR LF and a header", "saveVideo", save(base + "/probe.mp4\r\nX-Injected: 1", "A", "8.mp4"),
       Outcome::refusedOrFailed, kBadUrl},
      {"a line feed", "saveVideo", save(base + "/probe.mp4\nX-Injected: 1", "A", "9.mp4"),
       Outcome::refusedOrFailed, kBadUrl},
      {"1 MiB long", "saveVideo", save(base + "/" + std::string(1 << 20, 'a'), "A", "10.mp4"),
       Outcome::refusedOrFailed, kBadUrl},
      {"a closed port", "saveVideo", save("http://127.0.0.1:1/clip.mp4", "A", "11.mp4"),
       Outcome::refusedOrFailed, kBadUrl},
      {"upper-case scheme", "saveVideo", save("HTTP://" + host + "/clip.mp4", "A", "12.mp4"), Outcome::saved},
      {"credentials", "saveVideo", save("http://user:s3cr3t-pw@" + host + "/clip.mp4", "A", "13.mp4"), Outcome::saved},
  });
  EXPECT_EQ(injectedHeaders.load(), 0);
  EXPECT_EQ(errorOutput.find("s3cr3t-pw"), std::string::npos) << "a password reached the log";
  for (const auto& message : received) EXPECT_EQ(message.dump().find("s3cr3t-pw"), std::string::npos) << message.dump();
}

TEST_F(HostBadInputTest, AlbumTitlesAreTakenExactlyEachItsOwnAlbum) {
  const std::string url = server.url("/clip.mp4");
  const std::vector<std::string> titles = {
      "Trips", "trips", "TRIPS", "Trips ", "Tr_ps", "Trip%", "%", "_", "",
      "x'); DROP TABLE albums;--", "Robert'); DELETE FROM assets; --", "He said \"hi\" and 'bye'",
      "Caf\xC3\xA9",   // é as one code point
      "Cafe\xCC\x81",  // e and a combining acute accent
      "\xEF\xBC\xB4rips",  // a full-width T
      std::string(64 * 1024, 'L'),
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < titles.size(); ++i) {
    cases.push_back({"album " + JSON(titles[i].substr(0, 40)).dump(), "saveVideo", save(url, titles[i], std::to_string(i) + ".mp4"),
                     Outcome::saved});
  }
  runCases(cases);
  std::multiset<std::string> made;
  for (const auto& album : albums()) {
    made.insert(album.title);
    EXPECT_EQ(album.assetCount, 1) << JSON(album.title.substr(0, 40)).dump();
  }
  EXPECT_EQ(made, std::multiset<std::string>(titles.begin(), titles.end()));
}

TEST_F(HostBadInputTest, CancelIds) {
  runCases({
      {"a string", "cancel", {{"id", "7"}}, Outcome::rejected, kNoSuchDownload},
      {"a fraction", "cancel", {{"id", 1.5}}, Outcome::rejected, kNoSuchDownload},
      {"a whole number written as a fraction", "cancel", {{"id", 7.0}}, Outcome::rejected, kNoSuchDownload},
      {"huge", "cancel", {{"id", 1e300}}, Outcome::rejected, kNoSuchDownload},
      {"just past the largest", "cancel", {{"id", 9223372036854775808ULL}}, Outcome::rejected, kNoSuchDownload},
      {"null", "cancel", {{"id", nullptr}}, Outcome::rejected, kNoSuchDownload},
      {"true", "cancel", {{"id", true}}, Outcome::rejected, kNoSuchDownload},
      {"an array", "cancel", {{"id", {7}}}, Outcome::rejected, kNoSuchDownload},
      {"an object", "cancel", {{"id", {{"id", 7}}}}, Outcome::rejected, kNoSuchDownload},
      {"another key", "cancel", {{"Id", 7}}, Outcome::rejected, kNoSuchDownload},
      {"the largest", "cancel", {{"id", INT64_MAX}}, Outcome::resolvedWithId},
      {"the smallest", "cancel", {{"id", INT64_MIN}}, Outcome::resolvedWithId},
      {"zero", "cancel", {{"id", 0}}, Outcome::resolvedWithId},
      {"negative", "cancel", {{"id", -1}}, Outcome::resolvedWithId},
  });
}

TEST_F(HostBadInputTest, MessageShapes) {
  const std::string url = server.url("/clip.mp4");
  const std::string call = R"({"type":"call","plugin":"Nuvrel",)";
  // Each raw line gets exactly one answer (to one of its callIds, or an error), and the host
  // still ends at the end of its input: its own count of open calls agrees with the router.
  const std::vector<std::string> lines = {
      call + R"("callId":"dup1","callId":"dup2","method":"getActiveDownloads"})",
      call + R"("callId":"dup3","method":"saveVideo","method":"cancel","options":{"id":5}})",
      call + R"("callId":"dup4","method":"cancel","options":{"id":5},"options":{"id":"5"}})",
      call + R"("callId":"dup5","method":"saveVideo","options":{"url":")" + url +
          R"(","album":"A","filename":"ok.mp4","filename":"../x.mp4"}})",
      call + R"("callId":"num1","method":"cancel","options":{"id":1e400}})",
      call + R"("callId":"num2","method":"cancel","options":{"id":-1e400}})",
      call + R"("callId":"utf1","method":"saveVideo","options":{"url":")" + url + "\",\"album\":\"\xC3\x28\",\"filename\":\"a.mp4\"}}",
      call + R"("callId":"utf2","method":"saveVideo","options":{"url":")" + url + R"(","album":"\ud800","filename":"a.mp4"}})",
      call + R"("callId":"deep","method":"cancel","options":{"id":)" + std::string(100, '[') + std::string(100, ']') + "}}",
      // A line break inside a message makes two lines, neither of them a message.
      call + R"("callId":"split1","method":"saveVideo","options":{"url":")" + url + R"(","album":"A","filename":"x)",
      call + R"("callId":"split2","method":"cancelAllDownloads"}"}})",
  };
  runCases({}, lines);

  std::map<std::string, int> answers;
  std::map<std::string, std::string> rejectCodes;  // by callId
  int errors = 0;
  for (const auto& message : received) {
    if (message["type"] == "error") {
      ++errors;
      EXPECT_EQ(message.value("code", ""), "INVALID_MESSAGE") << message.dump();
    }
    if (message["type"] == "resolve" || message["type"] == "reject") ++answers[message["callId"].get<std::string>()];
    if (message["type"] == "reject") rejectCodes[message["callId"].get<std::string>()] = message.value("code", "");
  }
  // The last of a key given twice counts.
  EXPECT_EQ(rejectCodes, (std::map<std::string, std::string>{{"dup4", "INVALID_ARGUMENT"},
                                                             {"dup5", "INVALID_ARGUMENT"},
                                                             {"num1", "INVALID_MESSAGE"},
                                                             {"num2", "INVALID_MESSAGE"},
                                                             {"utf2", "INVALID_MESSAGE"},
                                                             {"deep", "INVALID_MESSAGE"}}));
  int answered = errors;
  for (const auto& [callId, count] : answers) {
    EXPECT_EQ(count, 1) << callId;
    answered += count;
  }
  EXPECT_EQ(answered, static_cast<int>(lines.size()));
  EXPECT_EQ(answers.count("dup1") + answers.count("dup2"), 1u);
  // A number out of range or a lone surrogate leaves the call's own promise waiting for nothing.
  for (const char* callId : {"num1", "num2", "utf2"}) EXPECT_EQ(answers.count(callId), 1u) << callId;
  EXPECT_EQ(answers.count("split1") + answers.count("split2"), 0u);
}

}  // namespace
}  // namespace nuvrel
