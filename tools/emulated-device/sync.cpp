// sync: as a device serves it. Requests are "ID" + u32 length + path; the
// replies follow the device's own layouts:
//
//   STAT  "STAT" mode size mtime                       (u32 each)
//   STA2/LST2  id, u32 error, u64 dev, u64 ino, u32 mode, u32 nlink, u32 uid,
//         u32 gid, u64 size, i64 atime, i64 mtime, i64 ctime    (72 bytes)
//   LIST  "DENT" mode size mtime namelen + name ... then a 20-byte DONE
//   LIS2  "DNT2" + the STA2 fields + u32 namelen + name ... then a 76-byte
//         DONE (a whole zeroed record)
//   RECV  "DATA" n + n bytes ... "DONE" 0, or "FAIL" n + text
//   SEND  path,mode then DATA pieces and "DONE" mtime; "OKAY" 0 or FAIL
//   SND2  path, then "SND2" u32 mode u32 flags; DATA pieces of one
//         compressed stream (flags: 1 brotli, 2 lz4, 4 zstd, 0 none), DONE
//   RCV2  path, then "RCV2" u32 flags; DATA pieces of one compressed
//         stream, DONE (with sendrecv_v2 and the algorithm's feature)
//
// A FAIL ends the session, as on a device. Files over 4 GiB need nothing
// special: DATA pieces simply continue; the v1 records carry the low 32 bits
// of a size, the v2 ones all 64.
#include "sync.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "compress.h"
#include "sandbox.h"
#include "hostile_streams.h"
#include "hostile.h"
#include "stream_io.h"
#include "transport.h"

namespace emu {
namespace {

using nlohmann::json;

constexpr size_t kSyncDataMax = 64 * 1024;  // a device's largest DATA piece, both ways
constexpr size_t kSyncPathMax = 1024;
constexpr size_t kFileBuf = 1024 * 1024;     // SEND bytes gathered per write to the file
constexpr size_t kSample = 128 * 1024;       // what an RCV2 tries before it compresses a file
constexpr size_t kSparseBlock = 64 * 1024;  // zero blocks of this size become holes

// ------------------------------------------------------------ refusals

struct Refusal {
  bool found = false;
  std::string text;
  int64_t after_bytes = -1;  // SEND/RECV: fail once more than this went through
  int error = EACCES;        // STAT/LIST: the errno the device's lstat/opendir gets
};

// Whether path lies under dir; with or_self, dir itself counts too.
bool inside(std::string path, std::string dir, bool or_self) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (dir == "/") return or_self || path != "/";
  if (or_self && path == dir) return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

int errno_for_text(const std::string& text) {
  for (int e = 1; e < 200; ++e)
    if (text == std::strerror(e)) return e;
  return EACCES;
}

bool applies_to(const json& entry, const char* request) {
  auto it = entry.find("requests");
  if (it == entry.end() || !it->is_array()) return std::strcmp(request, "SEND") == 0;
  for (const auto& r : *it)
    if (r.is_string() && r.get<std::string>() == request) return true;
  return false;
}

// The config's first "refuse" entry whose folder holds device_path and whose
// "requests" (default ["SEND"]) name `request` (SEND, RECV, LIST or STAT).
// A LIST refusal covers the folder itself too: it cannot be opened.
Refusal find_refusal(const json& cfg, const std::string& device_path, const char* request) {
  Refusal r;
  auto it = cfg.find("refuse");
  if (it == cfg.end() || !it->is_array()) return r;
  std::string norm = to_device_path(to_host_path(device_path));
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("dir") || !e["dir"].is_string()) continue;
    const bool self = std::strcmp(request, "LIST") == 0;
    if (!inside(norm, e["dir"].get<std::string>(), self) || !applies_to(e, request)) continue;
    r.found = true;
    r.text = e.value("text", std::string("Permission denied"));
    r.after_bytes = e.value("after_bytes", int64_t(-1));
    r.error = e.value("errno", errno_for_text(r.text));
    return r;
  }
  return r;
}

// ------------------------------------------------------------ session

struct Session {
  explicit Session(Stream& s)
      : w(s),
        r(s, &w),
        cfg(load_config()),
        stat_v2(feature_on("stat_v2")),
        ls_v2(feature_on("ls_v2")),
        send_recv_v2(feature_on("sendrecv_v2")),
        algorithms(offered_algorithms()),
        buf(kFileBuf + kSyncDataMax) {}
  static uint32_t offered_algorithms() {
    uint32_t f = 0;
    for (uint32_t a : {kFlagBrotli, kFlagLz4, kFlagZstd})
      if (feature_on(std::string("sendrecv_v2_") + algorithm_name(a))) f |= a;
    return f & built_in_algorithms();
  }
  StreamWriter w;
  StreamReader r;
  const json cfg;
  const bool stat_v2, ls_v2, send_recv_v2;
  const uint32_t algorithms;  // offered and built in
  std::vector<char> buf;  // reused by every request: no allocation per file
  // The codecs, kept from one file to the next.
  std::unique_ptr<Compressor> comp;
  std::unique_ptr<Decompressor> dec;
  uint32_t comp_flag = 0, dec_flag = 0;
};

// The session's compressor for a stream of `size` bytes (null for 0).
Compressor* compressor_for(Session& ss, uint32_t flag, int64_t size) {
  if (!flag) return nullptr;
  if (!(ss.comp && ss.comp_flag == flag && ss.comp->restart(size))) {
    ss.comp = Compressor::make(flag, size);
    ss.comp_flag = flag;
  }
  return ss.comp.get();
}

Decompressor* decompressor_for(Session& ss, uint32_t flag) {
  if (!flag) return nullptr;
  if (!(ss.dec && ss.dec_flag == flag && ss.dec->restart())) {
    ss.dec = Decompressor::make(flag);
    ss.dec_flag = flag;
  }
  return ss.dec.get();
}

bool send_fail(StreamWriter& w, const std::string& text) {
  return w.put_id("FAIL", uint32_t(text.size())) && w.put(text.data(), text.size()) && w.flush();
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads DATA records up to DONE, throwing the bytes away, as a device does
// after a failure so that the client sees its FAIL. False when the stream
// breaks or a record is malformed.
bool discard_to_done(StreamReader& r) {
  for (;;) {
    unsigned char h[8];
    if (!r.read(reinterpret_cast<char*>(h), 8)) return false;
    uint32_t len = get_le32(h + 4);
    if (std::memcmp(h, "DONE", 4) == 0) return true;
    if (std::memcmp(h, "DATA", 4) != 0 || len > kSyncDataMax) return false;
    if (!r.skip(len)) return false;
  }
}

// ------------------------------------------------------------ SEND

// Writes a file's bytes with its zero blocks left as holes, so that a pushed
// sparse file of several GiB stays sparse in the sandbox.
class SparseFile {
 public:
  explicit SparseFile(int fd) : fd_(fd) {}
  bool write(const char* p, size_t n) {
    size_t run = 0;  // start of the pending run of non-zero blocks
    for (size_t at = 0; at < n; at += kSparseBlock) {
      const size_t k = std::min(kSparseBlock, n - at);
      if (!zero(p + at, k)) continue;
      if (at > run && !put(p + run, at - run)) return false;
      off_ += k;  // a hole, made by the final size
      holes_ = true;
      run = at + k;
    }
    return run >= n || put(p + run, n - run);
  }
  // Sets the size when the file ends in a hole.
  bool finish() { return !holes_ || ::ftruncate(fd_, off_) == 0; }

 private:
  static bool zero(const char* p, size_t n) { return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }
  bool put(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, n, off_);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
      off_ += w;
    }
    return true;
  }
  int fd_;
  off_t off_ = 0;
  bool holes_ = false;
};

struct SendTarget {
  std::string path;
  uint32_t mode = 0100644;
  int64_t total = 0, pieces = 0;
  uint32_t flags = 0;      // SND2's compression
  int64_t wire_bytes = 0;  // DATA bytes as they came
};

// Sends FAIL, reads the client's records up to DONE, removes the partial
// file. Always false: a failed SEND ends the session, as on a device.
bool send_failed(Session& ss, SendTarget& t, const std::string& text, int fd) {
  send_fail(ss.w, text);
  discard_to_done(ss.r);
  if (fd >= 0) {
    ::close(fd);
    sandbox::unlink(t.path);
  }
  log_event({{"kind", "sync"}, {"sync", "DONE"}, {"path", t.path}, {"result", "FAIL"},
             {"text", text}, {"bytes", t.total}, {"pieces", t.pieces}});
  return false;
}

bool finish_send(Session& ss, SendTarget& t, uint32_t mtime) {
  log_event({{"kind", "sync"}, {"sync", "DONE"}, {"path", t.path}, {"result", "OKAY"},
             {"bytes", t.total}, {"pieces", t.pieces}, {"mtime", mtime}, {"mode", t.mode},
             {"compression", algorithm_name(t.flags)}, {"wire_bytes", t.wire_bytes}});
  // A device whose storage is still writing what it took answers late.
  if (const int64_t ms = ss.cfg.value("send_done_delay_ms", int64_t(0)); ms > 0) {
    if (!ss.w.flush()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return ss.w.put_id("OKAY", 0);
}

// A symlink's target arrives as DATA; the link is made at DONE.
bool send_link(Session& ss, SendTarget& t) {
  std::string target;
  for (;;) {
    unsigned char h[8];
    if (!ss.r.read(reinterpret_cast<char*>(h), 8)) return false;
    const uint32_t len = get_le32(h + 4);
    if (std::memcmp(h, "DONE", 4) == 0) {
      sandbox::unlink(t.path);
      if (sandbox::symlink(target, t.path) != 0) {
        std::string text = errno_text("symlink failed");
        send_fail(ss.w, text);
        return false;
      }
      // The link keeps the client's time, so that `push --sync` finds it
      // unchanged next time (whatever the second it was made in).
      const timespec ts[2] = {{time_t(len), 0}, {time_t(len), 0}};
      sandbox::utimens_nofollow(t.path, ts);
      return finish_send(ss, t, len);
    }
    if (std::memcmp(h, "DATA", 4) != 0 || len > kSyncDataMax) {
      send_fail(ss.w, "invalid data message: expected ID_DONE");
      return false;
    }
    target.resize(target.size() + len);
    if (!ss.r.read(&target[target.size() - len], len)) return false;
    t.total += len;
    ++t.pieces;
  }
}

bool send_file(Session& ss, SendTarget& t);

bool sync_send(Session& ss, const std::string& spec) {
  SendTarget t;
  const size_t comma = spec.rfind(',');
  if (comma == std::string::npos) {
    send_fail(ss.w, "missing , in ID_SEND");
    return false;
  }
  t.path = spec.substr(0, comma);
  t.mode = uint32_t(std::strtoul(spec.c_str() + comma + 1, nullptr, 0));
  log_event({{"kind", "sync"}, {"sync", "SEND"}, {"path", t.path}, {"mode", t.mode}});
  return send_file(ss, t);
}

// One compression flag that the device offers, or none.
bool flags_taken(const Session& ss, uint32_t flags) {
  return flags == 0 || ((flags & (flags - 1)) == 0 && (flags & ss.algorithms) == flags);
}

bool sync_send2(Session& ss, const std::string& path) {
  unsigned char setup[12];
  if (!ss.r.read(reinterpret_cast<char*>(setup), sizeof setup)) return false;
  SendTarget t;
  t.path = path;
  t.mode = get_le32(setup + 4);
  t.flags = get_le32(setup + 8);
  log_event({{"kind", "sync"}, {"sync", "SND2"}, {"path", t.path}, {"mode", t.mode},
             {"compression", algorithm_name(t.flags)}, {"flags", t.flags}});
  if (std::memcmp(setup, "SND2", 4) != 0) return send_failed(ss, t, "invalid SND2 setup", -1);
  if (!flags_taken(ss, t.flags)) return send_failed(ss, t, "unsupported compression flags", -1);
  if (S_ISLNK(t.mode) && t.flags) return send_failed(ss, t, "compressed symlink", -1);
  return send_file(ss, t);
}

bool send_file(Session& ss, SendTarget& t) {
  const Refusal ref = find_refusal(ss.cfg, t.path, "SEND");
  if (ref.found && ref.after_bytes < 0) return send_failed(ss, t, ref.text, -1);

  if (S_ISLNK(t.mode)) {
    sandbox::make_parent(t.path);
    return send_link(ss, t);
  }
  // The parents are made when the open says they are missing, as a device
  // does: a tree's files mostly share one folder. A symlink in the way is
  // replaced, not written through.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = sandbox::open(t.path, flags, t.mode & 07777);
  if (fd < 0 && errno == ENOENT && sandbox::make_parent(t.path))
    fd = sandbox::open(t.path, flags, t.mode & 07777);
  if (fd < 0 && errno == ELOOP && sandbox::unlink(t.path) == 0)
    fd = sandbox::open(t.path, flags, t.mode & 07777);
  if (fd < 0) return send_failed(ss, t, errno_text("couldn't create file"), -1);
  ::fchmod(fd, t.mode & 07777);

  SparseFile out(fd);
  char* buf = ss.buf.data();
  size_t used = 0;
  // SND2 with compression: the DATA pieces are decoded into `plain`.
  Decompressor* dec = decompressor_for(ss, t.flags);
  std::string plain;  // (the compressed pieces are read into buf, unused then)
  for (;;) {
    unsigned char h[8];
    if (!ss.r.read(reinterpret_cast<char*>(h), 8)) break;
    const uint32_t len = get_le32(h + 4);
    if (std::memcmp(h, "DONE", 4) == 0) {
      if (dec && !dec->ended()) {
        const std::string text = std::string("truncated ") + algorithm_name(t.flags) + " stream";
        ::close(fd);
        sandbox::unlink(t.path);
        log_event({{"kind", "sync"}, {"sync", "DONE"}, {"path", t.path}, {"result", "FAIL"}, {"text", text}});
        send_fail(ss.w, text);
        return false;
      }
      if (dec && !plain.empty() && !out.write(plain.data(), plain.size()))
        return send_failed(ss, t, errno_text("write failed"), fd);
      if (used && !out.write(buf, used)) return send_failed(ss, t, errno_text("write failed"), fd);
      if (!out.finish()) return send_failed(ss, t, errno_text("write failed"), fd);
      timespec ts[2] = {{time_t(len), 0}, {time_t(len), 0}};
      ::futimens(fd, ts);
      if (::close(fd) != 0) {
        std::string text = errno_text("close failed");
        sandbox::unlink(t.path);
        send_fail(ss.w, text);
        return false;
      }
      return finish_send(ss, t, len);
    }
    if (std::memcmp(h, "DATA", 4) != 0) {
      send_fail(ss.w, "invalid data message");
      break;
    }
    if (len > kSyncDataMax) {
      send_fail(ss.w, "oversize data message");
      break;
    }
    t.wire_bytes += len;
    ++t.pieces;
    if (dec) {
      if (!ss.r.read(buf, len)) break;
      const size_t before = plain.size();
      if (!dec->add(buf, len, &plain))
        return send_failed(ss, t, std::string("decompress failed: corrupt ") + algorithm_name(t.flags) + " data", fd);
      t.total += int64_t(plain.size() - before);
      if (ref.found && t.total > ref.after_bytes) return send_failed(ss, t, ref.text, fd);
      if (plain.size() >= kFileBuf) {
        if (!out.write(plain.data(), plain.size())) return send_failed(ss, t, errno_text("write failed"), fd);
        plain.clear();
      }
      continue;
    }
    if (!ss.r.read(buf + used, len)) break;
    t.total += len;
    used += len;
    if (ref.found && t.total > ref.after_bytes) return send_failed(ss, t, ref.text, fd);
    if (used >= kFileBuf) {
      if (!out.write(buf, used)) return send_failed(ss, t, errno_text("write failed"), fd);
      used = 0;
    }
  }
  ::close(fd);
  sandbox::unlink(t.path);
  return false;
}

// ------------------------------------------------------------ RECV

bool recv_failed(Session& ss, const std::string& path, const std::string& text, int64_t bytes) {
  log_event({{"kind", "sync"}, {"sync", "RECV"}, {"path", path}, {"result", "FAIL"},
             {"text", text}, {"bytes", bytes}});
  send_fail(ss.w, text);
  return false;
}

bool sync_recv(Session& ss, const std::string& path) {
  if (find_hostile_stream(ss.cfg, path).endless_data) return send_endless_data(ss.w, 0);
  const Refusal ref = find_refusal(ss.cfg, path, "RECV");
  if (ref.found && ref.after_bytes < 0) return recv_failed(ss, path, ref.text, 0);
  const int fd = sandbox::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return recv_failed(ss, path, errno_text("open failed"), 0);
  char* buf = ss.buf.data();
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, kSyncDataMax);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = errno_text("read failed");
      ::close(fd);
      return recv_failed(ss, path, text, total);
    }
    if (n == 0) break;
    if (ref.found && total + n > ref.after_bytes) {
      n = ssize_t(ref.after_bytes - total);
      if (n > 0 && (!ss.w.put_id("DATA", uint32_t(n)) || !ss.w.put(buf, size_t(n)))) break;
      ::close(fd);
      return recv_failed(ss, path, ref.text, total + n);
    }
    total += n;
    if (!ss.w.put_id("DATA", uint32_t(n)) || !ss.w.put(buf, size_t(n))) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  log_event({{"kind", "sync"}, {"sync", "RECV"}, {"path", path}, {"result", "OKAY"},
             {"bytes", total}});
  return ss.w.put_id("DONE", 0);
}

// RCV2: the file as one compressed stream, cut into DATA pieces of at most
// 64 KiB. A hostile config's "corrupt_compressed" path gets the first half
// of its stream, a piece of 0xFF bytes that no decoder takes, and DONE.
// RCV2's setup record: false (after a FAIL) unless it is one and its flags
// are taken.
bool read_recv2_setup(Session& ss, const std::string& path, uint32_t* flags) {
  unsigned char setup[8];
  if (!ss.r.read(reinterpret_cast<char*>(setup), sizeof setup)) return false;
  *flags = get_le32(setup + 4);
  if (std::memcmp(setup, "RCV2", 4) != 0) return recv_failed(ss, path, "invalid RCV2 setup", 0);
  if (!flags_taken(ss, *flags)) return recv_failed(ss, path, "unsupported compression flags", 0);
  return true;
}

bool sync_recv2(Session& ss, const std::string& path, uint32_t flags) {
  if (find_hostile_stream(ss.cfg, path).endless_data) return send_endless_data(ss.w, flags);
  const bool corrupt = find_hostile_stream(ss.cfg, path).corrupt_compressed && flags;
  const Refusal ref = find_refusal(ss.cfg, path, "RECV");
  if (ref.found && ref.after_bytes < 0) return recv_failed(ss, path, ref.text, 0);
  const int fd = sandbox::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return recv_failed(ss, path, errno_text("open failed"), 0);
  // The size as it is now: a file that changes while it is read fails to
  // compress at its end, as the stream would not hold what it said.
  struct stat st;
  const bool sized = ::fstat(fd, &st) == 0 && !(ref.found && ref.after_bytes >= 0);
  Compressor* comp = compressor_for(ss, flags, sized ? int64_t(st.st_size) : -1);
  std::unique_ptr<Compressor> stored_blocks;
  char* buf = ss.buf.data();
  std::string z;  // compressed bytes not sent yet
  int64_t total = 0, wire = 0;
  auto put_pieces = [&]() {
    size_t at = 0;
    while (at < z.size()) {
      const size_t k = std::min(kSyncDataMax, z.size() - at);
      if (!ss.w.put_id("DATA", uint32_t(k)) || !ss.w.put(z.data() + at, k)) return false;
      at += k;
      wire += int64_t(k);
    }
    z.erase(0, at);
    return true;
  };
  bool ok = true, stored = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, kFileBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = errno_text("read failed");
      ::close(fd);
      return recv_failed(ss, path, text, total);
    }
    if (n == 0) break;
    // A file larger than the sample whose first bytes do not shrink goes
    // in stored blocks: random data, media and archives cost a copy, not
    // a compression, as with a plain RECV.
    if (total == 0 && comp && sized && st.st_size > int64_t(kSample) &&
        !worth_compressing(flags, buf, std::min(size_t(n), kSample)))
      stored_blocks = Compressor::make_stored(flags), comp = stored_blocks.get(), stored = true;
    // A refusal after some bytes: what was read up to it goes out (not a
    // whole stream), then the FAIL.
    const bool cut = ref.found && total + n > ref.after_bytes;
    if (cut) n = ssize_t(ref.after_bytes - total);
    total += n;
    if (!comp) {
      z.append(buf, size_t(n));
    } else if (!comp->add(buf, size_t(n), &z)) {
      ::close(fd);
      return recv_failed(ss, path, "compress failed", total);
    }
    if (cut) {
      ::close(fd);
      if (!put_pieces()) return false;
      return recv_failed(ss, path, ref.text, total);
    }
    // What each read compressed to leaves at once, in pieces as small as it
    // is; past the first read it is flushed too, so that data that shrinks
    // a thousandfold (zeros) still comes steadily. A small file's stream
    // stays in the buffer with the files after it: the packets through the
    // server are what a folder of small files waits for. Stored blocks fill
    // the packets by themselves: a flush after each read would add a packet
    // of a few bytes per read, and each packet waits for the server's OKAY.
    if (!corrupt && !(ok = put_pieces() && (total <= int64_t(kFileBuf) || stored || ss.w.flush()))) break;
  }
  ::close(fd);
  if (!ok) return false;
  if (comp && !comp->finish(&z)) return recv_failed(ss, path, "compress failed", total);
  if (corrupt) {
    z.resize(z.size() / 2);
    z.append(64, '\xff');
    log_event({{"kind", "hostile"}, {"stream", "RCV2"}, {"path", path}});
  }
  if (!put_pieces()) return false;
  log_event({{"kind", "sync"}, {"sync", "RCV2"}, {"path", path}, {"result", "OKAY"}, {"bytes", total},
             {"compression", algorithm_name(flags)}, {"wire_bytes", wire}, {"stored", stored}});
  return ss.w.put_id("DONE", 0);
}

// ------------------------------------------------------------ STAT, LIST

// lstat/stat of a device path, failing as the config's STAT refusal says.
// Returns 0 or the errno.
int stat_path(Session& ss, const std::string& path, bool follow, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  const Refusal ref = find_refusal(ss.cfg, path, "STAT");
  if (ref.found) return ref.error;
  if (sandbox::stat(path, st, follow) == 0) return 0;
  const int e = errno;
  std::memset(st, 0, sizeof *st);
  return e;
}

// The 68 bytes after a v2 record's id: error and the stat fields.
bool put_stat_v2(StreamWriter& w, int error, const struct stat& st) {
  return w.put_u32(uint32_t(error)) && w.put_u64(st.st_dev) && w.put_u64(st.st_ino) &&
         w.put_u32(st.st_mode) && w.put_u32(uint32_t(st.st_nlink)) && w.put_u32(st.st_uid) &&
         w.put_u32(st.st_gid) && w.put_u64(uint64_t(st.st_size)) &&
         w.put_u64(uint64_t(st.st_atime)) && w.put_u64(uint64_t(st.st_mtime)) &&
         w.put_u64(uint64_t(st.st_ctime));
}

bool sync_stat_v1(Session& ss, const std::string& path) {
  struct stat st;
  const int e = stat_path(ss, path, false, &st);
  log_event({{"kind", "sync"}, {"sync", "STAT"}, {"path", path}, {"exists", e == 0}});
  return ss.w.put_id("STAT", st.st_mode) && ss.w.put_u32(uint32_t(st.st_size)) &&
         ss.w.put_u32(uint32_t(st.st_mtime));
}

bool sync_stat_v2(Session& ss, const char* id, const std::string& path, bool follow) {
  struct stat st;
  const int e = stat_path(ss, path, follow, &st);
  log_event({{"kind", "sync"}, {"sync", id}, {"path", path}, {"exists", e == 0}, {"error", e}});
  return ss.w.put(id, 4) && put_stat_v2(ss.w, e, st);
}

// One DENT (v1) or DNT2 (v2) record. v1 leaves out entries that cannot be
// stat'ed; v2 sends them with their error, as a device does.
bool put_entry(Session& ss, bool v2, const std::string& dir, const char* name, bool* sent) {
  struct stat st;
  const std::string full = dir == "/" ? "/" + std::string(name) : dir + "/" + name;
  const int e = stat_path(ss, full, false, &st);
  const size_t nlen = std::strlen(name);
  *sent = v2 || e == 0;
  if (!*sent) return true;
  bool ok = v2 ? ss.w.put("DNT2", 4) && put_stat_v2(ss.w, e, st)
               : ss.w.put_id("DENT", st.st_mode) && ss.w.put_u32(uint32_t(st.st_size)) &&
                     ss.w.put_u32(uint32_t(st.st_mtime));
  return ok && ss.w.put_u32(uint32_t(nlen)) && ss.w.put(name, nlen);
}

bool sync_list(Session& ss, const std::string& path, bool v2) {
  if (find_hostile_stream(ss.cfg, path).endless_listing) return send_endless_listing(ss.w, v2);
  int count = 0;
  const Refusal ref = find_refusal(ss.cfg, path, "LIST");
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A folder that cannot be opened lists as nothing at all, not even "."
  // and "..", which is how a client can tell it from an empty one.
  DIR* d = ref.found ? nullptr : sandbox::opendir(path);
  if (d) {
    while (dirent* e = ::readdir(d)) {
      bool sent = false;
      if (!put_entry(ss, v2, dir, e->d_name, &sent)) {
        ::closedir(d);
        return false;
      }
      count += sent;
    }
    ::closedir(d);
  }
  log_event({{"kind", "sync"}, {"sync", v2 ? "LIS2" : "LIST"}, {"path", path}, {"entries", count},
             {"opened", d != nullptr}});
  if (!ss.w.put_id("DONE", 0)) return false;
  static const char zeros[68] = {};
  return v2 ? ss.w.put(zeros, 68) : ss.w.put(zeros, 12);
}

bool unknown_request(Session& ss, const unsigned char* h) {
  char text[32];
  std::snprintf(text, sizeof text, "unknown command %08x", unsigned(get_le32(h)));
  log_event({{"kind", "sync"}, {"sync", std::string(reinterpret_cast<const char*>(h), 4)},
             {"error", "unknown request"}});
  send_fail(ss.w, text);
  return false;
}

bool dispatch(Session& ss, const unsigned char* h, const std::string& arg) {
  const std::string id(reinterpret_cast<const char*>(h), 4);
  bool served = false;
  if (serve_hostile_names(ss.cfg, id, arg, ss.stat_v2, ss.ls_v2, ss.w, &served)) return served;
  if (id == "SEND") return sync_send(ss, arg);
  if (id == "RECV") return sync_recv(ss, arg);
  if (id == "STAT") return sync_stat_v1(ss, arg);
  if (id == "LIST") return sync_list(ss, arg, false);
  if (id == "STA2" && ss.stat_v2) return sync_stat_v2(ss, "STA2", arg, true);
  if (id == "LST2" && ss.stat_v2) return sync_stat_v2(ss, "LST2", arg, false);
  if (id == "LIS2" && ss.ls_v2) return sync_list(ss, arg, true);
  if (id == "SND2" && ss.send_recv_v2) return sync_send2(ss, arg);
  if (id == "RCV2" && ss.send_recv_v2) {
    // Without compression RCV2 is RECV, hostile folders included.
    uint32_t flags = 0;
    if (!read_recv2_setup(ss, arg, &flags)) return false;
    if (serve_hostile_names(ss.cfg, "RECV", arg, ss.stat_v2, ss.ls_v2, ss.w, &served, flags)) return served;
    return flags ? sync_recv2(ss, arg, flags) : sync_recv(ss, arg);
  }
  return unknown_request(ss, h);
}

}  // namespace

void run_sync(std::shared_ptr<Stream> s) {
  Session ss(*s);
  std::string arg;
  for (;;) {
    unsigned char h[8];
    if (!ss.r.read(reinterpret_cast<char*>(h), 8)) break;
    const uint32_t len = get_le32(h + 4);
    if (std::memcmp(h, "QUIT", 4) == 0) {
      log_event({{"kind", "sync"}, {"sync", "QUIT"}});
      break;
    }
    if (len > kSyncPathMax) {
      send_fail(ss.w, "path too long");
      break;
    }
    arg.resize(len);
    if (len && !ss.r.read(arg.data(), len)) break;
    if (!dispatch(ss, h, arg)) break;
  }
  ss.w.flush();
}

}  // namespace emu
