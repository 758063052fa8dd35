// The security-code (SAS) prompt of the command-line program: whether a
// transfer needs the out-of-band check, the framed prompt, and the reading
// of the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zorva/cli/records.hpp>

namespace zorva::cli {

// What the engine asks about (the fields the prompt reads).
struct SasQuestion {
  std::string sas;
  std::string room_code;
  bool receiving = false;
  bool relayed = false;
  bool peer_requires_verification = false;
};

// The run-wide posture the prompt decides with.
struct SasPosture {
  SecurityProfile profile = SecurityProfile::Standard;
  bool require_verify = false;
  bool assume_yes = false;
};

// Exactly "simple", "standard" or "paranoid" (case-sensitive, untrimmed).
std::optional<SecurityProfile> parse_security_profile(std::string_view text);

// Required by the run-wide flag, the paranoid profile, or (standard) the peer.
bool verification_required(const SasPosture& posture, bool peer_requires_verification);

// The framed prompt, up to and including "  Do the codes match? [y/N] ".
// `peer_tag` adds the "Peer" line; `first_contact` the first-contact lines.
std::string sas_prompt_text(const SasQuestion& q, const std::optional<std::string>& peer_tag = std::nullopt,
                            bool first_contact = false);

// Trimmed, ASCII lowered: exactly "y" or "yes" accepts.
bool sas_answer_accepts(std::string_view answer);

// The decision before any prompt.
struct SasDecision {
  enum class Kind { AutoConfirm, Prompt } kind = Kind::Prompt;
  std::string preface;  // printed to standard error before the prompt or as the confirmation
};
SasDecision decide_sas(const SasPosture& posture, const SasQuestion& q);

inline constexpr const char* kSasConfirmed = "  ✓ Security code confirmed — starting transfer.\n";
inline constexpr const char* kSasRefused = "  ✗ Security code not confirmed — aborting the transfer.\n";

// The whole exchange on the terminal: the decision, the prompt on standard
// error, one answer line from `read_answer` (nothing counts as empty).
bool confirm_sas_blocking(const SasPosture& posture, const SasQuestion& q,
                          std::optional<std::string> (*read_answer)());

}  // namespace zorva::cli
