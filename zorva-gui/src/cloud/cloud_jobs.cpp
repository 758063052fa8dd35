#include "cloud/cloud_jobs.hpp"

#include "cloud/cloud_texts.hpp"
#include "i18n/i18n.hpp"
#include "i18n/kept_beside_text.hpp"
#include "i18n/net_failure_text.hpp"

#include <zorva/auth/sign_in.hpp>
#include <zorva/auth/texts.hpp>
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/speedtest.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/core/download_target.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>

#include <algorithm>
#include <mutex>
#include <set>

namespace zorva::gui {

namespace fs = std::filesystem;
using Chan = std::shared_ptr<CloudChannel>;

namespace {

std::string tr(const ctext::Text& t) { return t_or(t.key, t.text); }
// A job's outcome from the catalogue, put into words when the page shows it.
LocalText keyed(const ctext::Text& t, std::vector<std::pair<std::string, LocalText>> values) {
  return LocalText::of(t.key, std::move(values));
}
std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_whitespace(s)); }

rt::Task spawn_counted(CloudPage& page, rt::Awaitable<void> job) { return page.work.spawn(std::move(job)); }

// Starts a job that runs on by itself (no abort handle kept): the local
// clean-ups, which end by themselves.
void detached(CloudPage& page, rt::Awaitable<void> job) { spawn_counted(page, std::move(job)).detach(); }

// Starts a request of the page that runs to its end, or until the page goes:
// the page keeps its handle and ends it then, so that the window's end waits
// on no server that keeps a request waiting.
void requested(CloudPage& page, rt::Awaitable<void> job) { page.work.spawn_held(std::move(job)); }

std::shared_ptr<rt::Task> kept(CloudPage& page, rt::Awaitable<void> job) {
  return std::make_shared<rt::Task>(spawn_counted(page, std::move(job)));
}

cl::CloudHttpMode mode_of(std::uint8_t m) {
  switch (m) {
    case 0: return cl::CloudHttpMode::Auto;
    case 1: return cl::CloudHttpMode::H2Adaptive;
    default: return cl::CloudHttpMode::Http1;
  }
}

// ---------------------------------------------------------------- small jobs

// A change of one entry whose success reads `done` with {name}.
rt::Awaitable<void> operation_job(Chan tx, rt::Awaitable<cl::CloudStatusResult> call, ctext::Text done,
                                  std::string name) {
  auto r = co_await std::move(call);
  if (!r)
    tx->send(msg::OperationDone{true, net_failure_text(r.error())});
  else
    tx->send(msg::OperationDone{false, keyed(done, {{"name", name}})});
}

struct DeleteItem {
  std::string path, name;
  bool is_dir = false;
};

rt::Awaitable<void> delete_job(cl::CloudClient c, Chan tx, std::vector<DeleteItem> items) {
  std::size_t deleted = 0;
  for (const DeleteItem& it : items) {
    auto call = cl::remove_cloud_path(c, it.path, it.is_dir);
    auto r = co_await std::move(call);
    if (!r) {
      // The rest is not tried. The text names the item that failed and how
      // many went before it; those stay removed.
      std::vector<LocalText> text{LocalText(it.name + ": "), net_failure_text(r.error())};
      if (deleted > 0) {
        text.emplace_back(" ");
        text.emplace_back(LocalText::of("cloud.n_deleted_before", {{"n", std::to_string(deleted)}}));
      }
      tx->send(msg::OperationDone{true, LocalText::joined(std::move(text))});
      co_return;
    }
    ++deleted;
  }
  if (items.size() == 1)
    tx->send(msg::OperationDone{false, keyed(ctext::kDeleted, {{"name", items.front().name}})});
  else
    tx->send(msg::OperationDone{false, keyed(ctext::kDeletedN, {{"n", std::to_string(deleted)}})});
}

rt::Awaitable<void> list_shares_job(cl::CloudClient c, Chan tx) {
  auto call = cl::get_cloud_body(std::move(c), "/share");
  auto body = co_await std::move(call);
  if (!body) {
    tx->send(msg::SharesListed{unexpected(error_text(body.error()))});
    co_return;
  }
  auto shares = cl::read_shares(*body);
  if (!shares)
    tx->send(msg::SharesListed{unexpected("bad response: " + shares.error().text)});
  else
    tx->send(msg::SharesListed{std::move(*shares)});
}

rt::Awaitable<void> create_share_job(cl::CloudClient c, Chan tx, std::string body) {
  cl::CloudRequest req;
  req.method = "POST";
  req.url = c.base_url + "/share";
  req.headers.emplace_back("content-type", "application/json");
  req.body = std::move(body);
  auto call = cl::send_cloud_request(c, std::move(req));
  auto v = co_await std::move(call);
  if (!v) {
    tx->send(msg::ShareMade{unexpected(error_text(v.error()))});
    co_return;
  }
  auto made = cl::read_share_created(*v);
  if (!made)
    tx->send(msg::ShareMade{unexpected("bad response: " + made.error().text)});
  else
    tx->send(msg::ShareMade{std::move(*made)});
}

rt::Awaitable<void> share_token_job(cl::CloudClient c, Chan tx, std::string method, std::string token,
                                    std::optional<std::string> body) {
  cl::CloudRequest req;
  req.method = method;
  req.url = c.base_url + "/share/" + cl::encode_path(token);
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = std::move(body);
  }
  auto call = cl::send_cloud_request(c, std::move(req));
  auto v = co_await std::move(call);
  std::optional<std::string> err;
  if (!v) err = error_text(v.error());
  if (method == "DELETE")
    tx->send(msg::ShareRevoked{std::move(err)});
  else
    tx->send(msg::ShareUpdated{std::move(err)});
}

// ---------------------------------------------------------------- uploads

// The token source of an upload: the signed-in account's token while the
// account that started the upload is still the active one (a sign-in of
// another account caches its token before it becomes active: the token's
// own subject tells, where it names one), then the last token it handed
// out. What the upload's cancel leaves at the server (its staged parts) is
// so dropped with that account's token, also once its sign-in is forgotten,
// and never with the next account's.
cl::TokenSource upload_token_source() {
  struct Last {
    std::mutex m;
    std::optional<std::string> token;
  };
  auto last = std::make_shared<Last>();
  return [account = core::active_account(), last]() -> rt::Awaitable<Result<std::string>> {
    if (!account || core::active_account() == account) {
      auto token = co_await auth::refresh_access_token();
      if (!token || !account) co_return token;
      const auto claims = core::decode_token_claims(*token);
      const bool other = claims && !claims->subject.empty() && claims->subject != *account;
      if (!other && core::active_account() == account) {
        std::lock_guard lk(last->m);
        last->token = *token;
        co_return token;
      }
    }
    std::optional<std::string> kept;
    {
      std::lock_guard lk(last->m);
      kept = last->token;
    }
    if (kept) co_return *kept;
    co_return fail(std::string(auth::texts::kNotSignedIn));
  };
}

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

rt::Awaitable<void> upload_job(cl::CloudClient c, Chan tx, std::uint64_t id, UploadItem item, std::string folder,
                               std::string name, std::string remote, std::shared_ptr<JobProgress> progress) {
  cl::ProgressFn report = [progress](std::uint64_t d, std::uint64_t t) { progress->set(d, t); };
  cl::HeldFn held = [progress](std::uint64_t bytes) { progress->add_held(bytes); };
  if (!item.is_dir) {
    auto call = cl::upload_cloud_file(c, fs::path(item.path), remote, report, held);
    auto r = co_await std::move(call);
    if (!r)
      tx->send(msg::TransferFinished{id, true, net_failure_text(r.error())});
    else
      tx->send(msg::TransferFinished{id, false, keyed(ctext::kUploaded, {{"name", name}})});
    co_return;
  }
  const std::string folder_name = local_name(item.path, "folder");
  std::vector<cl::LocalFile> files;
  const fs::path local(item.path);
  auto walk = rt::run_blocking([&] { return cl::collect_upload_files(local, "", files); });
  Status walked = co_await std::move(walk);
  if (!walked) {
    tx->send(msg::TransferFinished{id, true,
                                   walked.error().local ? local_failure_text(*walked.error().local)
                                                        : LocalText("read " + local.string() + ": " + walked.error().text)});
    co_return;
  }
  std::uint64_t total = 0, done = 0;
  for (const auto& f : files) total += f.size;
  const std::string base = strip_slashes(folder);
  for (const cl::LocalFile& f : files) {
    const std::string& rel = f.rel;
    const std::string to = base.empty() ? folder_name + "/" + rel : base + "/" + folder_name + "/" + rel;
    cl::ProgressFn adapter = [report, done, total](std::uint64_t d, std::uint64_t) { report(done + d, total); };
    auto call = cl::upload_cloud_file(c, f.path, to, adapter, held);
    auto r = co_await std::move(call);
    if (!r) {
      tx->send(msg::TransferFinished{id, true, net_failure_text(r.error())});
      co_return;
    }
    done += f.size;
  }
  report(total, total);
  // "{n}" first, so that a folder named "{n}" shows as it is.
  tx->send(msg::TransferFinished{
      id, false, LocalText::of(ctext::kUploadedFolder.key, {{"n", std::to_string(files.size())}, {"name", name}})});
}

// ---------------------------------------------------------------- downloads

bool usable_name(std::string_view n) {
  return !n.empty() && n != ".." && n.find('/') == std::string_view::npos && n.find('\\') == std::string_view::npos;
}

struct DownloadArgs {
  std::uint64_t id = 0;
  fs::path dest;
  std::string remote, display;
  bool walk = false, zip = false, replace = false;
  // The file the user chose to replace, as it stood then.
  std::shared_ptr<const core::StandingFile> stood;
};

// What a download may write over: with Replace, the file that stood at its
// name (a folder's files: what stands at each one's name as it begins);
// else nothing, and a name taken by the end gives a numbered one.
core::DownloadTarget download_target(const DownloadArgs& a) {
  core::DownloadTarget t(a.dest);
  t.overwrite = a.replace ? core::Overwrite::WhatStoodThere : core::Overwrite::Nothing;
  if (!a.walk) t.stood = a.stood;
  return t;
}

// The file or the folder goes straight to its name: each file through a
// temporary name of its own beside it, which a failed or cancelled download
// removes itself, so nothing else is ever removed here.
rt::Awaitable<Expected<LocalText, LocalText>> run_download(cl::CloudClient c, DownloadArgs a,
                                                               cl::ProgressFn report) {
  const core::DownloadTarget target = download_target(a);
  if (a.zip) {
    auto call = cl::download_cloud_zip(c, a.remote, target, report);
    auto r = co_await std::move(call);
    if (!r) co_return unexpected(net_failure_text(r.error()));
    std::vector<core::SavedName> numbered;
    if (r->saved.numbered) numbered.push_back(r->saved);
    co_return download_notice(a.display, r->saved.path, false, 0, numbered);
  }
  if (!a.walk) {
    auto call = cl::download_cloud_file(c, a.remote, target, report);
    auto r = co_await std::move(call);
    if (!r) co_return unexpected(net_failure_text(r.error()));
    std::vector<core::SavedName> numbered;
    if (r->numbered) numbered.push_back(*r);
    co_return download_notice(a.display, r->path, false, 0, numbered);
  }
  const std::string root = strip_slashes(a.remote);
  std::vector<std::string> stack{root};
  std::vector<std::pair<std::string, std::uint64_t>> files;
  while (!stack.empty()) {
    const std::string folder = stack.back();
    stack.pop_back();
    auto call = cl::list_cloud_dir(c, folder);
    auto entries = co_await std::move(call);
    if (!entries) co_return unexpected(net_failure_text(entries.error()));
    for (const cl::Entry& e : *entries) {
      if (!usable_name(e.name)) continue;
      const std::string p = folder + "/" + e.name;
      if (e.is_dir)
        stack.push_back(p);
      else
        files.emplace_back(p, e.size);
    }
  }
  std::uint64_t total = 0, done = 0;
  for (const auto& f : files) total += f.second;
  std::vector<fs::path> wanted;
  for (const auto& f : files) {
    fs::path rel_path;
    std::string_view rel = std::string_view(f.first).substr(root.size() + 1);
    std::size_t start = 0;
    while (start <= rel.size()) {
      const std::size_t end = std::min(rel.find('/', start), rel.size());
      if (end > start) rel_path /= std::string(rel.substr(start, end - start));
      start = end + 1;
    }
    wanted.push_back(std::move(rel_path));
  }
  // The folder is made here (below the chosen one no link is followed),
  // also when it holds no file.
  auto mk = rt::run_blocking([&]() -> std::optional<core::DownloadFailure> {
    auto held = core::open_download_folder(target, true);
    return held ? std::nullopt : std::optional<core::DownloadFailure>(held.error());
  });
  const std::optional<core::DownloadFailure> made = co_await std::move(mk);
  if (made) co_return unexpected(local_failure_text(made->fault()));
  // Names the cloud keeps apart may be one name on this disk (one that
  // folds case): no two files are written to one.
  bool fold = false;
  if (files.size() >= 2) {
    auto probe = rt::run_blocking([&] { return core::folds_case(target); });
    fold = co_await std::move(probe);
  }
  const std::vector<fs::path> locals = core::distinct_download_paths(wanted, fold);
  std::vector<core::SavedName> numbered;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, size] = files[i];
    const core::DownloadTarget local = target / locals[i];
    cl::ProgressFn adapter = [report, done, total](std::uint64_t d, std::uint64_t) { report(done + d, total); };
    auto call = cl::download_cloud_file(c, path, local, adapter);
    auto r = co_await std::move(call);
    if (!r) co_return unexpected(net_failure_text(r.error()));
    if (r->numbered) numbered.push_back(std::move(*r));
    done += size;
  }
  report(total, total);
  co_return download_notice(a.display, a.dest, true, files.size(), numbered);
}

rt::Awaitable<void> download_job(cl::CloudClient c, Chan tx, DownloadArgs a, std::shared_ptr<JobProgress> progress) {
  cl::ProgressFn report = [progress](std::uint64_t d, std::uint64_t t) { progress->set(d, t); };
  const std::uint64_t id = a.id;
  auto run = run_download(std::move(c), std::move(a), std::move(report));
  auto r = co_await std::move(run);
  if (!r) {
    tx->send(msg::TransferFinished{id, true, r.error()});
    co_return;
  }
  tx->send(msg::TransferFinished{id, false, std::move(*r)});
}

// ---------------------------------------------------------------- paste

rt::Awaitable<void> paste_job(cl::CloudClient c, Chan tx, std::uint64_t id, PasteRequest rq,
                              std::shared_ptr<JobProgress> progress, std::shared_ptr<std::atomic<bool>> stop) {
  PasteOutcome out;
  out.move = rq.move;
  out.total = rq.total;
  out.pasted = rq.pasted;
  auto listing = cl::list_cloud_dir(c, rq.dest);
  auto there = co_await std::move(listing);
  if (!there) {
    out.error = net_failure_text(there.error());
    tx->send(msg::PasteFinished{id, std::move(out)});
    co_return;
  }
  std::set<std::string> names;
  for (const cl::Entry& e : *there) names.insert(e.name);
  while (!rq.items.empty()) {
    if (stop->load()) {
      out.stopped = true;
      break;
    }
    const ClipItem item = rq.items.front();
    std::string name = item.name;
    const bool same_folder = strip_slashes(rq.dest) == strip_slashes(item.path.substr(0, item.path.size() - item.name.size()));
    bool overwrite = false;
    if (names.count(name)) {
      if (same_folder && !rq.move) {
        // A copy beside itself takes the first free copy name.
        for (std::uint64_t n = 1; names.count(name); ++n) name = copy_name(item.name, item.is_dir, n);
      } else if (same_folder) {
        // Moving an item onto itself: nothing to do.
        rq.items.erase(rq.items.begin());
        ++rq.done;
        progress->set(rq.done, rq.total);
        continue;
      } else if (!rq.replace) {
        out.conflict = rq;
        out.conflict_is_dir = item.is_dir;
        break;
      } else {
        overwrite = true;
      }
    }
    rq.replace = false;  // a confirmed replacement covers one item
    const std::string to = join_remote_path(rq.dest, name);
    auto call = cl::copy_move_cloud(c, rq.move ? "move" : "copy", item.path, to, item.is_dir, overwrite);
    auto r = co_await std::move(call);
    if (!r) {
      out.error = net_failure_text(r.error());
      break;
    }
    names.insert(name);
    rq.items.erase(rq.items.begin());
    ++rq.done;
    ++rq.pasted;
    out.pasted = rq.pasted;
    progress->set(rq.done, rq.total);
  }
  tx->send(msg::PasteFinished{id, std::move(out)});
}

// ---------------------------------------------------------------- picker

rt::Awaitable<void> picker_listing_job(cl::CloudClient c, Chan tx, std::string path) {
  auto call = cl::list_cloud_dir(c, path);
  auto r = co_await std::move(call);
  if (!r)
    tx->send(msg::PickerFolderListed{std::move(path), unexpected(error_text(r.error()))});
  else
    tx->send(msg::PickerFolderListed{std::move(path), std::move(*r)});
}

rt::Awaitable<void> picker_create_folder_job(cl::CloudClient c, Chan tx, std::string path, std::string parent,
                                             std::string name) {
  auto call = cl::make_cloud_dir(c, std::move(path));
  auto r = co_await std::move(call);
  std::optional<std::string> err;
  if (!r) err = error_text(r.error());
  tx->send(msg::PickerFolderMade{std::move(parent), std::move(name), std::move(err)});
}

// ---------------------------------------------------------------- speed test

rt::Awaitable<void> speed_test_job(cl::CloudClient c, Chan tx, std::shared_ptr<std::mutex> lock,
                                   std::shared_ptr<std::string> phase) {
  const std::uint64_t lanes = std::max<std::uint64_t>(1, c.lanes);
  cl::PhaseFn on_phase = [lock, phase, lanes](std::string_view p) {
    std::string text;
    if (p == "up1") text = t_or(ctext::kStPhaseUp1.key, ctext::kStPhaseUp1.text);
    else if (p == "upn") text = t_fmt(ctext::kStPhaseUpn.key, ctext::kStPhaseUpn.text, {{"n", std::to_string(lanes)}});
    else if (p == "dn1") text = t_or(ctext::kStPhaseDn1.key, ctext::kStPhaseDn1.text);
    else if (p == "dnn") text = t_fmt(ctext::kStPhaseDnn.key, ctext::kStPhaseDnn.text, {{"n", std::to_string(lanes)}});
    else text = t_or(ctext::kStPhaseQuic.key, ctext::kStPhaseQuic.text);
    std::lock_guard lk(*lock);
    *phase = std::move(text);
  };
  auto call = cl::run_cloud_speedtest(std::move(c), lanes, on_phase);
  auto r = co_await std::move(call);
  if (!r)
    tx->send(msg::SpeedTestDone{unexpected(error_text(r.error()))});
  else
    tx->send(msg::SpeedTestDone{std::move(*r)});
}

}  // namespace

// ---------------------------------------------------------------- client

cl::CloudClient cloud_client(CloudPage& page, const std::string& key) {
  if (!page.client || page.client_key != key) {
    page.client = cl::cloud_client_from_env(key);
    page.client_key = key;
    page.transport_refresh = true;
  }
  page.client->quic_enabled = page.quic_uploads;
  const cl::CloudHttpMode mode = mode_of(page.http_mode);
  if (page.client->http_mode != mode) cl::set_http_mode(*page.client, mode);
  return *page.client;
}

// ---------------------------------------------------------------- start operations

void start_status_refresh(CloudPage& page, const std::string& key) {
  page.status_busy = true;
  requested(page, send_result<msg::StatusLoaded>(page.channel, cl::fetch_cloud_status(cloud_client(page, key))));
}

void start_folder_listing(CloudPage& page, const std::string& key) {
  page.listing_busy = true;
  requested(page, send_result<msg::FolderListed>(page.channel, cl::list_cloud_dir(cloud_client(page, key), page.path)));
}

void start_list_shares(CloudPage& page, const std::string& key) {
  page.shares_busy = true;
  requested(page, list_shares_job(cloud_client(page, key), page.channel));
}

void start_create_folder(CloudPage& page, const std::string& key, std::string name) {
  std::string n = trimmed(name);
  if (n.empty()) return;
  auto c = cloud_client(page, key);
  page.op_busy = true;
  page.error.reset();
  requested(page, operation_job(page.channel, cl::make_cloud_dir(std::move(c), join_remote_path(page.path, n)),
                                ctext::kFolderCreated, n));
}

void start_rename(CloudPage& page, const std::string& key, std::string from, std::string name) {
  std::string n = trimmed(name);
  if (n.empty() || from.empty()) return;
  auto c = cloud_client(page, key);
  page.op_busy = true;
  page.error.reset();
  auto call = cl::rename_cloud_path(std::move(c), join_remote_path(page.path, from), join_remote_path(page.path, n));
  requested(page, operation_job(page.channel, std::move(call), ctext::kRenamed, n));
}

void start_delete(CloudPage& page, const std::string& key, std::vector<cl::Entry> entries) {
  if (entries.empty()) return;
  auto c = cloud_client(page, key);
  page.op_busy = true;
  page.error.reset();
  std::vector<DeleteItem> items;
  for (const cl::Entry& e : entries) items.push_back({join_remote_path(page.path, e.name), e.name, e.is_dir});
  requested(page, delete_job(std::move(c), page.channel, std::move(items)));
}

void start_create_share(CloudPage& page, const std::string& key) {
  if (!page.share_target) return;
  auto body = share_create_body(page);
  if (!body) {
    page.share_error = body.error();
    return;
  }
  auto c = cloud_client(page, key);
  page.share_create_busy = true;
  page.share_error.reset();
  page.share_created.reset();
  requested(page, create_share_job(std::move(c), page.channel, std::move(*body)));
}

void start_update_share(CloudPage& page, const std::string& key) {
  if (!page.editing_share) return;
  auto body = share_update_body(page);
  if (!body) {
    page.edit_error = body.error();
    return;
  }
  auto c = cloud_client(page, key);
  page.share_update_busy = true;
  page.edit_error.reset();
  requested(page, share_token_job(std::move(c), page.channel, "PATCH", page.editing_share->token, std::move(*body)));
}

void start_revoke_share(CloudPage& page, const std::string& key, std::string token) {
  auto c = cloud_client(page, key);
  page.op_busy = true;
  requested(page, share_token_job(std::move(c), page.channel, "DELETE", std::move(token), std::nullopt));
}

void start_cloud_upload(CloudPage& page, const std::string& key, std::vector<UploadItem> items) {
  for (UploadItem& item : items) {
    auto c = cloud_client(page, key);
    c.token = upload_token_source();
    const std::string name = local_name(item.path, "upload.bin");
    const std::string remote = join_remote_path(page.path, name);
    CloudJob job;
    job.kind = JobKind::Upload;
    job.label = keyed(item.is_dir ? ctext::kUploadingFolder : ctext::kUploading, {{"name", name}});
    job.id = page.next_job_id++;
    c.on_wait = [waiting = job.waiting](cl::UploadWait w) { waiting->store(w); };
    c.in_flight = job.in_flight;
    page.notice.reset();
    job.task = kept(page, upload_job(std::move(c), page.channel, job.id, std::move(item), page.path, name, remote,
                                     job.progress));
    job.started = CloudClock::now();
    page.jobs.push_back(std::move(job));
  }
}

void cloud_upload_paths(CloudPage& page, const std::string& key, std::vector<UploadItem> items) {
  UploadSplit split = split_upload_items(page.entries, std::move(items));
  if (!split.free.empty()) start_cloud_upload(page, key, std::move(split.free));
  if (split.held) {
    page.upload_conflict = std::move(split.held);
    page.focus_target = 3;
  }
}

void download_cloud_item(CloudPage& page, const std::string& key, const fs::path& download_dir, std::size_t index,
                         bool zip) {
  if (index >= page.entries.size()) return;
  const cl::Entry& e = page.entries[index];
  const bool as_zip = zip && e.is_dir;
  const fs::path dest = download_dir / (as_zip ? e.name + ".zip" : e.name);
  std::error_code ec;
  (void)fs::symlink_status(dest, ec);
  if (ec) {
    start_cloud_download(page, key, e, dest, false, as_zip);
    return;
  }
  page.pending_download = PendingDownload{e, dest.string(), as_zip};
  page.focus_target = 2;
}

void start_cloud_download(CloudPage& page, const std::string& key, cl::Entry entry, fs::path dest, bool replace,
                          bool zip) {
  auto c = cloud_client(page, key);
  DownloadArgs a;
  a.remote = join_remote_path(page.path, entry.name);
  a.walk = entry.is_dir && !zip;
  a.zip = zip;
  a.replace = replace;
  a.display = zip ? entry.name + ".zip" : entry.name;
  a.dest = std::move(dest);
  a.id = page.next_job_id++;
  // The file the user chose to replace, as it stands at this choice.
  if (replace && !a.walk) a.stood = core::standing_file(core::DownloadTarget(a.dest));
  CloudJob job;
  job.kind = JobKind::Download;
  job.label = a.walk ? keyed(ctext::kDownloadingFolder, {{"name", entry.name}})
                     : keyed(ctext::kDownloading, {{"name", a.display}});
  job.id = a.id;
  job.progress->set(0, zip ? 0 : entry.size);
  page.notice.reset();
  job.task = kept(page, download_job(std::move(c), page.channel, std::move(a), job.progress));
  job.started = CloudClock::now();
  page.jobs.push_back(std::move(job));
}

void start_paste(CloudPage& page, const std::string& key, PasteRequest request) {
  if (request.items.empty()) return;
  auto c = cloud_client(page, key);
  CloudJob job;
  job.kind = JobKind::Paste;
  const std::string n = std::to_string(request.items.size());
  job.label = request.items.size() == 1
                  ? LocalText::of(request.move ? "cloud.moving_one" : "cloud.copying_one",
                                  {{"name", request.items.front().name}})
                  : LocalText::of(request.move ? "cloud.moving_n" : "cloud.copying_n", {{"n", n}});
  job.id = page.next_job_id++;
  job.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  job.progress->set(request.done, request.total);
  job.task = kept(page, paste_job(std::move(c), page.channel, job.id, std::move(request), job.progress, job.cancel_flag));
  job.started = CloudClock::now();
  page.jobs.push_back(std::move(job));
}

void start_picker_listing(CloudPage& page, const std::string& key, std::string path) {
  if (!page.picker) return;
  auto& tree = page.picker->picker_tree;
  if (auto it = tree.find(path); it != tree.end() && it->second) return;
  tree[path] = std::nullopt;
  requested(page, picker_listing_job(cloud_client(page, key), page.channel, std::move(path)));
}

void start_picker_create_folder(CloudPage& page, const std::string& key) {
  if (!page.picker) return;
  FolderPicker& pk = *page.picker;
  const std::string name = trimmed(pk.picker_new_name.value_or(""));
  if (name.empty() || name.find('/') != std::string::npos || pk.picker_mkdir_busy) return;
  pk.picker_mkdir_busy = true;
  pk.picker_error.reset();
  const std::string parent = pk.picker_path;
  requested(page, picker_create_folder_job(cloud_client(page, key), page.channel, join_remote_path(parent, name), parent,
                                           name));
}

void start_speed_test(CloudPage& page, const std::string& key) {
  if (page.speedtest_busy) return;
  auto c = cloud_client(page, key);
  page.speedtest_busy = true;
  page.speedtest_window = true;
  page.speedtest_quic = page.quic_uploads;
  page.speedtest_result.reset();
  {
    std::lock_guard lk(*page.speedtest_phase_lock);
    *page.speedtest_phase = t_or(ctext::kStPhaseUp1.key, ctext::kStPhaseUp1.text);
  }
  page.speedtest_task =
      kept(page, speed_test_job(std::move(c), page.channel, page.speedtest_phase_lock, page.speedtest_phase));
}

bool cancel_cloud_job(CloudPage& page, std::uint64_t id) {
  auto it = std::find_if(page.jobs.begin(), page.jobs.end(), [&](const CloudJob& j) { return j.id == id; });
  if (it == page.jobs.end()) return false;
  if (it->cancel_flag) {
    it->cancel_flag->store(true);
    return false;
  }
  CloudJob job = std::move(*it);
  page.jobs.erase(it);
  // The task's files go with it (each download file removes its own
  // temporary name); what it saved stays.
  if (job.task) job.task->cancel();
  show_notice(page, LocalText::of(ctext::kCanceled.key), NoticeTone::Neutral);
  return true;
}

std::vector<std::shared_ptr<rt::Task>> end_cloud_jobs(CloudPage& page) {
  std::vector<std::shared_ptr<rt::Task>> tasks;
  for (CloudJob& job : page.jobs) {
    if (job.cancel_flag) job.cancel_flag->store(true);
    if (job.task) {
      job.task->cancel();
      tasks.push_back(job.task);
    }
  }
  page.jobs.clear();
  return tasks;
}

void reset_cloud_account(CloudPage& page) {
  (void)end_cloud_jobs(page);
  page.speedtest_task.reset();
  page.channel = std::make_shared<CloudChannel>();
  page.picks = std::make_shared<std::vector<std::vector<UploadItem>>>();
  page.pick_running = false;
  page.dropped.clear();

  page.path.clear();
  page.entries.clear();
  page.selection.clear();
  page.focus.reset();
  page.status.reset();
  page.shares.clear();
  page.share_created.reset();
  page.error.reset();
  page.notice.reset();
  page.status_busy = page.listing_busy = page.op_busy = page.share_create_busy = page.shares_busy =
      page.share_update_busy = page.speedtest_busy = false;
  page.connected = page.signin_needed = false;
  page.last_status_attempt.reset();

  page.shares_tab = false;
  page.rename_index.reset();
  page.rename_text.clear();
  page.new_folder_open = false;
  page.new_folder_name.clear();
  page.pending_delete.reset();
  page.pending_download.reset();
  page.pending_rename.reset();
  page.upload_conflict.reset();
  page.paste_conflict.reset();
  page.paste_conflict_is_dir = false;
  page.clipboard.clear();
  page.clipboard_cut = false;
  page.drag_items.clear();
  page.focus_target = kFocusNone;
  page.picker.reset();

  page.show_revoked = false;
  page.share_target.reset();
  page.share_name.clear();
  page.share_message.clear();
  page.share_password.clear();
  page.share_limit.clear();
  page.share_expiry = 3;
  page.share_error.reset();
  page.editing_share.reset();
  page.edit_name.clear();
  page.edit_message.clear();
  page.edit_limit.clear();
  page.edit_password.clear();
  page.edit_expiry = 0;
  page.edit_remove_password = false;
  page.edit_error.reset();
  page.revoke_token.reset();

  // The saved speed test is read again for the active account.
  page.speedtest_record.reset();
  page.speedtest_result.reset();
  page.speedtest_window = false;
  page.speedtest_phase = std::make_shared<std::string>();
  page.transport_refresh = true;
}

// ---------------------------------------------------------------- notices

LocalText download_notice(const std::string& display_name, const fs::path& saved, bool folder_walk,
                          std::uint64_t files, const std::vector<core::SavedName>& numbered) {
  // "{n}" first, so that a folder named "{n}" shows as it is.
  LocalText text = folder_walk ? keyed(ctext::kSavedFolder, {{"n", std::to_string(files)}, {"name", display_name},
                                                             {"dir", saved.string()}})
                               : keyed(ctext::kSaved, {{"name", display_name}, {"dir", saved.string()}});
  if (numbered.empty()) return text;
  return LocalText::joined({text, " ", kept_beside_text(numbered)});
}

}  // namespace zorva::gui
