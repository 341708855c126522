// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvrel {

// The app's own settings, from the file nuvrel-app.json in its folder (every field optional):
//   {"name": "Clip Saver",                        shown in the window title and the permission dialog
//    "bundleId": "org.example.clips",              the app's bundle id (--bundle-id wins over it)
//    "window": {"width": 1024, "height": 768},     the window's size
//    "allowedOrigins": ["http://127.0.0.1:5173"]}  dev-server origins, whose pages get Nuvrel with --dev
// A field of another name or type is an error, so that a misspelt one is not silently ignored.
struct AppManifest {
  static constexpr const char* kFileName = "nuvrel-app.json";
  static constexpr int kMinWindowSide = 100;
  static constexpr int kMaxWindowSide = 16384;

  std::optional<std::string> name;
  std::optional<std::string> bundleId;
  std::optional<int> windowWidth;
  std::optional<int> windowHeight;
  // Each as "scheme://host[:port]", normalized (see OriginList).
  std::vector<std::string> allowedOrigins;

  // The manifest of the app folder `folder`; nothing when it holds no nuvrel-app.json. Throws
  // std::runtime_error, naming the file and the field, for a file that cannot be read or is wrong.
  static std::optional<AppManifest> load(const std::filesystem::path& folder);
  // `text` as the content of `fileName` (which only names it in errors).
  static AppManifest parse(const std::string& text, const std::string& fileName);
};

}  // namespace nuvrel
