// The Storages page's background tasks. Each runs on the page's engine
// runtime with copies of what it needs, sends exactly one result on the
// page's channel (an aborted one sends nothing), asks for a repaint and
// never touches the page record. Blocking client calls (profiles, secrets,
// folder creation) go to the runtime's blocking pool.
#pragma once

#include "storage/storage_state.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/core/rt/end_tasks.hpp>

#include <memory>

namespace zorva::gui {

using ResultSender = std::shared_ptr<rt::Channel<StorageResult>>;

// What every task is handed: the page's sending end, the repaint request it
// ends with, and the sizes and addresses that are settings (defaults: a
// 16 MiB speed test, a 32 MiB auto-tune probe, the storage client's
// addresses). Tasks hold this, never the runtime they run on.
struct TaskEnv {
  ResultSender tx;
  std::shared_ptr<Repainter> repainter;
  std::function<void(const std::string&)> open_url;
  std::uint64_t speedtest_bytes = 16ull << 20;
  std::uint64_t autotune_bytes = 32ull << 20;
  s3::ConnectSettings connect_settings = s3::connect_settings_from_env();
};
using Env = std::shared_ptr<const TaskEnv>;

// The runtime the page's tasks run on. Destroying it cancels the tasks still
// running (a sign-in waiting for the browser, a transfer, the abort that a
// cancelled upload leaves behind) and waits until they have ended: a task
// waiting on a storage request is woken from the storage client's own
// thread, which must not find the task's runtime gone.
struct StorageEngine {
  explicit StorageEngine(std::shared_ptr<const TaskEnv> e) : runtime(2, 2), env(std::move(e)) {
    rt::track_tasks(runtime);
  }
  ~StorageEngine() { rt::end_tasks(runtime); }
  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;
  rt::Runtime runtime;
  Env env;
};

// Sends and asks for a repaint; a closed channel is ignored.
void send_result(const Env& env, StorageResult result);

rt::Awaitable<void> storage_connect_task(Env env, s3::Profile profile,
                                         std::uint64_t generation);
rt::Awaitable<void> storage_listing_task(Env env,
                                         ConnectionSnapshot snap, std::string prefix);
rt::Awaitable<void> test_integration_task(Env env, s3::Profile profile,
                                          std::optional<std::string> secret, std::uint64_t form_generation);
rt::Awaitable<void> upload_check_task(Env env, ConnectionSnapshot snap,
                                      std::string prefix, UploadRequest request);
rt::Awaitable<void> upload_task(Env env, ConnectionSnapshot snap,
                                std::string prefix, UploadRequest request, std::shared_ptr<TransferProgress> progress,
                                std::uint64_t transfer_id);
rt::Awaitable<void> storage_download_task(Env env,
                                          ConnectionSnapshot snap, DownloadRequest request,
                                          std::shared_ptr<TransferProgress> progress, std::uint64_t transfer_id);
// `folder`: delete everything below the entry's folder key; else one object.
rt::Awaitable<void> delete_object_task(Env env, ConnectionSnapshot snap,
                                       StorageEntry entry, std::string folder_key);
// `replace`: a file already at `new_key` is replaced; else the rename is
// refused with the storage's text for a taken name.
rt::Awaitable<void> rename_object_task(Env env, ConnectionSnapshot snap, std::string old_key, std::string new_key,
                                       std::string new_name, bool replace);
rt::Awaitable<void> create_folder_task(Env env, ConnectionSnapshot snap,
                                       std::string sub, std::string name);
rt::Awaitable<void> storage_speedtest_task(Env env,
                                           ConnectionSnapshot snap);
rt::Awaitable<void> storage_autotune_task(Env env,
                                          ConnectionSnapshot snap);
rt::Awaitable<void> create_bucket_task(Env env, s3::Profile profile);
rt::Awaitable<void> drive_sign_in_task(Env env,
                                       std::uint64_t form_generation);

}  // namespace zorva::gui
