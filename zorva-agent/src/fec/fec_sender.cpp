/*
 * Keeps the sending side's account of a chunked transfer: which chunks wait, which lack an
 * acknowledgement, how many may still go out, and how far each chunk's repair symbols have been
 * used up. poll_chunk hands out a chunk against a permit, an Ack frame brings a permit back, and
 * handle_frame turns a frame from the receiver into a step that carries repairs to send or the
 * final result. FecSenderCore does no sending itself; fec_send_batch puts the datagrams on the
 * link. The peer's own error text is shortened and stripped before it enters a message.
 */
#include <zorva/agent/fec_sender.hpp>

#include <fmt/format.h>

#include <zorva/agent/fec_texts.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/peer_messages.hpp>

namespace zorva::agent {
namespace {

// Decodes UTF-8; a bad sequence stands for itself as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // next_code_point moves i past what it read, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) out.push_back(core::next_code_point(s, i));
  return out;
}

using core::append_utf8;

// Control characters, zero-width and bidirectional formatting characters and
// the byte-order mark: they could hide or reorder a peer's text on a terminal.
bool is_control_or_format(char32_t c) {
  // Newline, tab and ESC fall in the first range, DEL and the C1 controls in the second.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return c == 0x61C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The receiver's Done body {ok, rootHash, message?}; only `ok` is used.
Result<bool> parse_done_ok(std::string_view body) {
  return json::read_text<bool>(body, [](json::Reader& r) {
    bool ok = false;
    bool seen[3] = {};
    static constexpr std::string_view kFields[] = {"ok", "rootHash", "message"};
    const auto form = r.read_struct("Done", kFields, [&](std::size_t f, json::Reader& v) {
      seen[f] = true;
      if (f == 0) {
        ok = v.read_bool();
      } else if (f == 1) {
        v.skip_value();
      } else if (!v.read_null()) {
        v.read_string();
      }
    });
    // Only the first two fields are required; message may be left out, be null or be a string.
    for (std::size_t i = 0; i < 2; ++i)
      if (!seen[i]) r.missing_field(form, "Done", 3, kFields[i]);
    return ok;
  });
}

// The limit counts code points read, not kept, so stripped characters use it up too: with
// max_chars 3, 'a', ESC, 'b', 'c' gives "ab". Cutting by code point keeps a multi-byte character
// from being split.
std::string cut_and_clean(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t n = 0;
  for (char32_t c : code_points(s)) {
    if (n == max_chars) break;
    ++n;
    if (!is_control_or_format(c)) append_utf8(out, c);
  }
  return out;
}

}  // namespace

// Stops at the first datagram the link refuses; those before it have already been handed over.
Status fec_send_batch(FecDatagramLink& link, const FecNonce& nonce, std::uint64_t chunk_index,
                      const FecPacketBatch& batch, std::uint64_t drop_every) {
  for (const auto& d : fec_batch_datagrams(nonce, chunk_index, batch, drop_every)) {
    if (auto st = link.send_datagram(d); !st)
      return fail(fmt::format(fmt::runtime(fec_texts::kSend), st.error().text));
  }
  return {};
}

std::string fec_peer_error_text(std::string_view body) {
  const auto reply = signal::parse_proto_error(body);
  if (!reply) return std::string(fec_texts::kPeerError);
  return fmt::format("peer error: {} {}", cut_and_clean(reply->code, 64), cut_and_clean(reply->message, 256));
}

// unacked_ is filled from queue_, not from the parameter, which has been moved from by then. This
// needs queue_ to be declared before unacked_ in the class, since members are initialised in
// declaration order.
FecSenderCore::FecSenderCore(FecGeometry geometry, std::uint32_t overhead_pct, std::deque<std::uint64_t> queue)
    : geometry_(geometry), overhead_pct_(overhead_pct), queue_(std::move(queue)), unacked_(queue_.begin(), queue_.end()) {}

// A chunk handed out by poll_chunk has left queue_ but stays in unacked_ until its Ack, so both
// must be empty.
bool FecSenderCore::all_acknowledged() const { return queue_.empty() && unacked_.empty(); }

std::uint32_t FecSenderCore::repair_count(std::uint64_t index) const {
  return fec_repair_count(fec_chunk_length(geometry_, static_cast<std::int64_t>(index)), overhead_pct_);
}

// An empty result means either that no permit is left, so an Ack must come first, or that no chunk
// waits. A permit is spent only when a chunk is really handed out.
std::optional<std::uint64_t> FecSenderCore::poll_chunk() {
  if (permits_ == 0 || queue_.empty()) return std::nullopt;
  --permits_;
  const std::uint64_t index = queue_.front();
  queue_.pop_front();
  return index;
}

void FecSenderCore::on_first_batch(std::uint64_t index) { offsets_[index] = repair_count(index); }

// A chunk with no recorded offset starts after repair_count symbols, the same value on_first_batch
// records.
std::uint32_t FecSenderCore::next_repair_offset(std::uint64_t index) const {
  const auto it = offsets_.find(index);
  return it == offsets_.end() ? repair_count(index) : it->second;
}

FecSenderStep FecSenderCore::handle_frame(std::uint8_t kind, std::string_view body) {
  FecSenderStep step;
  switch (kind) {
    case FEC_FRAME_ACK: {
      // One more chunk may go. Repair requests that were still on their way
      // for the acknowledged chunk are stale from now on.
      ++permits_;
      // A negative index must not reach the cast, which would turn -1 into 2^64 - 1.
      if (auto ack = signal::parse_ack(body); ack && ack->index >= 0) {
        acked_.insert(static_cast<std::uint64_t>(ack->index));
        unacked_.erase(static_cast<std::uint64_t>(ack->index));
      }
      break;
    }
    case FEC_FRAME_DONE: {
      const auto ok = parse_done_ok(body);
      // A body that does not parse ends the transfer with the parse error; a parsed one ends it
      // with success or a root hash mismatch.
      if (!ok)
        step.finished = fail(ok.error().text);
      else if (*ok)
        step.finished = Status{};
      else
        step.finished = fail(std::string(fec_texts::kRootHashMismatch));
      break;
    }
    case FEC_FRAME_PROTO_ERROR: {
      const auto reply = signal::parse_proto_error(body);
      // "paused" becomes a fixed sentinel text instead of the peer's words, while the other two
      // branches differ in the error code. A body that does not parse falls through to the last
      // branch.
      if (reply && reply->code == "paused")
        step.finished = fail(std::string(fec_texts::kPausedSentinel));
      else if (reply && reply->code == fec_texts::kStalledCode)
        step.finished = fail(fec_peer_error_text(body), kFecStalled);
      else
        step.finished = fail(fec_peer_error_text(body), kFecPeerSaid);
      break;
    }
    case FEC_FRAME_FEC_NACK: {
      const auto entries = parse_fec_nack_body(body);
      if (!entries) break;
      const std::size_t n = std::min(entries->size(), FEC_NACK_MAX_ENTRIES);
      for (std::size_t i = 0; i < n; ++i) {
        const FecNackEntry& e = (*entries)[i];
        if (e.index < 0 || static_cast<std::uint64_t>(e.index) >= geometry_.chunk_count) continue;
        // A request for 0 symbols still yields 1, and a huge one is held to the maximum.
        const std::uint32_t count = std::clamp<std::uint32_t>(e.count, 1, FEC_NACK_MAX_COUNT);
        const auto index = static_cast<std::uint64_t>(e.index);
        if (acked_.count(index)) continue;
        // Each request gets a fresh range, so symbols sent earlier are not repeated. With the
        // offset at 10, a request for 5 yields start 10, count 5 and moves the offset to 15, where
        // the next request begins, even one in the same frame.
        const std::uint32_t start = next_repair_offset(index);
        offsets_[index] = start + count;
        step.repairs.push_back({e.index, start, count});
      }
      break;
    }
    default:
      break;
  }
  return step;
}

}  // namespace zorva::agent
