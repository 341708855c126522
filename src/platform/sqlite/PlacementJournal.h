// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuvrel {

// The files the library is placing in album folders, written down (and flushed) before each
// appears: the one record that lets the sweep after a crash tell a file the library was placing
// from a file of the user's. An entry names the path and the identity (device, inode) the file
// has; the sweep removes a file only when both match and no row names it.
//
// One journal per library; only the holder of the library's write lock writes or reads it.
class PlacementJournal {
 public:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
  };

  explicit PlacementJournal(std::string path);

  const std::string& path() const { return path_; }
  // Appends `entry` and flushes it: only when this returns null may the file appear.
  ErrorRef record(const Entry& entry) const;
  // Appends every entry of `entries` with one write and one flush: the files of a group of saves
  // are written down together, before any of them appears.
  ErrorRef record(const std::vector<Entry>& entries) const;
  // The entries written since the journal was last cleared; none when there is no journal.
  std::vector<Entry> entries() const;
  // Forgets every entry: once the rows that name the files are committed or the files are gone.
  void clear() const;

 private:
  std::string path_;
};

}  // namespace nuvrel
