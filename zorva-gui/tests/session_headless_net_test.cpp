// The transfer session through the real frame update without a window: the
// pages' buttons and the SAS and stop dialogs are clicked with synthetic
// mouse input, the engine runs the real sessions against a real signalling
// server on loopback and the `zorva` program on the other side.
#include "format/format.hpp"
#include "format/text.hpp"
#include "headless_frames.hpp"
#include "http_stub.hpp"
#include "loopback_hub.hpp"
#include "platform/runtime.hpp"
#include "session/add_files.hpp"
#include "session/peer_speedtest.hpp"
#include "session/session.hpp"

#include <zorva/agent/sas_gate.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/tag/pins.hpp>

#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHub;
using testing::read_file;
using testing::write_random_file;
using zorva::test::EnvVar;
using zorva::test::Process;
using zorva::test::TempDir;

class SessionFrames : public HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    ASSERT_TRUE(hub.ok()) << hub.output();
    for (const auto& [k, v] : hub.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("ZORVA_CONFIG_ROOT", (dir / "gui-cfg").c_str(), 1);
    // Every session asks its user for the SAS.
    agent::set_security_level(agent::SecurityLevel::Paranoid);
    app.prefs.signal = hub.url();
  }
  void TearDown() override {
    agent::set_security_level(agent::SecurityLevel::Standard);
    HeadlessFrames::TearDown();
  }

  // Frames (in real time, 20 ms apart) until `done` holds or `limit` passed.
  template <class F>
  bool frames_until(F done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool shows(std::string_view text) {
    return frames_until([&] { return contains(texts, text); });
  }
  TransferState state() { return read_shared(app.progress); }
  // `zorva recv` of `code` into the folder `out`, with `extra` options.
  Process zorva_recv(const std::string& out, const std::string& code, std::vector<std::string> extra = {}) {
    Process::Options o;
    o.env = hub.env();
    o.env["ZORVA_CONFIG_ROOT"] = (dir / (out + "-cfg")).string();
    o.env["HOME"] = dir.path().string();
    std::vector<std::string> argv{zorva::test::program("zorva").string(), "recv"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (std::string a : std::vector<std::string>{"--out", (dir / out).string(), "--yes", "--no-usage-stats",
                                                  "--signal", hub.url(), "--code", code, "--wait", "60"})
      argv.push_back(std::move(a));
    return Process::spawn(argv, o);
  }

  LoopbackHub hub;
  TempDir dir;
};

// A SAS question nobody answers is a rejection once its wait is over, and
// the dialog drops it; a rejected one answers false at once.
TEST_F(HeadlessFrames, UnansweredSasIsRejectedAndLeavesTheDialog) {
  SessionTimings quick;
  // Long enough for the first frame to see the question on a loaded machine.
  quick.sas_answer = 3s;
  install_session(app, quick);
  agent::set_security_level(agent::SecurityLevel::Paranoid);
  agent::SasConfirmRequest q;
  q.sas = "12345678";
  q.peer_fingerprint = "fp";
  q.code = "CODE-UNANSWERED";
  rt::Runtime runtime(1);
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = runtime.block_on(agent::await_sas_confirmation(q)) ? 1 : 0; });
  while (read_shared(app.session_shared).sas_queue.empty()) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(contains(frame(), "Verify the security code"));
  asker.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_FALSE(contains(frame(), "Verify the security code"));
  EXPECT_TRUE(read_shared(app.session_shared).sas_queue.empty());

  // With a long wait, the reject button's answer arrives at once.
  quick.sas_answer = 20s;
  install_session(app, quick);
  q.code = "CODE-REJECTED";
  const auto asked = std::chrono::steady_clock::now();
  std::thread rejecter([&] { answer = runtime.block_on(agent::await_sas_confirmation(q)) ? 1 : 0; });
  while (read_shared(app.session_shared).sas_queue.empty()) std::this_thread::sleep_for(5ms);
  frame();
  EXPECT_TRUE(press("Codes differ \u2014 cancel"));
  rejecter.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  agent::set_security_level(agent::SecurityLevel::Standard);
}

// The SAS question of a transfer with a known @tag follows the tag's pin: a
// verified key presented again passes without a dialog unless every code
// must be checked, another key or no key is a warning, and a first contact
// or a new key confirmed in the dialog becomes the tag's verified pin.
TEST_F(HeadlessFrames, SasQuestionOfATagPeerFollowsItsPin) {
  TempDir dir;
  EnvVar pins_path("ZORVA_TAG_PINS_PATH", (dir / "tag_pins.json").string());
  SessionTimings quick;
  quick.sas_answer = 30s;
  install_session(app, quick);
  struct Case {
    const char* what;
    std::optional<std::string> pinned;  // verified
    std::optional<std::string> presented;
    agent::SecurityLevel level;
    const char* shown;   // the dialog's telling text; nullptr: no dialog
    const char* button;  // pressed
    bool answer;
    std::optional<std::string> pinned_after;
  } cases[] = {
      {"verified contact", "KEY-A", "KEY-A", agent::SecurityLevel::Standard, nullptr, nullptr, true, "KEY-A"},
      {"verified contact, paranoid", "KEY-A", "KEY-A", agent::SecurityLevel::Paranoid, "sas.compare_hint",
       "sas.accept", true, "KEY-A"},
      {"changed key", "KEY-A", "KEY-B", agent::SecurityLevel::Standard, "sas.key_changed_title",
       "sas.trust_new_key", true, "KEY-B"},
      {"changed key refused", "KEY-A", "KEY-B", agent::SecurityLevel::Standard, "sas.key_changed_title", "sas.abort",
       false, "KEY-A"},
      {"missing key", "KEY-A", std::nullopt, agent::SecurityLevel::Standard, "sas.key_missing_title", "sas.abort",
       false, "KEY-A"},
      {"first contact", std::nullopt, "KEY-A", agent::SecurityLevel::Standard, "sas.first_time_note", "sas.accept",
       true, "KEY-A"},
  };
  rt::Runtime runtime(1);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "tag_pins.json");
    if (c.pinned) ASSERT_TRUE(tag::pin_tag_key("ann", *c.pinned, true));
    {
      std::lock_guard lk(app.session_peer->mutex);
      app.session_peer->value = SessionPeer{"ann"};
    }
    agent::set_security_level(c.level);
    agent::SasConfirmRequest q;
    q.sas = "1234567" + std::to_string(n);
    q.peer_fingerprint = "fp-" + std::to_string(n);
    q.code = "t#room-" + std::to_string(n++);
    q.peer_identity = c.presented;
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = runtime.block_on(agent::await_sas_confirmation(q)) ? 1 : 0; });
    if (c.shown) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (read_shared(app.session_shared).sas_queue.empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      frame();
      const std::string shown = fill(translate(c.shown), "{tag}", "@ann");
      EXPECT_TRUE(contains(texts, shown)) << shown;
      const std::string first = fill(translate("sas.first_time_note"), "{tag}", "@ann");
      EXPECT_EQ(contains(texts, first), std::string_view(c.shown) == "sas.first_time_note");
      EXPECT_TRUE(press(translate(c.button))) << c.button;
    }
    asker.join();
    EXPECT_EQ(answer.load(), c.answer ? 1 : 0);
    EXPECT_TRUE(read_shared(app.session_shared).sas_queue.empty());
    const auto pin = tag::get_pin("ann");
    ASSERT_EQ(pin.has_value(), c.pinned_after.has_value());
    if (pin) {
      EXPECT_EQ(pin->pubkey, *c.pinned_after);
      EXPECT_TRUE(pin->verified);
    }
    const auto peer = read_shared(app.session_peer);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->verified, !c.shown) << "set only when the pin confirmed the peer";
  }
  agent::set_security_level(agent::SecurityLevel::Standard);
  std::lock_guard lk(app.session_peer->mutex);
  app.session_peer->value.reset();
}

// What the SAS dialog says about a tag peer: the peer line only without a
// key warning, the warning's title and body with one, the first-contact
// note only for a first contact; and the buttons of each kind.
TEST_F(HeadlessFrames, SasDialogLinesOfATagPeer) {
  struct OpenReply final : SasReply {
    bool closed() const override { return false; }
    void answer(bool) override {}
  };
  struct Case {
    const char* what;
    bool first, changed, missing;
    bool peer_line;
    const char* warning;  // the title shown, or nullptr
    const char* reject;
    const char* accept;
  } cases[] = {
      {"plain", false, false, false, true, nullptr, "sas.reject", "sas.accept"},
      {"first contact", true, false, false, true, nullptr, "sas.reject", "sas.accept"},
      {"changed key", false, true, false, false, "sas.key_changed_title", "sas.abort", "sas.trust_new_key"},
      {"missing key", false, false, true, false, "sas.key_missing_title", "sas.abort", "sas.accept"},
  };
  const std::string peer_line = fill(translate("sas.with_peer"), "{tag}", "@ann");
  const std::string first_note = fill(translate("sas.first_time_note"), "{tag}", "@ann");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lk(app.session_shared->mutex);
      app.session_shared->value.sas_queue.clear();
      app.session_shared->value.sas_queue.push_back(PendingSas{"12345678", "receiving", "ann", "KEY-A",
                                                               std::make_shared<OpenReply>(), false, c.first,
                                                               c.changed, c.missing});
    }
    idle_frames(2);
    EXPECT_EQ(contains(texts, peer_line), c.peer_line);
    EXPECT_EQ(contains(texts, first_note), c.first);
    for (const char* w : {"sas.key_changed_title", "sas.key_missing_title"})
      EXPECT_EQ(contains(texts, translate(w)), c.warning && std::string_view(w) == c.warning) << w;
    auto drawn = [&](const char* key) {
      return std::any_of(buttons.begin(), buttons.end(), [&](const ui::LoggedButton& b) { return b.text == translate(key); });
    };
    EXPECT_TRUE(drawn(c.reject) && drawn(c.accept));
  }
  std::lock_guard lk(app.session_shared->mutex);
  app.session_shared->value.sas_queue.clear();
}

TEST_F(SessionFrames, SendsToTheCliReceiverThroughTheSasDialogAndStops) {
  const std::string data = write_random_file(dir / "zg-send.bin", 3 << 20, 1);
  set_transfer_mode(app, Page::Send);
  app.code = fresh_code(false);  // the window opened on Send has its code already
  spawn_add_files(app, {(dir / "zg-send.bin").string()});
  frame();
  ASSERT_TRUE(press("Send"));
  ASSERT_TRUE(transfer_running(app.progress));
  const std::string code = app.code;

  Process::Options o;
  o.env = hub.env();
  o.env["ZORVA_CONFIG_ROOT"] = (dir / "recv-cfg").string();
  o.env["HOME"] = dir.path().string();
  o.stdin_data = "y\n";  // this side requires the check, so the peer asks its user too
  auto recv = Process::spawn({zorva::test::program("zorva").string(), "recv", "--out", (dir / "out").string(),
                              "--yes", "--no-usage-stats", "--signal", hub.url(), "--code", code, "--wait", "60"},
                             o);
  ASSERT_TRUE(shows("Verify the security code")) << recv.output();
  EXPECT_TRUE(contains(texts, "You are sending files."));
  EXPECT_EQ(state().phase, Phase::Transferring);
  EXPECT_TRUE(contains(texts, state().sas)) << "the dialog shows the connection's SAS";
  ASSERT_TRUE(press("Codes match \u2014 continue"));
  ASSERT_EQ(recv.wait(120s), std::optional<int>(0)) << recv.output() << "\nwindow: " << state().status << " "
                                                    << testing::joined(app.notices) << testing::joined(texts);
  EXPECT_TRUE(read_file(dir / "out" / "zg-send.bin") == data);

  // The receiver took its files and left: the sender says the transfer is
  // over and hosts no more, as the command line's sender ends.
  ASSERT_TRUE(frames_until([&] { return !transfer_running(app.progress); })) << state().status;
  EXPECT_GE(progress_view(app)->finished_transfers, 1u);
  EXPECT_EQ(state().phase, Phase::Done);
  EXPECT_EQ(state().status, "Transfer complete");
  ASSERT_TRUE(shows("Transfer complete"));
  EXPECT_FALSE(contains(texts, "Stop hosting"));
  // A second start is refused only while one runs: now it starts at once,
  // and stopping it asks first.
  ASSERT_TRUE(press("Send"));
  EXPECT_TRUE(transfer_running(app.progress));
  EXPECT_NE(app.code, code);
  ASSERT_TRUE(press("Stop hosting"));
  EXPECT_TRUE(app.show_stop_dialog);
  EXPECT_TRUE(contains(texts, "Stop current transfer?"));
  EXPECT_TRUE(contains(texts, "The current transfer will stop. Partially received data may remain."));
  ASSERT_TRUE(press("Stop transfer"));
  EXPECT_FALSE(app.show_stop_dialog);
  EXPECT_FALSE(transfer_running(app.progress));
  EXPECT_EQ(state().status, "disconnected");
}

// A single-receiver host whose receiver went away in the middle of the send
// (its process killed) says that it waits for the next receiver, also after
// a wait for one ran out with nobody in the room, and never that it
// reconnects; the next receiver gets the file.
TEST_F(SessionFrames, AHostWhoseReceiverLeftWaitsForTheNextOne) {
  agent::set_security_level(agent::SecurityLevel::Simple);
  SessionTimings quick;
  quick.rehost_wait = 3s;
  install_session(app, quick);
  const std::string data = write_random_file(dir / "zg-wait.bin", 12 << 20, 8);
  app.prefs.bandwidth_mbps = 8;
  app.prefs.transport = 2;  // TCP+TLS: the link of a receiver that dies closes at once
  set_transfer_mode(app, Page::Send);
  app.code = fresh_code(false);
  spawn_add_files(app, {(dir / "zg-wait.bin").string()});
  frame();
  ASSERT_TRUE(press("Send"));
  const std::string code = app.code;
  auto recv = [&](const std::string& out) { return zorva_recv(out, code, {"--transport", "https"}); };
  {
    auto gone = recv("out1");
    ASSERT_TRUE(frames_until([&] {
      const auto v = progress_view(app);
      return v && v->done_bytes > 0;
    }, 120s)) << gone.output();
    gone.kill();
  }
  const std::string waits = "waiting for the next receiver\u2026";
  ASSERT_TRUE(frames_until([&] { return state().status == waits; }, 60s)) << state().status;
  ASSERT_TRUE(shows(waits));
  // Three waits of 3 s run out meanwhile.
  bool reconnecting = false;
  frames_until([&] {
    for (const auto& t : texts) reconnecting = reconnecting || t.find("reconnecting") != std::string::npos;
    return false;
  }, 10s);
  EXPECT_FALSE(reconnecting) << testing::joined(texts);
  EXPECT_EQ(state().status, waits);
  EXPECT_TRUE(contains(texts, waits)) << testing::joined(texts);
  auto next = recv("out2");
  ASSERT_EQ(next.wait(120s), std::optional<int>(0)) << next.output() << "\nwindow: " << state().status;
  EXPECT_TRUE(read_file(dir / "out2" / "zg-wait.bin") == data);
  ASSERT_TRUE(frames_until([&] { return state().status == "Transfer complete"; })) << state().status;
}

// With fan-out allowed, one code serves every receiver that joins it: each
// gets its own session and is listed with its SAS and rate.
TEST_F(SessionFrames, FanOutServesEveryReceiverOfTheCode) {
  agent::set_security_level(agent::SecurityLevel::Simple);
  const std::string data = write_random_file(dir / "zg-fan.bin", 1 << 20, 6);
  app.prefs.allow_fanout = true;
  set_transfer_mode(app, Page::Send);
  app.code = fresh_code(false);
  spawn_add_files(app, {(dir / "zg-fan.bin").string()});
  frame();
  ASSERT_TRUE(press("Send"));
  ASSERT_TRUE(shows("Waiting for receivers to join with this code\u2026")) << state().status;
  EXPECT_EQ(state().phase, Phase::Transferring);
  EXPECT_EQ(state().status, "waiting for receivers\u2026");
  const std::string code = app.code;
  auto recv = [&](const std::string& out) { return zorva_recv(out, code); };
  auto first = recv("out1");
  auto second = recv("out2");
  ASSERT_TRUE(frames_until([&] { return state().receivers.size() >= 2; }, 120s)) << first.output() << second.output();
  ASSERT_TRUE(shows("2 receiver(s) connected"));
  ASSERT_EQ(first.wait(120s), std::optional<int>(0)) << first.output();
  ASSERT_EQ(second.wait(120s), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(read_file(dir / "out1" / "zg-fan.bin") == data);
  EXPECT_TRUE(read_file(dir / "out2" / "zg-fan.bin") == data);
  for (const auto& r : state().receivers) EXPECT_EQ(r.sas.size(), 8u);
  EXPECT_TRUE(transfer_running(app.progress)) << "the code stays open for more receivers";
  disconnect_session(app);
}

TEST_F(SessionFrames, ReceivesPausesAndResumesFromThePartialFile) {
  const std::size_t size = 20u << 20;  // five 4 MiB chunks
  const std::string data = write_random_file(dir / "zg-big.bin", size, 2);
  // The sender: a second application record, paced to 5 MB/s so that the
  // pause lands in the middle of the file.
  GuiApp sender;
  sender.prefs.signal = hub.url();
  sender.prefs.bandwidth_mbps = 40;
  sender.page = Page::Send;
  spawn_add_files(sender, {(dir / "zg-big.bin").string()});
  start_session(sender);
  ASSERT_TRUE(transfer_running(sender.progress));

  set_transfer_mode(app, Page::Receive);
  app.code = sender.code;
  app.prefs.out_dir = (dir / "out").string();
  frame();
  ASSERT_TRUE(press("Receive"));
  // Both sides ask (the handler of this process serves this window): the
  // dialog shows them one after the other.
  int confirmed = 0;
  ASSERT_TRUE(frames_until([&] {
    if (contains(texts, "Verify the security code") && press("Codes match \u2014 continue")) ++confirmed;
    return contains(texts, "Download all");
  })) << state().status;
  EXPECT_EQ(confirmed, 2);
  EXPECT_TRUE(contains(texts, "zg-big.bin"));
  ASSERT_TRUE(press("Download all"));
  ASSERT_TRUE(frames_until([&] { return progress_view(app)->done_bytes >= (4u << 20); }));
  ASSERT_TRUE(press("Pause"));
  ASSERT_TRUE(shows("paused"));
  EXPECT_EQ(state().files.at(0).state, RowState::Paused);
  std::this_thread::sleep_for(1500ms);
  frame();
  EXPECT_EQ(state().files.at(0).state, RowState::Paused);
  EXPECT_FALSE(fs::exists(dir / "out" / "zg-big.bin")) << "a paused file is not finished";

  ASSERT_TRUE(press("Resume"));
  // The engine's counters of the resumed file: what came from the partial
  // file (the counters are cleared once the file is saved).
  std::uint64_t resumed = 0;
  ASSERT_TRUE(frames_until([&] {
    resumed = std::max(resumed, progress_view(app)->resumed_bytes);
    return state().files.at(0).state == RowState::Saved;
  })) << state().status;
  EXPECT_GE(resumed, 4u << 20) << "the resume keeps the received chunks";
  EXPECT_TRUE(read_file(dir / "out" / "zg-big.bin") == data);
  EXPECT_TRUE(frames_until([&] { return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind("\u2713 saved", 0) == 0;
  }); }));
  EXPECT_TRUE(transfer_running(app.progress));
  disconnect_session(app);
  disconnect_session(sender);
  EXPECT_EQ(state().phase, Phase::Done);
}


// "TURN relay only" with no TURN server to relay through, against a
// `zorva` that forces the relay too: a direct path is there and neither side
// takes it. Sending, with none given (to one receiver or to many), and
// receiving, with a TURN URL that is refused, and sending on the HTTPS
// transport, which no TURN relay carries: the window ends the transfer
// saying why in its language (the refused URL named), asks no security code,
// and the program ends as well.
TEST_F(SessionFrames, AForcedTurnRelayWithoutATurnServerEndsSayingWhyInTheWindowsLanguage) {
  EnvVar loopback("ZORVA_ADVERTISE_IP", "127.0.0.1");
  const std::string bad = "turn:127.0.0.1:92038?transport=udp";
  write_random_file(dir / "zg-turn.bin", 70000, 9);
  app.prefs.force_turn = true;
  set_language("de");
  const struct {
    const char* name;
    bool sending;
    bool fanout = false;
    bool https = false;
  } cases[] = {{"send", true}, {"recv", false}, {"fanout", true, true}, {"https", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sending = c.sending;
    app.prefs.allow_fanout = c.fanout;
    app.prefs.transport = c.https ? 2 : 0;
    EnvVar turn("ZORVA_TURN_URL", sending ? nullptr : bad.c_str());
    const std::string code = std::string("forced-turn-window-0123456789-") + c.name;
    Process::Options o;
    o.env = hub.env();
    o.env["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    if (!sending) o.env["ZORVA_TURN_URL"] = bad;
    o.env["ZORVA_CONFIG_ROOT"] = (dir / (std::string("turn-cfg-") + c.name)).string();
    o.env["HOME"] = dir.path().string();
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    if (sending) {
      set_transfer_mode(app, Page::Send);
      app.code = code;
      spawn_add_files(app, {(dir / "zg-turn.bin").string()});
      frame();
      ASSERT_TRUE(press(translate("lan.send")));
      argv.insert(argv.end(), {"recv", "--out", (dir / "turn-out").string()});
    } else {
      argv.insert(argv.end(), {"send", (dir / "zg-turn.bin").string()});
    }
    argv.insert(argv.end(), {"--force-turn", "--yes", "--no-usage-stats", "--signal", hub.url(), "--code",
                             sending ? app.code : code, "--wait", "60"});
    if (c.https) argv.insert(argv.end(), {"--transport", "https"});
    auto peer = Process::spawn(argv, o);
    if (!sending) {
      set_transfer_mode(app, Page::Receive);
      app.code = code;
      app.prefs.out_dir = (dir / "turn-in").string();
      frame();
      ASSERT_TRUE(press(translate("lan.receive")));
    }
    const std::string said = c.https  ? translate("status.turn_https")
                             : sending ? translate("status.turn_none")
                                       : fill(translate("status.turn_refused"), "{urls}", bad);
    ASSERT_NE(said.find("TURN"), std::string::npos);
    ASSERT_TRUE(frames_until([&] { return !transfer_running(app.progress); })) << state().status;
    EXPECT_EQ(state().phase, Phase::Failed);
    EXPECT_EQ(state().status, said);
    EXPECT_TRUE(shows(said)) << testing::joined(texts);
    EXPECT_TRUE(state().sas.empty());
    const auto ended = peer.wait(60s);
    peer.drain(2s);
    ASSERT_EQ(ended, std::optional<int>(1)) << peer.output();
    EXPECT_NE(peer.output().find(c.https ? "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport"
                                         : "no TURN server is usable for the forced TURN relay: "),
              std::string::npos)
        << peer.output();
    EXPECT_EQ(peer.output().find("connected via"), std::string::npos) << peer.output();
  }
  app.prefs.allow_fanout = false;
  app.prefs.transport = 0;
  EXPECT_FALSE(fs::exists(dir / "turn-out" / "zg-turn.bin"));
  EXPECT_FALSE(fs::exists(dir / "turn-in" / "zg-turn.bin"));
  set_language("en");
}

// The receiver's "⚡ Speedtest" runs the engine's test against the host: the
// window shows the run, then its average with the addresses this side
// learned, and OK closes it without touching the engine; a second run closed
// while it goes sets the engine's stop request. The host starts one as well.
TEST_F(SessionFrames, PeerSpeedTestsFromBothSides) {
  testing::HttpStub echo;
  echo.set("/ip", {200, "203.0.113.7\n"});
  EnvVar echo_env("ZORVA_IP_ECHO_URL", echo.url("/ip"));
  write_random_file(dir / "zg-st.bin", 1 << 20, 3);
  GuiApp sender;
  sender.prefs.signal = hub.url();
  sender.page = Page::Send;
  spawn_add_files(sender, {(dir / "zg-st.bin").string()});
  start_session(sender);
  ASSERT_TRUE(transfer_running(sender.progress));

  app.runtime = std::make_shared<Runtime>(2);
  set_transfer_mode(app, Page::Receive);
  app.code = sender.code;
  app.prefs.out_dir = (dir / "out").string();
  frame();
  ASSERT_TRUE(press("Receive"));
  ASSERT_TRUE(frames_until([&] {
    if (contains(texts, "Verify the security code")) press("Codes match \u2014 continue");
    return contains(texts, "Download all");
  })) << state().status;
  // The own address arrives from the echo service during the session.
  ASSERT_TRUE(frames_until([&] { return peer_test_view(app)->public_ip.has_value(); }));
  EXPECT_EQ(peer_test_view(app)->public_ip, std::optional<std::string>("203.0.113.7"));
  EXPECT_TRUE(peer_test_button(app).enabled);

  ASSERT_TRUE(press("\u26A1 Speedtest"));
  ASSERT_TRUE(app.speedtest_window);
  EXPECT_TRUE(contains(texts, "Host"));
  EXPECT_TRUE(contains(texts, "Ping (RTT)"));
  ASSERT_TRUE(frames_until([&] { return app.speedtest_window->state == PeerTestState::Finished; }))
      << "the run never finished";
  ASSERT_TRUE(shows("average"));
  EXPECT_GT(app.speedtest_window->result, 0);
  EXPECT_EQ(app.speedtest_window->result, static_cast<double>(peer_test_view(app)->result));
  EXPECT_TRUE(contains(texts, format_speed(app.speedtest_window->result)));
  EXPECT_TRUE(contains(texts, "203.0.113.7")) << testing::joined(texts);
  ASSERT_TRUE(press("OK"));
  EXPECT_FALSE(app.speedtest_window);
  EXPECT_FALSE(contains(frame(), "Ping (RTT)"));
  EXPECT_TRUE(transfer_running(app.progress)) << "the session goes on";

  EXPECT_FALSE(peer_test_view(app)->stop_requested) << "closing a finished run leaves the engine alone";

  // A second run, closed by Escape in the first frame that sees the engine
  // measure: the engine is asked to stop and the window goes at once.
  ASSERT_TRUE(frames_until([&] { return peer_test_button(app).enabled; }));
  ASSERT_TRUE(press("\u26A1 Speedtest"));
  ASSERT_TRUE(app.speedtest_window);
  bool caught = false;
  ASSERT_TRUE(frames_until([&] {
    if (peer_test_view(app)->active && app.speedtest_window->state == PeerTestState::Running) {
      frame({256});
      caught = true;
    }
    return caught || app.speedtest_window->state == PeerTestState::Finished;
  }));
  if (caught) {
    EXPECT_FALSE(app.speedtest_window);
    EXPECT_TRUE(peer_test_view(app)->stop_requested);
    ASSERT_TRUE(frames_until([&] { return !peer_test_view(app)->active; }));
  }

  // The host starts one too: the receiver's opening selection told it that
  // it takes invitations, and the stopped run left nothing behind on the
  // host's side. Its window is driven by the window's own step here, as the
  // host's frames would.
  ASSERT_TRUE(frames_until([&] { return peer_test_button(sender).enabled; }))
      << "a stopped run still holds the host's side";
  ASSERT_TRUE(frames_until([&] { return peer_test_button(app).enabled; }));
  ASSERT_TRUE(press("Download all"));
  ASSERT_TRUE(frames_until([&] { return state().files.at(0).state == RowState::Saved; })) << state().status;
  ASSERT_TRUE(frames_until([&] { return peer_test_button(sender).enabled; }));
  start_peer_speedtest(sender);
  ASSERT_TRUE(sender.speedtest_window);
  ASSERT_TRUE(frames_until([&] {
    return peer_test_shown(sender, std::chrono::milliseconds(6000)).finished;
  })) << "the host's run never finished";
  EXPECT_GT(sender.speedtest_window->result, 0);
  close_peer_speedtest(sender);
  EXPECT_FALSE(sender.speedtest_window);
  disconnect_session(app);
  disconnect_session(sender);
}

}  // namespace
}  // namespace zorva::gui
