// The DLL's load hook. Loading does nothing: the library holds nothing
// between calls, and the socket layer is the host process's to start
// (WSAStartup) before its first call. Built into ddms.dll only, so the
// static library never brings a second DllMain into an application's DLL.
#ifdef _WIN32

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

#endif  // _WIN32
