#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fec_sender.hpp>
#include <zorva/agent/session_texts.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace zorva::agent {
namespace {

struct Row {
  std::string_view needle;
  ErrorCode code;
};

// Row order is the tie-break: non-transient causes first, so a specific cause
// named anywhere in a text wins over a transport cause named beside it.
constexpr std::array<Row, 63> kTable{{
    {"hash mismatch", ErrorCode::HashMismatch},
    {"hash_mismatch", ErrorCode::HashMismatch},
    {"root hash", ErrorCode::HashMismatch},
    {"root-hash", ErrorCode::HashMismatch},
    {"bad_manifest", ErrorCode::BadManifest},
    {"bad manifest", ErrorCode::BadManifest},
    {"version mismatch", ErrorCode::VersionMismatch},
    {"version_mismatch", ErrorCode::VersionMismatch},
    {"upgraderequired", ErrorCode::VersionMismatch},
    {"bad_catalog", ErrorCode::BadCatalog},
    {"bad catalog", ErrorCode::BadCatalog},
    {"bad_selection", ErrorCode::BadSelection},
    {"bad selection", ErrorCode::BadSelection},
    {"out of range", ErrorCode::OutOfRange},
    {"invalid file name", ErrorCode::InvalidName},
    {"invalid frame", ErrorCode::InvalidFrame},
    // A peer's refusal of a frame ("peer error: bad_frame ..."): it has
    // ended its run, so a new connection would find nobody.
    {"bad_frame", ErrorCode::InvalidFrame},
    // A peer silent where it must write at once (its catalog, a hello): the
    // side that waited gave up for good.
    {"sent no catalog", ErrorCode::InvalidFrame},
    {"sent no hello", ErrorCode::InvalidFrame},
    {"no files to send", ErrorCode::Empty},
    {"nothing selected", ErrorCode::Empty},
    {"too many name collisions", ErrorCode::NameCollisions},
    {"fingerprint changed", ErrorCode::FingerprintChanged},
    {"io_error", ErrorCode::Io},
    {"io error", ErrorCode::Io},
    {"in use", ErrorCode::CodeInUse},
    {"plan limit", ErrorCode::PlanLimit},
    {"401 unauthorized", ErrorCode::AuthRequired},
    {"unauthorized", ErrorCode::AuthRequired},
    {"not authorized", ErrorCode::AuthRequired},
    {"not signed in", ErrorCode::AuthRequired},
    {"session expired", ErrorCode::AuthRequired},
    {"security code", ErrorCode::SasRejected},
    {"sas not confirmed", ErrorCode::SasRejected},
    {"sas was not confirmed", ErrorCode::SasRejected},
    {"rate limit", ErrorCode::RateLimited},
    // The hub hands this side its own messages back: no attempt through it
    // can reach a peer (before "signal", which a retry would follow).
    {"own messages back", ErrorCode::Unknown},
    // The same for a hub that hands the two sides different descriptions.
    {"a faulty or tampering server", ErrorCode::Unknown},
    {"connection lost", ErrorCode::ConnectionLost},
    {"connection closed", ErrorCode::ConnectionLost},
    {"connection reset", ErrorCode::ConnectionLost},
    {"reset by peer", ErrorCode::ConnectionLost},
    {"aborted", ErrorCode::ConnectionLost},
    {"closed before peer", ErrorCode::ConnectionLost},
    {"timed out", ErrorCode::Timeout},
    {"timeout", ErrorCode::Timeout},
    {"quic", ErrorCode::Quic},
    {"no incoming", ErrorCode::Quic},
    {"broken pipe", ErrorCode::ConnectionLost},
    {"incomplete transfer", ErrorCode::IncompleteTransfer},
    {"peer gone", ErrorCode::PeerGone},
    {"peer error", ErrorCode::PeerError},
    {"control closed", ErrorCode::ControlStream},
    {"read select", ErrorCode::ControlStream},
    {"read resume", ErrorCode::ControlStream},
    {"read hello", ErrorCode::ControlStream},
    {"read catalog", ErrorCode::ControlStream},
    {"send catalog", ErrorCode::ControlStream},
    {"send hello", ErrorCode::ControlStream},
    {"send resume", ErrorCode::ControlStream},
    {"send select", ErrorCode::ControlStream},
    {"signal", ErrorCode::Signal},
    {"eof", ErrorCode::Eof},
}};

constexpr std::array<std::string_view, core::kErrorCodeCount> kNames{
    "HashMismatch",   "BadManifest",        "VersionMismatch", "BadCatalog",     "BadSelection",
    "OutOfRange",     "InvalidName",        "InvalidFrame",    "Empty",          "NameCollisions",
    "FingerprintChanged", "Io",             "CodeInUse",       "PlanLimit",      "AuthRequired",
    "SasRejected",    "ConnectionLost",     "Timeout",         "Quic",           "PeerError",
    "PeerGone",       "IncompleteTransfer", "ControlStream",   "Signal",         "Eof",
    "RateLimited",    "Unknown",            "NoPath",
};

// Whether the byte is part of a word: an opening quote follows no such
// byte, a closing one is followed by none.
bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Blanks every quoted span of `lowered`: a name a text quotes is never read
// as the failure's words.
void blank_quoted(std::string& lowered) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const char q = lowered[i];
    if ((q != '\'' && q != '"') || (i > 0 && word_byte(lowered[i - 1]))) continue;
    for (std::size_t j = i + 1; j < lowered.size(); ++j) {
      if (lowered[j] != q || (j + 1 < lowered.size() && word_byte(lowered[j + 1]))) continue;
      std::fill(lowered.begin() + static_cast<std::ptrdiff_t>(i), lowered.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                ' ');
      i = j;
      break;
    }
  }
}

}  // namespace

ErrorCode classify_error(std::string_view text) {
  std::string lowered(text);
  // Only ASCII letters fold; bytes of multi-byte characters stay as they are.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  blank_quoted(lowered);
  // A destination's path follows its failure's own words: the words are
  // read, the path never is.
  std::size_t path_at = std::string::npos;
  for (std::string_view lead : texts::kDestinationPathLeads) path_at = std::min(path_at, lowered.find(lead));
  if (path_at != std::string::npos) lowered.resize(path_at);
  for (const Row& row : kTable)
    if (lowered.find(row.needle) != std::string::npos) return row.code;
  return path_at != std::string::npos ? ErrorCode::Io : ErrorCode::Unknown;
}

ErrorCode error_class(const Error& e) {
  if (auto carried = core::kind_of_code(e.code)) return *carried;
  if (e.code == kPeerDidNotComeBack) return ErrorCode::PeerGone;
  if (e.code == kPeerEndedEarlier) return ErrorCode::Timeout;
  if (e.code == kClosedForSourceChange || e.code == kDatagramsStalled) return ErrorCode::ConnectionLost;
  // Nothing failed: the receiver took the files over elsewhere, whatever
  // its words.
  if (e.code == kTakenOver) return ErrorCode::Unknown;
  return classify_error(e.text);
}

bool is_retryable(const Error& e) {
  return !marked_never_again(e) && is_transient(error_class(e));
}

Error never_again(Error e) {
  if (auto carried = core::kind_of_code(e.code))
    e.code = core::kind_code(*carried, core::Retry::Never);
  else
    e.code = peer_said(e) ? kPeerSaidNeverAgain : kPermanentFailure;
  return e;
}

static_assert(kFecPeerSaid == kPeerSaid, "the FEC plane marks a peer's failure as the sessions do");
static_assert(kFecStalled == kDatagramsStalled, "the FEC plane marks stuck datagrams as the sessions do");

bool peer_said(const Error& e) { return e.code == kPeerSaid || e.code == kPeerSaidNeverAgain; }

bool marked_never_again(const Error& e) {
  return e.code == kPermanentFailure || e.code == kPeerDidNotComeBack || e.code == kPeerEndedEarlier ||
         e.code == kPeerStopped || e.code == kTakenOver || e.code == kPeerSaidNeverAgain || core::never_retried(e.code);
}

bool ends_ladder(ErrorCode code) {
  return code == ErrorCode::VersionMismatch || code == ErrorCode::SasRejected ||
         code == ErrorCode::FingerprintChanged;
}

std::string_view error_code_name(ErrorCode code) {
  auto n = static_cast<std::size_t>(code);
  return n < kNames.size() ? kNames[n] : kNames[static_cast<std::size_t>(ErrorCode::Unknown)];
}

std::string_view rung_name(std::uint8_t path_index) {
  switch (path_index) {
    case 0: return "ice";
    case 1: return "https";
    case 2: return "https-relay";
    case 3: return "relay";
    default: return "";
  }
}

std::uint64_t saturating_ms(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  if (d.count() <= 0) return 0;
  auto secs = duration_cast<seconds>(d);
  auto nanos = duration_cast<nanoseconds>(d - secs).count();
  auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (s > kMax / 1000) return kMax;
  std::uint64_t ms = s * 1000;
  auto extra = static_cast<std::uint64_t>(nanos) / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

RungOutcome rung_outcome(std::uint8_t path_index, std::chrono::steady_clock::time_point started,
                         const std::optional<Error>& error,
                         std::chrono::steady_clock::time_point now) {
  RungOutcome o;
  o.rung = std::string(rung_name(path_index));
  o.ms = saturating_ms(now - started);
  if (error) o.err = std::string(error_code_name(error_class(*error)));
  return o;
}

void push_rung_outcome(std::vector<RungOutcome>& list, RungOutcome outcome) {
  if (list.size() < kMaxRungOutcomes) list.push_back(std::move(outcome));
}

std::optional<std::string> wire_rev_mismatch_message(std::uint32_t wire_rev, std::uint32_t wire_min) {
  if (wire_min < 2) return std::nullopt;
  std::string t = "version mismatch: the other side speaks p2p wire rev ";
  t += std::to_string(wire_min);
  t += "..";
  t += std::to_string(wire_rev == 0 ? 1u : wire_rev);
  t += ", this build speaks 1..1 — both sides must update zorva (";
  t += texts::kDownloadPage;
  t += ")";
  return t;
}

}  // namespace zorva::agent
