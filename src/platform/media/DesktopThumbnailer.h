// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Thumbnailer.h"
#include "platform/media/ThumbnailCache.h"

namespace nuvrel {

// Thumbnailer into the desktop's thumbnail cache: each saved asset's file gets its pictures
// (VideoThumbnailWriter) on `queue`, one after another, never on the caller's queue. A video
// whose picture cannot be made gets none, and one log line says why.
class DesktopThumbnailer : public Thumbnailer {
 public:
  // The absolute path of an asset's file, empty when it has none (deleted, never saved).
  using FileOfAsset = std::function<std::string(const std::string& localIdentifier)>;
  // Makes the pictures of the file at the path; true when made, else false with a reason.
  using MakeThumbnails = std::function<bool(const std::string& path, std::string& failure)>;

  DesktopThumbnailer(DispatchQueueRef queue, FileOfAsset fileOfAsset, ThumbnailCache cache);
  // With another way of making the pictures (tests).
  DesktopThumbnailer(DispatchQueueRef queue, FileOfAsset fileOfAsset, MakeThumbnails make);

  void assetSaved(const std::string& localIdentifier) override;

 private:
  DispatchQueueRef queue_;
  FileOfAsset fileOfAsset_;
  MakeThumbnails make_;
};

}  // namespace nuvrel
