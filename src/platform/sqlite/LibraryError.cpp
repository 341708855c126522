// SPDX-License-Identifier: MIT
#include "platform/sqlite/LibraryError.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

namespace nuvrel {

// Turns SQLite result codes and errno values into errors of the photos domain, each with a
// sentence for people that keeps the low-level reason where it helps. fromSQLite and fromErrno
// choose the code and the wording, and both build the error through make. isDamage groups the same
// two results that fromSQLite words as damaged, so a change to one must be matched in the other.
ErrorRef LibraryError::make(Code code, std::string description) {
  return makeError(kPhotosErrorDomain, code, std::move(description));
}

bool LibraryError::isDamage(int resultCode) {
  // An extended code keeps its primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, and 779
  // & 0xFF gives 11, SQLITE_CORRUPT.
  int primary = resultCode & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

ErrorRef LibraryError::fromSQLite(int resultCode, const std::string& message, const std::string& databasePath) {
  switch (resultCode & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return make(busy, "The photo library is busy: another process holds it (" + message + ")");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return make(damaged, "The photo library file is damaged: " + message + " (" + databasePath + ")");
    case SQLITE_FULL:
      return make(noSpace, "No space left to save the video: " + message + " (" + databasePath + ")");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return make(fileAccess, "The photo library cannot be opened for writing: " + message + " (" + databasePath + ")");
    case SQLITE_IOERR:
      return make(fileAccess, "The photo library could not read or write its file: " + message + " (" +
                                  databasePath + ")");
    default:
      return make(fileAccess, "The photo library failed: " + message + " (" + databasePath + ")");
  }
}

ErrorRef LibraryError::fromErrno(int errorNumber, const std::string& action, const std::string& path) {
  std::string reason = std::strerror(errorNumber);
  if (errorNumber == ENOSPC || errorNumber == EDQUOT) {
    return make(noSpace, "No space left to " + action + ": " + reason + " (" + path + ")");
  }
  // A missing file has its own code, so that callers can tell it from one that exists but cannot
  // be used.
  if (errorNumber == ENOENT) {
    return make(notFound, "Could not " + action + ": the file is missing (" + path + ")");
  }
  return make(fileAccess, "Could not " + action + ": " + reason + " (" + path + ")");
}

}  // namespace nuvrel
