// SPDX-License-Identifier: MIT
#include "apps/shell/AppManifest.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "apps/shell/OriginList.h"
#include "apps/shell/ShellText.h"

namespace nuvrel {
namespace {

using JSON = nlohmann::json;

class Checker {
 public:
  explicit Checker(std::string fileName) : fileName_(std::move(fileName)) {}

  [[noreturn]] void fail(const std::string& field, const std::string& problem) const {
    throw std::runtime_error(fileName_ + ": \"" + field + "\" " + problem);
  }

  // What the field holds, for an error message: short, on one line.
  static std::string shown(const JSON& value) {
    std::string text = value.dump(-1, ' ', false, JSON::error_handler_t::replace);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return ShellText::escaped(text);
  }

  std::string text(const JSON& value, const std::string& field) const {
    if (!value.is_string() || value.get<std::string>().empty()) {
      fail(field, "must be a non-empty string, not " + shown(value));
    }
    return value.get<std::string>();
  }

  int side(const JSON& value, const std::string& field) const {
    if (!value.is_number_integer() || value.get<int64_t>() < AppManifest::kMinWindowSide ||
        value.get<int64_t>() > AppManifest::kMaxWindowSide) {
      fail(field, "must be a whole number of pixels from " + std::to_string(AppManifest::kMinWindowSide) + " to " +
                      std::to_string(AppManifest::kMaxWindowSide) + ", not " + shown(value));
    }
    return static_cast<int>(value.get<int64_t>());
  }

  void onlyKnown(const JSON& object, std::initializer_list<const char*> known, const std::string& prefix) const {
    for (const auto& [key, value] : object.items()) {
      bool found = false;
      for (const char* name : known) found = found || key == name;
      if (!found) {
        std::string names;
        for (const char* name : known) names += std::string(names.empty() ? "" : ", ") + name;
        fail(prefix + ShellText::escaped(key), "is not a field of " + std::string(AppManifest::kFileName) +
                                                        (prefix.empty() ? "" : " here") + " (known: " + names + ")");
      }
    }
  }

 private:
  std::string fileName_;
};

}  // namespace

AppManifest AppManifest::parse(const std::string& text, const std::string& fileName) {
  JSON root;
  try {
    root = JSON::parse(text);
  } catch (const JSON::parse_error& error) {
    // The parser counts characters read, from 1: the place of the one it stopped at.
    size_t stop = std::min<size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    size_t line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
    size_t lineStart = text.rfind('\n', stop == 0 ? 0 : stop - 1);
    size_t column = stop - (lineStart == std::string::npos || stop == 0 ? 0 : lineStart + 1) + 1;
    throw std::runtime_error(fileName + ": not valid JSON at line " + std::to_string(line) + ", column " +
                             std::to_string(column));
  }
  if (!root.is_object()) throw std::runtime_error(fileName + ": must hold one JSON object, {...}");
  Checker check(fileName);
  check.onlyKnown(root, {"name", "bundleId", "window", "allowedOrigins"}, "");

  AppManifest manifest;
  if (root.contains("name")) manifest.name = check.text(root["name"], "name");
  if (root.contains("bundleId")) {
    std::string id = check.text(root["bundleId"], "bundleId");
    // It names the app's data folder.
    if (!ShellText::namesFolder(id)) check.fail("bundleId", "cannot name a folder: give one without \"/\", e.g. org.example.app");
    manifest.bundleId = id;
  }
  if (root.contains("window")) {
    const JSON& window = root["window"];
    if (!window.is_object()) check.fail("window", "must be an object, {\"width\": ..., \"height\": ...}");
    check.onlyKnown(window, {"width", "height"}, "window.");
    if (window.contains("width")) manifest.windowWidth = check.side(window["width"], "window.width");
    if (window.contains("height")) manifest.windowHeight = check.side(window["height"], "window.height");
  }
  if (root.contains("allowedOrigins")) {
    const JSON& origins = root["allowedOrigins"];
    if (!origins.is_array()) check.fail("allowedOrigins", "must be an array of origins, [\"http://127.0.0.1:5173\"]");
    for (size_t i = 0; i < origins.size(); ++i) {
      std::string field = "allowedOrigins[" + std::to_string(i) + "]";
      auto origin = OriginList::normalize(check.text(origins[i], field));
      if (!origin) {
        check.fail(field, "is no origin: give scheme://host or scheme://host:port without a path, not " +
                              Checker::shown(origins[i]));
      }
      manifest.allowedOrigins.push_back(*origin);
    }
  }
  return manifest;
}

std::optional<AppManifest> AppManifest::load(const std::filesystem::path& folder) {
  std::filesystem::path file = folder / kFileName;
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file, error)) throw std::runtime_error(file.string() + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str(), file.string());
}

}  // namespace nuvrel
