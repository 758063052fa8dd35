// StorageState: the daemon's one record of its storage integration, kept for
// the daemon's whole life behind a shared handle in DaemonState. It holds the
// connection slot (at most one connected profile and its backend), the
// connect in flight and the last connect error, the Google Drive sign-in in
// progress, the flags of the upload dialog and of the speed probe, and the
// table of background storage transfers.
//
// Every lock guards one field, is an ordinary mutex held only for a copy, a
// swap or a drop, and is never held across a wait or together with another
// of these locks. The operations below never suspend and may be called from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/agent/row_meter.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/transfer.hpp>

namespace zorva::webd {

// A spawned task that runs on when every handle to it is dropped (the task
// owns itself); `abort` asks it to stop at its next wait and never waits.
// Copies share the task.
class DetachedJob {
 public:
  static DetachedJob spawn(rt::Executor ex, rt::Awaitable<void> body);
  void abort() const;
  // Waits for the task's end (without stopping it when the waiter is
  // cancelled, the waiter's own wait ends).
  rt::Awaitable<void> join() const;
  // As join, giving up at `deadline`: true when the task has ended.
  rt::Awaitable<bool> join_until(rt::TimePoint deadline) const;

  enum class End { Normal, Aborted, Crashed };
  struct Outcome {
    End end = End::Normal;
    std::string crash;  // the description of a crash
  };
  // How the task ended; call after `join`.
  Outcome outcome() const;

 private:
  std::shared_ptr<rt::Task> task_;
};

struct StorageConnection {
  std::string id;
  s3::StorageBackend backend;
};

struct PendingConnect {
  std::string id;
  std::uint64_t generation = 0;
  std::optional<DetachedJob> abort;  // empty until the task is registered
};

// The Google Drive sign-in of this daemon (one for every open page).
struct DriveSignIn {
  bool running = false;
  std::optional<std::string> email;
  std::optional<std::string> error;
  // A network failure's kind and the server it was sent to ("host:port"),
  // for the page to name it in its own language.
  core::NetFailure error_net = core::NetFailure::None;
  std::string error_server;
  std::optional<std::string> refresh_token;  // never leaves the daemon
  // The URL of the request to Google under way (after the browser came
  // back); empty while none runs.
  std::string asking;
  std::optional<DetachedJob> task;
  // Which start the record belongs to: a task of an older start (or one
  // from before a reset) writes nothing.
  std::uint64_t generation = 0;
};

// Bytes done and in total of one transfer, shared by its row and its job.
struct StorageProgress {
  std::mutex m;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  void set(std::uint64_t d, std::uint64_t t) {
    std::lock_guard lock(m);
    done = d;
    total = t;
  }
};

// The job a failed row runs again on Retry, in the same row (a download
// of one object, which goes on from the partial its failure kept).
using StorageRerun = std::function<rt::Awaitable<void>(std::string id, std::shared_ptr<StorageProgress> progress)>;

struct StorageTransfer {
  std::string id;  // "t<counter>"
  std::string label;
  // Whom the transfer waits for when its bytes stand still: the
  // integration's name, else its provider's id (the row's "waitingFor").
  std::string who;
  // The bytes its ranges and parts carry before its progress counts them
  // (shared with its job's copy of the backend), and what its row showed
  // at the table's last read: the bytes moved with them, the rate, the
  // time left and how long nothing has moved.
  std::shared_ptr<core::InFlightBytes> in_flight;
  agent::RowMeter meter;
  std::optional<std::string> error;
  // The error's network failure and the server it names.
  core::NetFailure net = core::NetFailure::None;
  std::string server;
  std::optional<std::string> done_msg;
  nlohmann::json kept_beside;
  // Whether the failure's class lets Retry mend it.
  bool retryable = false;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::steady_clock::time_point> finished;
  std::shared_ptr<StorageProgress> progress;
  std::optional<DetachedJob> abort;
  // Set for a job that can run again once it failed (its row offers Retry),
  // with what its failure kept (its partial goes with the row).
  StorageRerun rerun;
  std::shared_ptr<s3::DownloadResume> kept;
  bool uploading = false;
  bool active = true;
  bool cancelled = false;
};

// Rows kept once ended: the oldest ended rows go when the table is longer.
inline constexpr std::size_t kTransferRowsKept = 20;

struct StorageState {
  std::mutex connection_mu;
  std::optional<StorageConnection> connection;
  std::atomic<std::uint64_t> connect_generation{0};
  std::mutex pending_mu;
  std::optional<PendingConnect> pending_connect;
  std::mutex error_mu;
  std::optional<std::string> connect_error;
  std::mutex drive_mu;
  DriveSignIn drive_sign_in;
  std::atomic<std::uint64_t> drive_generation{0};

  // The upload endpoint's own dialog, and one speed probe or autotune at a time.
  std::shared_ptr<std::atomic<bool>> dialog_open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> probe_running = std::make_shared<std::atomic<bool>>(false);

  // Probe sizes of the speed test (16 MiB) and of the autotune (32 MiB).
  std::uint64_t speedtest_bytes = 16ull << 20;
  std::uint64_t autotune_bytes = 32ull << 20;
  // How long one autotune level may read on Google Drive.
  std::chrono::milliseconds autotune_drive_level_limit{600000};

  std::mutex transfers_mu;
  std::vector<StorageTransfer> transfers;  // oldest first
  std::atomic<std::uint64_t> transfer_counter{0};
};

// The daemon's record at start: empty, with the probe sizes of
// ZORVA_WEBD_S3_PROBE_MIB when set to a number above 0 (the speed test that
// many MiB, the autotune twice as many; tests keep the traffic small), and
// the Drive autotune's level limit of ZORVA_WEBD_AUTOTUNE_LEVEL_MS when set
// to a number above 0.
std::shared_ptr<StorageState> make_storage_state();

// ---------------------------------------------------------------- the connection slot

// A copy of the connected backend (its clients shared), or none.
std::optional<s3::StorageBackend> connected_backend(StorageState& s);
// Drops the connection when it belongs to `id`; true when it did.
bool clear_storage_slot(StorageState& s, const std::string& id);
// Leaves nothing of the account: no connection, no pending connect (its task
// aborted), no error, no Drive sign-in (its task aborted). The generation
// moves on, so a connect still at work publishes nothing.
void reset_storage_connection(StorageState& s);
// Moves the generation on and aborts a pending connect; true when one was
// pending. The connection and the error stay.
bool abort_storage_connect(StorageState& s);

// The reply of GET /api/s3/state: connectedId, connecting, connectingId,
// error, missing.
nlohmann::json storage_state_json(StorageState& s);

// ---------------------------------------------------------------- the transfer table

struct BegunTransfer {
  std::string id;
  std::shared_ptr<StorageProgress> progress;
  // For the job's copy of the backend (s3::StorageBackend::in_flight).
  std::shared_ptr<core::InFlightBytes> in_flight;
};
// Opens an active row and trims the table to `kTransferRowsKept` rows by
// dropping the oldest ended ones (active rows are never dropped). `who`:
// see StorageTransfer.
BegunTransfer begin_storage_transfer(StorageState& s, std::string label, bool uploading, std::string who = {});
// Attaches the job of an active row. A row that a cancel ended before the
// job was attached, or that went with the table, has its job aborted now;
// for a finished row the handle is dropped (the job runs out).
void update_storage_transfer(StorageState& s, const std::string& id, DetachedJob job);
// Lets a row offer Retry once its job failed: `rerun` starts the job again,
// which goes on from what `kept` holds.
void set_storage_rerun(StorageState& s, const std::string& id, StorageRerun rerun,
                       std::shared_ptr<s3::DownloadResume> kept);
// Opens a failed row that offers Retry again as active (its meter anew, its
// bytes from what its failure kept) and hands back the job to start, to be
// attached with `update_storage_transfer`; none for a row that is gone,
// active, cancelled, done or offers no Retry.
struct Reopened {
  StorageRerun rerun;
  std::shared_ptr<StorageProgress> progress;
};
std::optional<Reopened> reopen_storage_transfer(StorageState& s, const std::string& id);
// Ends an active row with a success message or an error text (a success
// with total 0 sets total to done); ignored for a row that is gone or ended.
// An error of a network failure also names its kind and the server.
struct TransferResult {
  bool ok = false;
  std::string text;  // the message or the error
  core::NetFailure net = core::NetFailure::None;
  std::string server;
  // A download's files saved under a numbered name (kept_beside_json), or null.
  nlohmann::json kept_beside;
  // A failure that running the job again can mend (core::retry_can_help):
  // by its class, never by its words.
  bool retryable = false;
};
// The row's "keptBeside" of a download whose files took numbered names
// because their own were taken when they ended (a file appeared there
// meanwhile): {"count", "taken" (the first one's wanted name), "saved" (the
// name it took)}; null when none did.
nlohmann::json kept_beside_json(const std::vector<core::SavedName>& numbered);

// The result of a job that failed with `error` on `backend`.
TransferResult transfer_failure(const Error& error, const s3::StorageBackend& backend);
void finish_storage_transfer(StorageState& s, const std::string& id, TransferResult result);
// Cancels the row with the id (its job aborted): false when no row has it;
// true also for an ended row, which stays as it was.
bool cancel_storage_transfer(StorageState& s, const std::string& id);
// Cancels every active row; their number.
std::uint64_t cancel_all_storage_transfers(StorageState& s);
// The account went: aborts every active row's job, empties the table and
// hands out the aborted jobs (to be joined).
std::vector<DetachedJob> end_storage_transfers(StorageState& s);
// The `transfers` array of GET /api/s3/progress at `now`.
nlohmann::json transfers_json(StorageState& s, std::chrono::steady_clock::time_point now);
// The `perNic` array: the connected backend's per-address byte counts.
nlohmann::json per_nic_json(StorageState& s, std::chrono::steady_clock::time_point now);

}  // namespace zorva::webd
