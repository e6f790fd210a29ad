#include "api/transport/keys.h"

#include <cstdlib>
#include <cstring>

#include "api/transport/key_backend.h"
#include "api/transport/key_format.h"
#include "platform/platform.h"
#include "wire/adb_message.h"

namespace ddms {
namespace api {
namespace transport {

namespace pf = ddms::platform;

namespace {

// A key file is small; anything over this is not one.
constexpr size_t kMaxKeyFile = 64 * 1024;

// ADB_VENDOR_KEYS separates its entries as PATH does.
#ifdef _WIN32
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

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

// 0600 on Windows: an access list of the user's alone (pf::createFile).
bool writeFileWithMode(const std::string& path, const std::string& data, uint32_t mode) {
  pf::File* f = pf::createFile(path, mode);
  if (!f) return false;
  const bool ok = pf::writeFile(f, data.data(), uint32_t(data.size())) && pf::setFileMode(f, mode);
  pf::closeFile(f);
  return ok;
}

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

struct LoadedKey {
  RsaPrivateKey numbers;
  std::unique_ptr<backend::PrivateKey> key;
};

bool loadKeyFile(const std::string& path, LoadedKey* out) {
  std::string pem;
  if (!readSmallFile(path, &pem) || !parsePrivateKeyPem(pem, &out->numbers)) return false;
  out->key = backend::importKey(out->numbers);
  return out->key != nullptr;
}

std::string notSupported() {
  return "this build of ddms has no direct transport (built without OpenSSL or CNG); go through an ADB server";
}

}  // namespace

std::vector<std::string> vendorKeyFiles(const std::string& list) {
  std::vector<std::string> files;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(kListSeparator, start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    pf::LocalInfo info;
    if (pf::localInfo(item, true, &info) && info.type == pf::LocalType::Directory) {
      std::vector<std::string> names;
      if (pf::listDirectory(item, &names))
        for (const std::string& n : names)
          if (endsWith(n, ".adb_key")) files.push_back(item + "/" + n);
    } else {
      files.push_back(item);
    }
  }
  return files;
}

struct HostKeys::Impl {
  std::vector<std::unique_ptr<backend::PrivateKey>> keys;  // the user's first
  std::string n, e;                                        // the user key's public half
  mutable std::string publicKey;
};

bool cryptoAvailable() { return backend::name() != nullptr; }
const char* cryptoLibrary() { return backend::name(); }

Status HostKeys::load(const std::string& androidDirIn, HostKeys* out) {
  if (!cryptoAvailable()) return Status::fail(DDMS_E_NOT_SUPPORTED, notSupported());
  std::string dir = androidDirIn;
  if (dir.empty()) {
    const std::string home = pf::homeDirectory();
#ifdef _WIN32
    const char* homeVariable = "USERPROFILE";
#else
    const char* homeVariable = "HOME";
#endif
    if (home.empty())
      return Status::fail(DDMS_E_LOCAL_FILE,
                          std::string("no home folder to keep the adb key in (") + homeVariable + " is not set)");
    dir = home + "/.android";
  }
  const std::string priv = dir + "/adbkey", pub = priv + ".pub";
  HostKeys keys;
  keys.impl_.reset(new Impl);
  LoadedKey user;
  std::string pem;
  if (readSmallFile(priv, &pem)) {
    if (!parsePrivateKeyPem(pem, &user.numbers)) return Status::fail(DDMS_E_LOCAL_FILE, priv + " holds no RSA private key");
    if (bitLength(user.numbers.n) != 2048) return Status::fail(DDMS_E_LOCAL_FILE, priv + " is not a 2048-bit RSA key");
    user.key = backend::importKey(user.numbers);
    if (!user.key)
      return Status::fail(DDMS_E_LOCAL_FILE, priv + ": " + backend::name() + " does not take this RSA key");
  } else if (pf::LocalInfo info; !pf::localInfo(priv, false, &info) || info.type != pf::LocalType::Missing) {
    // Something is there that is not a key file this can read (a folder, a
    // huge file, one without read access): the user's, left alone.
    return Status::fail(DDMS_E_LOCAL_FILE, "cannot read the adb key " + priv + " (a readable file of at most " +
                                               std::to_string(kMaxKeyFile / 1024) + " KiB expected)");
  } else {
    // None yet: a new pair, as adb makes it, the private half for its owner only.
    user.key = backend::generateKey(&user.numbers);
    if (!user.key) return Status::fail(DDMS_E_OUT_OF_MEMORY, "cannot generate an RSA key");
    // The folder and any missing one above it (a new home, say).
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
      pf::makeDirectory(dir.substr(0, at));
    pf::makeDirectory(dir);
    if (!writeFileWithMode(priv, privateKeyPem(user.numbers), 0600))
      return Status::fail(DDMS_E_LOCAL_FILE, "cannot write the new adb key " + priv + ": " +
                                                 pf::systemErrorText(pf::lastSystemError()));
    const std::string publicText = androidPublicKey(user.numbers.n, user.numbers.e) + " " + pf::userAtHost() + "\n";
    if (!writeFileWithMode(pub, publicText, 0644))
      return Status::fail(DDMS_E_LOCAL_FILE, "cannot write " + pub + ": " + pf::systemErrorText(pf::lastSystemError()));
  }
  keys.impl_->n = user.numbers.n;
  keys.impl_->e = user.numbers.e;
  keys.impl_->keys.push_back(std::move(user.key));

  if (const char* vendor = std::getenv("ADB_VENDOR_KEYS"); vendor && *vendor)
    for (const std::string& f : vendorKeyFiles(vendor)) {
      LoadedKey k;
      if (loadKeyFile(f, &k)) keys.impl_->keys.push_back(std::move(k.key));
    }
  *out = std::move(keys);
  return Status::success();
}

size_t HostKeys::count() const { return impl_ ? impl_->keys.size() : 0; }

Status HostKeys::sign(size_t i, const std::string& token, std::string* signature) const {
  if (!cryptoAvailable()) return Status::fail(DDMS_E_NOT_SUPPORTED, notSupported());
  if (!impl_ || i >= impl_->keys.size()) return Status::fail(DDMS_E_INVALID_ARG, "no such key");
  // The token stands in for a SHA-1 digest: it is padded and signed as is.
  if (token.size() != adb::kAuthTokenSize)
    return Status::fail(DDMS_E_PROTOCOL, "the device sent an AUTH token of " + std::to_string(token.size()) +
                                             " bytes (20 expected)");
  if (!impl_->keys[i]->signSha1Digest(token, signature))
    return Status::fail(DDMS_E_PROTOCOL, "cannot sign the device's AUTH token");
  return Status::success();
}

// Made when asked: a device that knows the key never needs it.
std::string HostKeys::publicKey() const {
  if (!impl_ || impl_->keys.empty()) return std::string();
  if (impl_->publicKey.empty()) {
    const std::string encoded = androidPublicKey(impl_->n, impl_->e);
    if (encoded.empty()) return std::string();
    impl_->publicKey = encoded + " " + pf::userAtHost();
    impl_->publicKey.push_back('\0');
  }
  return impl_->publicKey;
}

#if !defined(DDMS_HAVE_OPENSSL) && !defined(DDMS_HAVE_CNG)
namespace backend {
const char* name() { return nullptr; }
std::unique_ptr<PrivateKey> importKey(const RsaPrivateKey&) { return nullptr; }
std::unique_ptr<PrivateKey> generateKey(RsaPrivateKey*) { return nullptr; }
}  // namespace backend
#endif

HostKeys::HostKeys() = default;
HostKeys::~HostKeys() = default;
HostKeys::HostKeys(HostKeys&&) noexcept = default;
HostKeys& HostKeys::operator=(HostKeys&&) noexcept = default;

}  // namespace transport
}  // namespace api
}  // namespace ddms
