/*
 * Keeps two tables per client address, open streams and bytes per day, and also builds the shared
 * payload, reads the budget and ties a connection's count to its permit. A stream is counted when
 * its slot is handed out and uncounted by the slot's destructor, while daily bytes only grow until
 * the day changes. The public methods reduce the address with limit_key themselves, but
 * release_stream expects a key that is already reduced.
 */
#include "speedtest/limits.hpp"

#include <limits>
#include <vector>

#include <zorva/core/blake3.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>

#include "session/hub_util.hpp"

namespace zorva::server::speedtest {

// A moved-from slot has a null limits_, so only the last holder gives the unit back.
StreamSlot::~StreamSlot() {
  if (limits_) limits_->release_stream(key_);
}

std::shared_ptr<SpeedtestLimits> SpeedtestLimits::create(const rt::Clock* clock, std::optional<std::uint64_t> budget) {
  return std::shared_ptr<SpeedtestLimits>(new SpeedtestLimits(clock, budget ? *budget : daily_budget_from_env()));
}

std::optional<StreamSlot> SpeedtestLimits::try_acquire_stream(const IpAddr& client) {
  const IpAddr key = limit_key(client);
  std::lock_guard lk(streams_m_);
  // A new address starts at 0 and is raised below, so a refusal, which needs a count of 40, never
  // leaves an entry of 0 behind.
  auto& n = streams_[key];
  if (n >= kStreamCap) return std::nullopt;
  ++n;
  // The temporary slot is destroyed while the lock is still held. By then it has been moved from,
  // so its destructor does not call release_stream, which would lock the same mutex again.
  return StreamSlot(shared_from_this(), key);
}

void SpeedtestLimits::release_stream(const IpAddr& key) {
  std::lock_guard lk(streams_m_);
  auto it = streams_.find(key);
  if (it == streams_.end()) return;
  // Dropping the entry with its last unit keeps the table to addresses that have streams open.
  if (it->second <= 1) streams_.erase(it);
  else --it->second;
}

std::uint64_t SpeedtestLimits::today() const {
  std::int64_t ms = clock_ ? clock_->unix_ms() : rt::SystemClock::instance().unix_ms();
  // Whole days since the Unix epoch: 172,799,999 ms is 172,799 s, still day 1, and one millisecond
  // more begins day 2.
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms / 1000) / 86400;
}

bool SpeedtestLimits::charge_daily_bytes(const IpAddr& client, std::uint64_t bytes) {
  const std::uint64_t day = today();
  const IpAddr key = limit_key(client);
  std::lock_guard lk(daily_m_);
  // Old days are swept only once the table has more than 4096 entries, so most charges skip the
  // full scan. Entries of the current day stay, since they still count.
  if (daily_.size() > kSweepAbove) std::erase_if(daily_, [day](const auto& e) { return e.second.day != day; });
  auto& e = daily_[key];
  if (e.day != day) e = Day{day, 0};
  // The room left is compared before adding, because a wrapped sum would look like a small total
  // and pass the budget test.
  e.bytes = bytes > std::numeric_limits<std::uint64_t>::max() - e.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                        : e.bytes + bytes;
  return e.bytes <= budget_;
}

std::uint64_t SpeedtestLimits::open_streams(const IpAddr& client) const {
  std::lock_guard lk(streams_m_);
  auto it = streams_.find(limit_key(client));
  return it == streams_.end() ? 0 : it->second;
}

bool SpeedtestLimits::has_stream_entry(const IpAddr& client) const {
  std::lock_guard lk(streams_m_);
  return streams_.count(limit_key(client)) != 0;
}

std::size_t SpeedtestLimits::daily_entries() const {
  std::lock_guard lk(daily_m_);
  return daily_.size();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> SpeedtestLimits::daily_entry(const IpAddr& client) const {
  std::lock_guard lk(daily_m_);
  auto it = daily_.find(limit_key(client));
  if (it == daily_.end()) return std::nullopt;
  return std::make_pair(it->second.day, it->second.bytes);
}

void SpeedtestLimits::put_daily(const IpAddr& client, std::uint64_t day, std::uint64_t bytes) {
  std::lock_guard lk(daily_m_);
  daily_[limit_key(client)] = Day{day, bytes};
}

std::uint64_t parse_daily_budget(std::optional<std::string_view> value) {
  if (!value) return kDefaultDailyBudget;
  auto n = parse_unsigned(trim_unicode(*value));
  if (!n || *n == 0) return kDefaultDailyBudget;
  return *n;
}

std::uint64_t daily_budget_from_env() {
  static const std::uint64_t budget = [] {
    auto v = env_value("ZORVA_SPEEDTEST_DAILY_BYTES");
    return parse_daily_budget(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  return budget;
}

std::span<const std::uint8_t> speedtest_payload() {
  // A function-local static: C++ makes concurrent first callers wait for
  // the one initialisation.
  static const std::vector<std::uint8_t> payload = [] {
    std::vector<std::uint8_t> out(kPayloadSize);
    core::Blake3Hasher h;
    h.update(std::string_view("zorva-speedtest-garbage"));
    h.finalize(out);
    return out;
  }();
  return payload;
}

bool is_private_peer(const IpAddr& raw) {
  const IpAddr ip = raw.canonical();
  const auto& b = ip.bytes;
  if (!ip.v6)
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  bool loopback = b[15] == 1;
  for (std::size_t i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
  // Clearing the lowest bit lets first bytes 0xFC and 0xFD both match, which is the whole /7.
  return loopback || (b[0] & 0xFE) == 0xFC;
}

}  // namespace zorva::server::speedtest

#include "speedtest/conn_limits.hpp"

namespace zorva::server::speedtest {

namespace {

struct ConnCount {
  ConnCount(std::shared_ptr<ConnLimits> l, ConnTable& t, IpAddr i, rt::Semaphore::Permit p)
      : limits(std::move(l)), table(t), ip(i), permit(std::move(p)) {}
  ~ConnCount() {
    // The address's count goes down before the permit is free, so whoever takes that permit next
    // does not still find this connection counted.
    table.release(ip);
    permit.reset();
  }
  std::shared_ptr<ConnLimits> limits;  // keeps the table and the semaphore alive
  ConnTable& table;
  IpAddr ip;
  rt::Semaphore::Permit permit;
};

}  // namespace

std::shared_ptr<void> ConnLimits::count(const IpAddr& ip, rt::Semaphore::Permit permit) {
  if (!table_.acquire(ip, per_address_)) return nullptr;
  return std::make_shared<ConnCount>(shared_from_this(), table_, ip, std::move(permit));
}

}  // namespace zorva::server::speedtest
