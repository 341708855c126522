// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/Photos.h"
#include "platform/media/VideoProbe.h"

namespace nuvrel {

// What one change block asked for, recorded while it ran and applied when it returns.
struct PhotoChangeSet {
  struct Asset {
    std::string uuid;
    std::string localIdentifier;
    std::string sourcePath;
    std::string originalFileName;
    VideoProbe::Info video;
    std::chrono::system_clock::time_point creationDate;
  };
  struct Album {
    std::string localIdentifier;
    std::string title;
    PhotoObjectPlaceholder placeholder;  // settled on the album used, once applied
    // Albums of this title that the library had seen when it last looked the title up: an album
    // of the title that is not among them was made meanwhile, and is used instead of a new one.
    std::set<std::string> knownAlbums;
  };
  struct Membership {
    std::string albumIdentifier;
    std::vector<std::string> assetIdentifiers;
  };

  std::vector<Asset> assets;
  std::vector<Album> albums;
  std::vector<Membership> memberships;

  bool empty() const { return assets.empty() && albums.empty() && memberships.empty(); }
};

}  // namespace nuvrel
