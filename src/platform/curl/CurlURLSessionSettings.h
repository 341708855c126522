// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  // Folders a finished body is copied into (the videos folder), which a body of known size must
  // fit in too before it is written (see CurlFreeSpace). Empty: only the temporary directory.
  std::vector<std::filesystem::path> spaceFolders;
  // Transfers that run at once; the others wait, in the order they were resumed.
  size_t maxConcurrentTransfers = 32;
  // Called with each finished body's file, flushed, on its session's delegate queue before the
  // file is handed to the delegate: work that depends on the file alone (reading its headers)
  // is done there rather than on the queue that saves it. Null: nothing.
  std::function<void(const std::filesystem::path& file)> bodyFinished;
  // Makes the sessions' delegate queues. Null: the installed platform's dispatch.
  std::shared_ptr<Dispatch> dispatch;

  // Transient failures (a connection lost, refused or timed out, a short body, a stall, HTTP 408,
  // 429, 500, 502, 503, 504) are tried again this many times before the transfer ends with the
  // last one; 0: the first failure ends it. A retry continues the body with a Range request when
  // the first response gave a validator, else starts it again.
  int retries = 3;
  // The wait before the n-th retry is about retryBaseDelay * 2^(n-1), at most retryMaxDelay,
  // between half of that and all of it (jitter, so that many transfers do not come back at once).
  std::chrono::milliseconds retryBaseDelay{1000};
  std::chrono::milliseconds retryMaxDelay{30000};
  // A Retry-After of the server is waited for, up to this long.
  std::chrono::milliseconds retryAfterLimit{60000};

  // Bodies of the temporary directory that its sweep at start must leave in place (for a later
  // `downloadTaskWithResumeData`); called with each body's path. Null: every body is swept.
  std::function<bool(const std::filesystem::path&)> keepBody;
  // When the service stops (destroyed, or `stop`) with transfers still running: false, their
  // bodies are removed; true, they stay where `resumeData` says, for a later continuation, until
  // a sweep that `keepBody` does not hold them from.
  bool keepBodiesWhenStopped = false;
};

}  // namespace nuvrel
