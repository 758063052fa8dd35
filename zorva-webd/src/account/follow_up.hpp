// What follows a sign-in in the daemon: the signalling bearer token, the
// sign-out generation that tells a pending sign-in it was overtaken, and the
// profile key fetched from the signalling server's tag service, with the
// seal task run under it.
//
// Coroutines on the daemon's runtime; the seal task runs on the blocking
// pool. Nothing here prints: the callers choose what to say.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zorva/auth/sign_in.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/stored_sign_in.hpp>

namespace zorva::webd {

// Process-wide, 0 at start; every sign-out adds one.
std::uint64_t sign_in_generation();
void bump_sign_in_generation();

// With `generation` still current: refreshes the access token (its requests
// told to `set_sign_in_asking`) and publishes it in the signalling
// bearer-token slot (a failed refresh leaves the slot as it was) and answers
// true. When a sign-out happened since the caller read
// the generation: forgets the new sign-in, empties the slot and answers false.
rt::Awaitable<bool> refresh_signal_token(std::uint64_t generation);

struct ProfileKeyFetch {
  enum class Outcome { Done, NotOffered, Failed };
  Outcome outcome = Outcome::Done;
  std::string text;  // with Failed
  // Failed because the server answered that it holds no key for the account.
  bool key_gone = false;
  // Failed because the key the server holds does not open the profile.
  bool key_does_not_open = false;
  // Failed in the network: its kind and the server asked ("host:port").
  core::NetFailure net = core::NetFailure::None;
  std::string server{};
};

// Fetches the active account's profile key from the tag service of the
// signalling server named by the seal marker (else `signal_url`) and runs the
// seal task with it. Done: the task succeeded, or no account is active (no
// request made). NotOffered: the server has no tag service. Failed: the tag
// client's text ("not found", "network: ..."), the seal task's text, or
// "seal task: <what>" when the task itself threw. `abort` (may be null), once
// set, ends the request in flight (a caller that stopped waiting).
rt::Awaitable<ProfileKeyFetch> fetch_profile_key(std::string signal_url, std::shared_ptr<std::atomic<bool>> abort);

// Whether the last profile-key fetch that asked a server (any caller) was
// answered that the key is gone, or got a key that does not open the
// profile: the two cases in which the page offers to start the profile
// over. False at start.
bool profile_key_gone();
bool profile_key_does_not_open();

// The server a profile-key fetch is asking now (empty when none runs), and
// the text of the last fetch that failed (empty after one that did not),
// with the kind of its network failure and the server that failed.
struct ProfileKeyAsking {
  std::string server;
  std::string error;
  core::NetFailure error_net = core::NetFailure::None;
  std::string error_server{};
};
ProfileKeyAsking profile_key_asking();

// The URL of the identity provider's request a sign-in has under way (empty
// when none runs or the sign-in waits for the browser); `set_sign_in_asking`
// is the sign-in's hook. While a `SignInFollowUp` lives and the provider is
// not asked, the server a profile-key fetch asks.
std::string sign_in_asking();
void set_sign_in_asking(const std::string& url);

// The steps after a sign-in (or their retry) run: for its lifetime the
// profile-key fetches are the sign-in's requests too.
class SignInFollowUp {
 public:
  SignInFollowUp();
  ~SignInFollowUp();
  SignInFollowUp(const SignInFollowUp&) = delete;
  SignInFollowUp& operator=(const SignInFollowUp&) = delete;
};

using auth::account_label;

}  // namespace zorva::webd
