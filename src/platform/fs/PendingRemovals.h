// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "platform/Error.h"
#include "platform/fs/LocalFileClaim.h"

namespace nuvrel {

// Placed files whose removal failed, to be removed later. The record is a folder in the
// application's data (never the documents directory) shared by every process of the
// application: one small file per placed file, named after the file's identity (device, inode,
// size, modification time) and holding its name in the documents directory. Only recorded files
// are ever removed, and only while that name still names the very file and no download holds it.
class PendingRemovals {
 public:
  PendingRemovals(std::filesystem::path folder, std::filesystem::path documents);

  // Records the file `claim` placed in the documents directory.
  ErrorRef add(const LocalFileClaim& claim) const;
  // Removes each recorded file that can go now and forgets it; forgets the records of files that
  // are gone or whose name now names another file; keeps those still held or still failing.
  void removeRecorded() const;

 private:
  // Handles one record; true when it is done with (the record may go).
  bool removeOne(const std::string& identity, const std::string& name) const;

  std::filesystem::path folder_;
  std::filesystem::path documents_;
};

}  // namespace nuvrel
