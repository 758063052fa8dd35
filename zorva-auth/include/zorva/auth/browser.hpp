// Opening a web address in the user's browser.
#pragma once

#include <string>
#include <vector>

namespace zorva::auth {

// The command lines that `open_in_browser` would try for `url`, in order:
// each ":"-separated entry of `browser_variable` (the value of BROWSER;
// nullptr: unset), split at spaces, with every "%s" replaced by the URL and
// "%%" by "%" (the URL appended as the last argument when no "%s" occurs);
// then "xdg-open <url>". Empty entries are skipped.
std::vector<std::vector<std::string>> browser_commands(const char* browser_variable, const std::string& url);

// Starts the first of those commands whose program exists (on PATH, or as an
// executable path), with standard input and output on /dev/null, and does not
// wait for it (a detached thread reaps it). Returns false when none could be
// started; callers ignore that, having printed the URL.
bool open_in_browser(const std::string& url);

}  // namespace zorva::auth
