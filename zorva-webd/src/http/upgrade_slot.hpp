// The connection behind a WebSocket upgrade request to zorvad, handed to the
// handler of the route. Include only where WebSocket is spoken (Beast is
// heavy).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <zorva/server/http.hpp>

namespace zorva::webd {

class DaemonUpgradeSlot final : public server::UpgradeSlot {
 public:
  struct Connection {
    boost::beast::tcp_stream stream;   // deadline cleared
    boost::beast::flat_buffer buffer;  // bytes already read after the request head
    boost::beast::http::request<boost::beast::http::empty_body> request;
  };

  DaemonUpgradeSlot(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                    boost::beast::http::request<boost::beast::http::empty_body> request)
      : stream_(&stream), buffer_(&buffer), request_(std::move(request)) {}

  // Takes the connection over; once, while the handler of the request runs.
  // The handler then answers a Response with `upgraded` set.
  Connection take() {
    stream_->expires_never();
    taken_ = true;
    return Connection{std::move(*stream_), std::move(*buffer_), std::move(request_)};
  }
  bool taken() const { return taken_; }

 private:
  boost::beast::tcp_stream* stream_;
  boost::beast::flat_buffer* buffer_;
  boost::beast::http::request<boost::beast::http::empty_body> request_;
  bool taken_ = false;
};

}  // namespace zorva::webd
