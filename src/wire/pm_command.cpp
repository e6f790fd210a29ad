// The package manager's command texts (wire/pm_command.h).
#include "wire/pm_command.h"

#include <cstdarg>
#include <cstring>

#include "wire/framing.h"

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
