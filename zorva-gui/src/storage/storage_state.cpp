/*
 * Runs the Storages page as functions over one StoragePage. execute_action turns a click into
 * state changes and tasks on the engine; the tasks answer through p.results, which drain_results
 * empties into apply_result and from there into the apply_step for the answer's type. Answers tied
 * to a connection or an open form are compared with conn_generation, the ids and form_generation
 * first, so late ones are dropped. Work on the connected storage starts from a copy made by
 * connection_snapshot. Tasks are spawned only when p.engine is set. The last part holds text, form
 * and list helpers that work on their arguments.
 */
#include "storage/storage_state.hpp"

#include "format/filters.hpp"
#include "format/format.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"
#include "storage/storage_tasks.hpp"


#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>

namespace zorva::gui {

namespace fs = std::filesystem;
using Kind = StorageActionKind;

namespace {

// A text of nothing but whitespace gives "", which callers test with empty().
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Applied to the prefix a user typed: "/a/b/" becomes "a/b". Inner slashes stay.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Leaves a leading slash alone, so it suits local paths too: "/data/x/" gives "/data/x", while "/"
// alone gives "".
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// An error replaces the notice and also withdraws what hung on an earlier error: connect_failed
// and the download offered for retry. A caller that wants either of them must set it after this
// call, as the Connected and TransferDone steps do.
void set_error(StoragePage& p, LocalText text) {
  p.error = std::move(text);
  p.notice.reset();
  p.connect_failed = false;
  p.failed_download.reset();
}

// Leaves p.error as it is, so a notice and an error can stand together. A caller that wants the
// error gone resets it itself.
void show_notice(StoragePage& p, LocalText text, NoticeTone tone) {
  p.notice = std::move(text);
  p.notice_tone = tone;
}

namespace {

// For tasks that are tied to the page only by the answer they send. The handle is given up, so
// nothing here can cancel them; a late answer is sorted out by result_is_current instead.
// Transfers are spawned separately because their rows keep the handle for cancelling.
void spawn_detached(StoragePage& p, rt::Awaitable<void> task) {
  if (p.engine) rt::spawn(p.engine->runtime.executor(), std::move(task)).detach();
}

std::string integration_name_of(const StoragePage& p, const std::string& id) {
  for (const auto& i : p.integrations)
    if (i.id == id) return i.name;
  return "S3";
}

// Sets the page's parallelism and interfaces on its own copy of the connection, then builds the
// row that shows the transfer and holds its task. The destination must be settled before the call:
// the name is free, or the user chose to replace or to rename.
void start_upload(StoragePage& p, UploadRequest req) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  snap->conn.parallelism = std::max<std::uint64_t>(1, p.parallel);
  snap->conn.local_addrs = selected_storage_ifaces(p);
  auto progress = std::make_shared<TransferProgress>();
  StorageTransfer row;
  row.label = LocalText::of(req.is_folder ? "s3.uploading_folder" : "s3.uploading", {{"name", req.name}});
  row.integration_name = integration_name_of(p, snap->id);
  // The row brings the in-flight counter and the connection brings the link statistics. Both have
  // to be exchanged before the snapshot is moved into the task, so that row and task look at the
  // same objects.
  snap->conn.in_flight = row.in_flight;
  row.link_stats = snap->conn.multipath_stats;
  row.progress = progress;
  // TransferDone and a cancel find the row by this id. As the sequence only rises, a late answer
  // cannot match a newer row.
  row.id = p.transfer_seq++;
  row.is_upload = true;
  p.notice.reset();
  if (p.engine)
    row.task = rt::spawn(p.engine->runtime.executor(),
                         upload_task(p.engine->env, std::move(*snap), p.prefix, std::move(req), progress, row.id));
  row.started = std::chrono::steady_clock::now();
  // A task that ends at once still finds its row: its answer waits in p.results until
  // drain_results runs, and that is after this push.
  p.transfers.push_back(std::move(row));
}

// Mirrors start_upload. Nothing here looks at the target path; the request already says whether it
// may be replaced or has been given another name.
void start_download(StoragePage& p, DownloadRequest req) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  snap->conn.parallelism = std::max<std::uint64_t>(1, p.parallel);
  snap->conn.local_addrs = selected_storage_ifaces(p);
  auto progress = std::make_shared<TransferProgress>();
  // A retry starts from what its partial holds.
  if (!req.resume) req.resume = std::make_shared<s3::DownloadResume>();
  // A retried request comes back from TransferDone with its resume record, so its progress opens
  // at the bytes already held instead of at zero.
  progress->set(req.resume ? req.resume->held() : 0, req.entry.size);
  StorageTransfer row;
  row.label = LocalText::of(req.entry.is_dir ? "s3.downloading_folder" : "s3.downloading",
                            {{"name", req.entry.name}});
  row.integration_name = integration_name_of(p, snap->id);
  snap->conn.in_flight = row.in_flight;
  row.link_stats = snap->conn.multipath_stats;
  row.progress = progress;
  row.id = p.transfer_seq++;
  row.is_upload = false;
  p.notice.reset();
  if (p.engine)
    row.task = rt::spawn(p.engine->runtime.executor(),
                         storage_download_task(p.engine->env, std::move(*snap), std::move(req), progress, row.id));
  row.started = std::chrono::steady_clock::now();
  p.transfers.push_back(std::move(row));
}

// Asks the storage whether the name is taken before anything is sent. The DestinationChecked step
// then uploads, holds the request for the user's decision or reports the failure, and
// checking_destination keeps the queue waiting until it runs.
void start_upload_check(StoragePage& p, std::string path, bool is_folder) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  UploadRequest req;
  // With its slash, "/data/photos/" would have an empty filename(); stripped, it gives "photos". A
  // path such as "/" still leaves nothing, and the fixed names below step in.
  req.name = fs::path(strip_trailing_slashes(path)).filename().string();
  if (req.name.empty()) req.name = is_folder ? "folder" : "upload.bin";
  req.local_path = std::move(path);
  req.is_folder = is_folder;
  p.checking_destination = true;
  p.error.reset();
  show_notice(p, LocalText::of("s3.checking_destination"), NoticeTone::Neutral);
  if (p.engine) spawn_detached(p, upload_check_task(p.engine->env, std::move(*snap), p.prefix, std::move(req)));
}

}  // namespace

// Starts one check at a time and waits while a question about a taken name is open; uploads
// already running do not hold it back. Whatever ends a check or answers the question has to call
// this again, or the rest of the queue stands still.
void advance_upload_queue(StoragePage& p) {
  if (p.checking_destination || p.pending_upload || p.upload_queue.empty()) return;
  if (!connection_snapshot(p)) {
    // Disconnected meanwhile: the rest cannot be checked.
    p.upload_queue.clear();
    return;
  }
  // The pair is moved into a local object first, because pop_front destroys the element it came
  // from.
  auto [path, folder] = std::move(p.upload_queue.front());
  p.upload_queue.pop_front();
  start_upload_check(p, std::move(path), folder);
}

namespace {

// The dialog on the blocking pool; its answer goes to the page's channel.
rt::Awaitable<void> storage_pick_task(std::function<Result<std::vector<std::string>>(bool)> pick,
                                      Picked::Purpose purpose, std::uint64_t generation, Env env) {
  // UploadFolder and SaveTo both ask for a folder; only UploadFiles asks for files.
  const bool folder = purpose != Picked::Purpose::UploadFiles;
  auto run = [pick, folder] { return pick(folder); };
  auto r = co_await rt::run_blocking(std::move(run));
  Picked out;
  out.purpose = purpose;
  out.generation = generation;
  if (r) out.paths = std::move(*r);
  else out.error = r.error().text;
  send_result(env, std::move(out));
}

}  // namespace

// picking allows one dialog at a time and is cleared by the Picked step. The engine is tested
// before the flag is set, since without a task no answer would come to clear it.
void start_storage_pick(StoragePage& p, Picked::Purpose purpose) {
  if (p.picking || !p.pick_paths || !p.engine) return;
  p.picking = true;
  spawn_detached(p, storage_pick_task(p.pick_paths, purpose, p.conn_generation, p.engine->env));
}

namespace {

void start_delete_object(StoragePage& p, std::size_t index) {
  auto snap = connection_snapshot(p);
  if (!snap || index >= p.entries.size()) return;
  const StorageEntry entry = p.entries[index];
  const std::string folder_key = join_key_prefix(p.prefix, entry.name);
  // Stays set until ObjectOpDone arrives or the connection is ended or replaced; browser_busy
  // reads it meanwhile.
  p.object_op_running = true;
  p.error.reset();
  if (p.engine) spawn_detached(p, delete_object_task(p.engine->env, std::move(*snap), entry, folder_key));
}

// Both keys are whole object keys, not names within the open folder. replace is true only when the
// user has answered the question about a taken name.
void run_rename_object(StoragePage& p, std::string old_key, std::string new_key, std::string name, bool replace) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  p.object_op_running = true;
  p.error.reset();
  if (p.engine)
    spawn_detached(p, rename_object_task(p.engine->env, std::move(*snap), std::move(old_key), std::move(new_key),
                                         std::move(name), replace));
}

// A name that another file of the folder has is asked about first (the
// rename would replace it); the storage refuses a taken name it finds
// itself when the listing did not show it.
void start_rename_object(StoragePage& p, std::size_t index, std::string_view text) {
  if (!connection_snapshot(p) || index >= p.entries.size()) return;
  const StorageEntry& entry = p.entries[index];
  if (entry.is_dir) return;
  std::string name = trim(text);
  if (name.empty()) return;
  const auto slash = entry.key.rfind('/');
  // The parent is taken from the entry's own key and not from p.prefix: "a/b/old.txt" renamed to
  // "new.txt" gives "a/b/new.txt". A key without a slash becomes the bare name.
  std::string new_key = slash == std::string::npos ? name : entry.key.substr(0, slash) + "/" + name;
  // Keeping the same name is not a conflict with oneself, and a folder of that name does not
  // count, as only files are compared.
  const bool taken = name != entry.name && std::any_of(p.entries.begin(), p.entries.end(), [&](const StorageEntry& e) {
                       return !e.is_dir && e.name == name;
                     });
  if (taken) {
    // The rename is held complete, with both keys, so ReplaceOnRename can run it later without
    // looking at the entries again.
    p.pending_rename = StoragePage::HeldRename{entry.key, std::move(new_key), std::move(name)};
    return;
  }
  run_rename_object(p, entry.key, std::move(new_key), std::move(name), false);
}

void start_create_folder(StoragePage& p, std::string_view text) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  std::string name = trim(text);
  if (name.empty()) return;
  std::string sub = join_key_prefix(p.prefix, name);
  p.object_op_running = true;
  p.error.reset();
  if (p.engine) spawn_detached(p, create_folder_task(p.engine->env, std::move(*snap), std::move(sub), std::move(name)));
}

// Judges by the error's text. A match lets callers note missing_bucket_id, from which
// start_create_bucket works.
bool is_missing(const std::string& text) { return s3::is_missing_bucket(text); }

// Validation and preparation come first and leave their message in the form with nothing stored.
// Secret and profile are then written inside edit_s3_profiles, and the form closes only after that
// succeeded, so a failure keeps what the user typed.
void save_integration(StoragePage& p) {
  if (!p.form) return;
  IntegrationForm& f = *p.form;
  if (auto bad = validate_integration(f)) {
    f.message = *bad;
    return;
  }
  s3::Profile profile = form_to_profile(f);
  if (Status ready = s3::prepare_profile_for_save(profile); !ready) {
    f.message = ready.error().text;
    return;
  }
  const std::string secret = f.secret;
  // When editing, an untouched or emptied secret field writes nothing, which leaves the stored
  // secret as it is.
  const bool store_secret = !secret.empty() && f.secret_edited;
  const bool editing = f.edit_id.has_value();
  Status st = s3::edit_s3_profiles([&](std::vector<s3::Profile>& list) -> Status {
    if (editing) {
      auto it = std::find_if(list.begin(), list.end(), [&](const s3::Profile& x) { return x.id == profile.id; });
      // The list passed in is the one being saved. A profile that has gone from it since the
      // editor opened makes the edit fail instead of being added again.
      if (it == list.end()) return fail("no profile with id " + profile.id);
      // The secret goes first: if storing it fails, the callback returns before the profile in the
      // list is touched.
      if (store_secret)
        if (Status s = s3::store_s3_secret(profile.id, secret); !s) return s;
      *it = profile;
      return {};
    }
    // A new integration stores its secret whatever the field holds, also for a mounted folder,
    // which validation accepts without one. It happens before push_back, so a failure here adds no
    // profile.
    if (Status s = s3::store_s3_secret(profile.id, secret); !s) return s;
    list.push_back(profile);
    return {};
  });
  if (!st) {
    f.message = st.error().text;
    return;
  }
  // f refers into p.form and must not be used after this line; profile is a copy of its own.
  // Answers for the closed form are dropped because result_is_current wants an open one.
  p.form.reset();
  p.discard_open = false;
  // A connection made with the old settings ends (before the notice: a
  // disconnect takes the notice line).
  if (p.connected_id == profile.id) disconnect_storage(p);
  show_notice(p, LocalText::of("s3.integration_saved"));
  // The list is read back rather than patched, so the page shows what was stored. If the reading
  // fails, set_error takes the notice away again although the save held.
  auto loaded = s3::load_s3_profiles();
  if (!loaded) {
    set_error(p, loaded.error().text);
    return;
  }
  p.integrations = std::move(*loaded);
  p.selected_id = profile.id;
}

// Settles where a download goes before it starts. An empty or unusable destination ends in an
// error, an occupied target in a question, and a free one leads straight to start_download.
void start_download_of(StoragePage& p, std::size_t index) {
  if (index >= p.entries.size()) return;
  const StorageEntry entry = p.entries[index];
  const std::string dir = trim(p.download_dir);
  if (dir.empty()) {
    set_error(p, t_or("s3.err_download_destination", "Choose a download folder before starting the download."));
    return;
  }
  std::error_code ec;
  // A folder that does not exist yet passes; refused is a path that exists and is something other
  // than a folder.
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
    set_error(p, t_or("s3.err_download_destination_not_folder", "The download destination must be a folder."));
    return;
  }
  DownloadRequest req;
  req.entry = entry;
  req.target = (fs::path(dir) / s3::base_name(entry.name)).string();
  if (entry.is_dir) req.folder_key = join_key_prefix(p.prefix, entry.name);
  // symlink_status does not follow links, so a link whose target is gone still counts as something
  // standing there and raises the question.
  if (fs::symlink_status(req.target, ec).type() != fs::file_type::not_found && !ec) {
    // The file the question is about: Replace writes over it alone.
    if (!entry.is_dir) req.stood = core::standing_file(core::DownloadTarget(req.target));
    // The request waits here complete. ReplaceLocal and KeepBothLocal take it up, and
    // CancelDownload drops it.
    p.pending_download = std::move(req);
    return;
  }
  start_download(p, std::move(req));
}

}  // namespace

// ---------------------------------------------------------------- construction

StoragePage make_storage_page(std::string download_dir, std::vector<std::string> ifaces) {
  StoragePage p;
  // Secrets that an earlier removal left behind are deleted first; one that
  // still stays is said on the page.
  if (auto left = s3::retry_s3_secret_removals(); left && !left->empty()) p.error = s3::left_secrets_text(*left);
  auto loaded = s3::load_s3_profiles();
  if (loaded) {
    p.integrations = std::move(*loaded);
  } else {
    // Kept apart from p.error, so dismissing an error does not hide that the list could not be
    // read. A later successful reload clears it.
    p.load_error = loaded.error().text;
  }
  if (!p.integrations.empty()) p.selected_id = p.integrations.front().id;
  p.download_dir = std::move(download_dir);
  p.ifaces = std::move(ifaces);
  return p;
}

// Builds a new page for the new account and carries over what does not depend on the account: the
// engine, the file picker, the interfaces, the parallelism and the transfer counter. Connection,
// entries, form and open questions start anew.
void reset_storage_account(StoragePage& p, std::string download_dir) {
  // The tasks of the previous account answer into a channel nobody reads.
  p.results->close();
  StoragePage fresh = make_storage_page(std::move(download_dir), std::move(p.ifaces));
  fresh.engine = p.engine;
  if (fresh.engine && fresh.engine->env) {
    // The environment is copied instead of changed in place, because tasks already running may
    // still hold the old one. The new tx makes later tasks answer into the fresh page's channel.
    auto env = std::make_shared<TaskEnv>(*fresh.engine->env);
    env->tx = fresh.results;
    fresh.engine->env = std::move(env);
  }
  fresh.pick_paths = std::move(p.pick_paths);
  fresh.parallel = p.parallel;
  fresh.multiconnect = p.multiconnect;
  fresh.selected_ifaces = std::move(p.selected_ifaces);
  // Counting on keeps ids from the old account distinct from those of new rows.
  fresh.transfer_seq = p.transfer_seq;
  // The old transfer rows go here, and with them their tasks.
  p = std::move(fresh);
}

// If the reading fails, the old list, selection and connection stay in use beside load_error.
// After a good read, a selection that is no longer listed moves to the first integration or to
// none, and a connection made or being made to a missing one is ended.
void reload_storage_integrations(StoragePage& p) {
  auto loaded = s3::load_s3_profiles();
  if (!loaded) {
    p.load_error = loaded.error().text;
    return;
  }
  p.load_error.reset();
  p.integrations = std::move(*loaded);
  if (!integration_index(p, p.selected_id))
    p.selected_id = p.integrations.empty() ? std::nullopt : std::optional<std::string>(p.integrations.front().id);
  if ((p.connected_id && !integration_index(p, p.connected_id)) ||
      (p.connecting_id && !integration_index(p, p.connecting_id)))
    disconnect_storage(p);
}

// ---------------------------------------------------------------- derived state

bool browser_busy(const StoragePage& p) {
  // Running transfers, the creation of a bucket and an open file dialog are not counted here; the
  // tests below add the first two where they matter.
  return p.connecting || p.listing || p.speedtest_running || p.autotune_running || p.object_op_running ||
         p.checking_destination;
}
bool any_busy(const StoragePage& p) { return browser_busy(p) || p.creating_bucket; }
// Differs from can_change_items by one condition: it also waits for a bucket being created. Both
// refuse while a transfer row is listed.
bool can_edit(const StoragePage& p) { return !any_busy(p) && p.transfers.empty(); }
bool can_change_items(const StoragePage& p) { return !browser_busy(p) && p.transfers.empty(); }
// Covers the questions that wait for an answer. The rename field and the new-folder field are not
// among them.
bool dialog_open(const StoragePage& p) {
  return p.remove_id || p.delete_index || p.discard_open || p.pending_upload || p.pending_download ||
         p.pending_rename;
}

// The page keeps ids and turns them into an index at the moment of use, since an index is good
// only until the list changes. An absent id and an unknown one both give nothing.
std::optional<std::size_t> integration_index(const StoragePage& p, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (std::size_t i = 0; i < p.integrations.size(); ++i)
    if (p.integrations[i].id == *id) return i;
  return std::nullopt;
}

// The gate for work on the connected storage: it gives nothing while a connect is under way or
// when the selected integration is not the connected one. As the caller gets a copy, it can set
// parallelism and interfaces for one task without changing p.connection, and the task can outlast
// a disconnect. The id and generation travel along so that the answer can be matched later.
std::optional<ConnectionSnapshot> connection_snapshot(const StoragePage& p) {
  if (!p.connected_id || p.connecting || p.selected_id != p.connected_id || p.connecting_id || !p.connection)
    return std::nullopt;
  return ConnectionSnapshot{*p.connection, *p.connected_id, p.conn_generation};
}

void sample_storage_stalls(StoragePage& p, std::chrono::steady_clock::time_point now) {
  for (StorageTransfer& t : p.transfers) {
    const auto [done, total] = t.progress->get();
    // Parts and ranges may be large: what their requests carry meanwhile
    // shows, and counts as moving.
    agent::RowMeter::Counts c;
    c.done = done;
    c.in_flight = t.in_flight->in_flight();
    c.total = total;
    // False only once a known total is reached: 10 of 10 wants nothing more, 4 of 10 does, and a
    // total of 0 keeps it true whatever has been moved.
    c.wanting = !(total > 0 && done >= total);
    t.view = t.meter.sample(now, c);
  }
}

// Returns an empty list both when Multiconnect is off and when no text can be read as an IP
// address. Unreadable ones, an interface name such as "eth0" for instance, are left out without a
// message.
std::vector<std::string> selected_storage_ifaces(const StoragePage& p) {
  std::vector<std::string> out;
  if (!p.multiconnect) return out;
  for (const auto& a : p.selected_ifaces) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(a, ec);
    if (!ec) out.push_back(a);
  }
  return out;
}

// ---------------------------------------------------------------- transitions

void disconnect_storage(StoragePage& p) {
  // The new generation cuts off the tasks still running for the old connection. Their answers will
  // be dropped, so the busy flags those answers would have cleared have to be cleared here.
  // Transfer rows stay, because TransferDone is accepted whatever the generation.
  ++p.conn_generation;
  p.connection.reset();
  p.connected_id.reset();
  p.connecting_id.reset();
  p.list_collapsed = false;
  p.connecting = p.listing = p.speedtest_running = p.autotune_running = p.object_op_running =
      p.checking_destination = false;
  p.pending_upload.reset();
  p.pending_download.reset();
  p.pending_rename.reset();
  p.upload_queue.clear();
  p.entries.clear();
  p.prefix.clear();
  // The notice spoke of the connection ("Connected.", a check under way):
  // it no longer holds. The error line stays, as what went wrong.
  p.notice.reset();
}

void connect_integration(StoragePage& p, std::size_t index) {
  if (index >= p.integrations.size()) return;
  // Works from any state, also over a standing connection: the new number voids earlier answers,
  // and the folder, its entries and the open questions of the old connection are cleared before
  // the task starts.
  ++p.conn_generation;
  const s3::Profile profile = p.integrations[index];
  // The Connected answer is accepted only while this integration is still the selected one.
  p.selected_id = profile.id;
  p.connecting_id = profile.id;
  p.connecting = true;
  p.connection.reset();
  p.connected_id.reset();
  p.pending_upload.reset();
  p.pending_download.reset();
  p.pending_rename.reset();
  p.upload_queue.clear();
  p.entries.clear();
  p.prefix.clear();
  p.error.reset();
  p.connect_failed = false;
  p.notice.reset();
  p.missing_bucket_id.reset();
  p.listing = p.speedtest_running = p.autotune_running = p.object_op_running = p.checking_destination = false;
  if (p.engine) spawn_detached(p, storage_connect_task(p.engine->env, profile, p.conn_generation));
}

// The old entries stay in place until the Listed step replaces them. The prefix goes along with
// the request, so an answer for a folder left in the meantime is recognised and dropped.
void start_listing(StoragePage& p) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  p.listing = true;
  p.listing_failed = false;
  if (p.engine) spawn_detached(p, storage_listing_task(p.engine->env, std::move(*snap), p.prefix));
}

void remove_integration(StoragePage& p, std::size_t index) {
  if (index >= p.integrations.size()) return;
  // A copy, because the erase below removes the element while its id and name are still needed.
  const s3::Profile profile = p.integrations[index];
  if (p.connected_id == profile.id || p.connecting_id == profile.id) disconnect_storage(p);
  // There are three outcomes: an error, after which the page's list stays as it is; an empty list,
  // meaning nothing is left behind; or the secrets that are still stored although the profile is
  // gone.
  auto left = s3::remove_s3_profile(profile.id);
  if (!left) {
    set_error(p, left.error().text);
    return;
  }
  p.integrations.erase(std::remove_if(p.integrations.begin(), p.integrations.end(),
                                      [&](const s3::Profile& x) { return x.id == profile.id; }),
                       p.integrations.end());
  if (p.selected_id == profile.id) {
    p.selected_id.reset();
    if (!p.integrations.empty()) p.selected_id = p.integrations.front().id;
  }
  show_notice(p, LocalText::of("s3.removed", {{"name", profile.name}}));
  // The integration is gone; a secret that stays stored is said, beside the
  // notice, until the next removal or start deletes it.
  if (!left->empty()) p.error = s3::left_secrets_text(*left);
}

// Compares what an answer was started for with the page as it is now. Connected is matched with
// the selected id, since connected_id is set only by its own step. Other answers about the
// connection need its generation and id, a listing also the same prefix, and those for the editor
// the same form.
bool result_is_current(const StoragePage& p, const StorageResult& result) {
  const auto connection = [&](std::uint64_t gen, const std::string& id) {
    // connected_id is optional, and an absent one equals no id, so after a disconnect nothing
    // passes.
    return gen == p.conn_generation && p.connected_id == id;
  };
  // Requiring an open form here is what allows the steps for tests and sign-ins to use p.form
  // without a check of their own.
  const auto editor = [&](std::uint64_t form_gen) { return p.form && form_gen == p.form_generation; };
  return std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Connected>)
          return r.generation == p.conn_generation && p.selected_id == r.id;
        else if constexpr (std::is_same_v<R, Listed>)
          return connection(r.generation, r.id) && r.prefix == p.prefix;
        else if constexpr (std::is_same_v<R, DestinationChecked> || std::is_same_v<R, SpeedTested> ||
                           std::is_same_v<R, ObjectOpDone> || std::is_same_v<R, AutoTuned>)
          return connection(r.generation, r.id);
        else if constexpr (std::is_same_v<R, Tested> || std::is_same_v<R, DriveSignedIn> ||
                           std::is_same_v<R, DriveAsking>)
          return editor(r.form_generation);
        else
          return true;  // transfers, bucket creation and the dialogs carry no key
      },
      result);
}

namespace {

// The reducer's step for each result; stale ones never reach them.

void apply_step(StoragePage& p, Connected& r) {
  p.connecting = false;
  p.connecting_id.reset();
  if (!r.conn) {
    // Remembering the id makes CreateBucket possible, which works without a connection.
    if (is_missing(r.conn.error())) p.missing_bucket_id = r.id;
    set_error(p, r.conn.error());
    p.connect_failed = true;
    p.connected_id.reset();
    p.connection.reset();
    return;
  }
  p.connection = std::move(*r.conn);
  // start_listing below takes a snapshot, so connection and connected_id must both be set, and the
  // connecting marks cleared, before it is called.
  p.connected_id = r.id;
  p.prefix.clear();
  p.error.reset();
  show_notice(p, LocalText::of("s3.connected"));
  p.list_collapsed = true;
  start_listing(p);
}

void apply_step(StoragePage& p, Listed& r) {
  p.listing = false;
  if (!r.entries) {
    if (is_missing(r.entries.error().shown())) p.missing_bucket_id = p.connected_id;
    set_error(p, r.entries.error());
    // The entries of the last good listing are left in place on a failure, and this flag marks it.
    // The next start_listing or DismissError clears it.
    p.listing_failed = true;
    return;
  }
  p.entries = std::move(*r.entries);
  p.error.reset();
}

void apply_step(StoragePage& p, Tested& r) {
  // test_state becomes 0 after a failure and 1 after a success. It is put to 2 when a test starts
  // or when the provider or the Google account changes, as the earlier verdict no longer applies
  // then.
  p.form->testing = false;
  if (r.error) {
    p.form->test_state = 0;
    p.form->message = *r.error;
  } else {
    p.form->test_state = 1;
    p.form->message.reset();
  }
}

void apply_step(StoragePage& p, DestinationChecked& r) {
  p.checking_destination = false;
  p.notice.reset();
  if (!r.exists) {
    set_error(p, r.exists.error());
  } else if (*r.exists) {
    p.pending_upload = std::move(r.request);
  } else {
    start_upload(p, std::move(r.request));
  }
  // This comes last because it looks at what was set above: a taken name has filled pending_upload
  // and holds the queue, while a free one lets the next path be checked at once, beside the upload
  // just started.
  advance_upload_queue(p);
}

void apply_step(StoragePage& p, Picked& r) {
  p.picking = false;
  if (r.error) {
    // Assigned directly and not through set_error, so that the notice and a download offered for
    // retry survive a failed dialog.
    p.error = *r.error;
    return;
  }
  // Handled before the generation is compared, as the download folder does not belong to a
  // connection. No paths means nothing was chosen, and the old folder stays.
  if (r.purpose == Picked::Purpose::SaveTo) {
    if (!r.paths.empty()) {
      p.download_dir = r.paths.front();
      p.download_dir_set = true;
    }
    return;
  }
  // The connection the dialog was opened for was closed or replaced while
  // it stood open: its files have no destination any more.
  if (r.generation != p.conn_generation) return;
  const bool folder = r.purpose == Picked::Purpose::UploadFolder;
  for (auto& path : r.paths) p.upload_queue.emplace_back(std::move(path), folder);
  advance_upload_queue(p);
}

void apply_step(StoragePage& p, TransferDone& r) {
  // Finds nothing when the row was cancelled before its answer came.
  p.transfers.erase(std::remove_if(p.transfers.begin(), p.transfers.end(),
                                   [&](const StorageTransfer& t) { return t.id == r.transfer_id; }),
                    p.transfers.end());
  if (r.failed) {
    // Transfers outlast their connection, so the step compares the ids itself. The error is shown
    // in any case, but the missing bucket and the retry are noted only when the integration is
    // still the connected one.
    if (p.connected_id == r.id && is_missing(r.text.shown())) p.missing_bucket_id = p.connected_id;
    set_error(p, r.text);
    if (r.again && p.connected_id == r.id) p.failed_download = StoragePage::FailedDownload{r.id, std::move(*r.again)};
  } else {
    show_notice(p, r.text);
    // Reloads whichever folder is open now, which need not be the one the transfer was started in.
    if (p.connected_id == r.id) start_listing(p);
  }
}

void apply_step(StoragePage& p, SpeedTested& r) {
  p.speedtest_running = false;
  if (!r.result) {
    set_error(p, r.result.error());
    return;
  }
  p.speedtest_result = *r.result;
  p.error.reset();
}

void apply_step(StoragePage& p, BucketCreated& r) {
  p.creating_bucket = false;
  if (r.error) {
    set_error(p, *r.error);
    return;
  }
  p.missing_bucket_id.reset();
  p.error.reset();
  show_notice(p, LocalText::of("s3.bucket_created"));
  // This answer carries no generation, so the step checks for itself that the integration is still
  // selected and still listed before it connects.
  if (p.selected_id == r.id)
    if (auto i = integration_index(p, r.id)) connect_integration(p, *i);
}

void apply_step(StoragePage& p, ObjectOpDone& r) {
  // Deleting, renaming and creating a folder share this flag. After a success the folder is listed
  // again instead of p.entries being edited.
  p.object_op_running = false;
  if (r.failed) {
    set_error(p, r.text);
    return;
  }
  show_notice(p, r.text);
  p.error.reset();
  start_listing(p);
}

void apply_step(StoragePage& p, AutoTuned& r) {
  p.autotune_running = false;
  if (!r.result) {
    set_error(p, r.result.error());
    return;
  }
  const auto& [chosen, curve] = *r.result;
  // Kept within 1 to 32: a chosen 0 is stored as 1, and 40 as 32.
  p.parallel = std::clamp<std::uint64_t>(chosen, 1, 32);
  p.error.reset();
  show_notice(p, autotune_notice(chosen, curve));
}

void apply_step(StoragePage& p, DriveAsking& r) {
  // Taken only while the sign-in runs. An address arriving after DriveSignedIn has cleared the
  // field would otherwise stay in the form.
  if (p.form->signing_in) p.form->drive_asking = r.url;
}

void apply_step(StoragePage& p, DriveSignedIn& r) {
  p.form->signing_in = false;
  p.form->drive_asking.clear();
  if (!r.account) {
    p.form->drive_error = r.account.error();
    return;
  }
  // The pair fills the fields a typed key would fill. secret_edited makes validation and saving
  // treat it as newly entered, and dirty makes closing the editor ask first.
  p.form->secret = r.account->first;
  p.form->access_key = r.account->second;
  p.form->secret_edited = true;
  p.form->dirty = true;
  p.form->test_state = 2;
  p.form->message.reset();
}

}  // namespace

void apply_result(StoragePage& p, StorageResult result) {
  if (!result_is_current(p, result)) return;
  // Picks the apply_step overload for the type held. A new result type needs its own overload, or
  // this does not compile.
  std::visit([&](auto& r) { apply_step(p, r); }, result);
}

// The tasks are not given the page itself; what they found changes it here, on the thread that
// calls this.
void drain_results(StoragePage& p) {
  while (auto r = p.results->try_recv()) apply_result(p, std::move(*r));
}

namespace {

// The steps of the page's actions that take more than a line.

void select_integration(StoragePage& p, std::size_t index) {
  if (index >= p.integrations.size()) return;
  const std::string id = p.integrations[index].id;
  // Choosing the integration that is connected, or being connected, keeps it. Choosing another
  // ends the connection before the selection moves.
  if (selection_leaves_connection(p.connected_id, p.connecting_id, id)) disconnect_storage(p);
  p.selected_id = id;
  // The offer to create a bucket survives only if it belongs to the integration now selected.
  if (p.missing_bucket_id != id) p.missing_bucket_id.reset();
  p.error.reset();
  p.connect_failed = false;
  p.notice.reset();
  if (p.connected_id == id) start_listing(p);
}

void close_editor(StoragePage& p) {
  // A changed form is not closed but asked about. KeepEditing leaves it open, and DiscardChanges
  // closes it.
  if (p.form && p.form->dirty) {
    p.discard_open = true;
    return;
  }
  // Voids the answer of a test or sign-in that still runs for this form.
  ++p.form_generation;
  p.form.reset();
}

void test_connection(StoragePage& p) {
  if (!p.form) return;
  IntegrationForm& f = *p.form;
  if (auto bad = validate_integration(f)) {
    f.message = *bad;
    return;
  }
  f.testing = true;
  f.test_state = 2;
  f.message.reset();
  std::optional<std::string> secret;
  // Without a newly typed secret the task receives none at all, which is distinct from an empty
  // one.
  if (f.secret_edited && !f.secret.empty()) secret = f.secret;
  if (p.engine) spawn_detached(p, test_integration_task(p.engine->env, form_to_profile(f), secret, p.form_generation));
}

void provider_changed(StoragePage& p) {
  if (!p.form) return;
  const s3::Provider* prov = s3::provider_by_id(p.form->provider_id);
  if (!prov) return;
  IntegrationForm& f = *p.form;
  f.path_style = prov->path_style;
  // The endpoint follows the provider while it is blank or still the text a template filled in.
  // One typed by hand is kept, and an absent template_endpoint equals no text.
  if (trim(f.endpoint).empty() || f.endpoint == f.template_endpoint) {
    f.endpoint = gui::endpoint_for_region(*prov, f.region);
    f.template_endpoint = f.endpoint;
  }
  f.dirty = true;
  p.form->test_state = 2;
}

void google_sign_in(StoragePage& p) {
  // One sign-in at a time for a form. The form generation goes along, so the answer is dropped if
  // the editor has been closed or opened anew.
  if (!p.form || p.form->signing_in) return;
  p.form->signing_in = true;
  p.form->drive_asking.clear();
  p.form->drive_error.reset();
  p.form->message.reset();
  if (p.engine) spawn_detached(p, drive_sign_in_task(p.engine->env, p.form_generation));
}

void keep_both_remote(StoragePage& p) {
  // Empties pending_upload before the queue advances, since a request still held there would make
  // advance_upload_queue return at once.
  if (auto req = std::exchange(p.pending_upload, std::nullopt)) {
    req->name = numbered_remote_name(req->name, req->is_folder, p.entries);
    start_upload(p, std::move(*req));
  }
  advance_upload_queue(p);
}

void keep_both_local(StoragePage& p) {
  if (auto req = std::exchange(p.pending_download, std::nullopt)) {
    req->target = numbered_local_target(req->target, req->entry.is_dir);
    // The noted file stood at the old path, and the target is now a different one.
    req->stood.reset();
    start_download(p, std::move(*req));
  }
}

void cancel_transfer(StoragePage& p, std::uint64_t id) {
  auto it = std::find_if(p.transfers.begin(), p.transfers.end(), [&](const StorageTransfer& t) { return t.id == id; });
  if (it == p.transfers.end()) return;
  // The row is moved out before it is erased, so the task's handle is still there to be cancelled.
  StorageTransfer row = std::move(*it);
  p.transfers.erase(it);
  row.task.cancel();
  show_notice(p, LocalText::of("s3.canceled"), NoticeTone::Neutral);
}

void cancel_all_transfers(StoragePage& p) {
  auto rows = std::exchange(p.transfers, {});
  for (auto& r : rows) r.task.cancel();
  show_notice(p, LocalText::of("s3.canceled_all"), NoticeTone::Neutral);
}

void start_speed_test(StoragePage& p) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  snap->conn.parallelism = std::max<std::uint64_t>(1, p.parallel);
  snap->conn.local_addrs = selected_storage_ifaces(p);
  p.speedtest_running = true;
  // Cleared at the start, so a run that fails does not leave the previous figures standing as its
  // own.
  p.speedtest_result.reset();
  p.error.reset();
  p.notice.reset();
  if (p.engine) spawn_detached(p, storage_speedtest_task(p.engine->env, std::move(*snap)));
}

void start_autotune(StoragePage& p) {
  auto snap = connection_snapshot(p);
  if (!snap) return;
  // The snapshot goes out without the page's parallelism: finding that number is what the run is
  // for, and the AutoTuned step stores it.
  p.autotune_running = true;
  p.error.reset();
  p.notice.reset();
  if (p.engine) spawn_detached(p, storage_autotune_task(p.engine->env, std::move(*snap)));
}

void start_create_bucket(StoragePage& p) {
  // Uses the stored integration and not a snapshot, because a connect that failed on the missing
  // bucket left no connection. If the integration has been removed meanwhile, nothing happens.
  auto i = integration_index(p, p.missing_bucket_id);
  if (!i) return;
  p.creating_bucket = true;
  p.error.reset();
  if (p.engine) spawn_detached(p, create_bucket_task(p.engine->env, p.integrations[*i]));
}

void start_rename_entry(StoragePage& p, std::size_t index) {
  p.rename_text = index < p.entries.size() ? p.entries[index].name : std::string();
  p.rename_index = index;
  p.rename_focus = true;
  // Opening the rename field drops a delete question, and AskDelete does the reverse, so at most
  // one of the two is open.
  p.delete_index.reset();
}

// A refused name keeps its row open and gives the field the keyboard again
// (Enter took it away), so the corrected name typed next goes into it.
void confirm_rename(StoragePage& p) {
  if (auto bad = check_object_name(p.rename_text)) {
    set_error(p, *bad);
    p.rename_focus = true;
    return;
  }
  // The field closes whatever start_rename_object decides. If the name is taken, pending_rename
  // carries the question from here on.
  if (auto i = std::exchange(p.rename_index, std::nullopt)) start_rename_object(p, *i, p.rename_text);
}

void confirm_new_folder(StoragePage& p) {
  if (auto bad = check_object_name(p.new_folder_text)) {
    set_error(p, *bad);
    p.new_folder_focus = true;
    return;
  }
  p.new_folder_open = false;
  start_create_folder(p, p.new_folder_text);
}

void open_editor(StoragePage& p, IntegrationForm form) {
  // Answers meant for the form that this one replaces are void from here on.
  ++p.form_generation;
  p.form = std::move(form);
}

void browse_to(StoragePage& p, std::string prefix) {
  // The prefix changes before the listing answers, and it stays changed if the listing fails.
  p.prefix = std::move(prefix);
  start_listing(p);
}

}  // namespace

bool selection_leaves_connection(const std::optional<std::string>& connected_id,
                                 const std::optional<std::string>& connecting_id, const std::string& id) {
  // A standing connection decides alone, and connecting_id counts only without one. With neither,
  // the result is false, as there is nothing to leave.
  if (connected_id) return *connected_id != id;
  return connecting_id && *connecting_id != id;
}

// Which of a.index, a.text and a.id is read depends on the kind, and the index may mean an
// integration or an entry. Its range is checked before an element is read, here or in the step
// called.
void execute_action(StoragePage& p, StorageAction a) {
  switch (a.kind) {
    case Kind::NewIntegration:
      open_editor(p, new_form());
      p.notice.reset();
      p.error.reset();
      break;
    case Kind::SelectIntegration: select_integration(p, a.index); break;
    case Kind::EditIntegration:
      if (a.index < p.integrations.size()) open_editor(p, profile_to_form(p.integrations[a.index]));
      break;
    case Kind::AskRemoveIntegration:
      p.remove_id.reset();
      if (a.index < p.integrations.size()) p.remove_id = p.integrations[a.index].id;
      break;
    case Kind::ConfirmRemoveIntegration:
      // The exchange closes the question whatever follows. The id is looked up anew, since the
      // list may have changed while the question was open.
      if (auto i = integration_index(p, std::exchange(p.remove_id, std::nullopt))) remove_integration(p, *i);
      break;
    case Kind::CancelRemoveIntegration: p.remove_id.reset(); break;
    case Kind::Connect: connect_integration(p, a.index); break;
    case Kind::Disconnect: disconnect_storage(p); break;
    case Kind::SaveIntegration: save_integration(p); break;
    case Kind::CloseEditor: close_editor(p); break;
    case Kind::DiscardChanges:
      ++p.form_generation;
      p.discard_open = false;
      p.form.reset();
      break;
    case Kind::KeepEditing: p.discard_open = false; break;
    case Kind::TestConnection: test_connection(p); break;
    case Kind::ProviderChanged: provider_changed(p); break;
    case Kind::GoogleSignIn: google_sign_in(p); break;
    case Kind::Refresh: start_listing(p); break;
    case Kind::NavigateUp: browse_to(p, prefix_after_up(p.prefix)); break;
    case Kind::OpenFolder: browse_to(p, prefix_after_open(p.prefix, a.text)); break;
    case Kind::NavigateTo: browse_to(p, strip_trailing_slashes(a.text)); break;
    case Kind::UploadFile:
    case Kind::UploadFolder:
      start_storage_pick(p, a.kind == Kind::UploadFolder ? Picked::Purpose::UploadFolder : Picked::Purpose::UploadFiles);
      break;
    case Kind::Download:
    case Kind::DownloadFolder: start_download_of(p, a.index); break;
    case Kind::ReplaceRemote:
      if (auto req = std::exchange(p.pending_upload, std::nullopt)) start_upload(p, std::move(*req));
      advance_upload_queue(p);
      break;
    case Kind::KeepBothRemote: keep_both_remote(p); break;
    case Kind::CancelUpload:
      // Drops this one request; the paths behind it are still checked.
      p.pending_upload.reset();
      advance_upload_queue(p);
      break;
    case Kind::ReplaceLocal:
      if (auto req = std::exchange(p.pending_download, std::nullopt)) {
        req->replace = true;
        start_download(p, std::move(*req));
      }
      break;
    case Kind::KeepBothLocal: keep_both_local(p); break;
    case Kind::CancelDownload: p.pending_download.reset(); break;
    case Kind::CancelTransfer: cancel_transfer(p, a.id); break;
    case Kind::CancelAllTransfers: cancel_all_transfers(p); break;
    case Kind::SpeedTest: start_speed_test(p); break;
    case Kind::AutoTune: start_autotune(p); break;
    case Kind::CreateBucket: start_create_bucket(p); break;
    case Kind::AskDelete:
      p.delete_index = a.index;
      p.rename_index.reset();
      break;
    case Kind::ConfirmDelete:
      if (auto i = std::exchange(p.delete_index, std::nullopt)) start_delete_object(p, *i);
      break;
    case Kind::CancelDelete: p.delete_index.reset(); break;
    case Kind::StartRename: start_rename_entry(p, a.index); break;
    case Kind::ConfirmRename: confirm_rename(p); break;
    case Kind::CancelRename: p.rename_index.reset(); break;
    case Kind::StartNewFolder:
      p.new_folder_open = true;
      p.new_folder_focus = true;
      p.new_folder_text.clear();
      break;
    case Kind::ConfirmNewFolder: confirm_new_folder(p); break;
    case Kind::CancelNewFolder: p.new_folder_open = false; break;
    case Kind::ReplaceOnRename:
      if (auto r = std::exchange(p.pending_rename, std::nullopt))
        run_rename_object(p, std::move(r->old_key), std::move(r->new_key), std::move(r->name), true);
      break;
    case Kind::CancelRenameConflict: p.pending_rename.reset(); break;
    case Kind::DismissError:
      p.error.reset();
      p.listing_failed = p.connect_failed = false;
      p.failed_download.reset();
      break;
    case Kind::RetryDownload:
      // The held request is used up by the exchange and runs only if the integration it failed on
      // is the connected one.
      if (auto f = std::exchange(p.failed_download, std::nullopt); f && f->id == p.connected_id) {
        p.error.reset();
        start_download(p, std::move(f->request));
      }
      break;
  }
}

// ---------------------------------------------------------------- pure parts

std::string endpoint_for_region(const s3::Provider& provider, std::string_view region) {
  const std::string r = trim(region);
  return r.empty() ? std::string(provider.endpoint.value_or("")) : s3::endpoint_for_region(provider, r);
}

void region_changed(IntegrationForm& f) {
  const s3::Provider* prov = s3::provider_by_id(f.provider_id);
  // An endpoint changed by hand no longer equals template_endpoint and is left alone. Below, both
  // are updated together, so the next change of region is followed too.
  if (!prov || !f.template_endpoint || f.endpoint != *f.template_endpoint) return;
  f.endpoint = gui::endpoint_for_region(*prov, f.region);
  f.template_endpoint = f.endpoint;
}

IntegrationForm new_form() {
  IntegrationForm f;
  for (const auto& prov : s3::providers()) {
    // The first provider that is listed and available is preselected with its template endpoint.
    // If there is none, the form keeps its defaults.
    if (!prov.listed || !s3::provider_available(prov.id)) continue;
    f.provider_id = std::string(prov.id);
    f.endpoint = gui::endpoint_for_region(prov, "");
    f.template_endpoint = f.endpoint;
    f.path_style = prov.path_style;
    break;
  }
  f.focus_name = true;
  return f;
}

// The secret is not filled in. Its field stays empty, and saving it that way leaves the stored
// secret untouched.
IntegrationForm profile_to_form(const s3::Profile& pr) {
  IntegrationForm f;
  f.name = pr.name;
  f.provider_id = pr.provider_id;
  f.endpoint = pr.endpoint;
  f.region = pr.region;
  f.bucket = pr.bucket;
  f.access_key = pr.access_key;
  f.prefix = pr.prefix;
  f.path_style = pr.path_style;
  f.allow_http = pr.allow_http;
  f.checksum = pr.checksum;
  f.edit_id = pr.id;
  f.focus_name = true;
  // A saved endpoint that is its provider's template for the saved region
  // follows a change of the region, as a new one does.
  if (const s3::Provider* prov = s3::provider_by_id(pr.provider_id);
      prov && prov->endpoint && pr.endpoint == gui::endpoint_for_region(*prov, pr.region))
    f.template_endpoint = pr.endpoint;
  return f;
}

s3::Profile form_to_profile(const IntegrationForm& f) {
  // A new integration takes its id from the storage client, as the command
  // line's does.
  s3::Profile pr = s3::new_s3_profile({}, {});
  // An edited integration keeps its id, by which the saved list, the secret and a standing
  // connection know it.
  if (f.edit_id) pr.id = *f.edit_id;
  pr.name = trim(f.name);
  pr.provider_id = f.provider_id;
  pr.endpoint = trim(f.endpoint);
  pr.region = trim(f.region);
  pr.bucket = trim(f.bucket);
  pr.access_key = trim(f.access_key);
  pr.path_style = f.path_style;
  pr.allow_http = f.allow_http;
  pr.checksum = f.checksum;
  // Blanks go first, or they would shield the slashes: " /a/b/ " becomes "a/b".
  pr.prefix = trim_slashes(trim(f.prefix));
  // The editor has no bucket row for Google Drive, so a fixed name takes its place.
  if (const s3::Provider* prov = s3::provider_by_id(f.provider_id); prov && prov->kind == s3::ProviderKind::GoogleDrive)
    pr.bucket = "Google Drive";
  return pr;
}

// Returns the first problem found, or nothing when the form is complete. Saving and testing both
// run it, so both stop with the same message.
std::optional<std::string> validate_integration(const IntegrationForm& f) {
  using K = s3::ProviderKind;
  if (trim(f.name).empty()) return t_or("s3.err_name", "Give the integration a name.");
  const s3::Provider* prov = s3::provider_by_id(f.provider_id);
  if (!prov) return t_or("s3.err_provider", "Pick a provider.");
  if (prov->kind == K::GoogleDrive) {
    // An edited integration may leave the secret alone; a new one has to bring it.
    if (!f.edit_id && (!f.secret_edited || f.secret.empty()))
      return t_or("s3.gdrive_err_signin", "Sign in with Google to create this integration.");
    return std::nullopt;
  }
  const std::string endpoint = trim(f.endpoint);
  if (trim(f.bucket).empty()) return t_or("s3.err_bucket", "A bucket name is required.");
  if (prov->needs_endpoint && endpoint.empty()) return t_or("s3.err_endpoint", "This provider needs an endpoint URL.");
  // The endpoint is completed on a scratch profile, so a gap becomes a message while the form
  // keeps the text as typed.
  s3::Profile where;
  where.provider_id = f.provider_id;
  where.endpoint = endpoint;
  where.region = f.region;
  switch (s3::fill_endpoint(where).gap) {
    case s3::EndpointGap::Region:
      return t_or("s3.err_endpoint_region", "Enter the region: this provider's endpoint needs it.");
    case s3::EndpointGap::Host:
      return t_or("s3.err_endpoint_incomplete", "The endpoint is incomplete: enter the region or the whole endpoint URL.");
    default: break;
  }
  // For a mounted folder the bucket field holds its path.
  if (prov->kind == K::LocalMount && !std::filesystem::path(trim(f.bucket)).is_absolute())
    return t_or("s3.err_folder_relative", "Give the folder as a whole path, for example /mnt/nas/share.");
  if (endpoint.starts_with("http://") && !f.allow_http)
    return t_or("s3.err_http_requires_opt_in", "Enable \u201cAllow http://\u201d to use an unencrypted endpoint.");
  if ((prov->kind == K::S3 || prov->kind == K::AzureBlob) && trim(f.access_key).empty())
    return t_or("s3.err_access_key", "An access key is required for this provider.");
  if (prov->kind != K::LocalMount && !f.edit_id && (!f.secret_edited || f.secret.empty()))
    return t_or("s3.err_secret", "A secret or credential is required for this provider.");
  return std::nullopt;
}

// Judges the trimmed text, as the rename and new-folder steps trim it again before use.
std::optional<std::string> check_object_name(std::string_view text) {
  const std::string name = trim(text);
  if (name.empty()) return t_or("s3.err_object_name", "Enter a name.");
  if (!s3::is_single_name(name))
    return t_or("s3.err_object_name_characters", "Use a single name without \u201c/\u201d or \u201c\\\u201d.");
  return std::nullopt;
}

// With no folder open the name stands alone, without a leading slash. "a/b" and "a/b/" both give
// "a/b/c" for the name "c".
std::string join_key_prefix(std::string_view open_folder, std::string_view name) {
  if (open_folder.empty()) return std::string(name);
  std::string base(open_folder);
  if (base.back() == '/') base.pop_back();
  return base + "/" + std::string(name);
}

// "a/b/c" gives "a/b"; a single folder such as "a" gives "", the top level.
std::string prefix_after_up(std::string_view prefix) {
  std::string s = strip_trailing_slashes(std::string(prefix));
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

std::string prefix_after_open(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return strip_trailing_slashes(std::string(prefix)) + "/" + std::string(name);
}

// Compares with the names given in entries, where files and folders both count as taken. If all
// numbers up to 9999 are used, the name gets " (copy)" without a further check.
std::string numbered_remote_name(std::string_view name, bool is_folder, const std::vector<StorageEntry>& entries) {
  if (entries.empty()) return name_with_suffix(name, is_folder, 1);
  for (unsigned n = 1; n <= 9999; ++n) {
    std::string c = name_with_suffix(name, is_folder, n);
    if (std::none_of(entries.begin(), entries.end(), [&](const StorageEntry& e) { return e.name == c; })) return c;
  }
  return std::string(name) + " (copy)";
}

std::string numbered_local_target(const std::string& path, bool is_folder) {
  const fs::path p(path);
  const fs::path parent = p.parent_path();
  std::string base = p.filename().string();
  if (base.empty()) base = "download";
  for (unsigned n = 1; n <= 9999; ++n) {
    const fs::path c = parent / name_with_suffix(base, is_folder, n);
    std::error_code ec;
    // Only a clear not_found accepts a name. A link without a target, or a path that cannot be
    // examined, counts as taken and the next number is tried.
    if (fs::symlink_status(c, ec).type() == fs::file_type::not_found) return c.string();
  }
  return (parent / (base + " (copy)")).string();
}

// Each shown entry is paired with its index in p.entries, because the actions take that index and
// not the position in the filtered and sorted list.
std::vector<std::pair<std::size_t, StorageEntry>> visible_entries(const StoragePage& p) {
  const std::string needle = normalize_query(p.search_text);
  std::vector<std::pair<std::size_t, StorageEntry>> out;
  std::vector<std::string> lowered;
  for (std::size_t i = 0; i < p.entries.size(); ++i) {
    std::string low = to_lower_unicode(p.entries[i].name);
    if (!needle.empty() && low.find(needle) == std::string::npos) continue;
    out.emplace_back(i, p.entries[i]);
    lowered.push_back(std::move(low));
  }
  // Indices are sorted in place of the entries, so that out and lowered stay in step while the
  // comparison reads both.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto cmp_rule2 = [&](std::size_t a, std::size_t b) -> int {
    const StorageEntry& x = out[a].second;
    const StorageEntry& y = out[b].second;
    const int by_name = lowered[a] < lowered[b] ? -1 : lowered[a] > lowered[b] ? 1 : 0;
    const int by_size = x.size < y.size ? -1 : x.size > y.size ? 1 : 0;
    // The other key breaks ties: sorted by size, two entries of 10 bytes are ordered by name.
    return p.sort_key == 0 ? (by_name ? by_name : by_size) : (by_size ? by_size : by_name);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool fa = out[a].second.is_dir, fb = out[b].second.is_dir;
    // Stands before the direction is applied, so folders come first in descending order too.
    if (fa != fb) return fa;
    const int c = cmp_rule2(a, b);
    // Equal rows must give false in both directions; negating c < 0 for the descending case would
    // break the order that stable_sort requires.
    return p.sort_ascending ? c < 0 : c > 0;
  });
  std::vector<std::pair<std::size_t, StorageEntry>> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// 65 gives "1:05" and 3725 gives "1:02:05". Fractions are cut off, negative values count as 0, and
// the infinity that progress_view uses for no estimate becomes a dash.
std::string format_eta(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds)) return "\u2014";
  const std::uint64_t s = seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds);
  const auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s >= 3600) return std::to_string(s / 3600) + ":" + two(s % 3600 / 60) + ":" + two(s % 60);
  return std::to_string(s / 60) + ":" + two(s % 60);
}

ProgressView progress_view(std::uint64_t done, std::uint64_t total, double elapsed_secs) {
  ProgressView v;
  // This is the average since the start. The lower bound on the time avoids a division by zero
  // when the row has just begun.
  v.rate = static_cast<double>(done) / std::max(elapsed_secs, 1e-6);
  v.fraction = total ? static_cast<float>(std::min(1.0, static_cast<double>(done) / static_cast<double>(total))) : 0.f;
  const double inf = std::numeric_limits<double>::infinity();
  // Tested first because total - done is unsigned and would wrap around; a total of 0 with bytes
  // already moved comes through here. Otherwise 50 of 200 bytes after 10 s gives a rate of 5 and
  // 30 s left.
  if (done > total) {
    v.eta = inf;
  } else if (v.rate > 1) {
    v.eta = static_cast<double>(total - done) / v.rate;
  } else {
    v.eta = inf;
  }
  return v;
}

// Joins the measured pairs into one line, each as its number with a colon and then the speed, with
// two blanks between pairs. The speeds go in as numbers together with their formatter, not as
// finished text.
LocalText autotune_notice(std::uint64_t chosen, const std::vector<std::pair<std::uint64_t, double>>& curve) {
  std::vector<LocalText> joined;
  for (const auto& [n, bps] : curve) {
    if (!joined.empty()) joined.emplace_back("  ");
    joined.emplace_back(std::to_string(n) + ":");
    joined.push_back(LocalText::number(&format_speed, bps));
  }
  return LocalText::of("s3.autotune_result", {{"n", std::to_string(chosen)}, {"curve", LocalText::joined(std::move(joined))}});
}

std::string_view bucket_label(std::string_view provider_id) {
  using K = s3::ProviderKind;
  const s3::Provider* prov = s3::provider_by_id(provider_id);
  if (!prov) return "Bucket";
  switch (prov->kind) {
    case K::AzureBlob: return "Container";
    case K::LocalMount: return "Folder path";
    case K::GoogleDrive: return "Drive";
    default: return "Bucket";
  }
}

std::string provider_display(std::string_view provider_id) {
  const s3::Provider* prov = s3::provider_by_id(provider_id);
  if (!prov) return "S3";
  // The services' own names stay; the one that describes a kind of storage
  // is the window's language.
  if (prov->kind == s3::ProviderKind::LocalMount) return t_or("s3.provider_local", std::string(prov->name));
  return std::string(prov->name);
}

}  // namespace zorva::gui
