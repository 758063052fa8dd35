/*
 * Decides how the short security code of a session gets confirmed, and keeps per-room identity
 * state for named peers. decide_sas weighs this side's posture against the peer's demand, and
 * confirm_sas_blocking acts on the result, printing to stderr and reading an answer only when the
 * code was not auto-confirmed. Independently of that, tag_identity_outcome compares the key a peer
 * presented with the stored pin. Tag contexts and alarms live in two process-wide maps keyed by
 * room, each behind its own mutex, and the take_ functions hand a value out once.
 */
#include <zorva/cli/sas_prompt.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include <zorva/cli/room_code.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/error_kind.hpp>

namespace zorva::cli {

// Matching is exact and case-sensitive: "Paranoid" gives nullopt, which leaves the caller to
// report the bad value.
std::optional<SecurityProfile> parse_security_profile(std::string_view text) {
  if (text == "simple") return SecurityProfile::Simple;
  if (text == "standard") return SecurityProfile::Standard;
  if (text == "paranoid") return SecurityProfile::Paranoid;
  return std::nullopt;
}

// The peer's demand counts only under Standard. Simple ignores it here, and Paranoid or
// require_verify gives true without looking at it.
bool verification_required(const SasPosture& posture, bool peer_requires_verification) {
  if (posture.require_verify || posture.profile == SecurityProfile::Paranoid) return true;
  return posture.profile == SecurityProfile::Standard && peer_requires_verification;
}

std::string sas_prompt_text(const SasQuestion& q, const std::optional<std::string>& peer_tag, bool first_contact) {
  std::string t = "\n";
  t += "  ┌─ Verify the security code ──────────────────────────────\n";
  t += "  │  Security code (SAS):  " + q.sas + "\n";
  t += std::string("  │  You are ") + (q.receiving ? "receiving" : "sending") + (q.relayed ? " (via a relay)" : "") +
       ".\n";
  if (peer_tag) t += "  │  Peer: @" + *peer_tag + "\n";
  // The first-contact text needs a tag as well as the flag, because it names the peer whose key
  // would be pinned.
  if (peer_tag && first_contact) {
    t += "  │  You have never verified @" + *peer_tag + " before. Confirming pins\n";
    t += "  │  their identity key, so later transfers with them verify\n";
    t += "  │  silently — and a CHANGED key will stop the transfer.\n";
  }
  t += "  │  Compare this code with the other person OUT OF BAND\n";
  t += "  │  (a call or message). It must be IDENTICAL on both sides.\n";
  t += "  │  If the codes differ, someone is relaying your transfer\n";
  t += "  │  (man-in-the-middle) — answer 'n'.\n";
  t += "  └─────────────────────────────────────────────────────────\n";
  t += "  Do the codes match? [y/N] ";
  return t;
}

// Only "y" and "yes" accept, in any ASCII case and after trim_text, so " YES" passes while an
// empty line, "yeah" or "ok" refuses. This matches the [y/N] default in the prompt.
bool sas_answer_accepts(std::string_view answer) {
  std::string a = trim_text(answer);
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return a == "y" || a == "yes";
}

namespace {
std::string required_line(const std::string& sas, const char* reason) {
  return "[sas] " + sas + " — verification is REQUIRED for this session (" + reason +
         "); --yes does not apply. Compare the code with the other side out of band and answer.\n";
}
}  // namespace

// Kind is set only for AutoConfirm; the other paths return it as SasDecision initialises it and
// leave the question to the user. A preface is added there only when --yes was given, to explain
// why it had no effect.
SasDecision decide_sas(const SasPosture& posture, const SasQuestion& q) {
  SasDecision d;
  if (posture.profile == SecurityProfile::Paranoid || posture.require_verify) {
    if (posture.assume_yes)
      d.preface = required_line(q.sas, q.peer_requires_verification
                                           ? "the peer requires verification"
                                           : "this side's security profile requires verification");
    return d;
  }
  // A peer that requires verification blocks --yes whatever the local profile is, so one side
  // cannot skip a check the other asked for.
  if (posture.assume_yes && !q.peer_requires_verification) {
    d.kind = SasDecision::Kind::AutoConfirm;
    d.preface = "[sas] " + q.sas + " auto-confirmed (--yes)\n";
    return d;
  }
  if (posture.assume_yes) d.preface = required_line(q.sas, "the peer requires verification");
  return d;
}

// Blocks the calling thread in read_answer. The prompt does not end in a newline, hence the flush
// before reading.
bool confirm_sas_blocking(const SasPosture& posture, const SasQuestion& q,
                          std::optional<std::string> (*read_answer)()) {
  SasDecision d = decide_sas(posture, q);
  std::fputs(d.preface.c_str(), stderr);
  if (d.kind == SasDecision::Kind::AutoConfirm) {
    std::fflush(stderr);
    return true;
  }
  std::fputs(sas_prompt_text(q).c_str(), stderr);
  std::fflush(stderr);
  std::optional<std::string> answer = read_answer();
  // No answer, such as a nullopt from read_answer, is treated as an empty one and therefore
  // refuses.
  bool ok = sas_answer_accepts(answer.value_or(""));
  std::fputs(ok ? kSasConfirmed : kSasRefused, stderr);
  std::fflush(stderr);
  return ok;
}

void print_beside_question(std::string_view text) { core::console_write(stderr, text); }

QuestionOnScreen::QuestionOnScreen() = default;
QuestionOnScreen::~QuestionOnScreen() = default;

namespace {

// No function here holds both locks, so there is no lock order to respect.
std::mutex g_tag_context_lock;
std::map<std::string, TagContext, std::less<>> g_tag_contexts;
std::mutex g_alarm_lock;
std::map<std::string, std::string, std::less<>> g_alarms;

}  // namespace

void set_tag_context(const std::string& room, std::optional<TagContext> context) {
  std::lock_guard lock(g_tag_context_lock);
  if (context)
    g_tag_contexts.insert_or_assign(room, std::move(*context));
  else
    g_tag_contexts.erase(room);
}

// Returns a copy, so the caller can use it after the lock is released while another thread
// replaces or erases the entry.
std::optional<TagContext> tag_context(const std::string& room) {
  std::lock_guard lock(g_tag_context_lock);
  auto it = g_tag_contexts.find(room);
  if (it == g_tag_contexts.end()) return std::nullopt;
  return it->second;
}

// A failed transfer leaves the offer id in place. On success the id is swapped for nullopt under
// the lock, so a second call for the same room gets nothing, while the rest of the context stays.
std::optional<std::string> take_tag_offer_id(const std::string& room, bool succeeded) {
  if (!succeeded) return std::nullopt;
  std::lock_guard lock(g_tag_context_lock);
  auto it = g_tag_contexts.find(room);
  if (it == g_tag_contexts.end()) return std::nullopt;
  return std::exchange(it->second.offer_id, std::nullopt);
}

void set_identity_alarm(const std::string& room, std::string reason) {
  std::lock_guard lock(g_alarm_lock);
  g_alarms.insert_or_assign(room, std::move(reason));
}

std::optional<std::string> take_identity_alarm(const std::string& room) {
  std::lock_guard lock(g_alarm_lock);
  auto it = g_alarms.find(room);
  if (it == g_alarms.end()) return std::nullopt;
  // The text has to be moved out before erase, which destroys the node holding it.
  std::string reason = std::move(it->second);
  g_alarms.erase(it);
  return reason;
}

Error identity_alarm_error(std::string text) {
  return core::error_as(core::ErrorCode::FingerprintChanged, std::move(text), core::Retry::Never);
}

// Recognises the error by its code alone, so the kind and retry pair must stay the same as in
// identity_alarm_error.
bool is_identity_alarm(const Error& e) {
  return e.code == core::kind_code(core::ErrorCode::FingerprintChanged, core::Retry::Never);
}

std::string identity_alarm_reason(std::string_view tag, bool changed) {
  std::string t = std::string(kIdentityAlarmTitle) + ": @" + std::string(tag);
  return t + (changed ? "'s identity key changed — aborted"
                      : " presented no identity key although yours is verified — aborted");
}

// The order of the tests matters. A differing key is ChangedKey even if the pin was never
// verified, and a matching but unverified pin still counts as FirstContact. With verified pin K1,
// presenting K1 gives ConfirmedByPin, or Prompt if verification is required; K2 gives ChangedKey;
// no key gives VanishedKey.
TagIdentityOutcome tag_identity_outcome(const std::optional<std::string>& presented,
                                        const std::optional<PinnedKey>& pin, bool verification_required) {
  if (!presented) return pin && pin->verified ? TagIdentityOutcome::VanishedKey : TagIdentityOutcome::Prompt;
  if (!pin) return TagIdentityOutcome::FirstContact;
  if (pin->pubkey != *presented) return TagIdentityOutcome::ChangedKey;
  if (!pin->verified) return TagIdentityOutcome::FirstContact;
  return verification_required ? TagIdentityOutcome::Prompt : TagIdentityOutcome::ConfirmedByPin;
}

}  // namespace zorva::cli
