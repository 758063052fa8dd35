// The receiving side of the FEC plane as a pure core: it takes datagrams and
// ticks with the current time, keeps one RaptorQ decoder per chunk being
// rebuilt (at most FEC_MAX_DECODERS), hands out rebuilt chunks, and builds the
// repair requests of each tick.
//
// The shell reads datagrams, runs a tick when next_tick() is due,
// verifies and writes every rebuilt chunk on the blocking pool and then sends
// the Ack from on_chunk_written(). One task drives a core; it reads no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <zorva/agent/fec.hpp>
#include <zorva/agent/raptorq.hpp>

namespace zorva::agent {

using FecClock = std::chrono::steady_clock;

// The file's receive state as the FEC path sees it (shared with the other
// receive paths of the file).
class FecChunkState {
 public:
  virtual ~FecChunkState() = default;
  virtual bool chunk_is_done(std::uint64_t index) const = 0;
  virtual std::uint64_t done_chunk_count() const = 0;
};

// A receive failure: code ("bad_frame", "io_error", "hash_mismatch",
// "test_interrupt") and message.
struct FecFailure {
  std::string code;
  std::string message;
  // No datagram came within the idle limit: the path, not the file, failed.
  bool stalled = false;
  friend bool operator==(const FecFailure&, const FecFailure&) = default;
};

struct FecReceiverConfig {
  FecGeometry geometry;
  FecNonce nonce{};
  // No datagram for longer than this ends the file.
  FecClock::duration idle_limit = std::chrono::seconds(90);
  // Fail after this many done chunks (ZORVA_TEST_STOP_AFTER_CHUNKS); 0: off.
  std::uint64_t test_stop_after = 0;
  // Period of the slow tick; a request that brought nothing is asked again
  // after as long.
  FecClock::duration tick = FEC_NACK_TICK;
  // A chunk whose datagrams stopped this long ago, while this many datagrams
  // of other chunks came, is asked for at once.
  FecClock::duration quiet = FEC_CHUNK_QUIET;
  std::uint64_t quiet_datagrams = FEC_CHUNK_QUIET_DATAGRAMS;
  // A chunk whose datagrams stopped with the rest of the path's is asked for
  // this long after its last (at most `tick`; see fec_first_ask).
  FecClock::duration first_ask = FEC_NACK_TICK;
  // Datagrams read from the connection but not yet decoded, at most (the
  // reader waits, and the connection holds or drops the rest, while a chunk
  // is written): by default every symbol of the sender's window of chunks.
  std::size_t queued_datagrams = FEC_RECV_QUEUED_DATAGRAMS;
};

struct FecDatagramOutcome {
  enum class Kind { Dropped, Accepted, Rebuilt, Failed };
  Kind kind = Kind::Dropped;
  std::uint64_t index = 0;          // Rebuilt: the chunk
  std::vector<std::uint8_t> data;   // Rebuilt: exactly the chunk's length
  std::optional<FecFailure> failure;
};

struct FecTickOutcome {
  std::optional<std::string> nack_body;  // a FecNack body to send, if any
  std::optional<FecFailure> failure;     // idle limit reached
};

// How long after its last datagram a chunk that stopped with the rest of the
// path is first asked for, from the path's smoothed round trip: a few round
// trips and the sender's time to prepare a repair, at least FEC_FIRST_ASK_MIN
// and at most FEC_NACK_TICK (which it is when the round trip is not known). At
// the end of a file no other chunk's datagrams come, and a short path whose
// last chunks lost a burst would otherwise wait the whole slow tick for them.
FecClock::duration fec_first_ask(std::optional<std::chrono::nanoseconds> round_trip);

class FecReceiverCore {
 public:
  FecReceiverCore(FecReceiverConfig config, const FecChunkState& state, FecClock::time_point now);

  // One datagram as read from the connection; any datagram counts as activity.
  FecDatagramOutcome handle_datagram(std::span<const std::uint8_t> datagram, FecClock::time_point now);

  // When the next tick is due: the slow tick (the first is due at once), or
  // sooner when a chunk's datagrams will have been quiet for long enough.
  FecClock::time_point next_tick() const;
  // Runs the tick: repair requests for chunks whose datagrams went quiet
  // (once per quiet spell; again after a slow tick's period if nothing came);
  // at the slow tick also for chunks whose datagrams never arrived (on a
  // short path as soon as the whole path has been quiet for a first ask's
  // time, once a spell); then the idle check. Slow ticks missed are skipped.
  FecTickOutcome handle_tick(FecClock::time_point now);

  // After a rebuilt chunk was written and marked done: the Ack body to send,
  // or the test stop failure. `high_water` is done_chunk_count().
  std::variant<std::string, FecFailure> on_chunk_written(std::uint64_t index, std::optional<std::int64_t> dw_bps);

  std::size_t decoder_count() const { return table_.size(); }

 private:
  struct Entry {
    RaptorqDecoder decoder;
    std::uint32_t received = 0;
    std::uint32_t k = 0;
    RaptorqOti oti;
    std::vector<std::uint32_t> block_received;  // datagrams per source block
    FecClock::time_point last_at{};             // its latest datagram
    std::uint64_t last_count = 0;               // accepted_ at that datagram
    std::optional<FecClock::time_point> asked;  // asked since that datagram
  };
  // When entry `e` is to be asked for next.
  FecClock::time_point ask_due(const Entry& e) const;
  // The repair symbols to ask for a stalled chunk (see handle_tick).
  static std::uint32_t repair_wanted(const Entry& e);
  // The most datagrams a chunk may take before it counts as a broken sender.
  static std::uint64_t symbol_budget(const Entry& e) { return 2 * std::uint64_t(e.k) + 64; }
  // The slow tick's period (config's tick, or FEC_NACK_TICK when unset).
  FecClock::duration slow_period() const;
  // How long a chunk (or the whole path) stays quiet before it is asked for.
  FecClock::duration first_ask() const;
  // Whether the path's going quiet is still to ask for the chunks that got
  // no datagram (see handle_tick).
  bool quiet_ask_due() const;
  // Asks for the lowest chunks that got no datagram, once seen so at two
  // slow ticks in a row (while `quiet` or a later chunk was rebuilt), or at
  // once when `at_once`.
  void add_missing_chunks(std::vector<FecNackEntry>& nack, bool quiet, bool at_once);

  FecReceiverConfig config_;
  const FecChunkState& state_;
  std::unordered_map<std::uint64_t, Entry> table_;
  std::vector<std::uint64_t> table_order_;  // insertion order, for stable requests
  FecClock::time_point last_datagram_;
  FecClock::time_point next_tick_;
  // Chunk-loss tracking: highest chunk rebuilt here, datagrams since the
  // previous tick, and the chunks found without any datagram at that tick.
  std::optional<std::uint64_t> max_rebuilt_;
  std::uint64_t datagrams_since_tick_ = 0;
  std::uint64_t accepted_ = 0;  // datagrams that went to a decoder
  std::vector<std::uint64_t> missing_prev_;
  bool quiet_asked_ = false;  // the path's quiet spell has had its ask
  std::uint64_t low_ = 0;  // no chunk below this is still missing
};

}  // namespace zorva::agent
