// SPDX-License-Identifier: MIT
// A download whose body is a stream, on the fake platform: what is fetched (each resource once,
// a few at a time), what the remuxer is given (ranges cut, AES-128 segments decrypted), what the
// journal keeps (the stored resources, so that a recovery fetches only the rest), and what a
// cancel or a failure leaves (nothing).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "EngineTest.h"
#include "fakes/FakeStreamRemuxer.h"
#include "fakes/RecordingJournal.h"
#include "platform/openssl/OpenSSLStreamCipher.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// Plays whole stream downloads against scripted transfers. streamBodies maps each address to its
// content, start begins a download, and answer feeds the running transfers from that map round by
// round, noting which addresses were asked for and how many transfers ran together. Work moves
// only when the dispatcher is drained, so a test can stop a stream at a chosen point by holding
// back some addresses. The recovery tests replace the manager while the platform, the journal and
// the files stay as they are.
const std::string kBase = "http://127.0.0.1:8/s/";
// Sixteen bytes, the key length of AES-128. The same string encrypts the segments and is served as
// k.key.
const std::string kKey = "0123456789abcdef";

// Encrypts with AES-128 in CBC mode and OpenSSL's default padding, so the result is always a
// multiple of 16 bytes and longer than the input: 11 bytes become 16, and 36 become 48.
std::string encrypted(const std::string& plain, const std::array<uint8_t, 16>& iv) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough for both calls. The
  // surplus is cut off at the end.
  std::string out(plain.size() + 32, '\0');
  int written = 0;
  int last = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(kKey.data()), iv.data());
  EVP_EncryptUpdate(context, reinterpret_cast<uint8_t*>(out.data()), &written,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  // The last padded block goes right after what the update wrote. For an 11-byte text the update
  // writes nothing, and the whole block comes from this call.
  EVP_EncryptFinal_ex(context, reinterpret_cast<uint8_t*>(out.data()) + written, &last);
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<size_t>(written + last));
  return out;
}

// Puts the number in the last byte of the big-endian IV, which is enough for sequence numbers up
// to 255.
std::array<uint8_t, 16> sequenceIV(uint8_t sequence) {
  std::array<uint8_t, 16> iv{};
  iv[15] = sequence;
  return iv;
}

// Gives the bytes 0 to 15, the same value that the playlist below spells out in its IV attribute.
std::array<uint8_t, 16> countingIV() {
  std::array<uint8_t, 16> iv{};
  for (uint8_t i = 0; i < 16; ++i) iv[i] = i;
  return iv;
}

// A media playlist (sequence 7) whose initialization section and first segment are byte ranges
// of one resource, whose next two segments are encrypted with one key (the first with its
// sequence number as IV, the second with an IV of its own), and whose last is in the clear.
std::map<std::string, std::string> streamBodies() {
  // all.bin holds 10 bytes: 4@0 cuts out "INIT" and 6@4 cuts out "seg-A1". That first segment has
  // sequence number 7, so enc.bin has 8, and it must be encrypted with sequenceIV(8) to match the
  // IV that the engine derives.
  return {
      {kBase + "index.m3u8",
       "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n"
       "#EXT-X-MAP:URI=\"all.bin\",BYTERANGE=\"4@0\"\n"
       "#EXTINF:1,\n#EXT-X-BYTERANGE:6@4\nall.bin\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n#EXTINF:1,\nenc.bin\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x000102030405060708090a0b0c0d0e0f\n#EXTINF:1,\nenc2.bin\n"
       "#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\nplain.bin\n#EXT-X-ENDLIST\n"},
      {kBase + "all.bin", "INITseg-A1"},
      {kBase + "k.key", kKey},
      {kBase + "enc.bin", encrypted("segment two", sequenceIV(8))},
      {kBase + "enc2.bin", encrypted("segment three, longer than one block", countingIV())},
      {kBase + "plain.bin", "segment four"},
  };
}

const std::vector<std::string> kPlainSegments = {"seg-A1", "segment two", "segment three, longer than one block",
                                                 "segment four"};

class HLSStreamDownloadTest : public EngineTest {
 protected:
  // The base fixture has already made a manager, so after the journal, remuxer and cipher are
  // swapped the platform is installed again and a new manager takes the place of the old one.
  HLSStreamDownloadTest() {
    platform_.journal = journal_;
    platform_.streamRemuxer = remuxer_;
    platform_.streamCipher = std::make_shared<OpenSSLStreamCipher>();
    platform_.install();
    manager_ = std::make_shared<DownloadManager>();
  }

  void settle() { dispatcher().drainAll(); }

  static std::string urlOf(const ScriptedDownloadTaskRef& task) { return task->originalRequest()->url->absoluteString(); }

  // Answers every running transfer from `bodies` (a URL it lacks gets a 404), except those `hold`
  // keeps running, until no transfer is left to answer. Notes the most transfers seen running at
  // once, and every URL asked for.
  void answer(const std::map<std::string, std::string>& bodies, const std::function<bool(const std::string&)>& hold = {}) {
    // Each round may start new transfers: the playlist leads to its resources, and a finished
    // resource makes room for the next. The loop therefore looks again until nothing is due, and
    // transfers on hold may still be running when it ends.
    for (;;) {
      settle();
      std::vector<ScriptedDownloadTaskRef> due;
      size_t running = 0;
      for (const auto& task : sessions().tasks()) {
        if (task->state() != URLSessionTaskState::running) continue;
        ++running;
        // The id check keeps a transfer from being answered twice, also across separate calls of
        // this helper. Held transfers are skipped here but have already been counted as running.
        if (answered_.count(task->taskIdentifier()) == 0 && !(hold && hold(urlOf(task)))) due.push_back(task);
      }
      // Measured before this round's answers are given, while its transfers are still open.
      mostRunning_ = std::max(mostRunning_, running);
      if (due.empty()) break;
      for (const auto& task : due) {
        answered_.insert(task->taskIdentifier());
        asked_.push_back(urlOf(task));
        auto found = bodies.find(urlOf(task));
        if (found == bodies.end()) {
          sessions().complete(task, makeError(kURLErrorDomain, kURLErrorBadServerResponse, "HTTP status 404"));
        } else {
          sessions().succeed(task, found->second);
        }
      }
    }
    settle();
  }

  size_t askedFor(const std::string& name) const { return std::count(asked_.begin(), asked_.end(), kBase + name); }
  // Repeats the engine's folder layout, a folder named after the download's id. If that layout
  // changes, the checks that the folder is gone would pass without proving anything.
  fs::path streamFolder(int64_t id) const { return platform_.documentsDirectory / ".streams" / std::to_string(id); }

  std::shared_ptr<RecordingJournal> journal_ = std::make_shared<RecordingJournal>();
  std::shared_ptr<FakeStreamRemuxer> remuxer_ = std::make_shared<FakeStreamRemuxer>();
  // Identifiers of transfers already answered, or to be left alone. The recovery test fills it by
  // hand.
  std::set<uint64_t> answered_;
  std::vector<std::string> asked_;
  size_t mostRunning_ = 0;
};

TEST_F(HLSStreamDownloadTest, EachResourceIsFetchedOnceRangesCutSegmentsDecryptedAndTheJoinSavedAsTheFile) {
  auto started = start("clip.mp4", kBase + "index.m3u8");
  answer(streamBodies());

  ASSERT_EQ(remuxer_->calls().size(), 1u);
  const auto call = remuxer_->calls()[0];
  EXPECT_EQ(call.videoInit, "INIT");
  EXPECT_EQ(call.videoSegments, kPlainSegments);
  EXPECT_FALSE(call.audioInit);
  // all.bin serves both the initialization section and the first segment, and k.key serves two
  // segments, yet each is fetched a single time.
  for (const char* name : {"index.m3u8", "all.bin", "k.key", "enc.bin", "enc2.bin", "plain.bin"}) {
    EXPECT_EQ(askedFor(name), 1u) << name;
  }
  // The upper bound is the number allowed at once; the lower one shows that the transfers do
  // overlap.
  EXPECT_LE(mostRunning_, 4u);
  EXPECT_GE(mostRunning_, 2u);

  // Handed on as a single file is: placed under its name, then the end told.
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_TRUE(delegate_->calls()[0].finished);
  // The expected file is the plain concatenation of the initialization section and the segments,
  // which is how the fake remuxer joins them.
  std::string joined = "INIT";
  for (const auto& segment : kPlainSegments) joined += segment;
  EXPECT_EQ(contents(documentsFile("clip.mp4")), joined);
  EXPECT_FALSE(fs::exists(streamFolder(started.task->id())));
  // Segment bytes, keys left out; the total is known from the ranges and the lengths.
  const auto bodies = streamBodies();
  // Sizes count as fetched, before decryption, and all.bin counts once for its two ranges: 10 + 16
  // + 48 + 12 = 86 bytes.
  const int64_t segmentBytes = static_cast<int64_t>(bodies.at(kBase + "all.bin").size() +
                                                    bodies.at(kBase + "enc.bin").size() +
                                                    bodies.at(kBase + "enc2.bin").size() +
                                                    bodies.at(kBase + "plain.bin").size());
  EXPECT_EQ(started.task->snapshot().bytesDownloaded, segmentBytes);
  EXPECT_EQ(started.task->snapshot().totalBytes, segmentBytes);
}

TEST_F(HLSStreamDownloadTest, AMasterPlaylistsHighestVariantUnderMaxHeightAndItsDefaultAudioAreFetched) {
  auto bodies = streamBodies();
  bodies[kBase + "master.m3u8"] =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",DEFAULT=YES,URI=\"audio.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=900,RESOLUTION=1280x720,AUDIO=\"a\"\nbig.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=300,RESOLUTION=640x360,AUDIO=\"a\"\nindex.m3u8\n";
  bodies[kBase + "audio.m3u8"] = "#EXTM3U\n#EXTINF:1,\na0.aac\n#EXTINF:1,\na1.aac\n#EXT-X-ENDLIST\n";
  bodies[kBase + "a0.aac"] = "audio zero";
  bodies[kBase + "a1.aac"] = "audio one";
  DownloadOptions options;
  // 480 rules out the 720 variant despite its higher bandwidth and leaves the 360 one, which is
  // index.m3u8.
  options.maxHeight = 480;
  auto task = manager_->startDownloadFileBy(kBase + "master.m3u8", "Holidays", "clip.mp4", delegate_, options);
  // Checked before any transfer is answered, so the height is already in the journal while the
  // master playlist is still outstanding.
  EXPECT_EQ(journal_->entries().at(task->id()).maxHeight, 480);  // for a recovery's choice
  answer(bodies);

  EXPECT_EQ(askedFor("big.m3u8"), 0u);
  ASSERT_EQ(remuxer_->calls().size(), 1u);
  EXPECT_EQ(remuxer_->calls()[0].videoSegments, kPlainSegments);
  EXPECT_EQ(remuxer_->calls()[0].audioSegments, (std::vector<std::string>{"audio zero", "audio one"}));
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_TRUE(delegate_->calls()[0].finished);
}

TEST_F(HLSStreamDownloadTest, ACancelStopsEveryTransferAndRemovesEveryFileOfTheStream) {
  auto started = start("clip.mp4", kBase + "index.m3u8");
  // Holding back the last segment leaves the stream half done, with files already stored and one
  // transfer still running.
  answer(streamBodies(), [](const std::string& url) { return url == kBase + "plain.bin"; });
  // The empty last part adds a trailing slash, so the check also requires that the path is a
  // directory.
  ASSERT_TRUE(fs::exists(streamFolder(started.task->id()) / ""));
  ASSERT_FALSE(fs::is_empty(streamFolder(started.task->id())));
  ScriptedDownloadTaskRef held;
  for (const auto& task : sessions().tasks()) {
    if (urlOf(task) == kBase + "plain.bin") held = task;
  }
  ASSERT_NE(held, nullptr);

  manager_->cancelDownloadFileBy(started.task->id());
  settle();
  EXPECT_EQ(held->cancelCount(), 1);
  EXPECT_FALSE(fs::exists(streamFolder(started.task->id())));
  EXPECT_TRUE(remuxer_->calls().empty());
  EXPECT_EQ(journal_->entries().count(started.task->id()), 0u);
  // The scripted transfer reports its cancellation only now, after the download has been removed.
  // The late event must not lead to a notification.
  sessions().finishCancelled(held);
  settle();
  EXPECT_TRUE(delegate_->calls().empty());
}

// A stream's segments are not paused as one body is: the pause is refused and the stream goes on.
TEST_F(HLSStreamDownloadTest, APauseOfAStreamIsRefusedAndItsSegmentsGoOn) {
  auto started = start("clip.mp4", kBase + "index.m3u8");
  answer(streamBodies(), [](const std::string& url) { return url == kBase + "plain.bin"; });
  ScriptedDownloadTaskRef held;
  for (const auto& task : sessions().tasks()) {
    if (urlOf(task) == kBase + "plain.bin") held = task;
  }
  ASSERT_NE(held, nullptr);

  EXPECT_EQ(manager_->pauseDownloadFileBy(started.task->id()), DownloadManager::PauseAnswer::stream);
  settle();
  // The transfer under way has to stay untouched, since the refused pause must not cost the stream
  // any progress.
  EXPECT_EQ(held->cancelCount(), 0);
  EXPECT_NE(started.task->snapshot().status, DownloadStatus::paused);
}

TEST_F(HLSStreamDownloadTest, ARecoveryFetchesThePlaylistAgainAndOnlyTheResourcesNotStoredYet) {
  auto started = start("clip.mp4", kBase + "index.m3u8");
  const auto isLate = [](const std::string& url) { return url == kBase + "enc2.bin" || url == kBase + "plain.bin"; };
  answer(streamBodies(), isLate);
  const auto entry = journal_->entries().at(started.task->id());
  EXPECT_TRUE(entry.isStream);
  // The playlist is not among the stored resources, which is why a recovery has to ask for it
  // again.
  EXPECT_EQ(entry.streamStored.size(), 3u);  // all.bin, k.key, enc.bin
  // The journal's field for a single partly loaded body stays unused, because a stream's progress
  // is kept in its list of stored resources.
  EXPECT_TRUE(entry.body.bodyPath.empty());

  // The process ends; the next one takes the download back.
  manager_->leaveForLater();
  settle();
  EXPECT_TRUE(fs::exists(streamFolder(started.task->id()) / ""));
  answered_.clear();
  asked_.clear();
  // Transfers of the first manager may still count as running. Marking them all as answered means
  // that the next call of answer deals only with those made by the new manager.
  for (const auto& task : sessions().tasks()) answered_.insert(task->taskIdentifier());
  manager_ = std::make_shared<DownloadManager>();
  auto taken = manager_->recoverDownloads(delegate_);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]->id(), started.task->id());
  answer(streamBodies());

  // The order matters too: the playlist comes first, as it names the rest. k.key is missing from
  // the list although enc2.bin needs it, because the stored copy is used.
  EXPECT_EQ(asked_, (std::vector<std::string>{kBase + "index.m3u8", kBase + "enc2.bin", kBase + "plain.bin"}));
  ASSERT_EQ(remuxer_->calls().size(), 1u);
  // The remuxer still receives all four segments, those stored before the recovery together with
  // those fetched after it.
  EXPECT_EQ(remuxer_->calls()[0].videoSegments, kPlainSegments);
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_TRUE(delegate_->calls()[0].finished);
  EXPECT_FALSE(fs::exists(streamFolder(started.task->id())));
}

TEST_F(HLSStreamDownloadTest, ACancelOfATakenBackStreamBeforeItsPlaylistComesRemovesWhatWasStored) {
  auto started = start("clip.mp4", kBase + "index.m3u8");
  answer(streamBodies(), [](const std::string& url) { return url == kBase + "plain.bin"; });
  manager_->leaveForLater();
  settle();
  ASSERT_FALSE(fs::is_empty(streamFolder(started.task->id())));
  manager_ = std::make_shared<DownloadManager>();
  // No transfer is answered after this, so the cancel below arrives while the new manager still
  // waits for the playlist and has not learned from it which files belong to the stream.
  ASSERT_EQ(manager_->recoverDownloads(delegate_).size(), 1u);

  manager_->cancelDownloadFileBy(started.task->id());
  settle();
  EXPECT_FALSE(fs::exists(streamFolder(started.task->id())));
  EXPECT_EQ(journal_->entries().count(started.task->id()), 0u);
}

TEST_F(HLSStreamDownloadTest, AFailedSegmentOrJoinFailsTheDownloadWithItsReasonAndLeavesNothing) {
  struct Case {
    const char* what;
    // Left empty when every address is answered and the failure comes from the join.
    std::string missing;  // a URL answered 404
    ErrorRef remuxFailure;
    bool remuxer;
    std::string reasonPart;
  };
  const std::vector<Case> cases = {
      {"segment", kBase + "enc.bin", nullptr, true, "HTTP status 404"},
      {"key", kBase + "k.key", nullptr, true, "HTTP status 404"},
      {"join", "", makeError("remux", 1, "the container reader gave up"), true, "the container reader gave up"},
      {"no remuxer", "", nullptr, false, "no stream remuxer is installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The platform is installed again in every round, because this pointer differs between the
    // cases. The manager itself stays the same throughout.
    platform_.streamRemuxer = c.remuxer ? remuxer_ : nullptr;
    platform_.install();
    // A null failure also clears the one set by the case before.
    remuxer_->setFailure(c.remuxFailure);
    auto bodies = streamBodies();
    // An address without a body is answered with a 404 by the helper above.
    if (!c.missing.empty()) bodies.erase(c.missing);
    // The delegate collects calls across all cases, so each round compares with the count from
    // before its start.
    const size_t before = delegate_->calls().size();
    // Every case uses the same file name, and the checks below make sure that no file of an
    // earlier round is left under it.
    auto started = start("clip.mp4", kBase + "index.m3u8");
    answer(bodies);
    ASSERT_EQ(delegate_->calls().size(), before + 1);
    EXPECT_FALSE(delegate_->calls().back().finished);
    EXPECT_NE(started.task->snapshot().reason.description().find(c.reasonPart), std::string::npos)
        << started.task->snapshot().reason.description();
    EXPECT_FALSE(fs::exists(streamFolder(started.task->id())));
    EXPECT_FALSE(fs::exists(documentsFile("clip.mp4")));
    // One failed resource has to end the other transfers of the stream too. The list includes
    // those of earlier cases, which must have stopped as well.
    for (const auto& task : sessions().tasks()) {
      EXPECT_NE(task->state(), URLSessionTaskState::running) << urlOf(task) << " still runs";
    }
  }
}

}  // namespace
}  // namespace nuvrel
