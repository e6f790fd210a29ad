#include "auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#ifdef EMU_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#endif

namespace emu {
namespace auth {

bool& required() {
  static bool on = false;
  return on;
}

std::string& keys_file() {
  static std::string path;
  return path;
}

bool& accept_new_keys() {
  static bool on = false;
  return on;
}

std::string new_token() {
  std::string t(20, '\0');
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, &t[0], t.size());
    (void)n;
    ::close(fd);
  }
  return t;
}

#ifdef EMU_HAVE_OPENSSL

namespace {

std::mutex g_mu;
std::vector<std::string> g_accepted;  // keys accepted while running

std::string default_keys_file() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.android/adbkey.pub";
}

// "BASE64 comment" -> the key; nullptr when it is not a 2048-bit key.
EVP_PKEY* parse_key(const std::string& line) {
  const std::string b64 = line.substr(0, line.find_first_of(" \t\r\n"));
  if (b64.empty() || b64.size() > 4096) return nullptr;
  std::vector<unsigned char> raw(b64.size());
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  constexpr int kWords = 64, kSize = 4 + 4 + kWords * 4 * 2 + 4;
  if (n < kSize) return nullptr;
  auto le32 = [&](int at) {
    return uint32_t(raw[at]) | uint32_t(raw[at + 1]) << 8 | uint32_t(raw[at + 2]) << 16 | uint32_t(raw[at + 3]) << 24;
  };
  if (le32(0) != kWords) return nullptr;
  BIGNUM* mod = BN_lebin2bn(raw.data() + 8, kWords * 4, nullptr);
  BIGNUM* exp = BN_new();
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (mod && exp && bld && ctx && BN_set_word(exp, le32(8 + kWords * 8)) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, mod) && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, exp) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(mod);
  BN_free(exp);
  return key;
}

bool verify_with(EVP_PKEY* key, const std::string& token, const std::string& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(token.data()), token.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

bool available() { return true; }

bool verify(const std::string& token, const std::string& signature) {
  std::vector<std::string> lines;
  {
    std::ifstream in(keys_file().empty() ? default_keys_file() : keys_file());
    for (std::string line; std::getline(in, line) && lines.size() < 1000;)
      if (!line.empty()) lines.push_back(line);
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    lines.insert(lines.end(), g_accepted.begin(), g_accepted.end());
  }
  for (const std::string& line : lines) {
    EVP_PKEY* key = parse_key(line);
    if (!key) continue;
    const bool ok = verify_with(key, token, signature);
    EVP_PKEY_free(key);
    if (ok) return true;
  }
  return false;
}

bool offer_key(const std::string& offered) {
  if (!accept_new_keys()) return false;
  std::string key = offered.substr(0, offered.find('\0'));
  EVP_PKEY* parsed = parse_key(key);
  if (!parsed) return false;
  EVP_PKEY_free(parsed);
  std::lock_guard<std::mutex> lk(g_mu);
  g_accepted.push_back(key);
  return true;
}

#else

bool available() { return false; }
bool verify(const std::string&, const std::string&) { return false; }
bool offer_key(const std::string&) { return false; }

#endif

}  // namespace auth
}  // namespace emu
