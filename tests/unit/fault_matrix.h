// A table-driven fault matrix over the replies that a service reads.
//
// A service describes its conversation with the server: one or more
// connections, each a list of legs (the request the server expects, then
// the reply it sends). The matrix derives every fault from it:
//
//   close    the peer closes after each byte offset of each reply
//   onebyte  a reply arrives one byte per receive
//   silent   the peer stops sending at the start and in the middle of a reply
//   garbage  a reply is replaced by bytes of the same length
//
// and runs each case against its own scripted server and client object, in
// parallel (silence costs whole receive time-outs). The service's check
// says what the library must have done; the matrix adds that the call ends
// within the time that the receive time-outs allow.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ddms.h"
#include "scripted_server.h"
#include "test_peer.h"

namespace fault {

enum class Kind { Intact, Close, OneByte, Silent, Garbage };

inline const char* kindName(Kind k) {
  switch (k) {
    case Kind::Intact: return "intact";
    case Kind::Close: return "close";
    case Kind::OneByte: return "onebyte";
    case Kind::Silent: return "silent";
    case Kind::Garbage: return "garbage";
  }
  return "?";
}

struct Leg {
  std::string expect;  // bytes the server reads first ("" for none)
  std::string reply;   // the reply under test
  // Receives the library may spend waiting on this reply before it gives
  // up (each up to the socket's receive time-out): bounds the silent cases.
  int silentReceives = 3;
  // Garbage of the reply's length worth trying besides the generated ones.
  std::vector<std::string> garbage = {};
  // Bytes the server reads after `expect` and before the reply without
  // comparing them (records or requests whose text carries a time).
  size_t skipBytes = 0;
  // False for a leg that only sets the scene (a caller's own preparation of
  // the connection): it is always played whole.
  bool underTest = true;
};
using Connection = std::vector<Leg>;

struct Fault {
  Kind kind = Kind::Intact;
  size_t conn = 0;
  size_t leg = 0;
  size_t offset = 0;      // close, silent: reply bytes sent before the fault
  std::string replaced;   // garbage: the reply sent instead
  std::string describe() const {
    std::string s = std::string(kindName(kind)) + " conn " + std::to_string(conn) + " leg " + std::to_string(leg);
    if (kind == Kind::Close || kind == Kind::Silent) s += " after " + std::to_string(offset) + " bytes";
    if (kind == Kind::Garbage) s += " \"" + ddms_test::escape(replaced) + "\"";
    return s;
  }
  // The fault lies in this leg, or in an earlier one of the conversation.
  bool at(size_t c, size_t l) const { return kind != Kind::Intact && conn == c && leg == l; }
  bool before(size_t c, size_t l) const { return kind != Kind::Intact && (conn < c || (conn == c && leg < l)); }
};

constexpr int kReceiveTimeOutMs = 5500;
constexpr int kPieceGapMs = 25;  // between the pieces of a one-byte reply

// DDMS_TIME_SLACK stretches the times on slow runs (valgrind sets 2): the
// gaps of a one-byte reply too, or a slow receiver finds two bytes at once.
inline int timeSlack() {
  const char* slack = std::getenv("DDMS_TIME_SLACK");
  return slack && std::atoi(slack) > 1 ? std::atoi(slack) : 1;
}

struct Service {
  std::string name;
  std::vector<Connection> conversation;
  // Calls the service with a client pointed at the server; returns "" when
  // the outcome is what the library specifies for the fault, otherwise what
  // differed.
  std::function<std::string(Cddms& client, uint16_t port, const Fault& f)> run;
  // Scripts for connections the library makes after a fault cut the
  // conversation short (rare; none by default).
  std::function<std::vector<ddms_test::Script>(const Fault& f)> after = nullptr;
  // Whether the call goes on to the later connections of the conversation
  // after this fault (none by default: a fault ends the call).
  std::function<bool(const Fault& f)> continuesAfter = nullptr;
};

// Deterministic bytes of the reply's length (a small LCG, so the matrix is
// the same on every run).
inline std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

inline std::vector<Fault> faultsOf(const Service& svc) {
  std::vector<Fault> out;
  out.push_back(Fault{});
  for (size_t c = 0; c < svc.conversation.size(); ++c) {
    for (size_t l = 0; l < svc.conversation[c].size(); ++l) {
      const Leg& leg = svc.conversation[c][l];
      const size_t n = leg.reply.size();
      if (n == 0 || !leg.underTest) continue;
      for (size_t k = 0; k < n; ++k) out.push_back(Fault{Kind::Close, c, l, k, {}});
      if (n > 1) out.push_back(Fault{Kind::OneByte, c, l, 0, {}});
      out.push_back(Fault{Kind::Silent, c, l, 0, {}});
      if (n >= 2) out.push_back(Fault{Kind::Silent, c, l, n / 2, {}});
      std::vector<std::string> garbage = leg.garbage;
      std::string flipped = leg.reply;
      for (char& ch : flipped) ch = static_cast<char>(ch ^ 0x20);
      garbage.push_back(flipped);
      for (uint32_t v = 1; v <= 3; ++v) garbage.push_back(noise(n, static_cast<uint32_t>(c * 7919 + l * 104729 + v)));
      for (auto& g : garbage)
        if (g.size() == n && g != leg.reply) out.push_back(Fault{Kind::Garbage, c, l, 0, g});
    }
  }
  return out;
}

inline std::vector<ddms_test::Script> scriptsFor(const Service& svc, const Fault& f) {
  using ddms_test::Script;
  std::vector<Script> scripts;
  for (size_t c = 0; c < svc.conversation.size(); ++c) {
    if (f.kind != Kind::Intact && c > f.conn && !(svc.continuesAfter && svc.continuesAfter(f))) break;
    Script s;
    bool cut = false;
    for (size_t l = 0; l < svc.conversation[c].size() && !cut; ++l) {
      const Leg& leg = svc.conversation[c][l];
      if (!leg.expect.empty()) s.expect(leg.expect);
      if (leg.skipBytes) s.expectBytes(leg.skipBytes);
      if (!f.at(c, l)) {
        s.reply(leg.reply);
      } else {
        switch (f.kind) {
          case Kind::Close: s.reply(leg.reply.substr(0, f.offset)).close(); cut = true; break;
          // Silent but reading, until the library closes its socket or has
          // waited out every receive it allows here: a later connection of
          // the same call is then served (connections are served in turn).
          case Kind::Silent:
            s.reply(leg.reply.substr(0, f.offset)).holdOpen(leg.silentReceives * kReceiveTimeOutMs + 1000);
            cut = true;
            break;
          case Kind::OneByte: s.reply(leg.reply, 1, kPieceGapMs * timeSlack()); break;
          case Kind::Garbage: s.reply(f.replaced); break;
          case Kind::Intact: break;
        }
      }
    }
    // The conversation is over: the peer closes (closing reads what the
    // library still sent, so no reset is provoked).
    if (!cut) s.close();
    scripts.push_back(s);
  }
  if (f.kind != Kind::Intact && svc.after)
    for (auto& s : svc.after(f)) scripts.push_back(s);
  return scripts;
}

// The receive time-outs and one-byte pieces a case is meant to wait out.
inline int expectedWaitMs(const Service& svc, const Fault& f) {
  if (f.kind == Kind::Silent) return svc.conversation[f.conn][f.leg].silentReceives * kReceiveTimeOutMs;
  if (f.kind == Kind::OneByte)
    return static_cast<int>(svc.conversation[f.conn][f.leg].reply.size()) * kPieceGapMs * timeSlack();
  return 0;
}

// The longest a case may take. The bound is there to catch a wait the fault
// should not cost, the shortest of which is one receive time-out
// (shortestTimeOutMs): half of it is always allowed on top of the waits the
// case is meant to make. Beyond that, the case's own work on this machine at
// this moment: its service's intact case timed alone (baselineMs), times
// the cases running at once (each may have to wait for all the others'
// turns, as under valgrind), times ten; and for a one-byte reply, one
// baseline per piece.
inline int boundMs(const Service& svc, const Fault& f, int shortestTimeOutMs, long long baselineMs, size_t atOnce) {
  const int wait = expectedWaitMs(svc, f);
  long long work = std::max<long long>(shortestTimeOutMs / 2, 10 * static_cast<long long>(atOnce) * baselineMs);
  // A one-byte reply's next piece waits for the client to read the last:
  // up to one intact case's work per piece.
  if (f.kind == Kind::OneByte) work += static_cast<long long>(svc.conversation[f.conn][f.leg].reply.size()) * baselineMs;
  return static_cast<int>(std::min<long long>(wait + wait / 5 + work, 600000));
}

struct Tally {
  int tried = 0;
  int passed = 0;
  std::vector<std::string> failures;
};

enum class Which { Quick, Silent, All };

inline bool selected(const Fault& f, Which which) {
  return which == Which::All || ((f.kind == Kind::Silent) == (which == Which::Silent));
}

// Runs the selected cases of the services: the slow (silent) cases each on
// a thread of their own, the others on a pool of `workers` threads, every
// case with its own scripted server and client object.
inline Tally runMatrix(const std::vector<Service>& services, Which which, int workers = 8,
                       int shortestTimeOutMs = kReceiveTimeOutMs) {
  struct Case {
    const Service* svc;
    Fault f;
  };
  std::vector<Case> slow, quick;
  for (const Service& svc : services)
    for (const Fault& f : faultsOf(svc))
      if (selected(f, which)) (f.kind == Kind::Silent ? slow : quick).push_back({&svc, f});
  const size_t atOnce = slow.size() + static_cast<size_t>(workers);

  // Runs one case; returns "" or what differed, and its time in ms.
  auto play = [](const Service& svc, const Fault& f, long long& ms) {
    ddms_test::ScriptedServer server;
    for (auto& s : scriptsFor(svc, f)) server.add(s);
    Cddms client;
    CddmsTestPeer::pointAt(client, server.port());
    const auto start = std::chrono::steady_clock::now();
    std::string verdict = svc.run(client, server.port(), f);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return verdict;
  };
  // Each service's intact case alone first, before the pool loads the
  // machine: the baseline of the bounds (the longest of three runs).
  std::map<const Service*, long long> baselineMs;
  for (const Service& svc : services) {
    long long longest = 0;
    for (int i = 0; i < 3; ++i) {
      long long ms = 0;
      play(svc, Fault{}, ms);
      longest = std::max(longest, ms);
    }
    baselineMs[&svc] = longest;
  }

  Tally tally;
  std::mutex mu;
  auto runOne = [&](const Case& c) {
    const int bound = boundMs(*c.svc, c.f, shortestTimeOutMs, baselineMs.at(c.svc), atOnce);
    long long ms = 0;
    std::string verdict = play(*c.svc, c.f, ms);
    if (ms > bound)
      verdict += "took " + std::to_string(ms) + " ms, bound " + std::to_string(bound) + " ms (intact alone " +
                 std::to_string(baselineMs.at(c.svc)) + " ms); ";
    std::lock_guard<std::mutex> lock(mu);
    ++tally.tried;
    if (verdict.empty())
      ++tally.passed;
    else
      tally.failures.push_back(c.svc->name + ": " + c.f.describe() + ": " + verdict);
  };

  std::vector<std::thread> threads;
  for (const Case& c : slow) threads.emplace_back(runOne, c);
  std::atomic<size_t> next{0};
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < quick.size();) runOne(quick[i]);
    });
  for (auto& t : threads) t.join();
  return tally;
}

// Comparison helpers for the services' checks: "" when equal.
inline std::string same(const char* what, long long got, long long want) {
  if (got == want) return "";
  char b[160];
  std::snprintf(b, sizeof b, "%s %lld (0x%llx), want %lld (0x%llx); ", what, got,
                static_cast<unsigned long long>(got) & 0xFFFFFFFFull, want,
                static_cast<unsigned long long>(want) & 0xFFFFFFFFull);
  return b;
}
inline std::string sameBytes(const char* what, const std::string& got, const std::string& want) {
  if (got == want) return "";
  return std::string(what) + " \"" + ddms_test::escape(got) + "\", want \"" + ddms_test::escape(want) + "\"; ";
}

}  // namespace fault
