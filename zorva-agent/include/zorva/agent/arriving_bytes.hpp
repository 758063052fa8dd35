// What a receive shows of its bytes while its chunks are on their way. The
// receive counts a chunk once it is whole and checked (4 MiB or more), and
// a file's chunks come over several streams at once: behind a slow link
// every chunk of the first round is whole only after several seconds. The
// shown count is the whole chunks and what the data streams brought beyond
// them since the link came up (the bytes arrived less the bytes of the
// chunks made whole on this link; a compressed chunk brings fewer bytes
// than it holds, which shows nothing more), never less than shown before
// for the same batch, and at most its total. A batch is one file's receive:
// the next file counts anew, whatever its size, and so does a new receive
// (its owner starts a new sampler). A link that goes takes its chunks on
// their way with it: the next link counts from what it finds.
//
// Pure: fed with the counts at the owner's ticks; one owner, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zorva::agent {

class ArrivingBytes {
 public:
  // `batch`: which of the receive's files these are
  // (TransferProgress::ended_files); `done` and `total`: the batch's bytes
  // whole and in all; `arrived` and `moved`: TransferProgress::arrived_bytes
  // and moved_bytes (which only grow). The bytes to show.
  std::uint64_t sample(std::uint64_t batch, std::uint64_t done, std::uint64_t total, std::uint64_t arrived,
                       std::uint64_t moved);
  // The link went (or a speed test took it): the next sample counts anew.
  void link_lost() { base_.reset(); }

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> base_;  // arrived, moved as the link came
  std::uint64_t shown_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t batch_ = 0;
};

}  // namespace zorva::agent
