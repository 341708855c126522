// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuvrel {

// The folder that holds the library's asset files, one file per asset.
class AssetStore {
 public:
  explicit AssetStore(std::string directory);

  const std::string& directory() const { return directory_; }
  std::string pathOf(const std::string& name) const { return directory_ + "/" + name; }

  // Makes the folder when missing (and makes its creation durable).
  ErrorRef create() const;
  // Puts `source` in place as `name`: a hard link when both are on one file system, else a
  // copy. The file's data is flushed to disk; `byteSize` receives its size.
  ErrorRef place(const std::string& source, const std::string& name, int64_t& byteSize) const;
  // Flushes the folder's entries, so that placed files survive a crash.
  ErrorRef syncDirectory() const;
  void remove(const std::string& name) const;
  // Names of the folder's entries; `regularFiles` receives only the regular files among them.
  ErrorRef list(std::vector<std::string>& entries, std::vector<std::string>& regularFiles) const;

  // The name a stored file gets: the asset's UUID, with the original's extension when it is a
  // plain one (".mp4", ".MOV").
  static std::string fileNameFor(const std::string& uuid, const std::string& originalFileName);
  // True for names of the form fileNameFor makes: only those are ever swept.
  static bool isAssetFileName(const std::string& name);
  // The mode of a file the user saves themselves: 0666 less the process's umask.
  static mode_t userFileMode();

 private:
  ErrorRef copy(const std::string& source, const std::string& destination, int64_t& byteSize) const;
  std::string directory_;
};

}  // namespace nuvrel
