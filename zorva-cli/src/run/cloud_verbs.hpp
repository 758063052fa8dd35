// What the verbs of `zorva cloud` share between their source files.
#pragma once

#include <optional>
#include <string>

#include <zorva/cli/records.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::cli::detail {

// A result line on standard output (nothing in JSON mode).
void cloud_print(const std::string& text);

// share, shares, edit-share, unshare, portal, brand and speedtest; none for
// the other verbs. `mode_hidden`: the client's HTTP mode is the default
// because a locked profile hides the account's setting.
rt::Awaitable<std::optional<Status>> run_share_verb(const ::zorva::cloud::CloudClient& client,
                                                    const CloudCommand& command, bool mode_hidden);

}  // namespace zorva::cli::detail
