/*
 * Carries out the changes and reads of one StorageState, and wraps spawned coroutines in
 * DetachedJob so that they can be stopped from outside. A transfer goes from
 * begin_storage_transfer to update_storage_transfer, which attaches its job, and then to
 * finish_storage_transfer or a cancel; a failed row can go round again through
 * reopen_storage_transfer. The row's `active` flag, read and changed under transfers_mu, settles
 * races: whichever of finish and cancel comes first ends the row, and the later one leaves it
 * alone. Byte counts travel outside that lock, through objects shared by row and job.
 */
#include "storage/storage_state.hpp"


#include "http/net_failure_parts.hpp"
#include "http/pace_parts.hpp"

#include <zorva/core/error_kind.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdlib>

namespace zorva::webd {

using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------- DetachedJob

DetachedJob DetachedJob::spawn(rt::Executor ex, rt::Awaitable<void> body) {
  DetachedJob job;
  // An empty task is allocated first because the coroutine frame needs the pointer before spawn
  // has a task to return; the spawned task is then assigned into it.
  job.task_ = std::make_shared<rt::Task>();
  // The frame holds the handle, so dropping every outside copy neither
  // cancels nor frees the task; the handle goes with the frame.
  auto owned = [](std::shared_ptr<rt::Task> self, rt::Awaitable<void> aw) -> rt::Awaitable<void> {
    (void)self;
    // Handle and body come in as parameters, not captures: parameters live in the coroutine's
    // frame, while captures would die with the lambda when spawn returns.
    co_await std::move(aw);
  };
  *job.task_ = rt::spawn(std::move(ex), owned(job.task_, std::move(body)));
  return job;
}

// A default-made job has no task, and stopping it does nothing.
void DetachedJob::abort() const {
  if (task_) task_->cancel();
}

rt::Awaitable<void> DetachedJob::join() const {
  if (task_) co_await task_->join();
}

// A job without a task counts as ended, so the answer is true at once.
rt::Awaitable<bool> DetachedJob::join_until(rt::TimePoint deadline) const {
  if (!task_) co_return true;
  co_return co_await task_->join_until(deadline);
}

// Sorts the task's stored exception into an outcome; no exception, or no task at all, reads as
// Normal.
DetachedJob::Outcome DetachedJob::outcome() const {
  if (!task_) return {};
  std::exception_ptr e = task_->exception();
  if (!e) return {};
  try {
    // An exception_ptr can be inspected only by throwing it again. The system_error handler must
    // stand before the one for std::exception, its base class, or a cancelled task would be
    // reported as a crash.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Cancelling ends a wait with operation_aborted, so this code means a stop and not a fault.
    if (se.code() == boost::asio::error::operation_aborted) return {End::Aborted, {}};
    return {End::Crashed, se.what()};
  } catch (const std::exception& ex) {
    return {End::Crashed, ex.what()};
  } catch (...) {
    return {End::Crashed, "unknown exception"};
  }
}

std::shared_ptr<StorageState> make_storage_state() {
  auto s = std::make_shared<StorageState>();
  if (const char* v = std::getenv("ZORVA_WEBD_S3_PROBE_MIB")) {
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(v, &end, 10);
    // The whole value must be a number: an empty text and "16M" are both refused, and the defaults
    // stay. The upper bound also stops "-1", which strtoull wraps to a huge value, and keeps the
    // shifts from overflowing. "8" gives 8388608 bytes for the speed test and 16777216 for the
    // autotune.
    if (end != v && *end == '\0' && mib > 0 && mib < (1ull << 20)) {
      s->speedtest_bytes = mib << 20;
      s->autotune_bytes = mib << 21;
    }
  }
  if (const char* v = std::getenv("ZORVA_WEBD_AUTOTUNE_LEVEL_MS")) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    // The same checks, with one day in milliseconds as the highest value taken.
    if (end != v && *end == '\0' && ms > 0 && ms <= 86'400'000ull)
      s->autotune_drive_level_limit = std::chrono::milliseconds(ms);
  }
  return s;
}

// ---------------------------------------------------------------- the connection slot

std::optional<s3::StorageBackend> connected_backend(StorageState& s) {
  // The copy is made under the lock, so the caller can go on using its backend after the slot is
  // cleared.
  std::lock_guard lock(s.connection_mu);
  if (!s.connection) return std::nullopt;
  return s.connection->backend;
}

bool clear_storage_slot(StorageState& s, const std::string& id) {
  std::lock_guard lock(s.connection_mu);
  // Comparing and clearing under one lock keeps a late call for an old profile from dropping the
  // connection of another one.
  if (!s.connection || s.connection->id != id) return false;
  s.connection.reset();
  return true;
}

// Each part is cleared under its own lock, one after the other, so a reader may briefly see the
// connection gone and the old error still there.
void reset_storage_connection(StorageState& s) {
  // The number moves before the abort, because an abort takes effect at the task's next wait; a
  // connect that is past its last wait can be held back by the number alone.
  s.connect_generation.fetch_add(1);
  {
    std::lock_guard lock(s.pending_mu);
    // A pending connect whose task is not registered yet has no handle to abort.
    if (s.pending_connect && s.pending_connect->abort) s.pending_connect->abort->abort();
    s.pending_connect.reset();
  }
  {
    std::lock_guard lock(s.connection_mu);
    s.connection.reset();
  }
  {
    std::lock_guard lock(s.error_mu);
    s.connect_error.reset();
  }
  std::lock_guard lock(s.drive_mu);
  if (s.drive_sign_in.task) s.drive_sign_in.task->abort();
  // Replacing the whole record also drops the refresh token and puts the record's generation back
  // to 0; the atomic drive_generation is left as it is.
  s.drive_sign_in = DriveSignIn{};
}

bool abort_storage_connect(StorageState& s) {
  s.connect_generation.fetch_add(1);
  std::optional<PendingConnect> taken;
  {
    std::lock_guard lock(s.pending_mu);
    // Swapping the entry out means the abort runs after the lock is released, and of two callers
    // at once just one gets true.
    taken.swap(s.pending_connect);
  }
  if (!taken) return false;
  if (taken->abort) taken->abort->abort();
  return true;
}

// The three values are copied under three separate locks, so the reply can mix moments on either
// side of a change.
json storage_state_json(StorageState& s) {
  std::optional<std::string> connected, connecting, error;
  {
    std::lock_guard lock(s.connection_mu);
    if (s.connection) connected = s.connection->id;
  }
  {
    std::lock_guard lock(s.pending_mu);
    if (s.pending_connect) connecting = s.pending_connect->id;
  }
  {
    std::lock_guard lock(s.error_mu);
    error = s.connect_error;
  }
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"connectedId", text_or_null(connected)},
              {"connecting", connecting.has_value()},
              {"connectingId", text_or_null(connecting)},
              {"error", text_or_null(error)},
              {"missing", error && s3::is_missing_bucket(*error)}};
}

// ---------------------------------------------------------------- the transfer table

namespace {

// The caller must hold transfers_mu and drop the pointer before releasing it, since adding or
// erasing rows moves them in the vector.
StorageTransfer* find_row(StorageState& s, const std::string& id) {
  for (auto& t : s.transfers)
    if (t.id == id) return &t;
  return nullptr;
}

// For active rows, with transfers_mu held. `cancelled` stays on the row so that a job attached
// later is aborted and no Retry is offered.
void end_cancelled(StorageTransfer& t, SteadyTime now) {
  if (t.abort) t.abort->abort();
  t.abort.reset();
  t.active = false;
  t.cancelled = true;
  t.finished = now;
}

}  // namespace

BegunTransfer begin_storage_transfer(StorageState& s, std::string label, bool uploading, std::string who) {
  // fetch_add returns the value before the addition, so the first id is "t1".
  BegunTransfer out{"t" + std::to_string(s.transfer_counter.fetch_add(1) + 1), std::make_shared<StorageProgress>(),
                    std::make_shared<core::InFlightBytes>()};
  StorageTransfer row;
  row.id = out.id;
  row.label = std::move(label);
  row.who = std::move(who);
  row.in_flight = out.in_flight;
  row.started = std::chrono::steady_clock::now();
  row.progress = out.progress;
  row.uploading = uploading;
  std::lock_guard lock(s.transfers_mu);
  s.transfers.push_back(std::move(row));
  while (s.transfers.size() > kTransferRowsKept) {
    auto ended = std::find_if(s.transfers.begin(), s.transfers.end(), [](const StorageTransfer& t) { return !t.active; });
    // With 21 rows the ended row nearest the front goes; if all 21 are active, none goes and the
    // table stays longer than its limit.
    if (ended == s.transfers.end()) break;
    s.transfers.erase(ended);
  }
  return out;
}

void update_storage_transfer(StorageState& s, const std::string& id, DetachedJob job) {
  std::lock_guard lock(s.transfers_mu);
  StorageTransfer* row = find_row(s, id);
  // The job may already be running when it is attached, so its row can have finished, been
  // cancelled or gone by now. A finished row takes neither branch.
  if (row && row->active) {
    row->abort = std::move(job);
  } else if (!row || row->cancelled) {
    // The cancel (or the account's end, which empties the table) came
    // before the job could be attached: it stops now.
    job.abort();
  }
}

void set_storage_rerun(StorageState& s, const std::string& id, StorageRerun rerun,
                       std::shared_ptr<s3::DownloadResume> kept) {
  std::lock_guard lock(s.transfers_mu);
  if (StorageTransfer* row = find_row(s, id)) {
    row->rerun = std::move(rerun);
    row->kept = std::move(kept);
  }
}

std::optional<Reopened> reopen_storage_transfer(StorageState& s, const std::string& id) {
  std::lock_guard lock(s.transfers_mu);
  StorageTransfer* row = find_row(s, id);
  // Retry needs a failed row with a job to run again and a failure worth repeating. transfers_json
  // offers "retry" on the same conditions, so change both together.
  if (!row || row->active || row->cancelled || !row->error || !row->rerun || !row->retryable) return std::nullopt;
  // Set under the lock that covered the check, so a second Retry finds the row active and gets
  // nothing.
  row->active = true;
  row->error.reset();
  row->net = core::NetFailure::None;
  row->server.clear();
  row->finished.reset();
  row->started = std::chrono::steady_clock::now();
  // The try that failed said what it moved; this one counts from what the
  // partial holds.
  row->meter = agent::RowMeter{};
  {
    // The progress lock is taken inside the table lock, here and in the functions below; taking
    // them the other way round could deadlock.
    std::lock_guard plock(row->progress->m);
    row->progress->done = row->kept ? row->kept->held() : 0;
  }
  // The rerun is copied, not moved, so the row can be retried again if this try fails too.
  return Reopened{row->rerun, row->progress};
}

// Names just the first file: three numbered files give count 3 with one "taken" and "saved" pair.
json kept_beside_json(const std::vector<core::SavedName>& numbered) {
  if (numbered.empty()) return nullptr;
  return json{{"count", numbered.size()},
              {"saved", numbered.front().path.filename().string()},
              {"taken", numbered.front().wanted}};
}

TransferResult transfer_failure(const Error& error, const s3::StorageBackend& backend) {
  TransferResult out{false, error.text, core::net_failure_of_code(error.code), s3::backend_server(backend, error)};
  out.retryable = core::retry_can_help(error);
  return out;
}

void finish_storage_transfer(StorageState& s, const std::string& id, TransferResult result) {
  std::lock_guard lock(s.transfers_mu);
  StorageTransfer* row = find_row(s, id);
  // A job that ends after its cancel finds the row inactive, so the row stays cancelled whatever
  // the result says.
  if (!row || !row->active) return;
  row->active = false;
  // This lets go of the handle without stopping the task, which may be the very one calling.
  row->abort.reset();
  row->finished = std::chrono::steady_clock::now();
  if (!result.ok) {
    row->error = std::move(result.text);
    row->net = result.net;
    row->server = std::move(result.server);
    row->retryable = result.retryable;
    return;
  }
  row->kept_beside = std::move(result.kept_beside);
  {
    std::lock_guard plock(row->progress->m);
    // A total of 0 means the size was not known: 500 bytes done then also become the total, and
    // the row shows as complete.
    if (row->progress->total == 0) row->progress->total = row->progress->done;
  }
  row->done_msg = std::move(result.text);
  row->error.reset();
}

bool cancel_storage_transfer(StorageState& s, const std::string& id) {
  std::lock_guard lock(s.transfers_mu);
  StorageTransfer* row = find_row(s, id);
  if (!row) return false;
  if (row->active) end_cancelled(*row, std::chrono::steady_clock::now());
  return true;
}

std::uint64_t cancel_all_storage_transfers(StorageState& s) {
  // One time for the whole sweep, so the rows cancelled together share their end.
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  std::lock_guard lock(s.transfers_mu);
  for (auto& t : s.transfers)
    if (t.active) {
      end_cancelled(t, now);
      ++n;
    }
  return n;
}

std::vector<DetachedJob> end_storage_transfers(StorageState& s) {
  std::vector<DetachedJob> jobs;
  std::lock_guard lock(s.transfers_mu);
  for (auto& t : s.transfers)
    if (t.active && t.abort) {
      t.abort->abort();
      jobs.push_back(std::move(*t.abort));
    }
  // Ended rows go too, with the partials they kept for Retry.
  s.transfers.clear();
  return jobs;
}

// Not a pure read: sampling moves each row's meter on, so every caller that polls shares the same
// measurements.
json transfers_json(StorageState& s, SteadyTime now) {
  json rows = json::array();
  std::lock_guard lock(s.transfers_mu);
  for (auto& t : s.transfers) {
    std::uint64_t done, total;
    {
      std::lock_guard plock(t.progress->m);
      done = t.progress->done;
      total = t.progress->total;
    }
    // An active row moves with the bytes its ranges and parts carry, and
    // says when they stand still while it still wants some: it waits for
    // its store. An ended row tells its mean rate.
    agent::RowMeter::Counts c;
    c.done = done;
    c.in_flight = t.in_flight ? t.in_flight->in_flight() : 0;
    c.total = total;
    // An unknown total counts as still wanting bytes. At 100 of 100 an active row wants none.
    c.wanting = t.active && !(total > 0 && done >= total);
    const agent::RowMeter::View v = t.meter.sample(now, c);
    // An ended row is timed to its end instead of to `now`.
    const RowPace pace = row_pace(v, t.active, done, done, t.started, t.finished.value_or(now));
    rows.push_back({{"active", t.active},
                    {"bytesPerSec", pace.rate},
                    {"cancelled", t.cancelled},
                    {"done", pace.done},
                    {"doneMsg", t.done_msg ? json(*t.done_msg) : json(nullptr)},
                    {"error", t.error ? json(*t.error) : json(nullptr)},
                    {"etaMs", pace.eta_ms},
                    {"id", t.id},
                    {"label", t.label},
                    {"total", total},
                    {"uploading", t.uploading}});
    if (t.error) add_net_failure(rows.back(), t.net, t.server);
    if (t.error && !t.active && !t.cancelled && t.rerun && t.retryable) rows.back()["retry"] = true;
    if (!t.kept_beside.is_null()) rows.back()["keptBeside"] = t.kept_beside;
    if (v.stalled) {
      rows.back()["stalledMs"] = v.stalled->count();
      rows.back()["waitingFor"] = t.who;
    }
  }
  return rows;
}

json per_nic_json(StorageState& s, SteadyTime now) {
  json rows = json::array();
  // Held for the whole read, because `slot` and `st` refer into the connected backend.
  std::lock_guard lock(s.connection_mu);
  if (!s.connection || !s.connection->backend.multipath_stats) return rows;
  auto& slot = *s.connection->backend.multipath_stats;
  std::lock_guard slock(slot.m);
  if (!slot.stats) return rows;
  const auto& st = *slot.stats;
  // The floor avoids a division by zero right after the start. 10000000 bytes in 2 s give a "bps"
  // of 5000000: bytes per second, averaged since the start.
  const double secs = std::max(std::chrono::duration<double>(now - st.started).count(), 0.000001);
  // The shorter list sets the count, so an address without a counter is left out.
  for (std::size_t i = 0; i < std::min(st.addresses.size(), st.counters.size()); ++i) {
    const std::uint64_t bytes = st.counters[i]->load();
    rows.push_back({{"bps", finite_or_null(static_cast<double>(bytes) / secs)}, {"bytes", bytes}, {"ip", st.addresses[i]}});
  }
  return rows;
}

}  // namespace zorva::webd
