// The Branding section of the Settings page against a zorva_signal with its
// cloud service, PostgreSQL and the test identity provider: signed in from
// the section's own card, the brand name is saved, a picked picture is
// framed, encoded and uploaded, and the logo is removed again; a plan
// without branding sees only the locked card.
#include "account/account.hpp"
#include "branding/branding_page.hpp"
#include "branding/branding_state.hpp"
#include "headless_frames.hpp"
#include "logo/logo_encoder.hpp"
#include "main/app_services.hpp"
#include "platform/images.hpp"
#include "platform/runtime.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + " | ";
  return out;
}

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-bea", "Bea", "bea@example.test", "premium"}, {"u-cal", "Cal", "cal@example.test", "free"}};
  return o;
}

// zorva_signal with the account services on, its cloud store in `store`.
class AccountSignal {
 public:
  AccountSignal(const OidcProvider& idp, const fs::path& store) : server_(idp, with_store(store)) {}
  std::string signal_url() const { return server_.ws_url(); }
  std::string storage_url() const { return server_.http_base() + "/storage"; }

 private:
  static std::map<std::string, std::string> with_store(const fs::path& store) {
    fs::create_directories(store);
    return {{"ZORVA_CLOUD_DIR", store.string()}};
  }
  zorva::test::SignInSignal server_;
};

class BrandingNet : public HeadlessFrames {
 protected:
  BrandingNet()
      : idp_(provider_options()),
        root_("ZORVA_CONFIG_ROOT", (dir_.path() / "cfg").string()),
        issuer_("ZORVA_OIDC_ISSUER", idp_.issuer() + "/"),
        client_("ZORVA_OIDC_CLIENT_ID", nullptr),
        picker_("ZORVA_PICKER_CMD", (dir_.path() / "picker.sh").string()),
        server_(idp_, dir_.path() / "store"),
        // The profile's settings, read again at sign-in, name the default
        // server: the cloud client is pointed here by its own setting.
        cloud_url_("ZORVA_CLOUD_URL", server_.storage_url()) {
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
  }
  ~BrandingNet() override { core::reset_process_state_for_testing(); }

  void start(const std::string& sub) {
    auto s = std::make_shared<AppServices>();
    s->account = account_services_with_browser([this, sub](const std::string& url) {
      browser_ = std::thread([this, sub, url] { zorva::test::OidcBrowser().approve(url, sub); });
    });
    s->profile = system_profile_env();
    app.services = s;
    app.runtime = std::make_shared<Runtime>(2);
    app.signal_url = server_.signal_url();
    app.prefs.signal = app.signal_url;
    open_view(app, View::Settings);
    app.settings_section = 2;  // Branding
    // Signed out, the section offers only its sign-in card.
    ASSERT_TRUE(wait_for(translate("brand.signin"))) << joined(texts);
    ASSERT_TRUE(press(translate("settings.sign_in")));
  }
  void TearDown() override {
    app.runtime.reset();
    if (browser_.joinable()) browser_.join();
    HeadlessFrames::TearDown();
  }
  // Frames (16 ms of the frame clock each, a few real milliseconds apart)
  // until `text` is drawn.
  bool wait_for(const std::string& text, int tries = 3000) {
    for (int i = 0; i < tries; ++i) {
      frame();
      if (contains(texts, text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void picker_answers(const fs::path& path) {
    std::ofstream(dir_.path() / "picker.sh") << "#!/bin/sh\n[ \"$1\" = open ] && echo " << path.string() << "\n";
    fs::permissions(dir_.path() / "picker.sh", fs::perms::owner_all);
  }

  zorva::test::TempDir dir_;
  OidcProvider idp_;
  zorva::test::EnvVar root_, issuer_, client_, picker_;
  AccountSignal server_;
  zorva::test::EnvVar cloud_url_;
  std::thread browser_;
};

TEST_F(BrandingNet, NameLogoAndRemovalThroughTheCloudService) {
  ASSERT_NO_FATAL_FAILURE(start("u-bea"));
  ASSERT_TRUE(wait_for(translate("brand.name"))) << joined(texts);
  BrandState& s = brand_state(app);
  ASSERT_TRUE(s.brand_record);
  EXPECT_TRUE(s.brand_record->allowed);
  EXPECT_TRUE(contains(texts, translate("brand.no_logo"))) << joined(texts);
  EXPECT_TRUE(contains(texts, translate("brand.choose_logo")));
  EXPECT_FALSE(contains(texts, translate("brand.remove_logo")));

  s.name_input = "  Acme Ltd ";
  frame();
  EXPECT_TRUE(contains(texts, "11 / 60")) << joined(texts);
  EXPECT_TRUE(contains(texts, "Acme Ltd"));  // the preview follows the field
  ASSERT_TRUE(press(translate("brand.save_name")));
  ASSERT_TRUE(wait_for(translate("brand.name_saved"))) << joined(texts) << s.error_text.value_or("");
  EXPECT_EQ(s.brand_record->name, "Acme Ltd");
  EXPECT_EQ(s.name_input, "Acme Ltd");
  frame();
  ASSERT_TRUE(app.status_message);
  EXPECT_EQ(app.status_message->text, translate("brand.name_saved"));

  // A picture that is not one: the error line, no dialog.
  std::ofstream(dir_.path() / "fake.png") << "not an image";
  picker_answers(dir_.path() / "fake.png");
  ASSERT_TRUE(press(translate("brand.choose_logo")));
  ASSERT_TRUE(wait_for(translate("brand.unreadable"))) << joined(texts);
  EXPECT_FALSE(s.crop_dialog);

  // A 96 x 64 opaque picture: framed at 64 pixels, saved as PNG.
  RgbaImage pic{96, 64, std::vector<std::uint8_t>(96 * 64 * 4, 255)};
  for (std::size_t i = 0; i < pic.rgba.size(); i += 4) pic.rgba[i] = static_cast<std::uint8_t>(i % 251);
  const auto png = encode_png(pic);
  std::ofstream(dir_.path() / "logo.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                   static_cast<std::streamsize>(png.size()));
  picker_answers(dir_.path() / "logo.png");
  ASSERT_TRUE(press(translate("brand.choose_logo")));
  ASSERT_TRUE(wait_for(translate("brand.crop_title"))) << joined(texts);
  ASSERT_TRUE(s.crop_dialog);
  EXPECT_EQ(s.crop_dialog->side, 64);
  EXPECT_FALSE(s.error_text);
  idle_frames(20);  // past the encoder's 250 ms pause
  ASSERT_TRUE(s.crop_dialog->output);
  EXPECT_EQ(s.crop_dialog->output->side, 64u);
  ASSERT_TRUE(press(translate("brand.save_logo")));
  ASSERT_TRUE(wait_for(translate("brand.logo_saved"))) << joined(texts) << s.error_text.value_or("");
  EXPECT_FALSE(s.crop_dialog);
  EXPECT_TRUE(s.brand_record->has_logo);
  EXPECT_EQ(s.brand_record->logo_mime, "image/png");
  EXPECT_TRUE(contains(texts, translate("brand.replace_logo")));

  ASSERT_TRUE(press(translate("brand.remove_logo")));
  ASSERT_TRUE(wait_for(translate("brand.logo_removed"))) << joined(texts);
  EXPECT_FALSE(s.brand_record->has_logo);
  EXPECT_TRUE(contains(texts, translate("brand.choose_logo")));

  // Leaving Settings and coming back fetches again: the stored name shows.
  app.show_settings = false;
  frame();
  s.name_input = "typed";
  open_view(app, View::Settings);
  app.settings_section = 2;
  for (int i = 0; i < 3000 && s.name_input != "Acme Ltd"; ++i) {
    frame();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s.name_input, "Acme Ltd");
}

// A picked picture is framed in the layout it was stored with: grey stays
// grey, 16-bit samples stay 16-bit, and an alpha channel counts as alpha
// also when every pixel is opaque; the encoded logo is a PNG of that layout.
TEST_F(BrandingNet, PicturesKeepTheirStoredLayoutThroughTheCrop) {
  ASSERT_NO_FATAL_FAILURE(start("u-bea"));
  ASSERT_TRUE(wait_for(translate("brand.name"))) << joined(texts);
  BrandState& s = brand_state(app);
  struct Case {
    const char* name;
    std::uint32_t side;
    std::uint8_t channels, bits;
    int png_depth, png_colour;  // of the encoded logo's IHDR
  } cases[] = {
      {"grey", 40, 1, 8, 8, 0},
      {"grey-alpha", 44, 2, 8, 8, 4},
      {"rgba16", 48, 4, 16, 16, 6},
      {"opaque-rgba", 52, 4, 8, 8, 6},
  };
  for (const auto& c : cases) {
    LogoImage pic;
    pic.width = pic.height = c.side;
    pic.channels = c.channels;
    pic.bits = c.bits;
    pic.samples.resize(std::size_t{c.side} * c.side * c.channels * (c.bits / 8));
    for (std::size_t i = 0; i < pic.samples.size(); ++i) pic.samples[i] = static_cast<std::uint8_t>(i * 7 % 251);
    // Alpha opaque throughout: the layout alone says the picture has alpha.
    const std::size_t sample = c.bits / 8;
    if (c.channels % 2 == 0)
      for (std::size_t px = 0; px < std::size_t{c.side} * c.side; ++px)
        for (std::size_t b = 0; b < sample; ++b) pic.samples[(px * c.channels + c.channels - 1) * sample + b] = 0xFF;
    const auto png = encode_png(pic);
    ASSERT_TRUE(png) << c.name;
    const fs::path file = dir_.path() / (std::string(c.name) + ".png");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                static_cast<std::streamsize>(png->size()));
    picker_answers(file);
    ASSERT_TRUE(press(translate("brand.choose_logo"))) << c.name;
    for (int i = 0; i < 3000 && !(s.crop_dialog && s.crop_dialog->width == c.side); ++i) {
      frame();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(s.crop_dialog && s.crop_dialog->width == c.side) << c.name << " " << s.error_text.value_or("");
    EXPECT_EQ(s.crop_dialog->source.channels, c.channels) << c.name;
    EXPECT_EQ(s.crop_dialog->source.bits, c.bits) << c.name;
    idle_frames(20);  // past the encoder's 250 ms pause
    ASSERT_TRUE(s.crop_dialog->output) << c.name;
    const auto& out = s.crop_dialog->output->bytes;
    ASSERT_GT(out.size(), 26u);
    EXPECT_EQ(s.crop_dialog->output->mime, "image/png") << c.name;
    EXPECT_EQ(out[24], c.png_depth) << c.name;
    EXPECT_EQ(out[25], c.png_colour) << c.name;
  }
}

TEST_F(BrandingNet, APlanWithoutBrandingSeesOnlyTheLockedCard) {
  ASSERT_NO_FATAL_FAILURE(start("u-cal"));
  ASSERT_TRUE(wait_for(translate("brand.locked_title"))) << joined(texts);
  EXPECT_TRUE(contains(texts, translate("brand.locked_body")));
  EXPECT_FALSE(contains(texts, translate("brand.name")));
  EXPECT_FALSE(contains(texts, translate("brand.logo")));
}

}  // namespace
}  // namespace zorva::gui
