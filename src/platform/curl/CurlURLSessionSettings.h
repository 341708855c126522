#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Dispatch.h"

namespace nuvrel {

struct CurlURLSessionSettings {
  // Where bodies are written while they arrive; the service's own, created when missing.
  // Empty: a "nuvrel-transfers" folder in the system's temporary directory.
  std::filesystem::path temporaryDirectory;
  // A transfer that receives no bytes for this long fails.
  std::chrono::seconds stallTimeout{30};
  std::chrono::seconds connectTimeout{30};
  // Certificates to trust instead of the system's (PEM); empty: the system's store.
  std::string caFile;
  // libcurl's receive buffer, and the size of the writes to the body file.
  size_t bufferSize = 512 * 1024;
  // Transfers that run at once; the others wait, in the order they were resumed.
  size_t maxConcurrentTransfers = 32;
  // Called with each finished body's file, flushed, on its session's delegate queue before the
  // file is handed to the delegate: work that depends on the file alone (reading its headers)
  // is done there rather than on the queue that saves it. Null: nothing.
  std::function<void(const std::filesystem::path& file)> bodyFinished;
  // Makes the sessions' delegate queues. Null: the installed platform's dispatch.
  std::shared_ptr<Dispatch> dispatch;
};

}  // namespace nuvrel
