// SPDX-License-Identifier: MIT
#include "platform/fs/LogDownloadJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <climits>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/CRC32.h"
#include "platform/posix/FileDescriptorIO.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCompactSuffix = ".log.new";
constexpr char kEntryKind = 'E';
constexpr char kRemovalKind = 'R';
constexpr size_t kHeaderBytes = 8;                // length, then CRC-32 of what follows
constexpr uint32_t kLargestRecord = 1024 * 1024;  // an entry is a few hundred bytes

void putWord(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t wordAt(const std::string& text, size_t at) {
  uint32_t value = 0;
  // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and spoil
  // the higher bytes already gathered.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(text[at + i]);
  return value;
}

// Length and checksum cover the kind byte as well as the body. Removing download 42 has the
// payload "R42": a length word of 3, a checksum word and 3 bytes, 11 bytes in all.
std::string framed(char kind, const std::string& body) {
  std::string payload;
  payload.reserve(body.size() + 1);
  payload.push_back(kind);
  payload += body;
  std::string record;
  record.reserve(kHeaderBytes + payload.size());
  putWord(record, static_cast<uint32_t>(payload.size()));
  putWord(record, crc32Of(payload));
  return record + payload;
}

std::optional<int64_t> idFromText(std::string_view text) { return FolderDownloadJournal::idFromName(text); }

// The id an entry's text names, when it can be told from a text that is no entry this release
// reads.
std::optional<int64_t> idNamedIn(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto found = json.find("id");
  if (found == json.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned() && found->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return found->get<int64_t>();
}

// Whether the bytes from `at` on are what an append cut short leaves: a part of a header, a
// record the file ends inside, a last record whose bytes did not all reach the disk, or zeros.
bool isTornTail(const std::string& text, size_t at) {
  const size_t left = text.size() - at;
  if (left < kHeaderBytes) return true;
  const uint32_t length = wordAt(text, at);
  if (length == 0) {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), [](char c) { return c == 0; });
  }
  return left - kHeaderBytes <= length;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void syncFolder(const fs::path& folder) { FileDescriptorIO::syncFolder(folder.c_str()); }

// Whether `path` still names the file `fd` has open: a log compacted or removed since it was
// opened is another file by then.
bool stillNamed(int fd, const fs::path& path) {
  struct stat opened, there;
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &there) == 0 && opened.st_ino == there.st_ino &&
         opened.st_dev == there.st_dev;
}

// Opens `path` when it is a regular file (never following a link, never waiting on a pipe).
FileDescriptor openRegular(const fs::path& path, int flags) {
  FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return fd;
}

// Opens and locks `path` when no live process holds it.
FileDescriptor lockUnheld(const fs::path& path, int flags) {
  FileDescriptor fd = openRegular(path, flags);
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd.get(), path)) return {};
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[64 * 1024];
  off_t at = 0;
  for (;;) {
    ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

// A short write goes on where it stopped: if 60 of 100 bytes are written at offset 40, the other
// 40 go to offset 100. On false, errno holds the reason for the callers to log.
bool writeAllAt(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(wrote));
    at += wrote;
  }
  return true;
}

std::string uniqueLogName() {
  std::random_device device;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
         std::to_string(device() % 1000000) + LogDownloadJournal::kLogSuffix;
}

}  // namespace

std::string LogDownloadJournal::entryRecord(const DownloadJournalEntry& entry) {
  return framed(kEntryKind, FolderDownloadJournal::encode(entry));
}

std::string LogDownloadJournal::removalRecord(int64_t id) { return framed(kRemovalKind, std::to_string(id)); }

LogDownloadJournal::Contents LogDownloadJournal::parse(const std::string& text) {
  Contents contents;
  size_t at = 0;
  while (text.size() - at >= kHeaderBytes) {
    const uint32_t length = wordAt(text, at);
    if (length == 0 || length > kLargestRecord || text.size() - at - kHeaderBytes < length) break;
    const std::string_view payload(text.data() + at + kHeaderBytes, length);
    if (crc32Of(payload) != wordAt(text, at + 4)) break;
    const std::string_view body = payload.substr(1);
    // A whole record this release cannot decode is passed over (the records after it are whole
    // too); the id it names stands for what it cannot read, so no earlier record of it is taken.
    std::optional<int64_t> unread;
    bool read = false;
    if (payload[0] == kEntryKind) {
      if (auto entry = FolderDownloadJournal::decode(std::string(body))) {
        contents.unreadable.erase(entry->id);
        const int64_t id = entry->id;
        contents.entries[id] = std::move(*entry);
        read = true;
      } else {
        unread = idNamedIn(body);
      }
    } else if (payload[0] == kRemovalKind) {
      if (auto id = idFromText(body)) {
        contents.unreadable.erase(*id);
        contents.entries.erase(*id);
        read = true;
      }
    }
    if (!read) {
      contents.damaged = true;
      if (unread) {
        contents.entries.erase(*unread);
        contents.unreadable.insert(*unread);
      }
    }
    at += kHeaderBytes + length;
    contents.wholeBytes = at;
  }
  if (!isTornTail(text, at)) contents.damaged = true;
  return contents;
}

LogDownloadJournal::LogDownloadJournal(Options options)
    : options_(std::move(options)),
      folder_(options_.dataFolder / FolderDownloadJournal::kFolderName),
      folders_(FolderDownloadJournal::Options{options_.dataFolder, options_.log, options_.unixSeconds,
                                              options_.maxAge, options_.transfersFolder,
                                              options_.documentsFolder}) {
  MutexLock lock(mutex_);
  dropExpired();
}

LogDownloadJournal::~LogDownloadJournal() {
  MutexLock lock(mutex_);
  // Removed while still locked, so that no other process takes it up in between.
  if (fd_.valid() && own_.empty()) ::unlink(path_.c_str());
  fd_.reset();
}

void LogDownloadJournal::log(const std::string& line) {
  if (options_.log) options_.log->writeLine(escapeControlCharacters(line));
}

fs::path LogDownloadJournal::logPath() const {
  MutexLock lock(mutex_);
  return path_;
}

int64_t LogDownloadJournal::flushes() const {
  MutexLock lock(mutex_);
  return flushes_;
}

// Runs on first use and again after dropLogIfEmpty has removed the log. When no log can be made,
// broken_ keeps later records from trying and reporting the same failure again.
bool LogDownloadJournal::openLog() {
  if (fd_.valid()) return true;
  if (broken_) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const fs::path path = folder_ / uniqueLogName();
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      break;
    }
    // Another process may have taken the new, empty file for a dead one before the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd.get(), path)) continue;
    path_ = path;
    fd_ = std::move(fd);
    size_ = 0;
    // The folder's entry for the new file may not be on disk yet, so the first flush syncs the
    // folder too; otherwise a power failure could lose the log's name.
    nameFlushed_ = false;
    return true;
  }
  log("Cannot make a download journal log in " + folder_.string() + ": " + std::strerror(errno));
  broken_ = true;
  return false;
}

// Returns the record's sequence number for awaitFlush. Numbers run on across compactions and new
// logs, so a waiting thread's number keeps its meaning when the file changes. The record is with
// the kernel by then, not necessarily on disk.
std::optional<uint64_t> LogDownloadJournal::append(const std::string& record, int64_t id) {
  if (!openLog()) return std::nullopt;
  if (!writeAllAt(fd_.get(), record, size_)) {
    const int code = errno;
    // A part written would hide every record after it.
    if (::ftruncate(fd_.get(), size_) != 0) broken_ = true;
    log("Could not journal download " + std::to_string(id) + ": " + std::strerror(code));
    return std::nullopt;
  }
  size_ += static_cast<int64_t>(record.size());
  return ++appended_;
}

// Entered and left with mutex_ held. If records 5, 6 and 7 are appended and their threads wait,
// the first one here flushes through 7 and all three return after one fdatasync; record 8,
// appended meanwhile, needs another round.
void LogDownloadJournal::awaitFlush(uint64_t sequence) {
  awaitedThrough_ = std::max(awaitedThrough_, sequence);
  while (flushedThrough_ < sequence) {
    if (flushing_) {
      flushed_.wait(mutex_);
      continue;
    }
    // This thread flushes everything appended so far; the others wait for it, not for the lock.
    flushing_ = true;
    const uint64_t target = appended_;
    // Copied while the lock is held. Compaction and dropLogIfEmpty wait for flushing_ to clear
    // before they close this descriptor.
    const int fd = fd_.get();
    const bool nameToo = !nameFlushed_;
    mutex_.unlock();
    if (options_.beforeFlush) options_.beforeFlush();
    int code = ::fdatasync(fd) == 0 ? 0 : errno;
    if (code == 0 && nameToo) syncFolder(folder_);
    mutex_.lock();
    flushing_ = false;
    ++flushes_;
    if (code != 0) log("Could not flush the download journal " + path_.string() + ": " + std::strerror(code));
    if (code == 0 && nameToo) nameFlushed_ = true;
    // A failed flush is logged, not retried: the download goes on, as after any failed write.
    flushedThrough_ = std::max(flushedThrough_, target);
    flushed_.notify_all();
  }
}

void LogDownloadJournal::write(const DownloadJournalEntry& entry, bool durably) {
  MutexLock lock(mutex_);
  DownloadJournalEntry written = entry;
  // The stamp decides which of two copies takeUnheld keeps and when dropExpired gives the entry
  // up.
  if (options_.unixSeconds) written.updatedAt = options_.unixSeconds();
  const std::string record = entryRecord(written);
  auto sequence = append(record, entry.id);
  if (!sequence) return;
  Own& own = own_[entry.id];
  // Only the newest record of an id counts as live: replacing 300 bytes by 320 adds 20 to
  // liveBytes_, while the log grows by 320.
  liveBytes_ += static_cast<int64_t>(record.size()) - own.recordBytes;
  own = Own{std::move(written), static_cast<int64_t>(record.size())};
  // own_ must hold the new entry by now, as a compaction writes the log from it. After a
  // successful one, awaitFlush returns at once.
  compactIfGrown();
  if (durably) awaitFlush(*sequence);
}

void LogDownloadJournal::record(const DownloadJournalEntry& entry) { write(entry, true); }

// Without the flush, the record outlives a crash of this process but may be lost in a power
// failure until a later flush covers it.
void LogDownloadJournal::recordProgress(const DownloadJournalEntry& entry) { write(entry, false); }

void LogDownloadJournal::recordUnflushed(const DownloadJournalEntry& entry) { write(entry, false); }

void LogDownloadJournal::flush() {
  MutexLock lock(mutex_);
  if (fd_.valid()) awaitFlush(appended_);
}

void LogDownloadJournal::drop(int64_t id, bool durably) {
  MutexLock lock(mutex_);
  auto found = own_.find(id);
  if (found == own_.end()) return;  // another process's, or never journaled
  liveBytes_ -= found->second.recordBytes;
  own_.erase(found);
  // Written even when the log is about to go: dropLogIfEmpty may keep the file for a newly
  // recorded entry, and a crash before the unlink must not bring this download back.
  auto sequence = append(removalRecord(id), id);
  if (!sequence) return;
  if (own_.empty() && dropLogIfEmpty(durably)) return;
  compactIfGrown();
  if (durably) awaitFlush(*sequence);
}

// Deleting the file takes the place of flushing its last removal record. False means that the log
// stays, or that another thread has removed it already.
bool LogDownloadJournal::dropLogIfEmpty(bool durably) {
  while (flushing_) flushed_.wait(mutex_);  // the flushing thread still uses the file
  if (!own_.empty() || !fd_.valid()) return false;  // recorded into while this waited
  ::unlink(path_.c_str());
  // Gone from the disk too before a durable removal returns (or one another thread waits for);
  // the records of a settled drop need not be.
  if (durably || flushedThrough_ < awaitedThrough_) {
    syncFolder(folder_);
    ++flushes_;
  }
  fd_.reset();
  path_.clear();
  size_ = 0;
  liveBytes_ = 0;
  // The records so far went with the file, so threads waiting in awaitFlush are released instead
  // of flushing a closed descriptor.
  flushedThrough_ = appended_;
  flushed_.notify_all();
  return true;
}

void LogDownloadJournal::remove(int64_t id) { drop(id, true); }

void LogDownloadJournal::removeSettled(int64_t id) { drop(id, false); }

void LogDownloadJournal::letGo(int64_t id) {
  MutexLock lock(mutex_);
  auto found = own_.find(id);
  if (found == own_.end()) return;
  // Written in the folder form, which nobody holds once let go: a recovery in this process takes
  // it as one in a later process does. A crash before the removal's record leaves it in both
  // places, taken once.
  folders_.record(found->second.entry);
  folders_.letGo(id);
  std::error_code error;
  // The file's presence shows that the entry reached the folder form; this log gives the entry up
  // only after that check.
  if (!fs::exists(folder_ / std::to_string(id), error)) return;  // stays here, for a later process
  liveBytes_ -= found->second.recordBytes;
  own_.erase(found);
  if (!append(removalRecord(id), id)) return;
  if (!own_.empty() || !dropLogIfEmpty(false)) compactIfGrown();
}

// Rewrites the log with one record for each current entry. Both limits must be passed: with
// compactAbove 65536, compactRatio 4 and 20000 live bytes, a log of 70000 bytes stays and one of
// 90000 is rewritten.
void LogDownloadJournal::compactIfGrown() {
  auto grown = [this]() REQUIRES(mutex_) {
    return fd_.valid() && size_ > options_.compactAbove && size_ > options_.compactRatio * liveBytes_;
  };
  if (!grown()) return;
  while (flushing_) flushed_.wait(mutex_);  // the flushing thread still uses the old file
  if (!grown()) return;                     // compacted, or removed, while this waited
  // Built beside the old log, flushed, then renamed over it, so that a crash leaves either the old
  // log or the complete new one under path_.
  const fs::path fresh = fs::path(path_.string().substr(0, path_.string().size() - std::strlen(kLogSuffix)) +
                                  kCompactSuffix);
  std::string text;
  for (const auto& [id, own] : own_) text += entryRecord(own.entry);
  FileDescriptor fd(::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  int code = 0;
  // Locked before its name replaces the old one's, so that no other process finds it unheld.
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !writeAllAt(fd.get(), text, 0) ||
      ::fdatasync(fd.get()) != 0 || ::rename(fresh.c_str(), path_.c_str()) != 0) {
    code = errno;
  }
  if (code != 0) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    log("Could not compact the download journal " + path_.string() + ": " + std::strerror(code));
    return;
  }
  // The sync makes the rename last. Since own_ already reflects each record appended so far, the
  // new file covers them all and the waiting threads can be released.
  syncFolder(folder_);
  ++flushes_;
  fd_ = std::move(fd);
  size_ = static_cast<int64_t>(text.size());
  liveBytes_ = size_;
  nameFlushed_ = true;
  flushedThrough_ = appended_;
  flushed_.notify_all();
}

std::vector<fs::path> LogDownloadJournal::otherLogs() const {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder_, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    if (endsWith(path.filename().string(), kLogSuffix) && path != path_) found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

const std::map<int64_t, DownloadJournalEntry>& LogDownloadJournal::seen(const fs::path& log) {
  Seen& seen = seen_[log];
  struct stat info;
  if (::lstat(log.c_str(), &info) != 0) {
    seen = Seen{};
    return seen.entries;
  }
  const int64_t modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  if (seen.device == info.st_dev && seen.inode == info.st_ino && seen.size == info.st_size &&
      seen.modified == modified) {
    return seen.entries;
  }
  FileDescriptor fd = openRegular(log, O_RDONLY);
  seen = Seen{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), info.st_size, modified, {}};
  if (fd.valid()) seen.entries = parse(readAll(fd.get())).entries;
  return seen.entries;
}

std::optional<int64_t> LogDownloadJournal::highestId() {
  MutexLock lock(mutex_);
  return highestIdLocked();
}

int64_t LogDownloadJournal::reserveId(int64_t atLeast) {
  MutexLock lock(mutex_);
  // Every process chooses under the journal folder's lock, and records the id before it lets go:
  // the next chooser finds it among the entries, whichever process it is.
  FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool locked = folder.valid();
  while (locked && ::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) locked = false;
  }
  if (!locked) log("Cannot lock the download journal " + folder_.string() + ": " + std::strerror(errno));
  const auto highest = highestIdLocked();
  const int64_t id = highest && *highest >= atLeast ? *highest + 1 : atLeast;
  // Held under the id until the download's own record replaces it; unflushed, as nothing is lost
  // with it (a later process that finds it takes back a download with no URL, and drops it).
  DownloadJournalEntry reserved;
  reserved.id = id;
  if (options_.unixSeconds) reserved.updatedAt = options_.unixSeconds();
  const std::string record = entryRecord(reserved);
  if (append(record, id)) {
    Own& own = own_[id];
    liveBytes_ += static_cast<int64_t>(record.size()) - own.recordBytes;
    own = Own{std::move(reserved), static_cast<int64_t>(record.size())};
  }
  return id;
}

std::optional<int64_t> LogDownloadJournal::highestIdLocked() {
  std::optional<int64_t> highest;
  auto consider = [&highest](int64_t id) {
    if (!highest || id > *highest) highest = id;
  };
  if (!own_.empty()) consider(own_.rbegin()->first);
  std::map<fs::path, Seen> kept;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder_, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (auto id = idFromText(name)) {
      consider(*id);  // a folder-form entry
    } else if (endsWith(name, kLogSuffix) && path != path_) {
      const auto& entries = seen(path);
      if (!entries.empty()) consider(entries.rbegin()->first);
      kept.insert(seen_.extract(path));
    }
  }
  seen_ = std::move(kept);  // forgets the logs that are gone
  return highest;
}

std::vector<DownloadJournalEntry> LogDownloadJournal::takeUnheld() {
  MutexLock lock(mutex_);
  std::map<int64_t, DownloadJournalEntry> found;
  // One id in two places (a crash while it moved) is taken once: as last written.
  auto keep = [&found](DownloadJournalEntry entry) {
    auto [it, fresh] = found.emplace(entry.id, entry);
    if (!fresh && entry.updatedAt > it->second.updatedAt) it->second = std::move(entry);
  };
  // Each dead log, and why it is kept aside rather than removed once taken (nothing: removed).
  std::vector<std::pair<fs::path, std::string>> deadLogs;
  std::vector<FileDescriptor> locks;  // held until the logs are gone
  std::set<int64_t> unreadable;
  for (const fs::path& path : otherLogs()) {
    FileDescriptor fd = lockUnheld(path, O_RDONLY);
    if (!fd.valid()) continue;  // a live process's
    const std::string text = readAll(fd.get());
    Contents contents = parse(text);
    std::string why;
    if (contents.damaged) {
      why = "holds records this release cannot read";
      std::string ids;
      for (int64_t id : contents.unreadable) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      if (!ids.empty()) why += " (download " + ids + ")";
    } else if (contents.wholeBytes < text.size()) {
      log("The download journal " + path.string() + " ends in a torn record; its last " +
          std::to_string(text.size() - contents.wholeBytes) + " bytes are ignored");
    }
    unreadable.insert(contents.unreadable.begin(), contents.unreadable.end());
    for (auto& [id, entry] : contents.entries) {
      // Never acted on: neither resumed into nor saved from, nor its file removed.
      if (auto stray = folders_.strayPathOf(entry)) {
        log("Download " + std::to_string(id) + " names " + *stray +
            ", outside the app's folders: it is not taken back");
        if (why.empty()) why = "names files outside the app's folders";
        continue;
      }
      keep(std::move(entry));
    }
    deadLogs.emplace_back(path, why);
    locks.push_back(std::move(fd));
  }
  const auto folderEntries = folders_.takeUnheld();
  for (const auto& entry : folderEntries) keep(entry);
  // An id whose last record cannot be read is not taken back from an earlier record elsewhere.
  for (int64_t id : unreadable) found.erase(id);

  std::vector<DownloadJournalEntry> taken;
  std::optional<uint64_t> sequence;
  bool moved = true;
  for (auto& [id, entry] : found) {
    if (own_.count(id) != 0) continue;  // runs here already
    FolderDownloadJournal::measureBody(entry);
    const std::string record = entryRecord(entry);
    sequence = append(record, id);
    if (!sequence) moved = false;
    liveBytes_ += static_cast<int64_t>(record.size());
    own_[id] = Own{entry, static_cast<int64_t>(record.size())};
    taken.push_back(entry);
  }
  if (sequence) awaitFlush(*sequence);
  // Where they were goes only once this log holds them; kept where they were otherwise, for a
  // later process.
  if (!moved) return taken;
  for (const auto& [path, why] : deadLogs) {
    if (why.empty()) {
      ::unlink(path.c_str());
    } else {
      setAside(path, why);
    }
    seen_.erase(path);
  }
  for (const auto& entry : folderEntries) folders_.removeSettled(entry.id);
  if (!deadLogs.empty() || !folderEntries.empty()) syncFolder(folder_);
  return taken;
}

void LogDownloadJournal::setAside(const fs::path& log, const std::string& why) {
  auto aside = folders_.setAside(log, log.filename().string());
  this->log("The download journal " + log.string() + " " + why + "; what it holds that can be read is taken back, " +
            (aside ? "and the log is set aside as " + aside->string() : "and the log is left where it is"));
}

// Looks at this journal's entries first, then at the logs of live and dead processes alike, and
// last at the folder form, after releasing mutex_.
bool LogDownloadJournal::namesBody(const std::string& path) {
  {
    MutexLock lock(mutex_);
    for (const auto& [id, own] : own_) {
      if (FolderDownloadJournal::isBodyOf(own.entry, path)) return true;
    }
    for (const fs::path& log : otherLogs()) {
      for (const auto& [id, entry] : seen(log)) {
        if (FolderDownloadJournal::isBodyOf(entry, path)) return true;
      }
    }
  }
  return folders_.namesBody(path);
}

void LogDownloadJournal::dropExpired() {
  std::error_code error;
  fs::create_directories(folder_, error);
  for (auto it = fs::directory_iterator(folder_, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    // What a compaction that never finished left.
    const fs::path& path = it->path();
    if (endsWith(path.filename().string(), kCompactSuffix) && lockUnheld(path, O_RDONLY).valid()) {
      ::unlink(path.c_str());
    }
  }
  if (!options_.unixSeconds) return;
  const int64_t oldest = options_.unixSeconds() - options_.maxAge.count();
  bool removedAny = false;
  for (const fs::path& path : otherLogs()) {
    FileDescriptor fd = lockUnheld(path, O_RDWR);
    if (!fd.valid()) continue;
    Contents contents = parse(readAll(fd.get()));
    if (contents.damaged) {
      // Never rewritten (what it holds past the damage would be lost): its expired entries go,
      // the others move to the folder form, and the log is set aside.
      bool movedAll = true;
      for (const auto& [id, entry] : contents.entries) {
        if (entry.updatedAt < oldest) {
          folders_.removeFilesOf(entry);
          log("Download " + std::to_string(id) + " was not taken back within " +
              std::to_string(options_.maxAge.count() / 86400) + " days; it is dropped from the journal");
          continue;
        }
        folders_.record(entry);
        folders_.letGo(id);
        if (!fs::exists(folder_ / std::to_string(id), error)) movedAll = false;
      }
      if (movedAll) setAside(path, "holds records this release cannot read");
      continue;
    }
    std::string removals;
    for (const auto& [id, entry] : contents.entries) {
      if (entry.updatedAt >= oldest) continue;
      folders_.removeFilesOf(entry);
      log("Download " + std::to_string(id) + " was not taken back within " +
          std::to_string(options_.maxAge.count() / 86400) + " days; it is dropped from the journal");
      removals += removalRecord(id);
    }
    const bool kept = std::any_of(contents.entries.begin(), contents.entries.end(),
                                  [oldest](const auto& item) { return item.second.updatedAt >= oldest; });
    if (!kept) {
      ::unlink(path.c_str());
      removedAny = true;
    } else if (!removals.empty()) {
      // Appended after the last whole record: a torn tail would hide them.
      if (::ftruncate(fd.get(), static_cast<off_t>(contents.wholeBytes)) != 0 ||
          !writeAllAt(fd.get(), removals, static_cast<off_t>(contents.wholeBytes)) || ::fdatasync(fd.get()) != 0) {
        log("Could not drop expired downloads from " + path.string() + ": " + std::strerror(errno));
      }
    }
  }
  if (removedAny) syncFolder(folder_);
}

}  // namespace nuvrel
