// The janitor's sweep: set-based statements where they act on all matching
// rows, bounded selections where each row needs storage work.
#include "portal/janitor.hpp"

#include <limits>
#include <vector>

#include <zorva/server/log.hpp>
#include <zorva/server/portal_texts.hpp>
#include <zorva/server/send_texts.hpp>

#include "cloud/cloud_store.hpp"
#include "portal/portal.hpp"
#include "portal/portal_store.hpp"
#include "send/send_store.hpp"
#include "send/sends.hpp"

namespace zorva::server::portal {

namespace asio = boost::asio;
using cloud::CloudConfig;

namespace {

constexpr std::int64_t kCandidatesPerPass = 200;

std::int64_t minus(std::int64_t now, std::int64_t secs) {
  std::int64_t out = 0;
  return __builtin_sub_overflow(now, secs, &out) ? std::numeric_limits<std::int64_t>::min() : out;
}

// Whether the candidate's folder may go: no upload of it in the engine's
// table, nothing in its folder but its marker, and the marker removed (or
// already gone).
asio::awaitable<bool> folder_emptied(CloudConfig& c, const SweepCandidate& k) {
  // A live multipart upload will land in the folder: leave it.
  if (!package_upload_ids(c, k.owner_sub, k.id).empty()) co_return false;
  const std::string folder = cloud::user_object_path(k.owner_sub, k.folder);
  const std::string marker = folder + "/.keep";
  auto listed = co_await c.store->list(folder + "/");
  if (!listed) co_return false;
  for (const auto& o : *listed)
    if (o.key != marker) co_return false;
  auto removed = co_await c.store->remove(marker);
  if (!removed && !removed.error().not_found) {
    log_event(Level::Warn, texts::kLogTarget,
              {{"event", texts::kEvPackageSweepError}, {"reason", marker + ": " + removed.error().text}});
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> sweep_packages(std::shared_ptr<CloudConfig> c, const SweepAges& ages) {
  auto conn = co_await cloud::cloud_db(*c);
  if (!conn) {
    log_event(Level::Debug, texts::kLogTarget,
              {{"event", texts::kEvPortalSweepSkipped}, {"reason", cloud::cloud_error_text(conn.error())}});
    co_return;
  }
  const std::int64_t now = c->unix_now();
  auto abandoned = co_await abandon_expired_packages(*conn, now, texts::kNoActivity);
  auto deleted = co_await delete_folderless_packages(*conn);
  std::uint64_t emptied = 0;
  auto candidates = co_await select_empty_abandoned(*conn, kCandidatesPerPass);
  if (candidates) {
    for (const SweepCandidate& k : *candidates) {
      if (!co_await folder_emptied(*c, k)) continue;
      auto gone = co_await delete_package_rows(*conn, k.id);
      if (gone && *gone) ++emptied;
    }
  }
  auto anonymised = co_await forget_client_ips(*conn, minus(now, ages.forget_ip_secs));
  const std::uint64_t counts[] = {abandoned.value_or(0), deleted.value_or(0), emptied, anonymised.value_or(0)};
  if (counts[0] + counts[1] + counts[2] + counts[3] == 0) co_return;
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPortalSweep},
             {"abandoned", counts[0]},
             {"deleted", counts[1]},
             {"emptied", counts[2]},
             {"anonymised", counts[3]}});
}

void sweep_failed(const cloud::CloudError& e) {
  log_event(Level::Warn, send::texts::kLogTarget,
            {{"event", send::texts::kEvSendSweepFailed}, {"error", cloud::cloud_error_text(e)}});
}

asio::awaitable<void> sweep_sends(std::shared_ptr<CloudConfig> c, const SweepAges& ages) {
  std::vector<send::SendRef> expired, removed;
  {
    auto conn = co_await cloud::cloud_db(*c);
    if (!conn) co_return;
    const std::int64_t now = c->unix_now();
    // Selected before the deletion and purged after it: a send purged in
    // this pass is never removed in the same pass.
    expired = (co_await send::select_expired_sends(*conn, now)).value_or(std::vector<send::SendRef>{});
    removed = (co_await send::delete_purged_sends(*conn, minus(now, ages.keep_purged_secs)))
                  .value_or(std::vector<send::SendRef>{});
  }
  for (const send::SendRef& r : expired) {
    auto purged = co_await send::purge_send(c, r.owner_sub, r.id);
    if (!purged) sweep_failed(purged.error());
  }
  // What arrived after the purge, or what a failed purge left.
  for (const send::SendRef& r : removed) {
    auto cleaned = co_await send::delete_send_files(c, r.owner_sub, r.id);
    if (!cleaned) sweep_failed(cleaned.error());
  }
}

}  // namespace

asio::awaitable<void> sweep_packages_and_sends(std::shared_ptr<CloudConfig> c, SweepAges ages) {
  co_await sweep_packages(c, ages);
  co_await sweep_sends(c, ages);
}

namespace {

asio::awaitable<void> sweep_if_alive(std::weak_ptr<CloudConfig> weak) {
  if (auto c = weak.lock()) co_await sweep_packages_and_sends(std::move(c));
}

}  // namespace

void install_janitor(const std::shared_ptr<CloudConfig>& c) {
  std::weak_ptr<CloudConfig> weak = c;
  c->janitor_steps.push_back([weak]() { return sweep_if_alive(weak); });
}

}  // namespace zorva::server::portal
