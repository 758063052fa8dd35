// The tag API as two new users meet it: Ann and Bob sign in on two real
// daemons (device codes at the test OpenID Connect provider) against a
// zorva_signal that keeps its tag directory in PostgreSQL. They claim tags,
// look names up, become contacts, chat, keep chat preferences, offer files
// to each other's tag and receive them byte for byte, decline and cancel
// offers, and forget a pinned key; the pages follow it all on /api/events.
// A sign-out in another program is followed too.
#include "account_server.hpp"
#include "daemon_fixture.hpp"
#include "event_socket.hpp"

#include <zorva/core/file_lock.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/services.hpp>

#include <regex>
#include <set>
#include <thread>

namespace zorva::webd::testing {
namespace {

using zorva::test::OidcProvider;
using zorva::test::read_file;
using zorva::test::write_file;

// A base class rather than a member of the fixture, because bases are constructed before members:
// the process enters its private network before the provider and the server of TagNet start. An
// empty `why_not` means it worked; otherwise it holds the reason that SetUp gives for skipping.
struct InPrivateNetwork {
  std::string why_not = enter_private_network();
};

// The first field of each user is the subject. SetUp passes the same strings to `start`, which
// approves the device code as that subject, so the two places must agree.
OidcProvider::Options two_users() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}, {"u-bob", "Bob", "bob@example.test", "premium"}};
  return o;
}

// Builds a predicate for `wait_for` and `count_of`. The arguments are captured by value, so it
// stays valid after the call returns. A frame without a "kind", "event" or "id" counts as no match
// instead of throwing, and an empty `id` accepts the event whatever its id.
std::function<bool(const json&)> tag_event(const std::string& event, const std::string& id = "") {
  return [event, id](const json& f) {
    return f.value("kind", "") == "Tag" && f.value("event", "") == event && (id.empty() || f.value("id", "") == id);
  };
}

// One user's daemon, its page's event socket, and its picker seam, which
// answers with the lines of `picks` in its home folder.
struct User {
  // Declared before `page`, and members are destroyed in reverse order, so the socket closes
  // before the daemon goes away.
  Daemon d;
  std::string sub;
  // Empty until `start` has read it from the running daemon. `call` and `del` send it; the tests
  // of refused requests use `post` directly with an empty token instead.
  std::string csrf;
  std::unique_ptr<EventSocket> page;

  Reply get(const std::string& path) const { return d.get(path); }
  // The status is not checked here. A body that is not JSON makes the parse throw, which ends the
  // test as a failure.
  json get_json(const std::string& path) const { return json::parse(d.get(path).body); }
  Reply call(const std::string& path, const json& body) const { return post(d, path, body.dump(), csrf); }
  Reply del(const std::string& path) const {
    return d.get(path, {"-X", "DELETE", "-H", "x-zorva-csrf: " + csrf});
  }
  // The page picks `paths` in the dialog of `kind` ("files" or "folders").
  void pick(const std::string& kind, const std::vector<fs::path>& paths) const {
    // The picker script prints this file when the daemon runs it, so the file has to be written
    // before the request. Each call replaces the previous choice with one path per line.
    std::string lines;
    for (const auto& p : paths) lines += p.string() + "\n";
    write_file(d.home() / "picks", lines);
    Reply r = call("/api/pick", json{{"kind", kind}});
    // A fatal assertion leaves just this helper; the calling test goes on with its next step.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Polls GET /api/tag/me until `fits` holds.
  json me_until(const std::function<bool(const json&)>& fits, std::chrono::seconds limit = 60s) const {
    // At least one request is made, whatever the limit. Running out of time is not a failure here:
    // the last answer comes back as it is, so a caller has to check the field it waited for once
    // more.
    const auto end = std::chrono::steady_clock::now() + limit;
    json me;
    do {
      me = get_json("/api/tag/me");
      if (fits(me)) return me;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return me;
  }
};

// Every test gets a fresh provider, server, folder and pair of signed-in daemons, so no tag,
// contact or pin carries over from one test to another.
class TagNet : public ::testing::Test, protected InPrivateNetwork {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees users that were
    // never signed in.
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    for (auto [u, sub] : {std::pair<User*, const char*>{&ann_, "u-ann"}, {&bob_, "u-bob"}}) {
      // The assertions inside `start` return from `start` alone. This wrapper passes the failure
      // on, so Bob is not started after Ann has failed and the test body does not run.
      ASSERT_NO_FATAL_FAILURE(start(*u, sub));
    }
  }

  void start(User& u, const std::string& sub) {
    u.sub = sub;
    // The environment must be complete before `d.start`, as the daemon process receives it when it
    // is launched.
    u.d.env()["ZORVA_OIDC_ISSUER"] = idp_.issuer();
    // The script reads `picks` anew on each run, so one script set up here serves all later calls
    // of `pick`.
    u.d.env()["ZORVA_PICKER_CMD"] = script(u.d.home(), "pick", "cat '" + (u.d.home() / "picks").string() + "'\n").string();
    u.d.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    // Chosen here rather than left to the daemon because the event socket below needs the same
    // number.
    const std::uint16_t port = zorva::test::free_tcp_port();
    std::string error;
    ASSERT_TRUE(u.d.start({"--no-open", "--addr", "127.0.0.1:" + std::to_string(port), "--signal", server_.signal_url()},
                          error))
        << error;
    u.csrf = csrf_of(u.d);
    u.page = std::make_unique<EventSocket>(port, u.d.token());
    // A device-code sign-in from the page, approved at the provider.
    Process login = start_curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                R"({"device":true})", "-H", "x-zorva-csrf: " + u.csrf, "-H", "x-zorva-token: " + u.d.token()},
                               u.d.url("/api/auth/login"), 150s);
    // The login request is answered after the approval, so it runs as a background process while
    // the test reads the daemon's output for the address and the code.
    auto uri = u.d.wait_for_line("  http", 90s);
    auto code = u.d.wait_for_line("and enter the code:  ", 30s);
    ASSERT_TRUE(uri && code) << u.d.output();
    ASSERT_TRUE(u.d.wait_for_line("Waiting for approval", 30s)) << u.d.output();
    zorva::test::OidcBrowser browser;
    // The address is cut from "http" on, which drops the indent. "code:  " is 7 characters long,
    // so a line ending in "code:  WXYZ" yields "WXYZ".
    browser.approve_device(uri->substr(uri->find("http")), code->substr(code->find("code:  ") + 7), sub);
    Reply in = reply_of(login, 150s);
    ASSERT_EQ(in.status, 200) << in.body << u.d.output();
    // The tag task runs a pass for the new account at once.
    json me = u.me_until([](const json& m) { return m["signedIn"] == true && m["loaded"] == true; });
    ASSERT_EQ(me["loaded"], true) << me.dump() << u.d.output();
  }

  // Bob's page accepts the offer into `folder`; the receive's transfer id.
  std::string accept_offer(const std::string& offer_id, const fs::path& folder, bool also_trust) {
    // An accept is refused for a folder that the picker did not return, so the pick has to come
    // first.
    bob_.pick("folders", {folder});
    Reply r = bob_.call("/api/tag/offers/" + offer_id + "/accept", json{{"alsoTrust", also_trust}, {"outDir", folder.string()}});
    EXPECT_EQ(r.status, 200) << r.body;
    // A function that returns a value cannot use the ASSERT macros. The empty id tells the caller
    // that the accept failed.
    if (r.status != 200) return "";
    json body = json::parse(r.body);
    EXPECT_EQ(body["from"], "ann_1");
    return body["transferId"].get<std::string>();
  }

  // Bob's receive selects every file of its catalog, waits until each one
  // is ready, and then his page closes the finished receive.
  void take_all(const std::string& transfer_id, std::size_t from) {
    // `from` is a position in the page's list of frames, taken before the accept, so the search
    // starts at what arrived since then.
    auto catalog = bob_.page->wait_for(event_of(transfer_id, "catalog"), from, nullptr, 90s);
    ASSERT_TRUE(catalog) << json(bob_.page->frames()).dump();
    json all = json::array();
    // The indices are taken from the catalog itself, with no assumption that they run from 0
    // upwards.
    for (const auto& f : (*catalog)["files"]) all.push_back(f["index"]);
    ASSERT_EQ(bob_.call("/api/download", json{{"transferId", transfer_id}, {"indices", all}}).status, 200);
    const auto until = std::chrono::steady_clock::now() + 120s;
    // One "fileReady" is expected for each selected file. The loop also ends at its deadline, so
    // the count is compared again below.
    while (count_of(*bob_.page, event_of(transfer_id, "fileReady")) < all.size() &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    ASSERT_EQ(count_of(*bob_.page, event_of(transfer_id, "fileReady")), all.size()) << json(bob_.page->frames()).dump();
    ASSERT_EQ(bob_.call("/api/disconnect", json{{"transferId", transfer_id}}).status, 200);
    ASSERT_TRUE(bob_.page->wait_for(event_of(transfer_id, "disconnected"), from, nullptr, 60s));
  }

  // Gives null when the offer is not in Ann's list, which is how the tests see that an offer has
  // ended. Reading a field of that null gives null again, so a comparison with a real value fails
  // instead of throwing.
  json outgoing(const std::string& id) {
    const json offers = ann_.get_json("/api/tag/offers");
    for (const auto& o : offers["outgoing"])
      if (o["id"] == id) return o;
    return nullptr;
  }

  // The order matters: the server is built from the provider, and destruction runs backwards, so
  // the daemons stop first, then the folder goes, then the server, and the provider last.
  OidcProvider idp_{two_users()};
  AccountServer server_{idp_};
  TempDir area_;
  User ann_, bob_;
};

// One continuous story in which later parts rest on earlier ones: offers need the claimed tags and
// the accepted contact, the second offer needs the keys confirmed in the first, and the pin
// checked near the end comes from those transfers. Moving a part means checking what it leaves
// behind for the next.
TEST_F(TagNet, TwoUsersClaimBefriendChatOfferFilesAndForgetAPin) {
  // ---- claims and lookups
  json me = ann_.get_json("/api/tag/me");
  EXPECT_EQ(me["claimed"], false);
  EXPECT_EQ(me["supported"], true);
  EXPECT_EQ(me["tag"], nullptr);
  EXPECT_EQ(ann_.get("/api/tag/me").header("cache-control"), "no-store");

  Reply refused = post(ann_.d, "/api/tag/claim", R"({"tag":"ann_1"})", "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  // The token is missing here too, yet the answer is 422 and not 403: the shape of the body is
  // judged before the token.
  EXPECT_EQ(post(ann_.d, "/api/tag/claim", R"({"name":"ann_1"})", "").status, 422);
  Reply bad = ann_.call("/api/tag/claim", json{{"tag", "1ann"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body), json::parse(R"({"error":"must start with a letter","ok":false})"));

  // "%40" is an escaped "@". The sign is dropped and the letters are lowered, so "@Ann_1" is
  // answered as "ann_1"; claims, lookups and paths below follow the same rule.
  Reply check = ann_.get("/api/tag/check?tag=%40Ann_1");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(json::parse(check.body)["tag"], "ann_1");
  EXPECT_EQ(json::parse(check.body)["available"], true);
  EXPECT_EQ(json::parse(ann_.get("/api/tag/check").body), json::parse(R"({"error":"empty","ok":false})"));
  Reply suggest = ann_.get("/api/tag/suggest?base=Ann");
  ASSERT_EQ(suggest.status, 200) << suggest.body;
  EXPECT_TRUE(json::parse(suggest.body)["suggestions"].is_array());

  Reply claimed = ann_.call("/api/tag/claim", json{{"tag", "@Ann_1"}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(json::parse(claimed.body)["tag"], "ann_1");
  Reply taken = bob_.call("/api/tag/claim", json{{"tag", "ann_1"}});
  ASSERT_EQ(taken.status, 409) << taken.body;
  json t = json::parse(taken.body);
  EXPECT_EQ(t["taken"], true);
  ASSERT_FALSE(t["suggestions"].empty()) << t.dump();
  // `rfind` with position 0 is a starts-with test. The suggestions that follow this prefix can
  // vary, so they are not compared.
  EXPECT_EQ(t["error"].get<std::string>().rfind("that tag is taken (try: ", 0), 0u) << t.dump();
  ASSERT_EQ(bob_.call("/api/tag/claim", json{{"tag", "bob_1"}}).status, 200);
  EXPECT_EQ(json::parse(ann_.get("/api/tag/check?tag=bob_1").body)["available"], false);

  Reply resolved = bob_.get("/api/tag/resolve/ANN_1");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  json r = json::parse(resolved.body);
  EXPECT_EQ(r["tag"], "ann_1");
  // The key is kept in `r` and compared near the end with the one Bob has pinned.
  EXPECT_TRUE(r["pubkey"].is_string()) << r.dump();
  // Looking a tag up does not pin its key.
  EXPECT_EQ(r["pinned"], false);
  EXPECT_EQ(bob_.get("/api/tag/resolve/nobody_here").status, 404);

  // Both inboxes come up on their own after the claims.
  for (User* u : {&ann_, &bob_}) {
    json m = u->me_until([](const json& m) { return m["inboxUp"] == true; });
    ASSERT_EQ(m["inboxUp"], true) << m.dump() << u->d.output();
    EXPECT_EQ(m["claimed"], true);
    EXPECT_EQ(m["hasKey"], true);
    EXPECT_EQ(m["identityReady"], true);
    EXPECT_TRUE(m["serverCaps"].is_array());
    // `tag_event` checks kind, event and id alone, so `up` is tested as well; otherwise an event
    // saying the inbox went down would pass.
    ASSERT_TRUE(u->page->wait_for([](const json& f) { return tag_event("inbox")(f) && f.value("up", false); }));
  }

  // ---- contacts: one request accepted, one declined, a contact removed
  ASSERT_EQ(ann_.call("/api/tag/contacts/request", json{{"tag", "@Bob_1"}}).status, 200);
  // The same request reads as "pendingIn" for Bob and "pendingOut" for Ann.
  json bob_contacts = bob_.get_json("/api/tag/contacts");
  ASSERT_EQ(bob_contacts["contacts"].size(), 1u) << bob_contacts.dump();
  EXPECT_EQ(bob_contacts["contacts"][0]["tag"], "ann_1");
  EXPECT_EQ(bob_contacts["contacts"][0]["state"], "pendingIn");
  EXPECT_EQ(ann_.get_json("/api/tag/contacts")["contacts"][0]["state"], "pendingOut");
  ASSERT_EQ(bob_.call("/api/tag/contacts/accept", json{{"tag", "ann_1"}}).status, 200);
  json ann_contacts = ann_.get_json("/api/tag/contacts");
  ASSERT_EQ(ann_contacts["contacts"].size(), 1u);
  EXPECT_EQ(ann_contacts["contacts"][0]["state"], "trusted");
  // Being a trusted contact and having a pinned key are separate: accepting the request pins
  // nothing.
  EXPECT_EQ(ann_contacts["contacts"][0]["pinned"], false);
  Reply removed = ann_.del("/api/tag/contacts/Bob_1");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json::parse(removed.body), json::parse(R"({"ok":true,"tag":"bob_1"})"));
  EXPECT_TRUE(ann_.get_json("/api/tag/contacts")["contacts"].empty());
  // Neither a removal nor a decline blocks a new request. The last round is accepted, because the
  // offers below expect Ann to be Bob's contact.
  ASSERT_EQ(ann_.call("/api/tag/contacts/request", json{{"tag", "bob_1"}}).status, 200);
  ASSERT_EQ(bob_.call("/api/tag/contacts/decline", json{{"tag", "ann_1"}}).status, 200);
  EXPECT_TRUE(bob_.get_json("/api/tag/contacts")["contacts"].empty()) << bob_.get("/api/tag/contacts").body;
  ASSERT_EQ(ann_.call("/api/tag/contacts/request", json{{"tag", "bob_1"}}).status, 200);
  ASSERT_EQ(bob_.call("/api/tag/contacts/accept", json{{"tag", "ann_1"}}).status, 200);

  // ---- messages, live and listed
  Reply sent = ann_.call("/api/tag/messages", json{{"to", "bob_1"}, {"body", "  hello Bob  "}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string msg = json::parse(sent.body)["id"].get<std::string>();
  auto live = bob_.page->wait_for(tag_event("message", msg));
  ASSERT_TRUE(live) << json(bob_.page->frames()).dump();
  EXPECT_EQ((*live)["from"], "ann_1");
  // The spaces around the text are kept as sent, while a body of nothing but white space is
  // refused as empty.
  EXPECT_EQ((*live)["body"], "  hello Bob  ");
  EXPECT_EQ(json::parse(bob_.call("/api/tag/messages", json{{"to", "ann_1"}, {"body", " \t"}}).body)["error"],
            "empty message");
  json page = bob_.get_json("/api/tag/messages?peer=@Ann_1&limit=50");
  EXPECT_EQ(page["peer"], "ann_1");
  ASSERT_EQ(page["messages"].size(), 1u) << page.dump();
  EXPECT_EQ(page["messages"][0]["id"], msg);
  EXPECT_EQ(page["messages"][0]["out"], false);
  // `out` is relative to the reader: the same message is false for Bob and true for Ann.
  EXPECT_EQ(ann_.get_json("/api/tag/messages?peer=bob_1")["messages"][0]["out"], true);
  EXPECT_EQ(bob_.get("/api/tag/messages?peer=ann_1&limit=x").status, 400);
  ASSERT_EQ(ann_.call("/api/tag/messages/" + msg + "/delete", json::object()).status, 200);
  EXPECT_TRUE(bob_.page->wait_for(tag_event("messageDeleted", msg))) << json(bob_.page->frames()).dump();
  // The sender's delete takes the message out of the receiver's list too.
  EXPECT_TRUE(bob_.get_json("/api/tag/messages?peer=ann_1")["messages"].empty());

  // ---- chat preferences: an update waits for another program's lock
  Reply prefs = ann_.call("/api/tag/chat-prefs", json{{"chats", {{"@Bob_1", {{"muted", true}}}}}});
  ASSERT_EQ(prefs.status, 200) << prefs.body;
  // The key sent as "@Bob_1" is stored under the plain tag "bob_1".
  EXPECT_EQ(json::parse(prefs.body)["chats"]["bob_1"]["muted"], true);
  EXPECT_EQ(ann_.call("/api/tag/chat-prefs", json{{"chats", {{"x", {{"muted", 1}}}}}}).status, 422);
  {
    // This has to be the very file the daemon locks for Ann's account, or the update would not
    // wait.
    const fs::path lock = ann_.d.config_root() / "users" / core::account_dir_name("u-ann") / "chat_prefs.json.lock";
    auto held = core::lock_file(lock, 5000ms);
    ASSERT_TRUE(held) << held.error().text;
    // The request runs in its own process, because it must be under way while the test still holds
    // the lock.
    Process update = start_curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                 R"({"chats":{"carol_1":{"pinned":true}}})", "-H", "x-zorva-csrf: " + ann_.csrf, "-H",
                                 "x-zorva-token: " + ann_.d.token()},
                                ann_.d.url("/api/tag/chat-prefs"));
    // Still running after a second means the update is waiting. The block that follows moves the
    // lock into a local variable, whose end of scope releases it so the request can finish.
    EXPECT_FALSE(update.wait(1s)) << "the update did not wait for the lock";
    { auto released = std::move(*held); }
    Reply done = reply_of(update);
    ASSERT_EQ(done.status, 200) << done.body;
    json chats = json::parse(done.body)["chats"];
    // The update named just carol_1, so the entry for bob_1 has to survive it: updates are merged
    // into the stored chats.
    EXPECT_EQ(chats["bob_1"]["muted"], true);
    EXPECT_EQ(chats["carol_1"]["pinned"], true);
  }
  json got = ann_.get_json("/api/tag/chat-prefs");
  // These are bob_1 and carol_1; the refused update for "x" left nothing behind.
  EXPECT_EQ(got["chats"].size(), 2u) << got.dump();

  // ---- an offer of two picked files, accepted into a picked folder
  const fs::path src = area_ / "src";
  write_file(src / "a.bin", zorva::test::random_bytes(3 * 1048576 + 7, 5));
  write_file(src / "b.txt", "bee");
  // The file exists, but the picker has not returned it yet, and that alone makes the daemon
  // refuse the offer.
  Reply unpicked = ann_.call("/api/tag/offers", json{{"to", "bob_1"}, {"paths", {(src / "a.bin").string()}}});
  EXPECT_EQ(unpicked.status, 403);
  EXPECT_EQ(json::parse(unpicked.body)["error"],
            "refusing to offer a path not chosen via the file picker: " + (src / "a.bin").string());
  EXPECT_EQ(json::parse(ann_.call("/api/tag/offers", json{{"to", "bob_1"}}).body)["error"], "no files to offer");
  ann_.pick("files", {src / "a.bin", src / "b.txt"});
  Reply offered = ann_.call("/api/tag/offers", json{{"to", "@Bob_1"}, {"paths", {(src / "a.bin").string(), (src / "b.txt").string()}}});
  ASSERT_EQ(offered.status, 200) << offered.body;
  json o = json::parse(offered.body);
  const std::string first = o["id"].get<std::string>();
  EXPECT_EQ(o["to"], "bob_1");
  // 3 * 1048576 + 7 is 3145735 bytes for a.bin, and the 3 bytes of "bee" make 3145738.
  EXPECT_EQ(o["totalBytes"], 3 * 1048576 + 7 + 3);
  EXPECT_EQ(o["files"].size(), 2u);
  EXPECT_EQ(outgoing(first)["staged"], true);

  auto seen = bob_.page->wait_for(tag_event("offer", first));
  ASSERT_TRUE(seen) << json(bob_.page->frames()).dump();
  EXPECT_EQ((*seen)["from"], "ann_1");
  json incoming = bob_.get_json("/api/tag/offers")["incoming"];
  ASSERT_EQ(incoming.size(), 1u) << incoming.dump();
  EXPECT_EQ(incoming[0]["id"], first);
  EXPECT_EQ(incoming[0]["isContact"], true);
  EXPECT_EQ(incoming[0]["verified"], false);

  // Both positions are taken before the accept, so the waits below start at the frames this
  // transfer causes.
  const std::size_t a_from = ann_.page->frames().size(), b_from = bob_.page->frames().size();
  const fs::path inbox1 = area_ / "bob-in-1";
  fs::create_directories(inbox1);
  // This folder was never picked. The refusal leaves the offer open, and the accept that follows
  // still succeeds.
  Reply outside = bob_.call("/api/tag/offers/" + first + "/accept", json{{"outDir", (area_ / "elsewhere").string()}});
  EXPECT_EQ(outside.status, 403) << outside.body;
  const std::string recv1 = accept_offer(first, inbox1, true);
  ASSERT_FALSE(recv1.empty());
  auto accepted = ann_.page->wait_for(tag_event("offerAccepted", first), a_from);
  ASSERT_TRUE(accepted) << json(ann_.page->frames()).dump();
  EXPECT_TRUE(std::regex_match((*accepted)["transferId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(outgoing(first)["state"], "accepted");
  // The offer stays in the list after the accept, but it no longer counts as staged.
  EXPECT_EQ(outgoing(first)["staged"], false);
  // The first transfer between the two asks both sides, as a first meeting.
  auto pa = ann_.page->wait_for(prompt_for("sending"), a_from, nullptr, 90s);
  auto pb = bob_.page->wait_for(prompt_for("receiving"), b_from, nullptr, 90s);
  ASSERT_TRUE(pa && pb) << json(ann_.page->frames()).dump() << "\n" << json(bob_.page->frames()).dump();
  EXPECT_EQ((*pa)["firstTime"], true);
  EXPECT_EQ((*pb)["firstTime"], true);
  EXPECT_EQ((*pa)["peerTag"], "bob_1");
  EXPECT_EQ((*pb)["peerTag"], "ann_1");
  // Both pages must show the same string, since comparing it is how the two users recognise each
  // other.
  EXPECT_EQ((*pa)["sas"], (*pb)["sas"]);
  // Each side answers its own prompt, under the `confirmId` that its own page received.
  ASSERT_EQ(bob_.call("/api/confirm-sas", json{{"confirmId", (*pb)["confirmId"]}, {"accept", true}}).status, 200);
  ASSERT_EQ(ann_.call("/api/confirm-sas", json{{"confirmId", (*pa)["confirmId"]}, {"accept", true}}).status, 200);
  ASSERT_NO_FATAL_FAILURE(take_all(recv1, b_from));
  EXPECT_EQ(zorva::test::bytes_differ(read_file(inbox1 / "a.bin"), read_file(src / "a.bin")), "");
  EXPECT_EQ(read_file(inbox1 / "b.txt"), "bee");
  // The offer is done once the delivery is complete: it leaves the list.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!outgoing(first).is_null() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(outgoing(first).is_null()) << ann_.get("/api/tag/offers").body;

  // ---- the next offer: the pinned, verified keys need no prompt
  write_file(src / "c.bin", zorva::test::random_bytes(200000, 6));
  ann_.pick("files", {src / "c.bin"});
  Reply again = ann_.call("/api/tag/offers", json{{"to", "bob_1"}, {"paths", {(src / "c.bin").string()}}});
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string second = json::parse(again.body)["id"].get<std::string>();
  ASSERT_TRUE(bob_.page->wait_for(tag_event("offer", second)));
  // The first offer showed false here; the confirmed transfer in between has made the difference.
  EXPECT_EQ(bob_.get_json("/api/tag/offers")["incoming"][0]["verified"], true);
  const std::size_t b_next = bob_.page->frames().size();
  // The prompts of the first transfer are already counted in this sum. It has to be unchanged
  // after the second one, which shows that neither side was asked again.
  const std::size_t prompts = count_of(*ann_.page, prompt_for("sending")) + count_of(*bob_.page, prompt_for("receiving"));
  const fs::path inbox2 = area_ / "bob-in-2";
  fs::create_directories(inbox2);
  // `alsoTrust` is false this time, so the missing prompt is owed to what the first transfer
  // stored.
  const std::string recv2 = accept_offer(second, inbox2, false);
  ASSERT_NO_FATAL_FAILURE(take_all(recv2, b_next));
  EXPECT_EQ(zorva::test::bytes_differ(read_file(inbox2 / "c.bin"), read_file(src / "c.bin")), "");
  EXPECT_EQ(count_of(*ann_.page, prompt_for("sending")) + count_of(*bob_.page, prompt_for("receiving")), prompts);

  // ---- a declined and a cancelled offer end the other side's wait
  ann_.pick("files", {src / "b.txt"});
  // Used for two offers after a single pick: a chosen path can be offered again.
  const json b_txt{{"to", "bob_1"}, {"paths", {(src / "b.txt").string()}}};
  const std::string declined = json::parse(ann_.call("/api/tag/offers", b_txt).body)["id"].get<std::string>();
  ASSERT_TRUE(bob_.page->wait_for(tag_event("offer", declined)));
  ASSERT_EQ(bob_.call("/api/tag/offers/" + declined + "/decline", json::object()).status, 200);
  EXPECT_TRUE(ann_.page->wait_for(tag_event("offerDeclined", declined))) << json(ann_.page->frames()).dump();
  EXPECT_TRUE(outgoing(declined).is_null());
  // Once declined, the offer is gone for Bob as well, so a late accept finds nothing.
  EXPECT_EQ(bob_.call("/api/tag/offers/" + declined + "/accept", json::object()).status, 404);

  const std::string canceled = json::parse(ann_.call("/api/tag/offers", b_txt).body)["id"].get<std::string>();
  ASSERT_TRUE(bob_.page->wait_for(tag_event("offer", canceled)));
  ASSERT_EQ(ann_.call("/api/tag/offers/" + canceled + "/cancel", json::object()).status, 200);
  EXPECT_TRUE(bob_.page->wait_for(tag_event("offerCanceled", canceled))) << json(bob_.page->frames()).dump();
  EXPECT_TRUE(bob_.get_json("/api/tag/offers")["incoming"].empty());

  // ---- pins: listed and forgotten
  json pins = bob_.get_json("/api/tag/pins");
  // Two transfers from the same person leave one pin, not two.
  ASSERT_EQ(pins["pins"].size(), 1u) << pins.dump();
  EXPECT_EQ(pins["pins"][0]["tag"], "ann_1");
  EXPECT_EQ(pins["pins"][0]["verified"], true);
  EXPECT_EQ(pins["pins"][0]["pubkey"], r["pubkey"]);
  EXPECT_EQ(bob_.get_json("/api/tag/contacts")["contacts"][0]["verified"], true);
  // "al" breaks the rule for the length of a tag, and the answer names that rule instead of
  // reporting a missing pin.
  EXPECT_EQ(json::parse(bob_.del("/api/tag/pins/al").body)["error"], "too short");
  ASSERT_EQ(bob_.del("/api/tag/pins/@Ann_1").status, 200);
  EXPECT_TRUE(bob_.get_json("/api/tag/pins")["pins"].empty());
  EXPECT_EQ(bob_.get_json("/api/tag/resolve/ann_1")["pinned"], false);

  // ---- the tag switched off, then signing out: the inbox ends
  Reply off = ann_.call("/api/tag/settings", json{{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json::parse(off.body), json::parse(R"({"enabled":false,"localEnabled":false,"ok":true})"));
  // Read once, without polling: the inbox has to be down by the time the settings request is
  // answered. Coming up again takes a while, so that is polled below.
  EXPECT_EQ(ann_.get_json("/api/tag/me")["inboxUp"], false);
  ASSERT_EQ(ann_.call("/api/tag/settings", json{{"enabled", true}}).status, 200);
  ASSERT_EQ(ann_.me_until([](const json& m) { return m["inboxUp"] == true; })["inboxUp"], true);
  ASSERT_EQ(post(ann_.d, "/api/auth/logout", "", ann_.csrf).status, 200);
  json out = ann_.me_until([](const json& m) { return m["signedIn"] == false; });
  EXPECT_EQ(out["signedIn"], false);
  EXPECT_EQ(out["inboxUp"], false);
  EXPECT_EQ(out["tag"], nullptr);
  Reply signed_out = ann_.get("/api/tag/contacts");
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_EQ(json::parse(signed_out.body)["signedOut"], true);
}

// Ann signs out in the command-line program while her daemon runs: the
// daemon follows on its next tag pass, and the storage integration she had
// connected on its page is no longer reachable through it.
TEST_F(TagNet, AnAccountThatLeavesElsewhereTakesItsStorageConnectionAlong) {
  // The "local-mount" provider takes a plain folder as its bucket, so the test needs no storage
  // service.
  const fs::path store = area_ / "nas";
  fs::create_directories(store);
  Reply saved = ann_.call("/api/s3/save", json{{"name", "NAS"}, {"provider", "local-mount"}, {"bucket", store.string()}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = json::parse(saved.body).value("id", "");
  ASSERT_EQ(json::parse(ann_.call("/api/s3/connect", json{{"id", id}}).body)["ok"], true);
  // A folder made through the connection shows that it works before the logout, so the "not
  // connected" at the end is a real change.
  ASSERT_EQ(json::parse(ann_.call("/api/s3/mkdir", json{{"sub", "docs"}}).body)["ok"], true);
  ASSERT_EQ(ann_.get_json("/api/s3/state")["connectedId"], id);

  Process::Options o;
  // With the daemon's environment, the command-line program signs out the same account the daemon
  // is using.
  o.env = ann_.d.env();
  Process logout = Process::spawn({zorva::test::program("zorva").string(), "logout"}, o);
  ASSERT_EQ(logout.wait(60s), std::optional<int>(0)) << logout.output();
  json me = ann_.me_until([](const json& m) { return m["signedIn"] == false; });
  ASSERT_EQ(me["signedIn"], false) << me.dump() << ann_.d.output();

  // Not polled: once the daemon reports the account as signed out, the storage connection must
  // already be closed.
  EXPECT_EQ(ann_.get_json("/api/s3/state")["connectedId"], nullptr);
  EXPECT_EQ(json::parse(ann_.call("/api/s3/list", json::object()).body)["error"], "not connected");
}

}  // namespace
}  // namespace zorva::webd::testing
