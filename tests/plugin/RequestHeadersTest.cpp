// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "PluginFixture.h"
#include "plugin/RequestHeaders.h"

namespace nuvrel {
namespace {

// Sends header fields through saveVideo and recoverDownloads and checks which are refused, with
// what message, and where the accepted ones end up. Refusals are read straight after the call,
// without running a queue, so the checks have to settle it at once. A refused save must leave no
// download and no transfer, while an accepted one keeps its fields on the task and out of the
// answer and the log. These options are valid on their own, so a refusal comes from the headers
// added to them.
const JSON kSave = {{"url", "http://127.0.0.1:9/clip.mp4"}, {"album", "Trips"}, {"filename", "clip.mp4"}};

// Works on a copy, so kSave stays without headers for the next case.
JSON saveWith(JSON headers) {
  JSON options = kSave;
  options["headers"] = std::move(headers);
  return options;
}

using RequestHeadersTest = PluginTest;

TEST_F(RequestHeadersTest, RefusesFieldsThatAreMalformedOwnedByTheServiceOrTooMany) {
  JSON tooMany = JSON::object();
  // The <= makes one field more than allowed: 33 against the limit of 32.
  for (size_t i = 0; i <= RequestHeaders::kMaxFields; ++i) tooMany["X-F" + std::to_string(i)] = "v";
  JSON tooLongInAll = JSON::object();
  // Each value stays 10 bytes under the limit for one value, so only the sum can be refused: 3 *
  // 8182 = 24546 bytes, above 16384. Two such fields would still fit.
  for (int i = 0; i < 3; ++i) tooLongInAll["X-Big" + std::to_string(i)] = std::string(RequestHeaders::kMaxValueBytes - 10, 'v');
  // A bad name is reported by its length in bytes, not characters: "X-" and a two-byte letter make
  // 4. Names are compared without regard to case, so "range" and "IF-RANGE" are refused and
  // "Cookie" clashes with "cookie", but the message repeats the spelling given. The value with a
  // NUL is built with an explicit length, as a plain literal would end at the NUL.
  const std::pair<JSON, std::string> cases[] = {
      {"Bearer x", "The headers must be an object of strings"},
      {JSON::array({"Authorization", "x"}), "The headers must be an object of strings"},
      {{{"Authorization", 5}}, "The value of the header \"Authorization\" must be a string"},
      {{{"Authorization", nullptr}}, "The value of the header \"Authorization\" must be a string"},
      {{{"", "v"}}, "Invalid header name of 0 bytes"},
      {{{"Bad Name", "v"}}, "Invalid header name of 8 bytes"},
      {{{"X-A:b", "v"}}, "Invalid header name of 5 bytes"},
      {{{"X-\xc3\xa9", "v"}}, "Invalid header name of 4 bytes"},
      {{{std::string(RequestHeaders::kMaxNameBytes + 1, 'x'), "v"}}, "Invalid header name of 257 bytes"},
      {{{"X-Token", "a\r\nHost: evil"}}, "The value of the header \"X-Token\" holds a line break or NUL"},
      {{{"X-Token", "a\nb"}}, "The value of the header \"X-Token\" holds a line break or NUL"},
      {{{"X-Token", std::string("a\0b", 3)}}, "The value of the header \"X-Token\" holds a line break or NUL"},
      {{{"X-Token", std::string(RequestHeaders::kMaxValueBytes + 1, 'v')}},
       "The value of the header \"X-Token\" is longer than 8192 bytes"},
      {{{"Host", "127.0.0.1"}}, "The header \"Host\" is set by the download itself"},
      {{{"range", "bytes=0-"}}, "The header \"range\" is set by the download itself"},
      {{{"IF-RANGE", "\"v1\""}}, "The header \"IF-RANGE\" is set by the download itself"},
      {{{"Content-Length", "1"}}, "The header \"Content-Length\" is set by the download itself"},
      {{{"Transfer-Encoding", "chunked"}}, "The header \"Transfer-Encoding\" is set by the download itself"},
      {{{"Connection", "close"}}, "The header \"Connection\" is set by the download itself"},
      {{{"Accept-Encoding", "gzip"}}, "The header \"Accept-Encoding\" is set by the download itself"},
      {{{"If-None-Match", "*"}}, "The header \"If-None-Match\" is set by the download itself"},
      {{{"Proxy-Authorization", "x"}}, "The header \"Proxy-Authorization\" is set by the download itself"},
      {{{"Cookie", "a=1"}, {"cookie", "b=2"}}, "The header \"cookie\" is given twice"},
      {tooMany, "Too many headers: at most 32"},
      {tooLongInAll, "The headers are longer than 16384 bytes in all"},
  };
  for (const auto& [headers, message] : cases) {
    auto answer = invoke("saveVideo", saveWith(headers));
    // The dump is cut to 80 characters because some cases hold thousands of bytes.
    EXPECT_EQ(answer->rejection(), "INVALID_ARGUMENT: " + message) << headers.dump().substr(0, 80);
  }
  // Runs whatever was queued first, so a download started late by a refused call would show up in
  // the checks below.
  drain();
  EXPECT_TRUE(plugin->downloadManager()->getDownloads().empty());
  EXPECT_TRUE(fake.sessions->tasks().empty());
}

TEST_F(RequestHeadersTest, AcceptedFieldsGoWithTheDownloadAndItsValuesAreNeverLogged) {
  // Two values that can be searched for in the output, and an empty one, which is accepted and
  // kept as a field.
  const JSON headers = {{"Authorization", "Bearer secret-token"}, {"Cookie", "s=cookie-value"}, {"X-Empty", ""}};
  auto answer = invoke("saveVideo", saveWith(headers));
  ASSERT_TRUE(answer->resolved()) << answer->rejection();
  auto task = registered(answer->data()["id"].get<int64_t>());
  // registered() gives null for an unknown id, so this guards the dereference below.
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->headers(), (HTTPHeaderFields{{"Authorization", "Bearer secret-token"},
                                               {"Cookie", "s=cookie-value"},
                                               {"X-Empty", ""}}));
  // The answer goes back to the script, and must not carry the token either.
  EXPECT_EQ(answer->data().dump().find("secret"), std::string::npos);
  // The queues run before the log is read, so lines written by the queued work are searched too.
  // The search is for values; a field's name may appear.
  drain();
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("cookie-value"), std::string::npos) << line;
  }
}

TEST_F(RequestHeadersTest, RecoveryRefusesFreshFieldsOfAWrongForm) {
  // Recovery takes one more level than a save: header objects keyed by download id. An empty array
  // is refused although it holds nothing, and "abc" although its fields are empty. Faults inside
  // one object get the same message as in a save, with "Download 12: " in front.
  const std::pair<JSON, std::string> cases[] = {
      {JSON::array(), "The headers must be an object of header objects by download id"},
      {{{"abc", JSON::object()}}, "The headers are keyed by download id; not one: \"abc\""},
      {{{"12", {{"Range", "bytes=0-"}}}}, "Download 12: The header \"Range\" is set by the download itself"},
      {{{"12", "x"}}, "Download 12: The headers must be an object of strings"},
  };
  for (const auto& [headers, message] : cases) {
    // No entry for download 12 is put in the journal here, so the form is checked whether or not
    // the id is known.
    auto answer = invoke("recoverDownloads", {{"headers", headers}});
    EXPECT_EQ(answer->rejection(), "INVALID_ARGUMENT: " + message) << headers.dump();
  }
}

}  // namespace
}  // namespace nuvrel
