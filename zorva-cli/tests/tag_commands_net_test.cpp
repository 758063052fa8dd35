// `zorva tag` as two new users meet it: both signed in through the test
// OpenID Connect provider against a zorva_signal that keeps its tag
// directory in PostgreSQL. Claims, the directory queries, visibility,
// contacts, messages, pins, and the unlock of the sealed profile that every
// run does first.
#include <zorva/test/script_server.hpp>
#include <zorva/test/services.hpp>

#include "e2e_support.hpp"
#include "program_run.hpp"
#include "signed_in_root.hpp"
#include "tag_signal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

namespace zorva::cli::testing {
namespace {

// A listening socket that never answers (a server that hangs).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tag"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool has_file_named(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

// Ann signed in for every case; the others sign in where a case needs them.
class TagCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(sign_in(ann_, server_, "u-ann")); }
  OidcProvider idp_{provider_options()};
  TagSignal server_{idp_};
  SignedInRoot ann_{idp_};
};

TEST_F(TagCommands, ClaimDirectoryVisibilityContactsAndMessages) {
  SignedInRoot bob(idp_), cy(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(bob, server_, "u-bob"));
  ASSERT_NO_FATAL_FAILURE(sign_in(cy, server_, "u-cy"));
  // The sign-in fetched the profile key and sealed the profile; each run
  // unlocks it again before its command, silently.
  EXPECT_TRUE(has_file_named(ann_.path(), ".sealed"));

  EXPECT_RUN(bob.run({"tag", "me"}), "(no @tag yet — claim one with `zorva tag claim <name>`)\n");
  auto me = ann_.run({"--json", "tag", "me"});
  EXPECT_RUN(me, "{\"claimed\":false,\"enabled\":true,\"event\":\"me\",\"hasKey\":false,\"tag\":null}\n");
  EXPECT_EQ(me.err.find("warning"), std::string::npos) << me.err;

  EXPECT_RUN(ann_.run({"tag", "claim", "@Ann_1"}), "claimed @ann_1 — people can send to you by name now.\n");
  ProgramRun taken = cy.run({"tag", "claim", "ann_1"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_NE(taken.err.find("zorva: error: that tag is taken (try: ann_1_"), std::string::npos) << taken.err;
  ProgramRun invalid = cy.run({"tag", "claim", "x"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.err.find("zorva: error: 'x' is not a valid @tag ("), std::string::npos) << invalid.err;

  ProgramRun check = cy.run({"tag", "check", "@ANN_1"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(check.out.starts_with("@ann_1 is taken\n")) << check.out;
  EXPECT_RUN(cy.run({"tag", "check", "bob_1"}), "@bob_1 is free — claim it with `zorva tag claim bob_1`\n");
  ProgramRun suggest = cy.run({"--json", "tag", "suggest", "bob"});
  EXPECT_EQ(suggest.status, 0) << suggest.err;
  auto suggestions = json_lines(suggest.out);
  ASSERT_FALSE(suggestions.empty()) << suggest.out;
  for (const auto& s : suggestions) {
    EXPECT_EQ(s["event"], "suggestion");
    EXPECT_NE(s["tag"].get<std::string>(), "ann_1");
  }
  // The base as the option names it: the suggestions grow from it.
  ProgramRun based = cy.run({"tag", "suggest", "--base", "Zed"});
  EXPECT_EQ(based.status, 0) << based.err;
  EXPECT_TRUE(based.out.starts_with("@zed")) << based.out;
  EXPECT_EQ(based.out.find("ann"), std::string::npos) << based.out;
  EXPECT_RUN(bob.run({"tag", "claim", "bob_1"}), "claimed @bob_1 — people can send to you by name now.\n");
  EXPECT_RUN(bob.run({"tag", "me"}), "@bob_1\ndiscoverable: yes\nidentity key: registered\n");

  // Hidden, the tag cannot be reached; the state lands in the settings.
  EXPECT_RUN(ann_.run({"tag", "disable"}),
             "zorvatag is OFF (this rewrote the shared settings file — see `zorva config`)\n");
  ProgramRun hidden = bob.run({"tag", "contacts", "add", "ann_1"});
  EXPECT_EQ(hidden.status, 1);
  EXPECT_EQ(hidden.out, "");
  EXPECT_RUN(ann_.run({"--json", "tag", "enable"}), "{\"enabled\":true,\"event\":\"enabled\"}\n");
  EXPECT_RUN(ann_.run({"config", "get", "tag_enabled"}), "true\n");

  // A contact request from bob, accepted by ann.
  EXPECT_RUN(bob.run({"tag", "contacts", "add", "@Ann_1"}), "asked @ann_1 to become a contact\n");
  ProgramRun waiting = ann_.run({"tag", "contacts"});
  EXPECT_EQ(waiting.status, 0) << waiting.err;
  EXPECT_TRUE(waiting.out.starts_with("TAG                      STATE                ONLINE   KEY        SINCE\n"
                                      "@bob_1                   pending (they asked) —        —          "))
      << waiting.out;
  EXPECT_RUN(ann_.run({"tag", "contacts", "accept", "bob_1"}), "@bob_1 is now a trusted contact\n");
  ProgramRun listed = bob.run({"--json", "tag", "contacts"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  auto contacts = json_lines(listed.out);
  ASSERT_EQ(contacts.size(), 1u) << listed.out;
  EXPECT_EQ(contacts[0]["event"], "contact");
  EXPECT_EQ(contacts[0]["tag"], "ann_1");
  EXPECT_EQ(contacts[0]["state"], "trusted");
  EXPECT_EQ(contacts[0]["pinned"], false);
  EXPECT_TRUE(listed.out.starts_with("{\"event\":\"contact\",\"online\":false,\"pinned\":false,\"since\":"))
      << listed.out;

  // Messages both ways; bodies from the other side print escaped.
  EXPECT_RUN(ann_.run({"tag", "msg", "bob_1", "hello", "there"}), "sent to @bob_1\n");
  EXPECT_RUN(bob.run({"tag", "msg", "ann_1", "two\r\nlines \x1b[31mred\xe2\x80\xae"}), "sent to @ann_1\n");
  ProgramRun empty = bob.run({"tag", "msg", "ann_1", "  ", "\t"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("zorva: error: nothing to send — the message is empty\n"), std::string::npos);
  ProgramRun log = bob.run({"tag", "log", "ann_1"});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_TRUE(std::regex_match(log.out, std::regex("      [0-9]+s ago  @ann_1:\n"
                                                   "      hello there\n"
                                                   "      [0-9]+s ago  you:\n"
                                                   "      two\n"
                                                   "      lines \\\\u\\{1b\\}\\[31mred\\\\u\\{202e\\}\n")))
      << log.out;
  ProgramRun jlog = ann_.run({"--json", "tag", "log", "bob_1", "--limit", "1"});
  EXPECT_EQ(jlog.status, 0) << jlog.err;
  auto messages = json_lines(jlog.out);
  ASSERT_EQ(messages.size(), 1u) << jlog.out;
  EXPECT_EQ(messages[0]["dir"], "in");
  EXPECT_EQ(messages[0]["peer"], "bob_1");
  EXPECT_EQ(messages[0]["body"], "two\r\nlines \x1b[31mred\xe2\x80\xae");
  // Nobody has written to a stranger: the listing is empty.
  EXPECT_RUN(cy.run({"tag", "log", "ann_1"}), "(no messages with @ann_1)\n");

  // Nothing offered to anybody yet.
  EXPECT_RUN(cy.run({"tag", "offers"}), "(no pending offers)\n");
}

TEST_F(TagCommands, PinsListForgetAndAnUnreadableFileKeptAsItIs) {
  TempDir dir;
  const fs::path pins = dir.path() / "pins.json";
  ann_.set_env("ZORVA_TAG_PINS_PATH", "  " + pins.string() + " ");
  EXPECT_RUN(ann_.run({"tag", "pins"}), "(no pinned identity keys yet)\n(" + pins.string() + ")\n");
  EXPECT_RUN(ann_.run({"--json", "tag", "pins"}), "");

  const std::string key(44, 'K');
  zorva::test::write_file(pins, R"({"version":1,"pins":{
    "bob_1":{"pubkey":")" + key + R"(","verified":false,"first_seen":100,"last_verified":0},
    "cy\u001b_2":{"pubkey":"short","verified":true,"first_seen":5,"last_verified":)" +
                                    std::to_string(std::time(nullptr) - 120) + R"(}}})");
  EXPECT_RUN(ann_.run({"tag", "pins"}), "TAG                      STATE      VERIFIED       KEY\n"
                                        "@cy\\u{1b}_2              verified   2m ago         short…\n"
                                        "@bob_1                   seen       —              KKKKKKKKKKKKKKKK…\n"
                                        "(" + pins.string() + ")\n");
  EXPECT_RUN(ann_.run({"--json", "tag", "pins", "forget", "@Bob_1"}), "{\"event\":\"pinForgotten\",\"tag\":\"bob_1\"}\n");
  ProgramRun left = ann_.run({"--json", "tag", "pins"});
  EXPECT_EQ(left.status, 0) << left.err;
  auto rows = json_lines(left.out);
  ASSERT_EQ(rows.size(), 1u) << left.out;
  EXPECT_EQ(rows[0]["tag"], "cy\x1b_2");
  EXPECT_EQ(rows[0]["firstSeen"], 5);

  // A file that does not parse lists as empty and stays as it was.
  zorva::test::write_file(pins, "{not json");
  EXPECT_RUN(ann_.run({"tag", "pins", "forget", "cy_3"}),
             "forgot the pinned key for @cy_3 — the next transfer with them stops for the code check again.\n");
  EXPECT_RUN(ann_.run({"tag", "pins"}), "(no pinned identity keys yet)\n(" + pins.string() + ")\n");
  EXPECT_EQ(zorva::test::read_file(pins), "{not json");
}

TEST_F(TagCommands, ALockedProfileWithTheServerGoneOrSilentGoesOnWithinTheDeadline) {
  ASSERT_TRUE(has_file_named(ann_.path(), ".sealed"));
  server_.stop();
  auto timed = [&](const std::vector<std::string>& args) {
    const auto t0 = std::chrono::steady_clock::now();
    ProgramRun r = ann_.run(args);
    return std::pair(r, std::chrono::steady_clock::now() - t0);
  };
  auto [down, down_took] = timed({"tag", "pins"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(down.out.starts_with("(no pinned identity keys yet)\n")) << down.out;
  EXPECT_NE(down.err.find("zorva: warning: profile stays locked (network: "), std::string::npos) << down.err;
  EXPECT_LT(down_took, 5s);

  SilentListener silent;
  ann_.set_env("ZORVA_TAG_URL", silent.url());
  auto [hung, hung_took] = timed({"tag", "pins"});
  EXPECT_EQ(hung.status, 0) << hung.err;
  EXPECT_NE(hung.err.find("zorva: warning: profile stays locked (key fetch timed out)\n"), std::string::npos)
      << hung.err;
  EXPECT_TRUE(hung.out.starts_with("(no pinned identity keys yet)\n")) << hung.out;
  EXPECT_GE(hung_took, 4500ms);
  EXPECT_LT(hung_took, 15s);
}

// A hub without the tag database answers the directory's requests with 503
// and says why: the command line shows the hub's own words.
TEST_F(TagCommands, AHubWithoutTheDirectoryIsQuotedInItsOwnWords) {
  TagSignal bare(idp_, {{"ZORVA_PG", ""}});
  SignedInRoot cy(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(cy, bare, "u-cy"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"tag", "me"}, {"tag", "claim", "cy_1"}}) {
    ProgramRun r = cy.run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_NE(r.err.find("zorva: error: zorvatag is not configured on this server (needs ZORVA_PG)\n"),
              std::string::npos)
        << args[1] << ": " << r.err;
    EXPECT_EQ(r.err.find("no zorvatag directory"), std::string::npos) << r.err;
  }
}

// A 503 is a server that cannot serve now, to be tried again later whatever
// its words say: the --json error event says so for a proxy's plain-text
// body, which keeps its status before its words, and for the hub's own
// JSON words (a hub without the directory), which stay as they are.
TEST_F(TagCommands, AnUnavailableTagServerIsTransientAndKeepsItsStatus) {
  zorva::test::ScriptServer proxy([](const zorva::test::SeenRequest&) {
    return zorva::test::ScriptServer::reply(503, "hub in maintenance until 10:00 UTC\r\nsee the status page\r\n",
                                            "Content-Type: text/plain\r\n");
  });
  TagSignal bare(idp_, {{"ZORVA_PG", ""}});
  SignedInRoot cy(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(cy, bare, "u-cy"));
  cy.set_env("ZORVA_TAG_URL", proxy.url() + "/tag");
  const ProgramRun behind_proxy = cy.run({"--json", "tag", "me"});
  cy.set_env("ZORVA_TAG_URL", bare.tag_url());
  const ProgramRun hub = cy.run({"--json", "tag", "me"});
  const std::pair<const ProgramRun*, std::string> cases[] = {
      {&behind_proxy, "503: hub in maintenance until 10:00 UTC"},
      {&hub, "zorvatag is not configured on this server (needs ZORVA_PG)"},
  };
  for (const auto& [r, said] : cases) {
    SCOPED_TRACE(said);
    EXPECT_EQ(r->status, 1) << r->err;
    EXPECT_NE(r->err.find("zorva: error: " + said + "\n"), std::string::npos) << r->err;
    const auto ev = error_event(r->out);
    ASSERT_TRUE(ev) << r->out;
    EXPECT_EQ((*ev)["kind"], "ConnectionLost") << r->out;
    EXPECT_EQ((*ev)["transient"], true) << r->out;
  }
  EXPECT_FALSE(proxy.seen().empty());
}

}  // namespace
}  // namespace zorva::cli::testing
