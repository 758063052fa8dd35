#include "send/file_send_state.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <zorva/core/console_lines.hpp>

namespace zorva::agent {

std::string heartbeat_line(FileSendState& st) {
  std::string links;
  {
    std::unique_lock lk(st.link_stats->m, std::try_to_lock);
    if (!lk.owns_lock()) {
      links = "links=WEDGED";
    } else {
      for (std::size_t i = 0; i < st.link_stats->v.size(); ++i) {
        const auto& l = st.link_stats->v[i];
        if (i) links += ' ';
        // Ties go to the even neighbour (the default rounding mode).
        links += fmt::format("L{}:r={}K,u={},resc={}", i, static_cast<long long>(std::nearbyint(l.rate / 1024.0)),
                             l.inflight, l.rescuing ? "true" : "false");
      }
    }
  }
  std::string q, inflight;
  {
    std::unique_lock lk(st.queue_m, std::try_to_lock);
    q = lk.owns_lock() ? std::to_string(st.queue.size()) : "WEDGED";
  }
  {
    std::unique_lock lk(st.inflight_m, std::try_to_lock);
    inflight = lk.owns_lock() ? std::to_string(st.inflight.size()) : "WEDGED";
  }
  return fmt::format("[mc-debug] hb q={} rem={} inflight={} {}\n", q, st.remaining.load(), inflight, links);
}

void start_debug_monitor(std::shared_ptr<FileSendState> st) {
  // The thread never keeps the file's state alive between its lines: a
  // state it let go last (its sources among it) could be destroyed after
  // the process began to exit, beside what it refers to.
  std::thread([weak = std::weak_ptr<FileSendState>(st)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const auto st = weak.lock();
      if (!st || st->file_done.load()) return;
      const auto line = heartbeat_line(*st);
      core::console_write(stderr, line.c_str());
    }
  }).detach();
}

}  // namespace zorva::agent
