#include "main/embedded_signal.hpp"

#include <boost/asio/co_spawn.hpp>

#include <zorva/server/hub.hpp>
#include <zorva/server/server.hpp>

namespace zorva::webd {

server::ServerConfig embedded_server_config(std::string relay_addr) {
  server::ServerConfig c;
  c.max_conns = 10000;
  c.max_conns_per_ip = 64;
  c.enable_relay = true;
  c.relay_bytes_per_sec = 0;
  c.relay_tcp_addr = std::move(relay_addr);
  c.trust_proxy = false;
  return c;
}

void start_embedded_signal(boost::asio::any_io_executor ex, server::Listener listener, std::string relay_addr) {
  auto hooks = server::hub_signal_hooks(server::make_hub(server::HubSettings::from_env()));
  hooks.router.executor = ex;
  // When serving fails the embedded server is over and its failure is
  // dropped: the daemon goes on serving its page, without a hub behind its
  // signalling address.
  boost::asio::co_spawn(ex,
                        server::serve_signal(std::move(listener), embedded_server_config(std::move(relay_addr)),
                                             std::move(hooks)),
                        [](std::exception_ptr, Status) {});
}

}  // namespace zorva::webd
