// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/Error.h"
#include "platform/FileClaim.h"
#include "platform/Result.h"
#include "platform/URL.h"

namespace nuvrel {

// The file operations the system needs. A null `ErrorRef` means success.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // The application's documents directory, created when missing.
  virtual Result<URL> documentsDirectory() = 0;
  virtual bool fileExists(const std::string& path) = 0;
  virtual ErrorRef removeItem(const URL& url) = 0;
  // Moves the file at `from` to `to`, a place in the documents directory, and claims it there.
  // When `to` names a folder (or anything but a file or a symbolic link), or a file that a live
  // download of any process has claimed, nothing moves and the claim is null: the caller picks
  // another name. A leftover at `to` (a file nobody claims, a symbolic link itself) is replaced.
  virtual Result<FileClaimRef> placeItem(const URL& from, const URL& to) = 0;
  // Removes the file `claim` placed, while its place still names that file; when the place
  // names anything else, or nothing, nothing is removed and nothing fails. A removal that fails
  // is kept on record and done later (at the next start of a file manager of the application at
  // the latest); the error is still yielded.
  virtual ErrorRef removePlacedItem(const FileClaim& claim) = 0;
  // Claims the file already at `url`, in the documents directory, that nobody claims (a file an
  // ended process placed): null, and no error, when a live download holds it or it is no plain
  // file; an error when nothing is there. The default manager cannot claim.
  virtual Result<FileClaimRef> claimItem(const URL& url);
};

}  // namespace nuvrel
