// The device side of `adb reverse`: the server passes "reverse:forward:...",
// "reverse:list-forward" and "reverse:killforward..." to the device, which
// keeps the listeners. Each registered device socket is stood for by a
// loopback port of its own (logged as remote -> port); a connection there
// becomes a stream the device opens to the host with the registered local
// text, exactly that text: adb 29's server aborts when a device opens a
// target that no reverse registered.
//
// Replies are written on the service's stream; the server's OKAY for the
// OPEN is the client's first OKAY. forward: OKAY, plus the port as a
// length-prefixed text when tcp:0 was asked; killforward, killforward-all:
// OKAY; list-forward: one length-prefixed text of "host-N remote local\n"
// lines; failures: FAIL and a length-prefixed message.
#include "reverse.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"
#include "services.h"
#include "transport.h"

namespace emu {

namespace {

// How long a device-opened stream waits for the server's answer.
constexpr int kOpenWaitMs = 10000;

struct Reverse {
  std::string remote;  // the device's socket ("tcp:6100"; tcp:0 resolved)
  std::string local;   // the host's target, sent as the OPEN's text
  int port = 0;        // the loopback port that stands for `remote`
  std::weak_ptr<Transport> owner;
  // Set to end the listener; its thread then closes the listening socket.
  std::shared_ptr<std::atomic<bool>> stop;
  int fd = -1;
};

std::mutex g_mu;
std::vector<Reverse> g_reverses;  // in registration order, as listed

bool same_owner(const std::weak_ptr<Transport>& a, const std::weak_ptr<Transport>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::string length_prefixed(const std::string& text) {
  char len[5];
  std::snprintf(len, sizeof len, "%04x", unsigned(text.size() & 0xffff));
  return len + text;
}

std::string fail(const std::string& message) { return "FAIL" + length_prefixed(message); }

// Ends a listener taken out of the registry: shutdown wakes its poll.
void retire(const Reverse& r) {
  r.stop->store(true);
  ::shutdown(r.fd, SHUT_RDWR);
  log_event({{"kind", "reverse"}, {"event", "remove"}, {"remote", r.remote}, {"port", r.port}});
}

// Removes the entries matching `pred` (g_mu held).
template <class Pred>
int remove_where(Pred pred) {
  int n = 0;
  for (auto it = g_reverses.begin(); it != g_reverses.end();) {
    if (pred(*it)) {
      retire(*it);
      it = g_reverses.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// Listeners whose connection to the server has ended (g_mu held).
void forget_gone() {
  remove_where([](const Reverse& r) { return r.owner.expired(); });
}

int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// One connection on a listener's port: a stream to the host, relayed.
void connect_through(int client, std::string remote, std::string local,
                     std::weak_ptr<Transport> owner) {
  std::shared_ptr<Transport> t = owner.lock();
  std::shared_ptr<Stream> s = t ? t->open_to_host(local, kOpenWaitMs) : nullptr;
  t.reset();
  log_event({{"kind", "reverse"}, {"event", "connection"}, {"remote", remote}, {"local", local},
             {"opened", s != nullptr}});
  if (!s) {
    ::close(client);
    return;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  relay_socket(std::move(s), client);
}

void serve(int fd, std::string remote, std::weak_ptr<Transport> owner,
           std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    pollfd p = {fd, POLLIN, 0};
    // Only the stop flag or the end of the connection ends the loop: the
    // registry's shutdown of `fd` must reach a socket that is still open.
    int pr = ::poll(&p, 1, 200);
    if (stop->load()) break;
    if (owner.expired()) {
      std::lock_guard<std::mutex> lk(g_mu);
      forget_gone();
      break;
    }
    if (pr <= 0 || !(p.revents & POLLIN)) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string local;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      for (const Reverse& r : g_reverses)
        if (r.stop == stop) local = r.local;  // a rebind may have changed it
    }
    if (local.empty()) {
      ::close(client);
      continue;
    }
    std::thread(connect_through, client, remote, local, owner).detach();
  }
  ::close(fd);
}

bool valid_remote(const std::string& spec, long* tcp_port) {
  *tcp_port = -1;
  if (spec.rfind("tcp:", 0) == 0) {
    const std::string digits = spec.substr(4);
    char* end = nullptr;
    long port = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || port < 0 || port > 65535) return false;
    *tcp_port = port;
    return true;
  }
  for (const char* kind : {"localabstract:", "localreserved:", "localfilesystem:", "local:"})
    if (spec.rfind(kind, 0) == 0 && spec.size() > std::strlen(kind)) return true;
  return false;
}

std::string forward(const std::string& args, const std::shared_ptr<Transport>& t) {
  std::string spec = args;
  const bool no_rebind = spec.rfind("norebind:", 0) == 0;
  if (no_rebind) spec = spec.substr(9);
  const size_t semi = spec.find(';');
  if (semi == std::string::npos || semi == 0 || semi + 1 == spec.size())
    return fail("bad forward: " + args);
  std::string remote = spec.substr(0, semi);
  const std::string local = spec.substr(semi + 1);
  long tcp_port;
  if (!valid_remote(remote, &tcp_port))
    return fail("cannot bind listener: unknown socket kind '" + remote + "'");

  std::weak_ptr<Transport> owner = t;
  std::lock_guard<std::mutex> lk(g_mu);
  forget_gone();
  if (tcp_port != 0) {
    for (Reverse& r : g_reverses) {
      if (r.remote != remote || !same_owner(r.owner, owner)) continue;
      if (no_rebind) return fail("cannot rebind existing socket");
      r.local = local;
      log_event({{"kind", "reverse"}, {"event", "rebind"}, {"remote", remote}, {"local", local},
                 {"port", r.port}});
      return "OKAY";
    }
  }
  Reverse r;
  r.fd = listen_loopback(&r.port);
  if (r.fd < 0) return fail(std::string("cannot bind listener: ") + std::strerror(errno));
  if (tcp_port == 0) remote = "tcp:" + std::to_string(r.port);  // the device picks the port
  r.remote = remote;
  r.local = local;
  r.owner = owner;
  r.stop = std::make_shared<std::atomic<bool>>(false);
  g_reverses.push_back(r);
  log_event({{"kind", "reverse"}, {"event", "listen"}, {"remote", remote}, {"local", local},
             {"port", r.port}});
  std::thread(serve, r.fd, remote, owner, r.stop).detach();
  return tcp_port == 0 ? "OKAY" + length_prefixed(std::to_string(r.port)) : "OKAY";
}

std::string list(const std::shared_ptr<Transport>& t) {
  std::weak_ptr<Transport> owner = t;
  std::string text;
  std::lock_guard<std::mutex> lk(g_mu);
  forget_gone();
  for (const Reverse& r : g_reverses)
    if (same_owner(r.owner, owner))
      text += "host-" + std::to_string(t->id()) + " " + r.remote + " " + r.local + "\n";
  return length_prefixed(text);
}

std::string kill(const std::string& remote, const std::shared_ptr<Transport>& t) {
  std::weak_ptr<Transport> owner = t;
  std::lock_guard<std::mutex> lk(g_mu);
  forget_gone();
  const bool all = remote.empty();
  int n = remove_where([&](const Reverse& r) {
    return same_owner(r.owner, owner) && (all || r.remote == remote);
  });
  if (!all && n == 0) return fail("listener '" + remote + "' not found");
  return "OKAY";
}

std::string answer(const std::string& request, const std::shared_ptr<Transport>& t) {
  if (request.rfind("forward:", 0) == 0) return forward(request.substr(8), t);
  if (request == "list-forward") return list(t);
  if (request == "killforward-all") return kill("", t);
  if (request.rfind("killforward:", 0) == 0 && request.size() > 12)
    return kill(request.substr(12), t);
  return fail("unknown reverse request: " + request);
}

}  // namespace

ServiceRunner reverse_service(const std::string& request) {
  return [request](std::shared_ptr<Stream> s) {
    std::shared_ptr<Transport> t = s->transport().shared_from_this();
    s->write(answer(request, t));
  };
}

}  // namespace emu
