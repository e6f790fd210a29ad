// Backup and restore.
#include "ddms.h"

long Cddms::backup(SOCKET, const char*, unsigned char, unsigned char, int, int, const char* const*) { return E_NOTIMPL; }
long Cddms::restore(SOCKET, const char*) { return E_NOTIMPL; }
