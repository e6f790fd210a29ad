// The host's keys for a device's AUTH, as adb keeps them: the user's pair at
// ~/.android/adbkey (PEM private key, readable by its owner only) and
// adbkey.pub (the public key in Android's format, "BASE64 user@host"),
// generated (RSA 2048) when absent, and the further private keys that
// ADB_VENDOR_KEYS names (a colon-separated list of files, or of folders
// whose *.adb_key files count). The device's 20-byte token is signed as a
// SHA-1 digest with PKCS#1 v1.5 padding. The crypto is OpenSSL's libcrypto
// (DDMS_WITH_OPENSSL) or, on Windows, CNG (DDMS_WITH_CNG); with OpenSSL,
// loading asks it not to read the system's openssl.cnf
// (OPENSSL_INIT_NO_LOAD_CONFIG) unless the program has loaded it already.
// Without either every call fails with DDMS_E_NOT_SUPPORTED.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wire/status.h"

namespace ddms {
namespace api {
namespace transport {

// Whether this build has the crypto the direct transport needs.
bool cryptoAvailable();
// Its name ("OpenSSL", "CNG"), or nullptr without.
const char* cryptoLibrary();

// The private key files that an ADB_VENDOR_KEYS value names: its entries
// (separated by ':', on Windows by ';') are files, or folders whose
// *.adb_key files count. Nothing is read.
std::vector<std::string> vendorKeyFiles(const std::string& list);

class HostKeys {
 public:
  HostKeys();
  ~HostKeys();
  HostKeys(HostKeys&&) noexcept;
  HostKeys& operator=(HostKeys&&) noexcept;

  // Loads the user's key from `androidDir` (empty: HOME/.android), making
  // the pair first when there is none, then the ADB_VENDOR_KEYS keys.
  static Status load(const std::string& androidDir, HostKeys* out);

  size_t count() const;
  // The signature of `token` with key i (i < count()).
  Status sign(size_t i, const std::string& token, std::string* signature) const;
  // The user key's public half in Android's format, "BASE64 user@host",
  // with the NUL a device expects at its end.
  std::string publicKey() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
}  // namespace api
}  // namespace ddms
