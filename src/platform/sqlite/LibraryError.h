// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace nuvrel {

// The errors of the SQLite photo library, all in kPhotosErrorDomain, worded for people.
class LibraryError {
 public:
  enum Code : int64_t {
    busy = 1,            // another process holds the library past the busy timeout
    damaged = 2,         // the database file is corrupt, not a database, or not a photo library
    noSpace = 3,         // the disk (or quota) is full
    fileAccess = 4,      // a file or folder of the library cannot be read or written
    notFound = 5,        // a video file or an object named in a request does not exist
    newerVersion = 6,    // the library was made by a newer version of this program
    invalidRequest = 7,  // a change block misused the library (a nested change block)
  };

  static ErrorRef make(Code code, std::string description);
  // Maps an SQLite result code (primary or extended) with the connection's message.
  static ErrorRef fromSQLite(int resultCode, const std::string& message, const std::string& databasePath);
  // Maps an errno value met while `action` ("save the video", ...) on `path`.
  static ErrorRef fromErrno(int errorNumber, const std::string& action, const std::string& path);
  // True for the SQLite results that mean the file itself is damaged.
  static bool isDamage(int resultCode);
};

}  // namespace nuvrel
