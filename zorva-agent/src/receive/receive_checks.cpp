/*
 * Checks what a peer offers before anything of it is received, and works out the limits a transfer
 * runs under. A catalog and each file's hello go through the same manifest test; a hello is then
 * compared with its catalog entry, both when it is answered with a refusal and when a file is
 * opened early. The rest are small calculations: which files are wanted, which features to ask
 * for, how many streams to use and how much each may hold. The functions keep no state between
 * calls, so their order matters only where one calls another.
 */
#include <zorva/agent/dest_paths.hpp>
#include <zorva/agent/names.hpp>
#include <zorva/agent/receive_checks.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/compress.hpp>
#include <zorva/agent/fec.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>

#include <zorva/core/integrity.hpp>
#include <zorva/core/terminal_text.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace zorva::agent {

// Returns the first fault as a phrase that catalog_refusal puts after the file's number and name,
// or nullopt when the manifest is usable.
std::optional<std::string> manifest_fault(const signal::FileManifest& m) {
  if (!is_safe_file_name(m.name)) return std::string("its name is not usable as a file name");
  if (m.size < 0 || static_cast<std::uint64_t>(m.size) > kMaxFileSize)
    return fmt::format("its size {} is out of range (0 to {} bytes)", m.size, kMaxFileSize);
  if (m.chunk_size < kMinManifestChunkSize || m.chunk_size > kMaxManifestChunkSize)
    return fmt::format("its chunk size {} is out of range ({} to {} bytes)", m.chunk_size, kMinManifestChunkSize,
                       kMaxManifestChunkSize);
  // The division rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. The range checks above
  // must stay ahead of it, since it divides by chunk_size and adds to size. An empty file has no
  // chunks.
  const std::int64_t expected = m.size == 0 ? 0 : (m.size + m.chunk_size - 1) / m.chunk_size;
  if (m.chunk_count < 0 || m.chunk_count > kMaxManifestChunkCount || m.chunk_count != expected)
    return fmt::format("its chunk count {} does not fit its size and chunk size ({} expected, at most {})",
                       m.chunk_count, expected, kMaxManifestChunkCount);
  // A file without a relative path is known by its name alone, so there is nothing left to
  // compare.
  if (m.rel_path.empty()) return std::nullopt;
  auto parts = split_rel_path(m.rel_path);
  if (!parts || parts->empty()) return std::string("its relative path is not valid");
  if (parts->back() != m.name) return std::string("its relative path does not end in its name");
  return std::nullopt;
}

std::optional<std::string> validate_manifest(const signal::FileManifest& m) {
  if (manifest_fault(m)) return std::string("bad_manifest");
  return std::nullopt;
}

// One bad path refuses the whole list. A path listed twice passes.
std::optional<std::string> validate_empty_dirs(const std::vector<std::string>& dirs) {
  if (dirs.size() > kMaxEmptyDirs) return "bad_catalog";
  for (const auto& d : dirs)
    if (!split_rel_path(d)) return "bad_catalog";
  return std::nullopt;
}

std::optional<CatalogRefusal> catalog_refusal(const signal::Catalog& c) {
  // At most this much of a name goes into the reason.
  constexpr std::size_t kShownName = 80;
  // Makes a peer's text fit for a message. The raw text is cut first, so a huge name is not
  // escaped in full, and the escaped text is cut again, as escaping can lengthen it.
  auto shown = [&](const std::string& text) {
    std::string e = core::escape_for_terminal(text.substr(0, std::min(text.size(), kShownName * 4)));
    if (e.size() > kShownName) {
      // The cut can fall inside a UTF-8 character: trailing continuation bytes go first, then the
      // lead byte they belonged to. A character that ended exactly at the cut is dropped too.
      e.resize(kShownName);
      while (!e.empty() && (static_cast<unsigned char>(e.back()) & 0xC0) == 0x80) e.pop_back();
      if (!e.empty() && static_cast<unsigned char>(e.back()) >= 0xC0) e.pop_back();
      e += "\xe2\x80\xa6";
    }
    return e;
  };
  if (c.files.size() > kMaxCatalogFiles)
    return CatalogRefusal{CatalogCheck::BadFiles,
                          fmt::format("it offers {} files, more than {}", c.files.size(), kMaxCatalogFiles)};
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const auto& f = c.files[i];
    if (auto fault = manifest_fault(f))
      return CatalogRefusal{CatalogCheck::BadFiles,
                            fmt::format("file {} (\"{}\"): {}", i, shown(f.rel_path.empty() ? f.name : f.rel_path),
                                        *fault)};
  }
  if (c.empty_dirs.size() > kMaxEmptyDirs)
    return CatalogRefusal{CatalogCheck::BadEmptyDirs, fmt::format("it lists {} empty folders, more than {}",
                                                                  c.empty_dirs.size(), kMaxEmptyDirs)};
  for (std::size_t i = 0; i < c.empty_dirs.size(); ++i)
    if (!split_rel_path(c.empty_dirs[i]))
      return CatalogRefusal{CatalogCheck::BadEmptyDirs,
                            fmt::format("empty folder {} (\"{}\"): its path is not valid", i, shown(c.empty_dirs[i]))};
  return std::nullopt;
}

// The hello's own manifest must be valid even if it equals the entry. For a pending entry only
// name, path and size are compared; root hash and chunk layout may differ.
bool hello_matches_catalog(const signal::FileManifest& h, const signal::FileManifest& c) {
  if (validate_manifest(h)) return false;
  const bool same_file = h.name == c.name && h.rel_path == c.rel_path && h.size == c.size;
  if (c.pending) return same_file;
  const bool same_root = core::hash_equal(h.root_hash, c.root_hash);
  return same_file && same_root && h.chunk_size == c.chunk_size && h.chunk_count == c.chunk_count;
}

// Indices out of range are dropped, and the rest sorted with duplicates removed: {3, 1, 3, 9} with
// a count of 4 gives {1, 3}.
std::vector<std::uint64_t> wanted_files(const std::vector<std::uint64_t>& selected, std::size_t count) {
  std::vector<std::uint64_t> wanted;
  for (auto i : selected)
    if (i < count) wanted.push_back(i);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return wanted;
}

// Gives the index of the first file above the limit. A max_bytes of 0 means no limit, and a file
// of exactly max_bytes passes.
std::optional<std::size_t> over_plan_limit(const std::vector<signal::FileManifest>& files, std::uint64_t max_bytes) {
  if (max_bytes == 0) return std::nullopt;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (static_cast<std::uint64_t>(files[i].size) > max_bytes) return i;
  return std::nullopt;
}

std::vector<std::string> asked_features(const std::vector<std::string>& offered, bool pipeline_on) {
  // Tagged streams go through the router, which also takes them back.
  std::vector<std::string> asked;
  // Without "redial" nothing is asked for, so the pipeline feature is never asked for without lane
  // reuse.
  if (!has_feature(offered, "redial")) return asked;
  asked.emplace_back(kLaneReuseFeature);
  // Files started ahead: their hellos wait in the inbox and their streams
  // in the router until this side takes them, one after another.
  if (has_feature(offered, kPipelineFeature) && pipeline_on) asked.emplace_back(kPipelineFeature);
  return asked;
}

std::optional<HelloRefusal> hello_refusal(const signal::Hello& h, const signal::FileManifest& entry,
                                          bool has_datagrams) {
  const signal::FileManifest& m = h.manifest;
  // The version is tested first, so that a peer speaking another version is told so and not that
  // its manifest is bad.
  if (h.version != 1) return HelloRefusal{"version_mismatch", "version mismatch", "protocol version mismatch"};
  if (!hello_matches_catalog(m, entry))
    return HelloRefusal{"bad_manifest", "hello does not match catalog",
                        "server shipped a file that differs from the catalog"};
  if (h.cv && !cv_mode_fits(m))
    return HelloRefusal{"bad_frame", "invalid cv mode for manifest",
                        "sender requested cv mode on an incompatible manifest"};
  // A nonce that does not parse counts as absent here.
  if (h.fec && !fec_check_hello(parse_file_nonce(h.file_nonce).has_value(), has_datagrams,
                                parse_codec(h.codec) != Codec::None,
                                static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0))))
    return HelloRefusal{"bad_frame", "invalid fec mode", "sender requested fec mode without its prerequisites"};
  return std::nullopt;
}

// Files are checked before empty folders, so a catalog with faults in both yields BadFiles.
CatalogCheck check_catalog(const signal::Catalog& c) {
  auto r = catalog_refusal(c);
  return r ? r->check : CatalogCheck::Ok;
}

// "+"? hex digits of at most 128 bits, as 16 bytes most significant first.
std::optional<transport::StreamTag> parse_file_nonce(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  transport::StreamTag tag{};
  for (char c : s) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    // A set top nibble means the next shift would push a digit out, so the value is refused as
    // over 128 bits. Leading zeros do not count towards that limit.
    if (d < 0 || (tag[0] >> 4) != 0) return std::nullopt;
    // Shifts all 16 bytes left by one digit, and the new digit enters at the end: "abc" leaves
    // 0x0a in tag[14] and 0xbc in tag[15].
    for (std::size_t i = 0; i < 15; ++i) tag[i] = static_cast<std::uint8_t>((tag[i] << 4) | (tag[i + 1] >> 4));
    tag[15] = static_cast<std::uint8_t>((tag[15] << 4) | d);
  }
  return tag;
}

// Chunk size times streams stays within 268435456 bytes, except that one stream is always allowed.
// With chunks of 67108864 bytes and 8 streams asked for, 268435456 / 67108864 = 4 streams result.
std::uint64_t file_stream_count(std::int64_t chunk_size, std::int64_t streams) {
  const std::uint64_t c = chunk_size < 2 ? 1 : static_cast<std::uint64_t>(chunk_size);
  std::uint64_t s = c > 268'435'456 ? 0 : 268'435'456 / c;
  s = std::max<std::uint64_t>(s, 1);
  if (streams < 1) return 1;
  return std::min<std::uint64_t>({s, static_cast<std::uint64_t>(streams), 32});
}

std::size_t stream_hold_limit(std::uint64_t streams, bool quic_bond) {
  constexpr std::uint64_t piece = core::kChunkPieceLen;
  static_assert(kMinStreamHold % piece == 0 && kMaxStreamHold % piece == 0 && kBondStreamHold % piece == 0);
  // Rounded down to whole pieces. The assertion above keeps the clamp's bounds on whole pieces
  // too, so the result is one in either case. Zero streams count as one.
  const std::uint64_t share = kFileHoldBudget / std::max<std::uint64_t>(streams, 1) / piece * piece;
  const std::uint64_t most = quic_bond ? kBondStreamHold : kMaxStreamHold;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, kMinStreamHold, most));
}

// Needs no look at the machine's load, so share_file asks this first and reads the load only when
// it holds.
bool file_writes_may_queue(bool in_memory, std::int64_t chunk_count, std::uint64_t streams) {
  return in_memory && chunk_count >= kQueuedWritesChunks && streams > 1;
}

bool file_writes_queue_now(double free_cores) { return free_cores >= kQueuedWritesFreeCores; }

bool cv_mode_fits(const signal::FileManifest& m) {
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096.
  const bool pow2 = m.chunk_size >= 1024 && (m.chunk_size & (m.chunk_size - 1)) == 0;
  return pow2 && m.chunk_count >= 2 && m.chunk_count <= 4'194'304;
}

// Returns an empty result for a frame that is no hello, does not parse, or would not pass the
// checks here. A hello asking for fec is left out as well, even a valid one.
EarlyOpen early_open_step(const transport::Frame& frame, const signal::FileManifest& entry) {
  if (frame.kind != static_cast<std::uint8_t>(transport::FrameKind::Hello)) return {};
  auto hello = signal::parse_hello(std::string_view(reinterpret_cast<const char*>(frame.body.data()), frame.body.size()));
  if (!hello || hello->version != 1 || hello->fec || (hello->cv && !cv_mode_fits(hello->manifest)) ||
      !hello_matches_catalog(hello->manifest, entry))
    return {};
  // Read before the hello is moved into the result, as afterwards it would come from a moved-from
  // object. A hello that has cv_layer set is still returned, but with go_on false.
  const bool go_on = !hello->cv_layer;
  return EarlyOpen{std::move(*hello), go_on};
}

}  // namespace zorva::agent
