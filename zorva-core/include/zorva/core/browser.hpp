// Opening a web address in the user's browser, for the sign-in client and
// the daemon alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

// The command lines that `open_in_browser` tries for `url`, in order: each
// ":"-separated entry of `browser_env` (the value of BROWSER; nullptr when
// unset) split at blanks, with "%s" replaced by the URL and "%%" by "%" (the
// URL added as the last argument when no "%s" occurs); then "xdg-open <url>".
// Empty entries are skipped.
std::vector<std::vector<std::string>> browser_commands(const char* browser_env, std::string_view url);

// Starts the first of those commands whose program exists, without a shell
// and without waiting for it. False when none could be started; callers
// ignore that (they print the URL for the user).
bool open_in_browser(std::string_view url);

}  // namespace zorva::core
