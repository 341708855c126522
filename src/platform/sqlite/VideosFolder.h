// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/sqlite/PlacementJournal.h"

namespace nuvrel {

// The folder where the desktop looks for the user's videos, as the library files its assets
// there: one folder per album, named after its title, holding the album's videos under their
// original names. The folders belong to the user: nothing here replaces or removes an entry
// that is there.
class VideosFolder {
 public:
  // `directory` is where files go from now on; `otherSpellings` are other paths of that same
  // directory (a trailing slash, a symbolic link) under which earlier saves wrote rows.
  explicit VideosFolder(std::string directory, std::vector<std::string> otherSpellings = {});

  const std::string& directory() const { return directory_; }
  std::string albumPath(const std::string& folderName) const { return directory_ + "/" + folderName; }
  // The album folder's path as rows may spell it: albumPath first, then the other spellings.
  std::vector<std::string> albumPathSpellings(const std::string& folderName) const;

  // A folder name that shows `title`: "/", NUL and control characters become "_", as do leading
  // dots (a dot folder is hidden, and "." and ".." are no folders of their own); an empty title
  // becomes "_"; at most 255 bytes, never cut inside a UTF-8 sequence.
  static std::string folderNameFor(const std::string& title);
  // The same rules for a file name.
  static std::string fileNameFor(const std::string& originalFileName);

  // The form a videos folder is stored in: absolute, without ".", "..", repeated or trailing
  // slashes. Symbolic links are kept as given, unless a ".." after one would then name another
  // directory.
  static std::string normalForm(const std::string& directory);
  // The directory's path with every symbolic link resolved (as far as it is there): two paths of
  // one directory give the same.
  static std::string canonicalDirectory(const std::string& directory);
  static bool sameDirectory(const std::string& a, const std::string& b);
  // True when an album may use `path` as its folder: nothing is there yet, or a directory (or a
  // link to one). Anything else there (a file, a dangling link, a FIFO) is the user's.
  static bool canHoldAlbum(const std::string& path);

  // Puts `source` into the album folder `folderName` (made when missing, each folder made
  // added to `madeFolders`) under `fileName`, or under a variant "name (n).ext" when that name
  // is taken on disk or `names.taken` says so (a name a row holds): a hard link when both are on
  // one file system (to the file a symbolic link names), else a copy. Each file is written down
  // in `journal` before it appears, and is flushed with its folder before this returns. With
  // `Permissions::user` a linked file gets the user's usual mode (a copy has it anyway).
  //
  // The names tried are bounded: the name itself, a few variants from `names.firstVariant` on,
  // then variants with a random number, which a folder cannot run out of.
  enum class Permissions { kept, user };
  using Taken = std::function<bool(const std::string& fileName)>;
  struct NameChoice {
    Taken taken;
    int64_t firstVariant = 2;
  };
  ErrorRef place(const std::string& source, const std::string& folderName, const std::string& fileName,
                 const NameChoice& names, const PlacementJournal& journal, Permissions permissions,
                 std::string& placed, std::vector<std::string>& madeFolders) const;

  // The steps of place() for a group of files put in place together (one journal flush for all,
  // one flush per folder), each of which the caller takes in turn:
  // - the album folder made (as place() makes it), yielding its path;
  // - the first name place() would try that is free, on the disk and by `names`; none when the
  //   bounded names are all taken;
  // - the hard link made and flushed (with `Permissions::user`, given the user's usual mode):
  //   error 0, or the errno of the link (EEXIST: the name was taken since; copiesAfter(): no
  //   link can be made there, place() copies) or, with `linked`, of what followed it (the link
  //   is gone again);
  // - the folder flushed, once all its files are linked.
  ErrorRef makeAlbumFolder(const std::string& folderName, std::string& folder,
                           std::vector<std::string>& madeFolders) const;
  static std::optional<std::string> freeName(const std::string& folder, const std::string& fileName,
                                             const NameChoice& names);
  struct LinkOutcome {
    int error = 0;
    bool linked = false;  // the error came after the link was made (and removed again)
  };
  static LinkOutcome linkDurably(const std::string& source, const std::string& path, Permissions permissions);
  static ErrorRef syncFolder(const std::string& folder);
  // Whether place() copies rather than links after a link failed with `error`.
  static bool copiesAfter(int error);

 private:
  ErrorRef makeAlbumFolder(const std::string& folder, std::vector<std::string>& madeFolders) const;
  ErrorRef copy(const std::string& source, const std::string& folder, const std::string& fileName,
                const NameChoice& names, const PlacementJournal& journal, std::string& placed) const;

  std::string directory_;
  std::vector<std::string> otherSpellings_;
};

}  // namespace nuvrel
