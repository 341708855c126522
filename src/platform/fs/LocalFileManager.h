#pragma once

#include <filesystem>
#include <string>

#include "platform/FileManager.h"

namespace nuvrel {

// FileManager on std::filesystem and POSIX calls. Errors carry kFileErrorDomain, the errno value
// as code, and plain words naming the path ("No such file or directory: /path").
class LocalFileManager final : public FileManager {
 public:
  // `documentsDirectory` is made (with its parents) when first asked for.
  explicit LocalFileManager(std::filesystem::path documentsDirectory);

  // `$XDG_DATA_HOME/<bundleId>/Documents`, or `~/.local/share/<bundleId>/Documents` when
  // XDG_DATA_HOME is unset, empty or not absolute.
  static std::filesystem::path defaultDocumentsDirectory(const std::string& bundleId);

  Result<URL> documentsDirectory() override;
  // True when anything is at `path`, a dangling symbolic link included.
  bool fileExists(const std::string& path) override;
  // Removes a file, or a directory with its contents.
  ErrorRef removeItem(const URL& url) override;
  // A rename, or across file systems a copy (fsynced) and a removal of the source. Never
  // replaces what is at `to`.
  ErrorRef moveItem(const URL& from, const URL& to) override;

 private:
  std::filesystem::path documents_;
};

}  // namespace nuvrel
