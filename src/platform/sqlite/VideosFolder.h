#pragma once

#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/sqlite/PlacementJournal.h"

namespace nuvrel {

// The folder where the desktop looks for the user's videos, as the library files its assets
// there: one folder per album, named after its title, holding the album's videos under their
// original names. The folders belong to the user: nothing here replaces or removes an entry
// that is there.
class VideosFolder {
 public:
  explicit VideosFolder(std::string directory);

  const std::string& directory() const { return directory_; }
  std::string albumPath(const std::string& folderName) const { return directory_ + "/" + folderName; }

  // A folder name that shows `title`: "/", NUL and control characters become "_", as do leading
  // dots (a dot folder is hidden, and "." and ".." are no folders of their own); an empty title
  // becomes "_"; at most 255 bytes, never cut inside a UTF-8 sequence.
  static std::string folderNameFor(const std::string& title);
  // The same rules for a file name.
  static std::string fileNameFor(const std::string& originalFileName);

  // Puts `source` into the album folder `folderName` (made when missing) under `fileName`, or
  // under "name (2).ext", "name (3).ext"... when that name is taken on disk or `taken` says so
  // (a path a row names): a hard link when both are on one file system (to the file a symbolic link
  // names), else a copy. Each file is written down in `journal` before it appears, and is
  // flushed with its folder before this returns. With `Permissions::user` a linked file gets
  // the user's usual mode (a copy has it anyway).
  enum class Permissions { kept, user };
  using Taken = std::function<bool(const std::string& path)>;
  ErrorRef place(const std::string& source, const std::string& folderName, const std::string& fileName,
                 const Taken& taken, const PlacementJournal& journal, Permissions permissions,
                 std::string& placed) const;

 private:
  ErrorRef makeAlbumFolder(const std::string& folder) const;
  ErrorRef copy(const std::string& source, const std::string& folder, const std::string& fileName,
                const Taken& taken, const PlacementJournal& journal, std::string& placed) const;

  std::string directory_;
};

}  // namespace nuvrel
