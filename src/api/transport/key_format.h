// The host key's file formats, whatever crypto library signs with the key:
// PEM around DER for the private key (PKCS#8 "PRIVATE KEY" and PKCS#1 "RSA
// PRIVATE KEY", the two that adb and OpenSSL write), base64, and Android's
// public key format. Pure functions over bytes, no I/O: the key file is
// local, but a damaged one must fail to parse, never read out of bounds.
#pragma once

#include <cstddef>
#include <string>

namespace ddms {
namespace api {
namespace transport {

// An RSA private key's numbers as big-endian bytes without leading zeros
// (zero is the empty string), in PKCS#1's order.
struct RsaPrivateKey {
  std::string n, e, d, p, q, dp, dq, qinv;
};

// A number's length in bits (bytes as in RsaPrivateKey; leading zeros allowed).
size_t bitLength(const std::string& bigEndian);

// Reads a PEM private key: "BEGIN PRIVATE KEY" holding PKCS#8 with
// rsaEncryption, or "BEGIN RSA PRIVATE KEY" holding PKCS#1 (two primes).
// False for anything else: an encrypted key, another algorithm, a damaged
// file, a number over 8192 bits.
bool parsePrivateKeyPem(const std::string& text, RsaPrivateKey* out);
// The same for DER, PKCS#8 or PKCS#1, bytes after the key ignored.
bool parsePrivateKeyDer(const unsigned char* data, size_t size, RsaPrivateKey* out);

// PKCS#1 RSAPrivateKey in DER.
std::string pkcs1Der(const RsaPrivateKey& key);
// PKCS#8 PrivateKeyInfo in PEM ("BEGIN PRIVATE KEY", 64 columns), the form
// OpenSSL writes and adb reads.
std::string privateKeyPem(const RsaPrivateKey& key);

// Standard base64 with padding.
std::string base64Encode(const void* data, size_t size);
// Decodes base64, skipping whitespace; false on any other character or a
// bad ending.
bool base64Decode(const std::string& text, std::string* out);

// Android's RSA public key, base64: the modulus size in words (64),
// -1/n[0] mod 2^32, the modulus and R^2 mod n (R = 2^2048) as little-endian
// 32-bit words, and the exponent. Empty unless n is an odd 2048-bit number
// and e fits 32 bits.
std::string androidPublicKey(const std::string& n, const std::string& e);

}  // namespace transport
}  // namespace api
}  // namespace ddms
