// SPDX-License-Identifier: MIT
#include "sdk/runtime/SandboxedPhotoLibrary.h"

#include <string>

#include "platform/posix/FlatpakSandbox.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"

namespace nuvrel {

// Passes change blocks on to the base class and, when one fails while the sandbox cannot reach the
// videos folder, extends the error's text with the permission to add.
SandboxedPhotoLibrary::SandboxedPhotoLibrary(std::shared_ptr<SQLitePhotoLibrary> library)
    : ForwardingPhotoLibrary(library), library_(std::move(library)) {}

ErrorRef SandboxedPhotoLibrary::performChangesAndWait(const PhotoChangeBlock& block) {
  ErrorRef error = ForwardingPhotoLibrary::performChangesAndWait(block);
  if (!error) return error;
  const std::string videos = library_->videosFolder();
  if (FlatpakSandbox::reachable(videos)) return error;  // failed for another reason
  // Domain and code are carried over, so a caller that tests them sees the same failure; only the
  // description grows.
  return makeError(error->domain, error->code,
                   error->localizedDescription + " (the app's sandbox cannot reach the videos folder " + videos +
                       ": add the permission " + FlatpakSandbox::permissionFor(videos) + " to its finish-args)");
}

}  // namespace nuvrel
