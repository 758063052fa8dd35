// A configuration root of `zorva` signed in (or about to sign in) against
// the test OpenID Connect provider, the test playing the user in the
// provider's pages.
#pragma once

#include <zorva/test/services.hpp>

#include "e2e_support.hpp"
#include "program_run.hpp"

namespace zorva::cli::testing {

// A configuration root with the provider as the sign-in issuer; the browser
// opener does nothing (the test is the browser).
class SignedInRoot {
 public:
  explicit SignedInRoot(const zorva::test::OidcProvider& idp, std::map<std::string, std::string> extra = {})
      : issuer_(idp.issuer()), extra_(std::move(extra)) {}

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{{"ZORVA_CONFIG_ROOT", root_.path().string()},
                                         {"HOME", root_.path().string()},
                                         {"ZORVA_OIDC_ISSUER", issuer_},
                                         {"BROWSER", "true"},
                                         {"ZORVA_NAT64_DISCOVERY", "off"}};
    for (const auto& [k, v] : extra_) e[k] = v;
    return e;
  }
  // Environment entries added to every run (and replaced by later calls).
  void set_env(const std::string& key, const std::string& value) { extra_[key] = value; }
  ProgramRun run(const std::vector<std::string>& args) const { return run_program(args, env()); }
  Process start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process::Options o;
    o.env = env();
    return Process::spawn(argv, o);
  }

  // `zorva login --device`, approved (or refused) as `sub` in the browser.
  // The deadlines only end a run that is stuck: on a loaded machine (an
  // ASan build among parallel tests) a sign-in and the unlock after it can
  // take tens of seconds.
  Ended device_login(const std::string& sub, bool refuse = false) const {
    Process p = start({"login", "--device"});
    auto uri = p.wait_for_line("  http", 90s);
    auto code = p.wait_for_line("and enter the code:  ", 30s);
    if (!uri || !code || !p.wait_for_line("Waiting for approval…", 30s)) return finish(p, 1s);
    zorva::test::OidcBrowser b;
    const std::string u = uri->substr(2), c = code->substr(21);
    if (refuse)
      b.refuse_device(u, c);
    else
      b.approve_device(u, c, sub);
    return finish(p, 120s);
  }
  const fs::path& path() const { return root_.path(); }

 private:
  TempDir root_;
  std::string issuer_;
  std::map<std::string, std::string> extra_;
};

// The regular files directly in `dir` by name, with their bytes: a profile's
// user directory, to see that a run wrote nothing there.
inline std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = zorva::test::read_file(e.path());
  return out;
}

}  // namespace zorva::cli::testing
