// A page's /api/events socket for the net tests: a WebSocket client that
// keeps every frame it receives, parsed, in order.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorva::webd::testing {

using namespace std::chrono_literals;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;

// A page's event socket: every frame it receives, parsed, in order.
class EventSocket {
 public:
  EventSocket(std::uint16_t port, const std::string& token) : ws_(ioc_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).connect(ep);
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set("x-zorva-token", token); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/events");
    // What the page sends is dropped and its pings answered: the socket
    // goes on delivering events.
    ws_.text(true);
    ws_.write(asio::buffer(std::string("{\"ignored\":true}")));
    ws_.ping({});
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        ws_.read(buf, ec);
        if (ec) break;
        std::lock_guard lk(m_);
        frames_.push_back(json::parse(beast::buffers_to_string(buf.data())));
        cv_.notify_all();
      }
    });
  }
  ~EventSocket() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  // The first frame at or after `from` that fits; its place in `at`.
  std::optional<json> wait_for(const std::function<bool(const json&)>& fits, std::size_t from = 0,
                               std::size_t* at = nullptr, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(m_);
    std::optional<json> found;
    cv_.wait_for(lk, limit, [&] {
      for (std::size_t i = from; i < frames_.size(); ++i)
        if (fits(frames_[i])) {
          found = frames_[i];
          if (at) *at = i;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<json> frames() {
    std::lock_guard lk(m_);
    return frames_;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> frames_;
};

// A SAS prompt of the side with `role` ("sending" or "receiving").
inline std::function<bool(const json&)> prompt_for(const std::string& role) {
  return [role](const json& f) { return f.value("state", "") == "sasConfirm" && f.value("role", "") == role; };
}

inline std::size_t count_of(EventSocket& page, const std::function<bool(const json&)>& fits) {
  std::size_t n = 0;
  for (const auto& f : page.frames()) n += fits(f) ? 1 : 0;
  return n;
}

inline std::function<bool(const json&)> event_of(const std::string& id, const std::string& state) {
  return [id, state](const json& f) { return f.value("transferId", "") == id && f.value("state", "") == state; };
}


}  // namespace zorva::webd::testing
