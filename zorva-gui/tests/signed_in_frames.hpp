// Headless frames of a window that signs in through the test identity
// provider's browser flow against a server of its own: the configuration
// root, issuer and service addresses point at the test's, the credentials
// go to a file, and the browser that approves the sign-in runs beside the
// frames.
#pragma once

#include "account/account.hpp"
#include "headless_frames.hpp"
#include "main/app_services.hpp"
#include "platform/runtime.hpp"
#include "signal_server.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zorva::gui {

class SignedInFrames : public HeadlessFrames {
 protected:
  // `subject` approves the sign-in; `cloud_store` (below the test's folder)
  // gives the server its local-folder cloud backend.
  SignedInFrames(zorva::test::OidcProvider::Options idp, std::string subject,
                 const std::optional<std::string>& cloud_store = std::nullopt)
      : idp_(std::move(idp)),
        root_("ZORVA_CONFIG_ROOT", (dir_ / "cfg").string()),
        issuer_("ZORVA_OIDC_ISSUER", idp_.issuer() + "/"),
        client_("ZORVA_OIDC_CLIENT_ID", nullptr),
        tag_url_("ZORVA_TAG_URL", nullptr),
        cloud_url_("ZORVA_CLOUD_URL", nullptr),
        signal_(idp_, cloud_store ? std::optional<std::filesystem::path>(dir_ / *cloud_store) : std::nullopt),
        subject_(std::move(subject)) {
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
  }
  ~SignedInFrames() override { core::reset_process_state_for_testing(); }
  void SetUp() override {
    HeadlessFrames::SetUp();
    auto s = std::make_shared<AppServices>();
    s->account = account_services_with_browser([this](const std::string& url) {
      browser_ = std::thread([url, sub = subject_] { (void)zorva::test::OidcBrowser().approve(url, sub); });
    });
    s->profile = system_profile_env();
    s->open_url = [](const std::string&) {};
    app.services = s;
    app.runtime = std::make_shared<Runtime>(2);
    app.signal_url = app.prefs.signal = signal_.url();
  }
  void TearDown() override {
    // The pages' tasks end before the runtime that runs them.
    app.tag_ui.reset();
    app.contacts_tab.reset();
    app.cloud_page.reset();
    app.runtime.reset();
    if (browser_.joinable()) browser_.join();
    HeadlessFrames::TearDown();
  }
  // Signs in here (the stored sign-in is then the program's too); the
  // signed-in profile's settings load in the next frames.
  void sign_in_here() {
    ASSERT_TRUE(sign_in_from_profile());
    if (browser_.joinable()) browser_.join();
    ASSERT_EQ(read_shared(app.account).account_id, subject_) << read_shared(app.account).error.value_or("");
  }

  zorva::test::TempDir dir_;
  zorva::test::OidcProvider idp_;
  zorva::test::EnvVar root_, issuer_, client_, tag_url_, cloud_url_;
  SignalServer signal_;
  std::string subject_;
  std::thread browser_;
};

}  // namespace zorva::gui
