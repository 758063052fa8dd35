// Listen addresses, bound TCP listeners and the HTTP serving loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/http.hpp>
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
  std::uint16_t port() const;  // the bound port; 0 when it cannot be read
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

struct BindFailure {
  std::string text;     // the system's text of the last attempt, or the resolver's
  bool in_use = false;  // the last attempt found the address taken
};

// Binds a socket address text ("127.0.0.1:7777", "[::1]:7777",
// "localhost:7777"), the daemon's form: the port after the last ":", the host
// before it (brackets removed), literal or resolved by the system; each
// address is tried in order and the first that binds is kept (an IPv6 socket
// stays IPv6-only). Texts are the system's own ("Address already in use").
boost::asio::awaitable<Expected<Listener, BindFailure>> bind_first(std::string addr);

// The layers around one request (the daemon's origin guard and token gate):
// they get the request with its head read and `inner`, which matches the
// route, reads the body the route declares and runs it (or gives the router's
// own 404/405). Nothing of the body is read before `inner` runs.
using Next = std::function<boost::asio::awaitable<Response>()>;
using Front = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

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
  bool http2 = true;  // HTTP/2 for clients that open with its preface
  Front front;        // run around every HTTP/1.1 request; empty: none
  // A body whose reading failed midway (a stall past body_timeout, a broken
  // connection) is answered 400 "Failed to buffer the request body: the
  // connection failed" before the close, through `front`; otherwise the
  // connection just closes.
  bool answer_failed_body = false;
  // Empty: failures (accept, handler) are the server's log events. Else they
  // are plain lines "<program>: ..." on standard error, and the caps are
  // silent. (A view of a literal: the options stay cheap to copy.)
  std::string_view plain_reports;
};

// Serves `router` on `listener` for ever: HTTP/1.1, and HTTP/2 for clients
// that open with the HTTP/2 preface (prior knowledge). Every request carries
// its connection's peer address. Accept errors are logged and retried after
// 1 s; returns only on a failure that ends serving: "accept: <error>" once
// the listening socket no longer listens (shut down, closed).
boost::asio::awaitable<Status> serve_router(Listener listener, std::shared_ptr<const Router> router,
                                            ServeOptions options);
// The same with the default options.
boost::asio::awaitable<Status> serve_router(Listener listener, std::shared_ptr<const Router> router);

// GET `target` at a socket address text (bind_first's form) with `headers`,
// within `limit` in all: the answer's status, or nothing when none came. The
// body is not read.
boost::asio::awaitable<std::optional<int>> probe_status(std::string addr, std::string target,
                                                        std::vector<HeaderField> headers,
                                                        std::chrono::milliseconds limit);

}  // namespace zorva::server
