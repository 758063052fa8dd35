// The security-code (SAS) prompt of the command-line program: whether a
// transfer needs the out-of-band check, the framed prompt, and the reading
// of the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zorva/cli/records.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/result.hpp>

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

// What another transfer prints (a listener runs several at once) while a
// security-code question is on the terminal: its lines would fall below the
// box, its own code among them, so that the last code on the screen would
// not be the one asked about, or glued onto the "[y/N]" prompt. `text` goes
// to standard error now when no question is open, else once the open one
// ends, in the order written with every other line held meanwhile (see
// core::console_write, which the program's other lines go through). Any
// thread.
void print_beside_question(std::string_view text);

// A question on the terminal, from the construction (after its box was
// printed) to the destruction (after its answer, or once it was given up),
// which writes what was held meanwhile (core::OpenQuestion).
class QuestionOnScreen {
 public:
  QuestionOnScreen();
  ~QuestionOnScreen();
  QuestionOnScreen(const QuestionOnScreen&) = delete;
  QuestionOnScreen& operator=(const QuestionOnScreen&) = delete;

 private:
  core::OpenQuestion open_;
};

// ---------------------------------------------------------------- tag transfers

// Whom a tag transfer is with: set by the tag transfer operations for the
// length of one transfer, under the transfer's room code ("t#" and the
// offer's token), and read by the prompt with the room code it is asked
// about, so that transfers that run at once (a listener's) keep their
// peers apart. Process-wide, behind a mutex held only to copy a value in
// or out.
struct TagContext {
  std::string peer_tag;  // without the "@"
  std::optional<std::string> offer_id;
};
// Replaces the context of `room` (nothing empties it).
void set_tag_context(const std::string& room, std::optional<TagContext> context);
std::optional<TagContext> tag_context(const std::string& room);
// After a successful transfer (`succeeded`), the offer id of the context of
// `room`, which is taken out of it; nothing otherwise (the context is then
// left alone).
std::optional<std::string> take_tag_offer_id(const std::string& room, bool succeeded);

// Why the prompt refused the tag transfer in `room` for its identity key:
// replaced by each refusal, emptied when taken.
void set_identity_alarm(const std::string& room, std::string reason);
std::optional<std::string> take_identity_alarm(const std::string& room);

// The title every identity alarm text carries.
inline constexpr std::string_view kIdentityAlarmTitle = "zorvatag identity alarm";
// An identity alarm as the failure it ends a tag command with: `text`, of
// class FingerprintChanged, never tried again.
Error identity_alarm_error(std::string text);
// Whether `e` is an identity alarm, by the mark it was made with alone: no
// text can pass for one (a peer's words, or a file or folder name that holds
// the title).
bool is_identity_alarm(const Error& e);
// "zorvatag identity alarm: @<tag>'s identity key changed — aborted" (changed)
// or "... @<tag> presented no identity key although yours is verified — aborted".
std::string identity_alarm_reason(std::string_view tag, bool changed);

// The key pinned for the peer's tag, as the prompt weighs it.
struct PinnedKey {
  std::string pubkey;
  bool verified = false;
};

// What the prompt does in a tag transfer, from the key the peer presented
// (its verified binding), the pin and whether the posture requires the code
// check for this peer.
enum class TagIdentityOutcome {
  ChangedKey,      // refuse: a presented key differs from the pin
  VanishedKey,     // refuse: no key, though the pin is verified
  ConfirmedByPin,  // the verified pin holds the presented key
  FirstContact,    // the prompt with the first-contact lines
  Prompt,          // the normal prompt
};
TagIdentityOutcome tag_identity_outcome(const std::optional<std::string>& presented,
                                        const std::optional<PinnedKey>& pin, bool verification_required);

}  // namespace zorva::cli
