// What the receiver accepts of a host's announcements: every file manifest of
// a catalog, the catalog's empty folders, and each Hello's manifest against
// the catalog entry that was asked for. Pure functions.
#pragma once

#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/frame.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

inline constexpr std::uint64_t kMaxFileSize = 17'592'186'044'416;  // 16 TiB
inline constexpr std::int64_t kMinManifestChunkSize = 65'536;
inline constexpr std::int64_t kMaxManifestChunkSize = 67'108'864;
inline constexpr std::int64_t kMaxManifestChunkCount = 268'435'456;
inline constexpr std::size_t kMaxCatalogFiles = 4096;
inline constexpr std::size_t kMaxEmptyDirs = 4096;

// Absent when the manifest passes; "bad_manifest" otherwise (safe name, size
// at most 16 TiB, chunk size 64 KiB..64 MiB, chunkCount == ceil(size/chunkSize)
// and at most 2^28, relPath splitting with its last part equal to the name).
std::optional<std::string> validate_manifest(const signal::FileManifest& m);
// Absent when at most 4096 entries each split as relative paths; "bad_catalog".
std::optional<std::string> validate_empty_dirs(const std::vector<std::string>& dirs);
// Whether a Hello's manifest is the catalog entry asked for (a pending entry
// only fixes name, relPath and size).
bool hello_matches_catalog(const signal::FileManifest& hello, const signal::FileManifest& entry);

// A Hello's `fileNonce`: "+"? and at most 32 hex digits, as 16 bytes most
// significant first; anything else is no nonce.
std::optional<transport::StreamTag> parse_file_nonce(std::string_view s);
// Data streams of one file: the Hello's count within 1 .. min(256 MiB / chunk
// size, 32).
std::uint64_t file_stream_count(std::int64_t chunk_size, std::int64_t streams);
// What the data streams of one file hold together while the file is busy
// with another stream's write (each stream's payload buffer): a share of
// this each, in whole pieces of core::kChunkPieceLen, at least
// kMinStreamHold (one piece, what a stream reads at a time) and at most
// kMaxStreamHold (a whole chunk of 4 MiB, which then goes to the file in
// one write). On a bond of two or more QUIC subflows (`quic_bond`) each
// stream holds at most kBondStreamHold: a sender on a short path runs few
// streams per subflow there and gives each subflow that comes up during the
// file streams of its own, beyond the count its hello announced, so shares
// of that count would add up to more than the budget (three pieces each
// on ten streams raised the receiver's peak memory by a tenth).
inline constexpr std::uint64_t kFileHoldBudget = 8u << 20;
inline constexpr std::size_t kMinStreamHold = 262'144;
inline constexpr std::size_t kMaxStreamHold = 16 * 262'144;
inline constexpr std::size_t kBondStreamHold = 2 * 262'144;
std::size_t stream_hold_limit(std::uint64_t streams, bool quic_bond);
// Whether the writes into a partial file may queue behind the one being made
// (core::RandomAccessFile::take_queued_writes): a file held in memory, of
// at least kQueuedWritesChunks chunks and more than one data stream, whose
// streams then hand their held bytes to the blocking pool one after the
// other; a smaller file's writes seldom meet.
inline constexpr std::int64_t kQueuedWritesChunks = 8;
bool file_writes_may_queue(bool in_memory, std::int64_t chunk_count, std::uint64_t streams);
// Whether such a file's writes queue, by the processors the machine has free
// when the file starts: the writer hands the file on to queued callers that
// are woken, which pays (2 GiB in 1.28 s against 1.34 s in memory) only when
// each one woken runs at once; beside a load of one thread per processor the
// file stood idle while the one to take over waited for one (a fifth
// slower).
inline constexpr double kQueuedWritesFreeCores = 4;
bool file_writes_queue_now(double free_cores);
// Whether chunk-verification mode fits the manifest: a power-of-two chunk
// size of at least 1 KiB and 2 to 2^22 chunks.
bool cv_mode_fits(const signal::FileManifest& m);

// A queued frame taken for the file the receiver may open before its turn,
// by a job on the blocking pool: the hello, when the frame is a Hello of
// version 1, without FEC, whose cv mode fits and whose manifest matches the
// catalog entry asked for (absent otherwise: the frame then goes the usual
// way, with its checks and replies); and whether the job may take the next
// frame as the next file's hello: not after a frame that is no such hello,
// nor after a hello whose chunk verification layer follows it.
struct EarlyOpen {
  std::optional<signal::Hello> hello;
  bool go_on = false;
};
EarlyOpen early_open_step(const transport::Frame& frame, const signal::FileManifest& entry);

enum class CatalogCheck { Ok, BadFiles, BadEmptyDirs };
// File count, then each manifest in order, then the empty folders.
CatalogCheck check_catalog(const signal::Catalog& c);
// Why a catalog is refused, for both users: the first fault in the order of
// check_catalog, naming the entry (its name escaped for a terminal).
struct CatalogRefusal {
  CatalogCheck check = CatalogCheck::BadFiles;
  std::string reason;
};
std::optional<CatalogRefusal> catalog_refusal(const signal::Catalog& c);
// Why one manifest is no valid catalog entry (nothing when it is one).
std::optional<std::string> manifest_fault(const signal::FileManifest& m);

}  // namespace zorva::agent
