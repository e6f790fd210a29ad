// Who is at the other end of a loopback TCP connection.
#pragma once

#include <sys/types.h>

namespace emu {

// The user owning the socket at the other end of the accepted loopback
// connection `fd`. SO_PEERCRED does not answer for TCP (it gives uid -1),
// so the peer's socket is looked up by its address and port pair: through
// NETLINK_SOCK_DIAG, else in /proc/net/tcp and /proc/net/tcp6. Only an
// established socket counts: one left in TIME_WAIT after its process
// closed it reports uid 0 in both places, and must not pass for root's.
// False when no such socket is found.
bool loopback_peer_uid(int fd, uid_t* uid);

}  // namespace emu
