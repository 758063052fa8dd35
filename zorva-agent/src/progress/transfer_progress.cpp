#include <zorva/agent/transfer_progress.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorva::agent {

std::string TransferProgress::file_name() const {
  std::lock_guard lk(name_m_);
  return file_name_;
}
void TransferProgress::set_file_name(std::string name) {
  std::lock_guard lk(name_m_);
  file_name_ = std::move(name);
  file_saved_as_.clear();
}
TransferProgress::CurrentFile TransferProgress::current_file() const {
  std::lock_guard lk(name_m_);
  return CurrentFile{file_name_, file_saved_as_};
}
void TransferProgress::set_file_saved_as(std::string name) {
  std::lock_guard lk(name_m_);
  file_saved_as_ = std::move(name);
}
std::optional<std::string> TransferProgress::public_ip() const {
  std::lock_guard lk(ip_m_);
  return public_ip_;
}
void TransferProgress::set_public_ip(std::optional<std::string> ip) {
  std::lock_guard lk(ip_m_);
  public_ip_ = std::move(ip);
}
std::optional<std::string> TransferProgress::peer_public_ip() const {
  std::lock_guard lk(peer_ip_m_);
  return peer_public_ip_;
}
void TransferProgress::set_peer_public_ip(std::optional<std::string> ip) {
  std::lock_guard lk(peer_ip_m_);
  peer_public_ip_ = std::move(ip);
}

void TransferProgress::add_notices(const std::vector<std::string>& texts) {
  add_notice_records(std::vector<Notice>(texts.begin(), texts.end()));
}

void TransferProgress::add_notice_records(const std::vector<Notice>& notices) {
  if (notices.empty()) return;
  std::lock_guard lk(notices_m_);
  for (const auto& n : notices)
    if (std::none_of(notices_.begin(), notices_.end(), [&](const Notice& o) { return o.text == n.text; }))
      notices_.push_back(n);
}

std::vector<std::string> TransferProgress::take_notices() { return notice_texts(take_notice_records()); }

std::vector<Notice> TransferProgress::take_notice_records() {
  std::lock_guard lk(notices_m_);
  return std::exchange(notices_, {});
}

void BandwidthBucket::set_limit(std::uint64_t bps) { set_limit(bps, rt::SteadyClock::now()); }

void BandwidthBucket::set_limit(std::uint64_t bps, rt::TimePoint now) {
  bool wake_line = false;
  {
    std::lock_guard lk(m_);
    const double rate = static_cast<double>(bps);
    wake_line = !line_.empty() && rate != rate_;
    if (bps == 0) {
      // Unlimited: every waiter goes at once.
      rate_ = tokens_ = 0;
      last_.reset();
      line_.clear();
      served_ = 0;
      group_end_.clear();
    } else if (!last_) {
      rate_ = rate;
      tokens_ = 0;
      last_ = now;
    } else {
      // What the line earned so far was earned at the old rate.
      refill(now);
      rate_ = rate;
    }
  }
  if (wake_line) wake();
}

std::uint64_t BandwidthBucket::piece(std::uint64_t n) const {
  std::lock_guard lk(m_);
  if (!last_) return n;
  const double most = std::max(static_cast<double>(kBandwidthMinPiece),
                               rate_ * std::chrono::duration<double>(kBandwidthPieceTime).count());
  return static_cast<double>(n) > most ? static_cast<std::uint64_t>(most) : n;
}

bool BandwidthBucket::limited() const {
  std::lock_guard lk(m_);
  return last_.has_value();
}

double BandwidthBucket::slack_bytes() const { return rate_ * std::chrono::duration<double>(kBandwidthSlack).count(); }

double BandwidthBucket::largest_need() const {
  double most = 0;
  for (const auto& w : line_) most = std::max(most, w.need);
  return most;
}

void BandwidthBucket::refill(rt::TimePoint now) {
  if (!(now > *last_)) return;
  const double earned = std::chrono::duration<double>(now - *last_).count() * rate_;
  // While a request waits the bucket fills up to the largest need in the
  // line (and the slack): the request served next always gets what it
  // waited for, and those behind it take it only in their turn; a sender
  // that stood still (stopped, or a slow disk) goes on at the rate, not with
  // a burst of every waiter's bytes. Time in which none waited leaves no
  // more than the slack in it: a sender busy writing what it was granted
  // loses nothing of the limit. A longer gap (before the first request, a
  // pause, a link dialled again) earns nothing: the one that comes back
  // starts at the limit, not with a burst of the slack.
  if (!line_.empty())
    tokens_ = std::min(tokens_ + earned, std::max(tokens_, largest_need() + slack_bytes()));
  else if (now - *last_ <= kBandwidthSlack)
    tokens_ = std::min(tokens_ + earned, slack_bytes());
  else
    tokens_ = std::min(tokens_, slack_bytes());
  last_ = now;
}

void BandwidthBucket::wake() { moved_.modify([](std::uint64_t& v) { ++v; }); }

void BandwidthBucket::served(double start) {
  served_ = std::max(served_, start);
  if (line_.empty()) {
    // Nobody waits: every group starts equal with its next request.
    for (const auto& g : group_end_) served_ = std::max(served_, g.second);
    group_end_.clear();
  } else {
    // A group whose next request would start at the line's time anyway
    // needs no entry.
    std::erase_if(group_end_, [&](const auto& g) { return g.second <= served_; });
  }
}

rt::Duration BandwidthBucket::try_take(std::uint64_t n, rt::TimePoint now, BandwidthTicket& ticket,
                                       std::uint64_t group) {
  std::lock_guard lk(m_);
  if (!last_) {
    ticket = {};
    return rt::Duration::zero();
  }
  refill(now);
  if (n == 0) {
    if (ticket && std::erase_if(line_, [&](const Waiter& w) { return w.id == ticket.id; }) && line_.empty())
      served(served_);
    ticket = {};
    return rt::Duration::zero();
  }
  const double need = static_cast<double>(n);
  // What those before this request need. A newcomer (or a ticket the line
  // no longer holds, which asks anew) starts where its group's requests
  // before it end, or at the line's time when its group asked nothing
  // since; it stands behind every request that starts no later.
  double before = 0;
  auto place = line_.end();
  if (ticket)
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (it->id == ticket.id) {
        place = it;
        break;
      }
      before += it->need;
    }
  if (place == line_.end()) {
    const auto end = group_end_.find(group);
    const double start = std::max(served_, end == group_end_.end() ? served_ : end->second);
    before = 0;
    auto at = line_.begin();
    for (; at != line_.end() && at->start <= start; ++at) before += at->need;
    group_end_[group] = start + need;
    if (tokens_ >= before + need) {
      tokens_ -= need;
      served(start);
      ticket = {};
      return rt::Duration::zero();
    }
    ticket.id = next_id_++;
    place = line_.insert(at, Waiter{ticket.id, need, group, start});
  } else {
    place->need = need;
    if (tokens_ >= before + need) {
      tokens_ -= need;
      const double start = place->start;
      line_.erase(place);
      served(start);
      ticket = {};
      return rt::Duration::zero();
    }
  }
  // (An hour at most: asked again then, a wait never overflows the clock.)
  const double wait = std::min((before + need - tokens_) / rate_, 3600.0);
  return std::max(rt::Duration(1), std::chrono::ceil<rt::Duration>(std::chrono::duration<double>(wait)));
}

void BandwidthBucket::give_up(BandwidthTicket& ticket, rt::TimePoint now) {
  bool moved = false;
  {
    std::lock_guard lk(m_);
    const std::uint64_t id = std::exchange(ticket, {}).id;
    if (!last_ || id == 0) return;
    refill(now);
    const auto at = std::find_if(line_.begin(), line_.end(), [&](const Waiter& w) { return w.id == id; });
    if (at == line_.end()) return;
    // Its group's next request starts where it would have, when it was the
    // group's last.
    const Waiter gone = *at;
    line_.erase(at);
    if (auto g = group_end_.find(gone.group); g != group_end_.end() && g->second == gone.start + gone.need)
      g->second = gone.start;
    if (line_.empty()) served(served_);
    // Its wait counts for those behind it, as far as they need it; what
    // nobody waits for any more is not kept beyond the slack.
    tokens_ = std::min(tokens_, largest_need() + slack_bytes());
    moved = !line_.empty();
  }
  if (moved) wake();
}

rt::Awaitable<void> BandwidthBucket::throttle(std::uint64_t n, std::uint64_t group) {
  // A request dropped while it waits (its task cancelled) leaves the line.
  struct Ask {
    BandwidthBucket& b;
    BandwidthTicket ticket;
    ~Ask() {
      if (!ticket) return;
      try {
        b.give_up(ticket, rt::SteadyClock::now());
      } catch (...) {  // out of memory while waking the others: they ask again when due
      }
    }
  } ask{*this, {}};
  // Granted at once (always when unlimited): nothing more to read.
  if (try_take(n, rt::SteadyClock::now(), ask.ticket, group) == rt::Duration::zero()) co_return;
  for (;;) {
    // Read before the ask, so that a change between the two still wakes.
    std::uint64_t seen = moved_.version();
    const auto wait = try_take(n, rt::SteadyClock::now(), ask.ticket, group);
    if (wait == rt::Duration::zero()) co_return;
    (void)co_await moved_.changed_until(seen, rt::SteadyClock::now() + wait);
  }
}

namespace {

std::uint64_t next_bandwidth_group() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

TransferProgress::TransferProgress() : bandwidth_group_(next_bandwidth_group()) {}

std::shared_ptr<BandwidthBucket> TransferProgress::bandwidth_bucket() const {
  std::lock_guard lk(bucket_m_);
  return bucket_;
}

void TransferProgress::share_bandwidth(std::shared_ptr<BandwidthBucket> bucket) {
  if (!bucket) return;
  std::lock_guard lk(bucket_m_);
  bucket_ = std::move(bucket);
}

void TransferProgress::set_bandwidth_limit(std::uint64_t bps) { bandwidth_bucket()->set_limit(bps); }

rt::Duration TransferProgress::try_take(std::uint64_t n, rt::TimePoint now, BandwidthTicket& ticket) {
  return bandwidth_bucket()->try_take(n, now, ticket, bandwidth_group_);
}

std::uint64_t TransferProgress::bandwidth_piece(std::uint64_t n) const { return bandwidth_bucket()->piece(n); }

bool TransferProgress::bandwidth_limited() const { return bandwidth_bucket()->limited(); }

rt::Awaitable<void> TransferProgress::throttle(std::uint64_t n) {
  // The handle is held across the waits: a bucket shared later applies
  // from the next request on.
  auto bucket = bandwidth_bucket();
  co_await bucket->throttle(n, bandwidth_group_);
}

void TransferProgress::reset_progress() {
  total_chunks = 0;
  done_chunks = 0;
  total_bytes = 0;
  done_bytes = 0;
  speed_test_active = false;
  set_file_name({});
  for (Counter* c : {&read_ns, &read_bytes, &sender_cpu_ns, &hash_ns, &compress_ns, &compress_bytes,
                     &net_ns, &net_bytes, &verify_ns, &write_ns, &recv_bytes})
    c->store(0);
  resumed_bytes = 0;
}

void TransferProgress::link_down() {
  total_chunks = 0;
  total_bytes = 0;
  set_file_name({});
}

void TransferProgress::set_receiver_write_bps(std::int64_t bps) {
  receiver_write_bps = static_cast<std::uint64_t>(std::clamp<std::int64_t>(bps, 0, kMaxReceiverWriteBps));
}

void TransferProgress::add_done(std::uint64_t chunks, std::int64_t bytes) {
  done_chunks += chunks;
  if (bytes > 0) {
    done_bytes += static_cast<std::uint64_t>(bytes);
    moved_bytes += static_cast<std::uint64_t>(bytes);
  }
}

}  // namespace zorva::agent
