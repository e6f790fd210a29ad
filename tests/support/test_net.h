// Plain sockets for the test programs, on POSIX and on Windows (Winsock).
// The library has its own platform layer; the tests' peers and probes use
// these few calls instead of the system's, so every test program builds for
// both systems. Error numbers are the system's own (errno or WSAGetLastError).
#ifndef DDMS_TESTS_SUPPORT_TEST_NET_H
#define DDMS_TESTS_SUPPORT_TEST_NET_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace ddms_test {
namespace net {

#ifdef _WIN32
using Fd = SOCKET;
const Fd kNoFd = INVALID_SOCKET;
using PollFd = WSAPOLLFD;
#else
using Fd = int;
constexpr Fd kNoFd = -1;
using PollFd = pollfd;
#endif

// A TCP socket, not inherited by child processes; kNoFd on failure.
Fd tcpSocket(bool nonBlocking = false);
void closeFd(Fd fd);
bool setNonBlocking(Fd fd, bool on);
void setNoDelay(Fd fd);
// Makes the next close send RST instead of FIN.
void setResetOnClose(Fd fd);
bool shutdownSend(Fd fd);

// 127.0.0.1:port.
sockaddr_in loopback(uint16_t port);
bool bindLoopback(Fd fd, uint16_t port = 0);
uint16_t localPort(Fd fd);
// connect() to 127.0.0.1:port; true when connected or under way.
bool connectLoopback(Fd fd, uint16_t port);

// A listening socket on 127.0.0.1 (ephemeral port unless given); kNoFd on
// failure.
Fd listenLoopback(int backlog, uint16_t port = 0);
// A loopback port with nothing listening on it, the same for the whole run:
// a socket bound to it stays open, so nothing else can take it. The test
// programs' main() asks for it first, before any test counts descriptors.
uint16_t closedPort();
// The nth (0-99) port for another program to listen on (a forward, a second
// server) in the test's private network namespace (with_adb.sh,
// DDMS_PRIVATE_NET=1), the same that adb_harness.sh's ddms_private_port
// gives: below the ephemeral range, so nothing binding port 0 takes it. 0 on
// the shared loopback, where a fixed port may be another test's and a
// freed one may be taken before it is used: the test is then skipped.
uint16_t privatePort(int n);
// A blocking client connected to 127.0.0.1:port whose receives give up
// after receiveTimeOutMs, so a broken peer cannot hang a test; kNoFd on
// failure.
Fd connectTo(uint16_t port, int receiveTimeOutMs = 5000);

// One send (never raising SIGPIPE) / one receive: byte count or -1.
long sendSome(Fd fd, const void* data, size_t length);
long recvSome(Fd fd, void* buffer, size_t capacity);
// poll() / WSAPoll(); -1 on failure.
int pollFds(PollFd* fds, unsigned count, int milliseconds);

// The last socket error on this thread, whether it only asks to try again
// (would block, interrupted), and its text.
int lastError();
bool isRetry(int error);
bool isConnectionReset(int error);
std::string errorText(int error);

void sleepMs(int milliseconds);

// What the library set on a socket: SO_RCVTIMEO / SO_SNDTIMEO in ms.
int receiveTimeOutMs(uint64_t socket);
int sendTimeOutMs(uint64_t socket);
// Whether the socket is still open (not closed by the code under test).
bool isOpenSocket(uint64_t socket);
// 1 non-blocking, 0 blocking. Windows cannot be asked directly: the probe
// there is a receive with a short time-out, so it needs a connected socket
// without pending input, and gives -1 when it cannot tell.
int isNonBlocking(uint64_t socket);

// True when the program runs under Wine rather than on Windows itself.
bool underWine();

// Descriptors (POSIX) or socket and file handles (Windows) this process
// holds, for leak accounting: the count before and after must match.
int openHandles();

}  // namespace net
}  // namespace ddms_test

#endif  // DDMS_TESTS_SUPPORT_TEST_NET_H
