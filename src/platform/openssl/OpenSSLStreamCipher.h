// SPDX-License-Identifier: MIT
#pragma once

#include "platform/StreamCipher.h"

namespace nuvrel {

// StreamCipher on libcrypto's EVP interface.
class OpenSSLStreamCipher final : public StreamCipher {
 public:
  std::unique_ptr<Decryption> decryptAES128CBC(const Block& key, const Block& iv) override;
};

}  // namespace nuvrel
