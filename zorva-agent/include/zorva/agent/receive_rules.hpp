// The receive side's decisions that are not checks of a peer's
// announcement (those are in receive_checks.hpp): which files are asked
// for and with which features, why a Hello or a file's open is refused,
// what a file's resume state reports and how its receive phase ends. Pure
// functions.
#pragma once

#include <zorva/agent/receive_file.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

// The files asked for of a catalog of `count` files: the selector's indices
// that name one, ascending, each once.
std::vector<std::uint64_t> wanted_files(const std::vector<std::uint64_t>& selected, std::size_t count);
// The first file larger than an account's plan allows (`max_bytes` 0: no
// limit).
std::optional<std::size_t> over_plan_limit(const std::vector<signal::FileManifest>& files, std::uint64_t max_bytes);
// The optional features the receiver names in its Select, before those the
// server disabled are taken out: "lane-reuse" for a sender with tagged
// streams ("redial"), and "pipeline" too when the sender offers it and the
// setting is on.
std::vector<std::string> asked_features(const std::vector<std::string>& offered, bool pipeline_on);

// Why a Hello is refused: the ProtoError {code, message} for the sender and
// the failure text of the session, checked in this order: a version other
// than 1 ("version_mismatch"), a manifest unlike the catalog entry
// ("bad_manifest"), cv mode on a manifest it does not fit ("bad_frame"), FEC
// without a nonce, datagrams, a codec or a usable chunk size ("bad_frame").
// Absent when the Hello is accepted.
struct HelloRefusal {
  std::string code;
  std::string message;
  std::string failure;
  friend bool operator==(const HelloRefusal&, const HelloRefusal&) = default;
};
std::optional<HelloRefusal> hello_refusal(const signal::Hello& hello, const signal::FileManifest& entry,
                                          bool has_datagrams);

// What the sender is told when a file's open failed (a ProtoError {code,
// message}), and the failure the file ends with: a refused name
// ("bad_manifest" with the name check's words, the sink's error itself),
// another failure to reserve ("io_error", "cannot open destination"), the
// journal ("io_error", "cannot open resume journal"; "resume load: {e}") or
// the partial file ("io_error", "cannot open destination"; "create partial:
// {e}"); every failure but a refused name is marked `kLocalFailure`. Absent
// when every step succeeded.
struct OpenRefusal {
  std::string code;
  std::string message;
  Error failure;
};
std::optional<OpenRefusal> open_refusal(const OpenedPartial& opened);

// The have-bitmap a file's resume state reports (bits most significant
// first): what the journal holds, less the chunks seeded just now from a
// local copy (the sender counts those as its own to send); none when
// nothing is left.
std::optional<std::vector<std::uint8_t>> reported_bitmap(std::optional<std::vector<std::uint8_t>> held,
                                                         const std::vector<std::uint64_t>& seeded);
// The bytes of `held` chunks of the file, the last (shorter) one among them
// when `last_held`.
std::uint64_t held_bytes(const signal::FileManifest& m, std::uint64_t held, bool last_held);

// How a file's receive phase ends: checked against its root (every chunk
// in, or its last chunk's job ended it), paused, failed (a chunk writer's
// fatal error), cut off (the link lost before every chunk was in), or
// incomplete.
enum class FileEnd { Verify, Paused, Failed, LinkLost, Incomplete };
FileEnd file_end(bool ended_early, bool paused, bool failed, bool link_lost, bool all_done);

// ---- files whose ends overlap
// With the files-ahead agreement the end of a small file (its sync, its
// check against the root, its commit and Done) runs on while the next
// file's chunks arrive; every frame still goes out in the files' order
// (ControlTurns).

// A frame of the file of `turn` while the turn of `current` is being
// written: held for later, or written now (its own turn, or a late frame of
// a file that has ended).
enum class TurnWrite : std::uint8_t { Now, Hold };
TurnWrite turn_write(std::uint64_t turn, std::uint64_t current);

struct BehindLimits {
  std::size_t files = 8;            // ends running at once (fewer than the blocking pool's threads)
  std::uint64_t bytes = 8'388'608;  // the sizes of their files together
};
// Whether the end of a file of `size` bytes may run behind the files after
// it: with the agreement, a file of at most the byte budget.
bool end_may_run_behind(bool agreed, std::uint64_t size, const BehindLimits& limits = {});
// Whether the next file may start while `running` ends of `running_bytes`
// still run: below both limits (with none running, always).
bool may_start_next(std::size_t running, std::uint64_t running_bytes, const BehindLimits& limits = {});
// Whether a file's end job (sync, read-back, commit) goes through the
// session's JobsJoined, queued behind the ends before it on the pool jobs
// already taking them instead of waking a pool thread of its own (see
// needs_pool_job): an end that runs behind, of a file held in memory (a few
// tens of microseconds of work that waits for no device; on a disk each end
// keeps a pool job of its own so that their syncs overlap).
bool end_joins_queue(bool runs_behind, bool in_memory, bool has_queue);

// ---- files opened ahead
// With files ahead agreed, the files after the one that starts have their
// hellos queued mostly: a job on the blocking pool takes them and opens
// their partial files before their turns, a few files per job.
struct OpenAheadLimits {
  std::size_t files = 8;   // taken beyond the file that starts, at most
  std::size_t refill = 4;  // a job starts once fewer than this are taken
};
// How many files the job that starts now as file `current` (of `count`)
// starts is to take, from the first file whose hello no job took
// (`next_untaken`) on: none while a job runs or enough are taken already,
// else up to `files` beyond the current one.
std::size_t files_to_open_ahead(std::size_t current, std::size_t next_untaken, std::size_t count, bool job_running,
                                const OpenAheadLimits& limits = {});

}  // namespace zorva::agent
