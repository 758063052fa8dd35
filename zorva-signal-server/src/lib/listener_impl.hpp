// The asio side of Listener (private to the library).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <zorva/server/app_state.hpp>
#include <zorva/server/listener.hpp>
#include <zorva/server/server_identity.hpp>
#include <zorva/transport/tls_identity.hpp>

namespace zorva::server {

struct Listener::Impl {
  boost::asio::ip::tcp::acceptor acceptor;
};

SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& ep);

// The addresses of a socket address text (bind_first's form), literal or
// resolved by the system. Errors: "bad port in bind address \"{text}\"" for
// two ports, "invalid socket address", the resolver's text, "could not
// resolve to any addresses".
boost::asio::awaitable<Result<boost::asio::ip::tcp::resolver::results_type>> resolve_socket_addr(
    std::string_view addr);

// The server identity in the transport's form.
transport::TlsIdentity tls_identity_of(const ServerIdentity& id);

// "Address already in use (os error 98)".
std::string os_error_text(int err);

// The listen address of an optional listener: "a.b.c.d:port", "[v6]:port"
// (taken as given; host names are not resolved) or ":port" (one "+" allowed
// after the colon), which leaves the choice of the address to the caller.
struct ParsedAddr {
  std::optional<boost::asio::ip::tcp::endpoint> exact;
  std::optional<unsigned short> port_only;
};
std::optional<ParsedAddr> parse_plane_addr(const std::string& text);

// The cloud QUIC listener when ZORVA_CLOUD_QUIC_ADDR is set (prints its
// lines, publishes the plane in `s->quic_info`). `ex` must belong to an
// io_context.
void start_cloud_quic(const std::shared_ptr<AppState>& s, const ServerIdentity& id,
                      const boost::asio::any_io_executor& ex);

}  // namespace zorva::server
