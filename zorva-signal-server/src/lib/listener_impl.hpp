// The asio side of Listener (private to the library).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <zorva/server/listener.hpp>

namespace zorva::server {

struct Listener::Impl {
  boost::asio::ip::tcp::acceptor acceptor;
};

SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace zorva::server
