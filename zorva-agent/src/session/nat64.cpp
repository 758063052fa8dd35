/*
 * Finds the network's NAT64 prefix by resolving ipv4only.arpa to IPv6 and keeps the outcome, found
 * or not, in a Nat64Discovery. The process shares one such object, built from the environment on
 * first use unless set_nat64_settings has installed one.
 */
#include <zorva/agent/nat64.hpp>
#include <zorva/agent/session_env.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>

namespace zorva::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool nat64_discovery_from(const char* value) { return switch_on_unless_off(value); }

Nat64Settings nat64_settings_from_env() {
  Nat64Settings s;
  s.discovery = nat64_discovery_from(std::getenv("ZORVA_NAT64_DISCOVERY"));
  return s;
}

// The first match wins. 64:ff9b::c000:aa ends in the bytes 192, 0, 0, 170, so its first 12 bytes,
// 64:ff9b::, are the prefix.
std::optional<Nat64Prefix> nat64_prefix_from(std::span<const Ipv6Bytes> answers) {
  for (const auto& a : answers) {
    // RFC 7050 section 2.2: the well-known IPv4 addresses of ipv4only.arpa.
    if (a[12] == 192 && a[13] == 0 && a[14] == 0 && (a[15] == 170 || a[15] == 171)) {
      Nat64Prefix p{};
      std::copy(a.begin(), a.begin() + 12, p.begin());
      return p;
    }
  }
  return std::nullopt;
}

rt::Awaitable<std::vector<Ipv6Bytes>> system_ipv6_answers(std::string name) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name, "0", asio::as_tuple(asio::use_awaitable));
  std::vector<Ipv6Bytes> out;
  // A failed lookup gives the same empty list as a name without IPv6 addresses.
  if (ec) co_return out;
  for (const auto& r : results) {
    const auto addr = r.endpoint().address();
    if (addr.is_v6()) out.push_back(addr.to_v6().to_bytes());
  }
  co_return out;
}

// The first caller sets running_ and does the lookup; others poll until known_ is set. The mutex
// is released before each suspension, since a coroutine may resume on another thread.
rt::Awaitable<std::optional<Nat64Prefix>> Nat64Discovery::prefix() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (known_) co_return prefix_;
      if (!running_) {
        running_ = true;
        break;
      }
    }
    co_await rt::sleep_for(20ms);  // another caller is looking it up
  }
  std::optional<Nat64Prefix> found;
  if (settings_.discovery) {
    // Two plain statements: g++ 12 destroys the result of a co_await inside a
    // conditional expression twice.
    std::vector<Ipv6Bytes> answers;
    if (settings_.resolver)
      answers = co_await settings_.resolver("ipv4only.arpa");
    else
      answers = co_await system_ipv6_answers("ipv4only.arpa");
    found = nat64_prefix_from(answers);
  }
  std::lock_guard lk(mu_);
  prefix_ = found;
  // Set also when nothing was found or discovery is off, so later callers return at once.
  known_ = true;
  co_return found;
}

namespace {
std::mutex g_process_mu;
std::shared_ptr<Nat64Discovery> g_process;
}  // namespace

std::shared_ptr<Nat64Discovery> process_nat64_discovery() {
  std::lock_guard lk(g_process_mu);
  if (!g_process) g_process = std::make_shared<Nat64Discovery>(nat64_settings_from_env());
  return g_process;
}

// Holders of the earlier object keep it and its result; only later calls of
// process_nat64_discovery get the new one.
void set_nat64_settings(Nat64Settings settings) {
  auto next = std::make_shared<Nat64Discovery>(std::move(settings));
  std::lock_guard lk(g_process_mu);
  g_process = std::move(next);
}

}  // namespace zorva::agent
