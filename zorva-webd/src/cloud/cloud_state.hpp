// The daemon's cloud record: the table of cloud uploads and downloads that
// the page follows through /api/cloud/progress, the id counter, and the
// upload requests that wait for the user's consent to replace.
//
// Locks: the table's mutex, then (when both are needed) an entry's progress
// mutex; neither is held across a suspension point or I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/agent/row_meter.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::webd {

// Bytes moved and bytes to move (0 while unknown), written by the job's
// progress callback from any thread; `held`: the part of done that earlier
// runs had stored (a resumed upload's parts), which no rate of this run
// counts.
struct CloudProgress {
  std::mutex m;
  std::uint64_t done = 0, total = 0, held = 0;
  // What this run moved of `done` (under `m`).
  std::uint64_t moved() const { return done > held ? done - held : 0; }
  // What an upload waits for before it sends again (CloudClient::on_wait).
  std::atomic<cloud::UploadWait> wait{cloud::UploadWait::None};
  // The bytes its parts' requests carry before `done` counts them
  // (CloudClient::in_flight of the job's client).
  std::shared_ptr<core::InFlightBytes> in_flight = std::make_shared<core::InFlightBytes>();
};

struct CloudTransfer {
  std::string id;  // "c<n>"
  std::string label;
  bool uploading = false;
  bool active = true;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<std::string> done_msg;
  // The files a download saved under numbered names (kept_beside_json).
  nlohmann::json kept_beside;
  // The mean rate the success text ends with, as a number, for a page that
  // words it in its own language and units.
  std::optional<double> done_bps;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::steady_clock::time_point> finished;
  std::shared_ptr<CloudProgress> progress;
  rt::Task abort;  // the job's task while active; empty otherwise
  // The cloud server ("host:port"): whom the transfer waits for when its
  // bytes stand still.
  std::string server;
  // What its row showed at the last progress read: the bytes moved with
  // those in flight, the rate, the time left, how long nothing moved.
  agent::RowMeter meter;
};

// An upload held until `/api/cloud/upload-confirm`.
struct PendingUpload {
  std::vector<std::filesystem::path> paths;
  std::string dest;
  bool folder = false;
};

struct CloudState {
  // Most entries kept, unless more than this many are active.
  static constexpr std::size_t kKept = 20;

  std::mutex m;
  std::vector<CloudTransfer> transfers;  // in registration order
  std::atomic<std::uint64_t> next_id{0};
  std::mutex pending_m;
  std::map<std::string, PendingUpload> pending_uploads;  // by confirm token "u<n>"
};

struct BegunCloudTransfer {
  std::string id;
  std::shared_ptr<CloudProgress> progress;
};

// Appends an active entry "c<next_id + 1>" of the cloud server `server`
// ("host:port"), then drops the oldest inactive entries while more than 20
// are kept.
BegunCloudTransfer begin_cloud_transfer(CloudState& state, std::string label, bool uploading, std::string server = {});
// Gives the entry its job's task while it is active. The task of an entry
// that was cancelled meanwhile, or emptied with the table, is stopped; that
// of one already finished is let run out.
void update_cloud_transfer(CloudState& state, const std::string& id, rt::Task task);
// The job's last step: success (true, text) or failure (false, text). Only
// an active entry changes; a success text gains " · <rate>/s" when bytes
// moved in this run over more than 0.05 s.
// A download's `kept_beside` (kept_beside_json) goes with its row.
void finish_cloud_transfer(CloudState& state, const std::string& id, bool success, std::string text,
                           nlohmann::json kept_beside = nullptr);
// Stores (done, total) into `progress`.
cloud::ProgressFn cloud_progress_callback(std::shared_ptr<CloudProgress> progress);
// Stores what an upload waits for into `progress`.
std::function<void(cloud::UploadWait)> cloud_wait_callback(std::shared_ptr<CloudProgress> progress);

// Adds the bytes earlier runs had stored to `progress`'s held count.
cloud::HeldFn cloud_held_callback(std::shared_ptr<CloudProgress> progress);

// {"transfers": [...]} as the progress endpoint answers it, at `now`. An
// active entry's bytes are those its parts carry too, its rate (and the
// time left it gives) that of what this run moved (agent::RowMeter; null
// until known); an ended entry's rate its mean. An active entry whose
// bytes have stood still for a while says how long ("stalledMs") and whom
// it waits for ("waitingFor", its server); "waitKind" "partsHeld" when the
// server still holds its parts for requests of an earlier try.
nlohmann::json cloud_progress_json(CloudState& state, std::chrono::steady_clock::time_point now);
// Stops an active entry (cancelled, its task aborted). False: no entry has
// the id; an entry already ended is left as it is.
bool cancel_cloud_transfer(CloudState& state, const std::string& id);
// Stops every active entry; how many.
std::size_t cancel_all_cloud_transfers(CloudState& state);
// The account went: stops every active entry, empties the table and the
// uploads held for consent, and hands out the stopped jobs' tasks (to be
// awaited; dropping them changes nothing more).
std::vector<rt::Task> end_cloud_transfers(CloudState& state);

}  // namespace zorva::webd
