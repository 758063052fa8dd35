// The server's start-up: the process entry, the start-up routine `run` and
// the serving tail `serve_signal` that the daemon shares when it embeds the
// server.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/server/app_state.hpp>
#include <zorva/server/listener.hpp>
#include <zorva/server/server_config.hpp>

namespace zorva::server {

// Ends the process with `status` (standard streams flushed, no destructors).
[[noreturn]] void exit_process(int status);

struct SignalHooks {
  RouterHooks router;
  // The TCP rendezvous relay's accept loop, given the bound relay listener;
  // without it the relay is reported as not available.
  std::function<void(Listener)> tcp_relay;
  ServeOptions serve;
};

// Starts the relay when enabled, prints the limits line, builds the state and
// the router and serves them on `listener` until serving itself fails; then
// returns that failure. What becomes of the process is the caller's: the
// standalone server ends, a daemon that embeds the server goes on serving
// its own page.
boost::asio::awaitable<Status> serve_signal(Listener listener, ServerConfig config, SignalHooks hooks = {});

// The start-up routine of zorva_signal (arguments after the program name).
// Returns (status 0) or ends the process with status 1 or 2.
boost::asio::awaitable<void> run(std::vector<std::string> args, SignalHooks hooks = {});

// The process entry: builds the runtime (ZORVA_WORKER_THREADS workers, else one
// per logical processor) and drives `run` with `hooks`. Returns the exit status.
int server_main(int argc, char** argv, SignalHooks hooks = {});

// The HTTP server's per-address connection cap of a configuration: the
// per-address connection limit (`max_conns_per_ip`), not counting the trusted
// proxies, and none while every peer counts as a proxy (trust-proxy on without
// a list).
void serve_address_cap(const ServerConfig& c, ServeOptions& o);

// "limits" line of the banners.
std::string limits_line(const ServerConfig& c);

}  // namespace zorva::server
