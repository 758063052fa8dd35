/*
 * Publishes a fresh access token after a sign-in, fetches the profile key, and records whom both
 * are asking and how the last key fetch ended. The caller hands in the generation it read earlier,
 * and a counter that has moved since makes the token step undo the sign-in. The generation and the
 * two key flags are atomics; the asked servers, the last error and the counters share one mutex,
 * which is released before each `co_await`.
 */
#include "account/follow_up.hpp"

#include <mutex>

#include <zorva/auth/sign_in.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/seal_task.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/tag/profile_unlock.hpp>

namespace zorva::webd {

namespace {

std::atomic<std::uint64_t> g_generation{0};
std::atomic<bool> g_key_gone{false};
std::atomic<bool> g_key_does_not_open{false};

// The fetches in flight (several callers may ask at once) and whom the last
// one asks.
struct Asking {
  std::mutex m;
  // Overlapping fetches share one `key` record, so this count decides when its server may be
  // cleared: going from 2 to 1 keeps it, from 1 to 0 empties it.
  int fetches = 0;
  ProfileKeyAsking key;
  std::string sign_in;
  int follow_ups = 0;
};
Asking& asking() {
  static Asking a;
  return a;
}

}  // namespace

std::uint64_t sign_in_generation() { return g_generation.load(); }
void bump_sign_in_generation() { g_generation.fetch_add(1); }

// A caller that read generation 3 and finds 4 here was overtaken by a sign-out, so its stored
// sign-in is removed again.
rt::Awaitable<bool> refresh_signal_token(std::uint64_t generation) {
  // Compared once, before the refresh: a sign-out during the refresh does not
  // stop the publication below (the sign-out clears the slot itself).
  if (g_generation.load() != generation) {
    (void)co_await rt::run_blocking([] { return core::sign_out(); });
    signal::set_signal_bearer_token(std::nullopt);
    co_return false;
  }
  auth::SignInOptions options;
  options.asking = set_sign_in_asking;
  auto token = co_await auth::refresh_access_token(std::move(options));
  // Cleared after a failed refresh too; otherwise `sign_in_asking` would go on naming a finished
  // request and hide the profile-key server.
  set_sign_in_asking("");
  if (token) signal::set_signal_bearer_token(std::move(*token));
  co_return true;
}

rt::Awaitable<ProfileKeyFetch> fetch_profile_key(std::string signal_url, std::shared_ptr<std::atomic<bool>> abort) {
  using O = ProfileKeyFetch::Outcome;
  using K = tag::ProfileUnlock::Kind;
  core::SealTaskOptions seal;
  seal.program = "zorvad";
  seal.storage_profile_ids = s3::s3_profile_ids;
  // The server the unlock asks: the seal marker's, else `signal_url`.
  auto read_marker = rt::run_blocking([] { return core::read_seal_marker(); });
  const auto marker = co_await std::move(read_marker);
  {
    std::lock_guard lk(asking().m);
    ++asking().fetches;
    asking().key.server = marker ? *marker : signal_url;
  }
  auto unlock = tag::unlock_profile(std::move(signal_url), std::move(seal), std::move(abort));
  const auto done = co_await std::move(unlock);
  {
    std::lock_guard lk(asking().m);
    if (--asking().fetches == 0) asking().key.server.clear();
    // Unlocked and NoKeyService wipe the previous error, while NoAccount matches neither branch
    // and leaves it standing.
    if (done.kind == K::Failed || done.kind == K::NotSignedIn) {
      asking().key.error = done.text;
      asking().key.error_net = done.net;
      asking().key.error_server = done.server;
    } else if (done.kind != K::NoAccount) {
      asking().key.error.clear();
      asking().key.error_net = core::NetFailure::None;
      asking().key.error_server.clear();
    }
  }
  // Without an account no server was asked, so the flags keep what the last real answer said.
  if (done.kind != K::NoAccount) {
    g_key_gone.store(done.key_gone);
    g_key_does_not_open.store(done.key_does_not_open);
  }
  switch (done.kind) {
    case K::NoAccount:
    case K::Unlocked: co_return ProfileKeyFetch{};
    case K::NoKeyService: co_return ProfileKeyFetch{O::NotOffered, {}};
    default: co_return ProfileKeyFetch{O::Failed, done.text, done.key_gone, done.key_does_not_open, done.net, done.server};
  }
}

bool profile_key_gone() { return g_key_gone.load(); }
bool profile_key_does_not_open() { return g_key_does_not_open.load(); }

ProfileKeyAsking profile_key_asking() {
  std::lock_guard lk(asking().m);
  // Copied under the lock, so the server and the error fields come from one moment.
  return asking().key;
}

std::string sign_in_asking() {
  std::lock_guard lk(asking().m);
  // The provider's URL wins; the key server stands in only while a follow-up lives.
  if (asking().sign_in.empty() && asking().follow_ups > 0) return asking().key.server;
  return asking().sign_in;
}

SignInFollowUp::SignInFollowUp() {
  std::lock_guard lk(asking().m);
  // A count rather than a flag: when two follow-ups overlap, the end of one does not switch off
  // the fallback for the other.
  ++asking().follow_ups;
}

SignInFollowUp::~SignInFollowUp() {
  std::lock_guard lk(asking().m);
  --asking().follow_ups;
}

void set_sign_in_asking(const std::string& url) {
  std::lock_guard lk(asking().m);
  asking().sign_in = url;
}

}  // namespace zorva::webd
