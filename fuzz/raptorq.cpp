// The RaptorQ codec: an object encoded under fuzzed parameters and rebuilt
// from a fuzzed mix of source and repair symbols comes back byte for byte
// (and always does from all its source symbols); a decoder fed fuzzed symbols
// under fuzzed parameters never hands out anything but F bytes.
#include <zorva/agent/raptorq.hpp>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::agent;

namespace {

// Two decoders see the same encoded object: one gets every source symbol and has to finish, the
// other gets what survives the drop mask plus repair symbols.
void round_trip(fuzz::Cursor& c) {
  RaptorqOti oti;
  oti.alignment = 8;
  // Stays a multiple of the alignment, from 8 to 256 bytes: a byte of 33 gives 8 * (1 + 1) = 16.
  oti.symbol_size = static_cast<std::uint16_t>(8 * (1 + c.u8() % 32));
  oti.source_blocks = static_cast<std::uint16_t>(1 + c.u8() % 4);
  const std::uint8_t drop_mask = c.u8();
  const std::uint8_t extra = c.u8() % 4;
  auto bytes = c.sized(16384);
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  oti.transfer_length = data.size();
  if (!validate_oti(oti)) return;
  auto enc = RaptorqEncoder::create(data, oti);
  FUZZ_CHECK(enc.has_value());

  auto all = RaptorqDecoder::create(oti);
  auto mixed = RaptorqDecoder::create(oti);
  FUZZ_CHECK(all.has_value() && mixed.has_value());
  for (std::size_t b = 0; b < enc->block_count(); ++b) {
    const auto& blk = enc->block(b);
    FUZZ_CHECK(blk.source_symbols() == raptorq_block_symbols(oti, static_cast<std::uint32_t>(b)));
    std::uint32_t dropped = 0;
    for (std::uint32_t esi = 0; esi < blk.source_symbols(); ++esi) {
      const RaptorqPayloadId id{blk.sbn(), esi};
      all->add_symbol(id, blk.source_symbol(esi));
      // The mask repeats every eight symbols: 0x05 on a block of ten drops ESIs 0, 2 and 8.
      if (drop_mask & (1u << (esi % 8))) {
        ++dropped;
        continue;
      }
      mixed->add_symbol(id, blk.source_symbol(esi));
    }
    // Replaces each lost symbol and adds up to three, so the second decoder is offered at least as
    // many symbols as the block has: ten with three dropped and extra 2 gives 7 + 5 = 12.
    const std::uint32_t repairs = dropped + extra;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(repairs) * oti.symbol_size);
    FUZZ_CHECK(blk.repair_symbols(0, repairs, out).has_value());
    // Repair ESIs continue right after the last source ESI.
    for (std::uint32_t r = 0; r < repairs; ++r)
      mixed->add_symbol({blk.sbn(), blk.source_symbols() + r},
                        std::span<const std::uint8_t>(out.data() + r * oti.symbol_size, oti.symbol_size));
  }
  FUZZ_CHECK(all->complete());
  FUZZ_CHECK(all->take_data() == data);
  // Enough symbols make recovery likely, not certain, so an unfinished decoder is accepted here
  // but wrong bytes are not.
  if (mixed->complete()) FUZZ_CHECK(mixed->take_data() == data);
}

void hostile(fuzz::Cursor& c) {
  RaptorqOti oti;
  oti.transfer_length = c.u32() % 200000;
  oti.symbol_size = c.u16() % 2048;
  oti.source_blocks = static_cast<std::uint16_t>(c.u16() % 300);
  oti.alignment = c.u8();
  if (!validate_oti(oti)) return;
  auto dec = RaptorqDecoder::create(oti);
  FUZZ_CHECK(dec.has_value());
  for (int i = 0; i < 256 && !c.empty(); ++i) {
    // A braced list is evaluated left to right, so the four ID bytes keep their input order.
    std::uint8_t pid[4] = {c.u8(), c.u8(), c.u8(), c.u8()};
    const RaptorqPayloadId id = read_payload_id(pid);
    std::uint8_t again[4];
    write_payload_id(id, again);
    FUZZ_CHECK(std::equal(pid, pid + 4, again));
    // Sizes that differ from the agreed one, zero included, are offered too.
    std::vector<std::uint8_t> sym(c.flag() ? oti.symbol_size : c.u16() % 4096, c.u8());
    if (dec->add_symbol(id, sym)) break;
  }
  if (dec->complete()) FUZZ_CHECK(dec->take_data().size() == oti.transfer_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  if (c.u8() & 1) round_trip(c);
  else hostile(c);
  return 0;
}
