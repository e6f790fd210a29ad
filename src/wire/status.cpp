#include "wire/status.h"

#include <cstring>

namespace ddms {
namespace api {

namespace {
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }
}  // namespace

int32_t codeOfFailureText(const std::string& text) {
  // The server's own wording (adb 29's transport lookup and its device states).
  if ((startsWith(text, "device '") && text.find("' not found") != std::string::npos) ||
      startsWith(text, "no devices/emulators found") || startsWith(text, "no devices found") ||
      startsWith(text, "no emulators found") || startsWith(text, "device not found") ||
      startsWith(text, "no device with transport id "))
    return DDMS_E_DEVICE_NOT_FOUND;
  if (startsWith(text, "more than one "))
    return DDMS_E_MORE_THAN_ONE_DEVICE;
  if (startsWith(text, "device offline") || startsWith(text, "device still connecting"))
    return DDMS_E_DEVICE_OFFLINE;
  if (startsWith(text, "device unauthorized") || startsWith(text, "device still authorizing"))
    return DDMS_E_DEVICE_UNAUTHORIZED;
  return DDMS_E_REFUSED;
}

const char* textOfCode(int32_t code) {
  switch (code) {
    case DDMS_OK: return "success";
    case DDMS_E_NO_SERVER: return "no ADB server answers";
    case DDMS_E_TIMEOUT: return "timed out";
    case DDMS_E_CONNECTION_LOST: return "connection lost";
    case DDMS_E_INVALID_ARG: return "invalid argument";
    case DDMS_E_OUT_OF_MEMORY: return "out of memory";
    case DDMS_E_CANCELLED: return "cancelled";
    case DDMS_E_DEVICE_NOT_FOUND: return "device not found";
    case DDMS_E_MORE_THAN_ONE_DEVICE: return "more than one device";
    case DDMS_E_DEVICE_OFFLINE: return "device offline";
    case DDMS_E_DEVICE_UNAUTHORIZED: return "device unauthorized";
    case DDMS_E_REFUSED: return "refused";
    case DDMS_E_PROTOCOL: return "protocol error";
    case DDMS_E_NOT_SUPPORTED: return "not supported by the device";
    case DDMS_E_LOCAL_FILE: return "local file error";
    case DDMS_E_BAD_ADDRESS: return "cannot resolve the server's address";
    case DDMS_E_LIMIT: return "the peer sent more than the limit allows";
    default: return "unknown error";
  }
}

}  // namespace api
}  // namespace ddms
