#include "account/account.hpp"

#include "branding/branding_page.hpp"
#include "contacts_tab/contacts_tasks.hpp"

#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "main/app_logic.hpp"
#include "main/settings_map.hpp"
#include "pages/pages.hpp"
#include "platform/images.hpp"
#include "platform/runtime.hpp"
#include "tag_ui/tag_state.hpp"

#include <zorva/auth/oidc.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/core/account.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/profile_reset.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/tag/profile_unlock.hpp>

#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace zorva::gui {
namespace {

void repaint(const Platform& platform) {
  if (platform.repainter) platform.repainter->request_repaint();
}

// Runs one sign-in coroutine of the sign-in client to its end on a runtime
// of its own (the caller is a worker of the application's runtime).
template <class T>
T run_client(rt::Awaitable<T> aw) {
  rt::Runtime runtime(1);
  return runtime.block_on(std::move(aw));
}

void set_account(AccountRecord& a, const core::SignedInAccount& s) {
  a.display = account_display(s.username, s.email);
  a.account_id = s.subject;
  a.picture = s.picture;
  a.plan = s.plan;
}

void clear_account(AccountRecord& a) {
  a.display.reset();
  a.account_id.reset();
  a.picture.reset();
  a.plan.reset();
}

// Sign-outs whose account's transfers are still ending: a sign-in waits
// for them, so that the forgetting of the old sign-in cannot take the new.
struct SignOutsPending {
  std::mutex m;
  std::condition_variable cv;
  int n = 0;
};
SignOutsPending& sign_outs_pending() {
  static SignOutsPending p;
  return p;
}
void wait_sign_outs() {
  auto& p = sign_outs_pending();
  std::unique_lock lk(p.m);
  p.cv.wait(lk, [&] { return p.n == 0; });
}

// How long a sign-out waits for its account's transfers, and for what their
// cancel cleans up, before the sign-in is forgotten.
constexpr auto kJobsEndLimit = std::chrono::seconds(20);

// The provider's required action that sets up a one-time-password device.
constexpr std::string_view kTotpAction = "CONFIGURE_TOTP";

// Claims the sign-in for the account and starts `work` on the runtime;
// `finish` stores its outcome under the lock and says whether it was void.
template <class Work, class Finish>
void run_account_task(GuiApp& app, const AccountServices& services, Work work, Finish finish) {
  if (!app.runtime) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(app.account->mutex);
    auto& a = app.account->value;
    if (a.signing_in) return;
    a.signing_in = true;
    a.asking.clear();
    a.asked.clear();
    a.error.reset();
    a.notice.reset();
    generation = a.generation;
  }
  repaint(app.platform);
  app.runtime->spawn([account = app.account, platform = app.platform, services, generation, work, finish] {
    wait_sign_outs();
    const SignInAsking asking = [&account, &platform, generation](const std::string& url) {
      {
        std::lock_guard lk(account->mutex);
        if (account->value.generation != generation || !account->value.signing_in) return;
        account->value.asking = url;
        if (!url.empty()) account->value.asked = url;
      }
      repaint(platform);
    };
    auto outcome = work(services, asking);
    if (outcome && services.publish_token) services.publish_token();
    bool void_result = false;
    {
      std::lock_guard lk(account->mutex);
      void_result = finish(account->value, generation, outcome);
    }
    // Signed out while the browser was open: the sign-in just saved is not
    // wanted.
    if (void_result && services.forget_sign_in) services.forget_sign_in(false);
    repaint(platform);
  });
}

}  // namespace

std::optional<std::pair<std::string, std::string>> plan_line_texts(const std::optional<std::string>& claim) {
  if (auto announced = signal::plan_slot()) {
    return std::pair{plan_name(announced->plan), announced->max_bytes
                                          ? format_size(static_cast<std::int64_t>(announced->max_bytes))
                                          : translate("plan.unlimited")};
  }
  if (!claim) return std::nullopt;
  // The claim names its plan trimmed and in any letter case, as the server
  // reads it.
  std::string plan(core::trim_unicode_whitespace(*claim));
  for (char& c : plan)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (plan == "basic" || plan == "premium" || plan == "max") return std::pair{plan_name(plan), translate("plan.unlimited")};
  return std::pair{plan_name("free"), free_plan_limit_text()};
}

AccountServices account_services_with_browser(std::function<void(const std::string& url)> open_browser) {
  AccountServices s;
  s.sign_in = [open_browser](const SignInAsking& asking) -> Result<core::AccountInfo> {
    auth::SignInOptions o;
    o.open_browser = open_browser;
    o.asking = asking;
    auto done = run_client(auth::browser_sign_in(std::nullopt, false, std::move(o)));
    if (!done) return unexpected(done.error());
    return std::move(done->account);
  };
  s.setup_two_factor =
      [open_browser](const SignInAsking& asking) -> Result<std::pair<core::AccountInfo, std::optional<std::string>>> {
    auth::SignInOptions o;
    o.open_browser = open_browser;
    o.asking = asking;
    auto done = run_client(auth::browser_sign_in(std::string(kTotpAction), false, std::move(o)));
    if (!done) return unexpected(done.error());
    return std::pair{std::move(done->account), std::move(done->action_status)};
  };
  s.publish_token = [] {
    if (auto token = run_client(auth::refresh_access_token())) signal::set_signal_bearer_token(std::move(*token));
  };
  s.forget_sign_in = [](bool drop_plan) {
    (void)core::sign_out();
    signal::set_signal_bearer_token(std::nullopt);
    if (drop_plan) {
      signal::clear_signal_plan();
      signal::reset_signal_caches();
    }
    core::set_identity_seed(std::nullopt);
  };
  s.load_session = [] { return core::restore_signed_in_account(); };
  return s;
}

AccountServices system_account_services() {
  AccountServices s = account_services_with_browser({});
  // No hook: the sign-in client opens the system browser itself.
  s.sign_in = [](const SignInAsking& asking) -> Result<core::AccountInfo> {
    auth::SignInOptions o;
    o.asking = asking;
    auto done = run_client(auth::browser_sign_in(std::nullopt, false, std::move(o)));
    if (!done) return unexpected(done.error());
    return std::move(done->account);
  };
  s.setup_two_factor = [](const SignInAsking& asking) -> Result<std::pair<core::AccountInfo, std::optional<std::string>>> {
    auth::SignInOptions o;
    o.asking = asking;
    auto done = run_client(auth::browser_sign_in(std::string(kTotpAction), false, std::move(o)));
    if (!done) return unexpected(done.error());
    return std::pair{std::move(done->account), std::move(done->action_status)};
  };
  return s;
}

AccountView account_view(const AccountRecord& a) {
  if (a.display) return AccountView::SignedIn;
  return a.signing_in ? AccountView::SigningIn : AccountView::SignedOut;
}

bool finish_sign_in(AccountRecord& a, std::uint64_t started, const Result<core::AccountInfo>& outcome) {
  a.signing_in = false;
  a.asking.clear();
  if (a.generation != started) return true;
  if (outcome) {
    set_account(a, *outcome);
    a.error.reset();
  } else {
    // A network failure of the provider's request, or no provider set, in
    // the window's language.
    const Error& e = outcome.error();
    a.error = !a.asked.empty()                       ? net_failure_text(e, core::server_label(a.asked))
              : e.code == auth::kNotConfiguredCode ? LocalText::of("settings.signin_not_configured")
                                                   : LocalText(e.text);
  }
  return false;
}

void start_sign_in(GuiApp& app, const AccountServices& services) {
  run_account_task(
      app, services,
      [](const AccountServices& sv, const SignInAsking& asking) -> Result<core::AccountInfo> {
        try {
          return sv.sign_in(asking);
        } catch (const std::exception& e) {
          return fail(e.what());
        }
      },
      finish_sign_in);
}

void start_two_factor(GuiApp& app, const AccountServices& services) {
  using Outcome = Result<std::pair<core::AccountInfo, std::optional<std::string>>>;
  run_account_task(
      app, services,
      [](const AccountServices& sv, const SignInAsking& asking) -> Outcome {
        if (!sv.setup_two_factor) return fail("not available");
        try {
          return sv.setup_two_factor(asking);
        } catch (const std::exception& e) {
          return fail(e.what());
        }
      },
      [](AccountRecord& a, std::uint64_t started, const Outcome& outcome) {
        const Result<core::AccountInfo> account =
            outcome ? Result<core::AccountInfo>(outcome->first) : Result<core::AccountInfo>(unexpected(outcome.error()));
        if (finish_sign_in(a, started, account)) return true;
        if (outcome) {
          const auto& status = outcome->second;
          a.notice = translate(!status                    ? "settings.twofa_unknown"
                               : *status == "success"     ? "settings.twofa_done"
                               : *status == "cancelled"   ? "settings.twofa_cancelled"
                                                          : "settings.twofa_unknown");
        }
        return false;
      });
}

void sign_out(GuiApp& app, const AccountServices& services, bool drop_plan) {
  {
    std::lock_guard lk(app.account->mutex);
    auto& a = app.account->value;
    clear_account(a);
    a.error.reset();
    a.notice.reset();
    ++a.generation;
  }
  // The account's cloud and storage transfers stop now; the sign-in is
  // forgotten once they, and the clean-ups their cancel started (a cloud
  // upload's staged parts, a store's open multipart upload), have ended, so
  // that those still carry the account's token and nothing of it is sent
  // after but a cloud upload's abort whose parts outlive the wait: that one
  // goes once they ended, with the token the upload kept from its account.
  // The credential store and its lock may block: off the frame. The
  // frame after it sees the account gone and resets the pages.
  auto cloud = std::make_shared<std::vector<std::shared_ptr<rt::Task>>>(stop_cloud_transfers(app));
  auto storage = std::make_shared<std::vector<rt::Task>>(stop_storage_transfers(app));
  if (app.runtime && services.forget_sign_in) {
    {
      std::lock_guard lk(sign_outs_pending().m);
      ++sign_outs_pending().n;
    }
    app.runtime->spawn([services, drop_plan, platform = app.platform, cloud, storage] {
      const auto deadline = std::chrono::steady_clock::now() + kJobsEndLimit;
      auto ended = [&] {
        for (const auto& t : *cloud)
          if (!t->done()) return false;
        for (const auto& t : *storage)
          if (!t.done()) return false;
        return true;
      };
      while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)rt::wait_for_cleanups_blocking(deadline);
      services.forget_sign_in(drop_plan);
      {
        std::lock_guard lk(sign_outs_pending().m);
        --sign_outs_pending().n;
      }
      sign_outs_pending().cv.notify_all();
      repaint(platform);
    });
  }
  repaint(app.platform);
}

bool watch_round(AccountRecord& a, const Result<std::optional<core::SignedInAccount>>& session) {
  if (a.signing_in || !session) return false;
  if (*session) {
    if (a.account_id && *a.account_id == (*session)->subject) return false;
    set_account(a, **session);
    return true;
  }
  if (!a.account_id) return false;
  clear_account(a);
  return true;
}

void start_account_watch(GuiApp& app, AccountServices services, std::chrono::milliseconds period,
                         std::shared_ptr<std::atomic<bool>> alive) {
  if (!app.runtime) return;
  app.runtime->spawn([account = app.account, platform = app.platform, services = std::move(services), period, alive] {
    while (alive->load()) {
      bool busy = false;
      {
        std::lock_guard lk(account->mutex);
        busy = account->value.signing_in;
      }
      if (!busy) {
        const auto session = services.load_session();
        bool changed = false;
        {
          std::lock_guard lk(account->mutex);
          changed = watch_round(account->value, session);
        }
        if (changed) repaint(platform);
      }
      // Short steps, so that the window's end is not held up by a round.
      for (auto waited = std::chrono::milliseconds(0); waited < period && alive->load();
           waited += std::chrono::milliseconds(100))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

ProfileEnv system_profile_env() {
  ProfileEnv env;
  const SaveEnv save = system_save_env();
  env.active_account = save.active_account;
  env.profile_key_version = save.profile_key_version;
  env.seal_marker_exists = [] { return core::seal_marker_exists(); };
  env.load = [](bool locked) {
    core::AppSettings s = locked ? core::locked_profile_settings() : core::load_settings();
    // Settings that name no server (a sealed profile before its key, say)
    // leave the account's own: its token never goes to the built-in default
    // while the account's files name another server.
    if (!core::configured_signal_url(s)) s.signal = core::account_signal_url(s);
    return s;
  };
  env.download_dir = core::default_download_dir();
  env.reset_locked = [] { return core::reset_locked_profile(); };
  // One pause for every retry instead of the growing ones (tests).
  if (const char* v = std::getenv("ZORVA_PROFILE_UNLOCK_RETRY_SECS"); v && *v) {
    char* end = nullptr;
    const long secs = std::strtol(v, &end, 10);
    if (end && *end == '\0' && secs > 0 && secs <= 86400) env.unlock_retry_delays = {std::chrono::seconds(secs)};
  }
  env.unlock_server = [] { return tag::profile_unlock_url(); };
  env.unlock = [](std::shared_ptr<std::atomic<bool>> abort) {
    using K = tag::ProfileUnlock::Kind;
    using S = ProfileUnlockSlot::State;
    core::SealTaskOptions seal;
    seal.program = "zorva";
    seal.storage_profile_ids = s3::s3_profile_ids;
    const auto done = run_client(tag::unlock_profile(tag::profile_unlock_url(), std::move(seal), std::move(abort)));
    switch (done.kind) {
      case K::NoAccount: return ProfileUnlockSlot{};
      case K::Unlocked: return ProfileUnlockSlot{S::Unlocked, done.generation, {}};
      case K::NoKeyService: return ProfileUnlockSlot{S::NoKey, 0, {}};
      // The sign-in client's own text names no cause the user can act on.
      case K::NotSignedIn: return ProfileUnlockSlot{S::Failed, 0, "not signed in (or the token could not be refreshed)"};
      default: {
        ProfileUnlockSlot failed{done.key_does_not_open ? S::KeyDoesNotOpen
                                 : done.key_gone        ? S::KeyGone
                                                        : S::Failed,
                                 0, done.text};
        failed.net = done.net;
        failed.failed_server = done.server;
        return failed;
      }
    }
  };
  return env;
}

bool profile_changed(const GuiApp& app, const std::optional<std::string>& account,
                     std::optional<std::uint32_t> key_version) {
  if (account != app.settings_account) return true;
  if (key_version.has_value() != app.settings_key_held) return true;
  return key_version && *key_version != app.settings_key_version;
}

void reload_profile_state(GuiApp& app, const ProfileEnv& env) {
  const auto account = env.active_account();
  const auto key_version = env.profile_key_version();
  const bool changed_account = account != app.settings_account;
  app.profile_locked = account.has_value() && !key_version && env.seal_marker_exists();
  if (!transfer_running(app.progress)) {
    std::lock_guard lk(app.session_peer->mutex);
    app.session_peer->value.reset();
  }
  // Settings from their defaults, then the file of the profile; the switches
  // of the engine start from theirs too until the file says otherwise.
  app.pending_security_level = 1;
  app.show_diagnostics_clear = false;
  set_enforce_verification_flag(false);
  app.security_profile = 1;
  app.prefs = default_prefs(env.download_dir);
  reload_settings(app, env.load(app.profile_locked), account, key_version);
  // The window still shows what it opened with: the start page as these
  // settings say (a sealed profile's arrive after the window opened).
  if (app.at_launch_view) app.show_start = app.prefs.show_start_page;
  reset_branding(app);
  {
    std::lock_guard lk(app.avatar_for->mutex);
    app.avatar_for->value.reset();
  }
  std::optional<TextureId> picture;
  {
    std::lock_guard lk(app.avatar->mutex);
    picture = std::exchange(app.avatar->value, std::nullopt);
  }
  if (picture && app.platform.textures) app.platform.textures->destroy(*picture);
  if (changed_account || key_version) app.profile_locked_noticed = false;
}

namespace {

void set_unlock_state(GuiApp& app, ProfileUnlockSlot value) {
  {
    std::lock_guard lk(app.profile_unlock->mutex);
    app.profile_unlock->value = std::move(value);
  }
  app.unlock_retry_at.reset();
  app.unlock_failures = 0;
}

ProfileUnlockSlot::State unlock_state(const GuiApp& app) {
  std::lock_guard lk(app.profile_unlock->mutex);
  return app.profile_unlock->value.state;
}

ProfileUnlockSlot unlock_slot(const GuiApp& app) {
  std::lock_guard lk(app.profile_unlock->mutex);
  return app.profile_unlock->value;
}

// After a failed request: the next one when its pause has passed (the slot
// back to Idle), else a repaint for the moment it is due. A server without a
// key service is asked again only for a sealed profile, and one that said the
// key is gone only on Retry.
void retry_when_due(GuiApp& app, const ProfileEnv& env, ProfileUnlockSlot::State state) {
  using S = ProfileUnlockSlot::State;
  if (state != S::Failed && state != S::NoKey) return;
  if (state == S::NoKey && !app.profile_locked) return;
  if (!app.unlock_retry_at) {
    const auto& delays = env.unlock_retry_delays;
    const Millis pause = delays.empty() ? Millis(30000) : delays[std::min(app.unlock_failures, delays.size() - 1)];
    ++app.unlock_failures;
    app.unlock_retry_at = app.env.now + pause;
  }
  if (app.env.now < *app.unlock_retry_at) {
    if (app.platform.repainter)
      app.platform.repainter->request_repaint_after(
          std::chrono::ceil<Millis>(*app.unlock_retry_at - app.env.now));
    return;
  }
  std::lock_guard lk(app.profile_unlock->mutex);
  // A task that ended meanwhile has the last word.
  if (app.profile_unlock->value.state != state) return;
  app.profile_unlock->value = {};
  app.unlock_retry_at.reset();
}

// While the loaded account holds no key: the key request, again after each
// failure once its pause has passed, and the one notice after a failure.
void request_profile_key(GuiApp& app, const ProfileEnv& env) {
  using S = ProfileUnlockSlot::State;
  if (!app.settings_account || app.settings_key_held) return;
  S state = unlock_state(app);
  if ((state == S::NoKey || state == S::Failed || state == S::KeyGone || state == S::KeyDoesNotOpen) &&
      !app.profile_locked_noticed && env.seal_marker_exists && env.seal_marker_exists()) {
    app.profile_locked_noticed = true;
    append_notices(app, {profile_lock_text(app)});
  }
  retry_when_due(app, env, state);
  {
    std::lock_guard lk(app.profile_unlock->mutex);
    state = app.profile_unlock->value.state;
    if (state == S::Idle && env.unlock && app.runtime) app.profile_unlock->value = {S::Running, 0, {}};
  }
  if (state == S::Idle) {
    if (!env.unlock || !app.runtime) return;
    app.runtime->spawn([slot = app.profile_unlock, unlock = env.unlock, server_of = env.unlock_server,
                        platform = app.platform, abort = app.tasks.ending] {
      // The banner names the server while the request runs.
      const std::string server = server_of ? server_of() : std::string();
      if (!server.empty()) {
        {
          std::lock_guard lk(slot->mutex);
          if (slot->value.state == ProfileUnlockSlot::State::Running) slot->value.server = server;
        }
        repaint(platform);
      }
      ProfileUnlockSlot out = unlock(abort);
      if (out.server.empty()) out.server = server;
      {
        std::lock_guard lk(slot->mutex);
        slot->value = std::move(out);
      }
      repaint(platform);
    });
  }
}

}  // namespace

void retry_profile_unlock(GuiApp& app) {
  using S = ProfileUnlockSlot::State;
  std::lock_guard lk(app.profile_unlock->mutex);
  const S state = app.profile_unlock->value.state;
  if (state != S::Failed && state != S::NoKey && state != S::KeyGone && state != S::KeyDoesNotOpen) return;
  app.profile_unlock->value = {};
  app.unlock_retry_at.reset();
}

bool profile_key_gone(const GuiApp& app) {
  using S = ProfileUnlockSlot::State;
  const S state = unlock_state(app);
  return app.profile_locked && (state == S::KeyGone || state == S::KeyDoesNotOpen);
}

LocalText profile_lock_text(const GuiApp& app) {
  const ProfileUnlockSlot unlock = unlock_slot(app);
  switch (unlock.state) {
    case ProfileUnlockSlot::State::KeyGone: return LocalText::of("account.profile_key_gone");
    case ProfileUnlockSlot::State::KeyDoesNotOpen:
      return LocalText::of("account.profile_key_does_not_open", {{"server", LocalText(unlock.failed_server)}});
    case ProfileUnlockSlot::State::Idle:
    case ProfileUnlockSlot::State::Running:
      // Until a request for the key failed, the key is waited for.
      if (app.unlock_failures == 0) return LocalText::of("account.profile_locked_waiting");
      return LocalText::of("account.profile_locked");
    default: return LocalText::of("account.profile_locked");
  }
}

LocalText start_over_body(const GuiApp& app) {
  const ProfileUnlockSlot unlock = unlock_slot(app);
  if (unlock.state == ProfileUnlockSlot::State::KeyDoesNotOpen)
    return LocalText::of("account.reset_profile_body_does_not_open", {{"server", LocalText(unlock.failed_server)}});
  return LocalText::of("account.reset_profile_body");
}

void reset_account_pages(GuiApp& app) {
  // The plan, limits and relay credentials the server handed out were the
  // previous account's.
  signal::clear_signal_plan();
  signal::reset_signal_caches();
  reset_storage_page(app);
  reset_cloud_page(app);
  reset_requests_page(app);
  // How the last account's session ended, its received files, the toast
  // of the moment, the notices and the notification cards (a chat message,
  // an offer, a package) are not the next account's to see. The notices of
  // the program itself (an update) are posted again next frame.
  app.status_message.reset();
  app.notices.clear();
  app.cards.clear();
  app.update_noticed = false;
  app.update_advised_shown = false;
  {
    std::lock_guard lk(app.progress->mutex);
    auto& s = app.progress->value;
    if (s.phase == Phase::Done || s.phase == Phase::Failed) {
      s.status.clear();
      s.files.clear();
      s.receive_end.reset();
      s.receivers.clear();
    }
  }
  const std::optional<std::string> account = read_shared(app.account).account_id;
  const std::string url = app.signal_url.empty() ? app.prefs.signal : app.signal_url;
  if (app.contacts_tab) {
    reset_contacts_account(*app.contacts_tab, account, url);
    app.contacts_tab->prefs_key = {app.settings_key_held, app.settings_key_version};
  }
  if (app.tag_ui) {
    app.tag_ui->account_key = account;
    tag_ui::reset_tag_ui(*app.tag_ui);
  }
}

bool follow_profile(GuiApp& app, const ProfileEnv& env) {
  if (!env.active_account) return false;
  const auto account = env.active_account();
  const bool changed = profile_changed(app, account, env.profile_key_version());
  if (changed) {
    const bool other_account = account != app.settings_account;
    reload_profile_state(app, env);
    if (other_account) {
      set_unlock_state(app, {});
      reset_account_pages(app);
    } else {
      reload_storage_page(app);
    }
    // A key held: what the requests before it answered is over, and so is
    // the notice that the profile was locked; a key lost later is asked
    // for afresh.
    if (app.settings_key_held) {
      set_unlock_state(app, {});
      std::erase_if(app.notices, [](const LocalText& n) {
        return n.key() == "account.profile_locked" || n.key() == "account.profile_key_gone" ||
               n.key() == "account.profile_key_does_not_open";
      });
    }
  }
  request_profile_key(app, env);
  return changed;
}

core::HttpClientSettings avatar_http_settings() {
  core::HttpClientSettings s;
  s.total_timeout = std::chrono::seconds(20);
  s.connect_timeout = std::chrono::seconds(10);
  s.follow_redirects = true;
  return s;
}

void follow_avatar(GuiApp& app, const core::HttpClientSettings& http) {
  std::optional<std::string> picture;
  {
    std::lock_guard lk(app.account->mutex);
    picture = app.account->value.picture;
  }
  bool changed = false;
  {
    std::lock_guard lk(app.avatar_for->mutex);
    if (app.avatar_for->value != picture) {
      app.avatar_for->value = picture;
      changed = true;
    }
  }
  if (changed) {
    std::optional<TextureId> old;
    {
      std::lock_guard lk(app.avatar->mutex);
      old = std::exchange(app.avatar->value, std::nullopt);
    }
    if (old && app.platform.textures) app.platform.textures->destroy(*old);
    if (picture && app.runtime) {
      app.runtime->spawn([url = *picture, http, wanted = app.avatar_for, slot = app.avatar_image,
                          platform = app.platform] {
        auto got = core::HttpClient(http).send({"GET", url, {}, {}});
        if (!got) return;
        auto img = decode_image({reinterpret_cast<const std::uint8_t*>(got->body.data()), got->body.size()});
        if (!img || read_shared(wanted) != url) return;
        {
          std::lock_guard lk(slot->mutex);
          slot->value = AvatarImage{url, img->width, img->height, std::move(img->rgba)};
        }
        repaint(platform);
      });
    }
  }
  std::optional<AvatarImage> ready;
  {
    std::lock_guard lk(app.avatar_image->mutex);
    ready = std::exchange(app.avatar_image->value, std::nullopt);
  }
  // A picture of an address the account no longer has is dropped.
  if (!ready || ready->url != picture || !app.platform.textures) return;
  const TextureId made = app.platform.textures->create_rgba("avatar", ready->width, ready->height, ready->rgba.data());
  std::optional<TextureId> old;
  {
    std::lock_guard lk(app.avatar->mutex);
    old = std::exchange(app.avatar->value, made);
  }
  if (old) app.platform.textures->destroy(*old);
}

void start_over(GuiApp& app, const ProfileEnv& env) {
  auto removed = env.reset_locked();
  if (!removed) {
    append_notices(app, {removed.error().text});
    return;
  }
  reload_profile_state(app, env);
  set_unlock_state(app, {});
  app.profile_locked_noticed = false;
  // The profile's integrations and secrets are gone with its files.
  reset_account_pages(app);
}

}  // namespace zorva::gui
