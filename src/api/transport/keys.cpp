#include "api/transport/keys.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "wire/adb_message.h"

#ifdef DDMS_HAVE_OPENSSL
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#endif

namespace ddms {
namespace api {
namespace transport {

namespace pf = ddms::platform;

#ifdef DDMS_HAVE_OPENSSL

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key file is small; anything over this is not one.
constexpr size_t kMaxKeyFile = 64 * 1024;

bool readSmallFile(const std::string& path, std::string* out) {
  pf::LocalInfo info;
  pf::File* f = pf::openRegularFile(path, &info);
  if (!f) return false;
  std::string data;
  char buf[4096];
  for (;;) {
    const long n = pf::readFile(f, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, size_t(n));
    if (data.size() > kMaxKeyFile) break;
  }
  pf::closeFile(f);
  if (data.size() > kMaxKeyFile) return false;
  *out = std::move(data);
  return true;
}

bool writeFileWithMode(const std::string& path, const std::string& data, uint32_t mode) {
  pf::File* f = pf::createFile(path, mode);
  if (!f) return false;
  const bool ok = pf::writeFile(f, data.data(), uint32_t(data.size())) && pf::setFileMode(f, mode);
  pf::closeFile(f);
  return ok;
}

Pkey parsePrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return Pkey();
  Pkey k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (k && EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) k.reset();
  return k;
}

std::string pemOf(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio && PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    if (n > 0) out.assign(p, size_t(n));
  }
  BIO_free(bio);
  return out;
}

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Android's RSA public key: the modulus size in words (64), -1/n[0] mod
// 2^32, the modulus and R^2 mod n (R = 2^2048) as little-endian words, and
// the exponent; then base64.
std::string androidPublicKey(EVP_PKEY* k) {
  constexpr int kWords = 64, kBytes = kWords * 4;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  std::string out;
  if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || BN_num_bytes(n) != kBytes) {
    BN_free(n);
    BN_free(e);
    return out;
  }
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r32 = BN_new();
  BIGNUM* n0 = BN_new();
  BIGNUM* rr = BN_new();
  BIGNUM* inv = nullptr;
  unsigned char blob[4 + 4 + kBytes + kBytes + 4] = {};
  bool ok = ctx && r32 && n0 && rr && BN_set_bit(r32, 32) && BN_nnmod(n0, n, r32, ctx) &&
            (inv = BN_mod_inverse(nullptr, n0, r32, ctx)) != nullptr && BN_sub(n0, r32, inv) &&
            BN_set_bit(rr, 2 * 8 * kBytes) && BN_mod(rr, rr, n, ctx);
  if (ok) {
    putLe32(blob, kWords);
    putLe32(blob + 4, uint32_t(BN_get_word(n0)));
    ok = BN_bn2lebinpad(n, blob + 8, kBytes) == kBytes && BN_bn2lebinpad(rr, blob + 8 + kBytes, kBytes) == kBytes;
    putLe32(blob + 8 + 2 * kBytes, uint32_t(BN_get_word(e)));
  }
  if (ok) {
    unsigned char b64[(sizeof blob + 2) / 3 * 4 + 1];
    const int len = EVP_EncodeBlock(b64, blob, int(sizeof blob));
    out.assign(reinterpret_cast<char*>(b64), size_t(len));
  }
  BN_free(inv);
  BN_free(rr);
  BN_free(n0);
  BN_free(r32);
  BN_CTX_free(ctx);
  BN_free(n);
  BN_free(e);
  return out;
}

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

struct HostKeys::Impl {
  std::vector<Pkey> keys;  // the user's first
  mutable std::string publicKey;
};

bool cryptoAvailable() { return true; }

Status HostKeys::load(const std::string& androidDirIn, HostKeys* out) {
  // The keys need nothing from the system's openssl.cnf, and reading and
  // parsing it is most of a short call's time in a new process. A program
  // that wants the file still loads it itself (OPENSSL_init_crypto with
  // OPENSSL_INIT_LOAD_CONFIG), before or after.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::string dir = androidDirIn;
  if (dir.empty()) {
    const std::string home = pf::homeDirectory();
    if (home.empty()) return Status::fail(DDMS_E_LOCAL_FILE, "no home folder to keep the adb key in (HOME is not set)");
    dir = home + "/.android";
  }
  const std::string priv = dir + "/adbkey", pub = priv + ".pub";
  HostKeys keys;
  keys.impl_.reset(new Impl);
  std::string pem;
  Pkey user;
  if (readSmallFile(priv, &pem)) {
    user = parsePrivateKey(pem);
    if (!user) return Status::fail(DDMS_E_LOCAL_FILE, priv + " holds no RSA private key");
  } else {
    // None yet: a new pair, as adb makes it, the private half for its owner only.
    user.reset(EVP_RSA_gen(2048));
    if (!user) return Status::fail(DDMS_E_OUT_OF_MEMORY, "cannot generate an RSA key");
    // The folder and any missing one above it (a new home, say).
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
      pf::makeDirectory(dir.substr(0, at));
    pf::makeDirectory(dir);
    const std::string text = pemOf(user.get());
    if (text.empty() || !writeFileWithMode(priv, text, 0600))
      return Status::fail(DDMS_E_LOCAL_FILE, "cannot write the new adb key " + priv + ": " +
                                                 pf::systemErrorText(pf::lastSystemError()));
    const std::string publicText = androidPublicKey(user.get()) + " " + pf::userAtHost() + "\n";
    if (!writeFileWithMode(pub, publicText, 0644))
      return Status::fail(DDMS_E_LOCAL_FILE, "cannot write " + pub + ": " + pf::systemErrorText(pf::lastSystemError()));
  }
  if (EVP_PKEY_get_bits(user.get()) != 2048) return Status::fail(DDMS_E_LOCAL_FILE, priv + " is not a 2048-bit RSA key");
  keys.impl_->keys.push_back(std::move(user));

  if (const char* vendor = std::getenv("ADB_VENDOR_KEYS"); vendor && *vendor) {
    std::string list = vendor;
    size_t start = 0;
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      if (colon == std::string::npos) colon = list.size();
      const std::string item = list.substr(start, colon - start);
      start = colon + 1;
      if (item.empty()) continue;
      std::vector<std::string> files;
      pf::LocalInfo info;
      if (pf::localInfo(item, true, &info) && info.type == pf::LocalType::Directory) {
        std::vector<std::string> names;
        if (pf::listDirectory(item, &names))
          for (const std::string& n : names)
            if (endsWith(n, ".adb_key")) files.push_back(item + "/" + n);
      } else {
        files.push_back(item);
      }
      for (const std::string& f : files)
        if (readSmallFile(f, &pem))
          if (Pkey k = parsePrivateKey(pem)) keys.impl_->keys.push_back(std::move(k));
    }
  }
  *out = std::move(keys);
  return Status::success();
}

size_t HostKeys::count() const { return impl_ ? impl_->keys.size() : 0; }

Status HostKeys::sign(size_t i, const std::string& token, std::string* signature) const {
  if (!impl_ || i >= impl_->keys.size()) return Status::fail(DDMS_E_INVALID_ARG, "no such key");
  // The token stands in for a SHA-1 digest: it is padded and signed as is.
  if (token.size() != adb::kAuthTokenSize)
    return Status::fail(DDMS_E_PROTOCOL, "the device sent an AUTH token of " + std::to_string(token.size()) +
                                             " bytes (20 expected)");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(impl_->keys[i].get(), nullptr);
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                           reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Status::fail(DDMS_E_PROTOCOL, "cannot sign the device's AUTH token");
  sig.resize(len);
  *signature = std::move(sig);
  return Status::success();
}

// Made when asked: a device that knows the key never needs it.
std::string HostKeys::publicKey() const {
  if (!impl_ || impl_->keys.empty()) return std::string();
  if (impl_->publicKey.empty()) {
    const std::string encoded = androidPublicKey(impl_->keys.front().get());
    if (encoded.empty()) return std::string();
    impl_->publicKey = encoded + " " + pf::userAtHost();
    impl_->publicKey.push_back('\0');
  }
  return impl_->publicKey;
}

#else  // no OpenSSL

struct HostKeys::Impl {};

bool cryptoAvailable() { return false; }

Status HostKeys::load(const std::string&, HostKeys*) {
  return Status::fail(DDMS_E_NOT_SUPPORTED, "this build of ddms has no direct transport (built without OpenSSL)");
}
size_t HostKeys::count() const { return 0; }
Status HostKeys::sign(size_t, const std::string&, std::string*) const {
  return Status::fail(DDMS_E_NOT_SUPPORTED, "this build of ddms has no direct transport (built without OpenSSL)");
}
std::string HostKeys::publicKey() const { return std::string(); }

#endif

HostKeys::HostKeys() = default;
HostKeys::~HostKeys() = default;
HostKeys::HostKeys(HostKeys&&) noexcept = default;
HostKeys& HostKeys::operator=(HostKeys&&) noexcept = default;

}  // namespace transport
}  // namespace api
}  // namespace ddms
