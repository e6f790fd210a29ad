// The tool's terminal handling for interactive shells: whether a stream is
// a terminal, raw mode (restored on exit, also after a signal), the window
// size and its changes. The only OS-specific part of the shell commands.
#pragma once

namespace cli {

// stdin, stdout or stderr (0, 1, 2) is a terminal.
bool isTerminal(int fd);

// Binary stdin/stdout (no CR/LF translation where the platform does it).
void binaryStdio();
// stdin has nothing to give: /dev/null, an empty file or closed. Such an
// input ends at once, and no thread need wait on it.
bool stdinAtEnd();
// One read of stdin: bytes read, 0 at its end, -1 on failure.
long readStdin(void* buffer, unsigned long capacity);
// All of data to fd 1 or 2, unbuffered; false when the output is gone.
bool writeOut(int fd, const void* data, unsigned long length);

// Puts the terminal on stdin in raw mode (when `enable` and stdin is a
// terminal) until restore() or destruction: keys go to the device as typed
// (Ctrl-C included), nothing is echoed locally. The old mode also comes
// back at process exit.
class RawTerminal {
 public:
  explicit RawTerminal(bool enable);
  ~RawTerminal() { restore(); }
  void restore();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

struct WindowSize {
  int rows = 0, cols = 0, xPixels = 0, yPixels = 0;
};
// The size of the terminal on stdout (else stdin); false when neither is one.
bool windowSize(WindowSize* out);
// Counts window changes from here on (SIGWINCH); 0 where there are none.
void watchWindowChanges();
unsigned windowChanges();

}  // namespace cli
