/*
 * Turns running byte counters into the figure shown for a batch, starting again when the batch or
 * its total changes.
 */
#include <zorva/agent/arriving_bytes.hpp>
#include <zorva/agent/row_meter.hpp>

#include <algorithm>

namespace zorva::agent {

std::uint64_t ArrivingBytes::sample(std::uint64_t batch, std::uint64_t done, std::uint64_t total,
                                    std::uint64_t arrived, std::uint64_t moved) {
  if (batch != batch_ || total != total_) {
    // Another batch: counted anew.
    batch_ = batch;
    total_ = total;
    shown_ = 0;
    base_.reset();
  }
  if (!base_) base_ = std::make_pair(arrived, moved);
  // Counters below their base count as 0. From base (100, 40), arrived 180 and moved 70 give 80 -
  // 30 = 50 on the way.
  const std::uint64_t came = arrived > base_->first ? arrived - base_->first : 0;
  const std::uint64_t whole = moved > base_->second ? moved - base_->second : 0;
  const std::uint64_t on_way = came > whole ? came - whole : 0;
  shown_ = shown_after(shown_, done, on_way, total);
  return shown_;
}

}  // namespace zorva::agent
