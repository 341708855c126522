// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include "platform/ForwardingPhotoLibrary.h"

namespace nuvrel {

class SQLitePhotoLibrary;

// The photo library of an app inside a Flatpak sandbox: the library itself, whose failed change
// blocks also name the permission to add when the sandbox cannot reach the library's videos
// folder (its permissions lack the host's Videos folder, say), so that the first save that
// fails says how to mend it.
class SandboxedPhotoLibrary : public ForwardingPhotoLibrary {
 public:
  explicit SandboxedPhotoLibrary(std::shared_ptr<SQLitePhotoLibrary> library);

  ErrorRef performChangesAndWait(const PhotoChangeBlock& block) override;

 private:
  std::shared_ptr<SQLitePhotoLibrary> library_;
};

}  // namespace nuvrel
