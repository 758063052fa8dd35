#include <zorva/agent/peer_link.hpp>
#include <zorva/agent/sas_gate.hpp>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace zorva::agent {
namespace {

std::atomic<bool> g_enforce{false};

struct Level {
  std::shared_mutex mu;
  SecurityLevel level = SecurityLevel::Standard;
};
Level& level_slot() {
  static Level l;
  return l;
}

struct HandlerSlot {
  std::shared_mutex mu;
  SasConfirmHandler handler;
};
HandlerSlot& handler_slot() {
  static HandlerSlot h;
  return h;
}

struct Confirmed {
  std::shared_mutex mu;
  std::unordered_set<std::string> keys;
};
Confirmed& confirmed() {
  static Confirmed c;
  return c;
}

// Code, role and fingerprint joined with NUL bytes, which none of them holds
// in a form that could make two different triples collide.
std::string confirm_key(const SasConfirmRequest& r) {
  std::string k;
  k.reserve(r.code.size() + r.peer_fingerprint.size() + 16);
  k += std::to_string(r.code.size());
  k += ':';
  k += r.code;
  k += '\0';
  k += r.role ? "receiving" : "sending";
  k += '\0';
  k += r.peer_fingerprint;
  return k;
}

}  // namespace

SasConfirmRequest sas_request_for(const PeerLink& link, std::string code, bool receiving) {
  SasConfirmRequest q;
  q.sas = link.sas;
  q.peer_fingerprint = link.peer_fingerprint;
  q.code = std::move(code);
  q.peer_identity = link.peer_identity;
  q.role = receiving;
  q.relayed = link.relayed;
  q.peer_require_verify = link.peer_require_verify;
  q.path_kind = link.path_kind;
  return q;
}

void set_enforce_verification(bool on) { g_enforce.store(on, std::memory_order_relaxed); }

bool verification_enforced() { return g_enforce.load(std::memory_order_relaxed); }

void set_security_level(SecurityLevel level) {
  auto& l = level_slot();
  std::unique_lock lock(l.mu);
  l.level = level;
}

bool set_security_profile(std::string_view name) {
  if (name == "simple") set_security_level(SecurityLevel::Simple);
  else if (name == "standard") set_security_level(SecurityLevel::Standard);
  else if (name == "paranoid") set_security_level(SecurityLevel::Paranoid);
  else return false;
  return true;
}

SecurityLevel security_level() {
  auto& l = level_slot();
  std::shared_lock lock(l.mu);
  return l.level;
}

void set_sas_confirm_handler(SasConfirmHandler handler) {
  auto& h = handler_slot();
  std::unique_lock lock(h.mu);
  h.handler = std::move(handler);
}

bool sas_confirm_handler_installed() {
  auto& h = handler_slot();
  std::shared_lock lock(h.mu);
  return static_cast<bool>(h.handler);
}

bool sas_verification_required() {
  return g_enforce.load(std::memory_order_relaxed) || security_level() == SecurityLevel::Paranoid;
}

bool sas_verification_needed(bool enforce, SecurityLevel level, bool peer_require_verify, std::string_view code) {
  if (enforce) return true;
  if (code.size() >= 2 && code.substr(0, 2) == "t#") return true;
  if (level == SecurityLevel::Paranoid) return true;
  return level == SecurityLevel::Standard && peer_require_verify;
}

boost::asio::awaitable<bool> await_sas_confirmation(SasConfirmRequest req) {
  if (!sas_verification_needed(g_enforce.load(std::memory_order_relaxed), security_level(), req.peer_require_verify,
                               req.code))
    co_return true;
  std::string key = confirm_key(req);
  {
    auto& c = confirmed();
    std::shared_lock lock(c.mu);
    if (c.keys.count(key)) co_return true;
  }
  std::optional<boost::asio::awaitable<bool>> pending;
  {
    auto& h = handler_slot();
    std::shared_lock lock(h.mu);
    if (!h.handler) co_return false;
    pending.emplace(h.handler(req));
  }
  bool yes = co_await std::move(*pending);
  if (yes) {
    auto& c = confirmed();
    std::unique_lock lock(c.mu);
    c.keys.insert(std::move(key));
  }
  co_return yes;
}

}  // namespace zorva::agent
