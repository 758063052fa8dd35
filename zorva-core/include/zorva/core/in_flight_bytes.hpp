// The bytes one transfer's requests carry before the transfer counts them.
// A storage or cloud transfer counts its progress a whole range or part at a
// time, while the range's or part's request moves its bytes piece by piece:
// the requests (core::CurlCall::in_flight, or a transfer's own reader) add
// each body byte as it goes; the transfer takes the bytes of a request out
// again either when it counts them as done (`settle`) or when the request
// failed or was refused, so that they do not count (`refuse`). What is in
// flight plus what the transfer counts done is then what has moved, never a
// byte twice; `carried` keeps growing with every byte moved, refused ones
// too, so that it says whether anything moves at all.
//
// Any thread; lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zorva::core {

class InFlightBytes {
 public:
  // `n` more body bytes went or came.
  void add(std::uint64_t n) {
    in_flight_.fetch_add(n, std::memory_order_relaxed);
    carried_.fetch_add(n, std::memory_order_relaxed);
  }
  // `n` bytes that the transfer now counts as done leave the count.
  void settle(std::uint64_t n) { take(n); }
  // `n` bytes of a request that failed, or that its server refused, leave
  // the count (they are sent again, or never count).
  void refuse(std::uint64_t n) { take(n); }

  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // Every byte added so far (never falls).
  std::uint64_t carried() const { return carried_.load(std::memory_order_relaxed); }

 private:
  void take(std::uint64_t n) {
    std::uint64_t v = in_flight_.load(std::memory_order_relaxed);
    while (!in_flight_.compare_exchange_weak(v, v > n ? v - n : 0, std::memory_order_relaxed)) {
    }
  }
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> carried_{0};
};

// A transfer settles `n` bytes it now counts as done, when it counts bytes
// in flight at all (`in_flight` set).
inline void settle_in_flight(const std::shared_ptr<InFlightBytes>& in_flight, std::uint64_t n) {
  if (in_flight) in_flight->settle(n);
}

// One request's share of a transfer's bytes in flight, for a request whose
// bytes its own code moves (a body reader, a streamed reply): each piece is
// added as it goes; when the request went through, the share is kept (its
// bytes stay for the transfer to settle); a share that goes before that
// refuses its bytes (the request failed or was dropped). No count: nothing
// is counted. `add` may run on another thread than the rest, never at the
// same time as `keep` or the end.
class InFlightShare {
 public:
  explicit InFlightShare(std::shared_ptr<InFlightBytes> to) : to_(std::move(to)) {}
  InFlightShare(const InFlightShare&) = delete;
  InFlightShare& operator=(const InFlightShare&) = delete;
  ~InFlightShare() {
    if (to_) to_->refuse(added_.exchange(0));
  }
  void add(std::uint64_t n) {
    if (!to_ || n == 0) return;
    to_->add(n);
    added_.fetch_add(n, std::memory_order_relaxed);
  }
  // The request went through: its bytes stay in flight.
  void keep() { added_.store(0); }

 private:
  std::shared_ptr<InFlightBytes> to_;
  std::atomic<std::uint64_t> added_{0};
};

}  // namespace zorva::core
