// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace nuvrel {

// The commands that read or set the photo library itself:
//   nuvrel albums [--json]
//   nuvrel assets [--album TITLE] [--json]
//   nuvrel permission BUNDLE_ID [authorized|denied|restricted|limited|not-determined]
//   nuvrel check [--repair]
//   nuvrel open ALBUM
class LibraryCommand {
 public:
  static const char* albumsUsage();
  static const char* assetsUsage();
  static const char* permissionUsage();
  static const char* checkUsage();
  static const char* openUsage();

  // The arguments after the command's name. Throw std::invalid_argument for a usage error.
  static int albums(const std::vector<std::string>& arguments);
  static int assets(const std::vector<std::string>& arguments);
  static int permission(const std::vector<std::string>& arguments);
  static int check(const std::vector<std::string>& arguments);
  static int open(const std::vector<std::string>& arguments);
};

}  // namespace nuvrel
