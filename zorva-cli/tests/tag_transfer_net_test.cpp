// Files offered by @tag between two (or three) signed-in users of a
// zorva_signal whose tag directory lives in PostgreSQL: `tag send` waits,
// `tag offers accept` or the headless `tag listen` receives through the
// offer's room over loopback, decline and cancel end the other side's wait,
// and a changed identity key stops everything before a byte moves.
#include "cloud_signal.hpp"
#include "tag_signal.hpp"

#include <csignal>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <thread>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(zorva::test::read_file(p)); }

// A user of the test: a signed-in configuration root with a plain pins file
// of its own and the transfer settings of a loopback run.
class User {
 public:
  User(const OidcProvider& idp, const TagSignal& server, std::string sub)
      : root_(idp), server_(server), sub_(std::move(sub)) {
    root_.set_env("ZORVA_TAG_PINS_PATH", pins().string());
    root_.set_env("ZORVA_ADVERTISE_IP", "127.0.0.1");
    root_.set_env("ZORVA_STUN_URL", "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port()));
  }
  void sign_in_and_claim(const std::string& tag) {
    ASSERT_NO_FATAL_FAILURE(sign_in(root_, server_, sub_));
    ProgramRun claimed = root_.run({"tag", "claim", tag});
    ASSERT_EQ(claimed.status, 0) << claimed.err;
  }
  // `zorva [--json] tag --signal <hub> <args> [--transport https]` (or the
  // transport set with use_transport).
  std::vector<std::string> args(std::vector<std::string> tag_args, bool transfer = false, bool json = false) const {
    std::vector<std::string> a;
    if (json) a.push_back("--json");
    a.insert(a.end(), {"tag", "--signal", server_.signal_url()});
    a.insert(a.end(), tag_args.begin(), tag_args.end());
    if (transfer) a.insert(a.end(), {"--transport", transport_});
    return a;
  }
  void use_transport(std::string transport) { transport_ = std::move(transport); }
  ProgramRun run(std::vector<std::string> tag_args, bool transfer = false, std::optional<std::string> input = {},
                 bool json = false) const {
    return run_program(args(std::move(tag_args), transfer, json), root_.env(), input);
  }
  // `zorva tag --signal <signal> <args>`, ended once standard error holds
  // `until`.
  ProgramRun run_at(const std::string& signal, std::vector<std::string> tag_args, const std::string& until) const {
    std::vector<std::string> a{"tag", "--signal", signal};
    a.insert(a.end(), tag_args.begin(), tag_args.end());
    return run_program(a, root_.env(), std::nullopt, until);
  }
  Process start(std::vector<std::string> tag_args, std::optional<std::string> input = {}) const {
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    for (auto& a : args(std::move(tag_args), true)) argv.push_back(std::move(a));
    Process::Options o;
    o.env = root_.env();
    o.stdin_data = std::move(input);
    return Process::spawn(argv, o);
  }
  // As start, with standard input read from a named pipe made at `fifo`,
  // which `answer` is left open on for writing (-1 when the program never
  // opened it): a user who answers later.
  Process start_answering(std::vector<std::string> tag_args, const fs::path& fifo, int& answer) const {
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    for (auto& a : args(std::move(tag_args), true)) argv.push_back(std::move(a));
    Process::Options o;
    o.env = root_.env();
    return zorva::test::spawn_answering(argv, o, fifo, answer);
  }
  // The ids of the incoming offers, in the server's order.
  std::vector<std::string> incoming_ids() const {
    ProgramRun r = run({"offers"}, false, std::nullopt, true);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids;
    for (const auto& v : json_lines(r.out))
      if (v["dir"] == "in") ids.push_back(v["id"]);
    return ids;
  }
  void set_env(const std::string& name, const std::string& value) { root_.set_env(name, value); }
  fs::path pins() const { return pins_dir_.path() / "pins.json"; }
  fs::path downloads() const { return root_.path() / "Downloads"; }

 private:
  TempDir pins_dir_;
  std::string transport_ = "https";
  SignedInRoot root_;
  const TagSignal& server_;
  std::string sub_;
};

// The users' transfers on QUIC, with `coturn` started for their STUN
// requests; false when coturn is not installed.
bool on_quic(std::optional<zorva::test::Coturn>& coturn, std::initializer_list<User*> users) {
  if (!zorva::test::have_program("turnserver")) return false;
  coturn.emplace();
  for (User* u : users) {
    u->use_transport("quic");
    u->set_env("ZORVA_STUN_URL", coturn->stun_url());
  }
  return true;
}

// Waits until `p` has printed `needle`; the output so far on failure.
#define ASSERT_LINE(p, needle, secs) \
  ASSERT_TRUE((p).wait_for_line(needle, std::chrono::seconds(secs))) << (p).output()

// Whether `p` says `needle` within `within`, before or after the lines
// awaited so far: the lines of offers tried beside each other come in
// either order.
bool says(Process& p, const std::string& needle, std::chrono::seconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (p.output().find(needle) == kNpos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!p.read_line(200ms)) std::this_thread::sleep_for(50ms);
  }
  return true;
}
#define ASSERT_SAYS(p, needle, secs) ASSERT_TRUE(says(p, needle, std::chrono::seconds(secs))) << (p).output()

class TagTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ann_.sign_in_and_claim("ann_1"));
    ASSERT_NO_FATAL_FAILURE(bob_.sign_in_and_claim("bob_1"));
    zorva::test::write_file(file_, random_bytes(300 * 1024, 7));
  }
  // The first offer bob has, after ann's `tag send` announced it.
  std::string offer_to_bob(Process& send) {
    EXPECT_TRUE(send.wait_for_line("offered 1 file(s) (300.0 KB) to @bob_1", 120s)) << send.output();
    auto ids = bob_.incoming_ids();
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids.front();
  }

  OidcProvider idp_{provider_options()};
  TagSignal server_{idp_};
  User ann_{idp_, server_, "u-ann"};
  User bob_{idp_, server_, "u-bob"};
  // A second small file to offer.
  fs::path second_file() {
    const fs::path f = src_.path() / "note.txt";
    if (!fs::exists(f)) zorva::test::write_file(f, "a note");
    return f;
  }

  TempDir src_;
  const fs::path file_ = src_.path() / "report.bin";
};

TEST_F(TagTransfers, SendWaitsAcceptReceivesDeclineEndsTheWait) {
  // Both answer the first code check with yes: each pins the other's key.
  Process send = ann_.start({"send", "@Bob_1", file_.string()}, "y\n");
  const std::string id = offer_to_bob(send);
  ASSERT_FALSE(id.empty());
  ProgramRun listed = bob_.run({"offers"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("in   " + id + "  ← @ann_1  (STRANGER)  300.0 KB in 1 file(s): report.bin\n"
                                     "     expires "))
      << listed.out;

  // Without --out, into the Downloads folder (made on the way).
  ASSERT_FALSE(fs::exists(bob_.downloads()));
  ProgramRun accepted = bob_.run({"offers", "accept", id}, true, "y\n");
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("received 1 file(s) from @ann_1 (300.0 KB) → " + bob_.downloads().string() + "\n  "),
            kNpos)
      << accepted.out << accepted.err;
  EXPECT_NE(accepted.err.find("  │  Peer: @ann_1\n"), kNpos) << accepted.err;
  ASSERT_EQ(send.wait(120s), std::optional<int>(0)) << send.output();
  send.drain();
  EXPECT_NE(send.output().find("@bob_1 accepted — connecting…\n"), kNpos) << send.output();
  EXPECT_NE(send.output().find("sent to @bob_1 (300.0 KB)\n"), kNpos) << send.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(bob_.downloads() / "report.bin"), zorva::test::read_file(file_)),
      "");
  // Both close the offer; the second close is no news.
  EXPECT_EQ(accepted.err.find("could not close the offer"), kNpos) << accepted.err;
  EXPECT_EQ(send.output().find("could not close the offer"), kNpos) << send.output();
  // Completed on both sides: neither lists it any more; both pinned.
  EXPECT_RUN(bob_.run({"offers"}), "(no pending offers)\n");
  EXPECT_RUN(ann_.run({"offers"}), "(no pending offers)\n");
  EXPECT_EQ(read_json(ann_.pins())["pins"]["bob_1"]["verified"], true);
  EXPECT_EQ(read_json(bob_.pins())["pins"]["ann_1"]["verified"], true);
  // Accepting made nobody a contact.
  EXPECT_RUN(bob_.run({"contacts"}), "(no contacts — ask for one with `zorva tag contacts add @name`)\n");

  // A decline ends the sender's wait; nothing was withdrawn twice.
  Process declined = ann_.start({"send", "bob_1", file_.string()});
  const std::string id2 = offer_to_bob(declined);
  ASSERT_FALSE(id2.empty());
  EXPECT_RUN(bob_.run({"offers", "decline", id2}), "declined " + id2 + "\n");
  ASSERT_EQ(declined.wait(60s), std::optional<int>(1)) << declined.output();
  declined.drain();
  EXPECT_NE(declined.output().find("zorva: error: @bob_1 declined the offer\n"), kNpos) << declined.output();
  EXPECT_RUN(ann_.run({"offers"}), "(no pending offers)\n");
  ProgramRun gone = bob_.run({"offers", "accept", id2}, true);
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("zorva: error: no such pending offer (see `zorva tag offers`)\n"), kNpos) << gone.err;
}

// The sender listens before it offers: an acceptance that comes the moment
// the offer exists (a listener taking a contact's offers does that) finds
// the sender online.
TEST_F(TagTransfers, AnOfferAcceptedAtOnceFindsTheSenderOnline) {
  auto signer = idp_.signer();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const nlohmann::json claims = {{"iss", idp_.issuer()}, {"aud", idp_.audience()}, {"sub", "u-bob"}, {"exp", now + 600}};
  const std::string bob_bearer =
      "authorization: Bearer " +
      signer.sign(nlohmann::json({{"alg", "RS256"}, {"kid", signer.kid()}}).dump(), claims.dump());
  Process send = ann_.start({"send", "bob_1", file_.string()});
  std::string id;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (id.empty() && std::chrono::steady_clock::now() < until) {
    const Fetched listed = fetch(server_.tag_url() + "/offers", {bob_bearer});
    if (listed.status != 200) continue;
    const auto lists = nlohmann::json::parse(listed.body);
    for (const auto& o : lists["incoming"]) id = o["id"];
  }
  ASSERT_FALSE(id.empty()) << send.output();
  const Fetched accepted = fetch(server_.tag_url() + "/offers/" + id + "/accept",
                                 {bob_bearer, "content-type: application/json"}, "POST", std::string("{}"));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(nlohmann::json::parse(accepted.body)["senderOnline"], true) << accepted.body;
  ASSERT_LINE(send, "@bob_1 accepted — connecting…", 60);
  send.kill();
}

// Access tokens of two seconds: an offer accepted after the token that
// `tag send` started with has run out (the hub's minute of grace included)
// still moves its files, since the transfer dials with a fresh token.
TEST(TagTransferSignIn, AnAcceptanceAfterTheSendersTokenExpiredStillTransfers) {
  OidcProvider::Options o = provider_options();
  o.token_ttl_secs = 2;
  OidcProvider idp(o);
  TagSignal server(idp);
  User ann(idp, server, "u-ann"), bob(idp, server, "u-bob");
  ASSERT_NO_FATAL_FAILURE(ann.sign_in_and_claim("ann_1"));
  ASSERT_NO_FATAL_FAILURE(bob.sign_in_and_claim("bob_1"));
  TempDir src, out;
  const fs::path file = src.path() / "report.bin";
  zorva::test::write_file(file, random_bytes(40 * 1024, 11));

  Process send = ann.start({"send", "bob_1", file.string()}, "y\n");
  ASSERT_LINE(send, "waiting for them to accept", 120);
  const auto ids = bob.incoming_ids();
  ASSERT_EQ(ids.size(), 1u);
  // The hub takes a token until 60 seconds past its expiry.
  std::this_thread::sleep_for(65s);
  Process accept = bob.start({"offers", "accept", ids[0], "--out", out.path().string()}, "y\n");
  const auto sent = send.wait(120s);
  send.drain();
  ASSERT_EQ(sent, std::optional<int>(0)) << send.output();
  EXPECT_NE(send.output().find("sent to @bob_1 (40.0 KB)\n"), kNpos) << send.output();
  ASSERT_EQ(accept.wait(120s), std::optional<int>(0)) << accept.output();
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out.path() / "report.bin"), zorva::test::read_file(file)),
            "");
}

// The sender is gone after its offer: the receiver holds the room a second
// per attempt and dials again for longer than its token lives, each time as
// the signed-in account, until the attempts run out.
TEST(TagTransferSignIn, AReceiverWaitingPastItsTokenKeepsDiallingSignedIn) {
  OidcProvider::Options o = provider_options();
  o.token_ttl_secs = 2;
  OidcProvider idp(o);
  TagSignal server(idp);
  User ann(idp, server, "u-ann"), bob(idp, server, "u-bob");
  ASSERT_NO_FATAL_FAILURE(ann.sign_in_and_claim("ann_1"));
  ASSERT_NO_FATAL_FAILURE(bob.sign_in_and_claim("bob_1"));
  TempDir src, out;
  const fs::path file = src.path() / "report.bin";
  zorva::test::write_file(file, "report");
  {
    Process send = ann.start({"send", "bob_1", file.string()});
    ASSERT_LINE(send, "waiting for them to accept", 120);
  }
  const auto ids = bob.incoming_ids();
  ASSERT_EQ(ids.size(), 1u);
  Process accept = bob.start({"offers", "accept", ids[0], "--out", out.path().string(), "--wait", "1"});
  const auto status = accept.wait(400s);
  accept.drain();
  EXPECT_EQ(status, std::optional<int>(1)) << accept.output();
  EXPECT_NE(accept.output().find("@ann_1 is offline"), kNpos) << accept.output();
  EXPECT_NE(accept.output().find("reconnecting (attempt 12)"), kNpos) << accept.output();
  EXPECT_EQ(accept.output().find("401"), kNpos) << accept.output();
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(TagTransfers, ListenerTakesVerifiedContactsAndListsStrangersAnAlarmStopsAll) {
  User cy(idp_, server_, "u-cy");
  ASSERT_NO_FATAL_FAILURE(cy.sign_in_and_claim("cy_1"));
  EXPECT_RUN(ann_.run({"contacts", "add", "bob_1"}), "asked @bob_1 to become a contact\n");
  EXPECT_RUN(bob_.run({"contacts", "accept", "ann_1"}), "@ann_1 is now a trusted contact\n");

  TempDir inbox;
  const fs::path into = inbox.path() / "new" / "dir";
  {
    // The listener's one answer "y" serves the first transfer with ann;
    // the second is verified by the pin alone.
    Process listen = bob_.start({"listen", "--out", into.string(), "--auto-accept-contacts"}, "y\n");
    ASSERT_LINE(listen, "inbox connected", 120);
    Process first = ann_.start({"send", "bob_1", file_.string()}, "y\n");
    ASSERT_LINE(listen, "You have never verified @ann_1 before", 120);
    ASSERT_LINE(listen, "received 1 file(s) from @ann_1", 120);
    ASSERT_EQ(first.wait(120s), std::optional<int>(0)) << first.output();
    first.drain();
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(into / "report.bin"), zorva::test::read_file(file_)),
              "");
    // The sender listened before it offered: accepted at once, it was online.
    EXPECT_EQ(listen.output().find("is offline"), kNpos) << listen.output();

    const fs::path second = src_.path() / "second.bin";
    zorva::test::write_file(second, random_bytes(40 * 1024, 9));
    Process unattended = ann_.start({"send", "bob_1", second.string()});
    ASSERT_LINE(listen, "[sas] verified @ann_1 by its pinned identity key — no code to compare.", 120);
    ASSERT_LINE(listen, "received 1 file(s) from @ann_1", 120);
    ASSERT_EQ(unattended.wait(120s), std::optional<int>(0)) << unattended.output();
    unattended.drain();
    EXPECT_NE(unattended.output().find("[sas] verified @bob_1 by its pinned identity key"), kNpos)
        << unattended.output();
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(into / "second.bin"), zorva::test::read_file(second)),
              "");

    // A stranger's offer is shown, never taken; its withdrawal is reported.
    Process stranger = cy.start({"send", "bob_1", file_.string()});
    ASSERT_LINE(listen, "(STRANGER)  300.0 KB in 1 file(s): report.bin", 120);
    ASSERT_LINE(listen, "not accepted automatically (not a trusted contact) — `zorva tag offers accept ", 30);
    const auto ids = bob_.incoming_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_RUN(cy.run({"offers", "cancel", ids[0]}), "canceled " + ids[0] + "\n");
    ASSERT_LINE(listen, "@cy_1 canceled offer " + ids[0], 60);
    stranger.kill();
    listen.kill();
    EXPECT_EQ(listen.output().find("zorva: error"), kNpos) << listen.output();
  }

  // Ann's key as bob pinned it no longer matches: acceptance raises the
  // alarm, receives nothing and leaves the offer pending.
  nlohmann::json pins = read_json(bob_.pins());
  pins["pins"]["ann_1"]["pubkey"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  zorva::test::write_file(bob_.pins(), pins.dump());
  const fs::path third = src_.path() / "third.bin";
  zorva::test::write_file(third, "third");
  Process send = ann_.start({"send", "bob_1", third.string()});
  ASSERT_LINE(send, "waiting for them to accept", 120);
  const auto ids = bob_.incoming_ids();
  ASSERT_EQ(ids.size(), 1u);
  TempDir out;
  ProgramRun alarm = bob_.run({"offers", "accept", ids[0], "--out", out.path().string()}, true);
  EXPECT_EQ(alarm.status, 1);
  EXPECT_EQ(alarm.out, "");
  EXPECT_NE(alarm.err.find("zorva: error: \n  ┌─ zorvatag identity alarm ────────────────────────────\n"
                           "  │  @ann_1's identity key CHANGED since you verified it.\n"),
            kNpos)
      << alarm.err;
  EXPECT_NE(alarm.err.find("  │      zorva tag pins forget @ann_1\n"), kNpos) << alarm.err;
  EXPECT_TRUE(fs::is_empty(out.path()));
  EXPECT_EQ(bob_.incoming_ids(), ids);
  send.kill();

  // On the sending side the same check runs before any offer is made.
  pins = read_json(ann_.pins());
  pins["pins"]["bob_1"]["pubkey"] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
  zorva::test::write_file(ann_.pins(), pins.dump());
  ProgramRun refused = ann_.run({"send", "bob_1", third.string()}, true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("  │  @bob_1's identity key CHANGED since you verified it.\n"), kNpos) << refused.err;
  EXPECT_EQ(refused.err.find("offered"), kNpos) << refused.err;
  EXPECT_EQ(bob_.incoming_ids(), ids);
}

// A signalling address that no dial can reach as written (port 0, no port
// after the colon) is refused before any request, as the tag API is
// reached through its own address: `tag send` makes no offer, `tag offers
// accept` accepts nothing, and `tag listen` ends at once instead of saying
// so again and again.
TEST_F(TagTransfers, ASignallingAddressWithNoUsablePortIsRefusedBeforeAnyRequest) {
  Process pending = ann_.start({"send", "bob_1", file_.string()});
  const std::string id = offer_to_bob(pending);
  ASSERT_FALSE(id.empty());
  pending.kill();
  TempDir inbox;
  const std::pair<std::string, std::string> addresses[] = {
      {"ws://127.0.0.1:0/ws", "port 0 is not a number from 1 to 65535"},
      {"ws://127.0.0.1:/ws", "the port is not a number from 1 to 65535"},
  };
  for (const auto& [address, why] : addresses) {
    const std::string refusal =
        "zorva: error: the signalling server address " + address + " cannot be used: " + why + "\n";
    const std::vector<std::vector<std::string>> commands = {
        {"send", "bob_1", second_file().string()},
        {"offers", "accept", id, "--out", inbox.path().string()},
        {"listen", "--out", inbox.path().string(), "--auto-accept-contacts"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(address + " " + command[0]);
      User& who = command[0] == "send" ? ann_ : bob_;
      // (A run that went on would be ended when it says it waits or dials.)
      const ProgramRun r = who.run_at(address, command, command[0] == "send" ? "waiting for them" : "bad url");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(refusal), kNpos) << r.err;
      EXPECT_EQ(r.err.find("bad url"), kNpos) << r.err;
      EXPECT_EQ(r.err.find("inbox"), kNpos) << r.err;
    }
  }
  // Nothing was offered, nothing accepted.
  EXPECT_EQ(bob_.incoming_ids(), std::vector<std::string>{id});
  EXPECT_TRUE(fs::is_empty(inbox.path()));
}

// ---------------------------------------------------------------- listener
// and offers whose sender has gone

class TagListenerWaits : public TagTransfers {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TagTransfers::SetUp());
    EXPECT_RUN(ann_.run({"contacts", "add", "bob_1"}), "asked @bob_1 to become a contact\n");
    EXPECT_RUN(bob_.run({"contacts", "accept", "ann_1"}), "@ann_1 is now a trusted contact\n");
    zorva::test::write_file(second_, random_bytes(40 * 1024, 5));
  }
  // An offer of report.bin to bob whose sender stopped waiting (Ctrl-C).
  std::string abandoned_offer() {
    Process send = ann_.start({"send", "bob_1", file_.string()});
    EXPECT_TRUE(send.wait_for_line("waiting for them to accept", 120s)) << send.output();
    send.signal(SIGINT);
    EXPECT_TRUE(send.wait(60s).has_value()) << send.output();
    auto ids = bob_.incoming_ids();
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids.front();
  }
  // The id of the offer that `send` announced.
  static std::string announced_offer(Process& send) {
    const auto line = send.wait_for_line("(offer ", 120s);
    if (!line) return {};
    const auto at = line->find("(offer ") + 7;
    return line->substr(at, line->find(';', at) - at);
  }
  // bob's listener, waiting `wait` seconds for a sender (as long at every
  // later try) and `retry` between tries, answering the code checks with
  // `answers`.
  Process listener(const fs::path& into, int wait, int retry, const std::string& answers) {
    bob_.set_env("ZORVA_TAG_SENDER_WAIT_SECS", std::to_string(wait));
    bob_.set_env("ZORVA_TAG_RETRY_WAIT_SECS", std::to_string(wait));
    bob_.set_env("ZORVA_TAG_RETRY_SECS", std::to_string(retry));
    return bob_.start({"listen", "--out", into.string(), "--auto-accept-contacts"}, answers);
  }

  const fs::path second_ = src_.path() / "second.bin";
};

// A contact's offer the listener takes into a folder where the user's own
// report.bin.zorva stands: the file arrives as report (1).bin, said on a
// line of its own, and the user's file stays byte for byte.
TEST_F(TagListenerWaits, AFileSavedBesideTheUsersOwnSaysWhereItWent) {
  TempDir inbox;
  const std::string users = "the user's own report.bin.zorva\n";
  zorva::test::write_file(inbox.path() / "report.bin.zorva", users);
  Process listen = listener(inbox.path(), 60, 600, "y\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process send = ann_.start({"send", "bob_1", file_.string()}, "y\n");
  ASSERT_LINE(listen, "[receiver] report.bin saved as report (1).bin: report.bin.zorva is not this receiver's", 120);
  ASSERT_LINE(listen, "received 1 file(s) from @ann_1", 120);
  ASSERT_EQ(send.wait(120s), std::optional<int>(0)) << send.output();
  listen.kill();
  EXPECT_EQ(zorva::test::read_file(inbox.path() / "report.bin.zorva"), users);
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "report (1).bin"), zorva::test::read_file(file_)),
            "");
  EXPECT_FALSE(fs::exists(inbox.path() / "report.bin"));
}

// The sender of the first offer is gone: the wait for it ends after the
// setting's seconds, the sender's next offer (made during that wait) is
// served beside it, and the sender withdraws the first one, accepted but
// never served.
TEST_F(TagListenerWaits, AnAbandonedOfferEndsItsWaitTheNextIsServedAndTheSenderWithdrawsIt) {
  const std::string id = abandoned_offer();
  ASSERT_FALSE(id.empty());
  TempDir inbox;
  Process listen = listener(inbox.path(), 5, 600, "y\n");
  ASSERT_LINE(listen,
              "@ann_1 is offline — the transfer of report.bin (offer " + id + ") starts when they come back", 120);
  ASSERT_LINE(listen, "waiting up to 5 s for @ann_1 to send report.bin (offer " + id + ")", 30);
  Process next = ann_.start({"send", "bob_1", second_.string()}, "y\n");
  ASSERT_SAYS(listen,
              "@ann_1 did not come within 5 s to send report.bin (offer " + id +
                  ") — going on; the offer is tried again when they are back",
              60);
  ASSERT_SAYS(listen, "received 1 file(s) from @ann_1 (40.0 KB)", 120);
  ASSERT_EQ(next.wait(120s), std::optional<int>(0)) << next.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "second.bin"), zorva::test::read_file(second_)),
      "");
  EXPECT_RUN(ann_.run({"offers"}), "out  " + id + "  → @bob_1  300.0 KB  [accepted]\n");

  // Only the sender may withdraw it; the listener hears of it.
  ProgramRun not_bobs = bob_.run({"offers", "cancel", id});
  EXPECT_EQ(not_bobs.status, 1);
  EXPECT_NE(not_bobs.err.find("zorva: error: offer not available\n"), kNpos) << not_bobs.err;
  EXPECT_RUN(ann_.run({"offers", "cancel", id}), "canceled " + id + "\n");
  ASSERT_LINE(listen, "@ann_1 canceled offer " + id, 60);
  EXPECT_RUN(ann_.run({"offers"}), "(no pending offers)\n");
  EXPECT_FALSE(fs::exists(inbox.path() / "report.bin"));
  listen.kill();
  EXPECT_EQ(listen.output().find("zorva: error"), kNpos) << listen.output();
}

// The sender of the first offer is away (its program stopped) when the
// listener accepts: the listener serves another contact's offer meanwhile,
// and the first offer once its sender is back.
TEST_F(TagListenerWaits, AnOfferWaitingAsideIsServedWhenItsSenderComesBack) {
  User cy(idp_, server_, "u-cy");
  ASSERT_NO_FATAL_FAILURE(cy.sign_in_and_claim("cy_1"));
  EXPECT_RUN(cy.run({"contacts", "add", "bob_1"}), "asked @bob_1 to become a contact\n");
  EXPECT_RUN(bob_.run({"contacts", "accept", "cy_1"}), "@cy_1 is now a trusted contact\n");

  Process away = ann_.start({"send", "bob_1", file_.string()}, "y\n");
  ASSERT_LINE(away, "waiting for them to accept", 120);
  away.signal(SIGSTOP);
  TempDir inbox;
  Process listen = listener(inbox.path(), 3, 2, "y\ny\n");
  ASSERT_LINE(listen, "@ann_1 did not come within 3 s to send report.bin (offer ", 120);
  Process other = cy.start({"send", "bob_1", second_.string()}, "y\n");
  ASSERT_LINE(listen, "received 1 file(s) from @cy_1 (40.0 KB)", 120);
  ASSERT_EQ(other.wait(120s), std::optional<int>(0)) << other.output();

  away.signal(SIGCONT);
  ASSERT_LINE(listen, "received 1 file(s) from @ann_1 (300.0 KB)", 120);
  ASSERT_EQ(away.wait(120s), std::optional<int>(0)) << away.output();
  away.drain();
  EXPECT_NE(away.output().find("sent to @bob_1 (300.0 KB)\n"), kNpos) << away.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "report.bin"), zorva::test::read_file(file_)),
      "");
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "second.bin"), zorva::test::read_file(second_)),
      "");
  EXPECT_RUN(ann_.run({"offers"}), "(no pending offers)\n");
  listen.kill();
  EXPECT_EQ(listen.output().find("zorva: error"), kNpos) << listen.output();
}

// The sender is killed mid-file: the listener waits for it to come back no
// longer than its sender wait, says so, sets the offer aside and serves the
// next contact's offer, made meanwhile; the sender withdraws the first.
TEST_F(TagListenerWaits, ASenderKilledMidTransferHoldsTheListenerNoLongerThanItsWait) {
  User cy(idp_, server_, "u-cy");
  ASSERT_NO_FATAL_FAILURE(cy.sign_in_and_claim("cy_1"));
  EXPECT_RUN(cy.run({"contacts", "add", "bob_1"}), "asked @bob_1 to become a contact\n");
  EXPECT_RUN(bob_.run({"contacts", "accept", "cy_1"}), "@cy_1 is now a trusted contact\n");
  const fs::path big = src_.path() / "big.bin";
  zorva::test::write_file(big, random_bytes(6u << 20, 3));
  TempDir inbox;
  Process listen = listener(inbox.path(), 5, 600, "y\ny\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process send = ann_.start({"send", "bob_1", big.string(), "--bandwidth", "8"}, "y\n");
  const std::string id = announced_offer(send);
  ASSERT_FALSE(id.empty()) << send.output();
  ASSERT_TRUE(wait_for_file(listen, inbox.path() / "big.bin.zorva", 120s)) << listen.output();
  std::this_thread::sleep_for(1s);
  send.kill();

  ASSERT_LINE(listen, "waiting up to 5 s for @ann_1 to come back and send big.bin (offer " + id + ")", 60);
  const auto lost = std::chrono::steady_clock::now();
  Process other = cy.start({"send", "bob_1", second_.string()}, "y\n");
  ASSERT_SAYS(listen,
              "@ann_1 did not come back within 5 s to send big.bin (offer " + id +
                  ") — going on; the offer is tried again when they are back",
              60);
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 25s);
  ASSERT_SAYS(listen, "received 1 file(s) from @cy_1 (40.0 KB)", 120);
  ASSERT_EQ(other.wait(120s), std::optional<int>(0)) << other.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "second.bin"), zorva::test::read_file(second_)),
      "");
  EXPECT_FALSE(fs::exists(inbox.path() / "big.bin"));

  EXPECT_RUN(ann_.run({"offers", "cancel", id}), "canceled " + id + "\n");
  ASSERT_LINE(listen, "@ann_1 canceled offer " + id, 60);
  listen.kill();
  EXPECT_EQ(listen.output().find("zorva: error"), kNpos) << listen.output();
  EXPECT_EQ(listen.output().find("same code"), kNpos) << listen.output();
}

// The listener is stopped while it waits for the sender of an offer it
// accepted, and started again (with a setting it does not take): it takes
// the offer up, and the sender, still running, delivers it.
TEST_F(TagListenerWaits, AListenerStartedAgainTakesUpTheOfferItHadAccepted) {
  Process send = ann_.start({"send", "bob_1", file_.string()}, "y\n");
  const std::string id = announced_offer(send);
  ASSERT_FALSE(id.empty()) << send.output();
  send.signal(SIGSTOP);
  TempDir inbox;
  {
    Process listen = listener(inbox.path(), 120, 600, "y\n");
    ASSERT_LINE(listen, "in   " + id + "  ← @ann_1  300.0 KB in 1 file(s): report.bin", 120);
    ASSERT_LINE(listen, "connecting…", 60);
    listen.kill();
  }
  EXPECT_RUN(ann_.run({"offers"}), "out  " + id + "  → @bob_1  300.0 KB  [accepted]\n");
  send.signal(SIGCONT);
  ASSERT_LINE(send, "@bob_1 accepted — connecting…", 60);

  bob_.set_env("ZORVA_TAG_SENDER_WAIT_SECS", "86401");
  Process again = bob_.start({"listen", "--out", inbox.path().string(), "--auto-accept-contacts"}, "y\n");
  ASSERT_LINE(again,
              "warning: ZORVA_TAG_SENDER_WAIT_SECS=\"86401\" is not taken (it must be a whole number of seconds from 1 "
              "to 86400) — waiting up to 60 s for a sender",
              120);
  ASSERT_LINE(again, "in   " + id + "  ← @ann_1  300.0 KB in 1 file(s): report.bin", 60);
  ASSERT_LINE(again, "     accepted in an earlier run and not completed — taking it up", 10);
  ASSERT_LINE(again, "received 1 file(s) from @ann_1 (300.0 KB)", 120);
  ASSERT_EQ(send.wait(60s), std::optional<int>(0)) << send.output();
  send.drain();
  EXPECT_NE(send.output().find("sent to @bob_1 (300.0 KB)\n"), kNpos) << send.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "report.bin"), zorva::test::read_file(file_)),
      "");
  EXPECT_RUN(ann_.run({"offers"}), "(no pending offers)\n");
  again.kill();
  EXPECT_EQ(again.output().find("zorva: error"), kNpos) << again.output();

  // Done with: a third start takes nothing up.
  Process third = bob_.start({"listen", "--out", inbox.path().string(), "--auto-accept-contacts"});
  ASSERT_LINE(third, "inbox connected", 120);
  EXPECT_EQ(third.output().find("taking it up"), kNpos) << third.output();
}

// The listener is killed mid-file and started again: the sender, still
// running, refuses the new identity at once, in the words of an offer, and
// a new offer of the same file goes on from what had arrived.
TEST_F(TagListenerWaits, AListenerStartedAgainMidTransferEndsTheSendersWaitAtOnce) {
  const fs::path big = src_.path() / "big.bin";
  const std::size_t size = 10u << 20;
  zorva::test::write_file(big, random_bytes(size, 4));
  TempDir inbox;
  Process send = ann_.start({"send", "bob_1", big.string(), "--bandwidth", "8"}, "y\n");
  const std::string id = announced_offer(send);
  ASSERT_FALSE(id.empty()) << send.output();
  {
    Process listen = listener(inbox.path(), 60, 600, "y\n");
    // The journal of the file first holds a chunk 5 s into it.
    ASSERT_TRUE(wait_for_held_chunk(listen, inbox.path() / "big.bin.zorva-resume", 120s)) << listen.output();
    listen.kill();
  }
  ASSERT_LINE(send, "connection lost (attempt 1)", 30);

  Process again = listener(inbox.path(), 60, 600, "");
  ASSERT_LINE(again, "     accepted in an earlier run and not completed — taking it up", 120);
  const auto taken = std::chrono::steady_clock::now();
  ASSERT_EQ(send.wait(60s), std::optional<int>(1)) << send.output();
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 45s);
  send.drain();
  EXPECT_NE(send.output().find("— aborting for safety\n@bob_1 was started again, so it has a new identity; for safety "
                               "this run takes no other peer — offer the files again (`zorva tag send`): @bob_1 goes "
                               "on from what arrived\n"),
            kNpos)
      << send.output();
  EXPECT_EQ(send.output().find("same code"), kNpos) << send.output();
  // The file's last chunks were held by lanes waiting for the limit, never
  // written: the sender knows that bytes were missing.
  EXPECT_EQ(send.output().find("every byte had been sent"), kNpos) << send.output();
  ASSERT_LINE(again, "transfer from @ann_1 failed: ", 60);

  Process resend = ann_.start({"send", "bob_1", big.string()});
  // Only what had not arrived moves.
  const auto resumed = again.wait_for_line("[receiver] resuming big.bin: ", 120s);
  ASSERT_TRUE(resumed) << again.output();
  EXPECT_EQ(resumed->find(": 0/"), kNpos) << *resumed;
  ASSERT_LINE(again, "received 1 file(s) from @ann_1", 120);
  ASSERT_EQ(resend.wait(120s), std::optional<int>(0)) << resend.output();
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "big.bin"), zorva::test::read_file(big)),
            "");
  again.kill();
  EXPECT_EQ(again.output().find("zorva: error"), kNpos) << again.output();
  EXPECT_EQ(again.output().find("same code"), kNpos) << again.output();
}

// A tag transfer whose sender (`tag send`) or receiver (`tag listen`) is
// stopped mid-file (Ctrl-C, or told to end): its link closes saying so, and
// the other side hears it within seconds, in the words of an offer, over
// either transport. The listener goes on listening; the stopped program
// ends by its signal.
struct TagStop {
  const char* name;
  bool quic;
  bool listener_stops;  // else the sender
  int sig;
};

void PrintTo(const TagStop& c, std::ostream* os) { *os << c.name; }

class TagStops : public TagListenerWaits, public ::testing::WithParamInterface<TagStop> {};

TEST_P(TagStops, ThePeerHearsItAtOnce) {
  const TagStop& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  if (c.quic && !on_quic(coturn, {&ann_, &bob_})) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const fs::path big = src_.path() / "big.bin";
  zorva::test::write_file(big, random_bytes(12u << 20, 9));
  TempDir inbox;
  Process listen = listener(inbox.path(), 60, 600, "y\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process send = ann_.start({"send", "bob_1", big.string(), "--bandwidth", "2"}, "y\n");
  ASSERT_TRUE(wait_for_file(listen, inbox.path() / "big.bin.zorva", 120s)) << listen.output() << send.output();
  std::this_thread::sleep_for(1s);
  Process& stopped = c.listener_stops ? listen : send;
  Process& peer = c.listener_stops ? send : listen;
  stopped.signal(c.sig);
  const auto at = std::chrono::steady_clock::now();
  if (c.listener_stops) {
    const auto status = send.wait(60s);
    const auto took = std::chrono::steady_clock::now() - at;
    send.drain();
    EXPECT_EQ(status, std::optional<int>(1)) << send.output();
    EXPECT_NE(send.output().find("zorva: error: incomplete transfer: @bob_1 stopped receiving before every file "
                                 "arrived (their program was stopped) — offer the files again (`zorva tag send`): "
                                 "@bob_1 goes on from what arrived\n"),
              kNpos)
        << send.output();
    EXPECT_LT(took, 5s) << send.output();
  } else {
    ASSERT_LINE(listen,
                "transfer from @ann_1 failed: incomplete transfer: @ann_1 stopped sharing before every file arrived "
                "(their program was stopped) — what arrived is kept, and a new offer of the same files from @ann_1 "
                "goes on from it",
                60);
    EXPECT_LT(std::chrono::steady_clock::now() - at, 5s) << listen.output();
    // Still listening.
    EXPECT_FALSE(listen.wait(0ms).has_value()) << listen.output();
  }
  EXPECT_EQ(stopped.wait(10s), std::optional<int>(128 + c.sig)) << stopped.output();
  stopped.drain(1s);
  for (Process* p : {&stopped, &peer}) {
    EXPECT_EQ(p->output().find("reconnecting (attempt 2)"), kNpos) << p->output();
    EXPECT_EQ(p->output().find("same code"), kNpos) << p->output();
    EXPECT_EQ(p->output().find("ERROR: AddressSanitizer"), kNpos) << p->output();
  }
  EXPECT_FALSE(fs::exists(inbox.path() / "big.bin"));
  listen.kill();
}

INSTANTIATE_TEST_SUITE_P(Stops, TagStops,
                         ::testing::Values(TagStop{"https_sender_ctrl_c", false, false, SIGINT},
                                           TagStop{"quic_sender_terminated", true, false, SIGTERM},
                                           TagStop{"https_listener_terminated", false, true, SIGTERM},
                                           TagStop{"quic_listener_ctrl_c", true, true, SIGINT}),
                         [](const ::testing::TestParamInfo<TagStop>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a
// listener started again, and the offers it keeps

class KeptOffers : public TagListenerWaits {
 protected:
  // A file of 6 MiB of its own (two chunks: a partial file stands for it
  // while it arrives) that takes seconds at the sender's limit.
  fs::path big(const std::string& name, unsigned seed) {
    const fs::path f = src_.path() / name;
    zorva::test::write_file(f, random_bytes(6u << 20, seed));
    return f;
  }
  // `file` offered by ann to bob's running listener, her sender killed
  // mid-file: the listener waits `wait` seconds for her to come back and
  // sets the offer aside. The offer's id.
  std::string interrupted(Process& listen, const fs::path& into, const fs::path& file, int wait) {
    Process send = ann_.start({"send", "bob_1", file.string(), "--bandwidth", "8"}, "y\n");
    const std::string id = announced_offer(send);
    EXPECT_FALSE(id.empty()) << send.output();
    const std::string partial = file.filename().string() + ".zorva";
    EXPECT_TRUE(wait_for_file(listen, into / partial, 120s)) << listen.output();
    std::this_thread::sleep_for(1s);
    send.kill();
    const std::string name = file.filename().string();
    EXPECT_TRUE(listen.wait_for_line("@ann_1 did not come back within " + std::to_string(wait) + " s to send " +
                                         name + " (offer " + id + ") — going on",
                                     60s))
        << listen.output();
    return id;
  }
  // Whether bob's contact list shows `tag` online within `within`.
  bool online_for_bob(const std::string& tag, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    do {
      const ProgramRun r = bob_.run({"contacts"}, false, std::nullopt, true);
      for (const auto& v : json_lines(r.out))
        if (v.value("tag", "") == tag && v.value("online", false)) return true;
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // cy, a trusted contact of bob.
  void add_cy() {
    ASSERT_NO_FATAL_FAILURE(cy_.sign_in_and_claim("cy_1"));
    EXPECT_RUN(cy_.run({"contacts", "add", "bob_1"}), "asked @bob_1 to become a contact\n");
    EXPECT_RUN(bob_.run({"contacts", "accept", "cy_1"}), "@cy_1 is now a trusted contact\n");
  }

  User cy_{idp_, server_, "u-cy"};
};

// Two offers whose sender was killed mid-file wait aside, and the listener
// is killed in the middle of a third: started again, it takes all three up
// beside each other, the one that was moving first, so that its sender,
// still running, hears at once that the listener has a new identity; the
// others wait for a sender who is online (in that room), said so, while a
// live sender's new offer is served within seconds.
TEST_F(KeptOffers, AListenerStartedAgainServesANewOfferWhileItTakesUpTheOffersItKept) {
  ASSERT_NO_FATAL_FAILURE(add_cy());
  TempDir inbox;
  const fs::path a = big("a.bin", 21), b = big("b.bin", 22), c = big("c.bin", 23);
  std::string first, second, moving;
  std::optional<Process> running;
  {
    Process listen = listener(inbox.path(), 3, 600, "y\n");
    ASSERT_LINE(listen, "inbox connected", 120);
    first = interrupted(listen, inbox.path(), a, 3);
    second = interrupted(listen, inbox.path(), b, 3);
    running.emplace(ann_.start({"send", "bob_1", c.string(), "--bandwidth", "8"}, "y\n"));
    moving = announced_offer(*running);
    ASSERT_FALSE(moving.empty()) << running->output();
    ASSERT_TRUE(wait_for_file(listen, inbox.path() / "c.bin.zorva", 120s)) << listen.output();
    std::this_thread::sleep_for(1s);
    listen.kill();
  }
  ASSERT_FALSE(first.empty() || second.empty());
  // The sender dials again and waits for bob in the offer's room, with no
  // inbox open: the hub knows her online all the same.
  ASSERT_LINE(*running, "reconnecting (attempt 2)", 60);
  EXPECT_TRUE(online_for_bob("ann_1", 30s));

  const auto start = std::chrono::steady_clock::now();
  Process again = listener(inbox.path(), 60, 600, "y\n");
  Process fresh = cy_.start({"send", "bob_1", second_.string()}, "y\n");
  ASSERT_LINE(again, "received 1 file(s) from @cy_1 (40.0 KB)", 120);
  const auto served = std::chrono::steady_clock::now() - start;
  EXPECT_LT(served, 25s) << again.output();
  ASSERT_EQ(fresh.wait(60s), std::optional<int>(0)) << fresh.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "second.bin"), zorva::test::read_file(second_)),
      "");
  // The moving offer's sender heard of the new identity at once.
  ASSERT_EQ(running->wait(60s), std::optional<int>(1)) << running->output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  running->drain();
  EXPECT_NE(running->output().find("@bob_1 was started again, so it has a new identity"), kNpos)
      << running->output();

  const std::string& out = again.output();
  // All three taken up, the moving one first; the inbox did not wait.
  const auto at = [&](const std::string& id) { return out.find("in   " + id + "  ← @ann_1"); };
  ASSERT_NE(at(moving), kNpos) << out;
  ASSERT_NE(at(first), kNpos) << out;
  ASSERT_NE(at(second), kNpos) << out;
  EXPECT_LT(at(moving), at(first)) << out;
  EXPECT_LT(at(moving), at(second)) << out;
  for (const auto& [id, name] : {std::pair{first, "a.bin"}, std::pair{second, "b.bin"}})
    EXPECT_NE(out.find("waiting up to 60 s for @ann_1 to send " + std::string(name) + " (offer " + id + ")"), kNpos)
        << out;
  // What the hub knows: ann was online, in the room of the moving offer.
  EXPECT_EQ(out.find("is offline"), kNpos) << out;
  // The waits of the two that are not served held nothing.
  EXPECT_EQ(out.find("did not come within 60 s"), kNpos) << out;
  again.kill();
  EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
}

// The kept record of an offer leaves once the offer is done with: made
// needless by a new offer of the same file that was received (the first,
// whose bytes its own try had shown),
// or given up when its later tries passed without the sender (the second).
// A listener started again takes neither up.
TEST_F(KeptOffers, AnOfferSupersededOrGivenUpIsNotTakenUpAgain) {
  TempDir inbox;
  const fs::path a = big("a.bin", 31), b = big("b.bin", 32);
  std::string first, second;
  {
    bob_.set_env("ZORVA_TAG_SENDER_WAIT_SECS", "3");
    bob_.set_env("ZORVA_TAG_RETRY_WAIT_SECS", "2");
    bob_.set_env("ZORVA_TAG_RETRY_SECS", "3");
    Process listen = bob_.start({"listen", "--out", inbox.path().string(), "--auto-accept-contacts"}, "y\n");
    ASSERT_LINE(listen, "inbox connected", 120);
    first = interrupted(listen, inbox.path(), a, 3);
    ASSERT_FALSE(first.empty());
    Process resend = ann_.start({"send", "bob_1", a.string()});
    const std::string again = announced_offer(resend);
    ASSERT_LINE(listen, "received 1 file(s) from @ann_1 (", 120);
    ASSERT_EQ(resend.wait(60s), std::optional<int>(0)) << resend.output();
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "a.bin"), zorva::test::read_file(a)), "");
    ASSERT_LINE(listen, "offer " + first + " from @ann_1 is done with: offer " + again + " brought the same files",
                30);

    second = interrupted(listen, inbox.path(), b, 3);
    ASSERT_FALSE(second.empty());
    ASSERT_LINE(listen,
                "@ann_1 did not come to send b.bin (offer " + second +
                    ") at any of 5 later tries — giving the offer up; what arrived is kept, and a new offer of the "
                    "same files from @ann_1 goes on from it",
                120);
    listen.kill();
    EXPECT_EQ(listen.output().find("zorva: error"), kNpos) << listen.output();
    EXPECT_FALSE(fs::exists(inbox.path() / "b.bin"));
  }
  Process restarted = listener(inbox.path(), 60, 600, "");
  ASSERT_LINE(restarted, "inbox connected", 120);
  EXPECT_EQ(restarted.output().find("taking it up"), kNpos) << restarted.output();
  // On the server the one made needless is done with (its files arrived);
  // the one given up stays accepted: only its sender can withdraw it.
  const ProgramRun offers = ann_.run({"offers"});
  EXPECT_EQ(offers.status, 0) << offers.err;
  EXPECT_EQ(offers.out.find("out  " + first + " "), kNpos) << offers.out;
  EXPECT_NE(offers.out.find("out  " + second + " "), kNpos) << offers.out;
  EXPECT_NE(offers.out.find("[accepted]"), kNpos) << offers.out;
  restarted.kill();
}

// A sender offers one file twice at once, and the listener is killed while
// the second offer moves it: the second ended the first's try once its
// catalog showed the same bytes, before it picked its name, so both went
// into one partial file, and the first sender was told and waits for the
// other offer's end without dialling again. Started again, the listener
// takes up one of the two (the second's sender, still running, refuses its
// new identity), and a new offer of the file goes on from what arrived;
// the first offer, whose bytes the new run has not seen, is tried again
// when its sender is heard from, and ends at once: its file is there. One
// file, every sender ends with status 0 but the one that refused, and no
// partial, journal or kept offer of any stays.
TEST_F(KeptOffers, TwoOffersOfOneFileAtOnceLeaveOneFileAcrossARestart) {
  TempDir inbox;
  const fs::path a = src_.path() / "a.bin";
  zorva::test::write_file(a, random_bytes(12u << 20, 33));
  std::string first, second;
  std::optional<Process> sends[2];
  {
    Process listen = listener(inbox.path(), 60, 600, "y\n");
    ASSERT_LINE(listen, "inbox connected", 120);
    sends[0].emplace(ann_.start({"send", "bob_1", a.string(), "--bandwidth", "8"}, "y\n"));
    first = announced_offer(*sends[0]);
    ASSERT_FALSE(first.empty()) << sends[0]->output();
    ASSERT_TRUE(wait_for_held_chunk(listen, inbox.path() / "a.bin.zorva-resume", 120s)) << listen.output();
    sends[1].emplace(ann_.start({"send", "bob_1", a.string(), "--bandwidth", "2"}));
    second = announced_offer(*sends[1]);
    ASSERT_FALSE(second.empty()) << sends[1]->output();
    ASSERT_SAYS(listen,
                "offer " + first + " from @ann_1 waits aside: offer " + second +
                    " brings the same files and goes on from what arrived",
                60);
    ASSERT_SAYS(listen, "[receiver] resuming a.bin: ", 60);
    ASSERT_SAYS(*sends[0], "@bob_1 takes these files through another offer of the same files", 30);
    // A word from ann makes the first offer due while the second moves:
    // it waits for the second's end, as its sender, waiting for that end,
    // would save the file a second time.
    EXPECT_RUN(ann_.run({"msg", "bob_1", "one more"}), "sent to @bob_1\n");
    ASSERT_SAYS(listen, "@ann_1: one more", 60);
    std::this_thread::sleep_for(3s);
    for (const auto& [name, bytes] : files_in(inbox.path())) EXPECT_TRUE(name.starts_with("a.bin")) << name;
    listen.kill();
  }
  // The second, which was moving, is taken up; the first waits aside.
  Process again = listener(inbox.path(), 60, 600, "");
  ASSERT_LINE(again, "inbox connected", 120);
  ASSERT_SAYS(again,
              "offer " + first + " from @ann_1 waits aside: offer " + second +
                  " brings the same files and goes on from what arrived",
              30);
  ASSERT_EQ(sends[1]->wait(60s), std::optional<int>(1)) << sends[1]->output();
  sends[1]->drain();
  EXPECT_NE(sends[1]->output().find("@bob_1 was started again, so it has a new identity"), kNpos)
      << sends[1]->output();
  ASSERT_SAYS(again, "transfer from @ann_1 failed: ", 60);

  Process resend = ann_.start({"send", "bob_1", a.string()});
  const std::string renewed = announced_offer(resend);
  ASSERT_FALSE(renewed.empty()) << resend.output();
  ASSERT_SAYS(again, "received 1 file(s) from @ann_1 (12.0 MB)", 120);
  ASSERT_EQ(resend.wait(60s), std::optional<int>(0)) << resend.output();
  // The first sender still waits for its offer's end: a word from her makes
  // it due, and its try finds the file there.
  if (!sends[0]->wait(0ms)) {
    EXPECT_RUN(ann_.run({"msg", "bob_1", "still there?"}), "sent to @bob_1\n");
  }
  ASSERT_EQ(sends[0]->wait(90s), std::optional<int>(0)) << sends[0]->output();
  sends[0]->drain();
  EXPECT_EQ(sends[0]->output().find("reconnecting (attempt"), kNpos) << sends[0]->output();
  const std::string& out = again.output();
  ASSERT_NE(out.find("[receiver] resuming a.bin: "), kNpos) << out;
  EXPECT_EQ(out.find("[receiver] resuming a.bin: 0/"), kNpos) << out;
  EXPECT_EQ(files_in(inbox.path()).size(), 1u) << out;
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "a.bin"), zorva::test::read_file(a)), "");
  again.kill();
  EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
  Process third = listener(inbox.path(), 60, 600, "");
  ASSERT_LINE(third, "inbox connected", 120);
  EXPECT_EQ(third.output().find("taking it up"), kNpos) << third.output();
}

// The security code a text shows last before `at`: what follows the last
// "(SAS):" up to the end of its line, trimmed.
std::string last_code_before(const std::string& text, std::size_t at) {
  const std::size_t label = text.rfind("(SAS):", at);
  if (label == kNpos) return {};
  std::size_t from = text.find_first_not_of(' ', label + 6);
  const std::size_t end = text.find_first_of(" \n", from);
  return text.substr(from, end - from);
}

// Two contacts offer files at once to a listener that asks about every
// code (neither is verified yet), and its user answers late: the second
// transfer's lines (its offer, its connection, its code) wait until the
// first question is answered, so that nothing is glued onto the open
// prompt, the last code on the screen is always the one the open box asks
// about, and each box shows the code its own sender shows.
TEST_F(KeptOffers, TheLastCodeOnTheScreenIsTheOneAskedAbout) {
  ASSERT_NO_FATAL_FAILURE(add_cy());
  TempDir inbox, area;
  int answer = -1;
  Process listen = bob_.start_answering({"listen", "--out", inbox.path().string(), "--auto-accept-contacts"},
                                        area.path() / "answers", answer);
  ASSERT_GE(answer, 0) << listen.output();
  ASSERT_LINE(listen, "inbox connected", 120);
  const std::string ask = "  Do the codes match? [y/N] ";
  Process first = ann_.start({"send", "bob_1", file_.string()}, "y\n");
  ASSERT_SAYS(listen, ask, 120);
  Process second = cy_.start({"send", "bob_1", second_.string()}, "y\n");
  ASSERT_TRUE(second.wait_for_line("verification code (SAS): ", 120s)) << second.output();
  // The listener's side of cy's link came up at the same moment: a line of
  // it printed under the open box would be there by now.
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::write(answer, "y\n", 2), 2);
  // cy's box opens once ann's is answered; what ann's transfer prints
  // while it is open waits for its answer too.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (listen.output().find(ask, listen.output().find(ask) + ask.size()) == kNpos &&
         std::chrono::steady_clock::now() < until)
    (void)listen.read_line(200ms);
  ASSERT_EQ(::write(answer, "y\n", 2), 2);
  ASSERT_SAYS(listen, "received 1 file(s) from @ann_1 (300.0 KB)", 120);
  ASSERT_SAYS(listen, "received 1 file(s) from @cy_1 (40.0 KB)", 120);
  ::close(answer);
  ASSERT_EQ(first.wait(60s), std::optional<int>(0)) << first.output();
  ASSERT_EQ(second.wait(60s), std::optional<int>(0)) << second.output();
  first.drain();
  second.drain();

  const std::string& out = listen.output();
  const std::pair<const Process*, std::string> boxes[] = {{&first, "ann_1"}, {&second, "cy_1"}};
  std::size_t at = 0;
  for (const auto& [sender, peer] : boxes) {
    SCOPED_TRACE(peer);
    at = out.find(ask, at);
    ASSERT_NE(at, kNpos) << out;
    const std::size_t box = out.rfind("  ┌─ Verify the security code", at);
    ASSERT_NE(box, kNpos) << out;
    EXPECT_NE(out.substr(box, at - box).find("  │  Peer: @" + peer + "\n"), kNpos) << out;
    const std::string code = last_code_before(sender->output(), sender->output().size());
    ASSERT_FALSE(code.empty()) << sender->output();
    EXPECT_EQ(last_code_before(out, at), code) << out;
    // No code under the open box, nor any other line glued onto its
    // prompt (the second offer's shown meanwhile): its answer comes next.
    const std::size_t answered = out.find("Security code confirmed", at);
    ASSERT_NE(answered, kNpos) << out;
    EXPECT_EQ(out.substr(at, answered - at).find("SAS"), kNpos) << out;
    EXPECT_EQ(out.substr(at + ask.size(), answered - at - ask.size()), "  \xe2\x9c\x93 ") << out;
    at = answered;
  }
  // What was held under the first box came after its answer.
  EXPECT_GT(out.find("  \xe2\x86\x90 @cy_1"), out.find("Security code confirmed")) << out;
  listen.kill();
  EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
}

// ---------------------------------------------------------------- every try
// of an offer beside the inbox, with the default waits (a minute for a
// sender)

class OffersBeside : public KeptOffers {
 protected:
  // An offer of `file` from ann to bob that she stopped waiting for
  // (Ctrl-C leaves it pending). The offer's id.
  std::string pending_offer(const fs::path& file) {
    Process send = ann_.start({"send", "bob_1", file.string()}, "y\n");
    const std::string id = announced_offer(send);
    send.signal(SIGINT);
    EXPECT_TRUE(send.wait(60s).has_value()) << send.output();
    return id;
  }
  // bob's listener, with no ZORVA_TAG_* wait set.
  Process default_listener(const fs::path& into, const std::string& answers) {
    return bob_.start({"listen", "--out", into.string(), "--auto-accept-contacts"}, answers);
  }
};

// Two offers of a sender who is not connected are pending when the listener
// starts: it accepts both and each waits for her beside the other, its
// lines naming its own offer, while the inbox connects at once and an online
// contact's offer is served within seconds; that contact reads as online.
TEST_F(OffersBeside, PendingOffersOfAnAbsentSenderHoldNeitherTheInboxNorAnOnlineContactsOffer) {
  ASSERT_NO_FATAL_FAILURE(add_cy());
  const std::string first = pending_offer(file_), second = pending_offer(second_);
  ASSERT_FALSE(first.empty() || second.empty());
  EXPECT_EQ(bob_.incoming_ids().size(), 2u);
  TempDir inbox;
  const auto start = std::chrono::steady_clock::now();
  Process listen = default_listener(inbox.path(), "y\n");
  ASSERT_SAYS(listen, "inbox connected", 120);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << listen.output();
  const auto offered = std::chrono::steady_clock::now();
  Process fresh = cy_.start({"send", "bob_1", second_file().string()}, "y\n");
  ASSERT_SAYS(listen, "received 1 file(s) from @cy_1 (6 B)", 120);
  EXPECT_LT(std::chrono::steady_clock::now() - offered, 30s) << listen.output();
  ASSERT_EQ(fresh.wait(60s), std::optional<int>(0)) << fresh.output();
  EXPECT_EQ(zorva::test::read_file(inbox.path() / "note.txt"), "a note");

  for (const auto& [id, name] : {std::pair{first, "report.bin"}, std::pair{second, "second.bin"}}) {
    const std::string offer = std::string(name) + " (offer " + id + ")";
    ASSERT_SAYS(listen, "@ann_1 is offline — the transfer of " + offer + " starts when they come back", 30);
    ASSERT_SAYS(listen, "waiting up to 60 s for @ann_1 to send " + offer, 30);
  }
  const std::string& out = listen.output();
  EXPECT_EQ(out.find("@cy_1 is offline"), kNpos) << out;
  EXPECT_EQ(out.find("did not come within"), kNpos) << out;
  listen.kill();
  EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
}

// A sender killed mid-file is awaited back for a minute. Meanwhile her new
// offer is served within seconds; when she offers the same file again the
// wait ends at once, and the new offer goes on from what had arrived, into
// the same name, and makes the first needless.
TEST_F(OffersBeside, ASenderLostMidTransferHoldsNoNewOfferAndTheSameFilesGoOnFromWhatArrived) {
  const fs::path a = src_.path() / "a.bin";
  zorva::test::write_file(a, random_bytes(10u << 20, 41));
  TempDir inbox;
  Process listen = default_listener(inbox.path(), "y\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process send = ann_.start({"send", "bob_1", a.string(), "--bandwidth", "8"}, "y\n");
  const std::string id = announced_offer(send);
  ASSERT_FALSE(id.empty()) << send.output();
  // The journal of the file first holds a chunk 5 s into it.
  ASSERT_TRUE(wait_for_held_chunk(listen, inbox.path() / "a.bin.zorva-resume", 120s)) << listen.output();
  send.kill();
  ASSERT_SAYS(listen, "waiting up to 60 s for @ann_1 to come back and send a.bin (offer " + id + ")", 60);
  const auto lost = std::chrono::steady_clock::now();

  Process next = ann_.start({"send", "bob_1", second_.string()}, "y\n");
  ASSERT_SAYS(listen, "received 1 file(s) from @ann_1 (40.0 KB)", 120);
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 30s) << listen.output();
  ASSERT_EQ(next.wait(60s), std::optional<int>(0)) << next.output();

  Process again = ann_.start({"send", "bob_1", a.string()}, "y\n");
  const std::string renewed = announced_offer(again);
  ASSERT_FALSE(renewed.empty()) << again.output();
  ASSERT_SAYS(listen,
              "offer " + id + " from @ann_1 waits aside: offer " + renewed +
                  " brings the same files and goes on from what arrived",
              60);
  ASSERT_SAYS(listen, "received 1 file(s) from @ann_1 (10.0 MB)", 120);
  ASSERT_SAYS(listen, "offer " + id + " from @ann_1 is done with: offer " + renewed + " brought the same files", 30);
  ASSERT_EQ(again.wait(60s), std::optional<int>(0)) << again.output();
  const std::string& out = listen.output();
  // Only what had not arrived moved.
  ASSERT_NE(out.find("[receiver] resuming a.bin: "), kNpos) << out;
  EXPECT_EQ(out.find("[receiver] resuming a.bin: 0/"), kNpos) << out;
  // The two files under their own names, and nothing beside them.
  const auto files = files_in(inbox.path());
  EXPECT_EQ(files.size(), 2u) << out;
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "a.bin"), zorva::test::read_file(a)), "");
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "second.bin"), zorva::test::read_file(second_)),
      "");
  listen.kill();
  EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
  EXPECT_EQ(out.find("ERROR: AddressSanitizer"), kNpos) << out;
}

// A sender killed mid-file (kill -9: over QUIC the listener hears nothing
// until the link times out) offers the same file again after a delay: the
// new offer ends the older try, whether its link is known to be lost or
// not, before it picks its names, so it goes on from what arrived into the
// same name, and the older offer is done with. Nothing of the older try
// stays: no numbered copy, partial or journal beside the user's own file,
// and no kept offer for a listener started again.
struct SameFilesAgain {
  const char* name;
  bool quic;
  int delay_secs;  // from the kill to the new offer
};

void PrintTo(const SameFilesAgain& c, std::ostream* os) { *os << c.name; }

class SameFilesOfferedAgain : public OffersBeside, public ::testing::WithParamInterface<SameFilesAgain> {};

TEST_P(SameFilesOfferedAgain, GoOnFromWhatArrivedWhateverTheDelay) {
  const SameFilesAgain& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  if (c.quic && !on_quic(coturn, {&ann_, &bob_})) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const fs::path a = src_.path() / "a.bin";
  zorva::test::write_file(a, random_bytes(12u << 20, 43));
  TempDir inbox;
  zorva::test::write_file(inbox.path() / "notes.txt", "my own notes");
  Process listen = default_listener(inbox.path(), "y\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process send = ann_.start({"send", "bob_1", a.string(), "--bandwidth", "8"}, "y\n");
  const std::string id = announced_offer(send);
  ASSERT_FALSE(id.empty()) << send.output();
  ASSERT_TRUE(wait_for_held_chunk(listen, inbox.path() / "a.bin.zorva-resume", 120s)) << listen.output();
  send.kill();
  std::this_thread::sleep_for(std::chrono::seconds(c.delay_secs));

  Process again = ann_.start({"send", "bob_1", a.string()});
  const std::string renewed = announced_offer(again);
  ASSERT_FALSE(renewed.empty()) << again.output();
  ASSERT_SAYS(listen, "received 1 file(s) from @ann_1 (12.0 MB)", 120);
  ASSERT_SAYS(listen, "offer " + id + " from @ann_1 is done with: offer " + renewed + " brought the same files", 30);
  ASSERT_EQ(again.wait(60s), std::optional<int>(0)) << again.output();
  const std::string& out = listen.output();
  // Only what had not arrived moved.
  ASSERT_NE(out.find("[receiver] resuming a.bin: "), kNpos) << out;
  EXPECT_EQ(out.find("[receiver] resuming a.bin: 0/"), kNpos) << out;
  const auto files = files_in(inbox.path());
  EXPECT_EQ(files.size(), 2u) << out;
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "a.bin"), zorva::test::read_file(a)), "");
  EXPECT_EQ(zorva::test::read_file(inbox.path() / "notes.txt"), "my own notes");
  listen.kill();
  EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
  EXPECT_EQ(out.find("ERROR: AddressSanitizer"), kNpos) << out;

  Process restarted = default_listener(inbox.path(), "");
  ASSERT_LINE(restarted, "inbox connected", 120);
  EXPECT_EQ(restarted.output().find("taking it up"), kNpos) << restarted.output();
  restarted.kill();
}

INSTANTIATE_TEST_SUITE_P(Delays, SameFilesOfferedAgain,
                         ::testing::Values(SameFilesAgain{"quic_at_once", true, 0},
                                           SameFilesAgain{"quic_after_5s", true, 5},
                                           SameFilesAgain{"quic_after_16s", true, 16},
                                           SameFilesAgain{"https_at_once", false, 0},
                                           SameFilesAgain{"https_after_5s", false, 5}),
                         [](const ::testing::TestParamInfo<SameFilesAgain>& info) {
                           return std::string(info.param.name);
                         });

// One sender offers X/rep.bin and, while it moves at her limit, another
// offer of a file of the same name and size. What an offer lists says
// nothing of its bytes: only the catalogs can tell.
struct OnTransport {
  const char* name;
  bool quic;
};

void PrintTo(const OnTransport& c, std::ostream* os) { *os << c.name; }

class TwinOffers : public OffersBeside, public ::testing::WithParamInterface<OnTransport> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OffersBeside::SetUp());
    if (GetParam().quic && !on_quic(coturn_, {&ann_, &bob_})) GTEST_SKIP() << "coturn (turnserver) is not installed";
    fs::create_directories(x_.parent_path());
    zorva::test::write_file(inbox_.path() / "notes.txt", "my own notes");
  }
  // What a run leaves: the user's own file byte for byte, no error, and no
  // offer kept for a listener started again or left open at the server.
  void expect_nothing_left(Process& listen, std::initializer_list<Process*> senders) {
    for (Process* p : senders) {
      p->drain();
      EXPECT_EQ(p->output().find("reconnecting (attempt"), kNpos) << p->output();
      EXPECT_EQ(p->output().find("connection lost"), kNpos) << p->output();
      EXPECT_EQ(p->output().find("ERROR: AddressSanitizer"), kNpos) << p->output();
    }
    EXPECT_EQ(zorva::test::read_file(inbox_.path() / "notes.txt"), "my own notes");
    listen.kill();
    const std::string& out = listen.output();
    EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
    EXPECT_EQ(out.find("ERROR: AddressSanitizer"), kNpos) << out;
    Process restarted = default_listener(inbox_.path(), "");
    ASSERT_LINE(restarted, "inbox connected", 120);
    EXPECT_EQ(restarted.output().find("taking it up"), kNpos) << restarted.output();
    restarted.kill();
    const ProgramRun offers = ann_.run({"offers"});
    EXPECT_EQ(offers.status, 0) << offers.err;
    EXPECT_EQ(offers.out.find("[accepted]"), kNpos) << offers.out;
  }

  std::optional<zorva::test::Coturn> coturn_;
  TempDir inbox_;
  const fs::path x_ = src_.path() / "X" / "rep.bin";
};

// Other bytes: neither offer ends the other. Both arrive whole, the second
// under the next numbered name, and both senders end with their files sent.
TEST_P(TwinOffers, OtherBytesUnderTheSameNameBothArriveWhole) {
  const fs::path y = src_.path() / "Y" / "rep.bin";
  fs::create_directories(y.parent_path());
  const std::string xs = random_bytes(8u << 20, 61), ys = random_bytes(8u << 20, 62);
  zorva::test::write_file(x_, xs);
  zorva::test::write_file(y, ys);
  Process listen = default_listener(inbox_.path(), "y\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process first = ann_.start({"send", "bob_1", x_.string(), "--bandwidth", "8"}, "y\n");
  ASSERT_TRUE(wait_for_file(listen, inbox_.path() / "rep.bin.zorva", 120s)) << listen.output() << first.output();
  std::this_thread::sleep_for(1s);
  Process second = ann_.start({"send", "bob_1", y.string()}, "y\n");
  ASSERT_FALSE(announced_offer(second).empty()) << second.output();
  ASSERT_EQ(second.wait(60s), std::optional<int>(0)) << second.output() << listen.output();
  // The first still moved while the second arrived.
  EXPECT_FALSE(first.wait(0ms).has_value()) << first.output();
  ASSERT_EQ(first.wait(60s), std::optional<int>(0)) << first.output() << listen.output();
  const std::string received = "received 1 file(s) from @ann_1 (8.0 MB)";
  auto times_received = [&] {
    std::size_t n = 0;
    for (auto at = listen.output().find(received); at != kNpos; at = listen.output().find(received, at + 1)) ++n;
    return n;
  };
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       times_received() < 2 && std::chrono::steady_clock::now() < until;)
    (void)listen.read_line(200ms);
  const std::string& out = listen.output();
  ASSERT_EQ(times_received(), 2u) << out;
  EXPECT_EQ(out.find("waits aside"), kNpos) << out;
  EXPECT_EQ(out.find("is done with"), kNpos) << out;
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox_.path() / "rep.bin"), xs), "");
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox_.path() / "rep (1).bin"), ys), "");
  // No partial file or journal of either beside them.
  EXPECT_EQ(files_in(inbox_.path()).size(), 3u) << out;
  ASSERT_NO_FATAL_FAILURE(expect_nothing_left(listen, {&first, &second}));
}

// The very same bytes (the user ran `tag send` again while the first ran):
// the second offer ends the first's try as soon as its catalog is in and
// goes on from what arrived, into the same name. The first sender hears so
// through its link and waits without dialling again, and ends soon after
// the second brought the file, saying it went through the other offer,
// with status 0.
TEST_P(TwinOffers, TheSameBytesOfferedAgainEndTheFirstTryAndTellItsSender) {
  const std::string bytes = random_bytes(12u << 20, 63);
  zorva::test::write_file(x_, bytes);
  Process listen = default_listener(inbox_.path(), "y\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process first = ann_.start({"send", "bob_1", x_.string(), "--bandwidth", "8"}, "y\n");
  const std::string one = announced_offer(first);
  ASSERT_FALSE(one.empty()) << first.output();
  ASSERT_TRUE(wait_for_held_chunk(listen, inbox_.path() / "rep.bin.zorva-resume", 120s)) << listen.output();
  Process second = ann_.start({"send", "bob_1", x_.string()}, "y\n");
  const std::string two = announced_offer(second);
  ASSERT_FALSE(two.empty()) << second.output();
  ASSERT_SAYS(listen,
              "offer " + one + " from @ann_1 waits aside: offer " + two +
                  " brings the same files and goes on from what arrived",
              60);
  const auto taken = std::chrono::steady_clock::now();
  ASSERT_LINE(first,
              "@bob_1 takes these files through another offer of the same files, which goes on from what arrived "
              "\xe2\x80\x94 waiting for it to end\xe2\x80\xa6",
              30);
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 5s) << first.output();
  ASSERT_SAYS(listen, "received 1 file(s) from @ann_1 (12.0 MB)", 120);
  ASSERT_SAYS(listen, "offer " + one + " from @ann_1 is done with: offer " + two + " brought the same files", 30);
  const auto done = std::chrono::steady_clock::now();
  ASSERT_EQ(first.wait(30s), std::optional<int>(0)) << first.output();
  EXPECT_LT(std::chrono::steady_clock::now() - done, 10s) << first.output();
  first.drain();
  EXPECT_NE(first.output().find("sent to @bob_1 through another offer of the same files\n"), kNpos) << first.output();
  ASSERT_EQ(second.wait(60s), std::optional<int>(0)) << second.output();
  const std::string& out = listen.output();
  // Only what had not arrived moved, and into the one name.
  ASSERT_NE(out.find("[receiver] resuming rep.bin: "), kNpos) << out;
  EXPECT_EQ(out.find("[receiver] resuming rep.bin: 0/"), kNpos) << out;
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox_.path() / "rep.bin"), bytes), "");
  EXPECT_EQ(files_in(inbox_.path()).size(), 2u) << out;
  ASSERT_NO_FATAL_FAILURE(expect_nothing_left(listen, {&first, &second}));
}

INSTANTIATE_TEST_SUITE_P(Transports, TwinOffers,
                         ::testing::Values(OnTransport{"https", false}, OnTransport{"quic", true}),
                         [](const ::testing::TestParamInfo<OnTransport>& info) { return std::string(info.param.name); });

// The user's own files at the side names of an incoming file (its partial
// file's, its journal's and its draft's) are none of the listener's: each
// stays byte for byte, and the file arrives whole under the next numbered
// name, on both transports.
TEST_F(OffersBeside, TheUsersFilesAtAnIncomingFilesSideNamesStayAndItArrivesBesideThem) {
  const fs::path a = src_.path() / "a.bin";
  zorva::test::write_file(a, random_bytes(3u << 20, 47));
  const std::map<std::string, std::string> own = {{"a.bin.zorva", "my own partial-looking notes\n"},
                                                  {"a.bin.zorva-resume", "my own resume notes\n"},
                                                  {"a.bin.zorva-resume.tmp", "my own draft\n"}};
  std::optional<zorva::test::Coturn> coturn;
  for (const std::string transport : {"https", "quic"}) {
    SCOPED_TRACE(transport);
    if (transport == "quic" && !on_quic(coturn, {&ann_, &bob_}))
      GTEST_SKIP() << "coturn (turnserver) is not installed";
    if (transport == "https")
      for (User* u : {&ann_, &bob_}) u->use_transport(transport);
    TempDir inbox;
    for (const auto& [name, text] : own) zorva::test::write_file(inbox.path() / name, text);
    Process listen = default_listener(inbox.path(), "y\n");
    ASSERT_LINE(listen, "inbox connected", 120);
    Process send = ann_.start({"send", "bob_1", a.string()}, "y\n");
    ASSERT_SAYS(listen, "received 1 file(s) from @ann_1 (3.0 MB)", 120);
    ASSERT_EQ(send.wait(60s), std::optional<int>(0)) << send.output();
    listen.kill();
    const std::string& out = listen.output();
    EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "a (1).bin"), zorva::test::read_file(a)),
              "")
        << out;
    for (const auto& [name, text] : own) EXPECT_EQ(zorva::test::read_file(inbox.path() / name), text) << name;
    EXPECT_EQ(files_in(inbox.path()).size(), own.size() + 1) << out;
    EXPECT_EQ(out.find("zorva: error"), kNpos) << out;
  }
}

// The sender's program counts as connected from before its offer to the end
// of its transfer: stopped between the acceptance it learned of and its
// transfer's own connection, it reads as online all the same, as an
// acceptance made then reads it.
TEST_F(OffersBeside, ASenderBetweenTheAcceptanceAndItsTransferReadsOnline) {
  Process send = ann_.start({"send", "bob_1", file_.string()}, "y\n");
  const std::string id = announced_offer(send);
  ASSERT_FALSE(id.empty()) << send.output();
  TempDir inbox;
  Process accept = bob_.start({"offers", "accept", id, "--out", inbox.path().string()}, "y\n");
  ASSERT_LINE(send, "@bob_1 accepted — connecting…", 60);
  send.signal(SIGSTOP);
  EXPECT_TRUE(online_for_bob("ann_1", 10s));
  send.signal(SIGCONT);
  ASSERT_EQ(send.wait(120s), std::optional<int>(0)) << send.output();
  ASSERT_EQ(accept.wait(60s), std::optional<int>(0)) << accept.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "report.bin"), zorva::test::read_file(file_)),
      "");
  EXPECT_EQ(accept.output().find("is offline"), kNpos) << accept.output();
}

// A receive that fails with the words of an identity alarm in its text (the
// sender's folder is named after the alarm's title, and a file of that name
// stands in its way at the listener): only an alarm made as one stops the
// listener, so it says that the transfer failed and serves the next offer.
TEST_F(TagListenerWaits, AFailureNamingTheAlarmsTitleDoesNotStopTheListener) {
  const std::string title = "zorvatag identity alarm";
  const fs::path alarming = src_.path() / title;
  zorva::test::write_file(alarming / "inside.txt", "looks like an alarm");
  TempDir inbox;
  zorva::test::write_file(inbox.path() / title, "in the way");
  Process listen = listener(inbox.path(), 5, 600, "y\ny\n");
  ASSERT_LINE(listen, "inbox connected", 120);
  Process first = ann_.start({"send", "bob_1", alarming.string()}, "y\n");
  ASSERT_LINE(listen, "transfer from @ann_1 failed: ", 120);
  EXPECT_EQ(first.wait(120s), std::optional<int>(1)) << first.output();
  EXPECT_NE(listen.output().find(title + "\n"), kNpos) << listen.output();
  EXPECT_FALSE(listen.wait(0ms).has_value()) << listen.output();
  Process next = ann_.start({"send", "bob_1", second_.string()}, "y\n");
  ASSERT_LINE(listen, "received 1 file(s) from @ann_1 (40.0 KB)", 120);
  ASSERT_EQ(next.wait(120s), std::optional<int>(0)) << next.output();
  EXPECT_EQ(
      zorva::test::bytes_differ(zorva::test::read_file(inbox.path() / "second.bin"), zorva::test::read_file(second_)),
      "");
  EXPECT_EQ(zorva::test::read_file(inbox.path() / title), "in the way");
  listen.kill();
  EXPECT_EQ(listen.output().find("zorva: error"), kNpos) << listen.output();
}

}  // namespace
}  // namespace zorva::cli::testing
