#include "terminal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace cli {

namespace {
std::atomic<unsigned> gWindowChanges{0};
}

#ifdef _WIN32

bool isTerminal(int fd) { return _isatty(fd) != 0; }

bool stdinAtEnd() { return false; }

long readStdin(void* buffer, unsigned long capacity) {
  return _read(0, buffer, capacity > 1u << 30 ? 1u << 30 : static_cast<unsigned>(capacity));
}

bool writeOut(int fd, const void* data, unsigned long length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const int n = _write(fd, p, length > 1u << 30 ? 1u << 30 : static_cast<unsigned>(length));
    if (n <= 0) return false;
    p += n;
    length -= static_cast<unsigned long>(n);
  }
  return true;
}

void binaryStdio() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
}

namespace {
DWORD gSavedMode = 0;
bool gSaved = false;
void restoreSaved() {
  if (gSaved) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), gSavedMode);
  gSaved = false;
}
}  // namespace

RawTerminal::RawTerminal(bool enable) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!enable || !isTerminal(0) || !GetConsoleMode(in, &gSavedMode)) return;
  gSaved = true;
  std::atexit(restoreSaved);
  DWORD raw = gSavedMode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  active_ = SetConsoleMode(in, raw | 0x0200 /* ENABLE_VIRTUAL_TERMINAL_INPUT */) != 0 || SetConsoleMode(in, raw) != 0;
}

void RawTerminal::restore() {
  if (active_) restoreSaved();
  active_ = false;
}

bool windowSize(WindowSize* out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
  out->rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  out->cols = info.srWindow.Right - info.srWindow.Left + 1;
  return true;
}

void watchWindowChanges() {}
unsigned windowChanges() { return 0; }

#else

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool stdinAtEnd() {
  struct stat in, null;
  if (::fstat(0, &in) != 0) return true;
  if (S_ISREG(in.st_mode)) return in.st_size == 0;
  return S_ISCHR(in.st_mode) && ::stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev;
}

long readStdin(void* buffer, unsigned long capacity) {
  for (;;) {
    const ssize_t n = ::read(0, buffer, capacity);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool writeOut(int fd, const void* data, unsigned long length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<unsigned long>(n);
  }
  return true;
}

void binaryStdio() {}

namespace {
termios gSaved;
std::atomic<bool> gHaveSaved{false};
void restoreSaved() {
  if (gHaveSaved.exchange(false)) ::tcsetattr(0, TCSADRAIN, &gSaved);
}
void onWindowChange(int) { gWindowChanges.fetch_add(1); }
}  // namespace

RawTerminal::RawTerminal(bool enable) {
  if (!enable || !isTerminal(0) || ::tcgetattr(0, &gSaved) != 0) return;
  gHaveSaved = true;
  static bool registered = false;
  if (!registered) std::atexit(restoreSaved);
  registered = true;
  termios raw = gSaved;
  ::cfmakeraw(&raw);
  active_ = ::tcsetattr(0, TCSADRAIN, &raw) == 0;
}

void RawTerminal::restore() {
  if (active_) restoreSaved();
  active_ = false;
}

bool windowSize(WindowSize* out) {
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 && ::ioctl(0, TIOCGWINSZ, &ws) != 0) return false;
  out->rows = ws.ws_row;
  out->cols = ws.ws_col;
  out->xPixels = ws.ws_xpixel;
  out->yPixels = ws.ws_ypixel;
  return true;
}

void watchWindowChanges() {
  struct sigaction sa {};
  sa.sa_handler = onWindowChange;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGWINCH, &sa, nullptr);  // no SA_RESTART: a wait ends and looks at the size
}

unsigned windowChanges() { return gWindowChanges.load(); }

#endif

}  // namespace cli
