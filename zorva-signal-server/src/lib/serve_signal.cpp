/*
 * Runs the signalling server on an already bound listener until serving ends or fails. Before
 * that, serve_signal() opens the optional TCP relay and hands it to its hook, prints the limits
 * and copies the connection caps out of the configuration. The router is built idle, its cloud
 * storage is settled or dropped, and its tasks start after that, just ahead of serving.
 */
#include <zorva/server/server.hpp>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/texts.hpp>

#include "cloud/user_roots.hpp"

namespace zorva::server {

// _Exit runs no destructors or atexit handlers and need not flush stdio, so both streams are
// flushed by hand first. Callers rely on this function not returning.
void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::string limits_line(const ServerConfig& c) {
  auto n = [](std::uint64_t v) { return v == 0 ? std::string("unlimited") : std::to_string(v); };
  return "zorva-signal: limits \u2014 max_conns=" + n(c.max_conns) +
         " max_conns_per_ip=" + n(c.max_conns_per_ip) + " control=16/s(burst 32)";
}

void serve_address_cap(const ServerConfig& c, ServeOptions& o) {
  // Behind proxies that every peer may be (trust-proxy on, no list), the
  // peer address says nothing about the client: no cap then.
  const bool all_proxies = c.trust_proxy && c.trusted_proxies.empty();
  o.max_connections_per_address = all_proxies ? 0 : c.max_conns_per_ip;
  o.uncapped = c.trusted_proxies;
}

boost::asio::awaitable<void> serve_signal(Listener listener, ServerConfig config, SignalHooks hooks) {
  if (config.enable_relay && config.relay_tcp_addr) {
    if (!hooks.tcp_relay) {
      eprint_line("zorva-signal: TCP rendezvous relay" + std::string(texts::kNotInThisBuild) +
                  " (not listening on " + *config.relay_tcp_addr + ")");
    } else {
      auto relay = co_await bind_listener(*config.relay_tcp_addr);
      // A relay that cannot be bound is reported, and the main server still starts.
      if (!relay) {
        eprint_line("zorva-signal: cannot bind TCP relay " + *config.relay_tcp_addr + ": " +
                    relay.error().text);
      } else {
        auto local = relay->local_address();
        eprint_line("zorva-signal: TCP rendezvous relay listening on " +
                    (local ? local->to_string() : *config.relay_tcp_addr));
        hooks.tcp_relay(std::move(*relay));
      }
    }
  }
  eprint_line(limits_line(config));
  if (!hooks.router.executor) hooks.router.executor = co_await boost::asio::this_coro::executor;
  ServeOptions serve = hooks.serve;
  serve_address_cap(config, serve);
  // The configuration is moved away here, so the relay, the limits line and the address cap have
  // to read it earlier.
  BuiltRouter built = build_router_idle(std::move(config), hooks.router);
  // The storage layout is settled before any route or listener serves: a
  // store that cannot be settled now serves no cloud storage this run.
  if (auto& cloud = built.state->cloud) {
    auto settled = co_await cloud::settle_user_roots(*cloud);
    if (!settled) {
      eprint_line(std::string(cloud::texts::kLayoutFailedPrefix) + settled.error().text +
                  cloud::texts::kDisabledSuffix);
      // The store and the flag change together, before serve_router() runs, so that the two agree
      // once requests arrive.
      cloud.reset();
      built.state->cloud_enabled = false;
    }
  }
  start_router_tasks(built, hooks.router);
  auto st = co_await serve_router(std::move(listener), built.router, serve);
  if (!st) {
    eprint_line("zorva-signal: server error: " + st.error().text);
    exit_process(1);
  }
}

}  // namespace zorva::server
