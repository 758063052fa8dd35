#include <zorva/agent/transfer_progress.hpp>

#include <algorithm>
#include <cmath>

namespace zorva::agent {

std::string TransferProgress::file_name() const {
  std::lock_guard lk(name_m_);
  return file_name_;
}
void TransferProgress::set_file_name(std::string name) {
  std::lock_guard lk(name_m_);
  file_name_ = std::move(name);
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

void BandwidthBucket::set_limit(std::uint64_t bps) {
  std::lock_guard lk(m_);
  if (bps == 0) {
    rate_ = tokens_ = 0;
    last_.reset();
    return;
  }
  rate_ = static_cast<double>(bps);
  if (!last_) {
    tokens_ = 0;
    last_ = rt::SteadyClock::now();
  }
}

double BandwidthBucket::slack_bytes() const { return rate_ * std::chrono::duration<double>(kBandwidthSlack).count(); }

void BandwidthBucket::refill(rt::TimePoint now, double cap) {
  if (!(now > *last_)) return;
  // Only time in which a request waited fills the bucket; time in which
  // none did leaves no more than the slack in it.
  if (waiting_ > 0)
    tokens_ = std::min(tokens_ + std::chrono::duration<double>(now - *last_).count() * rate_, cap);
  else
    tokens_ = std::min(tokens_, slack_bytes());
  last_ = now;
}

rt::Duration BandwidthBucket::try_take(std::uint64_t n, rt::TimePoint now, bool& waiting) {
  std::lock_guard lk(m_);
  if (!last_) {
    if (waiting && waiting_ > 0) --waiting_;
    waiting = false;
    return rt::Duration::zero();
  }
  const double need = static_cast<double>(n);
  refill(now, std::max(tokens_, need + slack_bytes()));
  if (tokens_ >= need) {
    tokens_ -= need;
    if (waiting && waiting_ > 0) --waiting_;
    waiting = false;
    return rt::Duration::zero();
  }
  if (!waiting) ++waiting_;
  waiting = true;
  const double wait = (need - tokens_) / rate_;
  return std::max(rt::Duration(1), std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(wait)));
}

void BandwidthBucket::give_up(rt::TimePoint now) {
  std::lock_guard lk(m_);
  // Its wait fills the bucket for the others, by a slack's worth at most;
  // what nobody waits for any more is not kept beyond the slack.
  if (!last_) return;
  refill(now, std::max(tokens_, slack_bytes()));
  if (waiting_ > 0) --waiting_;
  if (waiting_ == 0) tokens_ = std::min(tokens_, slack_bytes());
}

rt::Awaitable<void> BandwidthBucket::throttle(std::uint64_t n) {
  // A request dropped while it waits (its task cancelled) is no longer
  // counted as waiting.
  struct Ask {
    BandwidthBucket& b;
    bool waiting = false;
    ~Ask() {
      if (waiting) b.give_up(rt::SteadyClock::now());
    }
  } ask{*this};
  for (;;) {
    const auto wait = try_take(n, rt::SteadyClock::now(), ask.waiting);
    if (wait == rt::Duration::zero()) co_return;
    co_await rt::sleep_for(wait);
  }
}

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

rt::Duration TransferProgress::try_take(std::uint64_t n, rt::TimePoint now, bool& waiting) {
  return bandwidth_bucket()->try_take(n, now, waiting);
}

rt::Awaitable<void> TransferProgress::throttle(std::uint64_t n) {
  // The handle is held across the waits: a bucket shared later applies
  // from the next request on.
  auto bucket = bandwidth_bucket();
  co_await bucket->throttle(n);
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
