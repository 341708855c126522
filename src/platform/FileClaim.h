// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/URL.h"

namespace nuvrel {

// A file that a file manager placed in the documents directory, held for the download that
// placed it. While the claim lives, no placing, by this process or another, replaces the file;
// the claim's own removal takes the file away only while its place still names it. A process
// that ends lets go of its claims with it, so a claim never outlives its owner.
class FileClaim {
 public:
  virtual ~FileClaim() = default;
  // Where the file was placed.
  virtual const URL& url() const = 0;
  // True when a leftover (a file no live download held, or a symbolic link) was at that place
  // and was replaced.
  virtual bool replacedLeftover() const = 0;
  // Names the claimed file itself (not its place), so that a later process can tell it from
  // another file put at the same place since; empty when the manager cannot tell.
  virtual std::string identity() const { return {}; }
  // The claimed file's size in bytes now; -1 when the manager cannot tell.
  virtual int64_t size() const { return -1; }
};

using FileClaimRef = std::shared_ptr<FileClaim>;

}  // namespace nuvrel
