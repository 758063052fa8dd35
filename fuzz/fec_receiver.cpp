// The FEC plane's receiving core under fuzzed geometry, datagrams (with the
// file's marker and nonce in front, so that they reach the decoders) and
// ticks: rebuilt chunks have exactly their length, the decoder table keeps
// its bound, and every repair request it writes reads back.
#include <zorva/agent/fec.hpp>
#include <zorva/agent/fec_receiver.hpp>

#include <set>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::agent;

namespace {

class Done final : public FecChunkState {
 public:
  bool chunk_is_done(std::uint64_t index) const override { return done.count(index) != 0; }
  std::uint64_t done_chunk_count() const override { return done.size(); }
  std::set<std::uint64_t> done;
};

void check_nack(const std::string& body) {
  auto entries = parse_fec_nack_body(body);
  FUZZ_CHECK(entries.has_value());
  FUZZ_CHECK(fec_nack_body(*entries) == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  if (c.u8() % 4 == 0) {
    // Repair-request bodies as a peer sends them.
    std::string body = c.text();
    if (auto entries = parse_fec_nack_body(body)) {
      auto back = parse_fec_nack_body(fec_nack_body(*entries));
      FUZZ_CHECK(back.has_value() && *back == *entries);
    }
    return 0;
  }
  FecReceiverConfig cfg;
  cfg.geometry.chunk_size = 1 + c.u32() % (64 * 1024);
  cfg.geometry.size = c.u32() % (1u << 20);
  cfg.geometry.chunk_count = (cfg.geometry.size + cfg.geometry.chunk_size - 1) / cfg.geometry.chunk_size;
  for (auto& b : cfg.nonce) b = 0xA5;
  Done state;
  auto now = FecClock::time_point{} + std::chrono::hours(1);
  FecReceiverCore core(cfg, state, now);
  for (int step = 0; step < 200 && !c.empty(); ++step) {
    const std::uint8_t op = c.u8();
    if (op % 8 == 0) {
      now += std::chrono::milliseconds(c.u16());
      auto t = core.handle_tick(now);
      if (t.nack_body) check_nack(*t.nack_body);
      if (t.failure) break;
      continue;
    }
    auto raw = c.sized(FEC_DATAGRAM_LEN + 16);
    std::vector<std::uint8_t> d(raw.begin(), raw.end());
    if (!(op & 0x80) && d.size() >= 17) {
      d[0] = FEC_MARKER;
      std::copy(cfg.nonce.begin(), cfg.nonce.end(), d.begin() + 1);
    }
    auto out = core.handle_datagram(d, now);
    FUZZ_CHECK(core.decoder_count() <= FEC_MAX_DECODERS);
    if (out.kind == FecDatagramOutcome::Kind::Rebuilt) {
      FUZZ_CHECK(out.index < cfg.geometry.chunk_count);
      FUZZ_CHECK(out.data.size() == fec_chunk_length(cfg.geometry, static_cast<std::int64_t>(out.index)));
      state.done.insert(out.index);
      (void)core.on_chunk_written(out.index, std::nullopt);
    }
    if (out.kind == FecDatagramOutcome::Kind::Failed) break;
  }
  return 0;
}
