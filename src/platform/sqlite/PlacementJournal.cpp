// SPDX-License-Identifier: MIT
#include "platform/sqlite/PlacementJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/posix/FileDescriptor.h"
#include "platform/posix/FileDescriptorIO.h"
#include "platform/sqlite/LibraryError.h"

namespace nuvrel {

PlacementJournal::PlacementJournal(std::string path) : path_(std::move(path)) {}

ErrorRef PlacementJournal::record(const Entry& entry) const { return record(std::vector<Entry>{entry}); }

ErrorRef PlacementJournal::record(const std::vector<Entry>& entries) const {
  if (entries.empty()) return nullptr;
  // Paths hold no newline (album folder and file names are made without control characters),
  // so one line is one entry; a line cut short by a crash has no newline and is ignored.
  std::ostringstream line;
  for (const auto& entry : entries) {
    line << static_cast<unsigned long long>(entry.device) << ' ' << static_cast<unsigned long long>(entry.inode)
         << ' ' << entry.path << '\n';
  }
  FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  const bool made = !fd.valid() && errno == ENOENT;
  if (made) fd = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid() || !FileDescriptorIO::writeAll(fd.get(), line.str()) || ::fsync(fd.get()) != 0) {
    return LibraryError::fromErrno(errno, "save the video", path_);
  }
  if (made) {
    // A journal that a crash could lose with its folder's entry would record nothing.
    const std::string folder = path_.substr(0, path_.find_last_of('/'));
    FileDescriptor dir(::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return LibraryError::fromErrno(errno, "save the video", folder);
  }
  return nullptr;
}

std::vector<PlacementJournal::Entry> PlacementJournal::entries() const {
  std::vector<Entry> entries;
  std::ifstream in(path_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::istringstream line(text.substr(start, end - start));
    unsigned long long device = 0, inode = 0;
    if (!(line >> device >> inode) || line.get() != ' ') continue;
    Entry entry{static_cast<dev_t>(device), static_cast<ino_t>(inode), {}};
    std::getline(line, entry.path, '\0');
    if (!entry.path.empty() && entry.path[0] == '/') entries.push_back(std::move(entry));
  }
  return entries;
}

void PlacementJournal::clear() const {
  // Truncated rather than removed: the folder's entry stays. Not flushed: entries that a crash
  // brings back name files whose rows committed, or files removed again, which the sweep
  // leaves alone or removes; and the next record's flush of this file carries the truncation.
  FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.valid()) (void)::ftruncate(fd.get(), 0);
}

}  // namespace nuvrel
