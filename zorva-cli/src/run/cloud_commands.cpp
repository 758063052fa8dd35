/*
 * Runs the cloud subcommands of the command line. run_cloud_command builds a client from flags,
 * environment and settings, then dispatches on the command's variant to one coroutine per verb,
 * with the sharing verbs handled by run_share_verb. A verb calls the cloud library, emits a JSON
 * event and prints a plain line that cloud_print drops in JSON mode. Transfers share a Reporter,
 * which draws the progress line on stderr and supplies the byte count and rate for the final
 * message. The text-building functions in the middle take their inputs as arguments.
 */
#include <zorva/cli/cloud_commands.hpp>

#include <zorva/cli/cloud_share_commands.hpp>
#include <zorva/cli/diagnostics_command.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/progress_meter.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/cloud/busy.hpp>
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/texts.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/core/download_target.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/profile_reset.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/transfer.hpp>

#include "run/cloud_verbs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

namespace zorva::cli {

namespace fs = std::filesystem;
using cloudlib::CloudClient;
using cloudlib::CloudClientError;
using cloudlib::CloudHttpMode;

namespace {

using Clock = std::chrono::steady_clock;

// The result is a view into the caller's text, which must outlive it. A text of slashes alone
// becomes empty.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

void print(const std::string& line) { detail::cloud_print(line); }

void end_progress_line() {
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// The progress line of one transfer: redrawn when the whole percentage
// changes and at the end; safe to call from parts that finish at once. The
// percentage stays below 100 until the verb confirms the transfer, and the
// rates count only what this run moved.
class Reporter {
 public:
  explicit Reporter(std::string label) : label_(std::move(label)), rate_(Clock::now()) {}
  void report(std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(m_);
    draw(done, total, false);
  }
  cloudlib::ProgressFn fn() {
    // The callback holds a bare pointer to this Reporter, so the Reporter must outlive the
    // transfer that was given it. The verbs keep it as a local of their coroutine.
    return [this](std::uint64_t d, std::uint64_t t) { report(d, t); };
  }
  // Told the bytes of an upload that earlier runs had stored: no rate of
  // this run counts them.
  cloudlib::HeldFn held_fn() {
    return [this](std::uint64_t bytes) {
      std::lock_guard lock(m_);
      rate_.hold(bytes, Clock::now());
    };
  }
  // The transfer is confirmed: its last report drawn at 100 % and the line
  // ended.
  void finish() {
    std::lock_guard lock(m_);
    confirmed_ = true;
    // Forced, because the last report usually drew the same whole percentage already and would be
    // skipped. Nothing is drawn when no report came or the last one fell short of its total.
    if (reported_ && done_ == total_) draw(done_, total_, true);
    end_progress_line();
  }
  // The transfer failed: the line ended when one was drawn, so that the
  // error starts a line of its own.
  void abandon() {
    std::lock_guard lock(m_);
    if (drawn_) end_progress_line();
    drawn_ = false;
  }
  std::uint64_t done() const {
    std::lock_guard lock(m_);
    return done_;
  }
  std::string rate() const {
    std::lock_guard lock(m_);
    return rate_suffix(rate_.moved(done_), rate_.elapsed(Clock::now()));
  }

 private:
  void draw(std::uint64_t done, std::uint64_t total, bool force) {
    const auto now = Clock::now();
    // Fed on every report, before the early return below, so the rate also sees the steps that do
    // not redraw the line.
    rate_.note(done, total, now);
    reported_ = true;
    done_ = done;
    total_ = total;
    // A total of zero counts as 0 % and avoids the division.
    const std::int64_t pct = total == 0 ? 0 : static_cast<std::int64_t>(static_cast<double>(done) * 100.0 / total);
    const std::int64_t prev = std::exchange(last_, pct);
    // last_ starts at -1, so the first report always draws. After that, going from 1000 to 1005
    // bytes of 100000 stays at 1 % and is skipped; a report with done equal to total is drawn
    // regardless.
    if (!force && pct == prev && done != total) return;
    const std::string line = progress_line_at(label_, shown_percent(done, total, confirmed_), done, total,
                                              rate_.rate(done, now), std::nullopt);
    // The carriage return overwrites the line in place, and the trailing spaces cover what a
    // slightly longer previous line left behind.
    std::fprintf(stderr, "\r%s     ", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  mutable std::mutex m_;
  std::string label_;
  RunRate rate_;
  std::uint64_t done_ = 0, total_ = 0;
  std::int64_t last_ = -1;
  bool reported_ = false, confirmed_ = false, drawn_ = false;
};

// Text with invalid UTF-8 sequences replaced.
std::string lossy(std::string s) {
  // Valid text is returned untouched; otherwise the text is rebuilt code point by code point.
  if (core::valid_utf8(s)) return s;
  std::string fixed;
  std::size_t i = 0;
  while (i < s.size()) core::append_utf8(fixed, core::next_code_point(s, i));
  return fixed;
}

std::string path_text(const fs::path& p) { return lossy(p.string()); }

// The last component of a local path; trailing separators do not count, so
// "photos/" (as a shell completes a folder) names photos. Empty for a path
// without one: "", a root, "." or "..".
fs::path last_component(const fs::path& local) {
  // The loop below stops at one character, so the root "/" survives and then has no file name.
  // "photos//" becomes "photos".
  std::string text = local.string();
  auto separator = [](char ch) { return ch == '/' || ch == fs::path::preferred_separator; };
  while (text.size() > 1 && separator(text.back())) text.pop_back();
  fs::path name = fs::path(text).filename();
  if (name == "." || name == "..") return {};
  return name;
}

// "2026-12-28 03:58 UTC" of a Unix time in seconds.
std::string modified_text(std::int64_t unix_secs) {
  // Times before 1970 are shown as the epoch, which keeps the unsigned arithmetic below in range.
  const std::uint64_t t = unix_secs < 0 ? 0 : static_cast<std::uint64_t>(unix_secs);
  // The hour comes from the seconds of the day and the minute from the seconds of the hour. For
  // 14280 seconds into a day that is 14280 / 3600 = 3 and 3480 / 60 = 58, so 03:58.
  return fmt::format("{} {:02}:{:02} UTC", utc_date_text(t), t % 86400 / 3600, t % 3600 / 60);
}

// ---------------------------------------------------------------- status

rt::Awaitable<Status> run_status(const CloudClient& c, bool mode_hidden) {
  auto st = co_await cloudlib::fetch_cloud_status(c);
  if (!st) co_return unexpected(cloudlib::cloud_error(st.error()));
  const std::optional<std::string> transport = c.label();
  json::Value ev = {{"event", "status"},
                    {"plan", st->plan},
                    {"storage", {{"used", st->usage.bytes}, {"objects", st->usage.objects}, {"limit", st->limits.storage_bytes}}},
                    {"traffic",
                     {{"month", st->traffic.month},
                      {"ingress", st->traffic.ingress},
                      {"ingressLimit", st->limits.ingress_bytes},
                      {"egress", st->traffic.egress},
                      {"egressLimit", st->limits.egress_bytes}}},
                    {"httpMode", std::string(cloudlib::http_mode_name(c.http_mode))}};
  // Written as an explicit null when there is no label, so the key is present in each status
  // event.
  ev["transport"] = transport ? json::Value(*transport) : json::Value(nullptr);
  // While the profile is locked the stored speedtest (and the account's
  // HTTP mode setting) cannot be read: never shown as "none stored".
  const bool locked = core::profile_is_locked();
  ev["profileLocked"] = locked;
  emit_json_event(ev);
  // Spares JSON mode the lookup of the saved speedtest and the building of a text that would not
  // be printed.
  if (json_mode()) co_return Status{};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  print(cloud_status_text(*st, transport, c.http_mode, cloudlib::saved_speedtest(c.base_url), now.count(),
                          HiddenByLock{mode_hidden, locked}));
  co_return Status{};
}

// ---------------------------------------------------------------- ls

rt::Awaitable<Status> run_ls(const CloudClient& c, const cloud::Ls& cmd) {
  auto entries = co_await cloudlib::list_cloud_dir(c, cmd.path);
  if (!entries) co_return unexpected(cloudlib::cloud_error(entries.error()));
  // Each entry goes out both as an event and as a line. The event carries the raw name, the line
  // the escaped one.
  for (const cloudlib::Entry& e : *entries) {
    json::Value ev = {{"event", "entry"}, {"path", cmd.path}, {"name", e.name}, {"size", e.size}, {"isDir", e.is_dir}};
    ev["modified"] = e.modified ? json::Value(*e.modified) : json::Value(nullptr);
    emit_json_event(ev);
    print(cloud_listing_line(e) + "\n");
  }
  if (entries->empty()) print("(empty)\n");
  co_return Status{};
}

// ---------------------------------------------------------------- up


rt::Awaitable<Status> run_up(const CloudClient& c, const cloud::Up& cmd) {
  const fs::path local(cmd.local);
  const std::string name = upload_file_name(local);
  const std::string remote = upload_remote_path(cmd.dest, name);
  // Without --force the parent folder is listed and searched for the target's name, before any
  // byte is sent. For a folder upload this looks for the folder's own name, so an existing one is
  // refused as a whole.
  if (!cmd.force) {
    const std::string_view trimmed = trim_slashes(remote);
    const auto slash = trimmed.rfind('/');
    // "docs/a/b.txt" splits into the parent "docs/a" and the leaf "b.txt". A path without a slash
    // has an empty parent, which lists the top folder.
    const std::string parent = slash == std::string_view::npos ? "" : std::string(trimmed.substr(0, slash));
    const std::string leaf(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    auto entries = co_await cloudlib::list_cloud_dir(c, parent);
    if (!entries) co_return unexpected(cloudlib::cloud_error(entries.error()));
    for (const cloudlib::Entry& e : *entries)
      if (e.name == leaf)
        co_return core::fail_usage(fmt::format("'{}' already exists ({}{}). Re-run with --force to overwrite.", remote,
                                   cloudlib::human_bytes(e.size),
                                   e.modified ? ", modified " + modified_text(*e.modified) : std::string()));
  }
  Reporter rep("Uploading");
  std::error_code ec;
  // With ec this does not throw: a path that is missing or cannot be examined counts as no
  // directory and goes to the file upload, whose error is then reported.
  if (!fs::is_directory(local, ec)) {
    cloudlib::ProgressFn progress = rep.fn();
    auto r = co_await cloudlib::upload_cloud_file(c, local, remote, std::move(progress), rep.held_fn());
    if (!r) {
      rep.abandon();
      co_return unexpected(cloudlib::cloud_error(r.error()));
    }
    rep.finish();
    emit_json_event({{"event", "uploaded"}, {"local", cmd.local}, {"path", remote}, {"files", 1}, {"bytes", rep.done()}});
    print("Uploaded " + escape_for_terminal(remote) + rep.rate() + "\n");
    co_return Status{};
  }
  const fs::path last = last_component(local);
  // A path such as "." or "/" has no last component, so a fixed name stands in.
  const std::string folder = last.empty() ? "folder" : last.string();
  std::vector<cloudlib::LocalFile> files;
  // The walk over the disk blocks, so it is handed to run_blocking. The lambda may capture by
  // reference, because this coroutine waits here until it is done.
  if (auto st = co_await rt::run_blocking([&] { return cloudlib::collect_upload_files(local, "", files); }); !st)
    co_return core::fail_local("read " + cmd.local + ": " + st.error().text);
  // Summed before the first upload, so that one percentage covers the whole folder.
  std::uint64_t total = 0;
  for (const cloudlib::LocalFile& f : files) total += f.size;
  std::uint64_t done = 0;
  const std::string dest(trim_slashes(cmd.dest));
  for (const cloudlib::LocalFile& f : files) {
    // With dest "/backup/", folder "photos" and the relative path "a/1.jpg", the file is stored as
    // "backup/photos/a/1.jpg".
    const std::string path = (cmd.dest.empty() ? folder : dest + "/" + folder) + "/" + f.rel;
    // done is captured by value as the bytes of the files already finished. With 300 bytes
    // finished and 50 of the current file sent, the line shows 350 of the total.
    cloudlib::ProgressFn progress = [&rep, done, total](std::uint64_t d, std::uint64_t) { rep.report(done + d, total); };
    auto r = co_await cloudlib::upload_cloud_file(c, f.path, path, std::move(progress), rep.held_fn());
    if (!r) {
      // The first failure ends the run; files uploaded before it are not removed here.
      rep.abandon();
      co_return unexpected(cloudlib::cloud_error(r.error()));
    }
    done += f.size;
  }
  // Brings the count to the full total even for a folder without files or a last file that never
  // reported, so that finish() has a complete state to draw.
  rep.report(total, total);
  rep.finish();
  emit_json_event({{"event", "uploaded"}, {"local", cmd.local}, {"dest", cmd.dest}, {"files", files.size()}, {"bytes", rep.done()}});
  print(fmt::format("Uploaded {} file(s) from {}/{}\n", files.size(), escape_for_terminal(name), rep.rate()));
  co_return Status{};
}

// ---------------------------------------------------------------- down

// The "saved" event: `extra` after the paths, and "keptBeside" (the files
// saved under numbered names because their own were taken when they ended:
// each {"taken", "saved"}) when there are any.
void json_saved(const std::string& remote, const fs::path& local, nlohmann::json extra,
                const std::vector<core::SavedName>& numbered) {
  nlohmann::json ev = {{"event", "saved"}, {"path", remote}, {"local", path_text(local)}};
  // Assigned key by key, so an entry in extra replaces a key of the same name set above.
  for (auto& [k, v] : extra.items()) ev[k] = v;
  if (!numbered.empty()) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& n : numbered) kept.push_back({{"taken", n.wanted}, {"saved", path_text(n.path)}});
    ev["keptBeside"] = std::move(kept);
  }
  emit_json_event(ev);
}

// A file that appeared at a download's name while it ran is kept: the
// download says where it went instead.
void say_kept_beside(const std::vector<core::SavedName>& numbered) {
  for (const auto& n : numbered) {
    const std::string line = fmt::format("note: {} appeared in {} while it downloaded and was kept; saved as {}\n",
                                         escape_for_terminal(n.wanted),
                                         escape_for_terminal(n.path.parent_path().string()),
                                         escape_for_terminal(n.path.filename().string()));
    // Goes straight to stderr rather than through cloud_print, so the note also appears in JSON
    // mode.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

// Has three paths: a folder as one zip, a single file, or a whole tree. The tree is listed
// completely before anything is fetched, so a listing error leaves no partial download.
rt::Awaitable<Status> run_down(const CloudClient& c, const cloud::Down& cmd) {
  const fs::path dir = cmd.to ? fs::path(*cmd.to) : fs::path(core::default_download_dir());
  const std::string name = download_item_name(cmd.path);
  Reporter rep("Downloading");
  if (cmd.zip) {
    const fs::path target = dir / (name + ".zip");
    cloudlib::ProgressFn progress = rep.fn();
    auto r = co_await cloudlib::download_cloud_zip(c, cmd.path, target, std::move(progress));
    if (!r) {
      rep.abandon();
      co_return unexpected(cloudlib::cloud_error(r.error()));
    }
    rep.finish();
    std::vector<core::SavedName> numbered;
    // numbered is set when the wanted name was taken and the file was saved under another; only
    // then is there something to report as kept beside.
    if (r->saved.numbered) numbered.push_back(r->saved);
    json_saved(cmd.path, r->saved.path, {{"zip", true}, {"bytes", r->size}}, numbered);
    say_kept_beside(numbered);
    print(fmt::format("Saved {} ({}){}\n", escape_for_terminal(r->saved.path.string()), cloudlib::human_bytes(r->size),
                      rep.rate()));
    co_return Status{};
  }
  const fs::path target = dir / name;
  if (!cmd.dir) {
    cloudlib::ProgressFn progress = rep.fn();
    auto r = co_await cloudlib::download_cloud_file(c, cmd.path, target, std::move(progress));
    if (!r) {
      rep.abandon();
      co_return unexpected(cloudlib::cloud_error(r.error()));
    }
    rep.finish();
    std::vector<core::SavedName> numbered;
    if (r->numbered) numbered.push_back(*r);
    json_saved(cmd.path, r->path, {{"files", 1}, {"bytes", rep.done()}}, numbered);
    say_kept_beside(numbered);
    print(fmt::format("Saved {}{}\n", escape_for_terminal(r->path.string()), rep.rate()));
    co_return Status{};
  }
  // The tree, listed folder by folder, then fetched file by file.
  const std::string root(trim_slashes(cmd.path));
  // An explicit stack takes the place of recursion. Each folder popped adds its subfolders to the
  // stack and its files to the flat list.
  std::vector<std::string> stack{root};
  std::vector<std::pair<std::string, std::uint64_t>> files;
  while (!stack.empty()) {
    const std::string folder = stack.back();
    stack.pop_back();
    auto entries = co_await cloudlib::list_cloud_dir(c, folder);
    if (!entries) co_return unexpected(cloudlib::cloud_error(entries.error()));
    for (const cloudlib::Entry& e : *entries) {
      // These names become local path components below, so one holding a separator or ".." could
      // lead outside the target folder.
      if (skipped_listing_name(e.name)) continue;
      const std::string path = folder + "/" + e.name;
      if (e.is_dir)
        stack.push_back(path);
      else
        files.emplace_back(path, e.size);
    }
  }
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.second;
  std::vector<fs::path> wanted;
  for (const auto& f : files) {
    std::string_view rel = f.first;
    // With the root "photos", the path "photos/a/1.jpg" leaves "/a/1.jpg"; the split below drops
    // the empty piece before the first slash.
    if (rel.starts_with(root)) rel.remove_prefix(root.size());
    fs::path local;
    std::size_t start = 0;
    while (start <= rel.size()) {
      // Clamping to the size turns npos into a normal end, so end + 1 cannot wrap and the loop
      // finishes. "/a/1.jpg" gives the pieces "a" and "1.jpg", then start is 9, past the length 8.
      const std::size_t end = std::min(rel.find('/', start), rel.size());
      // Pieces are appended one at a time and without slashes, since appending a path that begins
      // with a slash would replace the whole of local.
      if (end > start) local /= std::string(rel.substr(start, end - start));
      start = end + 1;
    }
    wanted.push_back(std::move(local));
  }
  // Names the cloud keeps apart may be one name on this disk (one that
  // folds case): no two files are written to one.
  const bool fold =
      files.size() >= 2 && co_await rt::run_blocking([&] { return core::folds_case(core::DownloadTarget(target)); });
  // The results are used by position: locals[i] has to belong to files[i] in the loop below. With
  // fewer than two files no clash is possible, so the disk was not probed for case folding.
  const std::vector<fs::path> locals = core::distinct_download_paths(wanted, fold);
  std::uint64_t fetched = 0;
  std::vector<core::SavedName> numbered;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, size] = files[i];
    // Below the --to folder, the folder's own name included, no link is
    // followed.
    const core::DownloadTarget local = core::DownloadTarget(target) / locals[i];
    cloudlib::ProgressFn progress = [&rep, fetched, total](std::uint64_t d, std::uint64_t) { rep.report(fetched + d, total); };
    auto r = co_await cloudlib::download_cloud_file(c, path, local, std::move(progress));
    if (!r) {
      rep.abandon();
      co_return unexpected(cloudlib::cloud_error(r.error()));
    }
    if (r->numbered) numbered.push_back(std::move(*r));
    // Advances by the size from the listing, which total was summed from, so the base stays
    // consistent with the total even if a file's real length differs.
    fetched += size;
  }
  // Closes the gap that such a difference, or an empty tree, would leave before finish().
  rep.report(total, total);
  rep.finish();
  json_saved(cmd.path, target, {{"files", files.size()}, {"bytes", rep.done()}}, numbered);
  say_kept_beside(numbered);
  print(fmt::format("Saved {} file(s) → {}{}\n", files.size(), escape_for_terminal(target.string()), rep.rate()));
  co_return Status{};
}

// ---------------------------------------------------------------- rm, mkdir, mv, cp

rt::Awaitable<Status> run_rm(const CloudClient& c, const cloud::Rm& cmd) {
  auto r = co_await cloudlib::remove_cloud_path(c, cmd.path, cmd.dir);
  if (!r) co_return unexpected(cloudlib::cloud_error(r.error()));
  emit_json_event({{"event", "deleted"}, {"path", cmd.path}, {"dir", cmd.dir}});
  // The names as typed may hold what a terminal would act on.
  print("Deleted " + escape_for_terminal(cmd.path) + "\n");
  co_return Status{};
}

rt::Awaitable<Status> run_mkdir(const CloudClient& c, const cloud::Mkdir& cmd) {
  auto r = co_await cloudlib::make_cloud_dir(c, cmd.path);
  if (!r) co_return unexpected(cloudlib::cloud_error(r.error()));
  emit_json_event({{"event", "created"}, {"path", cmd.path}});
  print("Created " + escape_for_terminal(cmd.path) + "/\n");
  co_return Status{};
}

// The parameters are references held across suspensions, so the caller must keep the strings alive
// until the coroutine has finished.
rt::Awaitable<Status> run_copy_move(const CloudClient& c, const std::string& op, const std::string& from,
                                    const std::string& to, bool dir, bool overwrite) {
  auto r = co_await cloudlib::copy_move_cloud(c, op, from, to, dir, overwrite);
  if (!r) {
    // Only the text is replaced; the rest of the error stays as cloud_error set it.
    Error e = cloudlib::cloud_error(r.error());
    e.text = copy_move_error_text(r.error(), dir);
    co_return unexpected(std::move(e));
  }
  const bool move = op == "move";
  emit_json_event({{"event", move ? "moved" : "copied"},
                   {"from", from},
                   {"to", to},
                   {"dir", dir},
                   {"count", r->count},
                   {"bytes", r->bytes}});
  // The file count is given for folders only, since a single file needs just its size.
  const std::string suffix = dir ? fmt::format(" ({} file(s), {})", r->count, cloudlib::human_bytes(r->bytes))
                                 : fmt::format(" ({})", cloudlib::human_bytes(r->bytes));
  print(fmt::format("{} {} → {}{}\n", move ? "Moved" : "Copied", escape_for_terminal(from), escape_for_terminal(to),
                    suffix));
  co_return Status{};
}

const char* verb_name(const CloudCommand& v) {
  // Indexed by the variant's position, so the order must match the alternatives of CloudCommand. A
  // new alternative needs its name at the same place, or the lookup names the wrong verb or reads
  // past the end.
  static constexpr const char* kNames[] = {"status", "ls",    "up",         "down",    "rm",
                                           "mkdir",  "mv",    "cp",         "share",   "shares",
                                           "edit-share", "unshare", "portal", "brand", "speedtest"};
  return kNames[v.index()];
}

}  // namespace

// ---------------------------------------------------------------- pure parts

std::string cloud_listing_line(const cloudlib::Entry& e) {
  const std::string name = escape_for_terminal(e.name);
  // Folders show a dash in the ten-wide size column, so that names line up with those of files.
  if (e.is_dir) return fmt::format("{:>10}  {}/", "-", name);
  return fmt::format("{:>10}  {}", cloudlib::human_bytes(e.size), name);
}

std::string upload_file_name(const fs::path& local) {
  const fs::path name = last_component(local);
  // Covers paths without a last component, such as "/" or "..".
  if (name.empty()) return "upload.bin";
  return lossy(name.string());
}

std::string upload_remote_path(std::string_view dest, std::string_view name) {
  // dest is taken as a folder, not as a new file name: "/docs/" and "a.txt" give "docs/a.txt".
  const std::string joined = dest.empty() ? std::string(name) : std::string(trim_slashes(dest)) + "/" + std::string(name);
  // The server keeps a path without white space or "/" at its ends: the
  // name said and looked for is the one it stores.
  return std::string(core::trim_path_ends(joined));
}

std::string base_name(std::string_view name) { return ::zorva::s3::base_name(name); }

std::string download_item_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path that is empty or only slashes names no item, so a fixed name is used. "a/b/" gives "b".
  if (path.empty()) return "download.bin";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return base_name(path);
}

bool skipped_listing_name(std::string_view name) {
  // "." would list its own folder again (or be written onto the folder).
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos;
}

std::string rate_suffix(std::uint64_t done, std::chrono::duration<double> elapsed) {
  // No rate is given when nothing moved or within the first 50 ms, where the quotient would mean
  // little or divide by zero. 10000000 bytes in 2 seconds count as 5000000 per second.
  if (done == 0 || elapsed.count() <= 0.05) return "";
  return " · " + cloudlib::human_bytes(static_cast<std::uint64_t>(static_cast<double>(done) / elapsed.count())) + "/s";
}

// Recovers an HTTP status code from the start of the error text: "409: exists" gives 409. A text
// such as "connect failed: timeout" gives nothing, because the part before the colon is longer
// than three characters.
std::optional<int> cloud_error_detail(const CloudClientError& e) {
  if (e.kind != CloudClientError::Kind::Other) return std::nullopt;
  const auto colon = e.text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view head(e.text.data(), colon);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.remove_suffix(1);
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  // The limit of three characters also keeps v within int. It applies after blanks and one plus
  // sign are removed.
  if (head.empty() || head.size() > 3) return std::nullopt;
  int v = 0;
  for (char ch : head) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (v < 100 || v > 599) return std::nullopt;
  return v;
}

std::string copy_move_error_text(const CloudClientError& e, bool dir) {
  const std::string text = cloudlib::cloud_limit_text(e);
  // An empty optional compares unequal to 409, so errors without a readable code also keep their
  // plain text.
  if (cloud_error_detail(e) != 409) return text;
  return text + " — re-run with --overwrite to " +
         (dir ? "merge into the existing folder (same-named files are replaced)" : "replace the existing file");
}

std::string speedtest_summary(const cloudlib::SpeedtestRecord& r, std::int64_t now_unix) {
  std::string age;
  // A record without a usable time is called "earlier" rather than being counted from 1970.
  if (r.at < 1) {
    age = "earlier";
  } else {
    // A record from the future, as after a clock change, is clamped to age 0 and reads "just now".
    // Ages are cut down to whole units: 7300 seconds are 2 h, 200000 seconds are 2 days.
    const std::int64_t s = std::max<std::int64_t>(now_unix - r.at, 0);
    if (s < 3600)
      age = "just now";
    else if (s < 86400)
      age = fmt::format("{} h ago", s / 3600);
    else
      age = fmt::format("{} day(s) ago", s / 86400);
  }
  const auto rate = rate_text;
  // A parallel count of 0 is shown as 1, and a missing QUIC result is spelled out instead of being
  // shown as a zero rate.
  return fmt::format("measured {} over {}: 1× {}, {}× {}, QUIC {}", age, r.protocol.value_or("HTTPS"),
                     rate(r.single_up_bps), r.parallel == 0 ? 1 : r.parallel, rate(r.parallel_up_bps),
                     r.quic_up_bps ? rate(*r.quic_up_bps) : std::string("not measured"));
}

std::string http_mode_line(CloudHttpMode mode, bool hidden) {
  return "HTTP mode: " + std::string(cloudlib::http_mode_name(mode)) + (hidden ? texts::kModeHiddenByLock : "") +
         "\n";
}

std::string cloud_status_text(const cloudlib::CloudStatus& s, const std::optional<std::string>& transport,
                              CloudHttpMode mode, const std::optional<cloudlib::SpeedtestRecord>& speedtest,
                              std::int64_t now_unix, HiddenByLock hidden) {
  // A limit of 0 means that there is none.
  auto limit = [](std::uint64_t v) { return v == 0 ? std::string("unlimited") : cloudlib::human_bytes(v); };
  std::string out = "Plan:    " + escape_for_terminal(s.plan) + "\n";
  out += fmt::format("Storage: {} / {}  ({} object(s))\n", cloudlib::human_bytes(s.usage.bytes), limit(s.limits.storage_bytes),
                     s.usage.objects);
  out += fmt::format("Traffic {}: up {} / {} · down {} / {}\n", escape_for_terminal(s.traffic.month),
                     cloudlib::human_bytes(s.traffic.ingress), limit(s.limits.ingress_bytes),
                     cloudlib::human_bytes(s.traffic.egress), limit(s.limits.egress_bytes));
  if (transport) out += "Transport: " + *transport + " (not QUIC)\n";
  out += http_mode_line(mode, hidden.http_mode);
  // The lock is tested before the record, so that an unreadable speedtest is not reported as one
  // that was never stored.
  if (hidden.speedtest)
    out += texts::kSpeedtestHiddenByLock;
  else if (speedtest)
    out += "Speedtest: " + speedtest_summary(*speedtest, now_unix) + "\n";
  else
    out += "Speedtest: none stored (run `zorva cloud speedtest`)\n";
  return out;
}

// ---------------------------------------------------------------- the runner

void detail::cloud_print(const std::string& line) {
  // Lets the verbs print without asking for the mode themselves.
  if (json_mode()) return;
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Settles the HTTP mode in rising precedence: HTTP/1 as the default, the environment variable, the
// stored setting, then --http-mode. A bad word in the flag is an error, while an unknown one in
// the environment or settings is ignored.
Result<CloudClient> cloud_command_client(const Cloud& cmd) {
  CloudHttpMode mode = CloudHttpMode::Http1;
  if (const char* v = std::getenv(std::string(cloudlib::texts::kCloudHttpVariable).c_str()); v && core::valid_utf8(v))
    if (auto m = cloudlib::parse_cloud_mode(v)) mode = *m;
  std::optional<std::string> cloud_url;
  if (const char* v = std::getenv(std::string(cloudlib::texts::kCloudUrlVariable).c_str()); v && core::valid_utf8(v))
    cloud_url = v;
  CloudClient c = cloudlib::new_cloud_client(
      cloudlib::cloud_base_url(cmd.signal, cloud_url ? std::optional<std::string_view>(*cloud_url) : std::nullopt), mode);
  c.inflight_budget = cloudlib::inflight_budget_mb().value_or(64ull << 20);
  // The client's own value is passed as the fallback, so it stands when the setting gives none.
  c.stall_timeout = core::seconds_setting(cloudlib::texts::kStallVariable, c.stall_timeout);
  // QUIC can be enabled by variable or flag; forcing it is possible by variable only.
  c.quic_enabled = cloudlib::env_flag_on(cloudlib::texts::kCloudQuicVariable) || cmd.quic;
  c.quic_forced = cloudlib::env_flag_on(cloudlib::texts::kCloudQuicForceVariable);
  if (cmd.http_mode) {
    auto m = cloudlib::parse_cloud_mode(*cmd.http_mode);
    if (!m) return core::fail_usage("--http-mode '" + *cmd.http_mode + "': expected auto, h2-adaptive or http1");
    cloudlib::set_http_mode(c, *m);
  } else {
    // The settings are loaded only when the flag is absent, because the flag would override them
    // anyway.
    const core::AppSettings s = core::load_settings();
    if (s.cloud_http_mode)
      if (auto m = cloudlib::parse_cloud_mode(*s.cloud_http_mode)) cloudlib::set_http_mode(c, *m);
  }
  return c;
}

// Takes cmd by value, so the coroutine owns it: the verbs receive references into cmd.command that
// must stay valid across their suspensions.
rt::Awaitable<Status> run_cloud_command(Cloud cmd) {
  auto client = cloud_command_client(cmd);
  if (!client) co_return unexpected(client.error());
  // Refers into the local result, which lives until the co_awaited verb has returned.
  const CloudClient& c = *client;
  // The mode comes from the account's settings unless --http-mode names it;
  // a locked profile hides them, and the mode is then the default.
  const bool mode_hidden = !cmd.http_mode && core::profile_is_locked();
  if (std::holds_alternative<cloud::Status>(cmd.command)) co_return co_await run_status(c, mode_hidden);
  if (auto* v = std::get_if<cloud::Ls>(&cmd.command)) co_return co_await run_ls(c, *v);
  if (auto* v = std::get_if<cloud::Up>(&cmd.command)) co_return co_await run_up(c, *v);
  if (auto* v = std::get_if<cloud::Down>(&cmd.command)) co_return co_await run_down(c, *v);
  if (auto* v = std::get_if<cloud::Rm>(&cmd.command)) co_return co_await run_rm(c, *v);
  if (auto* v = std::get_if<cloud::Mkdir>(&cmd.command)) co_return co_await run_mkdir(c, *v);
  // The operation word bound to a name (no temporary inside co_await).
  const std::string move_op = "move", copy_op = "copy";
  if (auto* v = std::get_if<cloud::Mv>(&cmd.command))
    co_return co_await run_copy_move(c, move_op, v->from, v->to, v->dir, v->overwrite);
  if (auto* v = std::get_if<cloud::Cp>(&cmd.command))
    co_return co_await run_copy_move(c, copy_op, v->from, v->to, v->dir, v->overwrite);
  // An empty result means that the verb is not one of the sharing group; only then does control
  // reach the error below, which names the verb.
  if (auto done = co_await detail::run_share_verb(c, cmd.command, mode_hidden)) co_return std::move(*done);
  co_return core::fail_usage(std::string("cloud ") + verb_name(cmd.command) + " " + texts::kNotAvailable);
}

}  // namespace zorva::cli
