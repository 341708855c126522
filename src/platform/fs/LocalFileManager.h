// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "platform/FileManager.h"
#include "platform/fs/PendingRemovals.h"

namespace nuvrel {

// FileManager on std::filesystem and POSIX calls. Errors carry kFileErrorDomain, the errno value
// as code, and plain words naming the path ("No such file or directory: /path").
//
// Placing is safe across processes: a placed file is claimed by flock(LOCK_EX) on an open
// description of it (see LocalFileClaim), taken before it is renamed into place without
// replacing anything (renameat2 RENAME_NOREPLACE). A file found at the place is replaced only
// once this process holds that file's lock itself (nobody else claims it), and only while the
// name still names it; every removal of a placed file holds the file's lock the same way.
class LocalFileManager final : public FileManager {
 public:
  // `documentsDirectory` is made (with its parents) when first asked for. Failed removals of
  // placed files are kept on record in `pendingRemovalsFolder` (by default "PendingRemovals"
  // beside the documents directory, in the application's data folder); the files recorded there
  // are removed now, when they can be, and again after each later removal that succeeds.
  explicit LocalFileManager(std::filesystem::path documentsDirectory, std::filesystem::path pendingRemovalsFolder = {});

  // `<data home>/<bundleId>/Documents`, the data home as XDGDirectories::dataHome() finds it.
  static std::filesystem::path defaultDocumentsDirectory(const std::string& bundleId);

  Result<URL> documentsDirectory() override;
  // True when anything is at `path`, a dangling symbolic link included.
  bool fileExists(const std::string& path) override;
  // Removes a file, or a directory with its contents.
  ErrorRef removeItem(const URL& url) override;
  // A rename, or across file systems a copy (fsynced, made under a hidden name beside `to`)
  // and a removal of the source.
  Result<FileClaimRef> placeItem(const URL& from, const URL& to) override;
  ErrorRef removePlacedItem(const FileClaim& claim) override;
  // flock(LOCK_EX | LOCK_NB) on the file at `url`, kept while the name still names it.
  Result<FileClaimRef> claimItem(const URL& url) override;

 private:
  std::filesystem::path documents_;
  PendingRemovals pendingRemovals_;
};

}  // namespace nuvrel
