#include "session/add_files.hpp"

#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "session/session.hpp"

#include <zorva/agent/hosted_files.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/limits.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace zorva::gui {
namespace {

std::int64_t clamp64(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

std::string_view after_last_separator(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// The (name, source) pair of a walked file: a regular file (not a link)
// whose last path component is a plain name in valid UTF-8.
std::optional<std::pair<std::string, std::string>> source_pair(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string name(after_last_separator(path));
  if (name.empty() || name == "." || name == ".." || !core::valid_utf8(name)) return std::nullopt;
  return std::pair{name, path};
}

}  // namespace

std::shared_ptr<agent::HostedFiles> send_list_of(GuiApp& app) {
  if (!app.send_list) app.send_list = agent::HostedFiles::create();
  return app.send_list;
}

void replace_send_list(GuiApp& app) {
  app.send_list = agent::HostedFiles::create();
  app.added_sources.clear();
}

void clear_send_list(GuiApp& app) {
  // The files, then the empty folders, each under its own lock; one
  // revision for both.
  send_list_of(app)->clear();
  app.added_sources.clear();
}

std::size_t send_list_count(const GuiApp& app) { return app.send_list ? app.send_list->snapshot().size() : 0; }

LocalText notice_text(const agent::Notice& n) {
  const std::string_view key = agent::notice_catalogue_key(n);
  if (key.empty()) return LocalText(n.text);
  std::vector<std::pair<std::string, LocalText>> values = {{"name", n.name}};
  if (n.kind == agent::Notice::Kind::SourceChanged) {
    values.emplace_back("size", format_size(clamp64(n.size)));
    values.emplace_back("was", format_size(clamp64(n.was)));
  }
  return LocalText::of(key, std::move(values));
}

LocalText skipped_notice(std::string_view path, const std::vector<agent::Notice>& skipped) {
  std::vector<LocalText> items;
  for (std::size_t i = 0; i < skipped.size() && i < 2; ++i) {
    if (i) items.emplace_back(", ");
    items.push_back(notice_text(skipped[i]));
  }
  if (skipped.size() > 2) items.push_back(LocalText::of("notices.more", {{"n", std::to_string(skipped.size() - 2)}}));
  return LocalText::of("notices.skipped", {{"name", std::string(after_last_separator(path))},
                                           {"n", std::to_string(skipped.size())},
                                           {"items", LocalText::joined(std::move(items))}});
}

LocalText add_failed_notice(std::string_view path, std::string_view error) {
  return LocalText::of("notices.add_failed", {{"path", std::string(path)}, {"error", std::string(error)}});
}

LocalText too_big_notice(std::string_view name, std::uint64_t size, std::string_view plan, std::uint64_t limit) {
  return LocalText::of("plan.file_too_big", {{"name", std::string(name)},
                                             {"size", format_size(clamp64(size))},
                                             {"plan", std::string(plan)},
                                             {"limit", format_size(clamp64(limit))}});
}

void spawn_add_files(GuiApp& app, std::vector<std::string> paths) {
  auto list = send_list_of(app);
  std::vector<LocalText> notices;
  std::vector<agent::HashItem> jobs;
  for (const auto& path : paths) {
    auto built = list->build_catalog(path);
    if (!built) {
      notices.push_back(add_failed_notice(path, built.error().text));
      continue;
    }
    for (const auto& job : built->to_hash) {
      if (auto pair = source_pair(job.path)) app.added_sources.push_back(std::move(*pair));
    }
    jobs.insert(jobs.end(), built->to_hash.begin(), built->to_hash.end());
    if (!built->skipped.empty()) notices.push_back(skipped_notice(path, built->skipped));
  }
  // The plan's per-file limit applies to the whole list, earlier files too.
  if (const auto plan = signal::plan_slot(); plan && plan->max_bytes != 0) {
    for (const auto& [name, size] : list->remove_larger_than(plan->max_bytes))
      notices.push_back(too_big_notice(name, size, plan->plan, plan->max_bytes));
  }
  append_notices(app, std::move(notices));
  // Threads that have ended are joined now (at once); the list keeps the
  // running ones.
  std::erase_if(app.hashing_threads, [](const GuiApp::HashingThread& t) { return t.done->load(); });
  // One thread hashes the new entries; what it cannot read stays pending,
  // and its reasons join the notices of the next frame.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([list, jobs = std::move(jobs), out = app.engine_progress, repainter = app.platform.repainter,
                       done] {
    auto unreadable = agent::hash_pending_files(jobs, list);
    if (!unreadable.empty()) {
      std::lock_guard lk(out->mutex);
      // The engine's own words: the path and the system's reason.
      for (auto& t : unreadable) out->value.notices.emplace_back(std::move(t));
    }
    if (repainter) repainter->request_repaint();
    done->store(true);
  });
  app.hashing_threads.push_back({std::move(thread), std::move(done)});
}

void finish_hashing(GuiApp& app) {
  if (app.hashing_threads.empty()) return;
  // The session's task ends first, so that no peer is shown the emptied
  // list; its runtime stays until the list has let go of the waits its
  // tasks left there (each hands its end back to that runtime).
  disconnect_session(app);
  if (app.send_list) app.send_list->clear();
  app.session.reset();
  app.hashing_threads.clear();  // joins
}

}  // namespace zorva::gui
