// The compressed sync (sendrecv_v2) inside the sync engine: which algorithm
// a transfer takes, the RCV2 reply decoded, a file sent as SND2. The codecs
// are wire/compression.h, the request layouts wire/sync_v2.h; sync.cpp and
// sync_transfer.cpp call these where they would write RECV or SEND.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sync/sync_io.h"
#include "wire/compression.h"

namespace ddms {
namespace api {

// The algorithms (wire::Codec flags) a device offers through its features
// (sendrecv_v2 and sendrecv_v2_ALGORITHM, in any order) that this build has.
uint32_t deviceCodecs(const std::vector<std::string>& features);

// The algorithm of a transfer for the options' DDMS_COMPRESSION_* choice on
// a session: Any, the first of wire::kCodecPreference that it has; a named
// one if it has it; else None (plain RECV and SEND). DDMS_E_NOT_SUPPORTED
// for an algorithm this build lacks, DDMS_E_INVALID_ARG for a value that
// names none.
Status pickCodec(const SyncSession& session, int32_t choice, wire::Codec* out);

// A pull's request: RECV, or RCV2 with the algorithm.
std::string pullRequest(std::string_view remote, wire::Codec codec);

// A pull's reply (readRecvReply's), with the DATA pieces decoded when the
// algorithm is not None: `data` gets the file's bytes. A stream that is not
// of the algorithm, or ends before DONE does, is DDMS_E_PROTOCOL.
Status readPullReply(SyncSession::Impl& in, wire::Codec codec, const std::function<Status(const char*, size_t)>& data);
// The same from any source, with the caller's decoder of `codec` (made new
// or restarted): what the fuzz target feeds from memory.
Status readPullReply(ByteSource& in, wire::Decoder& decoder, wire::Codec codec,
                     const std::function<Status(const char*, size_t)>& data);

// Queues one file's request, DATA records and DONE: SND2 with the
// algorithm when it is not None and the file's first bytes shrink under it,
// else SEND (as sendFileData, whose contract it keeps for `sent`,
// `aborted` and the largest piece of a plain file).
Status sendFile(SyncSession::Impl& io, Source& source, std::string_view remote, uint32_t mode, uint32_t mtime,
                wire::Codec codec, Meter& meter, uint64_t* sent, bool* aborted, size_t maxPiece = kSyncDataMax);

}  // namespace api
}  // namespace ddms
