// SPDX-License-Identifier: MIT
#include "engine/DownloadReason.h"

namespace nuvrel {

// Turns the kind into its fixed text and, for an error, appends the localized description; a null
// error gives just "ERROR: ". The last return serves a value that matches no enumerator.
std::string DownloadReason::description() const {
  switch (kind_) {
    case Kind::error:
      return "ERROR: " + (error_ ? error_->localizedDescription : std::string());
    case Kind::none:
      return "NONE";
    case Kind::networkFailure:
      return "NETWORK_FAILURE";
    case Kind::serverUnavailable:
      return "SERVER_UNAVAILABLE";
    case Kind::insufficientSpace:
      return "INSUFFICIENT_SPACE";
    case Kind::cancelled:
      return "CANCELLED";
  }
  return "NONE";
}

}  // namespace nuvrel
