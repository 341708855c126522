// SPDX-License-Identifier: MIT
#include "engine/stream/HLSStreamDownload.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/Log.h"
#include "platform/Platform.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// Saves an HLS stream as one file: it picks a variant, fetches the resources its playlists name,
// decrypts and cuts them into pieces, and hands those to the platform's remuxer. Control runs from
// start through launch to plan, then round a loop of didFinishDownloadingTo, didCompleteWithError
// and fetchMore until all resources are stored, when join does the rest on a background queue.
// mutex_ guards the shared tables, while calls to the owner and to transfers are made with it
// released. stopped_ ends the work, and whoever sets it first decides which outcome the owner
// hears.
constexpr size_t kKeyBytes = 16;
// Segments are copied and decrypted 1 MiB at a time, so memory use does not grow with segment
// size.
constexpr size_t kCopyPiece = 1 << 20;
constexpr const char* kOutputName = "stream.mp4";

// A name for the resource at `url` that a later stream of the same download gives it too.
std::string resourceName(const URL& url) {
  // The name depends on the URL's text alone, not on its place in the playlist. storedBefore is
  // matched against these names, so a change to the hash or the format makes files kept from an
  // earlier stream unrecognizable and they are fetched again.
  uint64_t hash = 1469598103934665603ULL;  // 64-bit FNV-1a
  for (unsigned char c : url.absoluteString()) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  // The name takes 17 characters, an r and 16 hex digits, plus the terminator, which fits in 24.
  char text[24];
  std::snprintf(text, sizeof text, "r%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Gives -1 when the size cannot be read, so callers can tell a missing file from an empty one.
int64_t fileSize(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

}  // namespace

// The owner is held weakly, so reports lock it first and are dropped once it is gone.
HLSStreamDownload::HLSStreamDownload(int64_t id, std::weak_ptr<Owner> owner, Settings settings)
    : id_(id), owner_(std::move(owner)), settings_(std::move(settings)) {}

HLSStreamDownload::~HLSStreamDownload() = default;

bool HLSStreamDownload::readPlaylist(const std::string& path, size_t maxBytes, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte more than the limit is asked for, so that an oversized file shows itself without
  // being read whole. With a limit of 100, a file of 5000 bytes gives 101 and is refused, while
  // one of exactly 100 passes.
  text.assign(maxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text.size() <= maxBytes;
}

// A media playlist is planned at once from the text given. A master playlist first needs its
// chosen variant, and perhaps an audio rendition, fetched as playlists of their own; plan then
// runs when the last of them is in.
void HLSStreamDownload::start(const std::string& playlistText, const URL& url) {
  auto parsed = HLSPlaylist::parse(playlistText, url, settings_.limits);
  if (auto* problem = std::get_if<std::string>(&parsed)) return fail(*problem, kURLErrorBadServerResponse);
  auto& playlist = std::get<HLSPlaylist>(parsed);
  {
    MutexLock lock(mutex_);
    if (stopped_) return;  // cancelled before it began: no folder is made
  }
  std::error_code error;
  fs::create_directories(settings_.folder, error);
  if (error) return fail("Cannot make the stream's folder: " + error.message(), kURLErrorCannotWriteToFile);
  if (playlist.kind() == HLSPlaylist::Kind::media) {
    {
      MutexLock lock(mutex_);
      media_[0] = std::move(playlist);
    }
    return plan();
  }
  auto variant = playlist.chooseVariant(settings_.maxHeight);
  if (!variant) {
    return fail("The stream has no variant of at most " + std::to_string(settings_.maxHeight.value_or(0)) +
                    " lines (maxHeight).",
                kURLErrorBadServerResponse);
  }
  // Index 0 is the variant and index 1 the separate audio. The same numbers select the slot in
  // media_ and renditions_ later on. audioFor returns renditions that have a URI, which is what
  // allows it to be dereferenced here.
  std::vector<Launch> launches{{true, 0, variant->uri}};
  if (auto audio = playlist.audioFor(*variant)) launches.push_back({true, 1, *audio->uri});
  {
    MutexLock lock(mutex_);
    // Set before any transfer starts, because didCompleteWithError counts it down and plans when
    // it reaches zero.
    playlistsWanted_ = launches.size();
    hasAudio_ = launches.size() > 1;
  }
  logLine("Stream " + std::to_string(id_) + ": variant of " + std::to_string(variant->bandwidth) + " bits/s" +
          (launches.size() > 1 ? " with separate audio" : ""));
  launch(launches);
}

void HLSStreamDownload::launch(const std::vector<Launch>& launches) {
  auto owner = owner_.lock();
  if (!owner) return;
  for (const auto& next : launches) {
    auto transfer = owner->makeStreamTransfer(id_, next.url);
    if (!transfer) return fail("No transfer session for the stream.", kURLErrorCannotConnectToHost);
    bool stopped = false;
    {
      MutexLock lock(mutex_);
      stopped = stopped_;
      if (!stopped) {
        Fetch fetch;
        fetch.isPlaylist = next.isPlaylist;
        fetch.index = next.index;
        fetch.url = next.url;
        fetch.transfer = transfer;
        // Registered before resume, since the callbacks look a transfer up by its identifier and
        // ignore one they do not find. The stop check shares this lock, so a transfer is either
        // seen and cancelled by stop or never started.
        fetches_.emplace(transfer->taskIdentifier(), std::move(fetch));
      }
    }
    if (stopped) return;
    transfer->resume();
  }
}

void HLSStreamDownload::fail(const std::string& reason, int64_t code) {
  failWith(makeError(kURLErrorDomain, code, reason));
}

// The first failure wins: later ones find stopped_ set and return, so the owner is not told twice.
void HLSStreamDownload::failWith(ErrorRef error) {
  std::vector<URLSessionDownloadTaskRef> running;
  bool removeNow = false;
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Transfers are moved out under the lock and cancelled after it is released, so that nothing
    // cancelling sets off meets a held mutex_. With fetches_ empty, their late callbacks find no
    // entry and do nothing.
    for (auto& [identifier, fetch] : fetches_) running.push_back(std::move(fetch.transfer));
    fetches_.clear();
    removeFilesAtEnd_ = true;
    // While joining, the background job is still reading and writing in the folder, so removal is
    // left to that job's end.
    removeNow = !joining_;
  }
  for (auto& transfer : running) {
    if (transfer) transfer->cancel();
  }
  if (removeNow) removeFolder();
  if (auto owner = owner_.lock()) owner->streamFailed(id_, std::move(error));
}

// Unlike failWith, this tells the owner nothing. It may also be called after the stream has
// already stopped, in which case it can still remove the files.
void HLSStreamDownload::stop(bool removeFiles) {
  std::vector<URLSessionDownloadTaskRef> running;
  bool removeNow = false;
  {
    MutexLock lock(mutex_);
    if (!stopped_) {
      stopped_ = true;
      for (auto& [identifier, fetch] : fetches_) running.push_back(std::move(fetch.transfer));
      fetches_.clear();
    }
    removeFilesAtEnd_ = removeFilesAtEnd_ || removeFiles;
    removeNow = removeFiles && !joining_;
  }
  for (auto& transfer : running) {
    if (transfer) transfer->cancel();
  }
  if (removeNow) removeFolder();
}

void HLSStreamDownload::removeFolder() {
  std::error_code error;
  fs::remove_all(settings_.folder, error);
  if (error) logLine("Could not remove " + settings_.folder.string() + ": " + error.message());
}

void HLSStreamDownload::didWriteData(URLSessionDownloadTask& transfer, int64_t totalBytesWritten,
                                     int64_t totalBytesExpected) {
  {
    MutexLock lock(mutex_);
    auto found = fetches_.find(transfer.taskIdentifier());
    if (found == fetches_.end()) return;
    // The counts are running totals for the transfer, so they replace the earlier values and are
    // not added to them.
    found->second.written = totalBytesWritten;
    found->second.expected = totalBytesExpected;
    // Playlist bytes are not part of the stream's size, so they cause no progress report.
    if (found->second.isPlaylist) return;
  }
  reportProgress();
}

void HLSStreamDownload::didFinishDownloadingTo(URLSessionDownloadTask& transfer, const URL& location) {
  // The lock is held through the move into the folder. stop and failWith clear fetches_ under the
  // same lock before removing the folder, so a file cannot be moved in after the removal.
  MutexLock lock(mutex_);
  auto found = fetches_.find(transfer.taskIdentifier());
  if (found == fetches_.end()) return;
  Fetch& fetch = found->second;
  if (fetch.isPlaylist) {
    // The body is read here and parsed later in didCompleteWithError. fetch.text carries the
    // playlist when stored is true and the reason for failure when it is false.
    fetch.stored = readPlaylist(location.path(), settings_.limits.maxBytes, fetch.text);
    if (!fetch.stored) fetch.text = "The stream's playlist is larger than " + std::to_string(settings_.limits.maxBytes) + " bytes.";
    return;
  }
  const Resource& resource = resources_[fetch.index];
  // Checked before the file is stored, so that an error page sent in place of a key fails now and
  // not at decryption.
  if (resource.isKey && fileSize(location.path()) != static_cast<int64_t>(kKeyBytes)) {
    fetch.text = "A key of the stream is not 16 bytes long.";
    return;
  }
  // Moved into the stream's folder in one step; across file systems, copied under a temporary
  // name first, so that a file of the resource's name is always whole.
  const fs::path target = resourcePath(resource);
  std::error_code error;
  fs::rename(location.path(), target, error);
  if (error) {
    // The copy lands in the target's own folder, so the second rename stays within one file
    // system.
    const fs::path partial = target.string() + ".part";
    error.clear();
    fs::copy_file(location.path(), partial, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(partial, target, error);
  }
  if (error) {
    fetch.text = "Cannot store a segment of the stream: " + error.message();
    return;
  }
  fetch.stored = true;
}

void HLSStreamDownload::didCompleteWithError(URLSessionDownloadTask& transfer, const ErrorRef& error) {
  Fetch fetch;
  {
    MutexLock lock(mutex_);
    auto found = fetches_.find(transfer.taskIdentifier());
    if (found == fetches_.end()) return;
    // The entry is taken out before anything else, which frees its place for fetchMore:
    // nextLaunches counts the entries of fetches_ as running transfers.
    fetch = std::move(found->second);
    fetches_.erase(found);
    if (stopped_) return;
  }
  if (error) return failWith(error);
  // Reached when the transfer ended without an error but didFinishDownloadingTo stored nothing. An
  // empty text means it left no reason.
  if (!fetch.stored) {
    return fail(fetch.text.empty() ? std::string("A part of the stream came without a body.") : fetch.text,
                fetch.isPlaylist ? kURLErrorBadServerResponse : kURLErrorCannotWriteToFile);
  }
  if (fetch.isPlaylist) {
    // Relative URIs are resolved against this playlist's own URL, not the master's.
    auto parsed = HLSPlaylist::parse(fetch.text, *fetch.url, settings_.limits);
    if (auto* problem = std::get_if<std::string>(&parsed)) return fail(*problem, kURLErrorBadServerResponse);
    // A variant has to lead straight to segments; a master playlist nested in another is refused.
    if (std::get<HLSPlaylist>(parsed).kind() != HLSPlaylist::Kind::media) {
      return fail("A variant of the stream is not a media playlist.", kURLErrorBadServerResponse);
    }
    bool allIn = false;
    {
      MutexLock lock(mutex_);
      media_[fetch.index] = std::move(std::get<HLSPlaylist>(parsed));
      // Counted down under the lock, so when two playlists complete together just one of them sees
      // zero and calls plan.
      allIn = --playlistsWanted_ == 0;
    }
    if (allIn) plan();
    return;
  }
  std::vector<std::string> stored;
  {
    MutexLock lock(mutex_);
    Resource& resource = resources_[fetch.index];
    resource.stored = true;
    resource.size = fileSize(resourcePath(resource));
    storedNames_.push_back(resource.name);
    // A copy, so that the owner can be called without the lock.
    stored = storedNames_;
  }
  if (auto owner = owner_.lock()) owner->streamResourcesStored(id_, stored);
  reportProgress();
  fetchMore();
}

// Gives the index of the resource for a URL, adding it on first sight, so that a key or file
// shared by many segments is fetched once. Indexes are used because resources_ may move its
// elements as it grows. The caller holds mutex_.
size_t HLSStreamDownload::resourceOf(std::map<std::string, size_t>& byURL, const URL& url, bool isKey,
                                     const std::optional<HLSPlaylist::ByteRange>& range) {
  // The current size is the index a new entry will get. If the URL is already known, emplace
  // changes nothing and found gives the earlier index.
  auto [found, added] = byURL.emplace(url.absoluteString(), resources_.size());
  if (added) {
    Resource resource;
    resource.url = url;
    resource.name = resourceName(url);
    resource.isKey = isKey;
    resources_.push_back(std::move(resource));
  }
  Resource& resource = resources_[found->second];
  // Keeps the furthest byte a range reaches, as a size to fall back on in progress reports. Ranges
  // of 1000 bytes at 0 and 500 at 1000 give 1500.
  if (range) resource.rangeEnd = std::max(resource.rangeEnd, range->offset + range->length);
  return found->second;
}

// Turns the playlists into pieces (what to cut, from which resource, with which key) and a list of
// distinct resources to fetch. It runs once, after the playlists are in place.
void HLSStreamDownload::plan() {
  bool needsKey = false;
  size_t pieces = 0;
  {
    MutexLock lock(mutex_);
    std::map<std::string, size_t> byURL;
    for (size_t slot = 0; slot < 2; ++slot) {
      if (!media_[slot]) continue;
      const HLSPlaylist& playlist = *media_[slot];
      Rendition& rendition = renditions_[slot];
      if (playlist.map()) {
        Piece init;
        init.range = playlist.map()->range;
        init.resource = resourceOf(byURL, playlist.map()->uri, false, init.range);
        rendition.init = init;
      }
      for (const auto& segment : playlist.segments()) {
        Piece piece;
        if (segment.key) {
          piece.key = resourceOf(byURL, segment.key->uri, true, std::nullopt);
          // Worked out here because an IV not given by the tag comes from the segment's sequence
          // number, which the piece does not carry.
          piece.iv = segment.iv();
          needsKey = true;
        }
        piece.range = segment.range;
        piece.resource = resourceOf(byURL, segment.uri, false, piece.range);
        rendition.segments.push_back(piece);
        ++pieces;
      }
    }
    // Stored by an earlier stream of this download: kept, not fetched again.
    for (auto& resource : resources_) {
      if (settings_.storedBefore.count(resource.name) == 0) continue;
      const int64_t size = fileSize(resourcePath(resource));
      // A listed file that has gone missing, or a key of the wrong length, is not marked as stored
      // and so is fetched again.
      if (size < 0 || (resource.isKey && size != static_cast<int64_t>(kKeyBytes))) continue;
      resource.stored = true;
      resource.size = size;
      storedNames_.push_back(resource.name);
    }
  }
  auto platform = Platform::current();
  if (!platform) return fail("The platform is shut down.", kURLErrorCancelled);
  // The remuxer and cipher are checked before any segment is fetched, so a stream that cannot be
  // joined fails without downloading it.
  if (!platform->streamRemuxer) return fail("Streams cannot be saved here: no stream remuxer is installed.", kURLErrorCannotWriteToFile);
  if (needsKey && !platform->streamCipher) {
    return fail("Encrypted streams (AES-128) cannot be decrypted here.", kURLErrorCannotWriteToFile);
  }
  logLine("Stream " + std::to_string(id_) + ": " + std::to_string(pieces) + " segments");
  std::vector<std::string> stored;
  {
    MutexLock lock(mutex_);
    stored = storedNames_;
  }
  if (auto owner = owner_.lock()) owner->streamResourcesStored(id_, stored);
  reportProgress();
  fetchMore();
}

// The caller holds mutex_. With a limit of 3 and one transfer running, the next two resources
// neither started nor stored are returned.
std::vector<HLSStreamDownload::Launch> HLSStreamDownload::nextLaunches() {
  std::vector<Launch> launches;
  size_t running = fetches_.size();
  for (size_t index = 0; index < resources_.size() && running < settings_.maxConcurrentTransfers; ++index) {
    Resource& resource = resources_[index];
    if (resource.started || resource.stored) continue;
    // Marked before the transfer exists, so that another fetchMore on a different thread does not
    // pick the same resource.
    resource.started = true;
    launches.push_back({false, index, *resource.url});
    ++running;
  }
  return launches;
}

void HLSStreamDownload::fetchMore() {
  std::vector<Launch> launches;
  bool allStored = false;
  {
    MutexLock lock(mutex_);
    if (stopped_ || joining_) return;
    launches = nextLaunches();
    allStored = std::all_of(resources_.begin(), resources_.end(), [](const Resource& r) { return r.stored; });
    // Set under the lock that found all resources stored, so two completions arriving together
    // cannot both start the join.
    if (allStored) joining_ = true;
  }
  if (!launches.empty()) launch(launches);
  if (allStored) join();
}

void HLSStreamDownload::reportProgress() {
  int64_t bytes = 0;
  int64_t total = 0;
  {
    MutexLock lock(mutex_);
    // These pointers lead into fetches_ and hold only while the lock does.
    std::map<size_t, const Fetch*> running;
    for (const auto& [identifier, fetch] : fetches_) {
      if (!fetch.isPlaylist) running[fetch.index] = &fetch;
    }
    for (size_t index = 0; index < resources_.size(); ++index) {
      const Resource& resource = resources_[index];
      if (resource.isKey) continue;
      int64_t size = -1;
      if (resource.stored) {
        size = resource.size;
        bytes += std::max<int64_t>(resource.size, 0);
      } else if (auto found = running.find(index); found != running.end()) {
        bytes += found->second->written;
        size = found->second->expected;
      }
      // A size from the transfer or the file is preferred. The end of the furthest range stands in
      // when there is none.
      if (size < 0 && resource.rangeEnd > 0) size = resource.rangeEnd;
      if (size < 0 || total < 0) {
        // One unknown size makes the whole total unknown, and -1 then sticks for the rest of the
        // loop. A stored file of 100 bytes, one at 50 of 200 and one of unknown size report 150
        // bytes of -1.
        total = -1;
      } else {
        total += size;
      }
    }
  }
  if (auto owner = owner_.lock()) owner->streamProgressed(id_, bytes, total);
}

void HLSStreamDownload::join() {
  auto platform = Platform::current();
  if (!platform) return;
  // The block holds a strong reference, which keeps this object alive until the join ends even if
  // its owner lets go.
  auto self = shared_from_this();
  platform->dispatch->globalQueue(QualityOfService::utility)->async([self] {
    URL output = URL::fileURL(self->settings_.folder / kOutputName);
    ErrorRef error = self->cutAndRemux(output);
    bool stopped = false;
    {
      MutexLock lock(self->mutex_);
      // Reading stopped_ and setting it happen under one lock, so a stop or failure comes either
      // before, and silences the result, or after, and changes nothing about it.
      stopped = self->stopped_;
      self->stopped_ = true;
      self->joining_ = false;
    }
    auto owner = self->owner_.lock();
    if (!stopped && owner) {
      if (error) {
        owner->streamFailed(self->id_, std::move(error));
      } else {
        // The output lies inside the folder that is removed next, so the owner has to have taken
        // the file by the time this call returns.
        owner->streamFinished(self->id_, output);
      }
    }
    self->removeFolder();
  });
}

// Gives the path of a file holding just this piece in the clear, or nothing with the reason in
// problem. A piece with neither range nor key uses the stored file itself, without a copy.
std::optional<std::string> HLSStreamDownload::pieceFile(const Piece& piece, const std::string& name,
                                                        std::string& problem) {
  Resource resource;
  std::optional<Resource> key;
  {
    MutexLock lock(mutex_);
    resource = resources_[piece.resource];
    if (piece.key) key = resources_[*piece.key];
  }
  const fs::path source = resourcePath(resource);
  if (!piece.range && !key) return source.string();  // the whole file, as it came

  std::ifstream in(source, std::ios::binary);
  const int64_t size = fileSize(source);
  const int64_t offset = piece.range ? piece.range->offset : 0;
  const int64_t length = piece.range ? piece.range->length : size;
  // The length is compared with what is left after the offset, which avoids adding two numbers
  // from the playlist that could overflow. For a file of 1000 bytes, offset 900 with length 200 is
  // refused because 200 exceeds 100.
  if (!in || size < 0 || offset > size || length > size - offset) {
    problem = "A byte range of the stream lies outside its segment.";
    return std::nullopt;
  }
  std::unique_ptr<StreamCipher::Decryption> decryption;
  if (key) {
    StreamCipher::Block keyBytes{};
    std::ifstream keyFile(resourcePath(*key), std::ios::binary);
    keyFile.read(reinterpret_cast<char*>(keyBytes.data()), kKeyBytes);
    auto platform = Platform::current();
    // The order matters: the decryption is created last, after the key has been read in full and
    // the cipher is known to exist.
    if (keyFile.gcount() != static_cast<std::streamsize>(kKeyBytes) || !platform || !platform->streamCipher ||
        !(decryption = platform->streamCipher->decryptAES128CBC(keyBytes, piece.iv))) {
      problem = "Encrypted streams (AES-128) cannot be decrypted here.";
      return std::nullopt;
    }
  }
  const fs::path target = settings_.folder / name;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  in.seekg(offset);
  std::string buffer(kCopyPiece, '\0');
  std::string plain;
  int64_t left = length;
  while (left > 0) {
    const auto piecePart = static_cast<std::streamsize>(std::min<int64_t>(left, kCopyPiece));
    in.read(buffer.data(), piecePart);
    if (in.gcount() != piecePart) {
      problem = "A segment of the stream could not be read back.";
      return std::nullopt;
    }
    left -= piecePart;
    if (decryption) {
      // The decrypted text may be shorter than what went in, as a cipher can hold back its last
      // block, so its own size is written and not piecePart.
      plain.clear();
      if (!decryption->update(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(piecePart), plain)) {
        problem = "A segment of the stream cannot be decrypted.";
        return std::nullopt;
      }
      out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    } else {
      out.write(buffer.data(), piecePart);
    }
  }
  if (decryption) {
    plain.clear();
    // The end of the padding can be checked only once all the data is in, so a wrong key may show
    // up here and not in update.
    if (!decryption->finish(plain)) {
      problem = "A segment of the stream cannot be decrypted (a wrong key, or a cut segment).";
      return std::nullopt;
    }
    out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
  }
  out.flush();
  // A failed write leaves the stream in a failed state, so one check after the flush covers the
  // opening and the writes above.
  if (!out) {
    problem = "Cannot write a segment of the stream.";
    return std::nullopt;
  }
  return target.string();
}

ErrorRef HLSStreamDownload::cutAndRemux(URL& output) {
  Rendition renditions[2];
  bool hasAudio = false;
  {
    MutexLock lock(mutex_);
    // Copied so that the long work of cutting runs without the lock.
    renditions[0] = renditions_[0];
    renditions[1] = renditions_[1];
    hasAudio = hasAudio_ && !renditions_[1].segments.empty();
  }
  StreamRendition files[2];
  for (size_t slot = 0; slot < (hasAudio ? 2u : 1u); ++slot) {
    // Pieces are named pv-init, pv0, pv1 for the variant and pa-init, pa0 for the audio. Fetched
    // resources start with r, so the two kinds do not collide in the folder.
    const char letter = slot == 0 ? 'v' : 'a';
    std::string problem;
    if (renditions[slot].init) {
      auto file = pieceFile(*renditions[slot].init, std::string("p") + letter + "-init", problem);
      if (!file) return makeError(kURLErrorDomain, kURLErrorCannotWriteToFile, problem);
      files[slot].initSection = *file;
    }
    for (size_t index = 0; index < renditions[slot].segments.size(); ++index) {
      {
        MutexLock lock(mutex_);
        // A null error normally means success, but join reads stopped_ as well and so does not
        // report this as a finished stream. The check comes before each segment, so a stop takes
        // effect after at most the one being cut.
        if (stopped_) return nullptr;  // nothing more is told
      }
      auto file = pieceFile(renditions[slot].segments[index], std::string("p") + letter + std::to_string(index),
                            problem);
      if (!file) return makeError(kURLErrorDomain, kURLErrorCannotWriteToFile, problem);
      files[slot].segments.push_back(*file);
    }
  }
  auto platform = Platform::current();
  if (!platform || !platform->streamRemuxer) {
    return makeError(kURLErrorDomain, kURLErrorCannotWriteToFile,
                     "Streams cannot be saved here: no stream remuxer is installed.");
  }
  std::optional<StreamRendition> audio;
  // Without separate audio the remuxer gets an empty optional, not a rendition with no segments.
  if (hasAudio) audio = files[1];
  logLine("Stream " + std::to_string(id_) + ": joining its segments");
  return platform->streamRemuxer->remux(files[0], audio, output.path());
}

}  // namespace nuvrel
