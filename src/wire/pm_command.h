// Package-manager command texts. Pure functions over text: no socket.
#pragma once

#include "wire/shell_word.h"

namespace ddms {

// The capacity that formatCommand formats into (the uninstall command).
constexpr int kCommandCapacity = 260;
// The capacity of the install command buffers.
constexpr int kInstallCommandCapacity = 520;

// "pm install -r -f" (kind 1, internal storage), "pm install -r -s" (kind 2,
// SD card), "pm install -r " (any other kind).
const char* installOption(int kind);

// The install command for a package file on the device: the option of the
// kind, a blank, and the path between double quotes, or for a path that is
// not safe in a shell word the path quoted by quoteShellWord instead.
// Returns the command's length, or -1 for a null output or path, a null
// capacity or one below 64 (output untouched), or a command that does not
// fit (output then holds an empty text). The capacity is read, never
// written; the flag is not read.
int buildInstallCommand(int kind, const char* devicePath, int* capacity, char* output, unsigned char flag);

// Formats into destination with the fixed capacity kCommandCapacity. The
// length written, or -1 when the text does not fit (destination then holds
// an empty text).
int formatCommand(char* destination, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace ddms
