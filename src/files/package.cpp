// Package-manager commands.
#include "ddms.h"

long Cddms::installFromDevice(SOCKET, const char*, const char*, char*, int*, unsigned char, int, int) { return E_NOTIMPL; }
long Cddms::uninstall(SOCKET, const char*, const char*, char*, int*, unsigned char, int) { return E_NOTIMPL; }
