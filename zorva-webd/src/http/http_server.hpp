// zorvad's HTTP/1.1 server: the listener on --addr, the connection loop that
// runs the request layers before the router, and the probe of a daemon
// already serving an address. The shell itself is the server library's
// (<zorva/server/listener.hpp>); this is the daemon's choice of its options.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/http.hpp>
#include <zorva/server/listener.hpp>

namespace zorva::webd {

// Deadlines and caps of the connections.
struct HttpOptions {
  std::chrono::milliseconds header_timeout{30000};  // from accept, or the last answer, to a whole head
  std::chrono::milliseconds body_timeout{120000};   // to read a whole body; a streamed body's longest stall
  std::chrono::milliseconds idle_timeout{120000};   // keep-alive wait for the next request
  std::size_t max_connections = 512;                // open connections; more are closed at once
};

using HttpListener = server::Listener;
using server::BindFailure;
using server::Front;
using server::Next;

// Binds an address text ("127.0.0.1:7777", "[::1]:7777", "localhost:7777"):
// the port after the last ":", the host before it (brackets removed), literal
// or resolved by the system; each address is tried in order and the first
// that binds is kept. Runs on the current executor.
boost::asio::awaitable<Expected<HttpListener, BindFailure>> bind_http(std::string addr);

// Serves until the process ends, HTTP/1.1 only, with `front` around every
// request; every request carries its connection's peer address. Accept
// errors are printed ("zorvad: accept failed: ...") and retried after a
// pause; returns only on a failure that ends serving.
boost::asio::awaitable<Status> serve_http(HttpListener listener, std::shared_ptr<const server::Router> router,
                                          Front front, HttpOptions options = {});

// GET http://<addr>/api/defaults with `x-zorva-token` when a token is known,
// within `limit` in all: the answer's status, or nothing when none came.
boost::asio::awaitable<std::optional<int>> probe_status(std::string addr, std::optional<std::string> token,
                                                        std::chrono::milliseconds limit);

}  // namespace zorva::webd
