// The host keys' crypto through Windows' CNG (bcrypt.dll, part of every
// Windows since Vista), so that the DLL needs no library beyond the
// system's. The key files are read and written by key_format.cpp; CNG sees
// the numbers as its RSA key blobs, big-endian numbers after a header.
#ifdef DDMS_HAVE_CNG

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/transport/key_backend.h"

namespace ddms {
namespace api {
namespace transport {
namespace backend {

namespace {

// A number at a fixed width, zeros in front; false when it does not fit.
bool putNumber(const std::string& v, size_t width, std::vector<UCHAR>* out) {
  if (v.size() > width) return false;
  out->insert(out->end(), width - v.size(), 0);
  out->insert(out->end(), v.begin(), v.end());
  return true;
}

// The next `len` bytes of a blob as a number, leading zeros dropped.
std::string takeNumber(const UCHAR** at, ULONG len) {
  const UCHAR* p = *at;
  *at += len;
  while (len && *p == 0) {
    ++p;
    --len;
  }
  return std::string(reinterpret_cast<const char*>(p), len);
}

class CngKey : public PrivateKey {
 public:
  CngKey(BCRYPT_ALG_HANDLE alg, BCRYPT_KEY_HANDLE key) : alg_(alg), key_(key) {}
  ~CngKey() override {
    BCryptDestroyKey(key_);
    BCryptCloseAlgorithmProvider(alg_, 0);
  }
  CngKey(const CngKey&) = delete;
  CngKey& operator=(const CngKey&) = delete;

  bool signSha1Digest(const std::string& digest, std::string* signature) const override {
    BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA1_ALGORITHM};
    auto* in = reinterpret_cast<PUCHAR>(const_cast<char*>(digest.data()));
    ULONG len = 0;
    if (!BCRYPT_SUCCESS(BCryptSignHash(key_, &padding, in, ULONG(digest.size()), nullptr, 0, &len, BCRYPT_PAD_PKCS1)))
      return false;
    std::string sig(len, '\0');
    if (!BCRYPT_SUCCESS(BCryptSignHash(key_, &padding, in, ULONG(digest.size()), reinterpret_cast<PUCHAR>(&sig[0]),
                                       len, &len, BCRYPT_PAD_PKCS1)))
      return false;
    sig.resize(len);
    *signature = std::move(sig);
    return true;
  }

  // Its numbers, from the full private blob: the header, then e, n, p, q,
  // dp, dq, qinv, d.
  bool numbers(RsaPrivateKey* out) const {
    ULONG size = 0;
    if (!BCRYPT_SUCCESS(BCryptExportKey(key_, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0)) ||
        size < sizeof(BCRYPT_RSAKEY_BLOB))
      return false;
    std::vector<UCHAR> blob(size);
    if (!BCRYPT_SUCCESS(BCryptExportKey(key_, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob.data(), size, &size, 0)))
      return false;
    BCRYPT_RSAKEY_BLOB h;
    std::memcpy(&h, blob.data(), sizeof h);
    const uint64_t need = uint64_t(sizeof h) + h.cbPublicExp + 2ull * h.cbModulus + 3ull * h.cbPrime1 + 2ull * h.cbPrime2;
    if (h.Magic != BCRYPT_RSAFULLPRIVATE_MAGIC || need > size) return false;
    const UCHAR* at = blob.data() + sizeof h;
    RsaPrivateKey k;
    k.e = takeNumber(&at, h.cbPublicExp);
    k.n = takeNumber(&at, h.cbModulus);
    k.p = takeNumber(&at, h.cbPrime1);
    k.q = takeNumber(&at, h.cbPrime2);
    k.dp = takeNumber(&at, h.cbPrime1);
    k.dq = takeNumber(&at, h.cbPrime2);
    k.qinv = takeNumber(&at, h.cbPrime1);
    k.d = takeNumber(&at, h.cbModulus);
    SecureZeroMemory(blob.data(), blob.size());
    *out = std::move(k);
    return true;
  }

 private:
  BCRYPT_ALG_HANDLE alg_;
  BCRYPT_KEY_HANDLE key_;
};

BCRYPT_ALG_HANDLE openRsa() {
  BCRYPT_ALG_HANDLE alg = nullptr;
  return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_RSA_ALGORITHM, nullptr, 0)) ? alg : nullptr;
}

}  // namespace

const char* name() { return "CNG"; }

// CNG takes e, n, p and q and works out the rest itself.
std::unique_ptr<PrivateKey> importKey(const RsaPrivateKey& k) {
  BCRYPT_RSAKEY_BLOB h = {};
  h.Magic = BCRYPT_RSAPRIVATE_MAGIC;
  h.BitLength = ULONG(bitLength(k.n));
  h.cbPublicExp = ULONG(k.e.size());
  h.cbModulus = ULONG((h.BitLength + 7) / 8);
  h.cbPrime1 = ULONG(k.p.size());
  h.cbPrime2 = ULONG(k.q.size());
  std::vector<UCHAR> blob(reinterpret_cast<const UCHAR*>(&h), reinterpret_cast<const UCHAR*>(&h) + sizeof h);
  if (!putNumber(k.e, h.cbPublicExp, &blob) || !putNumber(k.n, h.cbModulus, &blob) ||
      !putNumber(k.p, h.cbPrime1, &blob) || !putNumber(k.q, h.cbPrime2, &blob))
    return nullptr;
  BCRYPT_ALG_HANDLE alg = openRsa();
  if (!alg) return nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  const NTSTATUS st =
      BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPRIVATE_BLOB, &key, blob.data(), ULONG(blob.size()), 0);
  SecureZeroMemory(blob.data(), blob.size());
  if (!BCRYPT_SUCCESS(st)) {
    BCryptCloseAlgorithmProvider(alg, 0);
    return nullptr;
  }
  return std::unique_ptr<PrivateKey>(new CngKey(alg, key));
}

std::unique_ptr<PrivateKey> generateKey(RsaPrivateKey* numbers) {
  BCRYPT_ALG_HANDLE alg = openRsa();
  if (!alg) return nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!BCRYPT_SUCCESS(BCryptGenerateKeyPair(alg, &key, 2048, 0))) {
    BCryptCloseAlgorithmProvider(alg, 0);
    return nullptr;
  }
  std::unique_ptr<CngKey> k(new CngKey(alg, key));
  if (!BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key, 0)) || !k->numbers(numbers)) return nullptr;
  return std::unique_ptr<PrivateKey>(std::move(k));
}

}  // namespace backend
}  // namespace transport
}  // namespace api
}  // namespace ddms

#endif  // DDMS_HAVE_CNG
