// The sending side's whole conversation with one receiver over an
// established peer link: SAS confirmation, plan limit, control stream,
// catalog and live publisher, then batches (Select), peer speed tests,
// public-address announcements and error replies until the receiver closes
// the control stream.
#pragma once

#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/public_ip.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zorva::agent {

class DatagramLink;

// The receivers (by their links' peer fingerprints) whose path made no
// progress with forward error correction: a host sends their later links
// over streams. Shared by every link of one host. Any thread.
class StalledPaths {
 public:
  void mark(const std::string& peer) {
    std::lock_guard lk(m_);
    peers_.insert(peer);
  }
  bool marked(const std::string& peer) const {
    std::lock_guard lk(m_);
    return peers_.count(peer) != 0;
  }

 private:
  mutable std::mutex m_;
  std::set<std::string> peers_;
};

struct HostSessionArgs {
  std::shared_ptr<transport::PeerConn> conn;
  std::shared_ptr<DatagramLink> datagrams;  // the link's QUIC datagrams, if any
  std::shared_ptr<HostedFiles> hosted;
  std::shared_ptr<TransferProgress> progress;
  std::uint8_t codec_preference = 0;  // 0 none, 1 zstd, 2 lz4
  std::uint8_t compress_level = 1;    // 0..3
  std::uint8_t role = 0;              // 0 sending, 1 receiving (abort text)
  bool relayed = false;               // no FEC over a relayed path
  // Where this host's receivers found forward error correction stuck (null:
  // nowhere is remembered).
  std::shared_ptr<StalledPaths> stalled_paths;
  // A file failure that a new attempt may mend (`is_retryable`, by the
  // failure's class) ends only the batch.
  bool keep_on_transient = false;
  // The SAS confirmation step; absent means no handler is installed, which
  // refuses the transfer.
  std::function<rt::Awaitable<bool>()> confirm_sas;
  // How long a selected file's manifest is waited for.
  rt::Duration manifest_wait = std::chrono::seconds(30);
  // Told the transfer id of the catalog once it is sent (a host's farewell
  // names it).
  std::function<void(const std::string&)> on_transfer_id;
};

// Success when the receiver closed the control stream (or it could not be
// read, or an announcement could not be written). Errors: the SAS abort text,
// the link's error, "send catalog: {}", the Select reader's error, "index {i}
// out of range 0..{n}", "peer error: {code} {message}" / "peer error", a
// file's error, a speed-test stream's open error.
rt::Awaitable<Status> host_session(HostSessionArgs args);

// The rate the host side of a peer speed test stores: size / elapsed
// (truncated, saturated at 2^63 - 1) when more than 0.05 s elapsed, or when
// a plan of some bytes went out whole in a shorter run (a fast link: the
// window waiting for the result must see one); none for a run cut short
// that quickly or that took no time at all.
std::optional<std::uint64_t> host_speed_test_rate(std::uint64_t size, std::uint64_t sent, double elapsed);

// "512 B", "1.5 KB", "1.0 MB", "1.0 GB" (powers of 1024).
std::string format_bytes(std::uint64_t n);
// One notice per file removed for the plan's byte limit.
std::vector<std::string> plan_limit_notices(const std::vector<std::pair<std::string, std::uint64_t>>& removed,
                                            const std::string& plan, std::uint64_t max_bytes);
// ZORVA_STREAMS: 1..32 taken, anything else 8.
std::uint64_t streams_setting(const char* value);
// Whether ZORVA_STREAMS sets the count (a value streams_setting takes).
bool streams_fixed(const char* value);

}  // namespace zorva::agent
