// NAT64 prefix discovery: the answer it takes, the switch that sends no
// query, and the once-cell that asks the resolver once for all callers. The
// resolver is injected: no test sends a DNS query.
#include <zorva/agent/nat64.hpp>
#include <zorva/core/rt.hpp>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;

// Puts head at the front and the IPv4 tail in bytes 12 to 15, with zeros between: {0x00, 0x64,
// 0xff, 0x9b} and {192, 0, 0, 170} give 64:ff9b::c000:aa. A head longer than 12 bytes would be
// partly overwritten by the tail.
Ipv6Bytes v6(std::initializer_list<std::uint8_t> head, std::array<std::uint8_t, 4> tail) {
  Ipv6Bytes a{};
  std::copy(head.begin(), head.end(), a.begin());
  std::copy(tail.begin(), tail.end(), a.begin() + 12);
  return a;
}

const Nat64Prefix kWellKnown{0x00, 0x64, 0xff, 0x9b};

TEST(Nat64, PrefixComesFromTheFirstAnswerEndingInTheWellKnownAddresses) {
  struct Case {
    const char* name;
    std::vector<Ipv6Bytes> answers;
    std::optional<Nat64Prefix> prefix;
  } cases[] = {
      {"no answers", {}, std::nullopt},
      {"192.0.0.170", {v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 170})}, kWellKnown},
      {"192.0.0.171", {v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 171})}, kWellKnown},
      {"other IPv4 tail", {v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 172})}, std::nullopt},
      {"first match wins",
       {v6({0x20, 0x01}, {10, 0, 0, 1}), v6({0x20, 0x01, 0x0d, 0xb8}, {192, 0, 0, 171}),
        v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 170})},
       Nat64Prefix{0x20, 0x01, 0x0d, 0xb8}},
  };
  for (const auto& c : cases) EXPECT_EQ(nat64_prefix_from(c.answers), c.prefix) << c.name;
}

TEST(Nat64, DiscoveryIsOffOnlyForFalseOffOrZero) {
  // A null value stands for an unset variable and leaves discovery on, as an empty one does; the
  // "OFF" and " false " rows pin that case and surrounding spaces don't matter.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"on", true},
               {"off", false},  {"OFF", false}, {" false ", false}, {"0", false}};
  for (const auto& c : cases) EXPECT_EQ(nat64_discovery_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(Nat64, OnceCellAsksTheResolverOnceAndOffAsksNever) {
  rt::Runtime rt(2);
  auto asked = std::make_shared<std::atomic<int>>(0);
  Nat64Settings on;
  on.resolver = [asked](std::string name) -> rt::Awaitable<std::vector<Ipv6Bytes>> {
    EXPECT_EQ(name, "ipv4only.arpa");
    ++*asked;
    // Without this pause the first lookup could end before the other tasks ask, and only reuse of
    // a finished answer would be tested.
    co_await rt::sleep_for(50ms);  // concurrent callers wait for this one
    co_return std::vector<Ipv6Bytes>{v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 170})};
  };
  auto cell = std::make_shared<Nat64Discovery>(on);
  auto got = rt.block_on([](std::shared_ptr<Nat64Discovery> cell) -> rt::Awaitable<std::vector<std::optional<Nat64Prefix>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Sized before any task starts, so each task writes an element of its own and the vector never
    // grows under them.
    auto results = std::make_shared<std::vector<std::optional<Nat64Prefix>>>(3);
    std::vector<rt::Task> tasks;
    // The closure is a temporary that is gone while its coroutine may still run, so it captures
    // nothing and takes all it needs as parameters, which live in the coroutine frame.
    for (std::size_t i = 0; i < 3; ++i)
      tasks.push_back(rt::spawn(ex, [](std::shared_ptr<Nat64Discovery> c, std::shared_ptr<std::vector<std::optional<Nat64Prefix>>> out,
                                       std::size_t i) -> rt::Awaitable<void> { (*out)[i] = co_await c->prefix(); }(cell, results, i)));
    for (auto& t : tasks) co_await t.join();
    // Appending may reallocate the vector, so it has to come after all the joins.
    results->push_back(co_await cell->prefix());  // later callers reuse the answer
    co_return *results;
  }(cell));
  EXPECT_EQ(asked->load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, kWellKnown);

  // The copy keeps the same resolver and counter, so a query from the switched-off cell would
  // raise the count to 2. A fresh cell also holds no answer from the first one.
  Nat64Settings off = on;
  off.discovery = false;
  auto quiet = std::make_shared<Nat64Discovery>(off);
  EXPECT_EQ(rt.block_on([](std::shared_ptr<Nat64Discovery> c) -> rt::Awaitable<std::optional<Nat64Prefix>> {
              co_return co_await c->prefix();
            }(quiet)),
            std::nullopt);
  EXPECT_EQ(asked->load(), 1);
}

}  // namespace
}  // namespace zorva::agent
