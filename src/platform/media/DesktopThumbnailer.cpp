// SPDX-License-Identifier: MIT
#include "platform/media/DesktopThumbnailer.h"

#include <utility>

#include "platform/Log.h"
#include "platform/media/VideoThumbnailWriter.h"

namespace nuvrel {

// Turns the news of a saved asset into queued work that finds its file and makes the pictures.
// This constructor wraps the cache in a function and delegates to the other, so `assetSaved` has
// one path for both.
DesktopThumbnailer::DesktopThumbnailer(DispatchQueueRef queue, FileOfAsset fileOfAsset, ThumbnailCache cache)
    : DesktopThumbnailer(std::move(queue), std::move(fileOfAsset),
                         [cache = std::move(cache)](const std::string& path, std::string& failure) {
                           return VideoThumbnailWriter::write(path, cache, failure);
                         }) {}

DesktopThumbnailer::DesktopThumbnailer(DispatchQueueRef queue, FileOfAsset fileOfAsset, MakeThumbnails make)
    : queue_(std::move(queue)), fileOfAsset_(std::move(fileOfAsset)), make_(std::move(make)) {}

void DesktopThumbnailer::assetSaved(const std::string& localIdentifier) {
  // The work holds copies of the functions: it may run after this object has gone.
  queue_->async([fileOfAsset = fileOfAsset_, make = make_, localIdentifier] {
    std::string path = fileOfAsset(localIdentifier);
    // The path is looked up when the work runs, so an asset deleted while it waited is skipped
    // without a log line.
    if (path.empty()) return;
    std::string failure;
    if (!make(path, failure)) logLine("No thumbnail for " + path + ": " + failure);
  });
}

}  // namespace nuvrel
