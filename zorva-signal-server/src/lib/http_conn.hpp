// Connection handlers of the HTTP server (private to the library).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <zorva/server/http.hpp>
#include <zorva/server/listener.hpp>

namespace zorva::server {

// Serves one HTTP/2 connection whose first bytes (`initial`, the start of the
// connection preface) were already read.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<const Router> router, SocketAddr peer,
                                         ServeOptions options);

}  // namespace zorva::server
