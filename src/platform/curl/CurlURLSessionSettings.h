#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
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
  // Makes the sessions' delegate queues. Null: the installed platform's dispatch.
  std::shared_ptr<Dispatch> dispatch;
};

}  // namespace nuvrel
