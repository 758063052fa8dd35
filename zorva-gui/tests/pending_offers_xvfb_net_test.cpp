// Incoming @tag offers in the real program under Xvfb, clicked with real X
// input (xdotool), against zorva_signal's tag service and the test identity
// provider: an offer put off with "Later" stays reachable on the Receive
// page, is listed there again after a restart while it is pending, and is
// accepted from there.
#include "signed_in_frames.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  o.clients = {{"u-bob", "bob-secret", "free", "Bob"}};
  return o;
}

rt::Awaitable<Result<std::string>> fixed_token(std::string token) { co_return token; }

class PendingOffersWindow : public SignedInFrames {
 protected:
  PendingOffersWindow() : SignedInFrames(provider_options(), "u-ann") {}

  // Ann signs in here and claims @ann_gui; this window then leaves the tag
  // alone (its inbox would take the offers' replays). Bob claims @bobby.
  void sign_in_and_claim() {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    app.prefs.tag_enabled = false;
    idle_frames(3);
    rt::Runtime r(1);
    auto ann = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_gui", std::string(43, 'A') + "="));
    ASSERT_TRUE(ann) << tag::tag_error_message(ann.error());
    auto bob = r.block_on(tag::claim_tag(bob_client(), "bobby", std::string(43, 'B') + "="));
    ASSERT_TRUE(bob) << tag::tag_error_message(bob.error());
  }
  tag::TagClient bob_client() {
    tag::TagClientOptions bo;
    const std::string token = idp_.token("u-bob");
    bo.token = [token] { return fixed_token(token); };
    return tag::new_tag_client(signal_.url(), std::move(bo));
  }
  // The program on `x` on `page`, the tag on, running `script`.
  zorva::test::Process start_program(const testing::XDisplay& x, const std::string& script,
                                     const std::string& page = "receive") {
    const auto account_dir = core::user_dir();
    EXPECT_TRUE(account_dir) << account_dir.error().text;
    fs::create_directories(dir_ / "got");
    std::ofstream(*account_dir / "gui_settings.json")
        << R"({"security_profile": "standard", "theme": "light", "tag_enabled": true, "signal": ")" << signal_.url()
        << R"(", "out_dir": ")" << (dir_ / "got").string() << "\"}";
    std::ofstream(dir_ / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir_.path(), page);
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    o.env["ZORVA_TAG_URL"] = signal_.http_base() + "/tag";
    o.env["ZORVA_NAT64_DISCOVERY"] = "off";
    o.env["ZORVA_STUN_URL"] = "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
    return testing::start_gui_on(x, o);
  }
  void keep(const char* shot, const std::string& as) {
    const fs::path artifacts = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "pending_offers";
    fs::create_directories(artifacts);
    if (fs::exists(dir_ / shot)) fs::copy_file(dir_ / shot, artifacts / as, fs::copy_options::overwrite_existing);
  }
};

TEST_F(PendingOffersWindow, AnOfferPutOffIsListedOnTheReceivePageAgainAfterARestartAndAcceptedThere) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in_and_claim());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto gate = [&](const char* name) { return " " + (dir_ / name).string(); };

  // First run: the live offer's dialog, put off with "Later".
  // The offer is made once the window's inbox is subscribed, so that it
  // arrives live (a replayed one raises no dialog).
  signal_.skip_log();
  auto p1 = start_program(x, "wait 60000 Incoming file offer\nframes 3\nbuttons dialog.txt\nshot dialog.png\n"
                             "idle 90000" + gate("go1") + "\nframes 3\nbuttons list.txt\ntexts list-texts.txt\n"
                             "shot list.png\nclose\n");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p1.output();
  ASSERT_TRUE(signal_.log_shows("\"tag_sub\"", 90s)) << signal_.output() << p1.output();
  std::string offer_id;
  {
    rt::Runtime r(1);
    auto created = r.block_on(tag::create_offer(bob_client(), "ann_gui", {{"small.txt", 12}}, 12));
    ASSERT_TRUE(created) << tag::tag_error_message(created.error());
    offer_id = created->offer_id;
  }
  const auto dialog = testing::buttons_when_written(dir_ / "dialog.txt");
  const auto later = testing::find_button(dialog, "Later");
  ASSERT_TRUE(later) << zorva::test::read_file(dir_ / "dialog.txt") << p1.output();
  ASSERT_TRUE(x.click(*win, later->x, later->y));
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir_ / "go1") << "go";
  EXPECT_TRUE(x.wake(*win));
  const auto list = testing::buttons_when_written(dir_ / "list.txt");
  const auto texts = testing::read_lines(dir_ / "list-texts.txt");
  ASSERT_EQ(p1.wait(60s).value_or(-1), 0) << p1.output();
  EXPECT_TRUE(testing::has_line(texts, "1 pending file offer(s)")) << zorva::test::read_file(dir_ / "list-texts.txt");
  EXPECT_TRUE(testing::has_line(texts, "@bobby"));
  EXPECT_TRUE(testing::has_line(texts, "small.txt"));
  EXPECT_TRUE(testing::has_line(texts, "This sender is not a trusted contact. Accept only if you know who this is."));
  EXPECT_FALSE(testing::has_line(texts, "Incoming file offer")) << "the dialog went with Later";
  EXPECT_TRUE(testing::find_button(list, "Accept")) << zorva::test::read_file(dir_ / "list.txt");
  EXPECT_TRUE(testing::find_button(list, "Decline"));

  // Second run: the pending offer comes back from the hub (no dialog for
  // it) and is accepted from the list.
  auto p2 = start_program(x, "wait 60000 1 pending file offer(s)\nframes 3\nbuttons again.txt\n"
                             "texts again-texts.txt\nshot again.png\n"
                             "wait 90000 Receiving from @bobby\nframes 3\ntexts accepted-texts.txt\nshot accepted.png\n"
                             "close\n");
  const auto win2 = x.find_window("zorva");
  ASSERT_TRUE(win2) << p2.output();
  const auto again = testing::buttons_when_written(dir_ / "again.txt");
  const auto accept = testing::find_button(again, "Accept");
  ASSERT_TRUE(accept) << zorva::test::read_file(dir_ / "again.txt") << p2.output();
  EXPECT_FALSE(testing::has_line(testing::read_lines(dir_ / "again-texts.txt"), "Incoming file offer"));
  ASSERT_TRUE(x.click(*win2, accept->x, accept->y));
  const auto accepted = testing::read_when_written(dir_ / "accepted-texts.txt");
  ASSERT_TRUE(accepted) << p2.output();
  EXPECT_EQ(accepted->find("1 pending file offer(s)"), std::string::npos) << *accepted;
  ASSERT_EQ(p2.wait(60s).value_or(-1), 0) << p2.output();
  // The service agrees: the offer was accepted, by this window.
  rt::Runtime r(1);
  auto lists = r.block_on(tag::list_offers(bob_client()));
  ASSERT_TRUE(lists) << tag::tag_error_message(lists.error());
  const auto sent = std::find_if(lists->outgoing.begin(), lists->outgoing.end(),
                                 [&](const tag::OutgoingOffer& o) { return o.id == offer_id; });
  ASSERT_NE(sent, lists->outgoing.end());
  EXPECT_EQ(sent->state, "accepted");
  keep("dialog.png", "dialog.png");
  keep("list.png", "list-after-later.png");
  keep("again.png", "list-after-restart.png");
  keep("accepted.png", "accepted.png");
}

}  // namespace
}  // namespace zorva::gui
