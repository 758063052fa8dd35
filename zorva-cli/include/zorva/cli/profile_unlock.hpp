// The unlock of a sealed profile: the server's profile key fetched with the
// sign-in and handed to the seal task, before a command runs and after
// `zorva login`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::cli {

// How long the start of a run waits for the key before it goes on locked.
inline constexpr std::chrono::seconds kProfileUnlockDeadline{5};

// How long, in all, an unlock waits while the server's rate limit refuses
// the key (429): the key comes a moment later, and a command that ran
// without it would report a locked profile (or no pins) that is not.
inline constexpr std::chrono::seconds kRateLimitPatience{60};
// The pause before the next try after `refusals` refusals (0 first): 1 s,
// 2 s, 4 s, then 8 s each; nothing once `waited` and the pause would pass
// kRateLimitPatience.
std::optional<std::chrono::milliseconds> rate_limit_pause(std::size_t refusals, std::chrono::milliseconds waited);

// Fetches the active account's profile key from the tag service of
// `address` (the seal marker's address wins when it has one) and runs the
// seal task with it on the blocking pool. Succeeds at once without an
// account, and without doing anything when nobody is signed in or the
// server has no tag directory. Failures: the key fetch's display text
// ("network: ...", "bad response: ...", "bad profile key length (31)", ...),
// the seal task's own failure, "seal task: <fault>". `abort`, when set, ends
// a request in flight (the caller stopped waiting).
rt::Awaitable<Status> unlock_profile(std::string address, std::shared_ptr<std::atomic<bool>> abort);

// Before a command: when an account is active, its profile is sealed and no
// key is held, unlocks it on `runtime` within `deadline`, printing "zorva:
// warning: profile stays locked (<text>)" or "... (key fetch timed out)" on
// standard error. A fetch the server's rate limit refuses is tried again
// (`rate_limit_pause`, each pause announced as "zorva: note: the server's
// rate limit held back the profile key — trying again in <n> s"), each try
// with its own `deadline`. The command runs whatever the outcome. Called
// from a blocking-pool thread of `runtime`.
void unlock_profile_before_command(rt::Runtime& runtime, std::chrono::milliseconds deadline);

// After a successful sign-in (and a start-over): unlocks against
// `profile_unlock_url()`, each try within `deadline` when one is given; a
// failure prints "zorva: note: <text>".
void unlock_profile_after_login(rt::Runtime& runtime, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// Put after the text of an unlock that only a start-over gets past (the
// server has no key for the account, or its key does not open the profile).
inline constexpr std::string_view kStartOverHint = " \xe2\x80\x94 `zorva profile-reset --confirm` starts it over";

// Why the profile stayed locked before this run's command, when only a
// start-over opens it again: "profile is locked: <text><hint>" (a command
// that refuses a locked profile says this instead). Nothing otherwise.
std::optional<std::string> profile_lock_reason();

// The same case by its cause: the server answered that it holds no key for
// the account, or the key it holds does not open the profile (`server`: the
// one asked, "host:port").
struct ProfileLockCause {
  bool key_gone = false;
  std::string server;
};
std::optional<ProfileLockCause> profile_lock_cause();

}  // namespace zorva::cli
