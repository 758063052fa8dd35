// The unlock of a sealed profile, shared by the command line, the daemon and
// the desktop application: the active account's profile key fetched from the
// tag service of the signalling server (the seal marker's server when the
// profile names one), then the seal task run with it on the blocking pool.
#pragma once

#include <zorva/core/net_failure.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/seal_task.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zorva::tag {

struct ProfileUnlock {
  enum class Kind {
    NoAccount,     // no account is active: nothing was asked
    Unlocked,      // the key is installed and the seal task finished
    NoKeyService,  // the server has no tag service, so no key is offered
    NotSignedIn,   // no usable bearer token, or the server answered 401
    Failed,
  };
  Kind kind = Kind::NoAccount;
  std::uint32_t generation = 0;  // Unlocked
  // NotSignedIn and Failed: the tag client's text ("not found", "network:
  // ..."), the seal task's text, or "seal task: <what>" when the task threw.
  std::string text;
  // Failed because the server's rate limit refused the key fetch (429): the
  // same request goes through a moment later.
  bool rate_limited = false;
  // Failed because the server answered that it holds no key for the account
  // (404): the profile's files cannot be opened again, unlike after a
  // failure of the way to the server, which a later attempt may get past.
  bool key_gone = false;
  // Failed because the key held for the account (the one the server gave,
  // or the one cached before) does not open the profile's sealed files:
  // locked as when the key is gone; `server` is the one asked ("host:port").
  bool key_does_not_open = false;
  // Failed in the network: its kind and the server asked ("host:port"), for
  // a page that names the failure in its own language.
  core::NetFailure net = core::NetFailure::None;
  std::string server{};
};

// How a key fits the profile's sealed files: it opens them (or nothing is
// sealed to tell), it does not, or there is no key.
enum class KeyFit { Opens, DoesNotOpen, None };
// What the server answered the key request: a key (200), that it has none
// for the account (404), or nothing usable (not reached, another status).
enum class KeyAnswer { Key, Gone, Down };
// What an unlock does with the key held before it and the server's answer
// (with a key, how that one fits): use the held key, install the fetched
// one, or stay locked because the key does not open the profile, because it
// is gone, or for a failure a later attempt may get past. A key that opens
// is used, the fetched one first; a held key that does not open is dropped
// with every locked outcome.
enum class UnlockStep { UseHeld, UseFetched, LockedKeyDoesNotOpen, LockedKeyGone, LockedFailed };
UnlockStep decide_unlock(KeyFit held, KeyAnswer answer, KeyFit fetched);

// The signalling URL a sealed profile is unlocked against: the seal marker's
// "signal" (trimmed, not empty), else the account's settings' `signal`
// (trimmed, not empty; the machine defaults while the account has no
// settings file), else profile.meta.json's "signal" (as stored), else the
// built-in default. Reads files: not on an I/O thread.
std::string profile_unlock_url();

// `abort` (may be null), once set, ends the request in flight.
rt::Awaitable<ProfileUnlock> unlock_profile(std::string signal_url, core::SealTaskOptions seal,
                                            std::shared_ptr<std::atomic<bool>> abort = nullptr);

}  // namespace zorva::tag
