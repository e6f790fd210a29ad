// Who is at the other end of a loopback TCP connection.
#pragma once

#include <sys/types.h>

namespace emu {

// The user owning the socket at the other end of the accepted loopback
// connection `fd`. SO_PEERCRED does not answer for TCP (it gives uid -1),
// so the peer's socket is looked up by its address and port pair: through
// NETLINK_SOCK_DIAG, else in /proc/net/tcp and /proc/net/tcp6. Only an
// established socket counts: one its process has already closed reports
// uid 0 in both places, and must not pass for root's. False when the socket
// is not found.
bool loopback_peer_uid(int fd, uid_t* uid);

}  // namespace emu
