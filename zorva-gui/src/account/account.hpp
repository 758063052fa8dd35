// The account of the desktop application: the browser sign-in task, sign-out,
// the account watcher's round, the profile-state reload after an account or
// key change, and the start-over of a locked profile. The sign-in client,
// the stored sign-in and the profile reset are those of the command line
// and the daemon (zorva-auth, zorva-core); the services below only bundle
// them so that tests can stand in for the identity provider's browser.
#pragma once

#include "main/gui_app.hpp"

#include <zorva/core/app_settings.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/stored_sign_in.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorva::gui {

// Told the URL of each request to the identity provider as it starts, ""
// while the sign-in waits for the browser.
using SignInAsking = std::function<void(const std::string& url)>;

struct AccountServices {
  // One browser sign-in (blocking; runs on the application's runtime).
  std::function<Result<core::AccountInfo>(const SignInAsking& asking)> sign_in;
  // The provider's two-factor setup through the browser: the account it
  // signed in and the redirect's action status, if any.
  std::function<Result<std::pair<core::AccountInfo, std::optional<std::string>>>(const SignInAsking& asking)>
      setup_two_factor;
  // After a sign-in that counts: the bearer token for the signalling client
  // (a failure is ignored: the previous token stays).
  std::function<void()> publish_token;
  // Forgets the stored sign-in and the signalling client's bearer token
  // (results ignored). `drop_plan`: also the plan the server announced.
  std::function<void(bool drop_plan)> forget_sign_in;
  // The stored sign-in, made the active account (the watcher's read).
  std::function<Result<std::optional<core::SignedInAccount>>()> load_session;
};
// The sign-in client with its defaults (the system browser, notices on
// standard error) and the shared stored sign-in.
AccountServices system_account_services();
// `system_account_services` with `open_browser` in place of the system
// browser (tests hand the authorization URL to the provider's pages).
AccountServices account_services_with_browser(std::function<void(const std::string& url)> open_browser);

// Signed in, signing in or signed out, as the account views show it.
enum class AccountView : std::uint8_t { SignedOut, SigningIn, SignedIn };
AccountView account_view(const AccountRecord& a);

// Sets `signing_in` (clearing `error` and `notice`) and runs the sign-in on
// the runtime, keeping `asking` up to date; nothing while one already runs. The task stores the outcome
// when the generation is unchanged; after a sign-out meanwhile it forgets
// the sign-in it just made. It requests a repaint when it ends.
void start_sign_in(GuiApp& app, const AccountServices& services);
// What the task does with its outcome (the pure part, for tests): true when
// the result was void (a sign-out happened) and must be forgotten.
bool finish_sign_in(AccountRecord& a, std::uint64_t started_generation, const Result<core::AccountInfo>& outcome);

// The plan line's texts (plan, limit): the plan the signalling server
// announced (its limit, or the catalogue's "unlimited" for 0), else the
// sign-in's plan claim by the fixed table (free "500 MB"; basic, premium,
// max "unlimited"; anything else counts as free), else nothing. The plan by
// `plan_name` (format.hpp), the limit in the window's units.
std::optional<std::pair<std::string, std::string>> plan_line_texts(const std::optional<std::string>& claim);

// Runs the provider's two-factor setup like a sign-in; its outcome becomes
// the account's `notice` (done, cancelled or unknown).
void start_two_factor(GuiApp& app, const AccountServices& services);

// Clears the account at once (generation + 1) and stops its cloud and
// storage transfers (their rows go); on the runtime, once those and the
// clean-ups their cancel started have ended (at most 20 s), forgets the
// stored sign-in. A sign-in started meanwhile waits for that. `drop_plan`:
// the Profile section's sign-out, which also drops the plan the server
// announced; the account menu's keeps it.
void sign_out(GuiApp& app, const AccountServices& services, bool drop_plan);

// One round of the account watcher: follows a sign-in or sign-out another
// program made. True when the record changed.
bool watch_round(AccountRecord& a, const Result<std::optional<core::SignedInAccount>>& session);
// Runs `watch_round` every `period` on the runtime while `alive` holds.
void start_account_watch(GuiApp& app, AccountServices services, std::chrono::milliseconds period,
                         std::shared_ptr<std::atomic<bool>> alive);

// What the reload asks of the process (the active account, the held key's
// generation, the seal marker, the effective settings).
struct ProfileEnv {
  std::function<std::optional<std::string>()> active_account;
  std::function<std::optional<std::uint32_t>()> profile_key_version;
  std::function<bool()> seal_marker_exists;
  // The effective settings; `locked`: a sealed profile without its key.
  std::function<core::AppSettings(bool locked)> load;
  std::string download_dir;
  // Deletes a locked profile's files (core::reset_locked_profile).
  std::function<Result<std::vector<std::string>>()> reset_locked;
  // Fetches the active account's profile key and seals the profile with it
  // (blocking: it runs on the application's runtime); once `abort` is set
  // (the window goes) the request in flight ends. Empty: never asked.
  std::function<ProfileUnlockSlot(std::shared_ptr<std::atomic<bool>> abort)> unlock;
  // The signalling URL `unlock` asks (blocking: it reads files). Empty: not
  // told.
  std::function<std::string()> unlock_server;
  // The pauses before the next unlock after one, two, ... failures in a row
  // (the last one repeats).
  std::vector<std::chrono::milliseconds> unlock_retry_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                             std::chrono::seconds(8), std::chrono::seconds(15),
                                                             std::chrono::seconds(30)};
};
ProfileEnv system_profile_env();

// The account or the held key differs from those the settings were read
// under.
bool profile_changed(const GuiApp& app, const std::optional<std::string>& account,
                     std::optional<std::uint32_t> key_version);
// Rebuilds what belongs to the profile: the lock flag, the preferences from
// their defaults and then the account's settings file, the peer of an idle
// session, the account picture, the pending level and the clear request.
void reload_profile_state(GuiApp& app, const ProfileEnv& env);
// Another account (or none) is active: what every page holds of the
// previous one goes (the Storages page's connection and integrations, the
// cloud page's listing and status, the Request files page, the contacts and
// chats, the tag state) and the plan the server announced with it; each
// page starts again for the active account.
void reset_account_pages(GuiApp& app);
// `reload_profile_state` when `profile_changed` (an account change also
// forgets the last profile-key request and resets the pages); then, while the
// loaded account holds no key, starts the key request, and after a failed one
// adds the "profile locked" notice once when the profile is sealed and asks
// again after the next pause of `unlock_retry_delays` (a server without a key
// service only while the profile is sealed; after the server answered that
// the key is gone, only on `retry_profile_unlock`). True when the state was
// reloaded.
bool follow_profile(GuiApp& app, const ProfileEnv& env);
// The Retry beside the locked profile's banner: the next request starts in
// this frame unless one runs.
void retry_profile_unlock(GuiApp& app);
// The loaded profile is sealed and the server answered that its key is
// gone, or gave a key that does not open it: the cases that offer the
// start-over.
bool profile_key_gone(const GuiApp& app);
// What the locked banner and its notice say: the key is out of reach, gone,
// or does not open the profile (naming the server whose key it is).
LocalText profile_lock_text(const GuiApp& app);
// The start-over confirmation's text: what is deleted, and why it cannot be
// opened.
LocalText start_over_body(const GuiApp& app);

// The avatar download's client: 20 s for the whole request, 10 s to connect,
// redirects followed.
core::HttpClientSettings avatar_http_settings();
// The account picture, each frame: when the account's picture address
// differs from the one the avatar belongs to, the avatar is dropped and,
// for an address, a task downloads and decodes the picture (no sign-in
// token goes with it); a picture that arrives for the current address
// becomes the texture "avatar". A failed download leaves the initials until
// the address changes.
void follow_avatar(GuiApp& app, const core::HttpClientSettings& http = avatar_http_settings());

// The start-over of a locked profile: deletes its files (keeping the server
// it used, core::reset_locked_profile), then reloads. A failure (or a
// profile no longer locked) becomes a notice.
void start_over(GuiApp& app, const ProfileEnv& env);

}  // namespace zorva::gui
