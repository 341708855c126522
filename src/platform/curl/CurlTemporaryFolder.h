// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace nuvrel {

// The folder where a transfer service writes bodies while they arrive ("download-XXXXXX.part").
// Several services, in this process or others, may share one folder, so each holds it (a shared
// lock on the folder) for its life. The first to hold it when no other does removes the
// bodies that a process killed in mid-transfer left behind; a service that finds the folder
// held by another removes nothing; neither removes a body that `keep` holds on to (one that a
// later transfer is to continue). The folder is made when missing.
class CurlTemporaryFolder {
 public:
  explicit CurlTemporaryFolder(std::filesystem::path folder,
                               const std::function<bool(const std::filesystem::path&)>& keep = nullptr);
  ~CurlTemporaryFolder();
  CurlTemporaryFolder(const CurlTemporaryFolder&) = delete;
  CurlTemporaryFolder& operator=(const CurlTemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return folder_; }
  // True when a body file of this name could be left behind by a transfer.
  static bool isBodyFileName(const std::string& name);

 private:
  std::filesystem::path folder_;
  int lockFd_ = -1;
};

}  // namespace nuvrel
