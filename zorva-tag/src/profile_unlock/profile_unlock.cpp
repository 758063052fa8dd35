/*
 * Unlocks the active account's sealed profile with a key fetched from its server, or with the key
 * already held if that one opens it. unlock_profile collects the facts in order: server, account,
 * held key, server's answer, result of the seal task. decide_unlock turns these facts into one
 * step and does no I/O itself. Calls that read the marker, test or drop a key, or run the seal
 * task go through rt::run_blocking and are awaited.
 */
#include <zorva/tag/profile_unlock.hpp>

#include <zorva/core/sealed_file.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/tag/texts.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/tag/api.hpp>

#include <zorva/core/json.hpp>
#include <zorva/core/app_settings.hpp>
#include <zorva/core/settings_file.hpp>

#include <exception>

namespace zorva::tag {

std::string profile_unlock_url() {
  // The seal marker comes first, then the configured server, then the profile's meta data, and the
  // built-in default last.
  if (auto marker = core::read_seal_marker()) return *marker;
  // A profile not sealed yet reads its settings: their server is the one the
  // account uses (the built-in default may not be a server at all). Sealed
  // and still locked, they read as nothing and the marker has decided.
  if (auto configured = core::configured_signal_url(core::load_settings())) return *configured;
  if (auto meta = core::read_profile_meta_signal()) return *meta;
  return std::string(core::kDefaultSignalUrl);
}

// A fetched key that opens wins even over a held one that opens too. Next comes a held key that
// opens, whatever the server said: Opens with Down gives UseHeld. Otherwise the profile stays
// locked, and the answer picks the reason: None, Key and DoesNotOpen give LockedKeyDoesNotOpen.
UnlockStep decide_unlock(KeyFit held, KeyAnswer answer, KeyFit fetched) {
  using S = UnlockStep;
  if (answer == KeyAnswer::Key && fetched == KeyFit::Opens) return S::UseFetched;
  if (held == KeyFit::Opens) return S::UseHeld;
  switch (answer) {
    // A fetched fit of None means the attempt failed for another reason, so the key itself is not
    // blamed.
    case KeyAnswer::Key: return fetched == KeyFit::DoesNotOpen ? S::LockedKeyDoesNotOpen : S::LockedFailed;
    case KeyAnswer::Gone: return S::LockedKeyGone;
    case KeyAnswer::Down: break;
  }
  // The server may hold another key by the time it answers again.
  return S::LockedFailed;
}

namespace {

struct HeldKey {
  KeyFit fit = KeyFit::None;
  std::uint32_t generation = 0;
};

// The key held for the active account, and whether it opens the profile.
HeldKey held_key() {
  auto key = core::profile_key();
  if (!key) return {};
  // Maps the core enum to the one used here; any result but Opens counts as DoesNotOpen, which
  // later makes drop_held_key remove the key.
  return {core::profile_key_fit(key->key) == core::KeyFit::Opens ? KeyFit::Opens : KeyFit::DoesNotOpen,
          key->generation};
}

// A held key that does not open the profile is never used to write.
rt::Awaitable<void> drop_held_key(const HeldKey& held) {
  // With None there is nothing to remove, and a key that opens has to stay installed.
  if (held.fit != KeyFit::DoesNotOpen) co_return;
  auto drop = rt::run_blocking([] { core::install_profile_key(std::nullopt); });
  co_await std::move(drop);
}

ProfileUnlock key_does_not_open(const std::string& server) {
  ProfileUnlock out{ProfileUnlock::Kind::Failed, 0,
                    std::string(texts::kKeyDoesNotOpenHead) + core::server_label(server) +
                        std::string(texts::kKeyDoesNotOpenTail)};
  out.key_does_not_open = true;
  out.server = core::server_label(server);
  return out;
}

}  // namespace

rt::Awaitable<ProfileUnlock> unlock_profile(std::string signal_url, core::SealTaskOptions seal,
                                            std::shared_ptr<std::atomic<bool>> abort) {
  using K = ProfileUnlock::Kind;
  using S = UnlockStep;
  auto read_marker = rt::run_blocking([] { return core::read_seal_marker(); });
  auto marker = co_await std::move(read_marker);
  // The marker's server overrides the URL passed in, which serves only when there is no marker.
  std::string server = marker ? std::move(*marker) : std::move(signal_url);
  const auto account = core::active_account();
  // Without an active account the default result goes back before any key is tested or fetched.
  if (!account) co_return ProfileUnlock{};
  auto read_held = rt::run_blocking([] { return held_key(); });
  const HeldKey held = co_await std::move(read_held);
  TagClientOptions options;
  options.abort = std::move(abort);
  auto fetch = fetch_profile_key(server, std::move(options));
  auto key = co_await std::move(fetch);
  if (!key) {
    const bool gone = key.error().kind == TagError::Kind::NotFound;
    // The fetched fit is None as no key arrived; only a held key that opens can still unlock, even
    // if the server answered NotFound.
    if (decide_unlock(held.fit, gone ? KeyAnswer::Gone : KeyAnswer::Down, KeyFit::None) == S::UseHeld)
      co_return ProfileUnlock{K::Unlocked, held.generation, {}};
    co_await drop_held_key(held);
    switch (key.error().kind) {
      case TagError::Kind::Unsupported: co_return ProfileUnlock{K::NoKeyService, 0, {}};
      case TagError::Kind::NotSignedIn: co_return ProfileUnlock{K::NotSignedIn, 0, tag_error_message(key.error())};
      // The flags are set by position: the fourth initializer here, the fifth for NotFound below.
      // Reordering the members of ProfileUnlock would change their meaning.
      case TagError::Kind::RateLimited: co_return ProfileUnlock{K::Failed, 0, tag_error_message(key.error()), true};
      case TagError::Kind::NotFound:
        co_return ProfileUnlock{K::Failed, 0, tag_error_message(key.error()), false, true};
      default: {
        ProfileUnlock failed{K::Failed, 0, tag_error_message(key.error())};
        failed.net = key.error().net;
        failed.server = key.error().server;
        co_return failed;
      }
    }
  }
  Status sealed;
  try {
    // The lambda borrows locals by reference; they live in the coroutine frame, which stays in
    // place while the job is awaited.
    auto job = rt::run_blocking([&] { return core::run_seal_task(*account, server, key->key, key->gen, seal); });
    sealed = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return ProfileUnlock{K::Failed, 0, std::string("seal task: ") + e.what()};
  }
  // A seal task that succeeds proves that the fetched key opens the profile; of its errors, only
  // KeyDoesNotOpen speaks against the key.
  KeyFit fetched = KeyFit::Opens;
  if (!sealed)
    fetched = sealed.error().code == static_cast<int>(core::SealTaskFailure::KeyDoesNotOpen) ? KeyFit::DoesNotOpen
                                                                                              : KeyFit::None;
  switch (decide_unlock(held.fit, KeyAnswer::Key, fetched)) {
    case S::UseFetched: co_return ProfileUnlock{K::Unlocked, key->gen, {}};
    case S::UseHeld: co_return ProfileUnlock{K::Unlocked, held.generation, {}};
    case S::LockedKeyDoesNotOpen:
      co_await drop_held_key(held);
      co_return key_does_not_open(server);
    // Reached only with a failed seal task, since a success always leads to UseFetched.
    default:
      co_await drop_held_key(held);
      co_return ProfileUnlock{K::Failed, 0, sealed ? std::string() : sealed.error().text};
  }
}

}  // namespace zorva::tag
