// The receiver's side of one transfer over an established peer link: accepts
// the host's control stream, checks its catalog, reports the file list, then
// asks for one file at a time (a Select naming one index), checks each Hello
// against the catalog and runs receive_file for it.
//
// Runs as one task; its two reader tasks (control stream, catalog streams)
// are cancelled when it returns. Callbacks run on the runtime's threads.
#pragma once

#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/source_changes.hpp>
#include <zorva/agent/transfer_progress.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorva::agent {

class EarlyControl;

// The request list [2^64-1] asks for a peer speed test.
inline constexpr std::uint64_t kSpeedTestRequest = ~std::uint64_t{0};
inline constexpr std::int64_t kSpeedTestRequestBytes = 134'217'728;
inline constexpr std::int64_t kSpeedTestRequestStreams = 8;
inline constexpr std::uint32_t kPeerProtocolVersion = 1;

using FetchRequests = rt::Channel<std::vector<std::uint64_t>>;

// What a receive that goes on over one link after another keeps between
// them: the files asked for and neither saved nor paused yet, as the catalog
// of their time offered them, and the transfer id of the latest catalog.
struct FetchMemory {
  std::mutex m;
  std::vector<signal::FileManifest> wanted;
  std::string transfer_id;
  // The catalog in force: its files and empty folders.
  std::vector<signal::FileManifest> offered;
  std::vector<std::string> empty_dirs;
};

struct FetchSessionArgs {
  std::shared_ptr<transport::PeerConn> link;
  // The control stream already taken while the SAS was asked; none: the
  // session accepts it.
  std::shared_ptr<EarlyControl> early_control;
  std::shared_ptr<DatagramLink> datagrams;  // the link's QUIC datagrams, if any (FEC)
  std::shared_ptr<Sink> sink;
  std::function<void(std::vector<signal::FileManifest>)> on_catalog;
  // Each file saved (or found at the destination with the bytes offered), as
  // it is.
  std::function<void(const SavedFile&)> on_file_ready;
  std::shared_ptr<FetchRequests> fetch_requests;  // closing it ends the session ("bye")
  std::shared_ptr<FileControls> file_controls;
  std::shared_ptr<TransferProgress> progress;
  // The account's plan: 0 bytes = no limit.
  std::string plan_name;
  std::uint64_t plan_byte_limit = 0;
  std::chrono::milliseconds public_ip_poll{400};
  // The web-seed host check and pullers; without a check no seed is used.
  WebSeedServices webseed;
  // Kept across the links of one receive: the first catalog of a link asks
  // again for the files still wanted (one that changed at the host meanwhile
  // as it is offered now), and each wanted file that changed or went is told
  // to `on_source_change` first. None: nothing is kept.
  std::shared_ptr<FetchMemory> memory;
  std::function<void(const SourceChange&)> on_source_change;
};

// Success when the host closes the control stream, a request frame cannot be
// written, or the caller closes its request channel; otherwise the failure
// text (for example "bad_catalog: {why}", "expected Catalog", "protocol version
// mismatch", "host shipped a file we did not request", "host shipped a file
// that differs from the one we requested", "peer error: ...", or the text of
// receive_file).
rt::Awaitable<Status> fetch_session(FetchSessionArgs args);

}  // namespace zorva::agent
