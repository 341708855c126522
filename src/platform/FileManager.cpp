// SPDX-License-Identifier: MIT
#include "platform/FileManager.h"

#include <cerrno>

namespace nuvrel {

// Answers a claim with an ENOTSUP error naming the URL, unless a subclass overrides it.
Result<FileClaimRef> FileManager::claimItem(const URL& url) {
  return makeError(kFileErrorDomain, ENOTSUP, "This file manager cannot claim " + url.absoluteString());
}

}  // namespace nuvrel
