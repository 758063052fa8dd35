// Asynchronous shells of the FEC plane on the runtime: `fec_send_pump` sends
// one file's chunks as datagram batches and answers repair requests;
// `fec_receive` rebuilds the chunks from datagrams, has them verified and
// written, acknowledges them and asks for repair.
//
// Both drive the pure cores of fec_sender.hpp and fec_receiver.hpp. What
// belongs to other layers (the QUIC connection's datagrams, the control
// stream's frames, the pacer, the partial file and resume state) comes in
// through the small interfaces below.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <zorva/agent/fec.hpp>
#include <zorva/agent/fec_receiver.hpp>
#include <zorva/agent/fec_sender.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::agent {

struct FecControlFrame {
  std::uint8_t kind = 0;
  std::string body;
};

// The sending side's I/O. All calls come from tasks of the pump, possibly
// several at once (one per worker plus the pump itself).
class FecSendIo {
 public:
  virtual ~FecSendIo() = default;
  // Sends the datagrams of a batch in order (paced, every drop_every-th left
  // out when drop_every > 0). Fails with "fec send: {cause}". Must end
  // promptly when its task is cancelled: the pump waits for its workers.
  virtual rt::Awaitable<Status> send_batch(std::uint64_t chunk_index, const FecPacketBatch& batch,
                                           std::uint64_t drop_every) = 0;
  // Sends a repair batch that the receiver asked for, whole; by default as
  // a first batch. A chunk stalls until it arrives: an implementation may
  // let it pass the first batches that wait to go.
  virtual rt::Awaitable<Status> send_repair(std::uint64_t chunk_index, const FecPacketBatch& batch) {
    return send_batch(chunk_index, batch, 0);
  }
  // The next frame of the file's control stream; an error means it closed.
  // Called by one reader task only, and not again after the receiver's Done
  // or ProtoError (what follows is the session's); must end promptly when
  // that task is cancelled (the pump cancels it on return).
  virtual rt::Awaitable<Result<FecControlFrame>> read_frame() = 0;
  // The first batch of a chunk of `length` bytes was sent (progress counters).
  virtual void on_chunk_sent(std::uint64_t index, std::uint64_t length) = 0;
};

struct FecSendPumpArgs {
  std::shared_ptr<const FecChunkSource> source;
  // Indices the receiver lacks, ascending.
  std::deque<std::uint64_t> queue;
  // Encode workers: min(4, streams per connection), at least 1.
  unsigned workers = 1;
  // Repair overhead in percent (fec_overhead_percent; each chunk's R follows
  // its own length); and ZORVA_TEST_FEC_DROP_EVERY.
  std::uint32_t overhead_pct = FEC_DEFAULT_OVERHEAD_PCT;
  std::uint64_t drop_every = 0;
  // Called once, when every chunk is acknowledged and the receiver's Done
  // has not come yet: the receiver now checks and commits the file, and the
  // next file's hello need not wait for that.
  std::function<rt::Awaitable<void>()> on_all_acknowledged;
};

// Sends one file over the FEC plane. Success once the receiver's Done says ok;
// otherwise the error text of fec_texts ("__zorva_paused__" for a pause). No
// worker touches `io` after the pump has returned.
rt::Awaitable<Status> fec_send_pump(FecSendIo& io, FecSendPumpArgs args);

// The receiving side's I/O.
class FecReceiveIo {
 public:
  virtual ~FecReceiveIo() = default;
  // The next datagram of the connection; an error (its text is the
  // connection's error) means the datagram plane is gone. One reader task;
  // must end promptly when that task is cancelled.
  virtual rt::Awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() = 0;
  // Writes one control frame whole under the stream writer's lock; failures
  // are ignored by the caller.
  virtual rt::Awaitable<Status> send_frame(std::uint8_t kind, std::string body) = 0;
  // The dwBps field for the next Ack, when a rate report is due.
  virtual std::optional<std::int64_t> take_rate_report() { return std::nullopt; }
};

// Blocking side of a rebuilt chunk, run on the blocking pool.
class FecChunkWriter {
 public:
  virtual ~FecChunkWriter() = default;
  // Claims the chunk for this path; false when another path holds or wrote it.
  virtual bool try_claim(std::uint64_t index) = 0;
  virtual void release(std::uint64_t index) = 0;
  // Verifies the chunk (fec_verify_chunk, when expected chain values are
  // known), writes it, stores its chain value, marks it done and adds it to the
  // progress record; a failure is (code, message), e.g. "hash_mismatch",
  // "chunk {index} hash mismatch" or "io_error", "write chunk {index}: {error}".
  virtual std::optional<FecFailure> write_chunk(std::uint64_t index, std::span<const std::uint8_t> data) = 0;
};

struct FecReceiveResult {
  bool paused = false;
  std::optional<FecFailure> failure;
};

// Receives one file over the FEC plane until every chunk is done, `pause`
// receives a value or closes, or a failure. `state` must reflect the writer's
// marks.
rt::Awaitable<FecReceiveResult> fec_receive(FecReceiveIo& io, FecChunkWriter& writer, const FecChunkState& state,
                                            FecReceiverConfig config, rt::Channel<bool>& pause);

}  // namespace zorva::agent
