// Package installation from the host.
#include "ddms.h"

long Cddms::install(SOCKET, SOCKET, SOCKET, const char*, const wchar_t*, char*, int*, unsigned char, int, int) { return E_NOTIMPL; }
long Cddms::install(SOCKET, SOCKET, SOCKET, SOCKET, SOCKET, SOCKET, const char*, const wchar_t*, char*, int*, unsigned char, int, int) { return E_NOTIMPL; }
