// SPDX-License-Identifier: MIT
#include "support/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace nuvrel {
namespace {

// Builds a P-256 key and an X.509 certificate signed with that same key in memory, then writes
// both as PEM files. The key, certificate and extensions sit in unique_ptrs whose deleter calls
// the matching OpenSSL free function, so a check that throws midway still releases them. The order
// of steps matters: the public key is set before the key identifier is hashed from it, the subject
// is filled before it is copied as the issuer, and signing comes after every field and extension
// it has to cover.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* value) const { Free(value); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificate failed: ") + what);
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// appends a copy (position -1), so the local extension is still freed here.
void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension != nullptr, value);
  check(X509_add_ext(certificate, extension.get(), -1) == 1, value);
}

void writePem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open the PEM file");
  bool ok = write(file) == 1;
  // fclose comes first in the expression so that it runs even after a failed write; its result
  // counts because buffered bytes may only reach the disk, or fail to, at this point.
  ok = (std::fclose(file) == 0) && ok;
  check(ok, "write the PEM file");
}

}  // namespace

TestCertificate TestCertificate::generate(const std::filesystem::path& directory) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");

  CertificatePtr certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xff becomes 0x7f) keeps the serial number's DER encoding within 16
  // bytes, with no leading zero byte added.
  serial[0] &= 0x7f;
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get()));
  BN_free(serialNumber);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  check(X509_set_pubkey(certificate.get(), key.get()) == 1, "set the public key");

  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Nuvrel tests"), -1,
                             -1, 0);
  X509_set_issuer_name(certificate.get(), name);

  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCertificate result{directory / "certificate.pem", directory / "private-key.pem"};
  writePem(result.certificateFile, [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
  writePem(result.privateKeyFile, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return result;
}

}  // namespace nuvrel
