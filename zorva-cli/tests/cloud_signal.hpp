// The zorva_signal of the `zorva cloud` tests: sign-in through the test
// OpenID Connect provider, PostgreSQL, files in a local folder; and a plain
// HTTP fetch for what a browser would open.
#pragma once

#include <curl/curl.h>

#include "tag_signal.hpp"

namespace zorva::cli::testing {

inline OidcProvider::Options cloud_provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"},
             {"u-bob", "Bob", "bob@example.test", "basic"},
             {"u-cy", "Cy", "cy@example.test", "premium"}};
  return o;
}

// The signed-in zorva_signal of the tag tests, storing files in a folder of
// its own.
class CloudSignal {
 public:
  explicit CloudSignal(const OidcProvider& idp, std::map<std::string, std::string> env = {})
      : server_(idp, with_store(std::move(env))) {}
  std::string signal() const { return server_.signal_url(); }
  std::string tag_url() const { return server_.tag_url(); }
  // Killed and started again on the same port, with the same store.
  void restart() { server_.restart(); }
  // The same on a new empty database: a new profile key for each account.
  void restart_on_new_database() { server_.restart_on_new_database(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }

 private:
  std::map<std::string, std::string> with_store(std::map<std::string, std::string> env) {
    fs::create_directories(dir_.path() / "zl_store");
    env["ZORVA_CLOUD_DIR"] = (dir_.path() / "zl_store").string();
    return env;
  }
  TempDir dir_;  // before server_: it holds the store
  TagSignal server_;
};

inline std::vector<std::string> cloud(const CloudSignal& s, std::vector<std::string> args, bool json = false) {
  std::vector<std::string> argv;
  if (json) argv.push_back("--json");
  argv.insert(argv.end(), {"cloud", "--signal", s.signal()});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

#define EXPECT_OK(run_expr)                                              \
  ([&] {                                                                 \
    ProgramRun r_ = (run_expr);                                          \
    EXPECT_EQ(r_.status, 0) << r_.err;                                   \
    return r_;                                                           \
  }())

// One request as a browser would send it (extra request headers as given).
struct Fetched {
  long status = 0;
  std::string body;
};
inline Fetched fetch(const std::string& url, const std::vector<std::string>& headers = {},
                     const std::string& method = "GET", const std::optional<std::string>& body = std::nullopt) {
  Fetched f;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return f;
}

}  // namespace zorva::cli::testing
