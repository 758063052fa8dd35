// The sending side of the FEC plane as a pure core: which chunk may be sent
// next (a window of FEC_WINDOW_CHUNKS chunks ahead of the receiver's
// acknowledgements), where each chunk's repair offsets stand, and what every
// control frame from the receiver means.
//
// The shell runs the encode and repair jobs (fec.hpp) on the blocking pool and
// sends their datagrams; it guards the core with one lock when several workers
// share it. The core reads no clock and does no I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zorva/agent/fec.hpp>
#include <zorva/core/result.hpp>

namespace zorva::agent {

// Sends whole datagrams; implemented over the QUIC connection's unreliable
// datagrams (waits for buffer space) or an in-memory link in tests.
class FecDatagramLink {
 public:
  virtual ~FecDatagramLink() = default;
  virtual Status send_datagram(std::span<const std::uint8_t> datagram) = 0;
};

// Builds the datagrams of a batch (thinned by drop_every, see
// fec_batch_datagrams) and sends them in order. Fails with "fec send: {cause}".
Status fec_send_batch(FecDatagramLink& link, const FecNonce& nonce, std::uint64_t chunk_index,
                      const FecPacketBatch& batch, std::uint64_t drop_every);

struct FecRepairRequest {
  std::int64_t index = 0;
  std::uint32_t start = 0;  // first repair offset
  std::uint32_t count = 0;  // symbols asked for, 1..4096
  friend bool operator==(const FecRepairRequest&, const FecRepairRequest&) = default;
};

// What one control frame asks of the shell.
struct FecSenderStep {
  // Repair batches to prepare and send, in order, before anything else.
  std::vector<FecRepairRequest> repairs;
  // Set when the file ends: success (receiver's Done with ok) or the error text.
  std::optional<Status> finished;
};

class FecSenderCore {
 public:
  // `queue`: the chunk indices still to send, ascending. `overhead_pct`: the
  // share of repair symbols each chunk's first batch carries (its R follows
  // the chunk's own length, see repair_count).
  FecSenderCore(FecGeometry geometry, std::uint32_t overhead_pct, std::deque<std::uint64_t> queue);

  // R of chunk `index`: fec_repair_count of its length, so that a small file
  // or a short last chunk carries repair for its own few symbols, not for a
  // whole chunk's.
  std::uint32_t repair_count(std::uint64_t index) const;
  std::uint32_t window_permits() const { return permits_; }
  bool queue_empty() const { return queue_.empty(); }

  // Takes a window permit and the next queued chunk; nullopt when no permit is
  // free or nothing is queued. The permit stays taken until an Ack.
  std::optional<std::uint64_t> poll_chunk();

  // The first batch of `index` is about to be sent: its later repairs start at
  // its R.
  void on_first_batch(std::uint64_t index);

  // One control frame of the file's control stream.
  FecSenderStep handle_frame(std::uint8_t kind, std::string_view body);

  // The next repair offset of a chunk (its R for a chunk not seen yet).
  std::uint32_t next_repair_offset(std::uint64_t index) const;
  // Whether an Ack for the chunk has come.
  bool acknowledged(std::uint64_t index) const { return acked_.count(index) != 0; }
  // Whether every chunk queued at the start has been acknowledged.
  bool all_acknowledged() const;

 private:
  FecGeometry geometry_;
  std::uint32_t overhead_pct_;
  std::deque<std::uint64_t> queue_;
  std::unordered_set<std::uint64_t> unacked_;  // chunks queued at the start, not yet acknowledged
  std::uint32_t permits_ = FEC_WINDOW_CHUNKS;
  std::unordered_map<std::uint64_t, std::uint32_t> offsets_;
  std::unordered_set<std::uint64_t> acked_;  // chunks the receiver acknowledged
};

// Text of a receiver's ProtoError body that is not a pause: "peer error: {code}
// {message}" with the code cut to 64 and the message to 256 characters and both
// cleaned of control and formatting characters, or "peer error" when the body
// does not parse.
std::string fec_peer_error_text(std::string_view body);
// `Error::code` of the failure that ProtoError makes: the peer's own
// failure (the session's kPeerSaid).
inline constexpr int kFecPeerSaid = -9;
// `Error::code` of the failure that a ProtoError of fec_texts::kStalledCode
// makes: the path lost the datagrams (the session's kDatagramsStalled).
inline constexpr int kFecStalled = -13;

}  // namespace zorva::agent
