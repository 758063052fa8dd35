// The on-device diagnostics ledger of the command-line program: one connect
// row per route decision and one transfer row per finished send or receive,
// collected in a process-wide row buffer (at most 2048 rows) and flushed in
// the background into sealed files "ledger-<unix secs>[-n].zvq" in the active
// account's `diagnostics` folder, pruned to 90 days and 8 MiB. Rows hold no
// addresses or names: the network is a salted 16-hex-digit fingerprint.
//
// The row JSON (keys, order, omissions) is a file format read back by other
// programs. The recording switch, connect rows and the buffer's bound live
// in route_choice.hpp (set_diagnostics_enabled, record_connect_row).
//
// Every function may be called from any thread; the file functions block.
#pragma once

#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/transfer_hints.hpp>
#include <zorva/core/result.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::agent {

class TransferProgress;

// Hardware ceilings of this machine (bytes per second), from its last benchmark.
struct HwCeilings {
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> crypto_chacha_bps;
  friend bool operator==(const HwCeilings&, const HwCeilings&) = default;
};

struct LinkRow {
  std::uint64_t index = 0;
  std::uint64_t bytes = 0;
  std::optional<double> bps;
  friend bool operator==(const LinkRow&, const LinkRow&) = default;
};

struct TransferRow {
  std::uint64_t ts = 0;
  std::string role;  // "sender" or "receiver"
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool multiconnect = false;
  std::uint64_t subflows = 1;
  std::int64_t chunk_size = 0;  // signed in the row format
  std::int64_t streams = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t bytes = 0;
  double achieved_bps = 0;
  std::optional<double> read_bps, hash_bps, codec_bps, net_bps, verify_bps, write_bps;
  std::optional<std::string> bottleneck;  // ledger label ("sender-cpu", ...)
  std::vector<LinkRow> links;
  std::optional<HwCeilings> hw;
  std::string net;
};

// One ledger row: a connect row inline, a transfer row behind its own allocation.
struct Row {
  std::variant<ConnectRow, std::shared_ptr<const TransferRow>> value;

  Row() = default;
  Row(ConnectRow c) : value(std::move(c)) {}  // NOLINT: a row is either
  Row(TransferRow t) : value(std::make_shared<const TransferRow>(std::move(t))) {}  // NOLINT
  const ConnectRow* connect() const { return std::get_if<ConnectRow>(&value); }
  const TransferRow* transfer() const {
    auto* p = std::get_if<std::shared_ptr<const TransferRow>>(&value);
    return p ? p->get() : nullptr;
  }
};

// What a finished send or receive hands to its transfer row.
struct TransferSummary {
  std::vector<double> link_rates;  // per subflow, bytes per second; may be short
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t streams = 0;
  Bottleneck bottleneck = Bottleneck::Unknown;
};

// ---- rows

// The ledger label of a stage, or nothing for Unknown.
std::optional<std::string_view> bottleneck_ledger_label(Bottleneck b);

// Compact JSON of a row, `kind` first ("connect" or "transfer").
std::string encode_row(const Row& row);
// Reads a row back (optional keys may be absent; unknown kinds fail).
Result<Row> decode_row(std::string_view json);

// The row of a finished transfer, from the link, the stage counters of its
// progress record and the summary; `ts`, ceilings and fingerprint given.
TransferRow make_transfer_row(const PeerLink& link, const StageCounters& stages, const TransferSummary& summary,
                              std::uint64_t ts, std::optional<HwCeilings> hw, std::string net);

// Replaces the process-wide hardware ceilings (none: no `hw` in rows).
void set_hw_ceilings(std::optional<HwCeilings> hw);

// Appends a row to the buffer (the oldest rows go beyond 2048). Not gated by
// the recording switch: callers check it.
void push_ledger_row(Row row);
// Copies of the buffered rows (oldest first) and their number.
std::vector<Row> buffered_rows();
std::size_t buffered_row_count();
// Drops every buffered row (recording stays as it is).
void discard_buffered_rows();

// Records the transfer row of a finished send or receive (when recording is
// on) and starts a background flush. Never fails, never waits for the disk.
void record_transfer_row(const PeerLink& link, const TransferProgress& progress, TransferSummary summary);
// Waits until no background flush runs (true) or the limit passed (false);
// the program calls it before exiting so the last rows reach the disk.
bool wait_ledger_flushes(std::chrono::milliseconds limit);

// 16 lowercase hex digits naming the local network: HMAC-SHA256, keyed by a
// 30-day salt kept in "salt.zvq" of the ledger folder, of the sorted usable
// addresses and the first physical interface's name.
std::string network_fingerprint();
// The same over a given enumeration and salt (pure).
std::string network_fingerprint_of(const std::vector<InterfaceAddress>& interfaces,
                                   const std::array<std::uint8_t, 32>& salt);

// ---- storage

inline constexpr std::uint64_t kLedgerMaxAgeSecs = 7'776'000;  // 90 days
inline constexpr std::uint64_t kLedgerMaxBytes = 8'388'608;    // 8 MiB

// The active account's `diagnostics` folder, created, while its profile key
// is held; nothing otherwise (rows then stay in memory).
std::optional<std::filesystem::path> diagnostics_dir();
// That folder when it exists (no profile key needed, nothing created).
std::optional<std::filesystem::path> existing_diagnostics_dir();

// The Unix seconds of "ledger-<secs>[-...].zvq", or nothing.
std::optional<std::uint64_t> parse_ledger_file_name(std::string_view name);

struct LedgerFile {
  std::filesystem::path path;
  std::uint64_t ts = 0;
  std::uint64_t size = 0;
};
// The folder's ledger files, oldest first (an unreadable folder: none).
std::vector<LedgerFile> list_ledger_files(const std::filesystem::path& dir);

// {"v":1,"rows":[...]} compactly.
std::string encode_ledger_document(const std::vector<Row>& rows);
// The number of rows of a ledger document, or the reading error.
Result<std::size_t> count_ledger_rows(std::string_view document);

// Which of `files` (oldest first) pruning at `now` deletes: older than 90
// days, then the oldest until the rest is within 8 MiB. Indices, listing order.
std::vector<std::size_t> plan_ledger_prune(const std::vector<LedgerFile>& files, std::uint64_t now);

// Moves every buffered row into one new ledger file and prunes the folder;
// rows go back to the buffer when the write fails, and stay there while no
// folder is available.
void flush_ledger();

// ---- summary

struct LedgerStatus {
  std::optional<std::uint64_t> oldest;
  std::optional<std::uint64_t> newest;
  std::uint64_t files = 0;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t buffered = 0;
  bool stored = false;  // rows can be written now
};
// Never fails: what cannot be read is counted as far as it goes. Row counts
// of files already read (same size) come from a process-wide cache.
LedgerStatus ledger_status();

// Clears the ledger: drops the buffered rows (recording stays as it is),
// forgets the cached salt and row counts, then deletes the ledger files,
// "salt.zvq" and the "*.zvtmp" leftovers of the existing diagnostics folder
// (no profile key needed); other files stay. Every file is tried; the result
// is the number of ledger files deleted, or the first failure other than a
// file already gone ("remove <path>: <system error>"). No folder, or one
// that cannot be listed: 0. Blocking.
Result<std::uint64_t> clear_ledger();

}  // namespace zorva::agent
