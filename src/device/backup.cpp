// Backup and restore. Both end with the status: after "OKAY" the connection
// carries the backup or restore itself, which is the caller's to handle.
#include <cstring>

#include "core/service.h"
#include "core/wire.h"
#include "ddms.h"
#include "wire/shell_word.h"

namespace ddms {
namespace {

// The framed request fills at most the 16 KiB framing buffer, so the text
// may have 16379 characters.
constexpr int kBackupTextCapacity = 16384;
constexpr int kBackupFrameCapacity = 16384;
constexpr int kMaxNames = 128;
constexpr int kRestoreTextCapacity = 32;
constexpr int kRestoreFrameCapacity = 64;

// Appends piece at text[*length]; false (and the text cut short) when it
// does not fit with its NUL.
bool append(char* text, int* length, const char* piece) {
  const int n = boundedFormat(text + *length, kBackupTextCapacity - *length, "%s", piece);
  if (n < 0) return false;
  *length += n;
  return true;
}

// "backup:" [-apk:] [-shared:] [-system: | -nosystem:] name{:name}. Each
// option ends with its own ":", so the first name follows directly; the
// names end at `count` or at the first null entry.
bool buildBackupText(char* text, bool apk, bool shared, int systemMode, int count, const char* const* names) {
  int length = 0;
  text[0] = '\0';
  bool ok = append(text, &length, "backup:");
  if (ok && apk) ok = append(text, &length, "-apk:");
  if (ok && shared) ok = append(text, &length, "-shared:");
  if (ok && systemMode == 1) ok = append(text, &length, "-system:");
  if (ok && systemMode == 2) ok = append(text, &length, "-nosystem:");
  for (int i = 0; ok && i < count && names[i] != nullptr; ++i) {
    if (i > 0) ok = append(text, &length, ":");
    if (ok) ok = append(text, &length, names[i]);
  }
  return ok;
}

// The device runs the request as "bu backup" and its arguments, with each
// ":" turned into a blank, through its shell. So a name must be one plain
// shell word, and must hold no ":" (which would split it and could add an
// option). Quoting cannot help: the device's rewriting would split it too.
bool isPlainName(const char* name) { return isShellSafe(name) && std::strchr(name, ':') == nullptr; }

}  // namespace
}  // namespace ddms

using namespace ddms;

long Cddms::backup(SOCKET socket, const char* serial, unsigned char apk, unsigned char shared, int systemMode,
                   int count, const char* const* names) {
  if (socket == INVALID_SOCKET || serial == nullptr || count <= 0 || names == nullptr || names[0] == nullptr ||
      count > kMaxNames)
    return E_INVALIDARG;
  for (int i = 0; i < count && names[i] != nullptr; ++i)
    if (!isPlainName(names[i])) return E_INVALIDARG;
  // A fixed connect limit: the object's connect time-out plays no part.
  long r = openService(*this, socket, serial, kServiceTimeOut);
  if (r < 0) return r;
  char text[kBackupTextCapacity];
  if (!buildBackupText(text, apk != 0, shared != 0, systemMode, count, names)) return E_INVALIDARG;
  return exchange(socket, text, kBackupFrameCapacity, E_ACCESSDENIED);
}

long Cddms::restore(SOCKET socket, const char* serial) {
  if (socket == INVALID_SOCKET || serial == nullptr) return E_INVALIDARG;
  long r = openService(*this, socket, serial, kServiceTimeOut);
  if (r < 0) return r;
  char text[kRestoreTextCapacity];
  if (boundedFormat(text, sizeof text, "%s", "restore:") < 0) return E_INVALIDARG;
  return exchange(socket, text, kRestoreFrameCapacity, E_ACCESSDENIED);
}
