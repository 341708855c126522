// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nuvrel {

// The cipher of encrypted stream segments: AES-128 in CBC mode with PKCS#7 padding, as a stream's
// playlist names it (METHOD=AES-128). A platform service rather than code of the core, so that the
// core names no cryptography library and a port gives the platform's own.
class StreamCipher {
 public:
  using Block = std::array<uint8_t, 16>;

  // One segment's decryption, fed in pieces of any size.
  class Decryption {
   public:
    virtual ~Decryption() = default;
    // Appends to `plain` what `size` more bytes of ciphertext decrypt to; false when the cipher
    // fails.
    virtual bool update(const uint8_t* cipher, size_t size, std::string& plain) = 0;
    // Appends the last block without its padding; false when the ciphertext does not end in a
    // whole, well padded block (a wrong key, or a cut segment).
    virtual bool finish(std::string& plain) = 0;
  };

  virtual ~StreamCipher() = default;
  // A decryption with `key` and `iv`; null when the cipher cannot be set up.
  virtual std::unique_ptr<Decryption> decryptAES128CBC(const Block& key, const Block& iv) = 0;
};

}  // namespace nuvrel
