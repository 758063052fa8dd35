/*
 * Keeps one record per session id, from insert until remove hands it back to the caller. The
 * updates in between take the lock, look the id up and do nothing when it is absent, so a late
 * update cannot bring a removed record back. Each of them also sets last_seen to the time the
 * caller passes in.
 */
#include <zorva/server/live_sessions.hpp>

#include <algorithm>
#include <limits>

namespace zorva::server {

// The limit counts bytes, not characters. With "aé" (61 C3 A9) and max 2, s[2] is the continuation
// byte A9, so n drops to 1, where C3 is a lead byte, and the result is "a". Reading s[n] stays in
// range because the size exceeds max here.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Bounds what one report can store: the first 8 rungs, 24 bytes per text and a time capped at the
// largest 32-bit value.
std::vector<SessionRung> sanitize_rungs(std::vector<SessionRung> rungs) {
  if (rungs.size() > 8) rungs.resize(8);
  for (auto& r : rungs) {
    r.rung = cut_utf8(r.rung, 24);
    r.err = cut_utf8(r.err, 24);
    r.ms = std::min<std::uint64_t>(r.ms, 4294967295ull);
  }
  return rungs;
}

void LiveSessions::insert(LiveSession record) {
  std::lock_guard lk(m_);
  // Copied out first, so that the key does not depend on a record that is being moved from.
  auto id = record.id;
  map_.insert_or_assign(id, std::move(record));
}

void LiveSessions::set_join_info(std::uint64_t id, std::string_view code, std::string_view role,
                                 std::int64_t now) {
  std::lock_guard lk(m_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  it->second.code = std::string(code);
  it->second.role = std::string(role);
  it->second.last_seen = now;
}

void LiveSessions::set_client_info(std::uint64_t id, const std::optional<std::string>& app_version,
                                   const std::optional<std::string>& platform,
                                   std::optional<std::uint32_t> sig_rev,
                                   std::optional<std::uint32_t> wire_rev, std::int64_t now) {
  std::lock_guard lk(m_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  auto& r = it->second;
  // An absent or empty value, or a zero revision below, leaves what an earlier message stored.
  if (app_version && !app_version->empty()) r.app_version = cut_utf8(*app_version, 32);
  if (platform && !platform->empty()) r.platform = cut_utf8(*platform, 32);
  if (sig_rev && *sig_rev != 0) r.sig_rev = sig_rev;
  if (wire_rev && *wire_rev != 0) r.wire_rev = wire_rev;
  r.last_seen = now;
}

void LiveSessions::set_rejected(std::uint64_t id, std::string_view verdict, std::int64_t now) {
  std::lock_guard lk(m_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  it->second.rejected = std::string(verdict);
  it->second.last_seen = now;
}

void LiveSessions::note_transport_intent(std::uint64_t id, std::string_view transport, std::int64_t now) {
  std::lock_guard lk(m_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  auto& r = it->second;
  // An intent only fills a gap: it never replaces a transport already stored, whereas record_stats
  // overwrites it.
  if (!r.transport || r.transport->empty()) r.transport = cut_utf8(transport, 32);
  r.last_seen = now;
}

void LiveSessions::record_stats(std::uint64_t id, std::string_view transport, std::uint64_t bytes,
                                std::vector<SessionRung> rungs, std::int64_t now) {
  std::lock_guard lk(m_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  auto& r = it->second;
  if (!transport.empty()) r.transport = cut_utf8(transport, 32);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Adds up across reports and sticks at the maximum; comparing with the room left avoids a sum
  // that wraps.
  r.bytes = bytes > kMax - r.bytes ? kMax : r.bytes + bytes;
  // The first non-empty list wins; later reports leave it alone.
  if (!rungs.empty() && (!r.rungs || r.rungs->empty())) r.rungs = sanitize_rungs(std::move(rungs));
  r.last_seen = now;
}

std::optional<LiveSession> LiveSessions::remove(std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  LiveSession r = std::move(it->second);
  map_.erase(it);
  return r;
}

// Clears the personal fields but keeps the entry, so later updates by id still find it. With
// user_sub gone, a second call for the same subject no longer matches these records.
std::size_t LiveSessions::scrub(std::string_view subject) {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (auto& [id, r] : map_) {
    if (!r.user_sub || *r.user_sub != subject) continue;
    r.user_sub.reset();
    r.username.reset();
    r.city.reset();
    r.rungs.reset();
    r.ip.clear();
    ++n;
  }
  return n;
}

std::vector<LiveSession> LiveSessions::snapshot() const {
  std::vector<LiveSession> out;
  {
    std::lock_guard lk(m_);
    out.reserve(map_.size());
    for (const auto& [id, r] : map_) out.push_back(r);
  }
  // Sorted after the lock is released, since the copies are private to this call and updates need
  // not wait for it.
  std::stable_sort(out.begin(), out.end(),
                   [](const LiveSession& a, const LiveSession& b) { return a.connected_at < b.connected_at; });
  return out;
}

std::size_t LiveSessions::size() const {
  std::lock_guard lk(m_);
  return map_.size();
}

}  // namespace zorva::server
