// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/stream/HLSPlaylist.h"
#include "platform/Error.h"
#include "platform/StreamCipher.h"
#include "platform/ThreadAnnotations.h"
#include "platform/URL.h"
#include "platform/URLSession.h"

namespace nuvrel {

// The body of one download that turned out to be an HLS stream: from its first playlist to one
// MP4 file. It fetches the media playlists a master playlist names (the chosen variant's, and
// its separate audio's), then every resource the media playlists name (segments, initialization
// sections, keys), each once, through transfers its owner makes in the download's own session
// (retried and resumed by the service as any download's); cuts the byte ranges out of their
// resources and decrypts AES-128 segments; and has the platform's remuxer join the pieces.
//
// Its files live in one folder of its own (given by the owner, inside the app's documents
// directory) and nowhere else; resources stored whole there are not fetched again by a later
// stream of the same download (a recovery), which is told their names.
//
// Threads: the transfer callbacks and `start` come on the session's delegate queue; `stop` may
// come from any thread; the cut and the remux run on a global queue. The guard is never held
// while the owner, the session or the remuxer is called.
class HLSStreamDownload : public std::enable_shared_from_this<HLSStreamDownload> {
 public:
  // What the stream needs of the download it belongs to.
  class Owner {
   public:
    virtual ~Owner() = default;
    // A suspended transfer of `url` in the download's session, whose events the owner hands to
    // this stream; null when there is no session. Every request of the stream is made here.
    virtual URLSessionDownloadTaskRef makeStreamTransfer(int64_t id, const URL& url) = 0;
    // Segment bytes fetched so far, and the total when every segment's size is known (else -1).
    virtual void streamProgressed(int64_t id, int64_t bytesDownloaded, int64_t totalBytes) = 0;
    // The names of the resources stored whole in the folder so far.
    virtual void streamResourcesStored(int64_t id, const std::vector<std::string>& names) = 0;
    // The stream is one MP4 at `file` (inside the stream's folder): the owner moves it away
    // before returning, or it goes with the folder. On a global queue.
    virtual void streamFinished(int64_t id, const URL& file) = 0;
    virtual void streamFailed(int64_t id, ErrorRef error) = 0;
  };

  struct Settings {
    std::filesystem::path folder;
    std::optional<int64_t> maxHeight;
    // Names of resources an earlier stream of this download stored (from the journal): a file
    // of such a name in the folder is taken as stored.
    std::set<std::string> storedBefore;
    size_t maxConcurrentTransfers = 4;
    HLSPlaylist::Limits limits;
  };

  HLSStreamDownload(int64_t id, std::weak_ptr<Owner> owner, Settings settings);
  ~HLSStreamDownload();
  HLSStreamDownload(const HLSStreamDownload&) = delete;
  HLSStreamDownload& operator=(const HLSStreamDownload&) = delete;

  // Reads the playlist body at `path`: false when it holds more than `maxBytes` bytes or cannot
  // be read.
  static bool readPlaylist(const std::string& path, size_t maxBytes, std::string& text);

  // Begins with the download's first playlist, fetched from `url`.
  void start(const std::string& playlistText, const URL& url) EXCLUDES(mutex_);

  // The callbacks of the stream's transfers.
  void didWriteData(URLSessionDownloadTask& transfer, int64_t totalBytesWritten, int64_t totalBytesExpected)
      EXCLUDES(mutex_);
  void didFinishDownloadingTo(URLSessionDownloadTask& transfer, const URL& location) EXCLUDES(mutex_);
  void didCompleteWithError(URLSessionDownloadTask& transfer, const ErrorRef& error) EXCLUDES(mutex_);

  // Stops every transfer; nothing more is told to the owner. With `removeFiles`, the folder goes
  // too (once a remux under way has ended); without, it stays for a later recovery.
  void stop(bool removeFiles) EXCLUDES(mutex_);

 private:
  struct Resource {
    std::optional<URL> url;
    std::string name;
    bool isKey = false;
    bool started = false;
    bool stored = false;
    int64_t size = -1;      // once stored
    int64_t rangeEnd = 0;   // the furthest byte a range of it names (0: used whole)
  };
  struct Piece {
    size_t resource = 0;
    std::optional<HLSPlaylist::ByteRange> range;
    std::optional<size_t> key;  // the key's resource
    StreamCipher::Block iv{};
  };
  struct Rendition {
    std::optional<Piece> init;
    std::vector<Piece> segments;
  };
  struct Fetch {
    bool isPlaylist = false;
    size_t index = 0;  // the playlist's slot (0 video, 1 audio) or the resource
    std::optional<URL> url;
    URLSessionDownloadTaskRef transfer;
    bool stored = false;
    int64_t written = 0;
    int64_t expected = -1;
    std::string text;  // a playlist's body
  };
  struct Launch {
    bool isPlaylist;
    size_t index;
    URL url;
  };

  void launch(const std::vector<Launch>& launches) EXCLUDES(mutex_);
  void fail(const std::string& reason, int64_t code) EXCLUDES(mutex_);
  void failWith(ErrorRef error) EXCLUDES(mutex_);
  // Builds the resources and pieces once every media playlist is in; then fetches.
  void plan() EXCLUDES(mutex_);
  // The resource at `url` (added when new), widened to `range`.
  size_t resourceOf(std::map<std::string, size_t>& byURL, const URL& url, bool isKey,
                    const std::optional<HLSPlaylist::ByteRange>& range) REQUIRES(mutex_);
  // Up to the bound, the next resources not fetched yet; the join once all are stored.
  void fetchMore() EXCLUDES(mutex_);
  std::vector<Launch> nextLaunches() REQUIRES(mutex_);
  void reportProgress() EXCLUDES(mutex_);
  void join() EXCLUDES(mutex_);
  // The pieces as files, then the MP4: null, or the error.
  ErrorRef cutAndRemux(URL& output) EXCLUDES(mutex_);
  std::optional<std::string> pieceFile(const Piece& piece, const std::string& name, std::string& problem)
      EXCLUDES(mutex_);
  void removeFolder();
  std::filesystem::path resourcePath(const Resource& resource) const { return settings_.folder / resource.name; }

  const int64_t id_;
  const std::weak_ptr<Owner> owner_;
  const Settings settings_;

  Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool removeFilesAtEnd_ GUARDED_BY(mutex_) = false;
  bool joining_ GUARDED_BY(mutex_) = false;
  std::map<uint64_t, Fetch> fetches_ GUARDED_BY(mutex_);
  size_t playlistsWanted_ GUARDED_BY(mutex_) = 0;
  std::optional<HLSPlaylist> media_[2] GUARDED_BY(mutex_);
  std::vector<Resource> resources_ GUARDED_BY(mutex_);
  Rendition renditions_[2] GUARDED_BY(mutex_);
  bool hasAudio_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> storedNames_ GUARDED_BY(mutex_);
};

}  // namespace nuvrel
