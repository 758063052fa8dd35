// The SAS confirmation handler that the run-wide block installs, asked
// through the engine's confirmation gate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <zorva/agent/sas_gate.hpp>
#include <zorva/cli/sas_prompt.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/tag/pins.hpp>
#include <zorva/cli/dispatch.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/test/support.hpp>

namespace zorva::cli {
namespace {

// Puts requests through the engine's confirmation gate and checks the verdict together with the
// exact text on stderr and, for tag rooms, the stored pins and alarms. Apart from the test of
// held-back lines, each test fills a Cli, applies it with apply_run_wide_block and then calls ask,
// which blocks until the gate's coroutine returns its answer. The installed handler, stdin, the
// tag contexts and the alarms outlive a single test, so order matters: settings, room context and
// any typed answer must be in place before ask, and the fixture resets what it touched.
bool ask(rt::Runtime& rt, agent::SasConfirmRequest req) {
  return rt.block_on(agent::await_sas_confirmation(std::move(req)));
}

// The room of the tag transfers below (a tag room always asks the handler).
const std::string kRoom = "t#" + std::string(30, 'R');

// The fingerprint is built from req.sas because sas has already been moved from. "11112222" gives
// "fp-11112222", so a different code also means a different peer to the gate.
agent::SasConfirmRequest tag_room_request(std::string sas, const std::string& room = kRoom) {
  agent::SasConfirmRequest req;
  req.sas = std::move(sas);
  req.peer_fingerprint = "fp-" + req.sas;
  req.code = room;
  return req;
}

TEST(SasHandler, YesConfirmsWhenThePostureAllows) {
  rt::Runtime rt(1);
  Cli cli;
  cli.assume_yes = true;
  apply_run_wide_block(cli);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ask(rt, tag_room_request("11112222")));
  // Comparing the whole capture also proves that no prompt was printed besides this line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sas] 11112222 auto-confirmed (--yes)\n");
}

TEST(SasHandler, ParanoidPromptsAndReadsTheAnswer) {
  rt::Runtime rt(1);
  zorva::test::TempDir dir;
  Cli cli;
  cli.assume_yes = true;
  cli.security_profile = SecurityProfile::Paranoid;
  apply_run_wide_block(cli);
  // The first input shows that surrounding blanks and letter case don't matter. The empty file is
  // end of input without an answer, which must count as a refusal.
  struct Case {
    const char* input;
    bool accepted;
  } cases[] = {{"  YES \n", true}, {"n\n", false}, {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    auto input = dir / ("answer" + std::to_string(n));
    zorva::test::write_file(input, c.input);
    ASSERT_TRUE(std::freopen(input.c_str(), "r", stdin));
    // An end-of-file state left on std::cin by an earlier read would make the next read fail at
    // once, even though stdin now has a new file behind it.
    std::cin.clear();
    ::testing::internal::CaptureStderr();
    // n rises only here, after it has named the answer file. The codes run 33334440, 33334441,
    // 33334442, so each case is a new peer and the first case's yes can't settle the later ones.
    EXPECT_EQ(ask(rt, tag_room_request("3333444" + std::to_string(n++))), c.accepted) << c.input;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("verification is REQUIRED for this session (this side's security profile requires "
                       "verification); --yes does not apply."),
              std::string::npos);
    EXPECT_NE(err.find("  Do the codes match? [y/N] "), std::string::npos);
    EXPECT_NE(err.find(c.accepted ? "  ✓ Security code confirmed — starting transfer.\n"
                                  : "  ✗ Security code not confirmed — aborting the transfer.\n"),
              std::string::npos);
  }
  // Moves stdin off the answer file, which belongs to this test's temporary directory.
  ASSERT_TRUE(std::freopen("/dev/null", "r", stdin));
  std::cin.clear();
}

// What another transfer prints while a question is on the terminal comes
// after its answer, in order; nothing waits once it is answered.
TEST(SasHandler, LinesBesideAnOpenQuestionWaitForItsAnswer) {
  ::testing::internal::CaptureStderr();
  print_beside_question("connected via HTTPS (TCP)\n");
  {
    // The question counts as open for as long as this object lives; the end of the block releases
    // the held lines.
    const QuestionOnScreen asking;
    print_beside_question("connected via relay (QUIC)\n");
    print_beside_question("verification code (SAS): 77778888  \xe2\x80\x94 compare it with the peer\n");
    // Written straight to stderr, as the answer to the open question. It is issued last in this
    // block yet must appear before the two held lines.
    std::fputs("  \xe2\x9c\x93 Security code confirmed \xe2\x80\x94 starting transfer.\n", stderr);
  }
  print_beside_question("[sas] 99990000 auto-confirmed (--yes)\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "connected via HTTPS (TCP)\n"
            "  ✓ Security code confirmed — starting transfer.\n"
            "connected via relay (QUIC)\n"
            "verification code (SAS): 77778888  — compare it with the peer\n"
            "[sas] 99990000 auto-confirmed (--yes)\n");
}

// A pins file of its own and the tag context of a transfer with `peer`.
class TagRoomPrompt : public ::testing::Test {
 protected:
  // Each test gets a new fixture and so a new directory, which means it starts without pins from
  // other tests.
  void SetUp() override { ::setenv("ZORVA_TAG_PINS_PATH", (dir_ / "pins.json").c_str(), 1); }
  void TearDown() override {
    // Contexts and alarms are kept by room outside the fixture, and these tests share kRoom;
    // leftovers would reach the next test.
    set_tag_context(kRoom, std::nullopt);
    (void)take_identity_alarm(kRoom);
    ::unsetenv("ZORVA_TAG_PINS_PATH");
    ASSERT_TRUE(std::freopen("/dev/null", "r", stdin));
    std::cin.clear();
  }
  // A new peer each time: the gate asks only once per confirmed peer.
  static agent::SasConfirmRequest presenting(std::optional<std::string> key) {
    // The counter runs on across tests. The modulo keeps the code at eight digits, while the
    // suffix keeps fingerprints apart: the first call gives code 55556660 with "fp-55556660-1",
    // the eleventh repeats the code but has "fp-55556660-11".
    static int n = 0;
    agent::SasConfirmRequest req = tag_room_request("5555666" + std::to_string(n++ % 10));
    req.peer_fingerprint += "-" + std::to_string(n);
    req.peer_identity = std::move(key);
    return req;
  }
  // Must run before an ask that is expected to prompt, since the prompt reads whatever stdin holds
  // at that moment.
  void answer(const std::string& text) {
    const auto input = dir_ / "answer";
    zorva::test::write_file(input, text);
    ASSERT_TRUE(std::freopen(input.c_str(), "r", stdin));
    std::cin.clear();
  }
  rt::Runtime rt_{1};
  zorva::test::TempDir dir_;
};

TEST_F(TagRoomPrompt, AChangedOrVanishedKeyRaisesTheAlarmAndKeepsThePin) {
  Cli cli;
  cli.assume_yes = true;
  apply_run_wide_block(cli);
  ASSERT_TRUE(::zorva::tag::pin_tag_key("bob", "KEY-B", false));
  set_tag_context(kRoom, TagContext{"bob", "offer-1"});
  ::testing::internal::CaptureStderr();
  // The pin is still unverified and --yes is on, yet a differing key is refused.
  EXPECT_FALSE(ask(rt_, presenting("KEY-OTHER")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), identity_alarm_text("bob", true) + "\n");
  EXPECT_EQ(take_identity_alarm(kRoom), "zorvatag identity alarm: @bob's identity key changed — aborted");
  EXPECT_EQ(::zorva::tag::get_pin("bob")->pubkey, "KEY-B");

  // Pins the same key again, now as verified, which is the state the missing-key alarm below
  // speaks of.
  ASSERT_TRUE(::zorva::tag::pin_tag_key("bob", "KEY-B", true));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ask(rt_, presenting(std::nullopt)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), identity_alarm_text("bob", false) + "\n");
  EXPECT_EQ(take_identity_alarm(kRoom),
            "zorvatag identity alarm: @bob presented no identity key although yours is verified — aborted");
}

// Two tag transfers at once (a listener's): each question weighs the peer
// of its own room, and an alarm is kept for the room it was raised in.
TEST_F(TagRoomPrompt, EachRoomsQuestionWeighsItsOwnPeer) {
  Cli cli;
  cli.assume_yes = true;
  apply_run_wide_block(cli);
  const std::string other = "t#" + std::string(30, 'S');
  ASSERT_TRUE(::zorva::tag::pin_tag_key("bob", "KEY-B", false));
  set_tag_context(kRoom, TagContext{"bob", "offer-1"});
  set_tag_context(other, TagContext{"erin", "offer-2"});
  agent::SasConfirmRequest erins = presenting("KEY-OTHER");
  // presenting always fills in kRoom, so the request has to be moved to erin's room by hand.
  erins.code = other;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ask(rt_, erins));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(::zorva::tag::get_pin("erin"));
  EXPECT_EQ(::zorva::tag::get_pin("erin")->pubkey, "KEY-OTHER");
  EXPECT_EQ(::zorva::tag::get_pin("bob")->pubkey, "KEY-B");

  ::testing::internal::CaptureStderr();
  // Erin's context was set last and her pin now holds KEY-OTHER. Weighed against her instead of
  // bob, this request would pass.
  EXPECT_FALSE(ask(rt_, presenting("KEY-OTHER")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), identity_alarm_text("bob", true) + "\n");
  EXPECT_FALSE(take_identity_alarm(other));
  EXPECT_EQ(take_identity_alarm(kRoom), "zorvatag identity alarm: @bob's identity key changed — aborted");
  // TearDown clears only kRoom, so this room's context is removed here.
  set_tag_context(other, std::nullopt);
}

TEST_F(TagRoomPrompt, AVerifiedPinConfirmsUnlessTheCodeCheckIsRequired) {
  Cli cli;
  cli.security_profile = SecurityProfile::Simple;
  apply_run_wide_block(cli);
  ASSERT_TRUE(::zorva::tag::pin_tag_key("bob", "KEY-B", true));
  set_tag_context(kRoom, TagContext{"bob", std::nullopt});
  ::testing::internal::CaptureStderr();
  // No answer is prepared and --yes is off: the matching verified pin alone confirms.
  EXPECT_TRUE(ask(rt_, presenting("KEY-B")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sas] verified @bob by its pinned identity key — no code to compare.\n");

  cli.require_verify = true;
  apply_run_wide_block(cli);
  answer("y\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ask(rt_, presenting("KEY-B")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("  │  Peer: @bob\n"), std::string::npos) << err;
  // The first-contact warning must stay away because bob already has a pin.
  EXPECT_EQ(err.find("You have never verified"), std::string::npos) << err;
  EXPECT_FALSE(take_identity_alarm(kRoom));
}

TEST_F(TagRoomPrompt, FirstContactPinsWhatThePeerPresented) {
  // --yes confirms a first contact and pins the key unverified; a later
  // session presenting another key is refused.
  Cli yes;
  yes.assume_yes = true;
  apply_run_wide_block(yes);
  set_tag_context(kRoom, TagContext{"carol", std::nullopt});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ask(rt_, presenting("KEY-C")));
  // The last digit depends on how many requests earlier tests made, so the pattern leaves it open.
  EXPECT_TRUE(std::regex_match(::testing::internal::GetCapturedStderr(),
                               std::regex("\\[sas\\] 5555666[0-9] auto-confirmed \\(--yes\\)\n")));
  ASSERT_TRUE(::zorva::tag::get_pin("carol"));
  EXPECT_EQ(::zorva::tag::get_pin("carol")->pubkey, "KEY-C");
  EXPECT_FALSE(::zorva::tag::get_pin("carol")->verified);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ask(rt_, presenting("KEY-C2")));
  (void)::testing::internal::GetCapturedStderr();

  // Answered at the prompt, the pin is verified.
  apply_run_wide_block(Cli{});
  set_tag_context(kRoom, TagContext{"dave", std::nullopt});
  answer("yes\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ask(rt_, presenting("KEY-D")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("  │  Peer: @dave\n  │  You have never verified @dave before. Confirming pins\n"), std::string::npos)
      << err;
  ASSERT_TRUE(::zorva::tag::get_pin("dave"));
  EXPECT_TRUE(::zorva::tag::get_pin("dave")->verified);

  // Without a tag context a tag room gets the plain prompt and pins nothing.
  set_tag_context(kRoom, std::nullopt);
  answer("y\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ask(rt_, presenting("KEY-E")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Peer:"), std::string::npos);
  // The two are carol and dave; confirming KEY-E added none.
  EXPECT_EQ(::zorva::tag::list_pins().size(), 2u);
}

}  // namespace
}  // namespace zorva::cli
