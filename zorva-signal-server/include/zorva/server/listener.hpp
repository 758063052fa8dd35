// Listen addresses, bound TCP listeners and the HTTP serving loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/ip.hpp>
#include <zorva/server/trusted_proxies.hpp>

namespace zorva::server {

class Router;

// A bound, listening, non-blocking TCP socket registered with the runtime.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound local address, when it can be read.
  std::optional<SocketAddr> local_address() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds a listen address text on the current executor:
// ":port" (":8080", ":+8080", ":0") binds "::" dual-stack with backlog 1024,
// falling back to "0.0.0.0"; any other text is a socket address literal or
// "host:port" resolved by the system (backlog 128, an IPv6 socket stays
// IPv6-only). Every listener reuses its address (SO_REUSEADDR), so a restart
// binds while the connections it served linger in TIME_WAIT. Errors: "bad port in bind address \":x\"", the
// resolver's text, or the system's error of the last bind attempt.
boost::asio::awaitable<Result<Listener>> bind_listener(std::string text);

// Deadlines and caps of the HTTP server. HTTP/2 streams keep the same
// deadlines as HTTP/1.1 requests (head from the stream's opening, body from
// the head's end); a stream that misses one is reset.
struct ServeOptions {
  std::chrono::milliseconds header_timeout{30000};  // from accept or the last response to a full head
  std::chrono::milliseconds body_timeout{120000};   // to read a whole body (Json/Text routes); a
                                                    // streamed body's longest stall
  std::chrono::milliseconds idle_timeout{120000};   // keep-alive (HTTP/1.1) and HTTP/2 silence
  std::size_t max_connections = 16384;              // open connections; more are closed at once
  // Open connections from one peer address (IPv4-mapped as IPv4, IPv6 by its
  // /64); more are closed at once. 0: no cap. Peers inside `uncapped` (the
  // trusted proxies, which carry many clients) are not counted. A connection
  // handed over by an upgrade no longer counts here.
  std::uint64_t max_connections_per_address = 0;
  std::vector<ProxyNet> uncapped;
};

// Serves `router` on `listener` for ever: HTTP/1.1, and HTTP/2 for clients
// that open with the HTTP/2 preface (prior knowledge). Every request carries
// its connection's peer address. Accept errors are logged and retried after
// 1 s; returns only on a failure that ends serving.
boost::asio::awaitable<Status> serve_router(Listener listener, std::shared_ptr<const Router> router,
                                            ServeOptions options = {});

}  // namespace zorva::server
