// File push over the sync service.
#include "ddms.h"

long Cddms::push(SOCKET, const char*, const wchar_t*, const wchar_t*, char*, int*) { return E_NOTIMPL; }
long Cddms::openSync(SOCKET) { return E_NOTIMPL; }
long Cddms::getFrameBuffer(SOCKET, char*, IStream**) { return E_NOTIMPL; }
long Cddms::pull(SOCKET, char*, wchar_t*, wchar_t*, char*, int*) { return E_NOTIMPL; }
long Cddms::pushFolder(SOCKET, char*, wchar_t*, wchar_t*) { return E_NOTIMPL; }
long Cddms::log(SOCKET, char*, char*, int) { return E_NOTIMPL; }
