/*
 * Bounds labels, rung lists and times, and turns loosely typed fields into checked values,
 * reporting unusable ones through the return value.
 */
#include <zorva/core/base64.hpp>
#include <zorva/signal/server_state.hpp>

#include <algorithm>

namespace zorva::signal {

void truncate_label(std::string& label) {
  constexpr std::size_t kMax = 24;
  if (label.size() <= kMax) return;
  // label[cut] is the first byte dropped; while it continues a UTF-8 character, the cut moves
  // back: a character on bytes 23 to 25 gives 23.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  label.resize(cut);
}

std::vector<RungOutcome> sanitize_rung_outcomes(std::vector<RungOutcome> rungs) {
  if (rungs.size() > 8) rungs.resize(8);
  for (auto& r : rungs) {
    truncate_label(r.rung);
    truncate_label(r.err);
    r.ms = std::min<std::uint64_t>(r.ms, 4294967295ULL);
  }
  return rungs;
}

Result<std::vector<std::uint8_t>> decode_b64_field(const json::Value& v) {
  if (!v.is_string()) return fail(std::string("invalid type: ") + v.type_name() + ", expected a string");
  return core::base64_decode(v.get_ref<const std::string&>());
}

std::optional<SasPhase> sas_commit_phase(const std::string& phase, std::uint32_t epoch,
                                         std::vector<std::string> plan) {
  // Without a phase, epoch and plan are dropped too.
  if (phase.empty()) return std::nullopt;
  return SasPhase{phase, epoch, std::move(plan)};
}

}  // namespace zorva::signal
