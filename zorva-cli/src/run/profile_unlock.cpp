#include <zorva/cli/profile_unlock.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <zorva/cli/account_commands.hpp>
#include <zorva/cli/dispatch.hpp>
#include <zorva/tag/profile_unlock.hpp>

namespace zorva::cli {

namespace {

using K = ::zorva::tag::ProfileUnlock::Kind;

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// One key fetch and seal task; a fault of either is a failure.
rt::Awaitable<::zorva::tag::ProfileUnlock> unlock_once(std::string address, std::shared_ptr<std::atomic<bool>> abort) {
  core::SealTaskOptions seal;
  seal.program = "zorva";
  ::zorva::tag::ProfileUnlock done;
  try {
    done = co_await ::zorva::tag::unlock_profile(std::move(address), std::move(seal), std::move(abort));
  } catch (const std::exception& e) {
    done = ::zorva::tag::ProfileUnlock{K::Failed, 0, e.what()};
  }
  co_return done;
}

rt::Awaitable<void> unlock_into(std::string address, std::shared_ptr<std::atomic<bool>> abort,
                                std::shared_ptr<rt::OneShot<::zorva::tag::ProfileUnlock>> done) {
  done->set(co_await unlock_once(std::move(address), std::move(abort)));
}

rt::Awaitable<rt::Recv<::zorva::tag::ProfileUnlock>> unlock_within(std::string address,
                                                                   std::shared_ptr<std::atomic<bool>> abort,
                                                                   std::chrono::milliseconds deadline) {
  auto done = std::make_shared<rt::OneShot<::zorva::tag::ProfileUnlock>>();
  rt::spawn(co_await boost::asio::this_coro::executor, unlock_into(std::move(address), std::move(abort), done)).detach();
  co_return co_await done->wait_for(deadline);
}

// Unlocks, trying again while the server's rate limit refuses the key (each
// pause announced on standard error). Each attempt has `deadline` when one
// is given; nothing when an attempt outlived it.
std::optional<::zorva::tag::ProfileUnlock> unlock_patiently(rt::Runtime& runtime,
                                                             std::optional<std::chrono::milliseconds> deadline) {
  std::chrono::milliseconds waited{0};
  for (std::size_t refusals = 0;; ++refusals) {
    ::zorva::tag::ProfileUnlock done;
    if (deadline) {
      auto abort = std::make_shared<std::atomic<bool>>(false);
      auto outcome = runtime.block_on(unlock_within(::zorva::tag::profile_unlock_url(), abort, *deadline));
      if (!outcome.ok()) {
        // The request in flight ends; a seal task already running finishes
        // on its own.
        abort->store(true);
        return std::nullopt;
      }
      done = std::move(*outcome.value);
    } else {
      done = runtime.block_on(unlock_once(::zorva::tag::profile_unlock_url(), nullptr));
    }
    if (done.kind != K::Failed || !done.rate_limited) return done;
    const auto pause = rate_limit_pause(refusals, waited);
    if (!pause) return done;
    err(fmt::format("zorva: note: the server's rate limit held back the profile key \xe2\x80\x94 trying again in {} s\n",
                    std::chrono::duration_cast<std::chrono::seconds>(*pause).count()));
    std::this_thread::sleep_for(*pause);
    waited += *pause;
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> rate_limit_pause(std::size_t refusals, std::chrono::milliseconds waited) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds pause = refusals == 0 ? 1s : refusals == 1 ? 2s : refusals == 2 ? 4s : 8s;
  if (waited + pause > kRateLimitPatience) return std::nullopt;
  return pause;
}

rt::Awaitable<Status> unlock_profile(std::string address, std::shared_ptr<std::atomic<bool>> abort) {
  const auto done = co_await unlock_once(std::move(address), std::move(abort));
  // Without an account, a sign-in or a key service the profile stays as it
  // is and the command goes on.
  if (done.kind == K::Failed) co_return fail(done.text);
  co_return Status{};
}

namespace {

std::mutex g_reason_lock;
std::optional<std::string> g_reason;
std::optional<ProfileLockCause> g_cause;

// The failure's text, with the way out when only a start-over opens the
// profile again (after a start-over, or before the profile was sealed,
// there is nothing to start over).
std::string locked_text(const ::zorva::tag::ProfileUnlock& done) {
  if ((done.key_gone || done.key_does_not_open) && profile_is_locked()) return done.text + std::string(kStartOverHint);
  return done.text;
}

}  // namespace

std::optional<std::string> profile_lock_reason() {
  std::lock_guard lock(g_reason_lock);
  return g_reason;
}

std::optional<ProfileLockCause> profile_lock_cause() {
  std::lock_guard lock(g_reason_lock);
  return g_cause;
}

void unlock_profile_before_command(rt::Runtime& runtime, std::chrono::milliseconds deadline) {
  if (!profile_is_locked()) return;
  auto done = unlock_patiently(runtime, deadline);
  if (!done) {
    err("zorva: warning: profile stays locked (key fetch timed out)\n");
    return;
  }
  if (done->kind != K::Failed) return;
  const std::string text = locked_text(*done);
  if (done->key_gone || done->key_does_not_open) {
    std::lock_guard lock(g_reason_lock);
    g_reason = "profile is locked: " + text;
    g_cause = ProfileLockCause{done->key_gone, done->server};
  }
  err("zorva: warning: profile stays locked (" + text + ")\n");
}

void unlock_profile_after_login(rt::Runtime& runtime, std::optional<std::chrono::milliseconds> deadline) {
  auto done = unlock_patiently(runtime, deadline);
  if (done && done->kind == K::Failed) err("zorva: note: " + locked_text(*done) + "\n");
}

}  // namespace zorva::cli
