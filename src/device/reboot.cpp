// Reboot: "reboot:" and "reboot:MODE".
#include "ddms.h"

long Cddms::reboot(SOCKET, const char*, int) { return E_NOTIMPL; }
long Cddms::rebootTo(SOCKET, const char*, const char*, int) { return E_NOTIMPL; }
long Cddms::rebootInTime(SOCKET, const char*, int, int) { return E_NOTIMPL; }
long Cddms::rebootToInTime(SOCKET, const char*, const char*, int, int) { return E_NOTIMPL; }
