/*
 * Turns the loose text and numbers of host and join requests into engine settings, and checks
 * codes, paths, file names and JSON bodies. The option readers do not fail: a word they do not
 * know falls back to a default, while the code and path checks answer with a failed status that
 * carries the text to show. The shape functions work the other way round from clean_upload_name:
 * there an empty result means the body fits, here it means the name is refused. Little state is
 * involved beyond the constant field tables, the environment, the file system and the current
 * plan.
 */
#include "host/host_rules.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <zorva/agent/hosted_files.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/limits.hpp>

#include "http/json_body.hpp"
#include "main/state.hpp"

namespace zorva::webd {

namespace {

constexpr std::size_t kMinCode = 26;
constexpr std::size_t kMaxCode = 120;

// Lowers ASCII letters only, byte by byte, so the result does not depend on the locale and
// multi-byte UTF-8 characters pass through unchanged.
std::string lower_trim(std::string_view text) {
  std::string s(core::trim_unicode_whitespace(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

using nlohmann::json;

// The host and join records: objects only, and null is no value for any member.
BodySpec record(std::string_view name, std::vector<BodyField> fields) {
  for (auto& f : fields) f.nullable = false;
  return BodySpec{name, std::move(fields), false, false};
}

using T = BodyType;

}  // namespace

Status check_code_strength(std::string_view code) {
  // Both bounds are inclusive and count bytes. Length is tested first, so a short code with a bad
  // character is reported as too short.
  if (code.size() < kMinCode)
    return fail(fmt::format("code is too short for a public signaling server: have {} chars, need at least {}",
                            code.size(), kMinCode));
  if (code.size() > kMaxCode) return fail(fmt::format("code is too long: max {} chars", kMaxCode));
  // Nothing is trimmed here, so a surrounding space fails, as does each byte of a non-ASCII
  // letter.
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail("code may only contain letters, digits, '-' and '_'");
  }
  return {};
}

agent::TransportMode parse_transport_preference(std::string_view text) {
  const std::string s = lower_trim(text);
  if (s == "quic" || s == "udp") return agent::TransportMode::Quic;
  if (s == "https" || s == "tcp") return agent::TransportMode::Https;
  return agent::TransportMode::Auto;
}

std::uint8_t parse_compression_level(std::string_view text) {
  const std::string s = lower_trim(text);
  if (s == "fast") return 0;
  if (s == "max" || s == "best") return 2;
  return 1;
}

std::pair<std::uint8_t, std::uint8_t> parse_compression_spec(std::string_view text) {
  const std::string_view t = core::trim_unicode_whitespace(text);
  // Without a colon, find gives npos, substr takes the whole text as the codec and the level stays
  // empty, which reads as 1: "lz4" gives (2, 1). " ZSTD : Fast " gives (1, 0), since each half is
  // trimmed and lowered by itself.
  const auto colon = t.find(':');
  const std::string codec = lower_trim(t.substr(0, colon));
  const std::string_view level = colon == std::string_view::npos ? std::string_view() : t.substr(colon + 1);
  // An unknown codec becomes 0, but the level is still read: "gzip:max" gives (0, 2).
  const std::uint8_t c = codec == "zstd" ? 1 : codec == "lz4" ? 2 : 0;
  return {c, parse_compression_level(level)};
}

std::pair<std::uint8_t, std::uint8_t> host_compression(std::string_view compress, std::string_view level,
                                                      const std::optional<std::string>& env) {
  const std::string_view c = core::trim_unicode_whitespace(compress);
  if (c.empty() || c == "off") {
    // An environment value that is not valid UTF-8 counts as unset. With "zstd:max" there, a
    // request that says "off" gets (1, 2).
    if (!env || !core::valid_utf8(*env)) return {0, 1};
    return parse_compression_spec(*env);
  }
  // The joined string is a temporary that lives until the call returns; the result holds only
  // numbers, so no view into it remains.
  return parse_compression_spec(std::string(c) + ":" + std::string(core::trim_unicode_whitespace(level)));
}

std::uint64_t bandwidth_limit_of(double mbps) {
  // Written as a negation so that NaN, which fails every comparison, also ends here as no cap.
  if (!(mbps > 0)) return 0;
  // One megabit is 125000 bytes, so 8 Mbps becomes 1000000 bytes per second.
  const double bps = mbps * 125000.0;
  // As a double this constant rounds to 2^64. Converting a value that large, or infinity, to an
  // integer is undefined, so the test must come before the cast.
  if (bps >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bps);
}

std::vector<agent::IpAddress> read_interfaces(const std::vector<std::string>& texts) {
  std::vector<agent::IpAddress> out;
  for (const auto& t : texts) {
    const std::string_view s = core::trim_unicode_whitespace(t);
    // Zone suffixes and bracketed forms are dropped before parsing: "fe80::1%eth0" is skipped.
    if (s.find('%') != std::string_view::npos || s.find('[') != std::string_view::npos) continue;
    if (auto ip = agent::IpAddress::parse(s)) out.push_back(*ip);
  }
  return out;
}

Status require_picked_paths(const PathSet& picked, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    // Resolves symlinks and ".." and needs the path to exist, so a link is judged by its target.
    // The error_code form turns a missing file into a refusal instead of an exception.
    const auto canon = std::filesystem::canonical(p, ec);
    if (ec || !picked.contains(canon)) return fail(p);
  }
  return {};
}

std::string plan_size_text(std::uint64_t b) {
  const double d = static_cast<double>(b);
  // The unit is chosen before rounding, so 1048575 bytes reads "1024 KB" and 1048576 reads "1.0
  // MB".
  if (b < 1048576) return fmt::format("{:.0f} KB", d / 1024.0);
  if (b < 1073741824) return fmt::format("{:.1f} MB", d / 1048576.0);
  return fmt::format("{:.1f} GB", d / 1073741824.0);
}

std::string pricing_url() {
  const char* v = std::getenv("ZORVA_PRICING_URL");
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : std::string("https://zorva.example/pricing");
}

void enforce_plan_size_limit(agent::HostedFiles& hosted, std::vector<std::string>& notices,
                             std::string_view pricing) {
  auto plan = signal::plan_slot();
  if (!plan || plan->max_bytes == 0) return;
  // The call both removes the files and returns them, so each notice matches a removal. Sizes are
  // rounded: a file one byte over a 2147483648 limit shows "2.0 GB" on both sides.
  for (const auto& [name, size] : hosted.remove_larger_than(plan->max_bytes))
    notices.push_back(fmt::format("{} ({}) exceeds your {} plan limit ({}) \xe2\x80\x94 upgrade at {}", name,
                                  plan_size_text(size), plan->plan, plan_size_text(plan->max_bytes), pricing));
}

std::optional<std::string> clean_upload_name(std::string_view name) {
  const std::string_view s = core::trim_unicode_whitespace(name);
  // The limit is in bytes after trimming: 128 two-byte letters make 256 and are refused.
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, refusing
    // every non-ASCII name; the cast prevents that.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return std::nullopt;
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
  }
  return std::string(s);
}

std::optional<std::string> host_req_shape(std::string_view body) {
  // Built once, on the first call, and then shared as a constant; C++ makes that initialization
  // thread-safe.
  static const BodySpec spec = record("HostReq", {{"paths", T::Texts, true},
                             {"code", T::Text, true},
                             {"signalUrl", T::Text},
                             {"relay", T::Bool},
                             {"noFallback", T::Bool},
                             {"transport", T::Text},
                             {"multiconnect", T::Bool},
                             {"interfaces", T::Texts},
                             {"bandwidthMbps", T::F64},
                             {"compress", T::Text},
                             {"compressLevel", T::Text},
                             {"allowFanout", T::Bool},
                             {"cipher", T::Text},
                             {"mirrorS3", T::Text},
                             {"lan", T::Bool},
                             {"forceTurn", T::Bool},
                             {"webSeeds", T::TextMap}});
  return body_fault(body, spec);
}

std::optional<std::string> host_add_req_shape(std::string_view body) {
  static const BodySpec spec = record("HostAddReq", {{"transferId", T::Text, true}, {"paths", T::Texts, true}});
  return body_fault(body, spec);
}

std::optional<std::string> host_remove_req_shape(std::string_view body) {
  static const BodySpec spec = record("HostRemoveReq", {{"transferId", T::Text, true}, {"id", T::U64, true}});
  return body_fault(body, spec);
}

}  // namespace zorva::webd

namespace zorva::webd {

std::optional<std::string> join_req_shape(std::string_view body) {
  // Fields shared with the host record have the same types in both tables, so a change to one
  // usually belongs in the other.
  static const BodySpec spec = record("JoinReq", {{"code", T::Text, true},
                             {"outDir", T::Text, true},
                             {"signalUrl", T::Text},
                             {"relay", T::Bool},
                             {"noFallback", T::Bool},
                             {"transport", T::Text},
                             {"lan", T::Bool},
                             {"cipher", T::Text},
                             {"multiconnect", T::Bool},
                             {"interfaces", T::Texts},
                             {"forceTurn", T::Bool}});
  return body_fault(body, spec);
}

std::optional<std::string> download_req_shape(std::string_view body) {
  static const BodySpec spec = record("DownloadReq", {{"transferId", T::Text, true}, {"indices", T::U64s, true}});
  return body_fault(body, spec);
}

std::optional<std::string> confirm_sas_req_shape(std::string_view body) {
  static const BodySpec spec = record("ConfirmSasReq", {{"confirmId", T::Text, true}, {"accept", T::Bool, true}});
  return body_fault(body, spec);
}

}  // namespace zorva::webd
