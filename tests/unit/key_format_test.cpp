// The host key's formats, whatever library signs: one key that the openssl
// tool made (PKCS#1 and PKCS#8 PEM), its public half as `adb pubkey` gives
// it and its signature of a token as `openssl pkeyutl` made it, so that the
// reader, the writers, the Android encoder and the build's crypto (OpenSSL,
// or CNG under Wine) are each held to another program's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/transport/key_format.h"
#include "api/transport/keys.h"

#ifdef DDMS_TEST_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

namespace {

namespace tr = ddms::api::transport;

const char kPkcs1Pem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAuX3nqzr3JH38V+RtS39ls+jKqR7TJd7dcuXEdgmThKieoLNv\n"
    "7LUUcFMsvXvzIG0sVaP7If2RdnoVYEqdkIg1JryYyJ3SHQ/ZUWAq4nxXYUMIPZh3\n"
    "QZC8avHQIYd457EZAAT5aqDV7QR7HVFqCLbawhtSayro2P1W72UtJKj9ZZ8QrgR5\n"
    "jBMoft17hzPF4n8Z0ty3AqMi3YRm9y/llxpsL1MHPaQn6ZuMiMk5Oe0V7hty47FM\n"
    "DHIYSa9mDSvczd5dBaReCdQxo63HDQWW7F0TrETFK2aP8DaeB/2hWV7cRhrdXPa9\n"
    "6HrlAHdhlny7Uz6xAg9gXoMF8N1DaW8UArRVZQIDAQABAoIBAAsVw5z/gpp7LvPf\n"
    "skpjPCQywr21ml+2gFxn78QwEVFJtGUdJBCsx6JozhEq0Z479/zMNmtTGHjQletx\n"
    "uhXTlf2RIr5GdDKJam7LBPURAjXNSDZKIMJZ0HDBr7L5QhfyhPBz26XsI6ys6mCX\n"
    "p3MK3mrgMB44a77f8OyQitCYisAiVbyfzisV/El3XSyK/hgAtenUKyORHyt8Mp6j\n"
    "Ks6cjOZjf2qWNmUu1ByAgwx+sW40+DR2lhxnd2a+0Zmfh0erNtgFTSQtG+NVFODh\n"
    "KzmQPCmCfoFcobnWQTu7S+hqGXmp+EKNzorqDsbFQYW6nJZtb2ygxJL2BlA20A0W\n"
    "jv9YypECgYEA7T9St9iJqGDsm/g/QJGjWLMll4V+3NT9/1v4ywupuDt/JYwJY/Vt\n"
    "v5XxL1jnc3JqTsJuNkiVJx/3Cg2ny7nxkjyglGH1jPSGP71YJJgJq25ml/sr9T5G\n"
    "IkSnn+7WpsyOB748S7L5F2qmHsPWgQe3PboqB0myk+EhCA/kiH/B05kCgYEAyCdQ\n"
    "R3G0fGTzFiTTNWh3wJDSvdoB8RXNe1MRGQ5GzbXFUW3HzYD995wpnDJq6/34S8+B\n"
    "NYhotDq7s/uFLypQDBoGSy1LgO8EersqlH/1j83KTgLCS5LLYm9n8F/5p/nlmrmf\n"
    "FbQtRjoCycTQ49kTC71HJxhewj+CK7vwtD1hb60CgYAoAGdIDECZnU4HtkGj92pd\n"
    "SEdsVtvfDCKPbchzI9JH9/AmOohSzEzm4rc5znmn44C9Ktc+W9qaMC+NCGRkW0O5\n"
    "7nL80c9/JrOEB77W3LO0rfaqZXUx8oAMwxqoQrL6iL7h21d7Q//vzNGZmleOheiF\n"
    "heAUPn7XpDvXiiZ0RWY+8QKBgAzChNmpJApyHRUiT9ytxkSedvDnfwwxiaH9D6/7\n"
    "OwROPEAOsZgmSwqICBcPF8XnsPaUSfZxtcsXm3PD6x+woN3EovYT8yZLFowEdph0\n"
    "9+CtC+KhRmWu/AxQcd3fIHlW8w5EGyI1FFXPyPG3/GEqK46qCGkzoobbqZ7EIno7\n"
    "F4UZAoGBALoqKVkplC9xpBGD1Ii1GsYlTKQq4eNT9hPhLnfUW2gtsxvqtUS0gDPL\n"
    "CPxHjzBnc5IVl4bCuio+6Sv5bmBnfXoMi/Yf9bjOnnqGjchawlviy7P9H1AwM18o\n"
    "HlnErhtcJFGnnByTsYDn3axq9KFrRv1S5RPXFlX3HpiQdJfNRdRe\n"
    "-----END RSA PRIVATE KEY-----\n";

const char kPkcs8Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC5feerOvckffxX\n"
    "5G1Lf2Wz6MqpHtMl3t1y5cR2CZOEqJ6gs2/stRRwUyy9e/MgbSxVo/sh/ZF2ehVg\n"
    "Sp2QiDUmvJjIndIdD9lRYCrifFdhQwg9mHdBkLxq8dAhh3jnsRkABPlqoNXtBHsd\n"
    "UWoIttrCG1JrKujY/VbvZS0kqP1lnxCuBHmMEyh+3XuHM8XifxnS3LcCoyLdhGb3\n"
    "L+WXGmwvUwc9pCfpm4yIyTk57RXuG3LjsUwMchhJr2YNK9zN3l0FpF4J1DGjrccN\n"
    "BZbsXROsRMUrZo/wNp4H/aFZXtxGGt1c9r3oeuUAd2GWfLtTPrECD2BegwXw3UNp\n"
    "bxQCtFVlAgMBAAECggEACxXDnP+Cmnsu89+ySmM8JDLCvbWaX7aAXGfvxDARUUm0\n"
    "ZR0kEKzHomjOESrRnjv3/Mw2a1MYeNCV63G6FdOV/ZEivkZ0MolqbssE9RECNc1I\n"
    "NkogwlnQcMGvsvlCF/KE8HPbpewjrKzqYJencwreauAwHjhrvt/w7JCK0JiKwCJV\n"
    "vJ/OKxX8SXddLIr+GAC16dQrI5EfK3wynqMqzpyM5mN/apY2ZS7UHICDDH6xbjT4\n"
    "NHaWHGd3Zr7RmZ+HR6s22AVNJC0b41UU4OErOZA8KYJ+gVyhudZBO7tL6GoZean4\n"
    "Qo3OiuoOxsVBhbqclm1vbKDEkvYGUDbQDRaO/1jKkQKBgQDtP1K32ImoYOyb+D9A\n"
    "kaNYsyWXhX7c1P3/W/jLC6m4O38ljAlj9W2/lfEvWOdzcmpOwm42SJUnH/cKDafL\n"
    "ufGSPKCUYfWM9IY/vVgkmAmrbmaX+yv1PkYiRKef7tamzI4HvjxLsvkXaqYew9aB\n"
    "B7c9uioHSbKT4SEID+SIf8HTmQKBgQDIJ1BHcbR8ZPMWJNM1aHfAkNK92gHxFc17\n"
    "UxEZDkbNtcVRbcfNgP33nCmcMmrr/fhLz4E1iGi0Oruz+4UvKlAMGgZLLUuA7wR6\n"
    "uyqUf/WPzcpOAsJLkstib2fwX/mn+eWauZ8VtC1GOgLJxNDj2RMLvUcnGF7CP4Ir\n"
    "u/C0PWFvrQKBgCgAZ0gMQJmdTge2QaP3al1IR2xW298MIo9tyHMj0kf38CY6iFLM\n"
    "TObitznOeafjgL0q1z5b2powL40IZGRbQ7nucvzRz38ms4QHvtbcs7St9qpldTHy\n"
    "gAzDGqhCsvqIvuHbV3tD/+/M0ZmaV46F6IWF4BQ+ftekO9eKJnRFZj7xAoGADMKE\n"
    "2akkCnIdFSJP3K3GRJ528Od/DDGJof0Pr/s7BE48QA6xmCZLCogIFw8Xxeew9pRJ\n"
    "9nG1yxebc8PrH7Cg3cSi9hPzJksWjAR2mHT34K0L4qFGZa78DFBx3d8geVbzDkQb\n"
    "IjUUVc/I8bf8YSorjqoIaTOihtupnsQiejsXhRkCgYEAuiopWSmUL3GkEYPUiLUa\n"
    "xiVMpCrh41P2E+Eud9RbaC2zG+q1RLSAM8sI/EePMGdzkhWXhsK6Kj7pK/luYGd9\n"
    "egyL9h/1uM6eeoaNyFrCW+LLs/0fUDAzXygeWcSuG1wkUaecHJOxgOfdrGr0oWtG\n"
    "/VLlE9cWVfcemJB0l81F1F4=\n"
    "-----END PRIVATE KEY-----\n";

const char kAndroidPublic[] =
    "QAAAAJMrf29lVbQCFG9pQ93wBYNeYA8CsT5Tu3yWYXcA5XrovfZc3RpG3F5Zof0Hnjbwj2YrxUSsE13slgUNx62jMdQJXqQFXd7N"
    "3CsNZq9JGHIMTLHjchvuFe05OcmIjJvpJ6Q9B1MvbBqX5S/3ZoTdIqMCt9zSGX/ixTOHe91+KBOMeQSuEJ9l/agkLWXvVv3Y6Cpr"
    "UhvC2rYIalEdewTt1aBq+QQAGbHneIch0PFqvJBBd5g9CENhV3ziKmBR2Q8d0p3ImLwmNYiQnUpgFXp2kf0h+6NVLG0g83u9LFNw"
    "FLXsb7OgnqiEkwl2xOVy3d4l0x6pyuizZX9LbeRX/H0k9zqr5325nsLE2lg/zudpEtYv8AW9dmoA362UUVUxObC04eefwrDAuQhQ"
    "udK0AfyCnT2EC5pA5K2uIyzJuqZ8YKYlXxzZx2sULBfbLLhi5XH+0Gx6ODkqA6Z6gCk+8yTAAAstMABufs1dKalfIgzcvt2ui2ti"
    "wGo5oUXnIZEneFxiHe7uHQz7c+jFdOGqEmktzAJLmgziBz4H0Nz5elt7JeTBN0LjmAiNy2f+S4sAqcqppcaG9m206DSsuvqpHs9V"
    "nAEby5cZmr+UjwKYjBHkApDZSsPt05rcYfhGaxM2V5JlDcpALg/UP3HqsaiHuAHFr2bs4ecLY+DEnq49qRzVPVF9zGCOEAEAAQA=";

const char kSignature[] =
    "J9MfI9ROFOU7m/miwIs/gk4WrLiZACo/GJNZPeu3Nu9hws4KZrhgly1f5Jpnz5P8ib+3WWFH/CwXi/XPFOMXZrw5KFe5qNBe5FHN"
    "ot/MX/D+gseNkJYu0TUKTmMpQ1K631S+v5UtYwh1drmInxEEINMOoaGFo1fuJVto8QWsNpDzL1OnhnA5aTSIzSrGx7rsc6CSSqqA"
    "yIDEqzypIY5iTWuzh95nwCZ7/1hvfiik/g03CXKUQPjJP25bz3OA7MpAF0lHk/in96WZRdBlbxxTc3Evtwcs4czXIaXgwL5qtKGZ"
    "Zr1s2dFP6QKH3KjEeIcZlcRChafvVmQLYPgygivgfA==";

const char kToken[] = "ddms-token-012345678";  // the 20 bytes signed

std::string unbase64(const std::string& text) {
  std::string out;
  EXPECT_TRUE(tr::base64Decode(text, &out));
  return out;
}

// The DER inside a PEM text.
std::string derOf(const std::string& pem) {
  const size_t from = pem.find('\n') + 1, to = pem.find("-----END");
  return unbase64(pem.substr(from, to - from));
}

tr::RsaPrivateKey parsed(const char* pem) {
  tr::RsaPrivateKey k;
  EXPECT_TRUE(tr::parsePrivateKeyPem(pem, &k));
  return k;
}

bool same(const tr::RsaPrivateKey& a, const tr::RsaPrivateKey& b) {
  return a.n == b.n && a.e == b.e && a.d == b.d && a.p == b.p && a.q == b.q && a.dp == b.dp && a.dq == b.dq &&
         a.qinv == b.qinv;
}

// A folder of this test's own, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("ddms-keyformat-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string name() const { return path.u8string(); }
  void write(const std::string& file, const std::string& text) const {
    std::filesystem::create_directories((path / std::filesystem::u8path(file)).parent_path());
    std::ofstream(path / std::filesystem::u8path(file), std::ios::binary) << text;
  }
};

void setVendorKeys(const std::string& value) {
#ifdef _WIN32
  _putenv_s("ADB_VENDOR_KEYS", value.c_str());
#else
  if (value.empty())
    unsetenv("ADB_VENDOR_KEYS");
  else
    setenv("ADB_VENDOR_KEYS", value.c_str(), 1);
#endif
}

TEST(KeyFormat, BothPemFormsReadAndWrittenAsOpensslWritesThem) {
  const tr::RsaPrivateKey k1 = parsed(kPkcs1Pem), k8 = parsed(kPkcs8Pem);
  EXPECT_TRUE(same(k1, k8));
  EXPECT_EQ(tr::bitLength(k1.n), 2048u);
  EXPECT_EQ(k1.e, std::string("\x01\x00\x01", 3));
  EXPECT_EQ(tr::privateKeyPem(k1), kPkcs8Pem);
  EXPECT_EQ(tr::pkcs1Der(k1), derOf(kPkcs1Pem));
  // CRLF line ends and a text around the block change nothing.
  std::string crlf;
  for (const char* c = kPkcs1Pem; *c; ++c) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  tr::RsaPrivateKey k;
  ASSERT_TRUE(tr::parsePrivateKeyPem("a comment\r\n" + crlf + "trailer", &k));
  EXPECT_TRUE(same(k, k1));
}

TEST(KeyFormat, AndroidPublicKeyAsAdbGivesIt) {
  const tr::RsaPrivateKey k = parsed(kPkcs8Pem);
  EXPECT_EQ(tr::androidPublicKey(k.n, k.e), kAndroidPublic);
  // Leading zeros in the numbers are no part of them.
  EXPECT_EQ(tr::androidPublicKey(std::string(2, '\0') + k.n, std::string(1, '\0') + k.e), kAndroidPublic);
  std::string even = k.n;
  even.back() = char(even.back() & ~1);
  const struct {
    const char* what;
    std::string n, e;
  } refused[] = {
      {"1024-bit", k.n.substr(128), k.e},
      {"2056-bit", "\x01" + k.n, k.e},
      {"even", even, k.e},
      {"exponent over 32 bits", k.n, std::string("\x01\x00\x00\x00\x01", 5)},
  };
  for (const auto& c : refused) EXPECT_EQ(tr::androidPublicKey(c.n, c.e), "") << c.what;
}

#ifdef DDMS_TEST_OPENSSL
// OpenSSL's numbers for the same fields, as a second opinion on fresh keys.
std::string opensslAndroidKey(EVP_PKEY* k) {
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *r32 = BN_new(), *n0 = BN_new(), *rr = BN_new();
  BN_set_bit(r32, 32);
  BN_nnmod(n0, n, r32, ctx);
  BIGNUM* inv = BN_mod_inverse(nullptr, n0, r32, ctx);
  BN_sub(n0, r32, inv);
  BN_set_bit(rr, 4096);
  BN_mod(rr, rr, n, ctx);
  unsigned char blob[4 + 4 + 256 + 256 + 4];
  auto le32 = [](unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  };
  le32(blob, 64);
  le32(blob + 4, uint32_t(BN_get_word(n0)));
  BN_bn2lebinpad(n, blob + 8, 256);
  BN_bn2lebinpad(rr, blob + 8 + 256, 256);
  le32(blob + 8 + 512, uint32_t(BN_get_word(e)));
  unsigned char text[sizeof blob * 4 / 3 + 4];
  const int len = EVP_EncodeBlock(text, blob, int(sizeof blob));
  for (BIGNUM* b : {n, e, r32, n0, rr, inv}) BN_free(b);
  BN_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(text), size_t(len));
}

TEST(KeyFormat, AndroidPublicKeyMatchesOpensslsArithmetic) {
  for (int i = 0; i < 4; ++i) {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    ASSERT_NE(k, nullptr);
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(k, &der);
    tr::RsaPrivateKey numbers;
    ASSERT_TRUE(tr::parsePrivateKeyDer(der, size_t(len), &numbers));
    EXPECT_EQ(tr::androidPublicKey(numbers.n, numbers.e), opensslAndroidKey(k));
    OPENSSL_free(der);
    EVP_PKEY_free(k);
  }
}
#endif

// Every cut and every changed byte of a good key, and lengths that point
// past the end: refused or read, never read beyond the buffer (a copy of
// exactly its size, for the sanitizers to watch).
TEST(KeyFormat, DamagedDerNeverReadsPastItsEnd) {
  auto parse = [](const std::string& bytes) {
    std::vector<unsigned char> exact(bytes.begin(), bytes.end());
    tr::RsaPrivateKey k;
    return tr::parsePrivateKeyDer(exact.empty() ? nullptr : exact.data(), exact.size(), &k);
  };
  for (const std::string& der : {derOf(kPkcs1Pem), derOf(kPkcs8Pem)}) {
    ASSERT_TRUE(parse(der));
    for (size_t cut = 0; cut < der.size(); ++cut) EXPECT_FALSE(parse(der.substr(0, cut))) << cut;
    for (size_t at = 0; at < der.size(); ++at)
      for (unsigned char flip : {0x01, 0x80, 0xff}) {
        std::string bad = der;
        bad[at] = char(bad[at] ^ flip);
        parse(bad);
      }
  }
  const struct {
    const char* what;
    std::string der;
  } hostile[] = {
      {"length of 4 GiB", std::string("\x30\x84\xff\xff\xff\xff\x02\x01\x00", 9)},
      {"length of five bytes", std::string("\x30\x85\x00\x00\x00\x00\x03\x02\x01\x00", 10)},
      {"indefinite length", std::string("\x30\x80\x02\x01\x00\x00\x00", 7)},
      {"integer past the sequence", std::string("\x30\x03\x02\x05\x00", 5)},
      {"negative version", std::string("\x30\x03\x02\x01\xff", 5)},
      {"empty integer", std::string("\x30\x02\x02\x00", 4)},
      {"nothing", std::string()},
  };
  for (const auto& c : hostile) EXPECT_FALSE(parse(c.der)) << c.what;
}

TEST(KeyFormat, PemThatIsNoRsaPrivateKeyRefused) {
  const std::string body = std::string(kPkcs8Pem).substr(28);  // after "-----BEGIN PRIVATE KEY-----\n"
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no end line", std::string(kPkcs8Pem).substr(0, 200)},
      {"a public key", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 64) + "\n-----END PUBLIC KEY-----\n"},
      {"encrypted", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n" +
                        body.substr(0, 64) + "\n-----END RSA PRIVATE KEY-----\n"},
      {"PKCS#1 contents under the PKCS#8 label",
       "-----BEGIN PRIVATE KEY-----\n" + std::string(kPkcs1Pem).substr(32, 1500) + "-----END PRIVATE KEY-----\n"},
      // An EC key's PKCS#8 header (id-ecPublicKey) around the RSA numbers.
      {"another algorithm", [] {
         std::string der = derOf(kPkcs8Pem);
         const std::string rsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9), ec("\x2a\x86\x48\xce\x3d\x02\x01\x05\x00", 9);
         der.replace(der.find(rsa), rsa.size(), ec);
         return "-----BEGIN PRIVATE KEY-----\n" + tr::base64Encode(der.data(), der.size()) + "\n-----END PRIVATE KEY-----\n";
       }()},
  };
  for (const auto& c : cases) {
    tr::RsaPrivateKey k;
    EXPECT_FALSE(tr::parsePrivateKeyPem(c.text, &k)) << c.what;
  }
}

TEST(KeyFormat, Base64) {
  const struct {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},         {"Zg==", true, "f"},        {"Zm8=", true, "fo"},     {"Zm9v", true, "foo"},
      {"Zm9v\r\nYmFy", true, "foobar"},                   {"Zg=", false, ""},       {"Zg", false, ""},
      {"Z", false, ""},       {"Zg==Zg==", false, ""},    {"Zm9v!", false, ""},     {"Zm9v=", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(tr::base64Decode(c.text, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
      if (std::string(c.text).find('\n') == std::string::npos) {
        EXPECT_EQ(tr::base64Encode(out.data(), out.size()), c.text);
      }
    }
  }
}

// The build's crypto loads the openssl tool's keys, the user's and a
// vendor key among other files, and signs as OpenSSL signs.
TEST(HostKeysCrypto, LoadsOpensslsKeysAndSignsAsOpensslDoes) {
  if (!tr::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
  TempDir home;
  home.write("android/adbkey", kPkcs1Pem);
  home.write("vendor/a.adb_key", kPkcs8Pem);
  home.write("vendor/notes.txt", "not a key");
  home.write("vendor/b.adb_key", "damaged");
  setVendorKeys(home.name() + "/vendor");
  tr::HostKeys keys;
  const ddms::api::Status st = tr::HostKeys::load(home.name() + "/android", &keys);
  setVendorKeys("");
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(keys.count(), 2u);
  EXPECT_EQ(keys.publicKey().substr(0, sizeof kAndroidPublic), std::string(kAndroidPublic) + " ");
  for (size_t i = 0; i < keys.count(); ++i) {
    std::string sig;
    ASSERT_TRUE(keys.sign(i, kToken, &sig).ok());
    EXPECT_EQ(sig, unbase64(kSignature)) << "key " << i << " with " << tr::cryptoLibrary();
  }
  // The key file is the user's: read, never rewritten, no .pub added.
  EXPECT_FALSE(std::filesystem::exists(home.path / "android" / "adbkey.pub"));
}

// A key this build makes: a file the reader takes back with the same
// numbers, and natively one that OpenSSL reads and finds consistent.
TEST(HostKeysCrypto, MadeKeyReadBack) {
  if (!tr::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
  TempDir home;
  tr::HostKeys made, again;
  ASSERT_TRUE(tr::HostKeys::load(home.name() + "/.android", &made).ok());
  ASSERT_TRUE(tr::HostKeys::load(home.name() + "/.android", &again).ok());
  EXPECT_EQ(made.publicKey(), again.publicKey());
  std::string s1, s2;
  ASSERT_TRUE(made.sign(0, kToken, &s1).ok());
  ASSERT_TRUE(again.sign(0, kToken, &s2).ok());
  EXPECT_EQ(s1, s2);
  std::ifstream in(home.path / ".android" / "adbkey", std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tr::RsaPrivateKey k;
  ASSERT_TRUE(tr::parsePrivateKeyPem(pem, &k));
  EXPECT_EQ(tr::bitLength(k.n), 2048u);
  EXPECT_EQ(k.e, std::string("\x01\x00\x01", 3));
  EXPECT_EQ(tr::privateKeyPem(k), pem);
#ifdef DDMS_TEST_OPENSSL
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EXPECT_EQ(EVP_PKEY_private_check(ctx), 1);
  EXPECT_EQ(EVP_PKEY_pairwise_check(ctx), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  BIO_free(bio);
#endif
}

// What stands where the key should be and cannot be read is the user's:
// the load fails and nothing is written over it.
TEST(HostKeysCrypto, AnUnreadableKeyFileIsNeverReplaced) {
  if (!tr::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
  TempDir home;
  home.write("folder/adbkey/inside", "x");
  home.write("huge/adbkey", std::string(100 * 1024, 'k'));
  for (const char* dir : {"folder", "huge"}) {
    tr::HostKeys keys;
    const ddms::api::Status st = tr::HostKeys::load(home.name() + "/" + dir, &keys);
    EXPECT_EQ(st.code, DDMS_E_LOCAL_FILE) << dir;
    EXPECT_NE(st.message.find("cannot read the adb key"), std::string::npos) << st.message;
    EXPECT_FALSE(std::filesystem::exists(home.path / dir / "adbkey.pub")) << dir;
  }
  EXPECT_EQ(std::filesystem::file_size(home.path / "huge" / "adbkey"), 100u * 1024);
}

TEST(HostKeysCrypto, VendorKeyList) {
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  const std::string s(1, sep);
  const struct {
    std::string list;
    std::vector<std::string> files;
  } cases[] = {
      {"", {}},
      {s + s, {}},
      {"x.key", {"x.key"}},
      {"x.key" + s + s + "y" + s, {"x.key", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tr::vendorKeyFiles(c.list), c.files) << c.list;
}

}  // namespace
