/*
 * Runs the branding requests in the background: fetch, name save, logo upload and logo removal.
 * Each start function sets a busy flag on the record and hands a coroutine to run_task, which
 * drives it on a worker and sends one BrandMsg back; apply_brand_msg later clears the flag. Tasks
 * get copies of what they need and never touch BrandState.
 */
#include "branding/branding_tasks.hpp"

#include "platform/runtime.hpp"

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/shares.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::gui {
namespace {

// Turns a cloud error into the text that apply_brand_msg puts in error_text.
BrandResult result_of(cloud::CloudResult<cloud::Branding> r) {
  if (r) return std::move(*r);
  return cloud::cloud_limit_text(r.error());
}

// Reads the record first, since its updated_at decides whether the logo is needed. The client is
// taken by value, so it lives in the coroutine for both requests.
rt::Awaitable<BrandMsg> fetch(cloud::CloudClient client, std::optional<std::int64_t> stamp) {
  // Awaitables are named first: the compiler mishandles temporaries with
  // destructors inside an awaited expression.
  auto get_record = cloud::fetch_branding(client);
  auto record = co_await std::move(get_record);
  if (!record) co_return BrandLoaded{cloud::cloud_limit_text(record.error()), std::nullopt};
  std::optional<std::string> logo;
  if (logo_download_needed(*record, stamp)) {
    // A logo that cannot be fetched is no error: the texture on screen stays.
    auto get_logo = cloud::fetch_branding_logo(client);
    auto got = co_await std::move(get_logo);
    if (got && *got) logo = std::move((*got)->bytes);
  }
  co_return BrandLoaded{std::move(*record), std::move(logo)};
}

rt::Awaitable<BrandMsg> save_name(cloud::CloudClient client, std::string name) {
  auto put = cloud::save_branding(client, std::move(name));
  auto r = co_await std::move(put);
  co_return BrandNameSaved{result_of(std::move(r))};
}

rt::Awaitable<BrandMsg> upload(cloud::CloudClient client, std::string bytes, std::string mime) {
  // The bytes are not moved here because the message returns them for the new texture.
  auto put = cloud::upload_logo(client, std::move(mime), bytes);
  auto r = co_await std::move(put);
  co_return BrandLogoSaved{result_of(std::move(r)), std::move(bytes)};
}

rt::Awaitable<BrandMsg> remove(cloud::CloudClient client) {
  auto del = cloud::delete_logo(client);
  auto r = co_await std::move(del);
  co_return BrandLogoRemoved{result_of(std::move(r))};
}

// Runs `make(client)` to its end on a runtime of its own (the caller is a
// worker of the application's runtime) and sends the message.
template <class Make>
void run_task(const BrandTaskEnv& env, BrandSender tx, Make make) {
  // No message would come without a runtime, so callers test for one before setting their flag.
  if (!env.runtime) return;
  env.runtime->spawn([client = cloud::cloud_client_from_env(env.signal_url), tx = std::move(tx),
                      repainter = env.repainter, make = std::move(make)]() mutable {
    rt::Runtime runtime(1);
    BrandMsg msg = runtime.block_on(make(std::move(client)));
    // The message is queued before the repaint is requested, so that frame can find it. If the
    // record is gone, no repaint is asked for.
    if (tx.send(std::move(msg)) && repainter) repainter->request_repaint();
  });
}

// Name save, upload and removal share `saving`, so only one runs at a time and a second start does
// nothing. A refresh has its own flag and may overlap them.
bool begin_edit(BrandState& s, const BrandTaskEnv& env) {
  if (s.saving || !env.runtime) return false;
  s.saving = true;
  s.error_text.reset();
  s.status_text.reset();
  return true;
}

}  // namespace

void refresh_branding(BrandState& s, const BrandTaskEnv& env) {
  if (s.fetching || !env.runtime) return;
  s.fetching = true;
  s.error_text.reset();
  // The stamp is copied at the start, so the worker compares against the logo shown at that
  // moment.
  run_task(env, s.sender(), [stamp = s.logo_stamp](cloud::CloudClient c) { return fetch(std::move(c), stamp); });
}

void start_save_brand_name(BrandState& s, const BrandTaskEnv& env) {
  if (!begin_edit(s, env)) return;
  // The name is fixed here; typing during the save does not change what is sent.
  run_task(env, s.sender(), [name = trim_brand_name(s.name_input)](cloud::CloudClient c) {
    return save_name(std::move(c), name);
  });
}

void start_upload_brand_logo(BrandState& s, const BrandTaskEnv& env, std::string bytes, std::string mime) {
  if (!begin_edit(s, env)) return;
  run_task(env, s.sender(), [bytes = std::move(bytes), mime = std::move(mime)](cloud::CloudClient c) {
    return upload(std::move(c), bytes, mime);
  });
}

void start_remove_brand_logo(BrandState& s, const BrandTaskEnv& env) {
  if (!begin_edit(s, env)) return;
  run_task(env, s.sender(), [](cloud::CloudClient c) { return remove(std::move(c)); });
}

}  // namespace zorva::gui
