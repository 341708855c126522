// SPDX-License-Identifier: MIT
#include "platform/openssl/OpenSSLStreamCipher.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <vector>

namespace nuvrel {
namespace {

// libcrypto, opened on the first decryption rather than linked, as libcurl is: most processes
// never decrypt a segment and need not load it at start.
struct Crypto {
  // Taking each pointer type from the header's own declaration keeps the signatures in step with
  // it. decltype does not evaluate its operand, so this adds no link reference to libcrypto.
  decltype(&::EVP_CIPHER_CTX_new) cipherNew = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) cipherFree = nullptr;
  decltype(&::EVP_aes_128_cbc) aes128CBC = nullptr;
  decltype(&::EVP_DecryptInit_ex) decryptInit = nullptr;
  decltype(&::EVP_DecryptUpdate) decryptUpdate = nullptr;
  decltype(&::EVP_DecryptFinal_ex) decryptFinal = nullptr;
  bool loaded = false;
};

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// The functions, or a table with `loaded` false when the library or one of them is missing (the
// decryption then cannot be set up, and the stream fails with a reason).
const Crypto& crypto() {
  // The lambda runs once, on the first call, and later calls return the same table. A failed load
  // is therefore kept for the life of the process and not tried again.
  static const Crypto table = [] {
    Crypto crypto;
    void* library = ::dlopen(NUVREL_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return crypto;
    // The chain stops at the first name that is missing, leaving the later pointers null. They may
    // be called only when `loaded` is true.
    crypto.loaded = bind(library, "EVP_CIPHER_CTX_new", crypto.cipherNew) &&
                    bind(library, "EVP_CIPHER_CTX_free", crypto.cipherFree) &&
                    bind(library, "EVP_aes_128_cbc", crypto.aes128CBC) &&
                    bind(library, "EVP_DecryptInit_ex", crypto.decryptInit) &&
                    bind(library, "EVP_DecryptUpdate", crypto.decryptUpdate) &&
                    bind(library, "EVP_DecryptFinal_ex", crypto.decryptFinal);
    return crypto;
  }();
  return table;
}

class EVPDecryption final : public StreamCipher::Decryption {
 public:
  // Calls through the table at once, so `loaded` must have been checked before an object is made;
  // decryptAES128CBC() does that.
  EVPDecryption() : context_(crypto().cipherNew()) {}
  ~EVPDecryption() override { crypto().cipherFree(context_); }
  EVPDecryption(const EVPDecryption&) = delete;
  EVPDecryption& operator=(const EVPDecryption&) = delete;

  bool begin(const StreamCipher::Block& key, const StreamCipher::Block& iv) {
    // The context is null when libcrypto could not allocate it, so it is tested before use.
    return context_ && crypto().decryptInit(context_, crypto().aes128CBC(), nullptr, key.data(), iv.data()) == 1;
  }

  bool update(const uint8_t* cipher, size_t size, std::string& plain) override {
    // EVP_DecryptUpdate takes its length as an int, so long input goes in pieces of at most 1 MiB:
    // 2.5 MiB makes three calls, of 1, 1 and 0.5 MiB.
    constexpr size_t kPiece = 1 << 20;
    while (size > 0) {
      const size_t piece = size < kPiece ? size : kPiece;
      // One call can give out up to a block more than it takes in, since bytes held back by an
      // earlier call may come with it.
      buffer_.resize(piece + 16);
      int written = 0;
      if (crypto().decryptUpdate(context_, buffer_.data(), &written, cipher, static_cast<int>(piece)) != 1) return false;
      plain.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(written));
      cipher += piece;
      size -= piece;
    }
    return true;
  }

  bool finish(std::string& plain) override {
    // With padding on, as EVP has it by default, the last block is held back until here. 32 bytes
    // of cipher text give 16 from update() and 0 to 15 here. The call fails when the padding is
    // wrong or the input was not whole blocks.
    buffer_.resize(32);
    int written = 0;
    if (crypto().decryptFinal(context_, buffer_.data(), &written) != 1) return false;
    plain.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(written));
    return true;
  }

 private:
  EVP_CIPHER_CTX* context_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<StreamCipher::Decryption> OpenSSLStreamCipher::decryptAES128CBC(const Block& key, const Block& iv) {
  if (!crypto().loaded) return nullptr;
  auto decryption = std::make_unique<EVPDecryption>();
  if (!decryption->begin(key, iv)) return nullptr;
  return decryption;
}

}  // namespace nuvrel
