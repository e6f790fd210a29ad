// Package-manager commands: install a package file already on the device,
// uninstall a package. Both run through the shell and hand back the package
// manager's output as it is.
#include "files/package.h"

#include <cstdarg>
#include <cstring>

#include "core/service.h"

namespace ddms {

const char* installOption(int kind) {
  switch (kind) {
    case 1:
      return "pm install -r -f";
    case 2:
      return "pm install -r -s";
    default:
      return "pm install -r ";
  }
}

int buildInstallCommand(int kind, const char* devicePath, int* capacity, char* output, unsigned char /*flag*/) {
  if (output == nullptr || devicePath == nullptr || capacity == nullptr || *capacity < 64) return -1;
  char option[64];
  std::strcpy(option, installOption(kind));
  // An ordinary path goes between double quotes as it is; any other is
  // quoted for sh, since inside double quotes $, ` and \ still act.
  if (isShellSafe(devicePath)) return boundedFormat(output, *capacity, "%s \"%s\"", option, devicePath);
  const int head = boundedFormat(output, *capacity, "%s ", option);
  if (head < 0) return -1;
  const int word = quoteShellWord(devicePath, output + head, *capacity - head);
  if (word < 0) {
    output[0] = '\0';
    return -1;
  }
  return head + word;
}

int formatCommand(char* destination, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = boundedFormatV(destination, kCommandCapacity, format, args);
  va_end(args);
  return n;
}

}  // namespace ddms

using namespace ddms;

long Cddms::installFromDevice(SOCKET socket, const char* serial, const char* devicePath, char* output, int* capacity,
                              unsigned char flag, int kind, int budget) {
  if (socket == INVALID_SOCKET || serial == nullptr || devicePath == nullptr || output == nullptr ||
      capacity == nullptr || *capacity < 64)
    return E_INVALIDARG;
  char command[kInstallCommandCapacity];
  int commandCapacity = kInstallCommandCapacity;
  // A path too long for the command: refused before any traffic.
  if (buildInstallCommand(kind, devicePath, &commandCapacity, command, flag) < 0) return E_INVALIDARG;
  return shellExcuteInTime(socket, serial, output, capacity, command, kServiceTimeOut, budget);
}

long Cddms::uninstall(SOCKET socket, const char* serial, const char* packageName, char* output, int* capacity,
                      unsigned char keepData, int budget) {
  if (socket == INVALID_SOCKET || serial == nullptr || packageName == nullptr || output == nullptr ||
      capacity == nullptr || *capacity < 64)
    return E_INVALIDARG;
  // The name is one word of the device's shell: a name such as "x; rm ..."
  // must not run a second command. The quoted length counts against the
  // same limit.
  char name[kCommandCapacity];
  char command[kCommandCapacity];
  if (quoteShellWord(packageName, name, sizeof name) < 0 ||
      formatCommand(command, keepData ? "pm uninstall -k %s" : "pm uninstall %s", name) < 0)
    return E_INVALIDARG;
  return shellExcuteInTime(socket, serial, output, capacity, command, kServiceTimeOut, budget);
}
