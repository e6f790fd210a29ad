#include "peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace emu {
namespace {

// The endpoints of a connection as the peer's socket sees them: its own
// address first.
struct Ends {
  sockaddr_in peer{}, self{};
};

bool ends_of(int fd, Ends* e) {
  socklen_t n = sizeof e->peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e->peer), &n) != 0 ||
      e->peer.sin_family != AF_INET)
    return false;
  n = sizeof e->self;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&e->self), &n) == 0;
}

// One exact lookup (no dump) of the socket whose source is the peer's end:
// swapping the pair would find our own socket, owned by us.
bool by_sock_diag(const Ends& e, uid_t* uid) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  const timeval tv = {2, 0};  // the kernel answers at once; never wait forever
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = e.peer.sin_port;
  req.r.id.idiag_dport = e.self.sin_port;
  req.r.id.idiag_src[0] = e.peer.sin_addr.s_addr;
  req.r.id.idiag_dst[0] = e.self.sin_addr.s_addr;
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  alignas(nlmsghdr) char buf[8192];
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(sizeof req)) {
    ssize_t n;
    do n = ::recv(nl, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    // An exact lookup answers with one message: the socket, or NLMSG_ERROR
    // (not found, or no such lookup on this kernel).
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    const size_t want = NLMSG_LENGTH(sizeof(inet_diag_msg));
    if (n >= ssize_t(want) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= want &&
        h->nlmsg_len <= size_t(n)) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport == e.peer.sin_port && m->id.idiag_dport == e.self.sin_port) {
        found = m->idiag_state == TCP_ESTABLISHED;
        *uid = m->idiag_uid;
      }
    }
  }
  ::close(nl);
  return found;
}

// /proc/net/tcp prints an address as the hex of its 32-bit words as stored
// and a port in host order; tcp6 holds dual-stack sockets, whose IPv4
// addresses are mapped (::ffff:a.b.c.d).
std::string proc_text(const sockaddr_in& a, bool v6) {
  char s[64];
  const unsigned port = ntohs(a.sin_port);
  if (!v6) {
    std::snprintf(s, sizeof s, "%08X:%04X", unsigned(a.sin_addr.s_addr), port);
  } else {
    in6_addr m{};
    m.s6_addr[10] = m.s6_addr[11] = 0xff;
    std::memcpy(&m.s6_addr[12], &a.sin_addr.s_addr, 4);
    uint32_t w[4];
    std::memcpy(w, &m, sizeof w);
    std::snprintf(s, sizeof s, "%08X%08X%08X%08X:%04X", unsigned(w[0]), unsigned(w[1]),
                  unsigned(w[2]), unsigned(w[3]), port);
  }
  return s;
}

bool by_proc(const Ends& e, uid_t* uid) {
  for (const bool v6 : {false, true}) {
    FILE* f = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
    if (!f) continue;
    const std::string local = proc_text(e.peer, v6), remote = proc_text(e.self, v6);
    char line[512], l[64], r[64];
    unsigned st = 0, u = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "%*s %63s %63s %x %*s %*s %*s %u", l, r, &st, &u) == 4 &&
          local == l && remote == r) {
        found = st == TCP_ESTABLISHED;
        *uid = uid_t(u);
        break;
      }
    }
    std::fclose(f);
    if (found) return true;
  }
  return false;
}

}  // namespace

bool loopback_peer_uid(int fd, uid_t* uid) {
  Ends e;
  if (!ends_of(fd, &e)) return false;
  return by_sock_diag(e, uid) || by_proc(e, uid);
}

}  // namespace emu
