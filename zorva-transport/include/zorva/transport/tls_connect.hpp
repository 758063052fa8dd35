// TCP and pinned TLS client connects outside the HTTPS transport's lanes (the
// speed test uses them with its own protocol name). Includes the Asio TCP
// socket header: include it only where a socket is handled.
#pragma once

#include <zorva/transport/peer_conn.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace zorva::transport {

// Plain TCP connect, or bound to the pin's address (and interface, printing the
// egress warning once when the option is refused) when the pin's address
// family matches the target's. Fails with the OS error text.
asio::awaitable<Result<boost::asio::ip::tcp::socket>> tcp_connect_pinned(const SocketAddress& addr,
                                                                         const EgressPin* pin);

// TCP_NODELAY, 4 MiB receive buffer, 4 MiB send buffer (1 MiB when
// `small_send_buffer`). Fails only with the send-buffer option's error.
Status tune_tcp_socket(boost::asio::ip::tcp::socket& sock, bool small_send_buffer);

// TLS 1.3 client handshake on a connected socket, pinned to `peer_fp`, with
// no client certificate and the single protocol `alpn`. The server name must
// be a DNS name or an IP address ("bad SNI label '<name>'"); a failed
// handshake gives "tls: <error>". Returns the stream's two halves.
asio::awaitable<Result<BiStream>> tls_connect(boost::asio::ip::tcp::socket sock,
                                              std::string_view peer_fp, std::string_view alpn,
                                              std::string_view server_name);

// TLS server handshake on an accepted socket with a server configuration
// (tls_server_config_no_auth for a public listener). The socket is closed
// when `limit` passes first ("tls: handshake timed out"); a failed handshake
// gives "tls: <error>". Returns the stream's two halves.
asio::awaitable<Result<BiStream>> tls_accept(boost::asio::ip::tcp::socket sock,
                                             std::shared_ptr<const TlsConfig> server,
                                             std::chrono::milliseconds limit);

}  // namespace zorva::transport
