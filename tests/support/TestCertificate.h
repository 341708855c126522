// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace nuvrel {

// A self-signed certificate for 127.0.0.1, ::1 and localhost, made at test time. The certificate
// file doubles as the CA file of a client that is to trust it.
struct TestCertificate {
  std::filesystem::path certificateFile;  // PEM
  std::filesystem::path privateKeyFile;   // PEM, unencrypted

  // Writes a new key pair and certificate (valid from an hour ago for a day) into `directory`.
  static TestCertificate generate(const std::filesystem::path& directory);
};

}  // namespace nuvrel
