// What the host keys need from a crypto library, one implementation per
// build: OpenSSL's libcrypto (keys_openssl.cpp), Windows' CNG through
// bcrypt.dll (keys_cng.cpp), or none. Everything else about the keys (their
// files, formats, the vendor keys) lives in keys.cpp and key_format.cpp.
#pragma once

#include <memory>
#include <string>

#include "api/transport/key_format.h"

namespace ddms {
namespace api {
namespace transport {
namespace backend {

// One RSA private key in the library's own form.
class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  // The PKCS#1 v1.5 signature of `digest`, taken as a SHA-1 digest (20 bytes).
  virtual bool signSha1Digest(const std::string& digest, std::string* signature) const = 0;
};

// The library's name for messages and --version ("OpenSSL", "CNG"), or
// nullptr when the build has none.
const char* name();
// The key in the library's form; nullptr when it refuses the numbers.
std::unique_ptr<PrivateKey> importKey(const RsaPrivateKey& key);
// A new 2048-bit pair (exponent 65537), its numbers in `numbers` for the
// key file; nullptr when the library cannot make one.
std::unique_ptr<PrivateKey> generateKey(RsaPrivateKey* numbers);

}  // namespace backend
}  // namespace transport
}  // namespace api
}  // namespace ddms
