#include <zorva/cli/profile_unlock.hpp>

#include <cstdio>
#include <exception>

#include <zorva/cli/account_commands.hpp>
#include <zorva/cli/dispatch.hpp>
#include <zorva/tag/profile_unlock.hpp>

namespace zorva::cli {

namespace {

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

rt::Awaitable<void> unlock_into(std::string address, std::shared_ptr<std::atomic<bool>> abort,
                                std::shared_ptr<rt::OneShot<Status>> done) {
  Status result;
  try {
    result = co_await unlock_profile(std::move(address), std::move(abort));
  } catch (const std::exception& e) {
    result = fail(e.what());
  }
  done->set(std::move(result));
}

rt::Awaitable<rt::Recv<Status>> unlock_within(std::string address, std::shared_ptr<std::atomic<bool>> abort,
                                              std::chrono::milliseconds deadline) {
  auto done = std::make_shared<rt::OneShot<Status>>();
  rt::spawn(co_await boost::asio::this_coro::executor, unlock_into(std::move(address), std::move(abort), done)).detach();
  co_return co_await done->wait_for(deadline);
}

}  // namespace

rt::Awaitable<Status> unlock_profile(std::string address, std::shared_ptr<std::atomic<bool>> abort) {
  using K = ::zorva::tag::ProfileUnlock::Kind;
  core::SealTaskOptions seal;
  seal.program = "zorva";
  auto unlock = ::zorva::tag::unlock_profile(std::move(address), std::move(seal), std::move(abort));
  const auto done = co_await std::move(unlock);
  // Without an account, a sign-in or a key service the profile stays as it
  // is and the command goes on.
  if (done.kind == K::Failed) co_return fail(done.text);
  co_return Status{};
}

void unlock_profile_before_command(rt::Runtime& runtime, std::chrono::milliseconds deadline) {
  if (!profile_is_locked()) return;
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto outcome = runtime.block_on(unlock_within(::zorva::tag::profile_unlock_url(), abort, deadline));
  if (!outcome.ok()) {
    // The request in flight ends; a seal task already running finishes on
    // its own.
    abort->store(true);
    err("zorva: warning: profile stays locked (key fetch timed out)\n");
    return;
  }
  if (!*outcome.value) err("zorva: warning: profile stays locked (" + outcome.value->error().text + ")\n");
}

void unlock_profile_after_login(rt::Runtime& runtime) {
  auto done = runtime.block_on(unlock_profile(::zorva::tag::profile_unlock_url(), nullptr));
  if (!done) err("zorva: note: " + done.error().text + "\n");
}

}  // namespace zorva::cli
