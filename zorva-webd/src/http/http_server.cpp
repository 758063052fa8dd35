// zorvad's options of the server library's HTTP shell.
#include "http/http_server.hpp"

namespace zorva::webd {

boost::asio::awaitable<Expected<HttpListener, BindFailure>> bind_http(std::string addr) {
  co_return co_await server::bind_first(std::move(addr));
}

boost::asio::awaitable<Status> serve_http(HttpListener listener, std::shared_ptr<const server::Router> router,
                                          Front front, HttpOptions options) {
  server::ServeOptions o;
  o.header_timeout = options.header_timeout;
  o.body_timeout = options.body_timeout;
  o.idle_timeout = options.idle_timeout;
  o.max_connections = options.max_connections;
  o.http2 = false;
  o.front = std::move(front);
  o.answer_failed_body = true;
  o.plain_reports = "zorvad";
  co_return co_await server::serve_router(std::move(listener), std::move(router), std::move(o));
}

boost::asio::awaitable<std::optional<int>> probe_status(std::string addr, std::optional<std::string> token,
                                                        std::chrono::milliseconds limit) {
  std::vector<server::HeaderField> headers;
  if (token) headers.push_back({"x-zorva-token", *token});
  co_return co_await server::probe_status(std::move(addr), "/api/defaults", std::move(headers), limit);
}

}  // namespace zorva::webd
