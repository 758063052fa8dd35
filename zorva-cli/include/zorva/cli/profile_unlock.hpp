// The unlock of a sealed profile: the server's profile key fetched with the
// sign-in and handed to the seal task, before a command runs and after
// `zorva login`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::cli {

// How long the start of a run waits for the key before it goes on locked.
inline constexpr std::chrono::seconds kProfileUnlockDeadline{5};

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
// standard error. The command runs whatever the outcome. Called from a
// blocking-pool thread of `runtime`.
void unlock_profile_before_command(rt::Runtime& runtime, std::chrono::milliseconds deadline);

// After a successful sign-in: unlocks without a deadline against
// `profile_unlock_url()`; a failure prints "zorva: note: <text>".
void unlock_profile_after_login(rt::Runtime& runtime);

}  // namespace zorva::cli
