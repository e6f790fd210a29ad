#include "api/transport/key_format.h"

#include <cstdint>
#include <cstring>

namespace ddms {
namespace api {
namespace transport {

namespace {

constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kOctetString = 0x04, kNull = 0x05, kOid = 0x06;
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
// No RSA number of a key worth reading is longer (8192 bits).
constexpr size_t kMaxNumber = 1024 + 1;

// A cursor over DER bytes; every read is checked against the end.
struct Der {
  const unsigned char* p;
  const unsigned char* end;

  // The next element's tag and contents, moving past it. Single-byte tags
  // and definite lengths of up to four bytes, as DER has them.
  bool next(unsigned char* tag, Der* contents) {
    if (end - p < 2) return false;
    *tag = p[0];
    size_t len = p[1];
    const unsigned char* at = p + 2;
    if (len & 0x80) {
      const size_t bytes = len & 0x7f;
      if (bytes == 0 || bytes > 4 || size_t(end - at) < bytes) return false;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | *at++;
    }
    if (size_t(end - at) < len) return false;
    *contents = Der{at, at + len};
    p = at + len;
    return true;
  }
  bool expect(unsigned char want, Der* contents) {
    unsigned char tag = 0;
    return next(&tag, contents) && tag == want;
  }
  // A non-negative INTEGER, leading zeros dropped.
  bool integer(std::string* out) {
    Der c{};
    if (!expect(kInteger, &c) || c.p == c.end || (c.p[0] & 0x80) || size_t(c.end - c.p) > kMaxNumber) return false;
    while (c.p != c.end && *c.p == 0) ++c.p;
    out->assign(reinterpret_cast<const char*>(c.p), size_t(c.end - c.p));
    return true;
  }
  bool atEnd() const { return p == end; }
};

bool parsePkcs1(Der der, RsaPrivateKey* out) {
  Der seq{};
  std::string version;
  RsaPrivateKey k;
  // Version 0: two primes (1 would add further ones, which nothing here makes).
  if (!der.expect(kSequence, &seq) || !seq.integer(&version) || !version.empty()) return false;
  for (std::string* field : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv})
    if (!seq.integer(field)) return false;
  if (!seq.atEnd() || k.n.empty() || k.e.empty() || k.p.empty() || k.q.empty()) return false;
  *out = std::move(k);
  return true;
}

bool parsePkcs8(Der der, RsaPrivateKey* out) {
  Der seq{}, algorithm{}, oid{}, key{};
  std::string version;
  if (!der.expect(kSequence, &seq) || !seq.integer(&version) || version.size() > 1 ||
      !seq.expect(kSequence, &algorithm) || !algorithm.expect(kOid, &oid) ||
      size_t(oid.end - oid.p) != sizeof kRsaEncryption || std::memcmp(oid.p, kRsaEncryption, sizeof kRsaEncryption) != 0)
    return false;
  if (!algorithm.atEnd()) {
    Der params{};
    if (!algorithm.expect(kNull, &params) || !params.atEnd() || !algorithm.atEnd()) return false;
  }
  // What follows the key (attributes, a public key) is not needed.
  return seq.expect(kOctetString, &key) && parsePkcs1(key, out);
}

void putLength(size_t len, std::string* out) {
  if (len < 0x80) {
    out->push_back(char(len));
    return;
  }
  unsigned char bytes[4];
  int n = 0;
  for (; len; len >>= 8) bytes[n++] = static_cast<unsigned char>(len);
  out->push_back(char(0x80 | n));
  while (n) out->push_back(char(bytes[--n]));
}

void putElement(unsigned char tag, const std::string& contents, std::string* out) {
  out->push_back(char(tag));
  putLength(contents.size(), out);
  *out += contents;
}

void putInteger(const std::string& bigEndian, std::string* out) {
  size_t skip = 0;
  while (skip < bigEndian.size() && bigEndian[skip] == 0) ++skip;
  std::string v = bigEndian.substr(skip);
  // A set top bit would make it negative.
  if (v.empty() || (static_cast<unsigned char>(v[0]) & 0x80)) v.insert(v.begin(), '\0');
  putElement(kInteger, v, out);
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text between "-----BEGIN label-----" and "-----END label-----".
bool pemBody(const std::string& text, const std::string& label, std::string* body) {
  const std::string begin = "-----BEGIN " + label + "-----", end = "-----END " + label + "-----";
  const size_t at = text.find(begin);
  if (at == std::string::npos) return false;
  const size_t from = at + begin.size(), to = text.find(end, from);
  if (to == std::string::npos) return false;
  *body = text.substr(from, to - from);
  return true;
}

constexpr size_t kWords = 64;  // 2048 bits
using Words = uint32_t[kWords + 1];

// x >= n, over kWords + 1 words (n's top word 0).
bool notBelow(const Words x, const Words n) {
  for (size_t i = kWords + 1; i-- > 0;)
    if (x[i] != n[i]) return x[i] > n[i];
  return true;
}

}  // namespace

size_t bitLength(const std::string& bigEndian) {
  size_t i = 0;
  while (i < bigEndian.size() && bigEndian[i] == 0) ++i;
  if (i == bigEndian.size()) return 0;
  size_t bits = (bigEndian.size() - i) * 8;
  for (unsigned char top = static_cast<unsigned char>(bigEndian[i]); !(top & 0x80); top <<= 1) --bits;
  return bits;
}

bool parsePrivateKeyDer(const unsigned char* data, size_t size, RsaPrivateKey* out) {
  const Der der{data, data + size};
  return parsePkcs8(der, out) || parsePkcs1(der, out);
}

bool parsePrivateKeyPem(const std::string& text, RsaPrivateKey* out) {
  std::string body, der;
  bool pkcs8 = true;
  if (!pemBody(text, "PRIVATE KEY", &body)) {
    if (!pemBody(text, "RSA PRIVATE KEY", &body)) return false;
    pkcs8 = false;
  }
  // An encrypted key's "Proc-Type:" header is no base64 and fails here.
  if (!base64Decode(body, &der)) return false;
  const Der d{reinterpret_cast<const unsigned char*>(der.data()),
              reinterpret_cast<const unsigned char*>(der.data()) + der.size()};
  return pkcs8 ? parsePkcs8(d, out) : parsePkcs1(d, out);
}

std::string pkcs1Der(const RsaPrivateKey& k) {
  std::string fields;
  putInteger(std::string(), &fields);  // version 0
  for (const std::string* f : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) putInteger(*f, &fields);
  std::string out;
  putElement(kSequence, fields, &out);
  return out;
}

std::string privateKeyPem(const RsaPrivateKey& key) {
  std::string algorithm, info, der;
  putElement(kOid, std::string(reinterpret_cast<const char*>(kRsaEncryption), sizeof kRsaEncryption), &algorithm);
  putElement(kNull, std::string(), &algorithm);
  putInteger(std::string(), &info);
  putElement(kSequence, algorithm, &info);
  putElement(kOctetString, pkcs1Der(key), &info);
  putElement(kSequence, info, &der);
  const std::string b64 = base64Encode(der.data(), der.size());
  std::string out = "-----BEGIN PRIVATE KEY-----\n";
  for (size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
  return out + "-----END PRIVATE KEY-----\n";
}

std::string base64Encode(const void* data, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const size_t left = size - i;
    const uint32_t v = uint32_t(p[i]) << 16 | (left > 1 ? uint32_t(p[i + 1]) << 8 : 0) | (left > 2 ? p[i + 2] : 0);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(left > 1 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back(left > 2 ? kBase64[v & 63] : '=');
  }
  return out;
}

bool base64Decode(const std::string& text, std::string* out) {
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64Value(c);
    if (v < 0 || padding) return false;  // nothing but padding after padding
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Left-over bits are the padding's: 2 bits with "==", 4 with "=".
  if (padding > 2 || (bits == 0) != (padding == 0) || (bits && bits / 2 != padding)) return false;
  *out = std::move(bytes);
  return true;
}

std::string androidPublicKey(const std::string& nBytes, const std::string& eBytes) {
  if (bitLength(nBytes) != 32 * kWords || bitLength(eBytes) > 32) return std::string();
  Words n = {};
  const size_t nLen = nBytes.size();
  for (size_t i = 0; i < 4 * kWords; ++i)
    n[i / 4] |= uint32_t(static_cast<unsigned char>(nBytes[nLen - 1 - i])) << (8 * (i % 4));
  if (!(n[0] & 1)) return std::string();
  uint32_t e = 0;
  for (char c : eBytes) e = (e << 8) | static_cast<unsigned char>(c);

  // -1/n[0] mod 2^32: Newton's iteration doubles the correct low bits
  // (3 from x = n[0] for odd n[0]) each step.
  uint32_t inv = n[0];
  for (int i = 0; i < 4; ++i) inv *= 2 - n[0] * inv;
  const uint32_t n0inv = 0u - inv;

  // R^2 mod n by doubling 1 and reducing, 4096 times: once per key, so
  // plain shifts and subtractions are plenty.
  Words rr = {1};
  for (size_t bit = 0; bit < 2 * 32 * kWords; ++bit) {
    uint32_t carry = 0;
    for (size_t i = 0; i <= kWords; ++i) {
      const uint32_t top = rr[i] >> 31;
      rr[i] = (rr[i] << 1) | carry;
      carry = top;
    }
    if (notBelow(rr, n)) {
      uint64_t borrow = 0;
      for (size_t i = 0; i <= kWords; ++i) {
        const uint64_t d = uint64_t(rr[i]) - n[i] - borrow;
        rr[i] = uint32_t(d);
        borrow = (d >> 63) & 1;
      }
    }
  }

  unsigned char blob[4 + 4 + 4 * kWords * 2 + 4];
  unsigned char* at = blob;
  auto put = [&at](uint32_t v) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<unsigned char>(v >> (8 * i));
  };
  put(uint32_t(kWords));
  put(n0inv);
  for (size_t i = 0; i < kWords; ++i) put(n[i]);
  for (size_t i = 0; i < kWords; ++i) put(rr[i]);
  put(e);
  return base64Encode(blob, sizeof blob);
}

}  // namespace transport
}  // namespace api
}  // namespace ddms
