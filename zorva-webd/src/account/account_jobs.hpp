// The cloud and storage jobs of one account: their bearer tokens come from
// that account alone, and an account change (sign-out, another account
// signed in) or a stop of the daemon ends them, with what their cancel
// leaves to clean up (a cloud upload's staged parts, a store's open
// multipart upload), before anything else happens.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <zorva/cloud/client.hpp>
#include <zorva/core/rt.hpp>

#include "main/state.hpp"

namespace zorva::webd {

// The token source of a cloud job started now: the tokens of the account
// active now, while it is the active one (never another account's, also
// while a sign-in of another is being saved); after it went, only while
// `end_account_jobs` ends its jobs (the last token it handed out, for the
// clean-ups, waited for up to 5 s); otherwise the error "the account
// changed: this transfer belonged to the previous one".
cloud::TokenSource account_token_source();

// Stops every cloud and storage transfer and empties their tables and the
// uploads held for consent; waits until the stopped jobs and the clean-ups
// their cancel started have ended, at most `limit` (then the clean-ups still
// running are cancelled and a line goes to standard error). `gone`: the
// account that is no longer the active one, whose jobs may take their last
// token for the clean-ups meanwhile. Any executor.
rt::Awaitable<void> end_account_jobs(DaemonState st, std::optional<std::string> gone = std::nullopt,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// On SIGINT or SIGTERM: stops every transfer session (waiting up to 4 s for
// their tasks), ends the jobs as above (at most 10 s; the hosts' farewells
// among the clean-ups), then the process ends by the same signal.
void end_jobs_on_stop(rt::Executor ex, DaemonState st);

}  // namespace zorva::webd
