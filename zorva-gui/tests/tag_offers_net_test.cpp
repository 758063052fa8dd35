// The tag feature through the real frame update without a window, against
// zorva_signal with its tag directory in PostgreSQL and sign-in through the
// test identity provider: this window signs in as one account and claims
// its @tag in the claim dialog; the other account is the `zorva` program,
// whose `tag send` offers a file to it. The incoming-offer dialog declines
// one offer, loses another to the sender's cancel, and accepts the third,
// whose file then arrives through the ordinary receive session in the room
// the server named. The settings switch turns the tag off and on. The other
// way round, the Send page offers the send list to @bob_1, found by the
// lookup of the typed tag; `zorva tag offers accept` takes it and the files
// arrive through the send session in the offer's room.
#include "account/account.hpp"
#include "headless_frames.hpp"
#include "loopback_hub.hpp"
#include "main/app_services.hpp"
#include "platform/runtime.hpp"
#include "session/add_files.hpp"
#include "session/session.hpp"
#include "signal_server.hpp"
#include "tag_ui/tag_state.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <fstream>
#include <random>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;
using zorva::test::Process;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}, {"u-bob", "Bob", "bob@example.test", "free"}};
  return o;
}

class TagOffersNet : public HeadlessFrames {
 protected:
  TagOffersNet()
      : idp_(provider_options()),
        root_("ZORVA_CONFIG_ROOT", (dir_ / "cfg").string()),
        issuer_("ZORVA_OIDC_ISSUER", idp_.issuer() + "/"),
        client_("ZORVA_OIDC_CLIENT_ID", nullptr),
        tag_url_("ZORVA_TAG_URL", nullptr),
        stun_("ZORVA_STUN_URL", "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port())),
        advertise_("ZORVA_ADVERTISE_IP", "127.0.0.1"),
        nat64_("ZORVA_NAT64_DISCOVERY", "off"),
        server_(idp_) {
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
    std::mt19937 gen(7);
    std::string data(200 * 1024, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    zorva::test::write_file(file_, data);
  }
  ~TagOffersNet() override { core::reset_process_state_for_testing(); }

  void SetUp() override {
    HeadlessFrames::SetUp();
    auto s = std::make_shared<AppServices>();
    s->account = account_services_with_browser([this](const std::string& url) {
      browser_ = std::thread([url] { (void)zorva::test::OidcBrowser().approve(url, "u-ann"); });
    });
    s->profile = system_profile_env();
    s->open_url = [](const std::string&) {};
    app.services = s;
    app.runtime = std::make_shared<Runtime>(2);
    point_at_server();
  }
  void TearDown() override {
    disconnect_session(app);
    app.tag_ui.reset();
    app.runtime.reset();
    if (browser_.joinable()) browser_.join();
    HeadlessFrames::TearDown();
  }
  void point_at_server() {
    app.signal_url = app.prefs.signal = server_.url();
    app.prefs.out_dir = (dir_ / "downloads").string();
    app.prefs.transport = 2;  // TCP+TLS on loopback, as the other side
  }

  // Frames in real time until `done` holds or `limit` passed.
  template <class F>
  bool frames_until(F done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool shows(std::string_view part, std::chrono::seconds limit = 60s) {
    return frames_until(
        [&] { return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.find(part) != std::string::npos; }); },
        limit);
  }
  tag_ui::TagUiState& tags() { return *app.tag_ui; }

  void sign_in() {
    open_view(app, View::Settings);
    app.settings_section = 1;
    ASSERT_TRUE(press(translate("settings.sign_in")));
    ASSERT_TRUE(frames_until([&] { return !read_shared(app.account).signing_in; }, 120s));
    if (browser_.joinable()) browser_.join();
    ASSERT_EQ(read_shared(app.account).account_id, "u-ann") << read_shared(app.account).error.value_or("");
    idle_frames(3);
    point_at_server();
    app.show_settings = false;
  }

  // The other account: `zorva` with a configuration root of its own.
  std::map<std::string, std::string> bob_env() const {
    return {{"ZORVA_CONFIG_ROOT", (dir_ / "bob").string()},
            {"HOME", (dir_ / "bob").string()},
            {"ZORVA_OIDC_ISSUER", idp_.issuer()},
            {"ZORVA_TAG_URL", server_.http_base() + "/tag"},
            {"ZORVA_TAG_PINS_PATH", (dir_ / "bob-pins.json").string()},
            {"BROWSER", "true"},
            {"ZORVA_NAT64_DISCOVERY", "off"},
            {"ZORVA_ADVERTISE_IP", "127.0.0.1"},
            {"ZORVA_STUN_URL", "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port())}};
  }
  Process bob(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), zorva::test::program("zorva").string());
    Process::Options o;
    o.env = bob_env();
    o.stdin_data = std::move(input);
    return Process::spawn(args, o);
  }
  // `zorva tag --signal <hub> <args>`, to its end.
  std::pair<std::optional<int>, std::string> bob_tag(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tag", "--signal", server_.url()});
    Process p = bob(std::move(args));
    auto status = p.wait(120s);
    p.drain();
    return {status, p.output()};
  }
  void claim_ann() {
    ASSERT_TRUE(shows("Choose your zorvatag"));
    ASSERT_TRUE(shows("@ann_1"));
    ASSERT_TRUE(press("@ann_1"));
    ASSERT_TRUE(shows("Available"));
    ASSERT_TRUE(press("Claim"));
    ASSERT_TRUE(shows("You are @ann_1 now")) << testing::joined(app.notices);
  }
  void bob_signs_in_and_claims() {
    Process p = bob({"login", "--device"});
    auto uri = p.wait_for_line("  http", 90s);
    auto code = p.wait_for_line("and enter the code:  ", 30s);
    ASSERT_TRUE(uri && code) << p.output();
    zorva::test::OidcBrowser().approve_device(uri->substr(2), code->substr(21), "u-bob");
    ASSERT_EQ(p.wait(120s), std::optional<int>(0)) << p.output();
    auto [status, out] = bob_tag({"claim", "bob_1"});
    ASSERT_EQ(status, std::optional<int>(0)) << out;
  }
  // Bob offers the file to @ann_1; the window shows the offer.
  Process offer_from_bob(std::string input = {}) {
    Process send = bob({"tag", "--signal", server_.url(), "send", "@ann_1", file_.string(), "--transport", "https"},
                       input);
    EXPECT_TRUE(send.wait_for_line("offered 1 file(s)", 120s)) << send.output();
    EXPECT_TRUE(shows("Incoming file offer")) << send.output();
    EXPECT_TRUE(shows("@bob_1 wants to send you \u201creport.bin\u201d"));
    return send;
  }

  zorva::test::TempDir dir_;
  OidcProvider idp_;
  zorva::test::EnvVar root_, issuer_, client_, tag_url_, stun_, advertise_, nat64_;
  SignalServer server_;
  std::thread browser_;
  const fs::path file_ = dir_ / "report.bin";
};

TEST_F(TagOffersNet, ClaimThenDeclineCancelAndAcceptOffersFromTheCli) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(bob_signs_in_and_claims());

  // No tag yet: the claim dialog, with the server's suggestions; one picked
  // is checked at once and claimed.
  ASSERT_TRUE(shows("Choose your zorvatag"));
  ASSERT_TRUE(shows("@ann_1"));
  ASSERT_TRUE(press("@ann_1"));
  ASSERT_TRUE(shows("Available"));
  EXPECT_EQ(tags().claim_status, (tag_ui::ClaimStatus{tag_ui::ClaimStatus::Kind::Available, "ann_1", {}, {}}));
  ASSERT_TRUE(press("Claim"));
  ASSERT_TRUE(shows("You are @ann_1 now")) << testing::joined(app.notices);
  EXPECT_EQ(tags().claimed_tag, "ann_1");
  EXPECT_FALSE(shows("Choose your zorvatag", 1s));
  // The tag receives: the live inbox comes up.
  ASSERT_TRUE(frames_until([&] { return tags().inbox_online; })) << testing::joined(app.notices);

  // The settings switch reaches the service: off stops the inbox (a new
  // generation), on brings a new one up.
  const std::uint64_t generation = tags().generation;
  app.prefs.tag_enabled = false;
  ASSERT_TRUE(frames_until([&] { return !tags().service_enabled && !tags().inbox_task.valid(); }));
  EXPECT_GT(tags().generation, generation);
  EXPECT_FALSE(tags().inbox_online);
  app.prefs.tag_enabled = true;
  ASSERT_TRUE(frames_until([&] { return tags().service_enabled && tags().inbox_online; }));
  EXPECT_TRUE(app.prefs.tag_enabled);

  // Declined: the sender's wait ends with the answer.
  {
    Process send = offer_from_bob();
    ASSERT_TRUE(press("Decline"));
    EXPECT_TRUE(tags().offer_queue.empty());
    EXPECT_TRUE(tags().inbox_events.empty());
    ASSERT_EQ(send.wait(60s), std::optional<int>(1)) << send.output();
    send.drain();
    // Whichever the sender saw first: the live answer or the list without it.
    EXPECT_TRUE(send.output().find("@ann_1 declined the offer") != std::string::npos ||
                send.output().find("the offer is gone") != std::string::npos)
        << send.output();
  }
  // Canceled by the sender: the dialog goes, a notice says so.
  {
    Process send = offer_from_bob();
    ASSERT_EQ(tags().offer_queue.size(), 1u);
    const std::string id = tags().offer_queue.front().id;
    auto [status, out] = bob_tag({"offers", "cancel", id});
    ASSERT_EQ(status, std::optional<int>(0)) << out;
    ASSERT_TRUE(frames_until([&] { return tags().offer_queue.empty(); }));
    EXPECT_TRUE(tags().inbox_events.empty());
    EXPECT_EQ(tags().pending_offer_count, 0u);
    EXPECT_FALSE(shows("Incoming file offer", 1s));
    EXPECT_NE(testing::joined(app.notices).find("@bob_1 canceled their file offer."), std::string::npos)
        << testing::joined(app.notices);
  }
  // Accepted: this window receives in the offer's room, both compare the code.
  {
    // In the background: the live offer raises a card as well.
    app.env.focused = false;
    Process send = offer_from_bob("y\n");
    app.env.focused = true;
    ASSERT_FALSE(app.cards.empty());
    EXPECT_EQ(app.cards.back().title, "Incoming files from @bob_1");
    EXPECT_EQ(app.cards.back().body, "report.bin  (204.8 KB)");
    EXPECT_TRUE(std::holds_alternative<CardReceivePage>(app.cards.back().action));
    ASSERT_TRUE(press("Accept"));
    ASSERT_TRUE(frames_until([&] { return transfer_running(app.progress); })) << testing::joined(app.notices);
    EXPECT_EQ(app.page, Page::Receive);
    EXPECT_TRUE(app.code.starts_with("t#")) << app.code;
    EXPECT_EQ(read_shared(app.session_peer)->tag, "bob_1");
    ASSERT_TRUE(shows("Verify the security code", 120s)) << send.output() << read_shared(app.progress).status;
    ASSERT_TRUE(press("Codes match \u2014 continue"));
    // The sender's list arrives; the receiver asks for its files.
    ASSERT_TRUE(shows("Download all", 60s)) << send.output();
    ASSERT_TRUE(press("Download all"));
    ASSERT_EQ(send.wait(120s), std::optional<int>(0)) << send.output();
    send.drain();
    EXPECT_NE(send.output().find("sent to @ann_1"), std::string::npos) << send.output();
    ASSERT_TRUE(frames_until([&] { return fs::exists(dir_ / "downloads" / "report.bin") &&
                                          fs::file_size(dir_ / "downloads" / "report.bin") == fs::file_size(file_); },
                             60s));
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(dir_ / "downloads" / "report.bin"),
                                        zorva::test::read_file(file_)),
              "");
  }
}

TEST_F(TagOffersNet, TheSendPageOffersFilesToATagAndTheCliAcceptsThem) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(bob_signs_in_and_claims());
  ASSERT_NO_FATAL_FAILURE(claim_ann());
  ASSERT_TRUE(frames_until([&] { return tags().service_enabled && tags().inbox_online; }))
      << testing::joined(app.notices);

  set_transfer_mode(app, Page::Send);
  spawn_add_files(app, {file_.string()});
  ASSERT_TRUE(shows("With a code"));
  ASSERT_TRUE(press("To a @tag"));
  ASSERT_TRUE(tags().send_to_tag);
  // Typed as the panel's field would report it; the lookup after the pause
  // finds the tag, which becomes the target without a click.
  tags().target_input = " @Bob_1";
  tag_ui::target_edited(tags(), app.env.now);
  ASSERT_TRUE(frames_until([&] { return tags().offer_target.has_value(); }))
      << (tags().tag_lookup ? tags().tag_lookup->error : "no lookup");
  EXPECT_EQ(*tags().offer_target, "bob_1");
  EXPECT_TRUE(shows("Not one of your contacts yet."));

  ASSERT_TRUE(press("Send"));
  ASSERT_TRUE(shows("Offer sent to @bob_1 — waiting for them to accept…")) << testing::joined(app.notices);
  ASSERT_TRUE(frames_until([&] { return tags().sent_offer.has_value(); })) << testing::joined(app.notices);
  const std::string id = tags().sent_offer->id;
  ASSERT_TRUE(shows("Cancel offer"));

  // Bob sees it and accepts it into a folder of his own; the code question
  // of a first contact is answered yes.
  {
    auto [status, out] = bob_tag({"offers"});
    ASSERT_EQ(status, std::optional<int>(0)) << out;
    EXPECT_NE(out.find("in   " + id + "  ← @ann_1"), std::string::npos) << out;
  }
  const fs::path bob_out = dir_ / "bob-in";
  Process accept = bob({"tag", "--signal", server_.url(), "offers", "accept", id, "--out", bob_out.string()}, "y\n");
  // The acceptance starts the send session in the offer's room.
  ASSERT_TRUE(frames_until([&] { return transfer_running(app.progress); }, 120s))
      << testing::joined(app.notices) << accept.output();
  EXPECT_EQ(app.page, Page::Send);
  EXPECT_EQ(read_shared(app.session_peer)->tag, "bob_1");
  EXPECT_FALSE(tags().sent_offer);
  std::optional<int> status;
  bool confirmed = false;
  ASSERT_TRUE(frames_until(
      [&] {
        const bool asked = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
          return t.find("Verify the security code") != std::string::npos;
        });
        if (!confirmed && asked) confirmed = press("Codes match — continue");
        status = accept.wait(5ms);
        return status.has_value();
      },
      180s))
      << accept.output() << read_shared(app.progress).status;
  accept.drain();
  ASSERT_EQ(status, std::optional<int>(0)) << accept.output();
  EXPECT_NE(accept.output().find("received 1 file(s) from @ann_1"), std::string::npos) << accept.output();
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(bob_out / "report.bin"), zorva::test::read_file(file_)),
            "");
  // The window keeps hosting until stopped; it ends before the fixture goes.
  disconnect_session(app);
  EXPECT_TRUE(frames_until([&] { return !transfer_running(app.progress); }));
  idle_frames(3);
}

}  // namespace
}  // namespace zorva::gui
