// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/Error.h"

namespace nuvrel {

// The album saver's own failures. It carries no description of its own: people (and scripts)
// see the platform's generic text, never `reason`, which is for the module's own diagnostics.
class PhotoLibraryError : public LocalizedError {
 public:
  explicit PhotoLibraryError(std::string reason) : reason(std::move(reason)) {}

  std::string localizedDescription() const override;

  const std::string reason;
};

}  // namespace nuvrel
