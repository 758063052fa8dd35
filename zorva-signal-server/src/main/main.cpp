#include <zorva/server/hub.hpp>
#include <zorva/server/server.hpp>

int main(int argc, char** argv) {
  using namespace zorva::server;
  return server_main(argc, argv, hub_signal_hooks(make_hub(HubSettings::from_env())));
}
