// The signalling server run inside zorvad with --embed-signal: the server
// library's own hub, relays and services on a listener the daemon binds, with
// a fixed configuration and no database.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include <zorva/server/listener.hpp>
#include <zorva/server/server_config.hpp>

namespace zorva::webd {

// The fixed configuration: 10000 connections, 64 per address, the WebSocket
// relay on without a rate limit, the TCP relay on `relay_addr`, no chaos, no
// database, no GeoIP, no operator tokens, no version policy. Forwarding
// headers are not trusted: nothing stands in front of this server, so a
// client's own X-Forwarded-For must not choose the address its limits count.
server::ServerConfig embedded_server_config(std::string relay_addr);

// Starts the server on `listener` as a task of `ex` that runs until the
// process ends; its console lines begin "zorva-signal: ".
void start_embedded_signal(boost::asio::any_io_executor ex, server::Listener listener, std::string relay_addr);

}  // namespace zorva::webd
