#include "cloud/cloud_model.hpp"

#include "cloud/cloud_texts.hpp"
#include "format/format.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "ui/speed_gauge.hpp"

#include <zorva/core/json.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>

namespace zorva::gui {

namespace fs = std::filesystem;

CloudPage::CloudPage() = default;
CloudPage::~CloudPage() {
  // Aborted tasks end at their next wait, a request on the cloud client's
  // HTTP thread with them (a server that keeps it waiting does not hold the
  // window's end). Until every job has ended the runtime stays: a job's last
  // copy of the client must not be released on that HTTP thread, nor its
  // completion reach a gone runtime.
  jobs.clear();
  speedtest_task.reset();
  std::shared_ptr<void> http;
  if (client) http = client->http;
  work.wait_and_release(std::move(http));
}

void show_error(CloudPage& page, LocalText text, bool reloads) {
  page.error = std::move(text);
  page.error_reloads = reloads;
}

void show_notice(CloudPage& page, LocalText text, NoticeTone tone) {
  page.notice = std::move(text);
  page.notice_tone = tone;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

std::string remote_folder_name(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  const auto slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

std::string items_label(std::size_t n) {
  return t_fmt(ctext::kItemsN.key, ctext::kItemsN.text, {{"n", std::to_string(n)}});
}

std::string error_text(const cl::CloudClientError& e) { return cl::cloud_limit_text(e); }

std::string size_text(std::uint64_t n) {
  return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
}
std::string cap_text(std::uint64_t n) {
  return n == 0 ? t_or(ctext::kUnlimited.key, ctext::kUnlimited.text) : size_text(n);
}

std::optional<std::string> transport_line(const CloudPage& page) {
  if (!page.client) return std::nullopt;
  const std::optional<std::string> label = page.client->label();
  if (!label) return std::nullopt;
  std::string line = t_fmt(ctext::kProtocolLine.key, ctext::kProtocolLine.text, {{"proto", *label}});
  if (page.quic_uploads) line += "  " + t_or(ctext::kUploadsQuic.key, ctext::kUploadsQuic.text);
  return line;
}

std::string account_summary_text(const cl::CloudStatus& s) {
  return plan_name(s.plan) + " \u00B7 " + size_text(s.usage.bytes) + " / " + cap_text(s.limits.storage_bytes);
}

std::string plan_text(std::string_view plan) {
  return t_fmt(ctext::kPlanLine.key, ctext::kPlanLine.text, {{"plan", to_upper_unicode(plan_name(plan))}});
}

// ---------------------------------------------------------------- reducer

namespace {

std::string tr(const ctext::Text& t) { return t_or(t.key, t.text); }

// Keeps the selected and focused names across a new listing.
void carry_selection(CloudPage& page, const std::vector<cl::Entry>& fresh) {
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < fresh.size(); ++i) at.emplace(fresh[i].name, i);
  std::set<std::size_t> sel;
  for (std::size_t i : page.selection)
    if (i < page.entries.size())
      if (auto it = at.find(page.entries[i].name); it != at.end()) sel.insert(it->second);
  std::optional<std::size_t> focus;
  if (page.focus && *page.focus < page.entries.size())
    if (auto it = at.find(page.entries[*page.focus].name); it != at.end()) focus = it->second;
  page.selection = std::move(sel);
  page.focus = focus;
}

}  // namespace

std::optional<double> shown_transfer_rate(std::uint64_t bytes, double seconds) {
  if (seconds <= 0.05 || bytes == 0) return std::nullopt;
  const double rate = static_cast<double>(bytes) / seconds;
  // A few bytes in a moment would read "0 Mbps": no rate is truer.
  if (speed_shows_zero(rate)) return std::nullopt;
  return rate;
}

void sample_cloud_stalls(CloudPage& page, CloudTime now) {
  for (CloudJob& job : page.jobs) {
    if (job.kind == JobKind::Paste) continue;
    const auto [done, total] = job.progress->get();
    agent::RowMeter::Counts c;
    c.done = done;
    c.in_flight = job.in_flight->in_flight();
    c.total = total;
    c.held = job.progress->held_bytes();
    // A job whose every byte went finishes (the upload's completion, the
    // download's placement): nothing more is awaited of its bytes.
    c.wanting = !(total > 0 && done >= total);
    // The refused requests for a held part move bytes too, but never again
    // what a try before them had shown: the bytes shown tell whether it
    // waits, and whether for the server's connections or its held parts.
    job.view = job.meter.sample(now, c);
    job.stalled_held = job.waiting->load() == cl::UploadWait::PartsHeld;
  }
}

bool paste_refreshes(const PasteOutcome& o) { return !o.conflict || o.pasted > 0; }

namespace {

// The reducer's step for each message; `f` collects what to start next.

// A failure that needs a sign-in asks for one; false for any other failure.
bool asks_signin(CloudPage& page, const cl::CloudClientError& e) {
  if (e.kind != cl::CloudClientError::Kind::NotSignedIn) return false;
  page.signin_needed = true;
  page.connected = false;
  return true;
}

void apply_msg(CloudPage& page, msg::StatusLoaded& v, CloudTime now, FollowUps& f) {
  page.status_busy = false;
  if (!v.result) {
    if (asks_signin(page, v.result.error())) return;
    page.connected = false;
    show_error(page, net_failure_text(v.result.error()), true);
    // The pause before the page asks again counts from this answer: a
    // server that kept the request waiting is not asked again at once,
    // and Retry stays the user's.
    page.last_status_attempt = now;
    return;
  }
  page.status = std::move(*v.result);
  page.signin_needed = false;
  page.error.reset();
  if (!page.connected) f.shares = true;
  page.connected = true;
}

void apply_msg(CloudPage& page, msg::FolderListed& v, CloudTime, FollowUps&) {
  page.listing_busy = false;
  if (!v.result) {
    if (!asks_signin(page, v.result.error())) show_error(page, net_failure_text(v.result.error()), true);
    return;
  }
  carry_selection(page, *v.result);
  page.entries = std::move(*v.result);
  if (page.rename_index && *page.rename_index >= page.entries.size()) {
    page.rename_index.reset();
    page.rename_text.clear();
  }
  page.error.reset();
}

// Drops the rows of job `id`; the bytes its last row moved in this run (not
// those earlier runs had stored) and the seconds it ran, if it had one.
std::optional<std::pair<std::uint64_t, double>> take_job(CloudPage& page, std::uint64_t id, CloudTime now) {
  std::optional<std::pair<std::uint64_t, double>> ran;
  for (auto it = page.jobs.begin(); it != page.jobs.end();) {
    if (it->id != id) {
      ++it;
      continue;
    }
    auto [d, t] = it->progress->get();
    ran.emplace(it->progress->moved_of(std::max(d, t)), std::chrono::duration<double>(now - it->started).count());
    it = page.jobs.erase(it);
  }
  return ran;
}

void apply_msg(CloudPage& page, msg::TransferFinished& v, CloudTime now, FollowUps& f) {
  const auto ran = take_job(page, v.id, now);
  if (v.failed) {
    show_error(page, v.text);
    return;
  }
  show_notice(page, v.text);
  if (const auto rate = ran ? shown_transfer_rate(ran->first, ran->second) : std::nullopt)
    show_notice(page, LocalText::of(ctext::kDoneSpeed2.key,
                                    {{"msg", v.text}, {"speed", LocalText::number(&format_speed, *rate)}}));
  f.listing = f.status = true;
}

void apply_msg(CloudPage& page, msg::OperationDone& v, CloudTime, FollowUps& f) {
  page.op_busy = false;
  if (v.failed) {
    show_error(page, v.text);
    return;
  }
  show_notice(page, v.text);
  page.error.reset();
  f.listing = f.status = true;
}

void apply_msg(CloudPage& page, msg::ShareMade& v, CloudTime, FollowUps& f) {
  page.share_create_busy = false;
  if (!v.result) {
    show_error(page, v.result.error());
    return;
  }
  page.share_created = std::move(*v.result);
  page.error.reset();
  f.shares = true;
}

void apply_msg(CloudPage& page, msg::SharesListed& v, CloudTime, FollowUps&) {
  page.shares_busy = false;
  if (v.result)
    page.shares = std::move(*v.result);
  else
    show_error(page, v.result.error(), true);
}

// A share changed (revoked or edited): the error, or `done` and the list again.
void share_changed(CloudPage& page, const std::optional<std::string>& error, const ctext::Text& done, FollowUps& f) {
  if (error) {
    show_error(page, *error);
    return;
  }
  show_notice(page, LocalText::of(done.key));
  f.shares = true;
}

void apply_msg(CloudPage& page, msg::ShareRevoked& v, CloudTime, FollowUps& f) {
  page.op_busy = false;
  share_changed(page, v.error, ctext::kShareRevoked, f);
}

void apply_msg(CloudPage& page, msg::ShareUpdated& v, CloudTime, FollowUps& f) {
  page.share_update_busy = false;
  page.editing_share.reset();
  page.edit_error.reset();
  page.edit_password.clear();
  share_changed(page, v.error, ctext::kShareUpdated, f);
}

void apply_msg(CloudPage& page, msg::SpeedTestDone& v, CloudTime, FollowUps&) {
  page.speedtest_busy = false;
  page.speedtest_task.reset();
  if (!v.result) {
    page.speedtest_window = false;
    show_error(page, v.result.error());
    return;
  }
  page.speedtest_result = std::move(*v.result);
  page.error.reset();
  page.transport_refresh = true;
}

void apply_msg(CloudPage& page, msg::PickerFolderListed& v, CloudTime, FollowUps&) {
  if (!page.picker) return;
  FolderPicker& pk = *page.picker;
  if (!v.result) {
    pk.picker_tree.erase(v.path);
    pk.picker_expanded.erase(v.path);
    pk.picker_error = v.result.error();
    return;
  }
  std::vector<std::string> names;
  for (const cl::Entry& e : *v.result)
    if (e.is_dir) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  pk.picker_tree[v.path] = std::move(names);
}

void apply_msg(CloudPage& page, msg::PickerFolderMade& v, CloudTime, FollowUps&) {
  if (!page.picker) return;
  FolderPicker& pk = *page.picker;
  pk.picker_mkdir_busy = false;
  if (v.error) {
    pk.picker_error = *v.error;
    return;
  }
  pk.picker_new_name.reset();
  pk.picker_error.reset();
  // A listed parent gains the new folder, in order, once.
  if (auto it = pk.picker_tree.find(v.parent); it != pk.picker_tree.end() && it->second &&
                                               std::find(it->second->begin(), it->second->end(), v.name) ==
                                                   it->second->end()) {
    it->second->push_back(v.name);
    std::sort(it->second->begin(), it->second->end());
  }
  pk.picker_tree[join_remote_path(v.parent, v.name)] = std::vector<std::string>{};
}

void apply_msg(CloudPage& page, msg::PasteFinished& v, CloudTime, FollowUps& f) {
  std::erase_if(page.jobs, [&](const CloudJob& j) { return j.id == v.id; });
  const bool refresh = paste_refreshes(v.outcome);
  apply_paste_outcome(page, std::move(v.outcome));
  if (refresh) f.listing = f.status = true;
}

}  // namespace

FollowUps apply_cloud_message(CloudPage& page, CloudMsg m, CloudTime now) {
  FollowUps f;
  std::visit([&](auto& v) { apply_msg(page, v, now, f); }, m);
  return f;
}

void apply_paste_outcome(CloudPage& page, PasteOutcome o) {
  if (o.conflict) {
    page.paste_conflict = std::move(o.conflict);
    page.paste_conflict_is_dir = o.conflict_is_dir;
    page.focus_target = 6;
    return;
  }
  const std::string done = std::to_string(o.pasted), total = std::to_string(o.total);
  if (o.error) {
    show_error(page, LocalText::of(ctext::kPasteFailed.key, {{"err", *o.error}, {"done", done}, {"total", total}}));
    return;
  }
  if (o.stopped) {
    show_notice(page, LocalText::of(ctext::kPasteStopped.key, {{"done", done}, {"total", total}}), NoticeTone::Neutral);
    return;
  }
  if (o.move && page.clipboard_cut) {
    page.clipboard.clear();
    page.clipboard_cut = false;
  }
  page.error.reset();
  if (o.pasted == 0)
    show_notice(page, LocalText::of(ctext::kPasteNothing.key), NoticeTone::Neutral);
  else
    show_notice(page, LocalText::of(o.move ? ctext::kMovedN.key : ctext::kCopiedN.key, {{"n", done}}));
}

// ---------------------------------------------------------------- picker

std::optional<std::string> picker_refusal(const FolderPicker& pk) {
  if (move_target_allowed(pk.items, pk.picker_path, pk.move)) return std::nullopt;
  for (const ClipItem& it : pk.items)
    if (it.is_dir && (pk.picker_path == it.path || pk.picker_path.starts_with(it.path + "/")))
      return t_or("cloud.picker_into_itself", "A folder cannot be moved into itself.");
  return t_or("cloud.picker_same_folder", "Already in this folder.");
}

std::vector<std::string> open_picker(CloudPage& page, const std::vector<std::size_t>& indices, bool move) {
  auto items = clip_items(page, indices);
  if (items.empty()) return {};
  FolderPicker pk;
  pk.items = std::move(items);
  pk.move = move;
  pk.picker_path = page.path;
  std::vector<std::string> chain{""};
  std::string so_far;
  std::string_view rest = page.path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) {
      so_far = join_remote_path(so_far, part);
      chain.push_back(so_far);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  pk.picker_expanded.insert(chain.begin(), chain.end());
  page.picker = std::move(pk);
  page.focus_target = 7;
  return chain;
}

// ---------------------------------------------------------------- selection

void select_entry(CloudPage& page, std::size_t index, bool toggle, bool range) {
  if (index >= page.entries.size()) return;
  if (range) {
    const std::size_t anchor = page.focus.value_or(index);
    if (!toggle) page.selection.clear();
    for (std::size_t i = std::min(anchor, index); i <= std::max(anchor, index); ++i) page.selection.insert(i);
    return;
  }
  if (toggle) {
    if (!page.selection.erase(index)) page.selection.insert(index);
    page.focus = index;
    return;
  }
  page.selection = {index};
  page.focus = index;
}

std::vector<ClipItem> clip_items(const CloudPage& page, const std::vector<std::size_t>& indices) {
  std::vector<ClipItem> out;
  for (std::size_t i : indices)
    if (i < page.entries.size())
      out.push_back({join_remote_path(page.path, page.entries[i].name), page.entries[i].name, page.entries[i].is_dir});
  return out;
}

bool set_clipboard(CloudPage& page, const std::vector<std::size_t>& indices, bool cut) {
  auto items = clip_items(page, indices);
  if (items.empty()) return false;
  const std::string n = std::to_string(items.size());
  show_notice(page, LocalText::of(cut ? ctext::kClipCut.key : ctext::kClipCopied.key, {{"n", n}}));
  page.error.reset();
  page.clipboard = std::move(items);
  page.clipboard_cut = cut;
  return true;
}

void notify_pending_cancelled(CloudPage& page) {
  page.selection.clear();
  page.focus.reset();
  page.rename_index.reset();
  page.rename_text.clear();
  const bool held = page.pending_delete || page.pending_download || page.upload_conflict || page.pending_rename;
  page.pending_delete.reset();
  page.pending_download.reset();
  page.pending_rename.reset();
  page.upload_conflict.reset();
  if (held) {
    if ((page.focus_target >= 2 && page.focus_target <= 4) || page.focus_target == 11) page.focus_target = kFocusNone;
    show_notice(page, LocalText::of(ctext::kPendingCancelled.key), NoticeTone::Neutral);
  }
}

namespace {
std::string parent_of(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}
}  // namespace

bool move_target_allowed(const std::vector<ClipItem>& items, std::string_view dest, bool move) {
  if (items.empty()) return false;
  for (const ClipItem& it : items)
    if (it.is_dir && (dest == it.path || (dest.size() > it.path.size() && dest.starts_with(it.path) &&
                                          dest[it.path.size()] == '/')))
      return false;
  if (move && std::all_of(items.begin(), items.end(), [&](const ClipItem& it) { return parent_of(it.path) == dest; }))
    return false;
  return true;
}

UploadSplit split_upload_items(const std::vector<cl::Entry>& entries, std::vector<UploadItem> items) {
  UploadSplit out;
  for (UploadItem& item : items) {
    const std::string name = local_name(item.path, "");
    auto hit = std::find_if(entries.begin(), entries.end(), [&](const cl::Entry& e) { return e.name == name; });
    if (hit == entries.end()) {
      out.free.push_back(std::move(item));
      continue;
    }
    if (!out.held) out.held.emplace();
    out.held->existing.push_back({hit->name, hit->size, hit->modified});
    out.held->items.push_back(std::move(item));
  }
  return out;
}

// ---------------------------------------------------------------- local names

std::string local_name(const fs::path& p, std::string_view fallback) {
  fs::path f = p.filename();
  if (f.empty()) f = p.parent_path().filename();  // "dir/" names "dir"
  std::string s = f.string();
  if (s.empty() || s == "." || s == "..") return std::string(fallback);
  return s;
}

namespace {
bool taken(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}
}  // namespace

fs::path keep_both_path(const fs::path& dest, bool is_dir) {
  if (!taken(dest)) return dest;
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  const std::string name = local_name(dest, "download");
  const auto dot = name.rfind('.');
  const bool split = !is_dir && dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  for (int i = 1; i <= 9999; ++i) {
    const std::string n = stem + " (" + std::to_string(i) + ")" + (split ? name.substr(dot) : std::string());
    if (!taken(dir / n)) return dir / n;
  }
  return dir / (stem + " (copy)");
}

std::string copy_name(std::string_view name, bool is_dir, std::uint64_t n) {
  std::string suffix = tr(ctext::kCopySuffix);
  if (n >= 2) suffix += " " + std::to_string(n);
  const auto dot = name.rfind('.');
  if (is_dir || dot == std::string_view::npos || dot == 0) return std::string(name) + " (" + suffix + ")";
  return std::string(name.substr(0, dot)) + " (" + suffix + ")" + std::string(name.substr(dot));
}

// ---------------------------------------------------------------- share forms

std::optional<std::string> validate_package_text(std::string_view name, std::string_view message) {
  if (count_chars(core::trim_unicode_whitespace(name)) > kMaxShareName)
    return t_fmt(ctext::kNameTooLong.key, ctext::kNameTooLong.text, {{"max", std::to_string(kMaxShareName)}});
  if (count_chars(core::trim_unicode_whitespace(message)) > kMaxShareMessage)
    return t_fmt(ctext::kMessageTooLong.key, ctext::kMessageTooLong.text, {{"max", std::to_string(kMaxShareMessage)}});
  return std::nullopt;
}

namespace {
// A whole decimal number with an optional leading "+".
std::optional<std::uint64_t> read_count(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}
}  // namespace

Expected<std::optional<std::uint64_t>, std::string> parse_share_limit(std::string_view text) {
  const std::string_view t = core::trim_unicode_whitespace(text);
  if (t.empty()) return std::optional<std::uint64_t>();
  auto v = read_count(t);
  if (!v || *v == 0) return unexpected(tr(ctext::kShareLimitError));
  return std::optional<std::uint64_t>(*v);
}

Expected<std::optional<std::uint64_t>, std::string> parse_edit_limit(std::string_view text) {
  const std::string_view t = core::trim_unicode_whitespace(text);
  if (t.empty()) return std::optional<std::uint64_t>();
  auto v = read_count(t);
  if (!v) return unexpected(tr(ctext::kEditLimitHelp));
  return std::optional<std::uint64_t>(*v);
}

std::optional<std::uint64_t> share_expiry_secs(std::uint8_t choice) {
  static constexpr std::uint64_t kSecs[] = {0, 3600, 86400, 604800, 2592000};
  if (choice == 0 || choice > 4) return std::nullopt;
  return kSecs[choice];
}

namespace {
json::Value text_or_null(std::string_view s) {
  const std::string_view t = core::trim_unicode_whitespace(s);
  return t.empty() ? json::Value(nullptr) : json::Value(std::string(t));
}
}  // namespace

Expected<std::string, std::string> share_create_body(const CloudPage& page) {
  if (!page.share_target) return unexpected(std::string("no item"));
  auto limit = parse_share_limit(page.share_limit);
  if (!limit) return unexpected(limit.error());
  if (auto bad = validate_package_text(page.share_name, page.share_message)) return unexpected(*bad);
  const auto secs = share_expiry_secs(page.share_expiry);
  // Member order is the request's: path, dir, password, expiresSecs,
  // maxDownloads, name, message.
  std::string out = "{\"path\":" + json::to_compact(json::Value(page.share_target->path)) +
                    ",\"dir\":" + (page.share_target->is_dir ? "true" : "false") +
                    ",\"password\":" + json::to_compact(text_or_null(page.share_password)) +
                    ",\"expiresSecs\":" + (secs ? std::to_string(*secs) : "null") +
                    ",\"maxDownloads\":" + (*limit ? std::to_string(**limit) : "null") +
                    ",\"name\":" + json::to_compact(text_or_null(page.share_name)) +
                    ",\"message\":" + json::to_compact(text_or_null(page.share_message)) + "}";
  return out;
}

Expected<std::string, std::string> share_update_body(const CloudPage& page) {
  if (!page.editing_share) return unexpected(std::string("no link"));
  auto limit = parse_edit_limit(page.edit_limit);
  if (!limit) return unexpected(limit.error());
  if (auto bad = validate_package_text(page.edit_name, page.edit_message)) return unexpected(*bad);
  const cl::ShareInfo& s = *page.editing_share;
  std::vector<std::string> members;
  static constexpr std::uint64_t kEditSecs[] = {0, 0, 3600, 86400, 604800, 2592000};
  if (page.edit_expiry >= 1 && page.edit_expiry <= 5)
    members.push_back("\"expiresSecs\":" + std::to_string(kEditSecs[page.edit_expiry]));
  if (*limit) members.push_back("\"maxDownloads\":" + std::to_string(**limit));
  const std::string_view pw = core::trim_unicode_whitespace(page.edit_password);
  if (page.edit_remove_password)
    members.push_back("\"password\":\"\"");
  else if (!pw.empty())
    members.push_back("\"password\":" + json::to_compact(json::Value(std::string(pw))));
  const std::string_view name = core::trim_unicode_whitespace(page.edit_name);
  if (name != s.name.value_or("")) members.push_back("\"name\":" + json::to_compact(json::Value(std::string(name))));
  const std::string_view message = core::trim_unicode_whitespace(page.edit_message);
  if (message != s.message.value_or(""))
    members.push_back("\"message\":" + json::to_compact(json::Value(std::string(message))));
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

std::optional<CloudAction> files_shortcut(const CloudPage& page, const FilesKeys& k, bool busy) {
  if (page.rename_index) {
    if (k.escape) return act::CancelRename{};
    return std::nullopt;
  }
  const std::vector<std::size_t> sel(page.selection.begin(), page.selection.end());  // ascending
  const std::size_t n = sel.size();
  if (k.copy && n > 0) return act::Copy{sel};
  if (k.cut && n > 0) return act::Cut{sel};
  if (k.paste && !page.clipboard.empty() && !busy) return act::Paste{};
  if (k.escape && n > 0) return act::ClearSelection{};
  if (k.enter && !busy) {
    if (n == 1 && sel[0] < page.entries.size() && page.entries[sel[0]].is_dir)
      return act::OpenFolder{page.entries[sel[0]].name};
    return std::nullopt;
  }
  if (k.del && n > 0 && !busy) return act::AskDelete{sel};
  if (k.f2 && !busy && n == 1 && sel[0] < page.entries.size() && !page.entries[sel[0]].is_dir)
    return act::StartRename{sel[0]};
  return std::nullopt;
}

std::vector<MenuEntry> item_menu_entries(const CloudPage& page, std::size_t index) {
  std::vector<MenuEntry> out;
  if (index >= page.entries.size()) return out;
  const bool dir = page.entries[index].is_dir;
  std::vector<std::size_t> targets;
  if (page.selection.count(index))
    targets.assign(page.selection.begin(), page.selection.end());
  else
    targets = {index};
  const auto add = [&](std::string text, CloudAction a, std::string tip = {}, bool danger = false) {
    out.push_back({MenuEntry::Kind::Item, std::move(text), std::move(a), std::move(tip), danger});
  };
  const auto separator = [&] { out.push_back({MenuEntry::Kind::Separator, {}, std::nullopt, {}, false}); };
  add(translate(ctext::kCopy.key), act::Copy{targets});
  add(tr(ctext::kCut), act::Cut{targets});
  add(t_or("cloud.move_to", "Move to\u2026"), act::MoveTo{targets});
  add(t_or("cloud.copy_to", "Copy to\u2026"), act::CopyTo{targets});
  separator();
  if (dir) {
    add(tr(ctext::kDownloadZip), act::DownloadZip{index});
    add(tr(ctext::kDownloadEach), act::Download{index}, translate("s3.download_folder_tip"));
  } else {
    add(translate(ctext::kDownload.key), act::Download{index});
  }
  add(translate(ctext::kShare.key), act::OpenShareDialog{index});
  if (!dir) add(translate(ctext::kRename.key), act::StartRename{index});
  separator();
  add(targets.size() < 2 ? translate(ctext::kDelete.key)
                         : t_fmt(ctext::kDeleteN.key, ctext::kDeleteN.text, {{"n", std::to_string(targets.size())}}),
      act::AskDelete{targets}, {}, true);
  return out;
}

std::vector<Crumb> breadcrumbs_of(std::string_view path) {
  std::vector<Crumb> out;
  out.push_back({tr(ctext::kRoot), "", false});
  std::string so_far;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      if (!so_far.empty()) so_far += '/';
      so_far += path.substr(start, end - start);
      out.push_back({std::string(path.substr(start, end - start)), so_far, false});
    }
    start = end + 1;
  }
  out.back().current = true;
  return out;
}

ShareFormLine create_share_line(const CloudPage& page) {
  ShareFormLine line;
  if (page.share_error) {
    line = {*page.share_error, true, false};
  } else if (auto bad = validate_package_text(page.share_name, page.share_message)) {
    line = {*bad, true, false};
  } else {
    line = {tr(ctext::kShareLimitHelp), false, true};
  }
  line.valid = line.valid && parse_share_limit(page.share_limit).has_value();
  return line;
}

ShareFormLine edit_share_line(const CloudPage& page) {
  ShareFormLine line;
  if (page.edit_error) {
    line = {*page.edit_error, true, false};
  } else if (auto bad = validate_package_text(page.edit_name, page.edit_message)) {
    line = {*bad, true, false};
  } else {
    line = {tr(ctext::kEditLimitHelp), false, true};
  }
  line.valid = line.valid && parse_edit_limit(page.edit_limit).has_value();
  return line;
}

void share_limit_edited(CloudPage& page) {
  auto r = parse_share_limit(page.share_limit);
  if (r)
    page.share_error.reset();
  else
    page.share_error = r.error();
}

void edit_limit_edited(CloudPage& page) {
  auto r = parse_edit_limit(page.edit_limit);
  if (r)
    page.edit_error.reset();
  else
    page.edit_error = r.error();
}

std::string share_display_name(const cl::ShareInfo& s) {
  if (s.name) {
    const std::string_view n = core::trim_unicode_whitespace(*s.name);
    if (!n.empty()) return std::string(n);
  }
  std::string_view p = s.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string mailto_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string share_mailto(std::string_view name, std::string_view message, std::string_view url) {
  const std::string subject = t_fmt(ctext::kMailSubject.key, ctext::kMailSubject.text, {{"name", std::string(name)}});
  std::string body(name);
  if (const std::string_view m = core::trim_unicode_whitespace(message); !m.empty()) body += "\n\n" + std::string(m);
  body += "\n\n" + t_fmt(ctext::kMailBody.key, ctext::kMailBody.text, {{"url", std::string(url)}});
  return "mailto:?subject=" + mailto_encode(subject) + "&body=" + mailto_encode(body);
}

// ---------------------------------------------------------------- speed test

std::array<SpeedResultCard, 3> speed_result_cards(const cl::SpeedtestRecord& r, bool quic_tried) {
  const auto lane = [&](double single) {
    return t_fmt(ctext::kStStreams.key, ctext::kStStreams.text, {{"n", std::to_string(r.parallel)}}) + " \u00B7 " +
           t_fmt(ctext::kStSingle.key, ctext::kStSingle.text, {{"speed", format_speed(single)}});
  };
  const std::string protocol = r.protocol.value_or("");
  std::optional<std::string> no_quic;
  if (!r.quic_up_bps)
    no_quic = quic_tried ? t_or(ctext::kStNotAvailable.key, ctext::kStNotAvailable.text)
                         : t_or(ctext::kStNotMeasured.key, ctext::kStNotMeasured.text);
  return {{
      {t_or(ctext::kStUpload.key, ctext::kStUpload.text), protocol, r.parallel_up_bps, lane(r.single_up_bps), {}},
      {t_or(ctext::kStQuic.key, ctext::kStQuic.text), "QUIC \u00B7 UDP", r.quic_up_bps.value_or(0),
       t_or(ctext::kStOneConn.key, ctext::kStOneConn.text), no_quic},
      {t_or(ctext::kStDownload.key, ctext::kStDownload.text), protocol, r.parallel_down_bps, lane(r.single_down_bps), {}},
  }};
}

double speed_result_scale(const cl::SpeedtestRecord& r, bool bytes_unit) {
  double fastest = std::max(r.parallel_up_bps, r.parallel_down_bps);
  if (r.quic_up_bps) fastest = std::max(fastest, *r.quic_up_bps);
  return dial_scale_for(dial_units(fastest, bytes_unit));
}

}  // namespace zorva::gui
