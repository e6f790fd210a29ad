// A device's side of AUTH: a random token for the host to sign, the
// signature checked against the public keys the device trusts (a keys file
// in Android's format, one "BASE64 comment" per line, read at each check),
// and a new key accepted only when the device stands in for a user who
// taps "allow" (--accept-new-keys), then trusted while it runs.
#pragma once

#include <string>

namespace emu {
namespace auth {

// Whether this build can check keys (it was built with OpenSSL).
bool available();
// --auth: whether clients must authenticate.
bool& required();
// --keys FILE (default: the starting user's ~/.android/adbkey.pub).
std::string& keys_file();
// --accept-new-keys.
bool& accept_new_keys();

// 20 random bytes.
std::string new_token();
// Whether `signature` of `token` verifies with a trusted key.
bool verify(const std::string& token, const std::string& signature);
// A key the host offered (AUTH RSAPUBLICKEY): trusted from now on when new
// keys are accepted and the key parses. Returns whether it is.
bool offer_key(const std::string& key);

}  // namespace auth
}  // namespace emu
