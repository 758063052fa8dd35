#include "tag/rules.hpp"

#include <algorithm>
#include <climits>

#include <zorva/core/json.hpp>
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

// ---------------------------------------------------------------- offers

const char* state_name(OfferState s) {
  switch (s) {
    case OfferState::Created: return "created";
    case OfferState::Delivered: return "delivered";
    case OfferState::Accepted: return "accepted";
    case OfferState::Declined: return "declined";
    case OfferState::Canceled: return "canceled";
    case OfferState::Expired: return "expired";
    case OfferState::Done: return "done";
  }
  return "";
}

std::optional<OfferState> offer_state(std::string_view name) {
  for (OfferState s : kOfferStates)
    if (name == state_name(s)) return s;
  return std::nullopt;
}

bool is_open(OfferState s) { return s == OfferState::Created || s == OfferState::Delivered; }
bool is_final(OfferState s) { return !is_open(s) && s != OfferState::Accepted; }

const std::vector<OfferTransition>& offer_transitions() {
  using S = OfferState;
  static const std::vector<OfferTransition> table = {
      // A repeated acceptance keeps the room token and refreshes the row.
      {OfferAction::Accept, Party::Recipient, {S::Created, S::Delivered, S::Accepted}, S::Accepted, true},
      {OfferAction::Decline, Party::Recipient, {S::Created, S::Delivered}, S::Declined, false},
      // The sender may also withdraw an accepted offer that was never
      // completed: a sender that went away after the acceptance would
      // otherwise leave it outstanding (and its recipient waiting) until
      // the sweeper's idle expiry.
      {OfferAction::Cancel, Party::Sender, {S::Created, S::Delivered, S::Accepted}, S::Canceled, false},
      {OfferAction::Complete, Party::Either, {S::Accepted}, S::Done, false},
  };
  return table;
}

const OfferTransition& transition_of(OfferAction a) {
  for (const auto& t : offer_transitions())
    if (t.action == a) return t;
  return offer_transitions().front();
}

bool transition_allowed(OfferAction a, Party who, OfferState from, bool unexpired) {
  const OfferTransition& t = transition_of(a);
  if (t.actor != Party::Either && t.actor != who) return false;
  if (std::find(t.from.begin(), t.from.end(), from) == t.from.end()) return false;
  return !(t.open_only_unexpired && is_open(from) && !unexpired);
}

std::string state_list(const std::vector<OfferState>& states) {
  std::string out;
  for (OfferState s : states) {
    if (!out.empty()) out += ',';
    out += std::string("'") + state_name(s) + "'";
  }
  return out;
}

std::int64_t offer_expiry(std::int64_t now, std::int64_t ttl) {
  return ttl > INT64_MAX - now ? INT64_MAX : now + ttl;
}

std::optional<std::string> encode_files_json(const std::vector<signal::TagFile>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!valid_utf8(files[i].n)) return std::nullopt;
    if (i) out += ',';
    out += "{\"n\":";
    json::append_string(out, files[i].n);
    out += ",\"s\":" + std::to_string(files[i].s) + "}";
  }
  return out + "]";
}

std::optional<std::vector<signal::TagFile>> decode_files_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  auto files = signal::parse_tag_files(*v);
  if (!files) return std::nullopt;
  return std::move(*files);
}

std::int64_t offer_total(std::uint64_t stated, const std::vector<std::uint64_t>& sizes) {
  std::uint64_t sum = 0;
  for (std::uint64_t s : sizes) sum = s > UINT64_MAX - sum ? UINT64_MAX : sum + s;
  const std::uint64_t total = std::max(stated, sum);
  return total > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(total);
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::int64_t page_size(std::optional<std::int64_t> limit) {
  if (!limit) return 50;
  return std::clamp<std::int64_t>(*limit, 1, 200);
}

}  // namespace zorva::server::tag
