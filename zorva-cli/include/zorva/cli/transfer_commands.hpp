// The transfer commands of `zorva`: send, recv and batch, with the shared
// job set-up (connection settings, compression choice) and the connection
// announcements the transfer drivers print.
#pragma once

#include <zorva/agent/reconnect.hpp>
#include <zorva/cli/records.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

#include <optional>
#include <string>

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

// The run's certificate, after publishing the signed-in account's token for
// the signalling join (without one, nobody signed in or a failed refresh,
// the run goes on unsigned and a server that requires sign-in refuses it);
// every later dial of the hub, reconnects included, asks for the current one.
rt::Awaitable<Result<std::shared_ptr<const transport::TlsIdentity>>> prepare_transfer_identity();

// The fields every transfer job shares: the connection settings, the room
// code on `c.signal`, the default reconnect policy and the announcer.
void fill_transfer_job(agent::TransferJob& job, const ConnArgs& c, const std::string& code,
                       std::shared_ptr<const transport::TlsIdentity> identity,
                       std::shared_ptr<agent::TransferProgress> progress);
// The codec and level of a send: `--compress` when given, else ZORVA_COMPRESS.
void choose_send_compression(agent::SendJob& job, const ConnArgs& c);

// What `recv` prints on standard output once the files are in: "nothing
// selected", or "receive complete (N file(s)):" and one indented line per
// saved path. Made in one allocation: a run of many files prints a long text.
std::string receive_summary_text(const std::vector<std::string>& saved);

// A file a receive saved under a numbered name, on a line of its own:
// "[receiver] <offered> saved as <name>: <why>\n" (escaped for the terminal),
// and its event: {"event":"renamed","name":<offered>,"savedAs":<relative
// path as saved>,"why":<why>} (an event of its own: the "file" events stay
// one per file, as the meter names it). Nothing for a file saved under its
// own name (nor for one found at a numbered name with its bytes: there was
// no choice to tell).
std::string saved_as_line(const agent::SavedFile& f);
std::optional<json::Value> saved_as_event(const agent::SavedFile& f);
// Says such a file as it is saved: its event in JSON mode, else its line on
// standard error.
void tell_saved_as(const agent::SavedFile& f);

// Prints a driver event on standard error (and the "connected" JSON event).
void announce_connection(const agent::ConnectionEvent& event);

// The command handlers; each runs the transfer on `runtime`'s threads and
// waits for it (call from a thread that is not one of them).
Status run_send_command(rt::Runtime& runtime, const Send& cmd);
Status run_recv_command(rt::Runtime& runtime, const Recv& cmd);
Status run_batch_command(rt::Runtime& runtime, const Batch& cmd);

}  // namespace zorva::cli
