/*
 * Keeps the table of cloud transfers that the upload and download jobs write and the progress
 * request reads. An entry is begun, given its job's task, fed through the progress callbacks and
 * then ended once, by the job's own finish or by a cancel, whichever takes the table's mutex
 * first. The `active` flag decides that race: whoever comes second finds it false and changes
 * nothing. The callbacks touch only the shared progress record, so a running job reports bytes
 * without taking the table's mutex.
 */
#include "cloud/cloud_state.hpp"

#include "http/pace_parts.hpp"

#include <algorithm>
#include <cmath>

#include <zorva/cloud/client.hpp>

namespace zorva::webd {

namespace {

using Clock = std::chrono::steady_clock;

// The caller holds `state.m`, and the pointer is good only while it does: adding or erasing an
// entry may move the others.
CloudTransfer* find(CloudState& state, const std::string& id) {
  for (auto& t : state.transfers)
    if (t.id == id) return &t;
  return nullptr;
}

void stop(CloudTransfer& t, Clock::time_point now) {
  t.abort.cancel();
  t.abort = rt::Task{};
  t.active = false;
  t.cancelled = true;
  t.finished = now;
}

}  // namespace

BegunCloudTransfer begin_cloud_transfer(CloudState& state, std::string label, bool uploading, std::string server) {
  // The confirm tokens draw on the same counter, so ids can skip: after "c1" a token "u1" is
  // given, and the next transfer is "c3".
  const std::uint64_t n = state.next_id.fetch_add(1) + 1;
  BegunCloudTransfer out{"c" + std::to_string(n), std::make_shared<CloudProgress>()};
  std::lock_guard lock(state.m);
  CloudTransfer t;
  t.id = out.id;
  t.label = std::move(label);
  t.uploading = uploading;
  t.started = Clock::now();
  t.progress = out.progress;
  t.server = std::move(server);
  state.transfers.push_back(std::move(t));
  // The entry just added is active, so it is never the one dropped. With 21 active entries nothing
  // is found, and the break is what ends the loop.
  while (state.transfers.size() > CloudState::kKept) {
    auto old = std::find_if(state.transfers.begin(), state.transfers.end(), [](const auto& e) { return !e.active; });
    if (old == state.transfers.end()) break;
    state.transfers.erase(old);
  }
  return out;
}

void update_cloud_transfer(CloudState& state, const std::string& id, rt::Task task) {
  std::lock_guard lock(state.m);
  CloudTransfer* t = find(state, id);
  // The job is already spawned when its task arrives here, so it may have ended, or been
  // cancelled, first.
  if (t && t->active) {
    t->abort = std::move(task);
  } else if (!t || t->cancelled) {
    task.cancel();  // cancelled (or its account gone) before its task was attached
  } else {
    task.detach();
  }
}

void finish_cloud_transfer(CloudState& state, const std::string& id, bool success, std::string text,
                           nlohmann::json kept_beside) {
  std::lock_guard lock(state.m);
  CloudTransfer* t = find(state, id);
  // A job that ends after its cancel stops here, so its row stays cancelled and shows no late
  // result.
  if (!t || !t->active) return;
  t->active = false;
  t->abort.detach();  // the job itself is ending
  t->finished = Clock::now();
  if (!success) {
    t->error = std::move(text);
    return;
  }
  t->kept_beside = std::move(kept_beside);
  std::lock_guard plock(t->progress->m);
  if (t->progress->total == 0) t->progress->total = t->progress->done;
  // With done and total 100 and held 40, this run moved 60 bytes; over 2 s that gives 30 per
  // second. The comparison keeps the unsigned subtraction from wrapping when held is the larger.
  const std::uint64_t all = std::max(t->progress->done, t->progress->total);
  const std::uint64_t moved = all > t->progress->held ? all - t->progress->held : 0;
  const double secs = std::chrono::duration<double>(*t->finished - t->started).count();
  if (moved > 0 && secs > 0.05) {
    t->done_bps = static_cast<double>(moved) / secs;
    text += " · " + cloud::human_bytes(static_cast<std::uint64_t>(*t->done_bps)) + "/s";
  }
  t->done_msg = std::move(text);
  t->error.reset();
}

cloud::ProgressFn cloud_progress_callback(std::shared_ptr<CloudProgress> progress) {
  return [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(progress->m);
    progress->done = done;
    progress->total = total;
  };
}

std::function<void(cloud::UploadWait)> cloud_wait_callback(std::shared_ptr<CloudProgress> progress) {
  return [progress = std::move(progress)](cloud::UploadWait w) { progress->wait = w; };
}

cloud::HeldFn cloud_held_callback(std::shared_ptr<CloudProgress> progress) {
  return [progress = std::move(progress)](std::uint64_t bytes) {
    std::lock_guard lock(progress->m);
    // Adds, where the progress callback overwrites: a folder upload hands this one callback to
    // each of its files in turn.
    progress->held += bytes;
  };
}

nlohmann::json cloud_progress_json(CloudState& state, Clock::time_point now) {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lock(state.m);
  for (auto& t : state.transfers) {
    std::uint64_t done = 0, total = 0, moved = 0, held = 0;
    {
      // The four numbers are copied under one lock so that they belong to the same moment.
      std::lock_guard plock(t.progress->m);
      done = t.progress->done;
      total = t.progress->total;
      moved = t.progress->moved();
      held = t.progress->held;
    }
    // An active entry moves with the bytes its parts carry; an ended one
    // tells its mean rate over what this run moved.
    const bool wanting = t.active && !(total > 0 && done >= total);
    agent::RowMeter::Counts c;
    c.done = done;
    c.in_flight = t.progress->in_flight->in_flight();
    c.total = total;
    c.held = held;
    c.wanting = wanting;
    const agent::RowMeter::View v = t.meter.sample(now, c);
    const RowPace pace = row_pace(v, t.active, done, moved, t.started, t.finished.value_or(now));
    list.push_back({{"active", t.active},
                    {"bytesPerSec", pace.rate},
                    {"cancelled", t.cancelled},
                    {"done", pace.done},
                    {"doneMsg", t.done_msg ? nlohmann::json(*t.done_msg) : nlohmann::json(nullptr)},
                    {"error", t.error ? nlohmann::json(*t.error) : nlohmann::json(nullptr)},
                    {"etaMs", pace.eta_ms},
                    {"id", t.id},
                    {"label", t.label},
                    {"total", total},
                    {"uploading", t.uploading}});
    if (t.done_bps) list.back()["doneBps"] = *t.done_bps;
    if (!t.kept_beside.is_null()) list.back()["keptBeside"] = t.kept_beside;
    // The refused requests for a held part move bytes too, but never again
    // what a try before them had shown: the bytes shown tell the wait.
    const bool held_parts = t.progress->wait.load() == cloud::UploadWait::PartsHeld;
    if (const auto still = v.stalled) {
      list.back()["stalledMs"] = still->count();
      list.back()["waitingFor"] = t.server;
      if (held_parts) list.back()["waitKind"] = "partsHeld";
    }
  }
  return {{"transfers", std::move(list)}};
}

bool cancel_cloud_transfer(CloudState& state, const std::string& id) {
  std::lock_guard lock(state.m);
  CloudTransfer* t = find(state, id);
  if (!t) return false;
  if (t->active) stop(*t, Clock::now());
  return true;
}

std::size_t cancel_all_cloud_transfers(CloudState& state) {
  std::lock_guard lock(state.m);
  const auto now = Clock::now();
  std::size_t n = 0;
  for (auto& t : state.transfers)
    if (t.active) {
      stop(t, now);
      ++n;
    }
  return n;
}

std::vector<rt::Task> end_cloud_transfers(CloudState& state) {
  std::vector<rt::Task> tasks;
  {
    std::lock_guard lock(state.m);
    for (auto& t : state.transfers)
      if (t.active && t.abort.valid()) {
        t.abort.cancel();
        tasks.push_back(std::move(t.abort));
      }
    state.transfers.clear();
  }
  // Taken only after the table's mutex is released, so the two are not held together.
  std::lock_guard lock(state.pending_m);
  state.pending_uploads.clear();
  return tasks;
}

}  // namespace zorva::webd
