// The command-line sender's side of the catalog protocol, one call per
// connection attempt: walk the named paths, hash the whole offer, send the
// Catalog, read the receiver's Select, agree the features and send every
// selected file. Also the offer hashing it runs first and the small helpers
// that the receive session shares.
#pragma once

#include <zorva/agent/compress.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/peer_link.hpp>
#include <zorva/agent/source_changes.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::agent {

// ---- offer hashing

struct OfferEntry {
  std::string path;
  std::string rel_path;  // empty for a file named on its own
  FileStamp stamp;       // as the walk saw the file
};

struct ChunkPlan {
  std::optional<std::int64_t> fixed;  // ZORVA_MC_CHUNK
  bool multiconnect = false;
  bool cv_grain = false;
};

// The plan from ZORVA_MC_CHUNK and ZORVA_CV_LAYER_GRAIN.
ChunkPlan chunk_plan_from_env(bool multiconnect);
// The chunk size of a file of `size` bytes.
std::uint64_t plan_chunk_size(const ChunkPlan& plan, std::uint64_t size);

struct HashedFile {
  FileManifest manifest;
  std::shared_ptr<const FileSource> source;
  std::shared_ptr<const std::vector<core::Hash>> cv_layer;  // null when hashed plainly
};

// How far the hashing of an offer has come: its files and bytes (as the walk
// saw them), and how many of them are hashed. Read while it runs.
struct HashProgress {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> bytes_done{0};
};
// "[send] the receiver is connected; still hashing the offer: ..." with the
// files and bytes so far.
std::string still_hashing_line(const HashProgress& p);

// Hashes every entry completely on up to one thread per processor; one result
// per entry, in order ("manifest {path}: {error}", "open {path}: {error}").
// Offers of 1 GiB or more print a progress line to standard error. Blocks.
// `progress`, when given, follows the work.
std::vector<Result<HashedFile>> hash_offer(const std::vector<OfferEntry>& entries, const ChunkPlan& plan,
                                           HashProgress* progress = nullptr);

// ---- selection and features

// The selected indices, ascending; "index {} out of range 0..{}".
Result<std::vector<std::uint64_t>> resolve_selection(const signal::Select& sel, std::size_t file_count);
bool has_feature(const std::vector<std::string>& features, std::string_view name);
// Named in a receiver's Select when it takes tagged data streams back after
// a hand-back record (transport::write_hand_back) and routes them by the next
// tag; a sender then keeps its lanes' streams for the next file.
inline constexpr std::string_view kLaneReuseFeature = "lane-reuse";
// Named in the sender's Catalog and, in answer, in the receiver's Select:
// the sender may start the next files before the current one's Done (see
// files_ahead in send_file.hpp). On by default; ZORVA_PIPELINE=0 leaves it
// out on either side, which keeps files strictly one after another.
inline constexpr std::string_view kPipelineFeature = "pipeline";
bool pipeline_setting();
// What a sender's Catalog names of it: the feature, unless switched off here
// or by the server (its disabled capabilities).
std::vector<std::string> pipeline_offer();

// ---- files ahead
// With both peers naming kPipelineFeature, the sender keeps several files
// started beyond the one it finishes: their hellos are out, and a small
// file's one record with each, so that a long round trip is not paid once
// per file. The receiver still takes the files one after another, in order,
// and answers each with its resume state, its Acks and its Done, so that
// every frame it sends belongs to the oldest file not ended yet; what it has
// not taken yet waits in its control inbox and, by tag, in its stream router.
struct AheadLimits {
  std::size_t files = 32;          // started beyond the current file
  std::uint64_t bytes = 8'388'608;  // their sizes together
};
// How many of the files after the current one (`sizes`, in sending order)
// are to be started now: without the agreement one (the hello of the next
// file, as every receiver takes it); with it the longest run within both
// limits, and at least one.
std::size_t files_ahead(const std::vector<std::uint64_t>& sizes, bool agreed, const AheadLimits& limits = {});
// Whether a file started ahead sends its record before its resume state: a
// one-chunk file of at most 1 MiB. (Should the receiver hold that chunk from
// an earlier attempt, it drops the stream unread and the lane that reuses it
// dials again.)
bool record_before_resume(bool agreed, const FileManifest& m);
Codec agree_codec(Codec requested, const std::vector<std::string>& features);
// What both peers agreed for the session's files, from the receiver's
// features (`selected`, those turned off here left out), the sender's
// Catalog features (`offered`), the codec asked for and whether this link
// may carry datagram mode (the setting is on, the link is not relayed and
// has datagrams).
struct SessionTerms {
  bool cv = false;
  bool cv_layer = false;
  bool fec = false;
  Codec codec = Codec::None;
  bool redial = false;
  bool lane_reuse = false;  // streams go back for the next file (tagged streams only)
  bool ahead = false;       // files ahead (tagged streams only)
};
SessionTerms session_terms(const std::vector<std::string>& selected, const std::vector<std::string>& offered,
                           Codec requested, bool fec_allowed);
// The position in `selection` up to which files are started while the
// file at position `k` is finished (see files_ahead).
std::size_t ahead_end(std::size_t k, const std::vector<std::uint64_t>& selection,
                      const std::vector<FileManifest>& files, bool agreed);
// The same over `count` files whose sizes `size_of` gives by position; a
// file without one (not ready yet) ends the run of files ahead.
std::size_t ahead_end(std::size_t k, std::size_t count,
                      const std::function<std::optional<std::uint64_t>(std::size_t)>& size_of, bool agreed);
std::uint64_t selected_chunk_total(const std::vector<std::uint64_t>& indices, const std::vector<FileManifest>& files);
std::uint64_t selected_byte_total(const std::vector<std::uint64_t>& indices, const std::vector<FileManifest>& files);
// The plan-limit text for the first file above the announced plan's maximum.
std::optional<std::string> check_plan_limit(const std::vector<FileManifest>& files);

// ---- the session

class EarlyControl;
// The offer walked and hashed ahead of the first session, while the peers
// meet (its blocking work runs on the runtime's blocking pool).
class OfferAhead;
// The offer as check_offer_walk found it.
struct CheckedOffer;
// Starts walking and hashing `paths` with `plan` at once; with the check of
// the same paths, it hashes the files that check walked instead of walking
// them again.
std::shared_ptr<OfferAhead> start_offer_ahead(rt::Executor ex, std::vector<std::string> paths, ChunkPlan plan,
                                              std::shared_ptr<const CheckedOffer> checked = {});
// The peer has come: once the files are hashed, the walk that finds what
// changed since is taken now, beside the link's set-up, instead of once the
// link is up. A session that starts soon after takes it for its own walk.
void offer_peer_came(OfferAhead& ahead);

// What the attempts of one transfer know of each other, on the sending
// side: the catalog the receiver first selected from, its selection and the
// files sent completely since (indices of that catalog), and the selected
// files that a later attempt found changed or gone (each named once on
// standard error).
struct OfferMemory {
  std::mutex m;
  std::optional<std::vector<FileManifest>> offered;
  std::set<std::uint64_t> wanted;
  std::set<std::uint64_t> sent;
  std::vector<SourceChange> changes;
  // Files (by index in the first catalog) already named as changed, when an
  // attempt found them moved while they were sent.
  std::set<std::uint64_t> named;
  std::string transfer_id;  // of the latest attempt's catalog
  // The latest attempt ended with the receiver's own end of the control
  // stream: it knows the transfer is over.
  bool receiver_ended = false;
  // The latest attempt failed after every chunk of every selected file had
  // reached the receiver as far as the sender can tell (see send_in_order;
  // only the last Done was missing): it may hold everything.
  bool all_out = false;
  // Forward error correction made no progress on this transfer's path: the
  // attempts after it send over streams only.
  bool fec_stalled = false;
};

struct SendSessionArgs {
  std::vector<std::string> paths;
  // Shared by the attempts of one transfer; null: each attempt stands alone.
  std::shared_ptr<OfferMemory> memory;
  // Taken by a session whose link asks for the same chunk plan (then null):
  // that session waits for it instead of hashing the offer itself.
  std::shared_ptr<OfferAhead> ahead;
  PeerLink* link = nullptr;  // borrowed for the call
  // The control stream already opened while the SAS was asked; none: the
  // session opens it.
  std::shared_ptr<EarlyControl> early_control;
  std::shared_ptr<TransferProgress> progress;
  Codec codec = Codec::None;
  std::uint8_t level = 1;
};

rt::Awaitable<Status> send_session(SendSessionArgs args);

// How long a side whose control stream saw both ends waits for the peer to
// take its own end (PeerSend::end_taken) before the link goes: a few round
// trips of a long path, so that a lost FIN is resent instead of being cut off
// by the connection's close (the peer would then count the session as broken
// off and leave word at the hub).
inline constexpr std::chrono::milliseconds kControlEndWait{1000};
// `taken` (an end_taken wait) within kControlEndWait: true when it completed
// without error.
rt::Awaitable<bool> end_taken_in_time(rt::Awaitable<Status> taken);

// What can be checked of an offer before any connection, with the session's
// own texts (blocking: run it where blocking is allowed): "no files to send",
// "{path}: {error}", "{path}: unusable folder name", "no files to send
// (folder empty or all entries skipped)", "too many entries ({}) — the
// catalog max is {}", and "manifest {path}: {error}" for a file that cannot
// be opened for reading.
Status check_offer(const std::vector<std::string>& paths);
// The same check, keeping the walk it made for start_offer_ahead.
Result<std::shared_ptr<const CheckedOffer>> check_offer_walk(const std::vector<std::string>& paths);

}  // namespace zorva::agent
