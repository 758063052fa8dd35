// GET /api/events: the Host and Origin check, the WebSocket upgrade, and the
// pump that replays every kept transfer's last event and then forwards the
// broadcast to the page, one JSON text frame per event.
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <zorva/server/upgrade_slot.hpp>
#include <zorva/webd/texts.hpp>

#include "events/session_registry.hpp"
#include "main/handlers.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// The page sends nothing; anything larger than this ends the socket.
constexpr std::size_t kReadLimit = 65536;

void shut(WsStream& ws) {
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).socket().close(ec);
}

// Reads and drops what the page sends; reading is what answers its pings.
asio::awaitable<void> drop_incoming(std::shared_ptr<WsStream> ws) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<bool> send_event(WsStream& ws, const WsEvent& event) {
  auto text = ws_event_to_json(event);
  if (!text) co_return true;  // that one event is dropped
  auto [ec, n] = co_await ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> ws_event_pump(server::Http1UpgradeSlot::Connection conn, std::shared_ptr<SessionRegistry> hub) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket raw = conn.stream.release_socket();
  boost::system::error_code ec;
  auto protocol = raw.local_endpoint(ec).protocol();
  if (ec) co_return;
  tcp::socket moved(ex, protocol, raw.release(ec));
  if (ec) co_return;
  auto ws = std::make_shared<WsStream>(beast::tcp_stream(std::move(moved)));
  ws->read_message_max(kReadLimit);
  websocket::stream_base::timeout t;
  t.handshake_timeout = kHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  boost::system::error_code aec;
  if (conn.buffer.size() == 0) {
    std::tie(aec) = co_await ws->async_accept(conn.request, asio::as_tuple(asio::use_awaitable));
  } else {
    std::ostringstream head;
    head << conn.request;
    std::string bytes = head.str() + beast::buffers_to_string(conn.buffer.data());
    std::tie(aec) = co_await ws->async_accept(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
  if (aec) co_return;
  ws->text(true);
  asio::co_spawn(ex, drop_incoming(ws), asio::detached);
  // Subscribing before the snapshot is taken: an event published meanwhile
  // comes twice (once replayed) rather than never.
  auto sub = hub->events().subscribe();
  for (const auto& e : hub->snapshot_last_events()) {
    if (!co_await send_event(*ws, WsEvent(e))) {
      shut(*ws);
      co_return;
    }
  }
  for (;;) {
    WsEvent e = co_await sub.next();
    if (!co_await send_event(*ws, e)) break;
  }
  shut(*ws);
}

}  // namespace

Reply event_stream(DaemonState st, Request& req) {
  auto* slot = dynamic_cast<server::Http1UpgradeSlot*>(req.upgrade.get());
  if (!slot) co_return Response::text(426, std::string(texts::kWebSocketExpected));
  std::optional<server::IpAddr> peer;
  if (req.peer) peer = req.peer->ip;
  if (!is_allowed_host(req.headers, *st.allowed_hosts, peer))
    co_return Response::text(403, std::string(texts::kWebSocketRejected));
  auto conn = slot->take();
  auto strand = asio::make_strand(conn.stream.get_executor());
  asio::co_spawn(strand, ws_event_pump(std::move(conn), st.hub), asio::detached);
  Response r;
  r.upgraded = true;
  co_return r;
}

}  // namespace zorva::webd
