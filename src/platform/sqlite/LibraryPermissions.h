// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include "platform/Error.h"
#include "platform/Photos.h"
#include "platform/ThreadAnnotations.h"
#include "platform/sqlite/LibraryDatabase.h"

namespace nuvrel {

// The permission of each app (bundle id), stored in the library like the phone's privacy
// settings: read and set for any app from the command line, and asked for by the app this
// library object serves.
class LibraryPermissions {
 public:
  using Prompt = std::function<PhotoAuthorizationStatus(const std::string& bundleId)>;

  // `prompt` asks the user for `bundleId`; none: every request is answered denied.
  LibraryPermissions(LibraryDatabase& database, std::string bundleId, Prompt prompt);

  // notDetermined when nothing is stored or the library cannot be read (`error` set then).
  PhotoAuthorizationStatus storedStatus(const std::string& bundleId, ErrorRef* error) EXCLUDES(database_.mutex());
  ErrorRef storeStatus(const std::string& bundleId, PhotoAuthorizationStatus status) EXCLUDES(database_.mutex());

  // The status of this object's app: the stored one, else the prompt's answer, which is stored.
  // May block while the prompt asks.
  PhotoAuthorizationStatus decide() EXCLUDES(promptMutex_, database_.mutex());

 private:
  LibraryDatabase& database_;
  const std::string bundleId_;
  const Prompt prompt_;
  // One permission question at a time, so that two requests do not both ask.
  Mutex promptMutex_;
};

}  // namespace nuvrel
