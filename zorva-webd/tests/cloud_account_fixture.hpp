// A zorvad started against a zorva_signal with sign-in required that keeps
// its cloud files in a local folder, as the cloud pages' tests meet it: the
// file picker is a seam (`pick`), the page's calls carry the CSRF token, and
// `sign_in` is a device-code sign-in approved as Ann.
#pragma once

#include "account_server.hpp"
#include "daemon_fixture.hpp"

#include <zorva/test/services.hpp>

#include <thread>

namespace zorva::webd::testing {

class CloudAccountNet : public ::testing::Test, protected InPrivateNetwork {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    d_.env()["ZORVA_OIDC_ISSUER"] = idp_.issuer();
    d_.env()["ZORVA_PICKER_CMD"] = script(d_.home(), "pick", "cat \"$HOME/picked\"\n").string();
    std::string error;
    ASSERT_TRUE(d_.start({"--no-open", "--signal", server_->signal_url()}, error)) << error;
    csrf_ = csrf_of(d_);
  }

  void sign_in() {
    Process login = start_post(d_, "/api/auth/login", R"({"device":true})", csrf_);
    ASSERT_NO_FATAL_FAILURE(approve_device_code(d_, "u-ann"));
    const Reply in = reply_of(login, 150s);
    ASSERT_EQ(in.status, 200) << in.body << d_.output();
  }

  // What the next file dialog returns, one path a line.
  void pick(const std::vector<fs::path>& paths) {
    std::string lines;
    for (const auto& p : paths) lines += p.string() + "\n";
    zorva::test::write_file(d_.home() / "picked", lines);
  }

  json call(const std::string& path, const std::string& body) {
    const Reply r = post(d_, path, body, csrf_);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get(const std::string& path) {
    const Reply r = d_.get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The cloud transfer's entry once it has ended (null after two minutes).
  json ended(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      const json progress = get("/api/cloud/progress");
      for (const auto& t : progress["transfers"])
        if (t["id"] == id && t["active"] == false) return t;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "transfer " << id << " did not end";
    return {};
  }

  zorva::test::OidcProvider idp_{provider_options()};
  zorva::test::TempDir store_;
  std::optional<AccountServer> server_{std::in_place, idp_,
                                       std::map<std::string, std::string>{{"ZORVA_CLOUD_DIR", store_.path().string()}}};
  Daemon d_;
  std::string csrf_;
  zorva::test::TempDir work_;
};

}  // namespace zorva::webd::testing
