// What the pages' background jobs share: the result queue a page drains
// once per frame, the count of jobs still running, the wait for them when
// the page goes, and the tone of the notice a job's end leaves.
#pragma once

#include <zorva/core/rt.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zorva::gui {

// Unbounded, many senders, one receiver (the page). Sending never blocks;
// receiving takes what is there.
template <class Msg>
class ResultQueue {
 public:
  void send(Msg m) {
    std::lock_guard lk(mutex_);
    queue_.push_back(std::move(m));
  }
  std::deque<Msg> take_all() {
    std::lock_guard lk(mutex_);
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<Msg> queue_;
};

// Done and total of one job (bytes, or a paste's items), shared by its row
// and its task; `held`: the part of done that earlier runs had stored (a
// resumed upload's parts), which no rate of this run counts.
struct JobProgress {
  std::mutex mutex;
  std::uint64_t done = 0, total = 0, held = 0;
  void set(std::uint64_t d, std::uint64_t t) {
    std::lock_guard lk(mutex);
    done = d;
    total = t;
  }
  void add_held(std::uint64_t bytes) {
    std::lock_guard lk(mutex);
    held += bytes;
  }
  std::pair<std::uint64_t, std::uint64_t> get() {
    std::lock_guard lk(mutex);
    return {done, total};
  }
  std::uint64_t held_bytes() {
    std::lock_guard lk(mutex);
    return held;
  }
  // What this run moved of `d` bytes done.
  std::uint64_t moved_of(std::uint64_t d) {
    std::lock_guard lk(mutex);
    return d > held ? d - held : 0;
  }
};

// What a page's notice tells: a change made (the green line or card), or
// an end that is no success (a transfer cancelled, a paste stopped, a held
// action dropped) or a step under way, told plainly.
enum class NoticeTone : std::uint8_t { Done, Neutral };

// The runtime a page's jobs run on (made with the first job), the count of
// those that have not ended yet, and the handles of those the page ends
// when it goes.
struct PageJobs {
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);
  std::vector<rt::Task> held;

  // Starts `job`, counted as running until its frame is gone (also when
  // aborted through the handle).
  rt::Task spawn(rt::Awaitable<void> job);
  // Starts `job` as `spawn` does and keeps its handle (`held`, the ended
  // ones dropped): a page's request, which the page ends when it goes, so
  // that the window's end waits on no server that keeps a request waiting.
  void spawn_held(rt::Awaitable<void> job);
  // Ends the held jobs still running (at their next wait), then waits up to
  // `limit` for the running jobs, then drops the runtime; jobs still running
  // at that point keep it (and `keep`) until the process ends rather than
  // have it torn down under them. User-interface thread.
  void wait_and_release(std::shared_ptr<void> keep = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
};

// Awaits `call` and sends its whole result to `queue` as a `Msg`. The result
// is kept in a local first: GCC 12 destroys a `co_await` operand placed in a
// braced initialiser twice.
template <class Msg, class Queue, class Call>
rt::Awaitable<void> send_result(std::shared_ptr<Queue> queue, Call call) {
  auto r = co_await std::move(call);
  queue->send(Msg{std::move(r)});
}

}  // namespace zorva::gui
