#include "account/follow_up.hpp"

#include <zorva/auth/sign_in.hpp>
#include <zorva/core/seal_task.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/tag/profile_unlock.hpp>

namespace zorva::webd {

namespace {

std::atomic<std::uint64_t> g_generation{0};
std::atomic<bool> g_key_gone{false};

}  // namespace

std::uint64_t sign_in_generation() { return g_generation.load(); }
void bump_sign_in_generation() { g_generation.fetch_add(1); }

rt::Awaitable<bool> refresh_signal_token(std::uint64_t generation) {
  // Compared once, before the refresh: a sign-out during the refresh does not
  // stop the publication below (the sign-out clears the slot itself).
  if (g_generation.load() != generation) {
    (void)co_await rt::run_blocking([] { return core::sign_out(); });
    signal::set_signal_bearer_token(std::nullopt);
    co_return false;
  }
  if (auto token = co_await auth::refresh_access_token()) signal::set_signal_bearer_token(std::move(*token));
  co_return true;
}

rt::Awaitable<ProfileKeyFetch> fetch_profile_key(std::string signal_url, std::shared_ptr<std::atomic<bool>> abort) {
  using O = ProfileKeyFetch::Outcome;
  using K = tag::ProfileUnlock::Kind;
  core::SealTaskOptions seal;
  seal.program = "zorvad";
  seal.storage_profile_ids = s3::s3_profile_ids;
  auto unlock = tag::unlock_profile(std::move(signal_url), std::move(seal), std::move(abort));
  const auto done = co_await std::move(unlock);
  if (done.kind != K::NoAccount) g_key_gone.store(done.key_gone);
  switch (done.kind) {
    case K::NoAccount:
    case K::Unlocked: co_return ProfileKeyFetch{};
    case K::NoKeyService: co_return ProfileKeyFetch{O::NotOffered, {}};
    default: co_return ProfileKeyFetch{O::Failed, done.text, done.key_gone};
  }
}

bool profile_key_gone() { return g_key_gone.load(); }

}  // namespace zorva::webd
