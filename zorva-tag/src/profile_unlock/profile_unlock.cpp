#include <zorva/tag/profile_unlock.hpp>

#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/tag/api.hpp>

#include <zorva/core/json.hpp>
#include <zorva/core/app_settings.hpp>
#include <zorva/core/settings_file.hpp>

#include <exception>

namespace zorva::tag {

std::string profile_unlock_url() {
  if (auto marker = core::read_seal_marker()) return *marker;
  // A profile not sealed yet reads its settings: their server is the one the
  // account uses (the built-in default may not be a server at all). Sealed
  // and still locked, they read as nothing and the marker has decided.
  if (auto configured = core::configured_signal_url(core::load_settings())) return *configured;
  if (auto meta = core::read_profile_meta_signal()) return *meta;
  return std::string(core::kDefaultSignalUrl);
}

rt::Awaitable<ProfileUnlock> unlock_profile(std::string signal_url, core::SealTaskOptions seal,
                                            std::shared_ptr<std::atomic<bool>> abort) {
  using K = ProfileUnlock::Kind;
  auto read_marker = rt::run_blocking([] { return core::read_seal_marker(); });
  auto marker = co_await std::move(read_marker);
  std::string server = marker ? std::move(*marker) : std::move(signal_url);
  const auto account = core::active_account();
  if (!account) co_return ProfileUnlock{};
  TagClientOptions options;
  options.abort = std::move(abort);
  auto fetch = fetch_profile_key(server, std::move(options));
  auto key = co_await std::move(fetch);
  if (!key) {
    switch (key.error().kind) {
      case TagError::Kind::Unsupported: co_return ProfileUnlock{K::NoKeyService, 0, {}};
      case TagError::Kind::NotSignedIn: co_return ProfileUnlock{K::NotSignedIn, 0, tag_error_message(key.error())};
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
    auto job = rt::run_blocking([&] { return core::run_seal_task(*account, server, key->key, key->gen, seal); });
    sealed = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return ProfileUnlock{K::Failed, 0, std::string("seal task: ") + e.what()};
  }
  if (!sealed) co_return ProfileUnlock{K::Failed, 0, sealed.error().text};
  co_return ProfileUnlock{K::Unlocked, key->gen, {}};
}

}  // namespace zorva::tag
