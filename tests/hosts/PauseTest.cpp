// SPDX-License-Identifier: MIT
// Pause and resume from the script, across a host's end: the partial body held while paused, the
// journal taking it back paused, the resume continuing it with a Range.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "hosts/HostTestSupport.h"
#include "support/RangeServer.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

// Drives a host process by script messages and checks what pause, resume and cancel do to one
// large download. Each result is seen from several sides: the host's snapshot, the partial body
// under Transfers, and the offsets the range server was asked for. The server holds the 32 MiB
// file back after its first 8 MiB until release(), so a pause lands in mid-transfer however fast
// the machine is. One test ends the host while paused and resumes in a second host on the same
// data folder; the other cancels while paused, then tries to pause a finished download.
constexpr int64_t kLargeBytes = 32 * 1024 * 1024;

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened gives an empty
// string.
std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PauseTest : public HostFixture, public ::testing::Test {
 protected:
  // Blocks until the answer with this callId comes, so each call to one host needs a callId of its
  // own.
  JSON call(HostSession& host, const std::string& callId, const std::string& method, const JSON& options) {
    host.send(callMessage(callId, method, options));
    return host.waitForAnswer(callId);
  }
  // The answer is keyed by id written as a decimal string; an id that is not listed gives a null
  // JSON.
  JSON snapshotOf(HostSession& host, const std::string& callId, int64_t id) {
    JSON list = call(host, callId, "getActiveDownloads", JSON::object());
    return list["data"].value(std::to_string(id), JSON());
  }
  std::vector<std::string> bodies() { return filesBelow(dataDir() / "Transfers"); }
  // Gives -1 unless there is exactly one body, so comparing it with a positive count also checks
  // that no second body lies beside the first.
  int64_t bodySize() {
    auto files = bodies();
    return files.size() == 1 ? static_cast<int64_t>(std::filesystem::file_size(dataDir() / "Transfers" / files[0]))
                             : -1;
  }
};

TEST_F(PauseTest, APausedDownloadHoldsItsBytesAcrossAHostsEndAndItsResumeFinishesTheSameFile) {
  const std::string source = TestVideos::largeVideo(kLargeBytes);
  RangeServer served(server, "/large.mp4", source, 8 * 1024 * 1024);
  // These outlive the block below, whose end destroys the first host: the second host is held to
  // the same id and byte count.
  int64_t id = 0;
  int64_t held = 0;
  {
    auto host = startHost();
    JSON answer = call(*host, "s1", "saveVideo", {{"url", server.url("/large.mp4")}, {"album", "Kept"},
                                                  {"filename", "clip.mp4"}});
    ASSERT_EQ(answer["type"], "resolve") << answer.dump();
    id = answer["data"]["id"];
    // Pausing before any byte had been counted could leave nothing held, and the resume would then
    // have no offset to continue from.
    host->waitForEvent("downloadProgress", [&](const JSON& data) {
      return data.contains(std::to_string(id)) && data[std::to_string(id)].value("bytesDownloaded", 0) > 0;
    });

    EXPECT_EQ(call(*host, "p1", "pause", {{"id", id}}), (JSON{{"type", "resolve"}, {"callId", "p1"},
                                                               {"data", {{"id", id}}}}));
    // Stopped and kept: what the snapshot counts is what the body file holds, and it stays so.
    JSON paused;
    // The answer to the pause does not show that count and file agree yet, so they are compared up
    // to 100 times, 20 ms apart. If they never agree, the loop just ends and the checks after it
    // fail.
    for (int i = 0; i < 100; ++i) {
      paused = snapshotOf(*host, "l" + std::to_string(i), id);
      if (paused.value("bytesDownloaded", int64_t{-1}) == bodySize()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(paused.value("status", ""), "STATUS_PAUSED") << paused.dump();
    held = paused.value("bytesDownloaded", int64_t{0});
    EXPECT_GT(held, 0);
    EXPECT_LT(held, kLargeBytes);
    EXPECT_EQ(bodySize(), held);
    // Messages before this index may rightly carry progress from before the pause; only later ones
    // are searched for the id.
    const size_t seen = host->received.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // more than a progress pass
    EXPECT_EQ(snapshotOf(*host, "l-late", id).value("bytesDownloaded", int64_t{0}), held);
    for (size_t i = seen; i < host->received.size(); ++i) {
      const JSON& m = host->received[i];
      if (m.value("type", "") == "event") {
        EXPECT_FALSE(m["data"].contains(std::to_string(id))) << "a paused download in an event: " << m.dump();
      }
    }
    // Pausing twice does nothing more; an unknown id is refused.
    EXPECT_EQ(call(*host, "p2", "pause", {{"id", id}})["type"], "resolve");
    JSON unknown = call(*host, "p3", "pause", {{"id", id + 1000}});
    EXPECT_EQ(unknown.value("message", ""), "No such download") << unknown.dump();
    EXPECT_EQ(call(*host, "r0", "resume", {{"id", id + 1000}}).value("message", ""), "No such download");

    // The end of the input waits for nothing paused: the host ends, the journal keeps it.
    host->closeInput();
    host->readToEnd();
    EXPECT_EQ(host->process().wait(), 0);
  }
  EXPECT_EQ(bodySize(), held) << "the partial body went with the host";
  // Held until the first host is gone, so the bytes past the first 8 MiB are left for the second
  // host's request.
  served.release();

  auto host = startHost();
  JSON taken = call(*host, "t1", "recoverDownloads", JSON::object());
  ASSERT_EQ(taken["type"], "resolve") << taken.dump();
  const JSON back = taken["data"].value(std::to_string(id), JSON());
  EXPECT_EQ(back.value("status", ""), "STATUS_PAUSED") << taken.dump();
  EXPECT_EQ(back.value("bytesDownloaded", int64_t{0}), held);
  // No request has been made by the second host at this point, as the next check shows, so the
  // total has to come from what was kept on disk.
  EXPECT_EQ(back.value("totalBytes", int64_t{0}), kLargeBytes);
  EXPECT_EQ(served.starts().size(), 1u) << "taken back paused, it asks for nothing";

  EXPECT_EQ(call(*host, "r1", "resume", {{"id", id}})["data"], (JSON{{"id", id}}));
  JSON done = host->waitFor(
      [&](const JSON& m) {
        return m.value("type", "") == "event" && m.value("event", "") == "downloadComplete" &&
               m["data"].value("id", int64_t{0}) == id;
      },
      "the end of the resumed download");
  EXPECT_EQ(done["data"].value("status", ""), "STATUS_SUCCESSFUL") << done.dump();
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);

  auto starts = served.starts();
  // One request from each host: a third would mean that the resume was retried or that the
  // download began again.
  ASSERT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
  // With 5 MiB held, for example, the second request has to start at offset 5242880: lower fetches
  // bytes again, higher leaves a gap.
  EXPECT_EQ(starts[1], held) << "the resume asked for the bytes after those held";
  auto assets = assetsInAlbum("Kept");
  ASSERT_EQ(assets.size(), 1u);
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both 32 MiB strings on a mismatch.
  // Comparing content also catches a wrong join that leaves the size right.
  EXPECT_TRUE(contentOf(assets[0].path) == contentOf(source)) << "the saved video is not the source";
  EXPECT_EQ(filesBelow(dataDir() / "Transfers"), std::vector<std::string>{});
}

TEST_F(PauseTest, ACancelOfAPausedDownloadRemovesItsBodyAndAFinishedOneCannotBePaused) {
  const std::string source = TestVideos::largeVideo(kLargeBytes);
  RangeServer served(server, "/large.mp4", source, 8 * 1024 * 1024);
  auto host = startHost();
  JSON answer = call(*host, "s1", "saveVideo", {{"url", server.url("/large.mp4")}, {"album", "Kept"},
                                                {"filename", "clip.mp4"}});
  ASSERT_EQ(answer["type"], "resolve") << answer.dump();
  const int64_t id = answer["data"]["id"];
  // Paused once its body has begun, so that there is a body for the cancel to remove.
  host->waitForEvent("downloadProgress", [&](const JSON& data) {
    return data.contains(std::to_string(id)) && data[std::to_string(id)].value("bytesDownloaded", 0) > 0;
  });
  ASSERT_EQ(call(*host, "p1", "pause", {{"id", id}})["type"], "resolve");
  // Both -1 (no single body) and 0 (an empty one) keep the wait going, for about two seconds at
  // most.
  for (int i = 0; i < 100 && bodySize() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(bodySize(), 0);

  ASSERT_EQ(call(*host, "c1", "cancel", {{"id", id}})["type"], "resolve");
  // The file may go after the cancel has been answered, so its removal is given time too.
  for (int i = 0; i < 100 && !bodies().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(bodies(), std::vector<std::string>{}) << "the cancelled download's body stayed";
  // Released only after the body is seen gone, so the removal is checked while the server still
  // holds the rest of the file.
  served.release();

  // A finished download (saved at once, as nothing holds it) rejects a pause, or is gone.
  server.serveFile("/small.mp4", TestVideos::video());
  JSON small = call(*host, "s2", "saveVideo", {{"url", server.url("/small.mp4")}, {"album", "Kept"},
                                               {"filename", "small.mp4"}});
  const int64_t smallId = small["data"]["id"];
  host->waitFor(
      [&](const JSON& m) {
        return m.value("type", "") == "event" && m.value("event", "") == "downloadComplete" &&
               m["data"].value("id", int64_t{0}) == smallId;
      },
      "the small download's end");
  JSON late = call(*host, "p2", "pause", {{"id", smallId}});
  EXPECT_EQ(late.value("type", ""), "reject") << late.dump();
  host->closeInput();
  host->readToEnd();
  EXPECT_EQ(host->process().wait(), 0);
  EXPECT_EQ(filesBelow(dataDir() / "Transfers"), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel
