// The account picture: downloaded from a loopback server when the account
// names one, made a texture on the frame, dropped when the address changes
// or the account signs out; a failed download leaves the initials.
#include "account/account.hpp"
#include "headless_frames.hpp"
#include "http_stub.hpp"
#include "platform/images.hpp"
#include "platform/runtime.hpp"

#include <map>
#include <thread>

namespace zorva::gui {
namespace {

struct RecordingTextures final : Textures {
  TextureId create_rgba(const std::string& name, int width, int height, const std::uint8_t*) override {
    live[++next] = name + " " + std::to_string(width) + "x" + std::to_string(height);
    return next;
  }
  void destroy(TextureId id) override { live.erase(id); }
  std::map<TextureId, std::string> live;
  TextureId next = 100;
};

class AvatarNet : public HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    app.platform.textures = &textures;
    app.runtime = std::make_shared<Runtime>(2);
    const auto png = encode_png(RgbaImage{12, 8, std::vector<std::uint8_t>(12 * 8 * 4, 200)});
    stub.set("/ann.png", {200, std::string(png.begin(), png.end())});
    stub.set("/broken.png", {200, "not a picture"});
  }
  void TearDown() override {
    app.runtime.reset();
    HeadlessFrames::TearDown();
  }
  void set_picture(std::optional<std::string> url) {
    std::lock_guard lk(app.account->mutex);
    app.account->value.display = url ? std::optional<std::string>("Ann") : std::nullopt;
    app.account->value.picture = std::move(url);
  }
  bool frames_until_avatar() {
    for (int i = 0; i < 500; ++i) {
      frame();
      if (read_shared(app.avatar)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  RecordingTextures textures;
  testing::HttpStub stub;
};

TEST_F(AvatarNet, ThePictureFollowsTheAccount) {
  set_picture(stub.url("/ann.png"));
  ASSERT_TRUE(frames_until_avatar());
  ASSERT_EQ(textures.live.size(), 1u);
  EXPECT_EQ(textures.live.begin()->second, "avatar 12x8");

  // A picture that does not decode: the old one goes, nothing replaces it.
  set_picture(stub.url("/broken.png"));
  for (int i = 0; i < 30; ++i) {
    frame();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(read_shared(app.avatar));
  EXPECT_TRUE(textures.live.empty());

  set_picture(stub.url("/ann.png"));
  ASSERT_TRUE(frames_until_avatar());
  set_picture(std::nullopt);
  frame();
  EXPECT_FALSE(read_shared(app.avatar));
  EXPECT_TRUE(textures.live.empty());
}

}  // namespace
}  // namespace zorva::gui
