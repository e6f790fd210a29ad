// Package-manager commands: install a package file already on the device,
// uninstall a package. Both run through the shell and hand back the package
// manager's output as it is.
#include "core/service.h"
#include "wire/pm_command.h"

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
