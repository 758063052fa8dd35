#include "send/file_send_state.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/terminal_text.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// A stream whose next bytes (a tag for this file, the hand-back record of the
// file before) leave with the first bytes written on it: they and a small
// record then go in one write of the stream (one record of the secure
// channel, one system call) instead of two. Any other use of the stream
// writes them first.
class TagWithFirstWrite final : public transport::PeerSend {
 public:
  TagWithFirstWrite(transport::PeerSend& inner, transport::ByteSpan tag) : inner_(inner), tag_(tag.begin(), tag.end()) {}
  // Owns the stream's sending half: an idle lane's, given back with its
  // hand-back record still to write.
  TagWithFirstWrite(std::unique_ptr<transport::PeerSend> owned, transport::Bytes before)
      : owned_(std::move(owned)), inner_(*owned_), tag_(std::move(before)) {}

  // More bytes to go before the next write (after those still held).
  void owe(transport::ByteSpan bytes) { tag_.insert(tag_.end(), bytes.begin(), bytes.end()); }
  bool owns() const { return owned_ != nullptr; }
  bool holds() const { return !tag_.empty(); }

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
  rt::Awaitable<Status> end_taken() override { co_return co_await inner_.end_taken(); }
  bool takes_in_place() const override { return inner_.takes_in_place(); }
  rt::Awaitable<Result<std::size_t>> write_in_place(std::size_t max, const Fill& fill) override {
    if (auto s = co_await put_tag(); !s) co_return unexpected(std::move(s).error());
    co_return co_await inner_.write_in_place(max, fill);
  }
  // Writes the tag if it has not left yet.
  rt::Awaitable<Status> put_tag() {
    if (tag_.empty()) co_return Status{};
    const transport::Bytes tag = std::exchange(tag_, {});
    co_return co_await transport::write_all(inner_, tag);
  }

 private:
  static constexpr std::size_t kJoinedMax = 65'536;
  std::unique_ptr<transport::PeerSend> owned_;  // declared before inner_, which may refer to it
  transport::PeerSend& inner_;
  transport::Bytes tag_;
};

// A lane's stream under the bandwidth limit: each write waits for its
// bytes a piece at a time (BandwidthBucket::piece) and writes no more than
// was granted, so that every lane and every receiver of a shared limit
// moves at once, and a chunk leaves as its pieces are granted instead of
// being held whole while the others wait. Unlimited, a write goes whole.
// With `turns`, the lanes of one send take turns at the limit, a record
// each (WriteTurns).
class CappedSend final : public transport::PeerSend {
 public:
  CappedSend(transport::PeerSend& inner, TransferProgress& progress, WriteTurns* turns = nullptr)
      : inner_(inner), progress_(progress), turns_(turns) {}
  CappedSend(const CappedSend&) = delete;
  CappedSend& operator=(const CappedSend&) = delete;
  ~CappedSend() override { end_record(); }

  // Called with the length of each wait for the limit.
  std::function<void(rt::Duration)> on_wait;
  // The time this stream's writes waited for the limit, in all.
  rt::Duration waited() const { return waited_; }

  // Waits for the limit's grant of the first piece of `n` bytes (nothing
  // when a grant is still unspent).
  rt::Awaitable<void> grant(std::uint64_t n) {
    if (credit_ > 0 || n == 0) co_return;
    if (!progress_.bandwidth_limited()) {
      // Unlimited: the record goes whole, its head with it, in as few
      // writes as the stream takes (a limit set meanwhile applies from the
      // next record on).
      credit_ = kWhole;
      co_return;
    }
    const auto t0 = rt::SteadyClock::now();
    if (turns_ && !passed_) {
      if (!joined_) turns_->join(id());
      joined_ = true;
      passed_ = !co_await turns_->wait(id());
    }
    const std::uint64_t piece = progress_.bandwidth_piece(n);
    co_await progress_.throttle(piece);
    if (joined_) turns_->stepped();
    credit_ = piece;
    const auto d = rt::SteadyClock::now() - t0;
    waited_ += d;
    if (on_wait) on_wait(d);
  }

  // The record's last byte went (or the record was given up): the turn
  // passes on.
  void end_record() {
    if (joined_) turns_->leave(id());
    joined_ = passed_ = false;
    if (credit_ == kWhole) credit_ = 0;
  }

  rt::Awaitable<Result<std::size_t>> write(transport::ByteSpan buf) override {
    if (buf.empty()) co_return co_await inner_.write(buf);
    if (credit_ == 0) co_await grant(buf.size());
    auto w = co_await inner_.write(buf.first(allowed(buf.size())));
    if (w) spend(*w);
    co_return w;
  }
  rt::Awaitable<Status> flush() override { co_return co_await inner_.flush(); }
  rt::Awaitable<Status> shutdown() override { co_return co_await inner_.shutdown(); }
  rt::Awaitable<Result<std::size_t>> write_vectored(std::span<const transport::ByteSpan> bufs) override {
    // The first non-empty buffer, as far as the grant goes.
    for (const auto& b : bufs)
      if (!b.empty()) co_return co_await write(b);
    co_return std::size_t{0};
  }
  bool is_write_vectored() const override { return false; }
  rt::Awaitable<Status> finish() override { co_return co_await inner_.finish(); }
  rt::Awaitable<Status> end_taken() override { co_return co_await inner_.end_taken(); }
  bool takes_in_place() const override { return inner_.takes_in_place(); }
  rt::Awaitable<Result<std::size_t>> write_in_place(std::size_t max, const Fill& fill) override {
    if (max == 0) co_return co_await inner_.write_in_place(max, fill);
    if (credit_ == 0) co_await grant(max);
    auto w = co_await inner_.write_in_place(allowed(max), fill);
    if (w) spend(*w);
    co_return w;
  }

 private:
  // The credit of an unlimited record: every byte of it.
  static constexpr std::uint64_t kWhole = std::numeric_limits<std::uint64_t>::max();
  std::size_t allowed(std::size_t n) const { return static_cast<std::size_t>(std::min<std::uint64_t>(n, credit_)); }
  void spend(std::size_t n) {
    if (credit_ != kWhole) credit_ -= std::min<std::uint64_t>(credit_, n);
  }

  std::uint64_t id() const { return reinterpret_cast<std::uintptr_t>(this); }

  transport::PeerSend& inner_;
  TransferProgress& progress_;
  WriteTurns* turns_;
  bool joined_ = false;  // in the send's line of turns
  bool passed_ = false;  // went beside a turn that made no step, for this record
  std::uint64_t credit_ = 0;  // granted, not yet written
  rt::Duration waited_{0};
};

}  // namespace

void WriteTurns::join(std::uint64_t lane) {
  std::lock_guard lk(m_);
  line_.push_back(lane);
}

void WriteTurns::leave(std::uint64_t lane) {
  {
    std::lock_guard lk(m_);
    std::erase(line_, lane);
  }
  stepped();
}

void WriteTurns::stepped() { moved_.modify([](std::uint64_t& v) { ++v; }); }

rt::Awaitable<bool> WriteTurns::wait(std::uint64_t lane) {
  for (;;) {
    std::uint64_t seen = moved_.version();
    {
      std::lock_guard lk(m_);
      if (line_.empty() || line_.front() == lane) co_return true;
    }
    auto moved = co_await moved_.changed_until(seen, rt::SteadyClock::now() + kTurnPass);
    if (moved.status == rt::RecvStatus::Timeout) co_return false;
  }
}

namespace {

// The links' rates, as the debug lines show them.
std::string rates_text(const std::vector<LinkStat>& links) {
  std::string s = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) s += ", ";
    s += json::format_f64(links[i].rate);
  }
  return s + "]";
}

void report(FileSendState& st, bool lost) { st.events->try_send(LaneDone{st.serial, lost}); }

// A read of the file that failed. One that found the file changed or gone
// since it was offered, or cut short, is the file's change: the session
// names it and the rest goes on over a new link. Any other (the disk
// refused it) is this machine's failure: the file ends with it, class Io,
// and nothing tries it again.
void note_read_failure(FileSendState& st, const Error& e) {
  if (e.code == ESTALE || e.code == ENOENT) st.source_moved = true;
  if (e.code == 0 || e.code == ESTALE || e.code == ENOENT) return;
  std::lock_guard lk(st.read_failure_m);
  if (st.read_failure) return;
  const std::string path = st.source ? core::escape_for_terminal(st.source->path) : std::string();
  st.read_failure = core::error_as(ErrorCode::Io, fmt::format("read {}: {}", path, e.text));
}

// The test seam's refused read, as the system reports one.
Error refused_read() { return Error(std::strerror(EIO), EIO); }

// Payload of a prepared chunk and its flag byte.
transport::ByteSpan payload_of(const PreparedChunk& c) {
  return c.compressed ? transport::ByteSpan(*c.compressed) : payload_bytes(c);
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
  co_return co_await transport::write_chunk(out, index, c.hash, payload_bytes(c));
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
    InFlightChunk e{rt::SteadyClock::now(), link};
    e.held = true;
    st.inflight[chunk] = e;
    return true;
  }
  std::lock_guard lk(st.queue_m);
  st.queue.push_front(chunk);
  return false;
}

void requeue_chunk(FileSendState& st, std::uint64_t chunk, std::uint64_t link, bool copy) {
  {
    std::lock_guard lk(st.inflight_m);
    auto it = st.inflight.find(chunk);
    // Acknowledged meanwhile, or no longer this lane's to give back: another
    // lane that lost the same link put it in `again`, or a rescue sent a copy
    // on another link. That copy's acknowledgement is counted against this
    // entry, which therefore stays.
    if (it == st.inflight.end() || it->second.link != link || it->second.again || (it->second.rescued && !copy))
      return;
    {
      std::lock_guard lk2(st.link_stats->m);
      --st.link_stats->at(link).inflight;
    }
    st.inflight.erase(it);
    std::lock_guard lk2(st.queue_m);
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
  bool copy = false;  // a copy of a chunk sent before (its entry marked rescued)
};

// A chunk reserved on `link` whose preparation starts now.
Pending pending_chunk(FileSendState& st, std::uint64_t link, std::uint64_t index, PrepJob job) {
  Pending p{index, std::move(job), {}};
  if (st.codec != Codec::None) p.mark = PrepMark(st, link);
  return p;
}

// The chunk goes on the wire (the limit granted its first piece): its time
// in flight starts now, so that a long compression or a wait for the limit
// does not make it look stalled to the rescue rule.
void on_the_wire(FileSendState& st, Pending& p, std::uint64_t link, bool fresh) {
  p.mark.end();
  std::lock_guard lk(st.inflight_m);
  auto it = st.inflight.find(p.index);
  if (it == st.inflight.end()) return;
  auto& e = it->second;
  if (e.held || (fresh && !e.rescued)) e.sent = rt::SteadyClock::now();
  if (e.link == link) e.held = false;
}

// The lane writing `chunk` on `link` waited `d` for the limit: the chunk's
// time in flight does not count it.
void hold_clock(FileSendState& st, std::uint64_t chunk, std::uint64_t link, rt::Duration d) {
  std::lock_guard lk(st.inflight_m);
  if (auto it = st.inflight.find(chunk); it != st.inflight.end() && it->second.link == link) {
    const auto now = rt::SteadyClock::now();
    it->second.sent = std::min(now, it->second.sent + d);
  }
}

// A copy of `chunk` was written whole to its link.
void mark_written(FileSendState& st, std::uint64_t chunk) {
  std::lock_guard lk(st.inflight_m);
  if (auto it = st.inflight.find(chunk); it != st.inflight.end()) it->second.written = true;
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

// How a rescue copy went: out whole, lost with its stream or link, or never
// whole because the chunk's file could not be read.
enum class RescueEnd { Sent, LinkFailed, Unreadable };

// A rescue copy of `chunk` on its own stream over `target`.
rt::Awaitable<RescueEnd> send_rescue(FileSendState& st, std::shared_ptr<FileSendState> keep, std::uint64_t chunk,
                                     std::uint64_t target) {
  // The copy goes uncompressed (flag 0 in a flagged record): the chunk was
  // compressed once already for its first lane, and at the highest levels a
  // second compression would cost more than the bytes it saves.
  PrepInputs in = st.prep_inputs();
  in.codec = Codec::None;
  auto job = PrepJob::start(in, chunk, keep);
  auto prepared = co_await job.wait();
  if (!prepared) {
    note_read_failure(st, prepared.error());
    co_return RescueEnd::Unreadable;
  }
  auto s = co_await st.conn->open_bi_on(target);
  if (!s) co_return RescueEnd::LinkFailed;
  if (!co_await transport::write_all(*s->send, *st.redial_nonce)) co_return RescueEnd::LinkFailed;
  CappedSend capped(*s->send, *st.progress);
  bool read_failed = false;
  if (auto w = co_await write_record(st, capped, chunk, *prepared, &read_failed); !w) {
    if (!read_failed) co_return RescueEnd::LinkFailed;
    note_read_failure(st, w.error());
    co_return RescueEnd::Unreadable;
  }
  mark_written(st, chunk);
  (void)co_await s->send->finish();
  co_return RescueEnd::Sent;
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

double stall_threshold_secs(const AckClock& ack) {
  return ack.has_interval ? std::clamp(std::min(3.0 * ack.ack_interval, 6.0), 3.0, 6.0) : 12.0;
}

std::vector<std::uint64_t> chunks_to_send_again(const std::map<std::uint64_t, InFlightChunk>& inflight,
                                                std::uint64_t lost_link) {
  std::vector<std::uint64_t> out;
  for (const auto& [idx, e] : inflight)
    if (e.link == lost_link && !e.again) out.push_back(idx);
  return out;
}

StallPick pick_stalled(const std::map<std::uint64_t, InFlightChunk>& inflight, const std::vector<LinkStat>& links,
                       double chunk_size, rt::TimePoint now, bool can_rescue) {
  StallPick pick;
  if (can_rescue) {
    std::optional<rt::TimePoint> best_sent;
    for (const auto& [idx, e] : inflight) {
      if (e.held) continue;
      double limit = 3.0;
      if (e.link < links.size() && links[e.link].rate > 0)
        limit = std::clamp(static_cast<double>(std::max<std::int64_t>(links[e.link].inflight, 1)) * 2 * chunk_size /
                               links[e.link].rate,
                           3.0, 30.0);
      if (!(secs(now - e.sent) > limit)) continue;
      std::optional<std::uint64_t> tgt;
      for (std::uint64_t k = 0; k < links.size(); ++k) {
        if (k == e.link || links[k].rescuing) continue;
        if (k != 0 && !(links[k].rate > 0)) continue;
        if (!tgt || links[k].rate > links[*tgt].rate) tgt = k;
      }
      if (!tgt) continue;
      if (!best_sent || e.sent < *best_sent) {
        best_sent = e.sent;
        pick.rescue = idx;
        pick.holder = e.link;
        pick.target = *tgt;
      }
    }
    if (pick.rescue) {
      const auto& h = pick.holder < links.size() ? links[pick.holder] : LinkStat{};
      pick.halve_holder = pick.holder != 0 && h.inflight > window_for(h.rate, chunk_size);
      return pick;
    }
  }
  std::optional<rt::TimePoint> best_sent;
  for (const auto& [idx, e] : inflight) {
    if (e.held || !(secs(now - e.sent) > 3.0)) continue;
    if (!best_sent || e.sent < *best_sent) {
      best_sent = e.sent;
      pick.duplicate = idx;
      pick.holder = e.link;
    }
  }
  return pick;
}

namespace {

// The lane's stream: one taken back from an earlier file when there is one
// (on the control subflow for a lane that must run there), else a new one.
rt::Awaitable<std::optional<transport::SlotStream>> open_lane_stream(FileSendState& st) {
  std::optional<transport::SlotStream> idle;
  if (st.idle_lanes && st.redial_nonce) idle = st.on_control ? st.idle_lanes->take_on(0) : st.idle_lanes->take();
  if (idle) co_return idle;
  // Named first: g++ 12 destroys the temporaries of a co_await too early.
  auto open = st.on_control ? st.conn->open_bi_on(0) : st.conn->open_bi_with_slot();
  auto opened = co_await std::move(open);
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

// The next chunk this lane may take (reserved on its link, its preparation
// started), or nothing; `busy` (when given) is set when a chunk was there
// but the link's window was full (it went back to the queue).
std::optional<Pending> reserve_next(FileSendState& st, const std::shared_ptr<FileSendState>& keep, std::uint64_t link,
                                    bool* busy) {
  if (!may_take_more(st, link)) return std::nullopt;
  auto idx = pop_front(st);
  if (!idx) return std::nullopt;
  if (!try_reserve(st, link, *idx)) {
    if (busy) *busy = true;
    return std::nullopt;
  }
  return pending_chunk(st, link, *idx, take_or_start_prep(st, *idx, keep));
}

// The lane ends early. Its read-ahead chunk, never written, goes back to the
// queue. With `lost` the link is taken for dead: every chunk in flight on it
// (the current one among them) waits in `again` for a copy on another lane,
// its entry kept, and the link's rate is forgotten. Otherwise the current
// chunk (whose preparation or read failed, so it never went whole on the
// wire) goes back to the queue.
void drop_lane(FileSendState& st, std::uint64_t link, const std::optional<Pending>& current,
               const std::optional<Pending>& prefetch, bool lost) {
  if (prefetch) requeue_chunk(st, prefetch->index, link, prefetch->copy);
  if (lost) {
    std::vector<std::uint64_t> again;
    {
      std::lock_guard lk(st.inflight_m);
      again = chunks_to_send_again(st.inflight, link);
      for (const auto idx : again) st.inflight[idx].again = true;
      if (!again.empty()) {
        std::lock_guard lk2(st.queue_m);
        st.again.insert(st.again.end(), again.begin(), again.end());
      }
    }
    if (debug_mc() && !again.empty())
      core::console_printf(stderr, "[mc-debug] link %llu lost: %zu chunk(s) in flight go again\n",
                           (unsigned long long)link, again.size());
    {
      std::lock_guard lk(st.link_stats->m);
      st.link_stats->at(link).rate = 0.0;
    }
    if (!again.empty()) st.poke();
  } else if (current) {
    requeue_chunk(st, current->index, link, current->copy);
  }
  report(st, lost);
}

// The next chunk of `again` still unacknowledged and waiting for its copy:
// its entry moves to this lane's link as a copy (its time in flight starts
// now, and its acknowledgement teaches no rate), and its preparation starts.
std::optional<Pending> take_again(FileSendState& st, const std::shared_ptr<FileSendState>& keep, std::uint64_t link) {
  for (;;) {
    std::uint64_t idx = 0;
    {
      std::lock_guard lk(st.queue_m);
      if (st.again.empty()) return std::nullopt;
      idx = st.again.front();
      st.again.pop_front();
    }
    {
      std::lock_guard lk(st.inflight_m);
      auto it = st.inflight.find(idx);
      // Acknowledged meanwhile, or a rescue sent a copy already.
      if (it == st.inflight.end() || !it->second.again) continue;
      if (it->second.link != link) {
        std::lock_guard lk2(st.link_stats->m);
        --st.link_stats->at(it->second.link).inflight;
        ++st.link_stats->at(link).inflight;
      }
      it->second = InFlightChunk{rt::SteadyClock::now(), link, true, false, it->second.written, true};
    }
    return Pending{idx, PrepJob::start(st.prep_inputs(), idx, keep), {}, true};
  }
}

// No acknowledgement for longer than the stall threshold, and no lane of
// the file acted on a stall in the last 500 ms (this one now does).
bool stall_due(FileSendState& st, rt::TimePoint now) {
  {
    std::lock_guard lk(st.ack_m);
    const double since = now > st.ack.last_ack ? secs(now - st.ack.last_ack) : 0.0;
    if (!(since > stall_threshold_secs(st.ack))) return false;
  }
  std::lock_guard lk(st.rescue_m);
  if (!(now - st.last_rescue > 500ms)) return false;
  st.last_rescue = now;
  return true;
}

// What a lane out of work did about a stall.
struct StallStep {
  bool rescued = false;              // a copy went out on another link
  std::optional<Pending> duplicate;  // a copy to send on this lane
};

// The chunk that pick_stalled chooses goes again: a rescue copy on its own
// stream over the fastest other link, or a duplicate for this lane to send.
rt::Awaitable<StallStep> send_again(FileSendState& st, const std::shared_ptr<FileSendState>& keep, std::uint64_t link,
                                    rt::TimePoint now) {
  StallStep step;
  std::vector<LinkStat> snap;
  {
    std::lock_guard lk(st.link_stats->m);
    snap = st.link_stats->v;
  }
  StallPick pick;
  {
    std::lock_guard lk(st.inflight_m);
    pick = pick_stalled(st.inflight, snap, static_cast<double>(st.chunk_size), now,
                        st.redial_nonce && !st.inflight.empty());
    // A copy marks the entry; a chunk written whole once stays so.
    if (pick.rescue) st.inflight[*pick.rescue] = InFlightChunk{now, pick.holder, true, false, st.inflight[*pick.rescue].written};
    else if (pick.duplicate)
      st.inflight[*pick.duplicate] = InFlightChunk{now, pick.holder, true, false, st.inflight[*pick.duplicate].written};
  }
  if (pick.rescue) {
    {
      std::lock_guard lk(st.link_stats->m);
      st.link_stats->at(pick.target).rescuing = true;
    }
    if (debug_mc())
      core::console_printf(stderr, "[mc-debug] rescue chunk=%llu holder=%llu target=%llu rates=%s\n",
                           (unsigned long long)*pick.rescue, (unsigned long long)pick.holder,
                           (unsigned long long)pick.target, rates_text(snap).c_str());
    const RescueEnd end = co_await send_rescue(st, keep, *pick.rescue, pick.target);
    {
      std::lock_guard lk(st.link_stats->m);
      st.link_stats->at(pick.target).rescuing = false;
      if (end == RescueEnd::Sent && pick.halve_holder) st.link_stats->at(pick.holder).rate *= 0.5;
      if (end == RescueEnd::LinkFailed) st.link_stats->at(pick.target).rate = 0.0;
    }
    // A chunk whose file cannot be read (written or removed since it was
    // hashed) is no link's fault, and no copy of it is on its way: it goes
    // back to the queue, as a lane's failed read puts it, so that the lanes
    // meet the failure and the file ends. Left marked as rescued, it would
    // wait for an acknowledgement that never comes, every lane idle and
    // alive, the file never ending.
    if (end == RescueEnd::Unreadable) requeue_chunk(st, *pick.rescue, pick.holder, true);
    step.rescued = true;
    co_return step;
  }
  if (pick.duplicate) {
    if (debug_mc())
      core::console_printf(stderr, "[mc-debug] fallback-dup chunk=%llu holder=%llu via-link=%llu rates=%s\n",
                           (unsigned long long)*pick.duplicate, (unsigned long long)pick.holder,
                           (unsigned long long)link, rates_text(snap).c_str());
    step.duplicate = Pending{*pick.duplicate, PrepJob::start(st.prep_inputs(), *pick.duplicate, keep), {}, true};
  }
  co_return step;
}

// The test seam's kill: the lane's stream "dies" at the kill_after-th record
// of the file (once per file, or once in the process).
bool kill_due(FileSendState& st) {
  const auto n = st.kill_count.fetch_add(1) + 1;
  static std::atomic<bool> kill_spent_in_process{false};
  return st.kill_after >= 1 && n >= static_cast<std::uint64_t>(st.kill_after) && !st.kill_fired.exchange(true) &&
         (!st.kill_once_per_process || !kill_spent_in_process.exchange(true));
}

// The test seam's stall: the first record of the file's last chunk on a
// subflow other than the control one (once in the process) waits before
// its first byte, its stream open and silent as on a subflow that stalls,
// until every other chunk of the file is acknowledged (then it says so on
// standard error) and a copy of it was begun elsewhere; then it goes on.
bool test_stall_due(FileSendState& st, std::uint64_t link, std::uint64_t chunk, bool fresh) {
  static std::atomic<bool> stall_spent_in_process{false};
  return st.stall_last_chunk && fresh && link != 0 && st.source && chunk + 1 == st.source->chunks.chunk_count &&
         !stall_spent_in_process.exchange(true);
}

rt::Awaitable<void> stall_for_test(FileSendState& st, std::uint64_t link, std::uint64_t chunk) {
  bool told = false;
  for (;;) {
    if (!told && st.remaining.load() <= 1) {
      core::console_printf(stderr, "[test] the last chunk (%llu) stalls on subflow %llu\n", (unsigned long long)chunk,
                           (unsigned long long)link);
      std::fflush(stderr);
      told = true;
    }
    if (told) {
      std::lock_guard lk(st.inflight_m);
      const auto it = st.inflight.find(chunk);
      if (it == st.inflight.end() || it->second.link != link || it->second.rescued) co_return;
    }
    co_await rt::sleep_for(50ms);
  }
}

// A record went out: its time on the wire (`waited` of it spent waiting for
// the limit left out) and its bytes.
void count_sent(FileSendState& st, rt::TimePoint t0, rt::Duration waited, std::uint64_t payload_len) {
  const auto took = std::max(rt::Duration::zero(), rt::SteadyClock::now() - t0 - waited);
  st.progress->net_ns +=
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  st.progress->net_bytes += payload_len;
}

// Every chunk is acknowledged: the receiver, which read this file's records
// from the stream, takes it back for the next file's tag. The hand-back
// record leaves with the next bytes on the stream (that tag, often with its
// first record): the receiver has this file's chunks already and does not
// wait for it, and a folder of small files saves a write per file. A stream
// nobody takes again ends without it, as one handed back ends unused.
rt::Awaitable<Status> hand_back(FileSendState& st, transport::SlotStream& stream,
                                std::optional<TagWithFirstWrite>& tagged, transport::PeerSend& sink) {
  if (tagged && tagged->holds()) {
    // The tag itself has not left: both go now.
    auto written = co_await transport::write_hand_back(sink, st.flagged);
    if (!written) co_return written;
    tagged.reset();
    st.idle_lanes->give(std::move(stream));
    co_return Status{};
  }
  tagged.reset();
  const transport::Bytes record = transport::hand_back_record(st.flagged);
  auto* held = dynamic_cast<TagWithFirstWrite*>(stream.send.get());
  if (held && held->owns())
    held->owe(record);
  else
    stream.send = std::make_unique<TagWithFirstWrite>(std::move(stream.send), record);
  st.idle_lanes->give(std::move(stream));
  co_return Status{};
}

}  // namespace

rt::Awaitable<void> run_lane(std::shared_ptr<FileSendState> keep) {
  FileSendState& st = *keep;
  auto opened = co_await open_lane_stream(st);
  if (!opened) {
    report(st, true);
    co_return;
  }
  transport::SlotStream stream = std::move(*opened);  // its receive half kept open, never read
  const std::uint64_t link = stream.slot;
  LaneMark lane_mark(st, link);
  // The tag goes at once or with the first record (tag_with_first_record).
  std::optional<TagWithFirstWrite> tagged;
  if (st.redial_nonce && tag_with_first_record(st.started.get(), st.record_before_resume, st.kill_after >= 1)) {
    tagged.emplace(*stream.send, transport::ByteSpan(*st.redial_nonce));
  } else if (st.redial_nonce && !co_await transport::write_all(*stream.send, *st.redial_nonce)) {
    report(st, true);
    co_return;
  }
  transport::PeerSend& sink = tagged ? static_cast<transport::PeerSend&>(*tagged) : *stream.send;
  // Records go through the limit; the hand-back record and the stream's end
  // (a few bytes) do not.
  CappedSend capped(sink, *st.progress, st.turns.get());
  std::optional<std::uint64_t> writing;  // the chunk whose record is being written
  capped.on_wait = [&st, &writing, link](rt::Duration d) {
    if (writing) hold_clock(st, *writing, link, d);
  };
  if (!st.started.get()) (void)co_await st.started.wait_until([](bool v) { return v; });

  std::optional<Pending> current, prefetch;
  std::uint64_t wake_seen = st.wake.version();
  bool carried = false;  // a record of this file went out on the stream
  for (;;) {
    bool fresh = true;  // not a copy of a chunk sent before
    if (prefetch) {
      current = std::move(prefetch);
      prefetch.reset();
    } else if (auto copy = take_again(st, keep, link)) {
      current = std::move(copy);
      fresh = false;
    } else {
      bool busy = false;
      current = reserve_next(st, keep, link, &busy);
      if (busy) continue;
    }

    if (!current) {
      // Out of work.
      if (st.remaining.load() <= 0) {
        // A stream that carried no record may have been dropped unread (the
        // receiver closes the streams of a file that needed none): it ends.
        if (st.idle_lanes && st.redial_nonce && carried)
          (void)co_await hand_back(st, stream, tagged, sink);
        else
          (void)co_await sink.finish();
        report(st, false);
        co_return;
      }
      if (const auto now = rt::SteadyClock::now();
          (!st.record_before_resume || st.resume_in.load()) && stall_due(st, now)) {
        auto again = co_await send_again(st, keep, link, now);
        if (again.rescued) continue;
        if (again.duplicate) {
          current = std::move(again.duplicate);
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
    if (!prefetch) prefetch = reserve_next(st, keep, link, nullptr);

    auto prepared = co_await current->job.wait();
    if (!prepared) {
      note_read_failure(st, prepared.error());
      drop_lane(st, link, current, prefetch, false);
      co_return;
    }
    const std::uint64_t payload_len = payload_length(*prepared);
    // The chunk goes on the wire once the limit grants its first piece.
    co_await capped.grant(payload_len);
    on_the_wire(st, *current, link, fresh);
    if (test_stall_due(st, link, current->index, fresh)) co_await stall_for_test(st, link, current->index);
    const bool killed = kill_due(st);
    const auto t0 = rt::SteadyClock::now();
    const auto waited_before = capped.waited();
    bool written = false;
    bool read_failed = false;
    if (static_cast<std::int64_t>(current->index) == st.unreadable_chunk) {
      read_failed = true;
      note_read_failure(st, refused_read());
    } else if (!killed) {
      writing = current->index;
      auto w = co_await write_record(st, capped, current->index, *prepared, &read_failed);
      writing.reset();
      capped.end_record();
      written = w.has_value();
      if (read_failed) note_read_failure(st, w.error());
    }
    if (!written) {
      // A chunk whose file cannot be read ends the lane as a failed
      // preparation does; its stream, holding a record cut short, goes too.
      drop_lane(st, link, current, prefetch, !read_failed);
      co_return;
    }
    carried = true;
    mark_written(st, current->index);
    count_sent(st, t0, capped.waited() - waited_before, payload_len);
    transport::recycle_record_buffer(std::move(prepared->data));
    current.reset();
  }
}

}  // namespace zorva::agent
