/* A program linked the way an MSVC application links ddms: compiled for the
 * MSVC ABI (clang-cl), linked by an MSVC-style linker (lld-link) against
 * ddms.lib, with no C runtime at all. It calls C entry points of the new
 * interface and one DDMS_* function, and exits 0 when each answered as it
 * should. It never calls WSAStartup: the new interface starts Winsock
 * itself (ddms_client_new), so a refused connection says "no server"
 * rather than Winsock's "not initialised". */
#include <ddms/ddms_c.h>
#include <ddms/version.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

/* The DDMS_* functions of ddms.h, declared here without the Windows SDK
 * headers that ddms.h includes. */
__declspec(dllimport) void DDMS_SetReadTimeOut(int32_t milliseconds);

static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

void start(void) {
  unsigned failures = 0;
  if (!same(ddms_version(), DDMS_VERSION_STRING)) failures |= 1;
  if (ddms_error_text(DDMS_E_TIMEOUT) == 0) failures |= 2;
  ddms_client* client = 0;
  if (ddms_client_new("127.0.0.1", 5037, &client) != DDMS_OK || client == 0) failures |= 4;
  {
    /* The initialiser macro as this compiler sees it; a size no header had
     * is refused before any traffic. */
    ddms_device device = DDMS_DEVICE_INIT;
    char* text = 0;
    if (device.size != sizeof device) failures |= 8;
    device.size = 0;
    if (ddms_device_state(client, &device, &text, 0) != DDMS_E_INVALID_ARG || text != 0) failures |= 16;
  }
  ddms_client_free(client);
  /* Port 1: nothing listens there. */
  ddms_client* closed = 0;
  int32_t version = 0;
  if (ddms_client_new("127.0.0.1", 1, &closed) != DDMS_OK || ddms_server_version(closed, &version) != DDMS_E_NO_SERVER)
    failures |= 8;
  ddms_client_free(closed);
  DDMS_SetReadTimeOut(1000);
  ExitProcess(failures);
}
