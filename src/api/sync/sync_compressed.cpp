// The compressed sync inside the engine. A pushed file is one stream: its
// first bytes are tried first (a sample of kSample), and a file they do not
// shrink goes as plain SEND, so that media, archives and random data cost
// no more than without compression. A pull cannot choose per file (the
// device compresses), but a fast level costs little on data that does not
// shrink.
#include "api/sync/sync_compressed.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ddms/c/codes.h"
#include "wire/sync_v2.h"

namespace ddms {
namespace api {

namespace {

using wire::Codec;

constexpr size_t kSample = 128 * 1024;
constexpr size_t kReadStep = 256 * 1024;

// The first bytes of a source, read already, then the rest of it.
class Replayed : public Source {
 public:
  Replayed(Source& s, std::string head) : s_(s), head_(std::move(head)) {}
  Status read(char* buffer, size_t capacity, size_t* got) override {
    if (at_ < head_.size()) {
      *got = std::min(capacity, head_.size() - at_);
      std::memcpy(buffer, head_.data() + at_, *got);
      at_ += *got;
      return Status::success();
    }
    return s_.read(buffer, capacity, got);
  }
  int64_t expected() const override { return s_.expected(); }

 private:
  Source& s_;
  std::string head_;
  size_t at_ = 0;
};

// Reads up to `want` bytes (fewer only at the source's end).
Status readUpTo(Source& s, size_t want, std::string* out) {
  out->resize(want);
  size_t have = 0;
  while (have < want) {
    size_t got = 0;
    Status st = s.read(&(*out)[have], want - have, &got);
    if (!st.ok()) return st;
    if (got == 0) break;
    have += got;
  }
  out->resize(have);
  return Status::success();
}

// Queues DATA records of at most kSyncDataMax bytes from the front of
// *z: all of it with `all`, else only whole records.
Status queuePieces(SyncSession::Impl& io, std::string* z, bool all, std::vector<unsigned char>* record) {
  size_t at = 0;
  while (z->size() - at >= kSyncDataMax || (all && at < z->size())) {
    const size_t k = std::min(kSyncDataMax, z->size() - at);
    buildDataHeader(record->data(), static_cast<uint32_t>(k));
    std::memcpy(record->data() + kSyncHeaderSize, z->data() + at, k);
    Status st = io.queue(record->data(), kSyncHeaderSize + k);
    if (!st.ok()) return st;
    at += k;
  }
  z->erase(0, at);
  return Status::success();
}

// The session's encoder, started for a stream of `size` bytes: the last
// file's, restarted, where the library allows. Null when none can be made.
wire::Encoder* encoderFor(SyncSession::Impl& io, Codec codec, int64_t size) {
  if (io.encoder && io.encoderCodec == codec && io.encoder->restart(size)) return io.encoder.get();
  io.encoder = wire::Encoder::create(codec, size);
  io.encoderCodec = codec;
  return io.encoder.get();
}

wire::Decoder* decoderFor(SyncSession::Impl& io, Codec codec) {
  if (io.decoder && io.decoderCodec == codec && io.decoder->restart()) return io.decoder.get();
  io.decoder = wire::Decoder::create(codec);
  io.decoderCodec = codec;
  return io.decoder.get();
}

Codec codecOf(int32_t choice) {
  switch (choice) {
    case DDMS_COMPRESSION_BROTLI: return Codec::Brotli;
    case DDMS_COMPRESSION_LZ4: return Codec::Lz4;
    case DDMS_COMPRESSION_ZSTD: return Codec::Zstd;
    default: return Codec::None;
  }
}

// The stream of a file judged worth compressing, after its SND2 request.
Status sendStream(SyncSession::Impl& io, Source& src, uint32_t mtime, Codec codec, Meter& meter, uint64_t* sent,
                  bool* aborted) {
  wire::Encoder* encoder = encoderFor(io, codec, src.expected());
  const int64_t expected = src.expected();
  std::vector<unsigned char> record(kSyncHeaderSize + kSyncDataMax);
  std::string chunk, z;
  uint64_t done = 0;
  Status failure;
  if (!encoder) failure = Status::fail(DDMS_E_OUT_OF_MEMORY, std::string("cannot start ") + wire::codecName(codec));
  while (failure.ok()) {
    size_t want = kReadStep;
    if (expected >= 0) want = static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(expected) - done));
    if (want == 0) break;
    failure = readUpTo(src, want, &chunk);
    if (!failure.ok()) break;
    if (chunk.empty()) {
      if (expected >= 0)
        failure = shrankStatus(done, expected);
      break;
    }
    if (!encoder->compress(chunk.data(), chunk.size(), &z)) {
      failure = Status::fail(DDMS_E_OUT_OF_MEMORY, std::string(wire::codecName(codec)) + " failed");
      break;
    }
    done += chunk.size();
    Status st = queuePieces(io, &z, false, &record);
    if (!st.ok()) return st;
    // A cancel shows at the next send, and data that compresses well may
    // leave many reads of the file without one: asked here each step too.
    if (!meter.tick(chunk.size()) || io.conn.cancelled()) failure = cancelledStatus();
  }
  *sent = done;
  if (failure.ok() && !encoder->finish(&z))
    failure = Status::fail(DDMS_E_OUT_OF_MEMORY, std::string(wire::codecName(codec)) + " failed");
  if (!failure.ok()) {
    *aborted = queueAbort(io);
    return failure;
  }
  Status st = queuePieces(io, &z, true, &record);
  if (!st.ok()) return st;
  unsigned char tail[kSyncHeaderSize];
  buildDoneRecord(tail, mtime);
  return io.queue(tail, sizeof tail);
}

}  // namespace

uint32_t deviceCodecs(const std::vector<std::string>& features) {
  auto has = [&](const char* f) { return std::find(features.begin(), features.end(), f) != features.end(); };
  if (!has("sendrecv_v2")) return 0;
  uint32_t out = 0;
  for (Codec c : wire::kCodecPreference)
    if (has(wire::codecFeature(c))) out |= static_cast<uint32_t>(c);
  return out & wire::builtInCodecs();
}

Status pickCodec(const SyncSession& session, int32_t choice, Codec* out) {
  *out = Codec::None;
  if (choice == DDMS_COMPRESSION_NONE) return Status::success();
  if (choice == DDMS_COMPRESSION_ANY) {
    for (Codec c : wire::kCodecPreference)
      if (session.codecs() & static_cast<uint32_t>(c)) {
        *out = c;
        break;
      }
    return Status::success();
  }
  const Codec c = codecOf(choice);
  if (c == Codec::None) return Status::fail(DDMS_E_INVALID_ARG, "compression " + std::to_string(choice) + " names no algorithm");
  if (!(wire::builtInCodecs() & static_cast<uint32_t>(c)))
    return Status::fail(DDMS_E_NOT_SUPPORTED, std::string("this ddms was built without ") + wire::codecName(c));
  if (session.codecs() & static_cast<uint32_t>(c)) *out = c;
  return Status::success();
}

std::string pullRequest(std::string_view remote, Codec codec) {
  return codec == Codec::None ? syncRequest("RECV", remote) : wire::syncRecv2Request(remote, codec);
}

Status readPullReply(SyncSession::Impl& in, Codec codec, const std::function<Status(const char*, size_t)>& data) {
  if (codec == Codec::None) return readRecvReply(in, data);
  wire::Decoder* decoder = decoderFor(in, codec);
  if (!decoder) return Status::fail(DDMS_E_OUT_OF_MEMORY, std::string("cannot start ") + wire::codecName(codec));
  return readPullReply(in, *decoder, codec, data);
}

Status readPullReply(ByteSource& in, wire::Decoder& decoderRef, Codec codec,
                     const std::function<Status(const char*, size_t)>& data) {
  wire::Decoder* decoder = &decoderRef;
  Status taken;
  bool any = false;
  Status st = readRecvReply(in, [&](const char* p, size_t n) {
    any = true;
    switch (decoder->feed(p, n, [&](const char* q, size_t m) {
      taken = data(q, m);
      return taken.ok();
    })) {
      case wire::Decoder::Result::Ok: return Status::success();
      case wire::Decoder::Result::Stopped: return taken;
      case wire::Decoder::Result::Corrupt: break;
    }
    return Status::fail(DDMS_E_PROTOCOL, "the device sent " + decoder->error());
  });
  if (st.ok() && any && !decoder->complete())
    return Status::fail(DDMS_E_PROTOCOL, std::string("the device's ") + wire::codecName(codec) +
                                             " stream ended before its end (corrupt compressed data)");
  return st;
}

Status sendFile(SyncSession::Impl& io, Source& source, std::string_view remote, uint32_t mode, uint32_t mtime,
                Codec codec, Meter& meter, uint64_t* sent, bool* aborted, size_t maxPiece) {
  *sent = 0;
  *aborted = false;
  if (codec == Codec::None) {
    Status st = io.queue(syncSendRequest(remote, mode));
    return st.ok() ? sendFileData(io, source, mtime, meter, sent, aborted, maxPiece) : st;
  }
  std::string head;
  const int64_t expected = source.expected();
  const size_t sample = expected >= 0 ? static_cast<size_t>(std::min<int64_t>(expected, kSample)) : kSample;
  Status failure = readUpTo(source, sample, &head);
  std::string stream;
  wire::Encoder* sampler = failure.ok() && !head.empty() ? encoderFor(io, codec, int64_t(head.size())) : nullptr;
  const bool compress = sampler && wire::worthCompressing(*sampler, head.data(), head.size(), 0.9, &stream);
  if (compress && expected >= 0 && head.size() == static_cast<uint64_t>(expected)) {
    // The sample is the whole file: its stream is the file's (a folder of
    // small files compresses each once).
    std::vector<unsigned char> record(kSyncHeaderSize + std::min(kSyncDataMax, stream.size()));
    Status st = io.queue(wire::syncSend2Request(remote, mode, codec));
    if (st.ok()) st = queuePieces(io, &stream, true, &record);
    if (!st.ok()) return st;
    *sent = head.size();
    if (!meter.tick(head.size())) {
      *aborted = queueAbort(io);
      return cancelledStatus();
    }
    unsigned char tail[kSyncHeaderSize];
    buildDoneRecord(tail, mtime);
    return io.queue(tail, sizeof tail);
  }
  Replayed replayed(source, std::move(head));
  if (!compress) {
    Status st = io.queue(syncSendRequest(remote, mode));
    if (!st.ok()) return st;
    if (!failure.ok()) {
      *aborted = queueAbort(io);
      return failure;
    }
    return sendFileData(io, replayed, mtime, meter, sent, aborted, maxPiece);
  }
  Status st = io.queue(wire::syncSend2Request(remote, mode, codec));
  return st.ok() ? sendStream(io, replayed, mtime, codec, meter, sent, aborted) : st;
}

}  // namespace api
}  // namespace ddms
