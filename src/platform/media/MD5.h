// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace nuvrel {

// The MD5 digest (RFC 1321), which names the files of the desktop's thumbnail cache. Not for
// anything that needs a secure hash.
class MD5 {
 public:
  // The digest of `bytes` in lower-case hexadecimal (32 characters).
  static std::string hex(std::string_view bytes);
};

}  // namespace nuvrel
