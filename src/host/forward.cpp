// Port forwarding and host commands.
#include "ddms.h"

long Cddms::tcpForward(SOCKET, const char*, int, int, int) { return E_NOTIMPL; }
long Cddms::udpForward(SOCKET, const char*, int, int, int) { return E_NOTIMPL; }
long Cddms::tcpKillForward(SOCKET, const char*, int, int, int) { return E_NOTIMPL; }
long Cddms::udpKillForward(SOCKET, const char*, int, int, int) { return E_NOTIMPL; }
long Cddms::killserver(SOCKET, const char*) { return E_NOTIMPL; }
