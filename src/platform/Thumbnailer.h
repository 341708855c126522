// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace nuvrel {

// Makes the pictures the desktop shows for a saved video. The plugin calls it once a save's end
// has been told; the call returns at once and the work runs on a queue of its own, so that no
// save waits for it. A video whose picture cannot be made simply gets none.
class Thumbnailer {
 public:
  virtual ~Thumbnailer() = default;
  // The asset `localIdentifier` of the photo library was saved (made, or taken back by a recovery).
  virtual void assetSaved(const std::string& localIdentifier) = 0;
};

}  // namespace nuvrel
