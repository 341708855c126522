// SPDX-License-Identifier: MIT
#include "platform/fs/FolderDownloadJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/posix/FileDescriptorIO.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;
using Stage = DownloadJournalEntry::Stage;

constexpr const char* kEntryFile = "entry.json";
constexpr const char* kNewEntryFile = "entry.json.new";
// An entry's file is a few hundred bytes; a larger one is no entry.
constexpr size_t kLargestEntryFile = 1024 * 1024;

const char* stageText(Stage stage) {
  switch (stage) {
    case Stage::finished:
      return "finished";
    case Stage::saving:
      return "saving";
    case Stage::transferring:
      break;
  }
  // Outside the switch, so that a stage value not listed there still gets a text that stageFrom
  // can read back.
  return "transferring";
}

std::optional<Stage> stageFrom(const std::string& text) {
  if (text == "transferring") return Stage::transferring;
  if (text == "finished") return Stage::finished;
  if (text == "saving") return Stage::saving;
  return std::nullopt;
}

// "<device>:<inode>" of the file at `path` (not following a link), as LocalFileClaim names it.
std::string identityOf(const std::string& path) {
  struct stat info;
  // Missing files, links and anything else that is not a regular file give an empty identity,
  // which removeFilesOf never accepts as a match.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return std::to_string(static_cast<uint64_t>(info.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(info.st_ino));
}

bool samePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // Compared as text first, because fs::equivalent fails when the files do not exist; it is needed
  // only for different spellings of one file, such as through a linked folder.
  if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

void syncFolder(const fs::path& folder) { FileDescriptorIO::syncFolder(folder.c_str()); }

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number of the JSON object's `key` that fits an int64_t; nothing for any other value.
std::optional<int64_t> integerAt(const nlohmann::json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (!found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

enum class Text { read, missing, unreadable };

// The text of the regular file at `path` (never following a link, never waiting on a pipe).
Text readSmallFile(const fs::path& path, std::string& text) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? Text::missing : Text::unreadable;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > off_t{kLargestEntryFile}) {
    return Text::unreadable;
  }
  text.clear();
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Text::unreadable;
    if (got == 0) return Text::read;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > kLargestEntryFile) return Text::unreadable;
  }
}

// `folder` as it is on the disk (links resolved; a part not made yet as spelled, without "." or
// ".."), or nothing when it cannot be told.
std::optional<fs::path> canonicalFolder(const fs::path& folder) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(folder, error);
  if (error) return std::nullopt;
  if (!canonical.has_filename()) canonical = canonical.parent_path();  // no trailing separator
  return canonical;
}

}  // namespace

std::optional<int64_t> FolderDownloadJournal::idFromName(std::string_view name) {
  if (!allDigits(name) || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  int64_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;  // too large
  return id;
}

FolderDownloadJournal::FolderDownloadJournal(Options options)
    : options_(std::move(options)),
      folder_(options_.dataFolder / kFolderName),
      transfers_(options_.transfersFolder.empty() ? options_.dataFolder / "Transfers" : options_.transfersFolder),
      documents_(options_.documentsFolder.empty() ? options_.dataFolder / "Documents" : options_.documentsFolder) {
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) log("Cannot make the download journal " + folder_.string() + ": " + error.message());
  MutexLock lock(mutex_);
  dropExpired();
}

FolderDownloadJournal::~FolderDownloadJournal() = default;

void FolderDownloadJournal::log(const std::string& line) {
  if (options_.log) options_.log->writeLine(escapeControlCharacters(line));
}

std::string FolderDownloadJournal::encode(const DownloadJournalEntry& entry) {
  nlohmann::json json = {
      {"id", entry.id},
      {"url", entry.url},
      {"album", entry.album},
      {"filename", entry.filename},
      {"stage", stageText(entry.stage)},
      {"bodyPath", entry.body.bodyPath},
      {"bytesOnDisk", entry.body.bytesOnDisk},
      {"expectedBytes", entry.body.expectedBytes},
      {"entityTag", entry.body.entityTag},
      {"lastModified", entry.body.lastModified},
      {"entityURL", entry.body.entityURL},
      {"finishedPath", entry.finishedPath},
      {"finishedIdentity", entry.finishedIdentity},
      {"assetIdentifier", entry.assetIdentifier},
      {"updatedAt", entry.updatedAt},
  };
  // Written only when set, so that an entry of a plain download reads as before.
  if (entry.isStream) json["streamStored"] = entry.streamStored;
  if (entry.maxHeight > 0) json["maxHeight"] = entry.maxHeight;
  // Written only when there is something to say, so that an entry without them reads as before.
  if (!entry.headers.empty()) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : entry.headers) headers.push_back({name, value});
    json["headers"] = std::move(headers);
  }
  if (entry.paused) json["paused"] = true;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<DownloadJournalEntry> FolderDownloadJournal::decode(const std::string& text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  // Whole numbers only, each within range: a number written otherwise is no entry of ours.
  const auto id = integerAt(json, "id");
  const auto bytesOnDisk = integerAt(json, "bytesOnDisk");
  const auto expectedBytes = integerAt(json, "expectedBytes");
  const auto updatedAt = integerAt(json, "updatedAt");
  if (!id || !bytesOnDisk || !expectedBytes || !updatedAt) return std::nullopt;
  try {
    DownloadJournalEntry entry;
    entry.id = *id;
    entry.url = json.at("url").get<std::string>();
    entry.album = json.at("album").get<std::string>();
    entry.filename = json.at("filename").get<std::string>();
    auto stage = stageFrom(json.at("stage").get<std::string>());
    if (!stage) return std::nullopt;
    entry.stage = *stage;
    entry.body.bodyPath = json.at("bodyPath").get<std::string>();
    entry.body.bytesOnDisk = *bytesOnDisk;
    entry.body.expectedBytes = *expectedBytes;
    entry.body.entityTag = json.at("entityTag").get<std::string>();
    entry.body.lastModified = json.at("lastModified").get<std::string>();
    // Records of earlier releases have none: their validators are the transfer's own URL's.
    entry.body.entityURL = json.value("entityURL", std::string());
    entry.finishedPath = json.at("finishedPath").get<std::string>();
    entry.finishedIdentity = json.at("finishedIdentity").get<std::string>();
    entry.assetIdentifier = json.at("assetIdentifier").get<std::string>();
    entry.updatedAt = *updatedAt;
    // Records of earlier releases have neither: a plain download, chosen under no height.
    if (auto stored = json.find("streamStored"); stored != json.end()) {
      entry.isStream = true;
      entry.streamStored = stored->get<std::vector<std::string>>();
    }
    if (json.contains("maxHeight")) {
      const auto maxHeight = integerAt(json, "maxHeight");
      if (!maxHeight || *maxHeight < 0) return std::nullopt;
      entry.maxHeight = *maxHeight;
    }
    // Records of earlier releases have neither: no headers, not paused.
    if (auto headers = json.find("headers"); headers != json.end()) {
      for (const auto& field : headers->get_ref<const nlohmann::json::array_t&>()) {
        if (field.size() != 2) return std::nullopt;
        entry.headers.emplace_back(field.at(0).get<std::string>(), field.at(1).get<std::string>());
      }
    }
    entry.paused = json.value("paused", false);
    return entry;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool FolderDownloadJournal::isBodyOf(const DownloadJournalEntry& entry, const std::string& path) {
  return entry.stage == Stage::transferring && samePath(entry.body.bodyPath, path);
}

bool FolderDownloadJournal::liesIn(const std::string& path, const fs::path& folder) {
  const fs::path named(path);
  if (!named.is_absolute() || !named.has_filename()) return false;
  const fs::path name = named.filename();
  if (name == "." || name == "..") return false;
  const auto parent = canonicalFolder(named.parent_path());
  const auto expected = canonicalFolder(folder);
  if (!parent || !expected || *parent != *expected) return false;
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode);
}

std::optional<std::string> FolderDownloadJournal::strayPathOf(const DownloadJournalEntry& entry) const {
  if (!entry.body.bodyPath.empty() && !liesIn(entry.body.bodyPath, transfers_)) return entry.body.bodyPath;
  if (!entry.finishedPath.empty() && !liesIn(entry.finishedPath, documents_)) return entry.finishedPath;
  return std::nullopt;
}

void FolderDownloadJournal::removeFilesOf(const DownloadJournalEntry& entry) {
  if (auto stray = strayPathOf(entry)) {
    log("Download " + std::to_string(entry.id) + " names " + *stray +
        ", outside the app's folders: the journal leaves that file alone");
    return;
  }
  std::error_code ignored;
  if (!entry.body.bodyPath.empty()) fs::remove(entry.body.bodyPath, ignored);
  // A stream's stored segments: the folder the engine gives each stream in the documents
  // directory, named by its id (never a path the entry itself names).
  if (entry.isStream) fs::remove_all(documents_ / kStreamsFolderName / std::to_string(entry.id), ignored);
  if (!entry.finishedPath.empty() && !entry.finishedIdentity.empty() &&
      identityOf(entry.finishedPath) == entry.finishedIdentity) {
    fs::remove(entry.finishedPath, ignored);
  }
}

std::optional<fs::path> FolderDownloadJournal::setAside(const fs::path& file, const std::string& name) {
  const fs::path aside = folder_ / kDamagedFolderName;
  std::error_code error;
  fs::create_directories(aside, error);
  for (int number = 0; number < 1000; ++number) {
    const fs::path target = aside / (number == 0 ? name : name + "." + std::to_string(number));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // The file system does not know RENAME_NOREPLACE: a hard link never replaces anything either.
    if (::link(file.c_str(), target.c_str()) == 0) {
      ::unlink(file.c_str());
      return target;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void FolderDownloadJournal::measureBody(DownloadJournalEntry& entry) {
  if (entry.body.bodyPath.empty()) return;
  std::error_code error;
  auto size = fs::file_size(entry.body.bodyPath, error);
  if (error) {
    // The entity tag and date are cleared along with the path and sizes, since they describe bytes
    // that are no longer there.
    entry.body = URLSessionResumeData{};
  } else {
    entry.body.bytesOnDisk = static_cast<int64_t>(size);
  }
}

fs::path FolderDownloadJournal::entryFolder(int64_t id) const { return folder_ / std::to_string(id); }

bool FolderDownloadJournal::hold(int64_t id, bool make) {
  // Must come before the open below: flock belongs to the open file description, so a second
  // descriptor of the same folder would be refused by this object's own lock.
  if (held_.count(id) != 0) return true;
  const fs::path folder = entryFolder(id);
  // Another process may remove the folder between any two steps here, so making it is tried again,
  // at most four times. Without `make`, a folder that vanished is a plain failure.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (make) {
      if (::mkdir(folder.c_str(), 0700) == 0) {
        // Only the caller that really made the folder notes it; with EEXIST the name was put there
        // by someone else or earlier.
        unflushedFolders_.insert(id);
      } else if (errno != EEXIST) {
        return false;
      }
    }
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT && make) continue;
      return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a live process runs it
    // Ours only while the name still names the folder locked (an ended entry takes its folder).
    struct stat locked, there;
    // Between the open and the flock, the previous holder may have dropped the entry and a new
    // folder may have taken its name. The lock would then be on a folder no other process can
    // find, so device and inode of both are compared.
    if (::fstat(fd.get(), &locked) != 0 || ::lstat(folder.c_str(), &there) != 0 || locked.st_ino != there.st_ino ||
        locked.st_dev != there.st_dev) {
      if (!make) return false;
      continue;
    }
    held_.emplace(id, std::move(fd));
    return true;
  }
  return false;
}

// Erasing the descriptor is what gives up the flock; the entry's files are not touched.
void FolderDownloadJournal::release(int64_t id) {
  held_.erase(id);
  unflushedFolders_.erase(id);
}

FolderDownloadJournal::Read FolderDownloadJournal::read(int64_t id, DownloadJournalEntry& entry) {
  const fs::path file = entryFolder(id) / kEntryFile;
  std::string text;
  const Text found = readSmallFile(file, text);
  if (found == Text::missing) return Read::missing;
  std::optional<DownloadJournalEntry> decoded;
  if (found == Text::read) decoded = decode(text);
  if (!decoded || decoded->id != id) {
    // Kept as it is, for a person (or a later release) to read: never deleted.
    auto aside = setAside(file, std::to_string(id) + ".json");
    log("The journal entry " + file.string() + " cannot be read" +
        (aside ? "; it is set aside as " + aside->string() : "; it is left where it is"));
    return aside ? Read::damaged : Read::unreadable;
  }
  entry = std::move(*decoded);
  return Read::entry;
}

// Drops the entry of `id`, which this object holds: its file, then its folder, then the hold.
void FolderDownloadJournal::drop(int64_t id, bool durably) {
  const fs::path folder = entryFolder(id);
  std::error_code error;
  fs::remove(folder / kEntryFile, error);
  fs::remove(folder / kNewEntryFile, error);
  // fs::remove takes a folder only when it is empty, so both files have to go first.
  fs::remove(folder, error);
  // One flush of the journal folder puts the folder's removal, file and all, on the disk; a
  // power cut before it can only leave the folder, with or without its file (taken back, or
  // dropped as an ended entry's leftover).
  if (durably) syncFolder(folder_);
  // Released last: a process that opened the folder earlier gets the lock only now, and its check
  // in hold then finds the name gone.
  release(id);
}

void FolderDownloadJournal::record(const DownloadJournalEntry& entry) {
  MutexLock lock(mutex_);
  // Held before it is written, so that no other process ever finds it written and free.
  if (!hold(entry.id, true)) {
    log("Could not journal download " + std::to_string(entry.id) + ": its journal entry is held elsewhere");
    return;
  }
  // The caller's entry is const, so the time is set on a copy; dropExpired measures the age from
  // it. Without a clock the caller's updatedAt is kept.
  DownloadJournalEntry written = entry;
  if (options_.unixSeconds) written.updatedAt = options_.unixSeconds();
  const fs::path folder = entryFolder(entry.id);
  const fs::path fresh = folder / kNewEntryFile;
  FileDescriptor fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string text = encode(written);
  int code = 0;
  // The new file's bytes reach the disk before its name replaces the old one: otherwise a power
  // cut could leave an empty entry in place of a whole one, and its download lost.
  if (!fd.valid() || !FileDescriptorIO::writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) code = errno;
  // Closed after errno has been saved in `code`, since closing may change errno.
  fd.reset();
  if (code == 0 && ::rename(fresh.c_str(), (folder / kEntryFile).c_str()) != 0) code = errno;
  if (code != 0) {
    std::error_code ignored;
    // The earlier entry.json, if there was one, is still whole. The hold stays, and so does the
    // note of an unflushed folder, which the next successful record flushes.
    fs::remove(fresh, ignored);
    log("Could not journal download " + std::to_string(entry.id) + ": " + std::strerror(code));
    return;
  }
  // The rename, on the disk before the caller goes on (the transfer starts, the end is told).
  syncFolder(folder);
  // A folder made for this entry needs its own name flushed once; a rewrite changes only the
  // entry's folder.
  if (unflushedFolders_.erase(entry.id) != 0) syncFolder(folder_);
}

void FolderDownloadJournal::remove(int64_t id) {
  MutexLock lock(mutex_);
  if (held_.count(id) == 0) return;  // another process's, or never journaled
  drop(id);
}

void FolderDownloadJournal::removeSettled(int64_t id) {
  MutexLock lock(mutex_);
  if (held_.count(id) == 0) return;
  // Skips the flush of the journal folder, which costs less; after a power cut the entry may still
  // be there and be taken back.
  drop(id, false);
}

// The entry stays on disk without a holder, so takeUnheld, here or in another process, can take
// it.
void FolderDownloadJournal::letGo(int64_t id) {
  MutexLock lock(mutex_);
  release(id);
}

std::vector<int64_t> FolderDownloadJournal::ids() {
  std::vector<int64_t> found;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder_, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (auto id = idFromName(name)) {
      found.push_back(*id);
    } else if (allDigits(name)) {
      MutexLock lock(skippedMutex_);
      if (skipped_.insert(name).second) {
        log("The journal holds " + (folder_ / name).string() + ", which names no download: it is skipped");
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Goes by folder names alone, so entries held by other processes and folders without a readable
// entry count too.
std::optional<int64_t> FolderDownloadJournal::highestId() {
  auto found = ids();
  if (found.empty()) return std::nullopt;
  return found.back();
}

std::vector<DownloadJournalEntry> FolderDownloadJournal::takeUnheld() {
  std::vector<DownloadJournalEntry> taken;
  MutexLock lock(mutex_);
  for (int64_t id : ids()) {
    if (held_.count(id) != 0 || !hold(id, false)) continue;  // running here, or elsewhere
    DownloadJournalEntry entry;
    Read result = read(id, entry);
    if (result == Read::entry) {
      if (auto stray = strayPathOf(entry)) {
        auto aside = setAside(entryFolder(id) / kEntryFile, std::to_string(id) + ".json");
        log("Download " + std::to_string(id) + " names " + *stray +
            ", outside the app's folders: it is not taken back" +
            (aside ? "; its entry is set aside as " + aside->string() : ""));
        result = aside ? Read::damaged : Read::unreadable;
      }
    }
    if (result == Read::unreadable) {
      release(id);  // left where it is
      continue;
    }
    if (result != Read::entry) {
      drop(id);  // a folder an ended entry left, or a damaged one set aside
      continue;
    }
    measureBody(entry);
    taken.push_back(std::move(entry));
  }
  return taken;
}

bool FolderDownloadJournal::namesBody(const std::string& path) {
  for (int64_t id : ids()) {
    std::string text;
    if (readSmallFile(entryFolder(id) / kEntryFile, text) != Text::read) continue;
    auto entry = decode(text);
    if (entry && isBodyOf(*entry, path)) return true;
  }
  return false;
}

void FolderDownloadJournal::dropExpired() {
  if (!options_.unixSeconds) return;
  const int64_t oldest = options_.unixSeconds() - options_.maxAge.count();
  for (int64_t id : ids()) {
    if (held_.count(id) != 0 || !hold(id, false)) continue;
    DownloadJournalEntry entry;
    const Read result = read(id, entry);
    if ((result == Read::entry && entry.updatedAt >= oldest) || result == Read::unreadable) {
      release(id);
      continue;
    }
    if (result == Read::entry) {
      removeFilesOf(entry);
      log("Download " + std::to_string(id) + " was not taken back within " +
          std::to_string(options_.maxAge.count() / 86400) + " days; it is dropped from the journal");
    }
    drop(id);
  }
}

}  // namespace nuvrel
