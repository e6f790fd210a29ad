// Shell sessions: "shell:CMD".
#include "ddms.h"

long Cddms::shellExcute(SOCKET, const char*, char*, int*, const char*, int) { return E_NOTIMPL; }
long Cddms::shellExcuteNoConnect(SOCKET, const char*, char*, int*, const char*, int) { return E_NOTIMPL; }
long Cddms::shellExcuteInTime(SOCKET, const char*, char*, int*, const char*, int, int) { return E_NOTIMPL; }
long Cddms::shellExcuteInTimeFlow(SOCKET, const char*, char*, int*, const char*, int, int) { return E_NOTIMPL; }
long Cddms::shellExcute(SOCKET, const char*, const char*, int, int, int) { return E_NOTIMPL; }
long Cddms::_shellExcute(SOCKET, const char*, const char*) { return E_NOTIMPL; }
