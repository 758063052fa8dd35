// The periodic clean-up after anonymous portal uploads and send batches, one
// pass at a time from the storage engine's janitor loop (janitor_pass runs
// the engine's expiry of idle uploads first, then this sweep).
//
// Package part, in this order: "uploading" packages whose grant has ended
// become "abandoned" ("no activity for 24 hours"); packages without a folder
// that are no longer uploading are deleted with their file rows; at most 200
// abandoned packages without an uploaded file, no upload in the engine's
// table and nothing but the marker in their folder lose the marker and their
// rows; uploader addresses of packages 30 days old are forgotten. Send part:
// at most 200 expired sends are purged (earliest expiry first), and at most
// 200 records purged 7 hours ago or more are deleted, their leftover objects
// and link removed once more.
//
// Time is the cloud configuration's clock, read once per part. Nothing
// fails: a failing statement counts nothing and the pass goes on; a failed
// purge or final deletion is logged ("cloud_send_sweep_failed") and the next
// send is tried; work beyond the per-pass bounds waits for the next pass.
// The package part holds one pooled connection; the send part gives its
// connection back before any storage work.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::portal {

// Ages the sweep works with; defaults are the service's.
struct SweepAges {
  std::int64_t forget_ip_secs = 2592000;   // created_at this long ago: client_ip forgotten
  std::int64_t keep_purged_secs = 25200;   // purged_at this long ago: the send record goes
};

// One sweep (steps after the engine's expiry of idle uploads).
boost::asio::awaitable<void> sweep_packages_and_sends(std::shared_ptr<cloud::CloudConfig> c, SweepAges ages = {});

// Adds the sweep to the configuration's janitor steps; call before the
// janitor starts. The step holds the configuration weakly.
void install_janitor(const std::shared_ptr<cloud::CloudConfig>& c);

}  // namespace zorva::server::portal
