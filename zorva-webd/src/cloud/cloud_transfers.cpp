// Uploads of picked files and folders (with the consent step for names that
// exist) and downloads of a file, a folder file by file, or a folder as one
// ZIP archive, each a job of its own in the cloud transfer table.
#include <algorithm>

#include <fmt/format.h>

#include <zorva/cloud/files.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/core/download_target.hpp>
#include <zorva/core/native_picker.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/webd/texts.hpp>

#include "account/account_jobs.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/cloud_texts.hpp"
#include "storage/storage_state.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

namespace fs = std::filesystem;
using nlohmann::json;

const RecordShape kUploadReq{"UploadReq", {{"path", FieldType::TextOrNull}, {"folder", FieldType::Bool}}};
const RecordShape kConfirmReq{"ConfirmReq2", {{"token", FieldType::Text, true}}};
const RecordShape kDownloadReq{"DownloadReq",
                               {{"path", FieldType::Text, true},
                                {"name", FieldType::Text, true},
                                {"dir", FieldType::Bool},
                                {"destDir", FieldType::Text},
                                {"mode", FieldType::Text},
                                {"zip", FieldType::Bool}}};

namespace {

template <class... A>
std::string text(std::string_view f, A&&... a) {
  return fmt::format(fmt::runtime(f), std::forward<A>(a)...);
}

std::string last_component(const fs::path& p) { return p.filename().string(); }

// ---------------------------------------------------------------- upload jobs

struct UploadJob {
  cloud::CloudClient client;
  fs::path local;
  std::string dest, name, target, id;
  cloud::ProgressFn progress;
  cloud::HeldFn held;
  std::shared_ptr<CloudState> state;
  bool is_folder = false;
};

rt::Awaitable<void> upload_picked_path(UploadJob job) {
  if (!job.is_folder) {
    auto r = co_await cloud::upload_cloud_file(job.client, job.local, job.target, job.progress, job.held);
    if (r)
      finish_cloud_transfer(*job.state, job.id, true, text(cloud_texts::kUploaded, job.name));
    else
      finish_cloud_transfer(*job.state, job.id, false, cloud::cloud_limit_text(r.error()));
    co_return;
  }
  std::string folder_name = last_component(job.local);
  if (folder_name.empty()) folder_name = cloud_texts::kFolderFallbackName;
  std::vector<FolderFile> files;
  Status walked = co_await rt::run_blocking([&] { return collect_upload_files(job.local, "", files); });
  if (!walked) {
    finish_cloud_transfer(*job.state, job.id, false,
                          text(cloud_texts::kReadFolder, job.local.string(), walked.error().text));
    co_return;
  }
  std::uint64_t total = 0, done = 0;
  for (const auto& f : files) total += f.size;
  const std::string_view dest = strip_slashes(job.dest);
  for (const auto& f : files) {
    std::string cloud_path =
        dest.empty() ? folder_name + "/" + f.rel : std::string(dest) + "/" + folder_name + "/" + f.rel;
    cloud::ProgressFn relay = [progress = job.progress, done, total](std::uint64_t d, std::uint64_t) {
      progress(done + d, total);
    };
    auto r = co_await cloud::upload_cloud_file(job.client, f.path, std::move(cloud_path), std::move(relay), job.held);
    if (!r) {
      finish_cloud_transfer(*job.state, job.id, false, cloud::cloud_limit_text(r.error()));
      co_return;
    }
    done += f.size;
  }
  job.progress(total, total);
  finish_cloud_transfer(*job.state, job.id, true, text(cloud_texts::kUploadedFolder, files.size(), job.name));
}

// ---------------------------------------------------------------- download jobs

struct DownloadJob {
  cloud::CloudClient client;
  std::string remote;
  fs::path target;
  std::string name, id;
  cloud::ProgressFn progress;
  std::shared_ptr<CloudState> state;
  bool archive = false, folder = false;
  // What the download may write over: the file that stood at the target
  // when the user chose to replace it, else nothing (a name taken when it
  // ends gives a numbered one).
  core::Overwrite overwrite = core::Overwrite::Nothing;
  std::shared_ptr<const core::StandingFile> stood;
};

// The name a download was saved under, as its finish text shows it: the
// local file or folder (the request's name may carry a path, a name kept
// beside an existing file a number), an archive's without its ".zip".
std::string saved_name(const fs::path& saved, bool archive) {
  std::string name = saved.filename().string();
  if (archive && name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) name.resize(name.size() - 4);
  return name;
}

core::DownloadTarget target_of(const DownloadJob& job) {
  core::DownloadTarget out(job.target);
  out.overwrite = job.overwrite;
  out.stood = job.stood;
  return out;
}

// The outcome of a download: its finish text and the files it saved under
// a numbered name.
struct Downloaded {
  std::string text;
  std::vector<core::SavedName> numbered;
};

// The folder's files, listed one folder at a time; each local component is
// the entry's name as the cloud has it (the filter keeps every one inside
// the target; only a NUL, which no local name can hold, becomes "_"). Below
// the picked folder, the folder's own name included, no link is followed.
rt::Awaitable<cloud::CloudResult<Downloaded>> download_folder(const DownloadJob& job) {
  struct Found {
    std::string cloud;
    core::DownloadTarget local;
    std::uint64_t size;
  };
  std::vector<std::pair<std::string, core::DownloadTarget>> stack{
      {std::string(strip_slashes(job.remote)), target_of(job)}};
  std::vector<Found> files;
  while (!stack.empty()) {
    auto [folder, local] = std::move(stack.back());
    stack.pop_back();
    auto entries = co_await cloud::list_cloud_dir(job.client, folder);
    if (!entries) co_return unexpected(std::move(entries).error());
    for (const auto& e : *entries) {
      // "." would list the same folder again, ".." climb out of it.
      if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find_first_of("/\\") != std::string::npos)
        continue;
      std::string path = folder + "/" + e.name;
      std::string local_name = e.name;
      std::replace(local_name.begin(), local_name.end(), '\0', '_');
      core::DownloadTarget to = local / local_name;
      if (e.is_dir)
        stack.emplace_back(std::move(path), std::move(to));
      else
        files.push_back({std::move(path), std::move(to), e.size});
    }
  }
  std::uint64_t total = 0, done = 0;
  for (const auto& f : files) total += f.size;
  // Names the cloud keeps apart may be one name on this disk (one that
  // folds case, or two that only a NUL told apart): no two files are
  // written to one.
  std::vector<fs::path> wanted;
  for (const auto& f : files) wanted.push_back(f.local.below);
  const core::DownloadTarget root(job.target);
  const bool fold = files.size() >= 2 && co_await rt::run_blocking([&] { return core::folds_case(root); });
  const std::vector<fs::path> locals = core::distinct_download_paths(wanted, fold);
  Downloaded out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    cloud::ProgressFn relay = [progress = job.progress, done, total](std::uint64_t got, std::uint64_t) {
      progress(done + got, total);
    };
    // Each file of the folder writes over what stood at its own name as it
    // began, as the folder's files are replaced.
    const core::DownloadTarget local =
        core::DownloadTarget(f.local.folder, locals[i]).with(core::Overwrite::WhatStoodThere);
    auto r = co_await cloud::download_cloud_file(job.client, f.cloud, local, std::move(relay));
    if (!r) co_return unexpected(std::move(r).error());
    if (r->numbered) out.numbered.push_back(std::move(*r));
    done += f.size;
  }
  job.progress(total, total);
  out.text = text(cloud_texts::kSavedFolder, files.size(), saved_name(job.target, false), job.target.string());
  co_return out;
}

rt::Awaitable<void> cloud_download_job(DownloadJob job) {
  cloud::CloudResult<Downloaded> outcome = Downloaded{};
  if (job.archive) {
    auto r = co_await cloud::download_cloud_zip(job.client, job.remote, target_of(job), job.progress);
    if (r) {
      Downloaded d{text(cloud_texts::kSavedZip, saved_name(r->saved.path, true), cloud::human_bytes(r->size),
                        r->saved.path.string()),
                   {}};
      if (r->saved.numbered) d.numbered.push_back(std::move(r->saved));
      outcome = std::move(d);
    } else {
      outcome = unexpected(std::move(r).error());
    }
  } else if (job.folder) {
    outcome = co_await download_folder(job);
  } else {
    auto r = co_await cloud::download_cloud_file(job.client, job.remote, target_of(job), job.progress);
    if (r) {
      Downloaded d{text(cloud_texts::kSaved, saved_name(r->path, false), r->path.string()), {}};
      if (r->numbered) d.numbered.push_back(std::move(*r));
      outcome = std::move(d);
    } else {
      outcome = unexpected(std::move(r).error());
    }
  }
  if (outcome)
    finish_cloud_transfer(*job.state, job.id, true, std::move(outcome->text), kept_beside_json(outcome->numbered));
  else
    finish_cloud_transfer(*job.state, job.id, false, cloud::cloud_limit_text(outcome.error()));
}

// Clears the dialog flag however the request ends.
struct DialogGuard {
  std::atomic<bool>& flag;
  ~DialogGuard() { flag.store(false); }
};

}  // namespace

std::string upload_target(const std::string& dest, const std::string& name) {
  if (dest.empty()) return name;
  return std::string(strip_slashes(dest)) + "/" + name;
}

std::vector<std::string> cloud_upload_task(rt::Executor ex, std::shared_ptr<CloudState> state,
                                           const cloud::CloudClient& client, const std::vector<fs::path>& paths,
                                           const std::string& dest, bool folder) {
  std::vector<std::string> ids;
  for (const auto& p : paths) {
    std::string name = last_component(p);
    if (name.empty()) name = cloud_texts::kUploadFallbackName;
    std::error_code ec;
    const bool is_folder = folder || fs::is_directory(p, ec);
    auto begun = begin_cloud_transfer(
        *state, text(is_folder ? cloud_texts::kUploadingFolder : cloud_texts::kUploading, name), true,
        core::server_label(client.base_url));
    UploadJob job{client, p, dest, name, upload_target(dest, name), begun.id,
                  cloud_progress_callback(begun.progress), cloud_held_callback(begun.progress), state, is_folder};
    job.client.on_wait = cloud_wait_callback(begun.progress);
    job.client.in_flight = begun.progress->in_flight;
    rt::Task task = rt::spawn(ex, upload_picked_path(std::move(job)));
    update_cloud_transfer(*state, begun.id, std::move(task));
    ids.push_back(begun.id);
  }
  return ids;
}

Reply cloud_upload(DaemonState st, Request& req) {
  const json body = record_of(*req.json, kUploadReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string dest = body["path"];
  const bool folder = body["folder"];
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  client.token = account_token_source();
  // Signed out: said before the user chooses anything.
  if (auto token = co_await cloud::bearer_token(client); !token) co_return cloud_error_reply(token.error());
  bool closed = false;
  if (!st.dialog_open->compare_exchange_strong(closed, true)) co_return cloud_ok_message(texts::kDialogOpen);
  std::vector<fs::path> paths;
  {
    DialogGuard guard{*st.dialog_open};
    Result<std::vector<core::PickedEntry>> picked = fail("the dialog ended abnormally");
    try {
      picked = co_await rt::run_blocking([&] { return core::run_native_picker(folder); });
    } catch (const std::exception& e) {
      picked = fail(std::string("the dialog ended abnormally: ") + e.what());
    }
    if (!picked) co_return cloud_ok_message(std::string(texts::kFilePicker) + picked.error().text);
    if (picked->empty()) co_return Response::json(200, {{"cancelled", true}, {"ok", true}});
    for (const auto& e : *picked) paths.emplace_back(e.path);
  }

  json conflicts = json::array();
  for (const auto& p : paths) {
    const std::string name = last_component(p);
    std::string target(strip_slashes(upload_target(dest, name)));
    std::string parent, leaf = target;
    if (auto cut = target.rfind('/'); cut != std::string::npos) {
      parent = target.substr(0, cut);
      leaf = target.substr(cut + 1);
    }
    auto entries = co_await cloud::list_cloud_dir(client, parent);
    if (!entries) co_return cloud_error_reply(entries.error());
    for (const auto& e : *entries)
      if (e.name == leaf) {
        conflicts.push_back(
            {{"modified", e.modified ? json(*e.modified) : json(nullptr)}, {"name", name}, {"size", e.size}});
        break;
      }
  }
  auto ex = co_await boost::asio::this_coro::executor;
  if (conflicts.empty())
    co_return Response::json(200, {{"ids", cloud_upload_task(ex, st.cloud, client, paths, dest, folder)}, {"ok", true}});
  const std::string token = "u" + std::to_string(st.cloud->next_id.fetch_add(1));
  {
    std::lock_guard lock(st.cloud->pending_m);
    st.cloud->pending_uploads[token] = PendingUpload{std::move(paths), dest, folder};
  }
  co_return Response::json(
      200, {{"confirmToken", token}, {"conflicts", std::move(conflicts)}, {"needsConfirm", true}, {"ok", true}});
}

Reply cloud_upload_confirm(DaemonState st, Request& req) {
  const json body = record_of(*req.json, kConfirmReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  std::optional<PendingUpload> held;
  {
    std::lock_guard lock(st.cloud->pending_m);
    if (auto it = st.cloud->pending_uploads.find(body["token"].get<std::string>());
        it != st.cloud->pending_uploads.end()) {
      held = std::move(it->second);
      st.cloud->pending_uploads.erase(it);
    }
  }
  if (!held) co_return cloud_ok_message(cloud_texts::kNothingToConfirm);
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  client.token = account_token_source();
  if (auto token = co_await cloud::bearer_token(client); !token) {
    // Kept for a confirm after signing in again.
    std::lock_guard lock(st.cloud->pending_m);
    st.cloud->pending_uploads.emplace(body["token"].get<std::string>(), std::move(*held));
    co_return cloud_error_reply(token.error());
  }
  auto ex = co_await boost::asio::this_coro::executor;
  co_return Response::json(
      200, {{"ids", cloud_upload_task(ex, st.cloud, client, held->paths, held->dest, held->folder)}, {"ok", true}});
}

Reply cloud_download(DaemonState st, Request& req) {
  const json body = record_of(*req.json, kDownloadReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  cloud::CloudClient client = cloud::cloud_client_from_env(st.signal_url);
  client.token = account_token_source();
  // Signed out: said now, not later in the transfer's entry.
  if (auto token = co_await cloud::bearer_token(client); !token) co_return cloud_error_reply(token.error());
  const std::string name = body["name"], mode = body["mode"];
  const bool dir = body["dir"], archive = dir && body["zip"].get<bool>();
  std::string folder(core::trim_unicode_whitespace(body["destDir"].get<std::string>()));
  if (folder.empty()) folder = st.download_dir;
  if (Status ok = require_picked_folder(*st.picked_folders, folder); !ok)
    co_return cloud_ok_message(std::string(texts::kNotPickedFolder) + ok.error().text);
  const std::string file_name = base_name(name) + (archive ? ".zip" : "");
  fs::path target = fs::path(folder) / file_name;
  core::Overwrite overwrite = core::Overwrite::Nothing;
  std::shared_ptr<const core::StandingFile> stood;
  if (!dir || archive) {
    std::error_code ec;
    // A link at the name counts as taken (the download will not write
    // through it), wherever it points.
    const fs::file_status there = fs::symlink_status(target, ec);
    if (!ec && fs::exists(there)) {
      if (mode == "keepboth") {
        // The first free numbered name now; one taken by the time the
        // download ends gives the next (nothing is written over).
        target = keep_both_target(target);
      } else if (mode == "replace") {
        // The very file the user chose to replace, as it is now.
        overwrite = core::Overwrite::WhatStoodThere;
        stood = co_await rt::run_blocking([&] { return core::standing_file(core::DownloadTarget(target)); });
      } else {
        const std::uint64_t size = fs::is_regular_file(there) ? fs::file_size(target, ec) : 0;
        co_return Response::json(
            200, {{"name", file_name}, {"needsConfirm", true}, {"ok", true}, {"size", ec ? 0 : size}});
      }
    }
  }
  // The row names what is saved: "../../x.bin" is saved, and shown, as
  // x.bin, and a kept-both name as the name it took.
  const std::string label =
      text(cloud_texts::kDownloading, dir && !archive ? base_name(name) + "/" : target.filename().string());
  auto begun = begin_cloud_transfer(*st.cloud, label, false, core::server_label(client.base_url));
  DownloadJob job{client,   body["path"], target, name,      begun.id, cloud_progress_callback(begun.progress),
                  st.cloud, archive,      dir,    overwrite, std::move(stood)};
  auto ex = co_await boost::asio::this_coro::executor;
  rt::Task task = rt::spawn(ex, cloud_download_job(std::move(job)));
  update_cloud_transfer(*st.cloud, begun.id, std::move(task));
  co_return Response::json(200, {{"id", begun.id}, {"ok", true}});
}

}  // namespace zorva::webd
