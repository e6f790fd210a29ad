// The host keys' crypto through OpenSSL's libcrypto (Linux and other POSIX
// builds with DDMS_WITH_OPENSSL). The key files are read and written by
// key_format.cpp; OpenSSL sees the numbers as PKCS#1 DER.
#ifdef DDMS_HAVE_OPENSSL

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "api/transport/key_backend.h"

namespace ddms {
namespace api {
namespace transport {
namespace backend {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The keys need nothing from the system's openssl.cnf, and reading and
// parsing it is most of a short call's time in a new process. A program
// that wants the file still loads it itself (OPENSSL_init_crypto with
// OPENSSL_INIT_LOAD_CONFIG), before or after.
void init() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

class OpensslKey : public PrivateKey {
 public:
  explicit OpensslKey(Pkey k) : key_(std::move(k)) {}
  bool signSha1Digest(const std::string& digest, std::string* signature) const override {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
              EVP_PKEY_sign(ctx, nullptr, &len, in, digest.size()) == 1;
    std::string sig(len, '\0');
    ok = ok && EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len, in, digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return false;
    sig.resize(len);
    *signature = std::move(sig);
    return true;
  }

 private:
  Pkey key_;
};

}  // namespace

const char* name() { return "OpenSSL"; }

std::unique_ptr<PrivateKey> importKey(const RsaPrivateKey& numbers) {
  init();
  const std::string der = pkcs1Der(numbers);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
  if (!k) return nullptr;
  return std::unique_ptr<PrivateKey>(new OpensslKey(std::move(k)));
}

std::unique_ptr<PrivateKey> generateKey(RsaPrivateKey* numbers) {
  init();
  Pkey k(EVP_RSA_gen(2048));
  if (!k) return nullptr;
  // i2d_PrivateKey gives an RSA key as PKCS#1.
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(k.get(), &der);
  const bool ok = len > 0 && parsePrivateKeyDer(der, size_t(len), numbers);
  OPENSSL_clear_free(der, len > 0 ? size_t(len) : 0);
  if (!ok) return nullptr;
  return std::unique_ptr<PrivateKey>(new OpensslKey(std::move(k)));
}

}  // namespace backend
}  // namespace transport
}  // namespace api
}  // namespace ddms

#endif  // DDMS_HAVE_OPENSSL
