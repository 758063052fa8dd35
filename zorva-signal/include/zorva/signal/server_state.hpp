// Small helpers around what the hub reports: bounds of a statistics report's
// rung outcomes and the decoders of relayed data and SAS commitments.
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/payloads.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorva::signal {

// Cuts `label` in place to at most 24 bytes, never inside a UTF-8 character.
void truncate_label(std::string& label);

// At most 8 entries (the first ones), labels cut with truncate_label, ms
// capped at 4294967295.
std::vector<RungOutcome> sanitize_rung_outcomes(std::vector<RungOutcome> rungs);

// The bytes of a JSON string holding strict standard base64 (padding
// required, canonical form). Errors: the base64 decoder's texts, or
// "invalid type: <kind>, expected a string" for any other JSON value.
Result<std::vector<std::uint8_t>> decode_b64_field(const json::Value& v);

// The phase pair of a commitment (with the leader's plan, when it said one):
// none for an empty phase, whatever the epoch.
std::optional<SasPhase> sas_commit_phase(const std::string& phase, std::uint32_t epoch,
                                         std::vector<std::string> plan = {});

}  // namespace zorva::signal
