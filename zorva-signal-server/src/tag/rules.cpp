#include "tag/rules.hpp"

#include <zorva/core/tag_name.hpp>
#include <zorva/server/env.hpp>

namespace zorva::server::tag {

bool is_pubkey_text(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding only in the last two positions, and only padding after it.
      if (i + 2 < text.size()) return false;
      ++pad;
      continue;
    }
    if (pad) return false;
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (!alpha) return false;
  }
  return text.size() / 4 * 3 - pad == 32;
}

std::int64_t offer_ttl_from(const std::optional<std::string>& value) {
  constexpr std::int64_t kDefault = 604800;
  if (!value) return kDefault;
  auto n = parse_signed(*value);
  if (!n || *n < 1) return kDefault;
  return *n;
}

std::string suggestion_base(std::string_view wish) {
  std::string_view head = wish.substr(0, wish.find('+'));
  std::string out;
  for (char ch : head) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += ch;
    // Every other character, the bytes of a non-ASCII one included, is one
    // "_"; a run of them collapses, so counting bytes or characters agrees.
    else if (out.empty() || out.back() != '_') out += '_';
  }
  std::size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) out.clear();
  else out = out.substr(a, out.find_last_not_of('_') - a + 1);
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), 'u');
  if (out.size() > 32) {
    out.resize(32);
    while (!out.empty() && out.back() == '_') out.pop_back();
  }
  return out.size() < 3 ? std::string("user") : out;
}

std::vector<std::string> suggestion_candidates(std::string_view wish) {
  const std::string base = suggestion_base(wish);
  std::vector<std::string> all;
  all.reserve(20);
  all.push_back(base);
  for (char n = '1'; n <= '9'; ++n) all.push_back(core::truncate_to_fit(base, std::string("_") + n));
  std::uint32_t sum = 0;
  for (char c : wish) sum += static_cast<unsigned char>(c);
  for (std::uint32_t i = 0; i < 10; ++i) {
    const std::uint32_t v = (sum + 7 * i) % 100;
    const char digits[] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
    all.push_back(core::truncate_to_fit(base, digits));
  }
  std::erase_if(all, [](const std::string& t) { return core::is_reserved_tag(t); });
  return all;
}

std::string suggestion_wish(const std::optional<std::string>& base, std::string_view preferred_username) {
  if (base && !trim_unicode(*base).empty()) return *base;
  std::string_view name = preferred_username.substr(0, preferred_username.find('@'));
  if (!name.empty()) return std::string(name);
  return "user";
}

bool RateTable::take(const std::string& key, double max, rt::TimePoint now) {
  if (buckets_.size() > kPruneAbove)
    std::erase_if(buckets_, [&](const auto& kv) { return kv.second.last <= now - kIdle; });
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{max, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = b.last < now ? std::chrono::duration<double>(now - b.last).count() : 0.0;
    b.allowance = std::min(max, b.allowance + elapsed * max / 60.0);
    b.last = now;
  }
  if (b.allowance < 1.0) return false;
  b.allowance -= 1.0;
  return true;
}

RequestStep contact_request_step(const std::optional<std::string>& caller_row) {
  if (caller_row == kTrusted) return RequestStep::AlreadyTrusted;
  if (caller_row == kPendingOut) return RequestStep::AlreadyAsked;
  if (caller_row == kPendingIn) return RequestStep::Complete;
  return RequestStep::Ask;
}

std::string listed_state(std::string_view stored) {
  if (stored == kPendingIn) return "pendingIn";
  if (stored == kPendingOut) return "pendingOut";
  return std::string(stored);
}

}  // namespace zorva::server::tag
