// The transfer commands of `zorva`: send, recv and batch, with the shared
// job set-up (connection settings, compression choice) and the connection
// announcements the transfer drivers print.
#pragma once

#include <zorva/agent/reconnect.hpp>
#include <zorva/cli/records.hpp>
#include <zorva/core/result.hpp>

namespace zorva::cli {

struct CompressionChoice {
  agent::Codec codec = agent::Codec::None;
  CompressLevelArg level = CompressLevelArg::Default;
  friend bool operator==(const CompressionChoice&, const CompressionChoice&) = default;
};

// ZORVA_COMPRESS: "codec[:level]".
CompressionChoice compression_from_env(const char* value);
CompressionChoice choose_compression(const ConnArgs& c, const char* env_value);

struct ConnectionSettings {
  agent::RouteOptions opts;
  std::uint64_t bandwidth_limit = 0;  // bytes per second; 0: none
};
// The engine's options of one transfer (also sets the cipher preference).
ConnectionSettings build_connection_settings(const ConnArgs& c);

// Prints a driver event on standard error (and the "connected" JSON event).
void announce_connection(const agent::ConnectionEvent& event);

// The command handlers; each runs the transfer on `runtime`'s threads and
// waits for it (call from a thread that is not one of them).
Status run_send_command(rt::Runtime& runtime, const Send& cmd);
Status run_recv_command(rt::Runtime& runtime, const Recv& cmd);
Status run_batch_command(rt::Runtime& runtime, const Batch& cmd);

}  // namespace zorva::cli
