// The new interface's outcome of an engine call: a code (0 or one of the
// DDMS_E_* values) and a message saying what failed, with the peer's own
// text when there is one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ddms/c/codes.h"

namespace ddms {
namespace api {

struct Status {
  int32_t code = DDMS_OK;
  std::string message;

  bool ok() const { return code == DDMS_OK; }
  static Status success() { return Status(); }
  static Status fail(int32_t code, std::string message) {
    Status s;
    s.code = code;
    s.message = std::move(message);
    return s;
  }
  // Puts what was being done before the message: "pulling /x: " + message.
  Status& context(const std::string& what) {
    if (!ok()) message = what + ": " + message;
    return *this;
  }
};

// The code a server or device FAIL text stands for: device not found, more
// than one device, offline, unauthorized, or else refused.
int32_t codeOfFailureText(const std::string& text);

// The fixed text of a code ("device not found").
const char* textOfCode(int32_t code);

}  // namespace api
}  // namespace ddms
