/*
 * Turns a transfer's link and file manifests into a JSON record on disk: they are copied into a
 * DeliveryReceipt, which is rendered as text and written atomically under a name derived from the
 * transfer id. Building and rendering touch no file; directory and write errors arise only in the
 * last step and come back as a Result, which receipt_outcome_line turns into one log line. The
 * target directory can come from an environment variable, and without a usable value there is
 * none.
 */
#include <zorva/agent/receipts.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/core/atomic_file.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/core/utf8.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace zorva::agent {
namespace {

constexpr std::size_t kMaxIdChars = 64;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Null, invalid UTF-8 and a value that is blank after trimming all give no directory, so callers
// have one case to test for.
std::optional<std::filesystem::path> receipt_dir_from(const char* value) {
  if (!value) return std::nullopt;
  std::string_view raw(value);
  if (!core::valid_utf8(raw)) return std::nullopt;
  std::string_view t = trim_ws(raw);
  if (t.empty()) return std::nullopt;
  return std::filesystem::path(std::string(t));
}

std::optional<std::filesystem::path> receipt_dir_from_env() { return receipt_dir_from(std::getenv("ZORVA_RECEIPT_DIR")); }

DeliveryReceipt build_delivery_receipt_at(const PeerLink& link, std::string transfer_id,
                                          const std::vector<std::pair<signal::FileManifest, std::string>>& files,
                                          std::int64_t unix_ms) {
  DeliveryReceipt r;
  r.transfer_id = std::move(transfer_id);
  // A clock set before 1970 gives a negative time; it becomes 0, since the bare cast would wrap it
  // to a huge number.
  r.received_at_ms = unix_ms > 0 ? static_cast<std::uint64_t>(unix_ms) : 0;
  // Rests on the order of the path kinds: a value below kPathHttps is reported as quic, the rest
  // as https.
  r.transport = link.path_kind < kPathHttps ? "quic" : "https";
  r.relayed = link.relayed;
  r.sas = link.sas;
  r.peer_fingerprint = link.peer_fingerprint;
  r.files.reserve(files.size());
  for (const auto& [m, saved] : files) {
    ReceiptFile f;
    f.name = m.name;
    f.rel_path = m.rel_path;
    f.size = m.size > 0 ? static_cast<std::uint64_t>(m.size) : 0;
    f.root_hash = core::hash_hex(m.root_hash);
    f.saved_path = saved;
    r.files.push_back(std::move(f));
  }
  return r;
}

DeliveryReceipt build_delivery_receipt(const PeerLink& link, std::string transfer_id,
                                       const std::vector<std::pair<signal::FileManifest, std::string>>& files) {
  return build_delivery_receipt_at(link, std::move(transfer_id), files, wall_clock_ms());
}

// Keeps ASCII letters, digits, '-' and '_' and drops the rest, so that no separator or dot from
// the id reaches the file name: "a/../b1" becomes "ab1". Scanning stops at 64 kept characters, and
// an id with none left becomes "unknown".
std::string receipt_id(std::string_view transfer_id) {
  std::string id;
  for (char c : transfer_id) {
    if (!id_char(c)) continue;
    id += c;
    if (id.size() == kMaxIdChars) break;
  }
  return id.empty() ? "unknown" : id;
}

std::string receipt_file_name(std::string_view transfer_id) {
  return fmt::format("zorva-receipt-{}.json", receipt_id(transfer_id));
}

std::string receipt_json(const DeliveryReceipt& r) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("schema").u64(r.schema);
  w.key("transferId").string(r.transfer_id);
  w.key("receivedAtMs").u64(r.received_at_ms);
  w.key("transport").string(r.transport);
  w.key("relayed").boolean(r.relayed);
  w.key("sas").string(r.sas);
  w.key("peerFingerprint").string(r.peer_fingerprint);
  w.key("files").begin_array();
  for (const auto& f : r.files) {
    w.begin_object();
    w.key("name").string(f.name);
    if (!f.rel_path.empty()) w.key("relPath").string(f.rel_path);
    w.key("size").u64(f.size);
    w.key("rootHash").string(f.root_hash);
    w.key("savedPath").string(f.saved_path);
    w.key("verified").boolean(f.verified);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<std::filesystem::path> write_delivery_receipt(const std::filesystem::path& dir, const DeliveryReceipt& r) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  std::filesystem::path path = dir / receipt_file_name(r.transfer_id);
  auto written = core::write_file_atomic(path, receipt_json(r));
  if (!written) {
    const auto& e = written.error();
    // A failed rename is reported with the final path, the other steps with the temporary file
    // they were working on.
    if (e.step == core::AtomicWriteFailure::Step::Rename)
      return fail(fmt::format("rename {}: {}", path.string(), core::system_error_text(e.error)));
    return fail(fmt::format("write {}: {}", e.temp_path.string(), core::system_error_text(e.error)));
  }
  return path;
}

std::string receipt_outcome_line(const Result<std::filesystem::path>& written) {
  if (written) return fmt::format("[receipt] wrote delivery receipt: {}\n", written->string());
  return fmt::format("[receipt] could not write receipt: {}\n", written.error().text);
}

}  // namespace zorva::agent
