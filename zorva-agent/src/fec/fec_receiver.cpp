#include <zorva/agent/fec_receiver.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <zorva/agent/fec_texts.hpp>

namespace zorva::agent {
namespace {

FecFailure failure(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }

// Chunks farther than this past the lowest missing one are not looked at when
// searching for chunks that got no datagram at all.
constexpr std::uint64_t kMissingScanLimit = 65536;

}  // namespace

FecReceiverCore::FecReceiverCore(FecReceiverConfig config, const FecChunkState& state, FecClock::time_point now)
    : config_(std::move(config)), state_(state), last_datagram_(now), next_tick_(now) {}

FecDatagramOutcome FecReceiverCore::handle_datagram(std::span<const std::uint8_t> d, FecClock::time_point now) {
  FecDatagramOutcome out;
  last_datagram_ = now;
  quiet_asked_ = false;
  const auto header = parse_fec_datagram_header(d, config_.nonce);
  if (!header) return out;
  if (header->chunk_index < 0 || static_cast<std::uint64_t>(header->chunk_index) >= config_.geometry.chunk_count)
    return out;
  const auto index = static_cast<std::uint64_t>(header->chunk_index);
  if (state_.chunk_is_done(index) || d.size() != FEC_DATAGRAM_LEN) return out;
  const std::uint64_t length = fec_chunk_length(config_.geometry, header->chunk_index);
  // The Hello check keeps chunks at 4 MiB; a larger one never gets a decoder.
  if (length > FEC_MAX_CHUNK_SIZE) return out;
  const RaptorqOti oti = fec_oti(length);
  if (header->id.sbn >= oti.source_blocks) return out;

  auto it = table_.find(index);
  if (it == table_.end()) {
    if (table_.size() >= FEC_MAX_DECODERS) return out;
    auto decoder = RaptorqDecoder::create(oti);
    if (!decoder) return out;
    it = table_.emplace(index, Entry{std::move(*decoder), 0, fec_source_symbols(length), oti,
                                     std::vector<std::uint32_t>(oti.source_blocks, 0)})
             .first;
    table_order_.push_back(index);
  }
  ++datagrams_since_tick_;

  Entry& e = it->second;
  e.last_at = now;
  e.last_count = ++accepted_;
  e.asked.reset();
  ++e.received;
  ++e.block_received[header->id.sbn];
  if (std::uint64_t(e.received) > symbol_budget(e)) {
    out.kind = FecDatagramOutcome::Kind::Failed;
    out.failure = failure(fec_texts::kBadFrame, fmt::format(fmt::runtime(fec_texts::kSymbolBudget), index, e.received));
    return out;
  }
  if (!e.decoder.add_symbol(header->id, d.subspan(FEC_HEADER_LEN, FEC_SYMBOL_SIZE))) {
    out.kind = FecDatagramOutcome::Kind::Accepted;
    return out;
  }
  std::vector<std::uint8_t> data = e.decoder.take_data();
  table_.erase(it);
  table_order_.erase(std::find(table_order_.begin(), table_order_.end(), index));
  if (data.size() != length) {
    out.kind = FecDatagramOutcome::Kind::Failed;
    out.failure = failure(fec_texts::kBadFrame, fmt::format(fmt::runtime(fec_texts::kLengthMismatch), index));
    return out;
  }
  out.kind = FecDatagramOutcome::Kind::Rebuilt;
  if (!max_rebuilt_ || index > *max_rebuilt_) max_rebuilt_ = index;
  out.index = index;
  out.data = std::move(data);
  return out;
}

std::uint32_t FecReceiverCore::repair_wanted(const Entry& e) {
  // The sender spreads a request evenly over the chunk's source blocks
  // (ceil(count / Z) symbols each), and each block is rebuilt on its own:
  // what the block that lacks most lacks (K of the block and two more,
  // less what it got), with a sixteenth more for the loss on the way,
  // goes to every block. A single block asks for at least 4, several at
  // least one each.
  const std::uint32_t z = std::max<std::uint32_t>(1, e.oti.source_blocks);
  std::uint64_t lack = 0;
  for (std::uint32_t b = 0; b < z && b < e.block_received.size(); ++b) {
    const std::uint64_t want = std::uint64_t(raptorq_block_symbols(e.oti, b)) + 2;
    if (want > e.block_received[b]) lack = std::max<std::uint64_t>(lack, want - e.block_received[b]);
  }
  const std::uint64_t per_block = std::max<std::uint64_t>(lack + lack / 16, z == 1 ? 4 : 1);
  // Never more than the chunk's symbol budget has left (see handle_datagram):
  // a sender that sent all of it would end the file here.
  const std::uint64_t budget = symbol_budget(e);
  const std::uint64_t left = budget > e.received ? budget - e.received : 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({per_block * z, FEC_NACK_MAX_COUNT, left}));
}

FecClock::duration fec_first_ask(std::optional<std::chrono::nanoseconds> round_trip) {
  if (!round_trip || round_trip->count() <= 0) return FEC_NACK_TICK;
  const auto wanted = 4 * std::chrono::duration_cast<FecClock::duration>(*round_trip) + FEC_CHUNK_QUIET;
  return std::clamp<FecClock::duration>(wanted, FEC_FIRST_ASK_MIN, FEC_NACK_TICK);
}

FecClock::duration FecReceiverCore::slow_period() const {
  return config_.tick > FecClock::duration::zero() ? config_.tick : FEC_NACK_TICK;
}

FecClock::duration FecReceiverCore::first_ask() const {
  return std::clamp(config_.first_ask, FecClock::duration::zero(), slow_period());
}

bool FecReceiverCore::quiet_ask_due() const {
  // On a short path the whole path going quiet for a first ask's time tells
  // that what got no datagram at all is not on its way either (a small
  // file's only batch lost whole): it is asked for then, once a spell,
  // instead of at the second slow tick that finds it missing. Where the
  // first ask is no shorter than the slow tick (a long path, or no round
  // trip known yet), the slow ticks say it as soon.
  const auto first = first_ask();
  return !quiet_asked_ && first < slow_period() && first < FEC_NACK_TICK;
}

FecClock::time_point FecReceiverCore::ask_due(const Entry& e) const {
  const auto period = slow_period();
  const auto first = first_ask();
  // Asked already: again only a slow period later, whatever the path.
  if (e.asked) return *e.asked + period;
  if (accepted_ - e.last_count < config_.quiet_datagrams) return e.last_at + first;
  return e.last_at + std::clamp(config_.quiet, FecClock::duration::zero(), first);
}

FecClock::time_point FecReceiverCore::next_tick() const {
  FecClock::time_point due = next_tick_;
  if (quiet_ask_due()) due = std::min(due, last_datagram_ + first_ask());
  for (const auto& [index, e] : table_)
    if (e.received != 0) due = std::min(due, ask_due(e));
  return due;
}

void FecReceiverCore::add_missing_chunks(std::vector<FecNackEntry>& nack, bool quiet, bool at_once) {
  // The sender sends the chunks this receiver lacks in ascending order and
  // keeps at most FEC_WINDOW_CHUNKS of them unacknowledged, so a chunk whose
  // datagrams were all lost is among the lowest missing ones. Such a chunk
  // holds a window permit that no Ack would return: ask for it once it has been
  // seen without datagrams at two ticks in a row, while a later chunk was
  // rebuilt or the link has gone quiet. A later chunk's datagrams alone do not
  // tell: the sender's workers send the chunks of its window side by side, and
  // one chunk's first datagrams may come well after another's.
  const std::uint64_t count = config_.geometry.chunk_count;
  while (low_ < count && state_.chunk_is_done(low_)) ++low_;
  std::vector<std::uint64_t> missing;
  std::size_t lowest = 0;
  for (std::uint64_t c = low_; c < count && c - low_ < kMissingScanLimit && lowest < FEC_WINDOW_CHUNKS; ++c) {
    if (state_.chunk_is_done(c)) continue;
    ++lowest;
    if (table_.count(c)) continue;
    if (quiet || (max_rebuilt_ && c < *max_rebuilt_)) missing.push_back(c);
  }
  std::vector<std::uint64_t> still_missing;
  std::size_t room = FEC_MAX_DECODERS > table_.size() ? FEC_MAX_DECODERS - table_.size() : 0;
  for (std::uint64_t c : missing) {
    const bool seen_before = std::find(missing_prev_.begin(), missing_prev_.end(), c) != missing_prev_.end();
    if ((seen_before || at_once) && room > 0) {
      const std::uint32_t k = fec_source_symbols(fec_chunk_length(config_.geometry, static_cast<std::int64_t>(c)));
      nack.push_back({static_cast<std::int64_t>(c), std::min<std::uint32_t>(FEC_NACK_MAX_COUNT, std::max(4u, k + 2))});
      --room;
    } else {
      still_missing.push_back(c);
    }
  }
  missing_prev_ = std::move(still_missing);
}

FecTickOutcome FecReceiverCore::handle_tick(FecClock::time_point now) {
  FecTickOutcome out;
  const auto period = slow_period();
  const bool slow = next_tick_ <= now;
  while (next_tick_ <= now) next_tick_ += period;

  // A chunk finished by another receive path needs no decoder here any more.
  for (auto it = table_order_.begin(); it != table_order_.end();) {
    if (state_.chunk_is_done(*it)) {
      table_.erase(*it);
      it = table_order_.erase(it);
    } else {
      ++it;
    }
  }

  std::vector<FecNackEntry> nack;
  for (std::uint64_t index : table_order_) {
    Entry& e = table_.at(index);
    if (e.received != 0 && now >= ask_due(e)) {
      if (const std::uint32_t n = repair_wanted(e); n > 0) nack.push_back({static_cast<std::int64_t>(index), n});
      e.asked = now;
    }
  }
  const bool path_quiet = quiet_ask_due() && now >= last_datagram_ + first_ask();
  if (path_quiet) quiet_asked_ = true;
  if (slow || path_quiet) add_missing_chunks(nack, path_quiet || datagrams_since_tick_ == 0, path_quiet);
  if (slow) datagrams_since_tick_ = 0;
  if (!nack.empty()) out.nack_body = fec_nack_body(nack);

  if (now - last_datagram_ > config_.idle_limit) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(config_.idle_limit).count();
    out.failure = failure(fec_texts::kStalledCode, fmt::format(fmt::runtime(fec_texts::kNoProgress), secs));
    out.failure->stalled = true;
  }
  return out;
}

std::variant<std::string, FecFailure> FecReceiverCore::on_chunk_written(std::uint64_t index,
                                                                       std::optional<std::int64_t> dw_bps) {
  const std::uint64_t high_water = state_.done_chunk_count();
  if (config_.test_stop_after >= 1 && high_water >= config_.test_stop_after)
    return failure(fec_texts::kTestInterrupt, std::string(fec_texts::kSimulatedInterruption));
  return fec_ack_body(index, high_water, dw_bps);
}

}  // namespace zorva::agent
