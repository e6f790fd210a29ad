// The host key file's reader: the bytes as DER (in a heap block of exactly
// their size, so a read beyond is caught) and as PEM text. A key that
// parses writes back as DER that parses to the same numbers; base64 that
// decodes encodes to text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/transport/key_format.h"

namespace tr = ddms::api::transport;

namespace {

bool same(const tr::RsaPrivateKey& a, const tr::RsaPrivateKey& b) {
  return a.n == b.n && a.e == b.e && a.d == b.d && a.p == b.p && a.q == b.q && a.dp == b.dp && a.dq == b.dq &&
         a.qinv == b.qinv;
}

void roundTrip(const tr::RsaPrivateKey& k) {
  const std::string der = tr::pkcs1Der(k);
  tr::RsaPrivateKey again;
  if (!tr::parsePrivateKeyDer(reinterpret_cast<const unsigned char*>(der.data()), der.size(), &again) ||
      !same(k, again))
    std::abort();
  tr::androidPublicKey(k.n, k.e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char* exact = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(exact, data, size);
  tr::RsaPrivateKey k;
  if (tr::parsePrivateKeyDer(exact, size, &k)) roundTrip(k);
  std::free(exact);

  const std::string text(reinterpret_cast<const char*>(data), size);
  if (tr::parsePrivateKeyPem(text, &k)) roundTrip(k);
  std::string bytes, again;
  if (tr::base64Decode(text, &bytes)) {
    const std::string encoded = tr::base64Encode(bytes.data(), bytes.size());
    if (!tr::base64Decode(encoded, &again) || again != bytes) std::abort();
  }
  return 0;
}
