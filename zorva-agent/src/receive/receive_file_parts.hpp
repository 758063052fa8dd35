// The steps of receive_file that live in files of their own: opening the
// destination (special entries never opened), seeding from a copy already at
// the destination, and the end decision with the file's completion. Shared
// by those files and receive_file.cpp only.
#pragma once

#include <zorva/agent/receive_file.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

// The destination, journal and partial file of a file that starts, or the
// path of the copy already at its destination.
struct ReceiveStart {
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::optional<std::string> held;
  std::string saved_as;  // see OpenedPartial
};

// ---- destination opening (destination_open.cpp)

// Reserves the file's name, loads its journal and opens its partial file
// (or takes what the job of the file before opened); a refusal is told to
// the sender with its code and message.
rt::Awaitable<Result<ReceiveStart>> start_partial(ReceiveFileArgs& a, const RelPath& comps);

// Whether the partial file `f` holds the chunks `journal` marks (at least
// one), each hashed against the offer's chunk hashes `layer` (without it,
// only a file of one chunk, against its root). Blocks.
bool held_chunks_hold(core::RandomAccessFile& f, const signal::FileManifest& m,
                      const std::vector<core::Hash>* layer, const ResumeJournal& journal);

// ---- local-copy seeding (local_copy_seed.cpp)

// Chunks already on this disk, at the file's own name below the destination
// (only with an expected chaining-value layer): copied into the partial file
// and marked. Never fails.
rt::Awaitable<std::vector<std::uint64_t>> seed_from_local(ReceiveFileArgs& a, const RelPath& comps,
                                                          const ReceiveStart& s);

// ---- end decision and completion (file_end.cpp)

// The end of a file run by the job that writes its last chunk.
struct EarlyEnd;

struct EndInputs {
  const ReceiveFileArgs& args;
  const RelPath& components;
  std::shared_ptr<FileReceiveShared> file;
  bool paused;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<EarlyEnd> early;
  bool turn_ended = false;  // the Done went out as the turn's last frame
};

// Plans where the file ends when it may end in the job that writes its last
// chunk (nothing when it ends here).
std::shared_ptr<EarlyEnd> plan_early_end(const ReceiveFileArgs& a, FileReceiveShared& f, const RelPath& comps,
                                         const ReceiveStart& s);
// Decides how the file ended and, for a complete one, checks its root,
// commits it and sends its Done.
rt::Awaitable<Result<std::string>> end_file(EndInputs& in);
// Whether the receive phase left the file to be checked (every chunk in,
// no failure, not paused): its end may then run behind.
bool ends_in_check(FileReceiveShared& f, bool paused);
// A saved file's last frame is out (or held in its turn): the files after
// it may write theirs.
rt::Awaitable<void> end_turn(const ReceiveFileArgs& a, const EndInputs& end, const Result<std::string>& r);
// A file's end that has a path saved it (see FileReceiveShared::saved).
void note_saved(const EndInputs& end, const Result<std::string>& r);
// The end of a file run behind the next one.
rt::Awaitable<void> end_behind(ReceiveFileArgs a, RelPath comps, std::shared_ptr<FileReceiveShared> f,
                               std::chrono::steady_clock::time_point started,
                               std::shared_ptr<rt::OneShot<Result<std::string>>> out);

}  // namespace zorva::agent
