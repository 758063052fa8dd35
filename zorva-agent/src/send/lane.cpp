#include "send/file_send_state.hpp"

#include <zorva/core/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zorva::agent {

namespace {

using namespace std::chrono_literals;

std::int64_t window_for(double rate, double chunk_size) {
  const double w = std::ceil(3.0 * rate / chunk_size);
  std::int64_t n;
  if (std::isnan(w)) n = 0;
  else if (w >= 9.2e18) n = std::numeric_limits<std::int64_t>::max();
  else n = static_cast<std::int64_t>(w);
  return std::clamp<std::int64_t>(n, 1, 32);
}

bool debug_mc() { return std::getenv("ZORVA_DEBUG_MC") != nullptr; }

// A stream taken back from the file before, whose tag for this file leaves
// with the first bytes written on it: the tag and a small record then go in
// one write of the stream (one record of the secure channel, one system
// call) instead of two. Any other use of the stream writes the tag first.
class TagWithFirstWrite final : public transport::PeerSend {
 public:
  TagWithFirstWrite(transport::PeerSend& inner, transport::ByteSpan tag) : inner_(inner), tag_(tag.begin(), tag.end()) {}

  rt::Awaitable<Result<std::size_t>> write(transport::ByteSpan buf) override {
    if (tag_.empty() || buf.empty()) co_return co_await inner_.write(buf);
    if (buf.size() > kJoinedMax) {
      if (auto s = co_await put_tag(); !s) co_return unexpected(std::move(s).error());
      co_return co_await inner_.write(buf);
    }
    transport::Bytes joined = std::exchange(tag_, {});
    joined.insert(joined.end(), buf.begin(), buf.end());
    if (auto s = co_await transport::write_all(inner_, joined); !s) co_return unexpected(std::move(s).error());
    co_return buf.size();
  }
  rt::Awaitable<Status> flush() override {
    if (auto s = co_await put_tag(); !s) co_return s;
    co_return co_await inner_.flush();
  }
  rt::Awaitable<Status> shutdown() override {
    if (auto s = co_await put_tag(); !s) co_return s;
    co_return co_await inner_.shutdown();
  }
  rt::Awaitable<Result<std::size_t>> write_vectored(std::span<const transport::ByteSpan> bufs) override {
    if (auto s = co_await put_tag(); !s) co_return unexpected(std::move(s).error());
    co_return co_await inner_.write_vectored(bufs);
  }
  bool is_write_vectored() const override { return inner_.is_write_vectored(); }
  rt::Awaitable<Status> finish() override {
    if (auto s = co_await put_tag(); !s) co_return s;
    co_return co_await inner_.finish();
  }
  // Writes the tag if it has not left yet.
  rt::Awaitable<Status> put_tag() {
    if (tag_.empty()) co_return Status{};
    const transport::Bytes tag = std::exchange(tag_, {});
    co_return co_await transport::write_all(inner_, tag);
  }

 private:
  static constexpr std::size_t kJoinedMax = 65'536;
  transport::PeerSend& inner_;
  transport::Bytes tag_;
};

std::string rates_text(const std::vector<double>& rates) {
  std::string s = "[";
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i) s += ", ";
    s += json::format_f64(rates[i]);
  }
  return s + "]";
}

void report(FileSendState& st, bool lost) { st.events->try_send(LaneDone{st.serial, lost}); }

// Payload of a prepared chunk and its flag byte.
transport::ByteSpan payload_of(const PreparedChunk& c) {
  return c.compressed ? transport::ByteSpan(*c.compressed) : transport::ByteSpan(c.data);
}

// `read_failed` (when given) is set when a chunk sent from its file could not
// be read: the file's fault, not the stream's.
rt::Awaitable<Status> write_record(FileSendState& st, transport::PeerSend& out, std::uint64_t index,
                                   const PreparedChunk& c, bool* read_failed = nullptr) {
  if (c.file) {
    const std::optional<std::uint8_t> flag = st.flagged ? std::optional<std::uint8_t>(0) : std::nullopt;
    co_return co_await write_streamed_chunk(out, index, flag, c, st.progress.get(), read_failed);
  }
  if (st.flagged)
    co_return co_await transport::write_chunk_flagged(out, index, c.compressed ? 1 : 0, c.hash, payload_of(c));
  co_return co_await transport::write_chunk(out, index, c.hash, c.data);
}

double secs(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

LaneMark::LaneMark(FileSendState& st, std::uint64_t link) : st_(st), link_(link) {
  std::lock_guard lk(st_.link_stats->m);
  if (st_.lanes_on_link.size() <= link_) st_.lanes_on_link.resize(link_ + 1, 0);
  ++st_.lanes_on_link[link_];
}

LaneMark::~LaneMark() {
  std::lock_guard lk(st_.link_stats->m);
  --st_.lanes_on_link[link_];
}

bool may_take_more(FileSendState& st, std::uint64_t link) {
  if (link == 0) return true;
  const double cs = static_cast<double>(st.chunk_size);
  const double remaining = static_cast<double>(std::max<std::int64_t>(st.remaining.load(), 0));
  double total = 0;
  {
    std::lock_guard lk(st.link_stats->m);
    auto& me = st.link_stats->at(link);
    const std::int64_t count = me.inflight - me.preparing;
    const double rate = me.rate;
    // Only links that carry this file share its tail: a faster link without
    // a lane of this file would never take what this lane leaves.
    const auto carries = [&](std::size_t k) {
      return k == link || (k < st.lanes_on_link.size() && st.lanes_on_link[k] > 0);
    };
    for (std::size_t k = 0; k < st.link_stats->v.size(); ++k)
      if (carries(k)) total += st.link_stats->v[k].rate;
    if (rate > 0) {
      if (count >= window_for(rate, cs)) return false;
      bool faster = false;
      for (std::size_t k = 0; k < st.link_stats->v.size(); ++k)
        faster |= carries(k) && st.link_stats->v[k].rate > rate;
      if (!faster) return true;
      total = std::max(total, 1.0);
      return 0.25 * (remaining * cs) / total >= cs / rate;
    }
    if (count >= kLaneStartWindow) return false;
    if (total <= 0) return true;
  }
  {
    std::lock_guard lk(st.inflight_m);
    if (st.inflight.empty()) return true;
  }
  const auto tb = st.progress->total_bytes.load(), db = st.progress->done_bytes.load();
  const double not_done = tb > db ? static_cast<double>(tb - db) : 0.0;
  return std::max(remaining * cs, not_done) / total > 3.0;
}

bool try_reserve(FileSendState& st, std::uint64_t link, std::uint64_t chunk) {
  bool ok = false;
  {
    std::lock_guard lk(st.link_stats->m);
    auto& l = st.link_stats->at(link);
    const std::int64_t limit = link == 0 ? std::numeric_limits<std::int64_t>::max()
                                         : (l.rate > 0 ? window_for(l.rate, static_cast<double>(st.chunk_size))
                                                       : kLaneStartWindow);
    if (l.inflight - l.preparing < limit) {
      ++l.inflight;
      ok = true;
    }
  }
  if (ok) {
    std::lock_guard lk(st.inflight_m);
    st.inflight[chunk] = InFlightChunk{rt::SteadyClock::now(), link, false};
    return true;
  }
  std::lock_guard lk(st.queue_m);
  st.queue.push_front(chunk);
  return false;
}

void requeue_chunk(FileSendState& st, std::uint64_t chunk) {
  {
    std::lock_guard lk(st.inflight_m);
    auto it = st.inflight.find(chunk);
    if (it != st.inflight.end()) {
      {
        std::lock_guard lk2(st.link_stats->m);
        --st.link_stats->at(it->second.link).inflight;
      }
      st.inflight.erase(it);
    }
  }
  {
    std::lock_guard lk(st.queue_m);
    st.queue.push_front(chunk);
  }
  st.poke();
}

namespace {

std::optional<std::uint64_t> pop_front(FileSendState& st) {
  std::lock_guard lk(st.queue_m);
  if (st.queue.empty()) return std::nullopt;
  const auto v = st.queue.front();
  st.queue.pop_front();
  return v;
}

// A reserved chunk counted as preparing on its link while it is compressed:
// at the highest levels one chunk takes seconds, and a window measured in
// acknowledged bytes per second would otherwise shrink to one chunk in
// flight, one compression at a time. Ends when the chunk goes on the wire
// (or is given up), however the lane leaves it.
class PrepMark {
 public:
  PrepMark() = default;
  PrepMark(FileSendState& st, std::uint64_t link) : st_(&st), link_(link) {
    std::lock_guard lk(st.link_stats->m);
    ++st.link_stats->at(link).preparing;
  }
  PrepMark(PrepMark&& o) noexcept : st_(std::exchange(o.st_, nullptr)), link_(o.link_) {}
  PrepMark& operator=(PrepMark&& o) noexcept {
    if (this != &o) {
      end();
      st_ = std::exchange(o.st_, nullptr);
      link_ = o.link_;
    }
    return *this;
  }
  ~PrepMark() { end(); }
  void end() {
    if (!st_) return;
    std::lock_guard lk(st_->link_stats->m);
    --st_->link_stats->at(link_).preparing;
    st_ = nullptr;
  }

 private:
  FileSendState* st_ = nullptr;
  std::uint64_t link_ = 0;
};

struct Pending {
  std::uint64_t index = 0;
  PrepJob job;
  PrepMark mark;
};

// A chunk reserved on `link` whose preparation starts now.
Pending pending_chunk(FileSendState& st, std::uint64_t link, std::uint64_t index, PrepJob job) {
  Pending p{index, std::move(job), {}};
  if (st.codec != Codec::None) p.mark = PrepMark(st, link);
  return p;
}

// The chunk goes on the wire: its time in flight starts now, so that a long
// compression does not make it look stalled to the rescue rule.
void on_the_wire(FileSendState& st, Pending& p) {
  if (st.codec == Codec::None) return;
  p.mark.end();
  std::lock_guard lk(st.inflight_m);
  if (auto it = st.inflight.find(p.index); it != st.inflight.end() && !it->second.rescued)
    it->second.sent = rt::SteadyClock::now();
}

PrepJob take_or_start_prep(FileSendState& st, std::uint64_t index, const std::shared_ptr<FileSendState>& keep) {
  {
    std::lock_guard lk(st.queue_m);
    if (st.early_prep && st.early_prep->first == index) {
      PrepJob job = std::move(st.early_prep->second);
      st.early_prep.reset();
      return job;
    }
  }
  return PrepJob::start(st.prep_inputs(), index, keep);
}

// A rescue copy of `chunk` on its own stream over `target`.
rt::Awaitable<bool> send_rescue(FileSendState& st, std::shared_ptr<FileSendState> keep, std::uint64_t chunk,
                                std::uint64_t target) {
  // The copy goes uncompressed (flag 0 in a flagged record): the chunk was
  // compressed once already for its first lane, and at the highest levels a
  // second compression would cost more than the bytes it saves.
  PrepInputs in = st.prep_inputs();
  in.codec = Codec::None;
  auto job = PrepJob::start(in, chunk, keep);
  auto prepared = co_await job.wait();
  if (!prepared) co_return false;
  co_await st.progress->throttle(payload_length(*prepared));
  auto s = co_await st.conn->open_bi_on(target);
  if (!s) co_return false;
  if (!co_await transport::write_all(*s->send, *st.redial_nonce)) co_return false;
  if (!co_await write_record(st, *s->send, chunk, *prepared)) co_return false;
  (void)co_await s->send->finish();
  co_return true;
}

// The latest lane of `lanes` that `match` accepts, taken out.
template <class Match>
std::optional<transport::SlotStream> take_latest(std::vector<transport::SlotStream>& lanes, Match match) {
  auto it = std::find_if(lanes.rbegin(), lanes.rend(), match);
  if (it == lanes.rend()) return std::nullopt;
  auto lane = std::move(*it);
  lanes.erase(std::prev(it.base()));
  return lane;
}

}  // namespace

std::optional<transport::SlotStream> IdleLanes::take() {
  std::lock_guard lk(m_);
  if (auto lane = take_latest(lanes_, [](const transport::SlotStream& l) { return l.slot != 0; })) return lane;
  return take_latest(lanes_, [](const transport::SlotStream&) { return true; });
}

std::optional<transport::SlotStream> IdleLanes::take_on(std::size_t slot) {
  std::lock_guard lk(m_);
  return take_latest(lanes_, [slot](const transport::SlotStream& l) { return l.slot == slot; });
}

void IdleLanes::give(transport::SlotStream lane) {
  std::lock_guard lk(m_);
  if (lanes_.size() < kMaxLanes) lanes_.push_back(std::move(lane));
}

std::size_t IdleLanes::size() const {
  std::lock_guard lk(m_);
  return lanes_.size();
}

rt::Awaitable<void> run_lane(std::shared_ptr<FileSendState> keep) {
  FileSendState& st = *keep;
  std::optional<transport::SlotStream> idle;
  if (st.idle_lanes && st.redial_nonce) idle = st.on_control ? st.idle_lanes->take_on(0) : st.idle_lanes->take();
  if (!idle) {
    // Named first: g++ 12 destroys the temporaries of a co_await too early.
    auto open = st.on_control ? st.conn->open_bi_on(0) : st.conn->open_bi_with_slot();
    auto opened = co_await std::move(open);
    if (!opened) {
      report(st, true);
      co_return;
    }
    idle = std::move(*opened);
  }
  auto out = std::move(idle->send);
  auto in = std::move(idle->recv);  // kept open, never read
  const std::uint64_t link = idle->slot;
  LaneMark lane_mark(st, link);
  // A lane that starts before the resume state writes its tag at once (the
  // receiver parks the stream until it asks); one that starts after sends
  // it with its first record.
  std::optional<TagWithFirstWrite> tagged;
  if (st.redial_nonce && st.started.get() && st.kill_after < 1) {
    tagged.emplace(*out, transport::ByteSpan(*st.redial_nonce));
  } else if (st.redial_nonce && !co_await transport::write_all(*out, *st.redial_nonce)) {
    report(st, true);
    co_return;
  }
  transport::PeerSend& sink = tagged ? static_cast<transport::PeerSend&>(*tagged) : *out;
  if (!st.started.get()) (void)co_await st.started.wait_until([](bool v) { return v; });

  std::optional<Pending> current, prefetch;
  std::uint64_t wake_seen = st.wake.version();
  bool carried = false;  // a record of this file went out on the stream
  auto reserve_next = [&]() -> std::optional<Pending> {
    if (!may_take_more(st, link)) return std::nullopt;
    auto idx = pop_front(st);
    if (!idx || !try_reserve(st, link, *idx)) return std::nullopt;
    return pending_chunk(st, link, *idx, take_or_start_prep(st, *idx, keep));
  };
  auto fail_lane = [&](bool lost) {
    if (current) {
      if (lost) {
        bool was_there = false;
        {
          std::lock_guard lk(st.inflight_m);
          auto it = st.inflight.find(current->index);
          if (it != st.inflight.end()) {
            was_there = true;
            std::lock_guard lk2(st.link_stats->m);
            --st.link_stats->at(it->second.link).inflight;
            st.inflight.erase(it);
          }
        }
        if (was_there) {
          {
            std::lock_guard lk(st.queue_m);
            st.queue.push_front(current->index);
          }
          st.poke();
        }
        std::lock_guard lk(st.link_stats->m);
        st.link_stats->at(link).rate = 0.0;
      } else {
        requeue_chunk(st, current->index);
      }
    }
    if (prefetch) requeue_chunk(st, prefetch->index);
    report(st, lost);
  };

  for (;;) {
    bool fresh = true;  // not a fallback duplicate
    if (prefetch) {
      current = std::move(prefetch);
      prefetch.reset();
    } else {
      current.reset();
      if (may_take_more(st, link)) {
        if (auto idx = pop_front(st)) {
          if (!try_reserve(st, link, *idx)) continue;
          current = pending_chunk(st, link, *idx, take_or_start_prep(st, *idx, keep));
        }
      }
    }

    if (!current) {
      // Out of work.
      if (st.remaining.load() <= 0) {
        if (st.idle_lanes && st.redial_nonce && carried) {
          // The receiver, which read this file's records from the stream,
          // takes it back for the next file's tag. (A stream that carried
          // none may have been dropped unread: the receiver closes the
          // streams of a file that needed none.)
          if (co_await transport::write_hand_back(sink, st.flagged)) {
            tagged.reset();
            st.idle_lanes->give(transport::SlotStream{std::move(out), std::move(in), link});
          }
        } else {
          (void)co_await sink.finish();
        }
        report(st, false);
        co_return;
      }
      const auto now = rt::SteadyClock::now();
      bool stalled;
      {
        std::lock_guard lk(st.ack_m);
        const double threshold =
            st.ack.has_interval ? std::clamp(std::min(3.0 * st.ack.ack_interval, 6.0), 3.0, 6.0) : 12.0;
        const double since = now > st.ack.last_ack ? secs(now - st.ack.last_ack) : 0.0;
        stalled = since > threshold;
      }
      bool go = false;
      if (stalled) {
        std::lock_guard lk(st.rescue_m);
        if (now - st.last_rescue > 500ms) {
          st.last_rescue = now;
          go = true;
        }
      }
      if (go) {
        std::vector<LinkStat> snap;
        {
          std::lock_guard lk(st.link_stats->m);
          snap = st.link_stats->v;
        }
        std::vector<double> rates;
        for (const auto& l : snap) rates.push_back(l.rate);
        const double cs = static_cast<double>(st.chunk_size);
        std::optional<std::uint64_t> rescue_chunk, dup_chunk;
        std::uint64_t holder = 0, target = 0;
        bool halve_holder = false;
        {
          std::lock_guard lk(st.inflight_m);
          if (st.redial_nonce && !st.inflight.empty()) {
            std::optional<rt::TimePoint> best_sent;
            for (auto& [idx, e] : st.inflight) {
              double limit = 3.0;
              if (e.link < snap.size() && snap[e.link].rate > 0)
                limit = std::clamp(static_cast<double>(std::max<std::int64_t>(snap[e.link].inflight, 1)) * 2 * cs /
                                       snap[e.link].rate,
                                   3.0, 30.0);
              if (!(secs(now - e.sent) > limit)) continue;
              std::optional<std::uint64_t> tgt;
              for (std::uint64_t k = 0; k < snap.size(); ++k) {
                if (k == e.link || snap[k].rescuing) continue;
                if (k != 0 && !(snap[k].rate > 0)) continue;
                if (!tgt || snap[k].rate > snap[*tgt].rate) tgt = k;
              }
              if (!tgt) continue;
              if (!best_sent || e.sent < *best_sent) {
                best_sent = e.sent;
                rescue_chunk = idx;
                holder = e.link;
                target = *tgt;
              }
            }
            if (rescue_chunk) {
              const auto& h = holder < snap.size() ? snap[holder] : LinkStat{};
              const auto w = std::clamp<std::int64_t>(
                  static_cast<std::int64_t>(std::ceil(3.0 * h.rate / cs)), 1, 32);
              halve_holder = holder != 0 && h.inflight > w;
              st.inflight[*rescue_chunk] = InFlightChunk{now, holder, true};
            }
          }
          if (!rescue_chunk) {
            std::optional<rt::TimePoint> best_sent;
            for (auto& [idx, e] : st.inflight) {
              if (!(secs(now - e.sent) > 3.0)) continue;
              if (!best_sent || e.sent < *best_sent) {
                best_sent = e.sent;
                dup_chunk = idx;
                holder = e.link;
              }
            }
            if (dup_chunk) st.inflight[*dup_chunk] = InFlightChunk{now, holder, true};
          }
        }
        if (rescue_chunk) {
          {
            std::lock_guard lk(st.link_stats->m);
            st.link_stats->at(target).rescuing = true;
          }
          if (debug_mc())
            std::fprintf(stderr, "[mc-debug] rescue chunk=%llu holder=%llu target=%llu rates=%s\n",
                         (unsigned long long)*rescue_chunk, (unsigned long long)holder, (unsigned long long)target,
                         rates_text(rates).c_str());
          const bool ok = co_await send_rescue(st, keep, *rescue_chunk, target);
          std::lock_guard lk(st.link_stats->m);
          st.link_stats->at(target).rescuing = false;
          if (ok && halve_holder) st.link_stats->at(holder).rate *= 0.5;
          if (!ok) st.link_stats->at(target).rate = 0.0;
          continue;
        }
        if (dup_chunk) {
          if (debug_mc())
            std::fprintf(stderr, "[mc-debug] fallback-dup chunk=%llu holder=%llu via-link=%llu rates=%s\n",
                         (unsigned long long)*dup_chunk, (unsigned long long)holder, (unsigned long long)link,
                         rates_text(rates).c_str());
          current = Pending{*dup_chunk, PrepJob::start(st.prep_inputs(), *dup_chunk, keep), {}};
          fresh = false;
        }
      }
      if (!current) {
        // The rescue checks above still run every 50 ms while nothing wakes us.
        (void)co_await st.wake.changed_until(wake_seen, rt::SteadyClock::now() + 50ms);
        continue;
      }
    }

    // Read-ahead of one chunk.
    if (!prefetch) prefetch = reserve_next();

    auto prepared = co_await current->job.wait();
    if (!prepared) {
      fail_lane(false);
      co_return;
    }
    if (fresh) on_the_wire(st, *current);
    const std::uint64_t payload_len = payload_length(*prepared);
    co_await st.progress->throttle(payload_len);
    const auto n = st.kill_count.fetch_add(1) + 1;
    bool killed = false;
    static std::atomic<bool> kill_spent_in_process{false};
    if (st.kill_after >= 1 && n >= static_cast<std::uint64_t>(st.kill_after) && !st.kill_fired.exchange(true) &&
        (!st.kill_once_per_process || !kill_spent_in_process.exchange(true)))
      killed = true;
    const auto t0 = rt::SteadyClock::now();
    bool written = false;
    bool read_failed = false;
    if (!killed) {
      auto w = co_await write_record(st, sink, current->index, *prepared, &read_failed);
      written = w.has_value();
    }
    if (!written) {
      // A chunk whose file cannot be read ends the lane as a failed
      // preparation does; its stream, holding a record cut short, goes too.
      fail_lane(!read_failed);
      co_return;
    }
    carried = true;
    st.progress->net_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(rt::SteadyClock::now() - t0).count());
    st.progress->net_bytes += payload_len;
    transport::recycle_record_buffer(std::move(prepared->data));
    current.reset();
  }
}

}  // namespace zorva::agent
