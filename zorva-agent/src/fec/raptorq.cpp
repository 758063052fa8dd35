#include <zorva/agent/raptorq.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "fec/gf256.hpp"
#include "fec/raptorq_code.hpp"

namespace zorva::agent {
namespace {

std::uint32_t total_symbols(const RaptorqOti& oti) {
  const std::uint64_t kt = (oti.transfer_length + oti.symbol_size - 1) / oti.symbol_size;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(kt, 1));
}

// With up to this many repair symbols beyond the missing count, a block is
// solved with all of them at once instead of choosing independent ones first.
constexpr std::size_t kSpareRows = 8;

// Repair symbols are computed this many at a time: their accumulators stay in
// the first-level cache while every source symbol is read once per group.
constexpr std::uint32_t kRepairGroup = 16;

}  // namespace

void write_payload_id(const RaptorqPayloadId& id, std::uint8_t out[4]) {
  out[0] = id.sbn;
  out[1] = static_cast<std::uint8_t>(id.esi >> 16);
  out[2] = static_cast<std::uint8_t>(id.esi >> 8);
  out[3] = static_cast<std::uint8_t>(id.esi);
}

RaptorqPayloadId read_payload_id(const std::uint8_t in[4]) {
  return {in[0], (std::uint32_t(in[1]) << 16) | (std::uint32_t(in[2]) << 8) | in[3]};
}

Status validate_oti(const RaptorqOti& oti) {
  if (oti.transfer_length >= kRaptorqMaxTransferLength) return fail("raptorq: transfer length too large");
  if (oti.alignment == 0 || oti.symbol_size == 0 || oti.symbol_size % oti.alignment != 0)
    return fail("raptorq: symbol size must be a non-zero multiple of the alignment");
  if (oti.source_blocks < 1 || oti.source_blocks > 256) return fail("raptorq: source block count out of range");
  const std::uint64_t kt = (oti.transfer_length + oti.symbol_size - 1) / oti.symbol_size;
  if (oti.source_blocks > std::max<std::uint64_t>(kt, 1)) return fail("raptorq: more source blocks than symbols");
  if ((std::max<std::uint64_t>(kt, 1) + oti.source_blocks - 1) / oti.source_blocks > raptorq::kMaxBlockSymbols)
    return fail("raptorq: source block too large");
  return {};
}

std::uint32_t raptorq_block_symbols(const RaptorqOti& oti, std::uint32_t sbn) {
  // Partition[Kt, Z] (RFC 6330 section 4.4.1.2).
  const std::uint32_t kt = total_symbols(oti), z = oti.source_blocks;
  const std::uint32_t kl = (kt + z - 1) / z, ks = kt / z;
  const std::uint32_t zl = kt - ks * z;
  return sbn < zl ? kl : ks;
}

Result<RaptorqBlockEncoder> RaptorqBlockEncoder::over(std::uint8_t sbn, std::uint32_t k, std::uint16_t t,
                                                      const std::uint8_t* data) {
  if (k == 0 || k > raptorq::kMaxBlockSymbols) return fail("raptorq: source block too large");
  RaptorqBlockEncoder blk;
  blk.sbn_ = sbn;
  blk.k_ = k;
  blk.t_ = t;
  blk.data_ = data;
  blk.code_ = raptorq::SystematicCode::get(k);
  if (!blk.code_) return fail("raptorq: singular constraint matrix");
  return blk;
}

std::span<const std::uint8_t> RaptorqBlockEncoder::source_symbol(std::uint32_t esi) const {
  return {data_ + std::size_t(esi) * t_, t_};
}

Status RaptorqBlockEncoder::repair_symbols(std::uint32_t first_offset, std::uint32_t count,
                                           std::span<std::uint8_t> out) const {
  if (std::uint64_t(k_) + first_offset + count > std::uint64_t(kRaptorqMaxEsi) + 1)
    return fail("raptorq: encoding symbol id out of range");
  if (out.size() < std::size_t(count) * t_) return fail("raptorq: repair buffer too small");
  // A repair symbol with ESI K + o has ISI K' + o (RFC 6330 section 5.3.1).
  const std::uint32_t isi0 = code_->params().k_prime + first_offset;
  std::vector<std::uint8_t> g(std::size_t(kRepairGroup) * k_);
  for (std::uint32_t base = 0; base < count; base += kRepairGroup) {
    const std::uint32_t n = std::min(kRepairGroup, count - base);
    std::uint8_t* dst = out.data() + std::size_t(base) * t_;
    std::memset(dst, 0, std::size_t(n) * t_);
    for (std::uint32_t r = 0; r < n; ++r) code_->coefficients(isi0 + base + r, k_, g.data() + std::size_t(r) * k_);
    for (std::uint32_t s = 0; s < k_; ++s) {
      const std::uint8_t* src = data_ + std::size_t(s) * t_;
      for (std::uint32_t r = 0; r < n; ++r)
        gf256::mul_add_into(dst + std::size_t(r) * t_, src, g[std::size_t(r) * k_ + s], t_);
    }
  }
  return {};
}

Result<RaptorqEncoder> RaptorqEncoder::create(std::span<const std::uint8_t> data, const RaptorqOti& oti) {
  ZORVA_TRY(validate_oti(oti));
  if (data.size() != oti.transfer_length) return fail("raptorq: data length differs from the transfer length");
  RaptorqEncoder enc;
  enc.oti_ = oti;
  enc.data_.assign(std::size_t(total_symbols(oti)) * oti.symbol_size, 0);
  if (!data.empty()) std::memcpy(enc.data_.data(), data.data(), data.size());
  enc.blocks_.resize(oti.source_blocks);
  std::size_t offset = 0;
  for (std::uint32_t b = 0; b < oti.source_blocks; ++b) {
    RaptorqBlockEncoder& blk = enc.blocks_[b];
    blk.sbn_ = static_cast<std::uint8_t>(b);
    blk.k_ = raptorq_block_symbols(oti, b);
    blk.t_ = oti.symbol_size;
    blk.data_ = enc.data_.data() + offset;
    blk.code_ = raptorq::SystematicCode::get(blk.k_);
    if (!blk.code_) return fail("raptorq: singular constraint matrix");
    offset += std::size_t(blk.k_) * oti.symbol_size;
  }
  return enc;
}

// Decoding state of one source block. Source symbols go straight to their
// place in the output; repair symbols are kept until the block can be solved.
struct RaptorqDecoder::Block {
  std::uint32_t k = 0;
  std::size_t offset = 0;  // byte offset of the block in data_
  std::shared_ptr<const raptorq::SystematicCode> code;
  std::vector<bool> have;
  std::uint32_t have_count = 0;
  std::vector<std::uint32_t> repair_esi;
  std::vector<std::uint8_t> repair_data;
  std::unordered_set<std::uint32_t> repair_seen;
  bool done = false;
};

RaptorqDecoder::RaptorqDecoder(RaptorqDecoder&&) noexcept = default;
RaptorqDecoder& RaptorqDecoder::operator=(RaptorqDecoder&&) noexcept = default;
RaptorqDecoder::~RaptorqDecoder() = default;

Result<RaptorqDecoder> RaptorqDecoder::create(const RaptorqOti& oti) {
  ZORVA_TRY(validate_oti(oti));
  RaptorqDecoder dec;
  dec.oti_ = oti;
  dec.data_.assign(std::size_t(total_symbols(oti)) * oti.symbol_size, 0);
  dec.blocks_.resize(oti.source_blocks);
  std::size_t offset = 0;
  for (std::uint32_t b = 0; b < oti.source_blocks; ++b) {
    Block& blk = dec.blocks_[b];
    blk.k = raptorq_block_symbols(oti, b);
    blk.offset = offset;
    blk.code = raptorq::SystematicCode::get(blk.k);
    if (!blk.code) return fail("raptorq: singular constraint matrix");
    blk.have.assign(blk.k, false);
    offset += std::size_t(blk.k) * oti.symbol_size;
  }
  return dec;
}

namespace {

// Solves the missing source symbols of a block from its repair symbols. With e
// symbols missing, each repair symbol minus its known source terms is a
// combination of the e unknowns; e independent such equations settle them.
bool solve_block(std::uint32_t k, std::size_t t, const raptorq::SystematicCode& code, std::uint8_t* data,
                 const std::vector<bool>& have, const std::vector<std::uint32_t>& repair_esi,
                 const std::vector<std::uint8_t>& repair_data) {
  std::vector<std::uint32_t> missing;
  for (std::uint32_t s = 0; s < k; ++s)
    if (!have[s]) missing.push_back(s);
  const std::size_t e = missing.size(), m = repair_esi.size();
  if (e == 0) return true;
  if (m < e) return false;
  const std::uint32_t pad = code.params().k_prime - k;

  std::vector<std::uint8_t> g(k);
  std::vector<std::size_t> chosen;      // repair symbols used, by index
  std::vector<std::uint8_t> coef_rows;  // their coefficients over the missing symbols
  std::vector<std::uint8_t> g_rows;     // their coefficients over all source symbols
  auto take = [&](std::size_t j, const std::uint8_t* row) {
    chosen.push_back(j);
    coef_rows.insert(coef_rows.end(), row, row + e);
    g_rows.insert(g_rows.end(), g.begin(), g.end());
  };
  std::vector<std::uint8_t> row(e);
  if (m <= e + kSpareRows) {
    // Few spare equations: eliminate with all of them.
    for (std::size_t j = 0; j < m; ++j) {
      code.coefficients(repair_esi[j] + pad, k, g.data());
      for (std::size_t c = 0; c < e; ++c) row[c] = g[missing[c]];
      take(j, row.data());
    }
  } else {
    // Many spare equations: first pick e with independent coefficients, so
    // the symbol work below is done for those only.
    std::vector<std::uint8_t> basis(e * e);  // reduced rows, pivot normalised to 1
    std::vector<std::size_t> pivot_col;
    std::vector<std::uint8_t> reduced(e);
    for (std::size_t j = 0; j < m && chosen.size() < e; ++j) {
      code.coefficients(repair_esi[j] + pad, k, g.data());
      for (std::size_t c = 0; c < e; ++c) row[c] = g[missing[c]];
      reduced = row;
      for (std::size_t b = 0; b < pivot_col.size(); ++b) {
        const std::uint8_t f = reduced[pivot_col[b]];
        if (f != 0) gf256::mul_add_into(reduced.data(), basis.data() + b * e, f, e);
      }
      std::size_t pc = 0;
      while (pc < e && reduced[pc] == 0) ++pc;
      if (pc == e) continue;
      gf256::scale(reduced.data(), gf256::inv(reduced[pc]), e);
      std::memcpy(basis.data() + pivot_col.size() * e, reduced.data(), e);
      pivot_col.push_back(pc);
      take(j, row.data());
    }
    if (chosen.size() < e) return false;
  }

  // Each equation: coefficients over the unknowns, then its repair symbol with
  // the known source symbols taken out.
  const std::size_t rows = chosen.size(), width = e + t;
  std::vector<std::uint8_t> sys(rows * width);
  for (std::size_t i = 0; i < rows; ++i) {
    std::uint8_t* r = sys.data() + i * width;
    std::memcpy(r, coef_rows.data() + i * e, e);
    std::uint8_t* sym = r + e;
    std::memcpy(sym, repair_data.data() + chosen[i] * t, t);
    const std::uint8_t* gi = g_rows.data() + i * std::size_t(k);
    for (std::uint32_t s = 0; s < k; ++s)
      if (have[s]) gf256::mul_add_into(sym, data + std::size_t(s) * t, gi[s], t);
  }
  std::vector<std::size_t> order;
  if (!raptorq::gauss_jordan(sys.data(), rows, e, width, order)) return false;
  for (std::size_t i = 0; i < e; ++i)
    std::memcpy(data + std::size_t(missing[i]) * t, sys.data() + order[i] * width + e, t);
  return true;
}

}  // namespace

bool RaptorqDecoder::add_symbol(const RaptorqPayloadId& id, std::span<const std::uint8_t> symbol) {
  if (complete()) return true;
  if (id.sbn >= blocks_.size() || symbol.size() != oti_.symbol_size || id.esi > kRaptorqMaxEsi) return false;
  Block& blk = blocks_[id.sbn];
  if (blk.done) return false;
  const std::size_t t = oti_.symbol_size;
  std::uint8_t* data = data_.data() + blk.offset;
  if (id.esi < blk.k) {
    if (blk.have[id.esi]) return false;
    std::memcpy(data + std::size_t(id.esi) * t, symbol.data(), t);
    blk.have[id.esi] = true;
    ++blk.have_count;
  } else {
    if (!blk.repair_seen.insert(id.esi).second) return false;
    blk.repair_esi.push_back(id.esi);
    blk.repair_data.insert(blk.repair_data.end(), symbol.begin(), symbol.end());
  }
  const bool all_source = blk.have_count == blk.k;
  if (all_source || blk.have_count + blk.repair_esi.size() >= blk.k) {
    if (all_source || solve_block(blk.k, t, *blk.code, data, blk.have, blk.repair_esi, blk.repair_data)) {
      blk.done = true;
      blk.repair_esi = {};
      blk.repair_data = {};
      blk.repair_seen = {};
      blk.have = {};
      ++blocks_done_;
    }
  }
  return complete();
}

bool RaptorqDecoder::complete() const { return !blocks_.empty() && blocks_done_ == blocks_.size(); }

std::vector<std::uint8_t> RaptorqDecoder::take_data() {
  std::vector<std::uint8_t> out = std::move(data_);
  out.resize(oti_.transfer_length);
  data_.clear();
  blocks_.clear();
  blocks_done_ = 0;
  return out;
}

}  // namespace zorva::agent
