// The objects of the connected integration: listing, removal, rename,
// folders, uploads and downloads as background jobs with their progress rows
// and cancel, the speed probe and the autotune.
#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include <zorva/core/native_picker.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/texts.hpp>
#include <zorva/s3/transfer.hpp>

#include "host/host_rules.hpp"
#include "http/name_refusal.hpp"
#include "main/local_access.hpp"
#include "storage/storage_api.hpp"
#include "storage/storage_state.hpp"
#include "storage/storage_texts.hpp"

namespace zorva::webd {

using nlohmann::json;
namespace fs = std::filesystem;
namespace tx = storage_texts;

namespace {

// Clears a taken flag on every way out, a dropped request included.
class FlagHold {
 public:
  // Does not set the flag itself: it takes over a flag already set to true and owes the clearing.
  // `take_flag` is what sets it.
  explicit FlagHold(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // The move empties the source's pointer, so its destructor finds null and leaves the flag alone.
  // Without that, returning the hold would clear the flag while the new holder still counts on it.
  FlagHold(FlagHold&& o) noexcept : flag_(std::move(o.flag_)) {}
  // A copy would clear the flag a second time, possibly after another request had taken it, and
  // two holders would then run at once.
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;
  FlagHold& operator=(FlagHold&&) = delete;
  ~FlagHold() {
    if (flag_) flag_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Takes the flag when it is clear; nothing when another request holds it.
std::optional<FlagHold> take_flag(const std::shared_ptr<std::atomic<bool>>& flag) {
  bool clear = false;
  // Test and set are one atomic step: of two requests arriving together, one swaps false for true
  // and the other finds true and gets nothing. A separate load and store would let both through.
  if (!flag->compare_exchange_strong(clear, true)) return std::nullopt;
  return std::optional<FlagHold>(std::in_place, flag);
}

s3::TransferProgress into(std::shared_ptr<StorageProgress> p) {
  // The callback owns a share of the progress object, so the counters stay valid for as long as
  // the transfer can call it, even after the request that opened the row has been answered.
  return [p = std::move(p)](std::uint64_t done, std::uint64_t total) { p->set(done, total); };
}

// The last component of a local path ("/a/b/" gives "b"), "" when none.
std::string last_component(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // With trailing separators gone, "/a/b" gives "b". For "/" the loop stops at one character and
  // the name is empty; callers then put a fixed name in its place.
  std::string name = fs::path(path).filename().string();
  return name == "." || name == ".." || name == "/" ? std::string() : name;
}

// Whom a transfer on `b` waits for: the integration's name, else its
// provider's id.
std::string waited_for(const s3::StorageBackend& b) {
  std::string name = trim_unicode(b.profile.name);
  return name.empty() ? b.profile.provider_id : name;
}

// The backend for a transfer: the request's parallelism (0 counts as 1) and
// its interfaces (also when none: the connection's own never reach it).
void tune(s3::StorageBackend& b, const json& body) {
  // A request for 0 becomes 1, as a transfer needs at least one worker; 4 stays 4.
  const std::uint64_t p = u64_of(body, "parallelism", 8);
  b.parallelism = p == 0 ? 1 : static_cast<std::size_t>(p);
  b.local_addrs = parse_interface_addrs(texts_of(body, "interfaces"));
}

// The job takes its arguments by value, the backend included, because it goes on running after the
// handler that started it has replied and its locals are gone. A reference parameter here would
// dangle.
rt::Awaitable<void> upload_file_job(s3::StorageBackend b, std::string path, std::string key, std::string name,
                                    std::string id, std::shared_ptr<StorageProgress> progress,
                                    std::shared_ptr<StorageState> s) {
  Status st = co_await s3::upload_object(b, std::move(path), std::move(key), into(progress));
  // Both outcomes close the row here. The HTTP reply was sent long before with the row's id, so a
  // failure in the transfer reaches the page through the row and not through a status code.
  finish_storage_transfer(*s, id, st ? TransferResult{true, std::string(tx::kUploaded) + name}
                                     : transfer_failure(st.error(), b));
}

rt::Awaitable<void> upload_folder_job(s3::StorageBackend b, std::string folder, std::string sub, std::string name,
                                      std::string id, std::shared_ptr<StorageProgress> progress,
                                      std::shared_ptr<StorageState> s) {
  // On success `n` holds the number of files sent, which the row's text shows in front of the
  // folder name; on failure it holds the error.
  auto n = co_await s3::upload_folder(b, std::move(folder), std::move(sub), into(progress));
  finish_storage_transfer(*s, id,
                          n ? TransferResult{true, std::string(tx::kUploaded) + std::to_string(*n) +
                                                       std::string(tx::kFilesFrom) + name + "/"}
                            : transfer_failure(n.error(), b));
}

// A failed download keeps in `resume` what the row's Retry goes on from.
rt::Awaitable<void> download_object_job(s3::StorageBackend b, std::string key, std::string target, std::string name,
                                        std::string id, std::shared_ptr<StorageProgress> progress,
                                        std::shared_ptr<StorageState> s, std::shared_ptr<s3::DownloadResume> resume) {
  // `resume` is shared with the closure that `s3_download` stores for Retry, so what this run
  // leaves in it on failure is what the next run starts with.
  auto saved = co_await s3::download_object(b, std::move(key), target, into(progress), resume);
  if (!saved) {
    finish_storage_transfer(*s, id, transfer_failure(saved.error(), b));
    co_return;
  }
  // The row names the file as saved: a name taken meanwhile gave a
  // numbered one, which the row says.
  TransferResult done{true, std::string(tx::kSaved) + name + std::string(tx::kArrow) + saved->path.string()};
  if (saved->numbered) done.kept_beside = kept_beside_json({*saved});
  finish_storage_transfer(*s, id, std::move(done));
}

rt::Awaitable<void> download_folder_job(s3::StorageBackend b, std::string sub, std::string target, std::string name,
                                        std::string id, std::shared_ptr<StorageProgress> progress,
                                        std::shared_ptr<StorageState> s, std::shared_ptr<s3::DownloadResume> resume) {
  // `target` is passed without a move because the success text below still needs it.
  auto n = co_await s3::download_folder(b, std::move(sub), target, into(progress), resume);
  if (!n) {
    finish_storage_transfer(*s, id, transfer_failure(n.error(), b));
    co_return;
  }
  TransferResult done{true, std::string(tx::kSaved) + std::to_string(n->files) + std::string(tx::kObjectsFrom) + name +
                                "/" + std::string(tx::kArrow) + target};
  done.kept_beside = kept_beside_json(n->numbered);
  finish_storage_transfer(*s, id, std::move(done));
}

// Opens the row, starts the job and attaches it; the reply with the row's id.
// The row waits, when its bytes stand still, for the integration by its
// name, and moves with the bytes the job's requests carry: `b`, the job's
// copy of the backend, counts them in the row's count.
template <class Job>
rt::Awaitable<Response> start_transfer(DaemonState& st, s3::StorageBackend& b, std::string label, bool uploading,
                                       Job job) {
  // The row comes first, since the job is built from its id and progress object.
  auto row = begin_storage_transfer(*st.storage, std::move(label), uploading, waited_for(b));
  // Must come before `job(...)` is called. `b` is the caller's own backend, and the caller's
  // lambda copies that same object when it runs; set later, the count would be missing from the
  // job's copy and the row would not see its bytes move.
  b.in_flight = row.in_flight;
  // `job` is called right here, while the handler is still suspended on this coroutine, so lambdas
  // that capture the handler's locals by reference are valid. The coroutine they return holds its
  // own copies.
  auto task = DetachedJob::spawn(co_await boost::asio::this_coro::executor, job(row.id, row.progress));
  update_storage_transfer(*st.storage, row.id, std::move(task));
  co_return ok_reply({{"id", row.id}});
}

// The request checks and the connected backend; a reply when either fails.
rt::Awaitable<std::optional<Response>> prepare(DaemonState& st, Request& req, Record record, json& body,
                                               std::optional<s3::StorageBackend>& backend) {
  // `body` and `backend` are usable only when this returns nothing. The body is read first, then
  // the token is compared, and the connection is looked up last, so a request without the token
  // gets the same refusal whether or not an integration is connected.
  if (auto refused = read_storage_body(req, record, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  backend = connected_backend(*st.storage);
  if (!backend) co_return storage_error_reply(std::string(tx::kNotConnected));
  co_return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- listing, removal, rename, folders

Reply s3_list(DaemonState st, Request& req) {
  json body;
  std::optional<s3::StorageBackend> b;
  if (auto refused = co_await prepare(st, req, Record::List, body, b)) co_return std::move(*refused);
  const std::string prefix = text_of(body, "prefix");
  // The page's prefix is relative to the profile's; the store is asked with the two joined, while
  // the reply echoes the page's own text.
  auto entries = co_await s3::list_entries(*b, s3::join_object_key(b->prefix, prefix));
  if (!entries) co_return storage_error_reply(entries.error(), *b);
  json rows = json::array();
  for (const auto& e : *entries)
    rows.push_back({{"isDir", e.is_dir},
                    {"key", e.key},
                    {"modified", e.modified ? json(*e.modified) : json(nullptr)},
                    {"name", e.name},
                    {"size", e.size}});
  co_return ok_reply({{"entries", rows}, {"prefix", prefix}});
}

Reply s3_rm(DaemonState st, Request& req) {
  json body;
  std::optional<s3::StorageBackend> b;
  if (auto refused = co_await prepare(st, req, Record::Rm, body, b)) co_return std::move(*refused);
  if (flag_of(body, "recursive")) {
    // An empty folder path names the whole integration (everything below
    // the profile's prefix, or the whole bucket): never a folder's delete.
    if (s3::join_object_key("", text_of(body, "sub")).empty())
      co_return storage_error_reply(std::string(b->drive ? s3::texts::kDriveRoot : s3::texts::kStorageRoot));
    // The profile's prefix is joined only now. The test above joins with an empty one on purpose:
    // with a profile prefix such as "team", an empty `sub` would otherwise look like a named
    // folder and everything below "team" would be deleted.
    auto n = co_await s3::delete_prefix(*b, s3::join_object_key(b->prefix, text_of(body, "sub")));
    if (!n) co_return storage_error_reply(n.error(), *b);
    co_return ok_reply({{"deleted", *n}});
  }
  // Unlike `sub` above, `key` is handed on as the request gives it, with no prefix joined here.
  if (Status st2 = co_await s3::delete_object(*b, text_of(body, "key")); !st2)
    co_return storage_error_reply(st2.error(), *b);
  co_return ok_reply();
}

// A taken name is asked about first: the page repeats the request with
// `overwrite` once the user chose to replace. A new name the page would
// refuse is refused here too, before the store is asked.
Reply s3_rename(DaemonState st, Request& req) {
  json body;
  std::optional<s3::StorageBackend> b;
  if (auto refused = co_await prepare(st, req, Record::Rename, body, b)) co_return std::move(*refused);
  const std::string to = text_of(body, "to");
  if (auto refused = rename_target_refusal(to)) co_return std::move(*refused);
  Status moved = co_await s3::rename_object(*b, text_of(body, "from"), to, flag_of(body, "overwrite"));
  // A taken name is a question, not an error: the reply is an ok one with `needsConfirm` and the
  // last component alone, so "docs/a.txt" is asked about as "a.txt".
  if (!moved && moved.error().code == s3::kNameTaken)
    co_return ok_reply({{"name", fs::path(to).filename().string()}, {"needsConfirm", true}});
  if (!moved) co_return storage_error_reply(moved.error(), *b);
  co_return ok_reply();
}

Reply s3_mkdir(DaemonState st, Request& req) {
  json body;
  std::optional<s3::StorageBackend> b;
  if (auto refused = co_await prepare(st, req, Record::Mkdir, body, b)) co_return std::move(*refused);
  if (auto refused = folder_name_refusal(text_of(body, "sub"))) co_return std::move(*refused);
  if (Status made = co_await s3::make_folder(*b, text_of(body, "sub")); !made)
    co_return storage_error_reply(made.error(), *b);
  co_return ok_reply();
}

// ---------------------------------------------------------------- uploads and downloads

Reply s3_upload(DaemonState st, Request& req) {
  json body;
  std::optional<s3::StorageBackend> b;
  if (auto refused = co_await prepare(st, req, Record::Upload, body, b)) co_return std::move(*refused);
  // Has to happen before the job is made, because the job works on a copy of `*b` and would miss
  // later changes.
  tune(*b, body);
  const bool folder_asked = flag_of(body, "folder");
  std::string path = trim_unicode(text_of(body, "localPath"));
  if (!path.empty()) {
    // A path sent by the page must already be among the picked ones. A path from the dialog below
    // skips this test, as the user has just chosen it.
    if (Status picked = require_picked_paths(*st.picked_paths, {path}); !picked)
      co_return storage_error_reply(std::string(tx::kUploadNotPicked) + picked.error().text);
  } else {
    // The hold ends with this branch, so the dialog flag is free again before the upload starts,
    // and also after a cancelled or failed dialog.
    auto hold = take_flag(st.storage->dialog_open);
    if (!hold) co_return storage_error_reply(std::string(tx::kUploadDialogOpen));
    // A placeholder failure that either the picker's result or the caught exception replaces; it
    // is declared outside the `try` so that the checks below handle both the same way.
    Result<std::vector<core::PickedEntry>> chosen = fail("");
    try {
      // The picker blocks its thread until the user answers, so it runs on the blocking pool and
      // leaves the event loop free for other requests.
      chosen = co_await rt::run_blocking([&] { return core::run_native_picker(folder_asked); });
    } catch (const std::exception& e) {
      chosen = fail(e.what());
    }
    if (!chosen) co_return storage_error_reply(std::string(tx::kFilePicker) + chosen.error().text);
    if (chosen->empty()) co_return ok_reply({{"cancelled", true}});
    path = chosen->front().path;
  }
  std::error_code ec;
  // The `error_code` form does not throw: a path that cannot be examined counts as no folder.
  const bool is_dir = fs::is_directory(path, ec);
  const std::string sub = text_of(body, "sub");
  auto state = st.storage;
  // Either sign makes it a folder upload: the request's flag or what the disk shows. "/a/b" sent
  // without the flag still goes the folder way when it is a directory.
  if (!folder_asked && !is_dir) {
    std::string name = last_component(path);
    if (name.empty()) name = tx::kUploadFileName;
    // A single file needs its full key here, made of the profile's prefix, the current folder and
    // the file name. The folder job below is given `sub` alone, without the profile's prefix.
    std::string key = s3::join_prefix(b->prefix, sub, name);
    co_return co_await start_transfer(st, *b, std::string(tx::kUploading) + name, true,
                                      [&](const std::string& id, std::shared_ptr<StorageProgress> p) {
                                        return upload_file_job(*b, path, key, name, id, p, state);
                                      });
  }
  std::string name = last_component(path);
  if (name.empty()) name = tx::kFolderName;
  co_return co_await start_transfer(st, *b, std::string(tx::kUploading) + name + "/", true,
                                    [&](const std::string& id, std::shared_ptr<StorageProgress> p) {
                                      return upload_folder_job(*b, path, sub, name, id, p, state);
                                    });
}

Reply s3_download(DaemonState st, Request& req) {
  json body;
  std::optional<s3::StorageBackend> b;
  if (auto refused = co_await prepare(st, req, Record::Download, body, b)) co_return std::move(*refused);
  tune(*b, body);
  std::string folder = trim_unicode(text_of(body, "destDir"));
  if (folder.empty()) folder = st.download_dir;
  // The default folder is tested like one the page names. When `download_dir` is "", the text is
  // not absolute and `require_picked_folder` refuses it.
  if (Status picked = require_picked_folder(*st.picked_folders, folder); !picked)
    co_return storage_error_reply(std::string(tx::kSaveNotPicked) + picked.error().text);
  // The rows name what is saved: the request's name cut to the file name
  // the target takes ("../../x.txt" is saved, and shown, as x.txt).
  const std::string name = s3::base_name(text_of(body, "name"));
  const std::string target = (fs::path(folder) / name).string();
  auto state = st.storage;
  const bool recursive = flag_of(body, "recursive");
  // Its Retry runs the same download again, from what the failure kept.
  auto row = begin_storage_transfer(*state, std::string(tx::kDownloading) + name + (recursive ? "/" : ""), false,
                                    waited_for(*b));
  // Set before `run` is built, since the closures copy `*b` and each retry copies it again from
  // there; all runs then count into the same row.
  b->in_flight = row.in_flight;
  // One object for the first run and its retries, held by the closure and handed to the row as
  // well.
  auto resume = std::make_shared<s3::DownloadResume>();
  StorageRerun run;
  if (recursive)
    run = [b = *b, sub = text_of(body, "sub"), target, name, state, resume](std::string id,
                                                                            std::shared_ptr<StorageProgress> p) {
      return download_folder_job(b, sub, target, name, std::move(id), std::move(p), state, resume);
    };
  else
    run = [b = *b, key = text_of(body, "key"), target, name, state, resume](std::string id,
                                                                            std::shared_ptr<StorageProgress> p) {
      return download_object_job(b, key, target, name, std::move(id), std::move(p), state, resume);
    };
  // Registered before the job is spawned, so that a download failing at once already has its rerun
  // in the row. This order is why the steps of `start_transfer` are written out here. `run` is not
  // moved, as the next statement calls it.
  set_storage_rerun(*state, row.id, run, resume);
  auto task = DetachedJob::spawn(co_await boost::asio::this_coro::executor, run(row.id, row.progress));
  update_storage_transfer(*state, row.id, std::move(task));
  co_return ok_reply({{"id", row.id}});
}

Reply s3_progress(DaemonState st, Request&) {
  // Both tables are computed against one instant, so their figures belong together; the steady
  // clock keeps them unaffected by changes to the system time.
  const auto now = std::chrono::steady_clock::now();
  json transfers = transfers_json(*st.storage, now);
  json nics = per_nic_json(*st.storage, now);
  co_return Response::json(200, {{"perNic", nics}, {"transfers", transfers}});
}

Reply s3_cancel(DaemonState st, Request& req) {
  json body;
  // Does not go through `prepare`: cancelling needs no connected integration, as a running job
  // carries its own backend.
  if (auto refused = read_storage_body(req, Record::Cancel, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  if (!cancel_storage_transfer(*st.storage, trim_unicode(text_of(body, "id"))))
    co_return storage_error_reply(std::string(tx::kNoSuchTransfer));
  co_return ok_reply();
}

Reply s3_retry(DaemonState st, Request& req) {
  json body;
  // Reads the same record as a cancel, because both requests carry just an `id`.
  if (auto refused = read_storage_body(req, Record::Cancel, body)) co_return std::move(*refused);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string id = trim_unicode(text_of(body, "id"));
  auto again = reopen_storage_transfer(*st.storage, id);
  if (!again) co_return storage_error_reply(std::string(tx::kNoSuchTransfer));
  // The rerun uses the backend copied when the download was first asked for, not the one connected
  // now. `id` is passed as a copy because the row, which keeps its id, is updated with it below.
  auto task = DetachedJob::spawn(co_await boost::asio::this_coro::executor, again->rerun(id, again->progress));
  update_storage_transfer(*st.storage, id, std::move(task));
  co_return ok_reply({{"id", id}});
}

Reply s3_cancel_all(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  co_return ok_reply({{"cancelled", cancel_all_storage_transfers(*st.storage)}});
}

// ---------------------------------------------------------------- speed probe and autotune

Reply s3_speedtest(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto b = connected_backend(*st.storage);
  if (!b) co_return storage_error_reply(std::string(tx::kNotConnected));
  // The speed probe and the autotune share this flag, so either one refuses the other: running
  // together they would split the bandwidth and both measure too little. The hold lasts until the
  // handler ends, error replies included.
  auto hold = take_flag(st.storage->probe_running);
  if (!hold) co_return storage_error_reply(std::string(tx::kProbeRunning));
  // Runs inside the request instead of as a job: there is no row, and the reply waits for the
  // measurement.
  auto r = co_await s3::speed_round_trip(*b, st.storage->speedtest_bytes);
  if (!r) co_return storage_error_reply(r.error(), *b);
  co_return ok_reply({{"bytes", r->bytes}, {"downBps", r->down_bps}, {"upBps", r->up_bps}});
}

Reply s3_autotune(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto b = connected_backend(*st.storage);
  if (!b) co_return storage_error_reply(std::string(tx::kNotConnected));
  auto hold = take_flag(st.storage->probe_running);
  if (!hold) co_return storage_error_reply(std::string(tx::kProbeRunning));
  s3::SpeedProbeSettings probe;
  probe.drive_level_limit = st.storage->autotune_drive_level_limit;
  // The data size and the drive limit come from the storage state, not from the request, so the
  // page cannot choose them.
  auto r = co_await s3::speed_probe(st.storage->autotune_bytes, *b, probe);
  if (!r) co_return storage_error_reply(r.error(), *b);
  json samples = json::array();
  for (const auto& s : r->samples) samples.push_back({{"bps", s.bps}, {"parallel", s.parallel}});
  co_return ok_reply({{"recommended", r->recommended}, {"samples", samples}});
}

}  // namespace zorva::webd
