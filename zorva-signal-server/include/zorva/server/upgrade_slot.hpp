// The HTTP/1.1 connection behind an upgrade request, for the WebSocket side
// (the hub's and the daemon's events socket). The one public header with
// Beast in it: include it only from the .cpp files that speak WebSocket.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <zorva/server/http.hpp>

namespace zorva::server {

class Http1UpgradeSlot final : public UpgradeSlot {
 public:
  struct Connection {
    boost::beast::tcp_stream stream;    // deadline cleared
    boost::beast::flat_buffer buffer;   // bytes already read after the request head
    boost::beast::http::request<boost::beast::http::empty_body> request;  // the upgrade request
  };

  Http1UpgradeSlot(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                   boost::beast::http::request<boost::beast::http::empty_body> request)
      : stream_(&stream), buffer_(&buffer), request_(std::move(request)) {}

  // Takes the connection over; valid once, during the handler of the request.
  // The handler then answers a Response with `upgraded` set.
  Connection take() {
    stream_->expires_never();
    taken_ = true;
    return Connection{std::move(*stream_), std::move(*buffer_), std::move(request_)};
  }
  bool taken() const { return taken_; }
  const boost::beast::http::request<boost::beast::http::empty_body>& request() const {
    return request_;
  }

 private:
  boost::beast::tcp_stream* stream_;
  boost::beast::flat_buffer* buffer_;
  boost::beast::http::request<boost::beast::http::empty_body> request_;
  bool taken_ = false;
};

}  // namespace zorva::server
