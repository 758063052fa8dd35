// The tag service of a started zorva_signal over HTTP, with provider tokens
// for several accounts and live /ws connections: claims and their races,
// checks, suggestions, keys, settings, resolution, contacts with their
// events and replays, the profile key across restarts, the gates, and the
// hub's replays and tag rooms over real rows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- claims

TEST(TagService, ClaimMeCheckSuggestKeySettingsAndResolveAsTwoNewUsers) {
  // alice and bob claim in turn, while carol stays without a tag until the last steps and serves
  // the refusals for such accounts. bob's name holds an "@" because the suggestions further down
  // are cut there.
  TagServer s({user("alice", "Alice"), user("bob", "bob@example.org"), user("carol")});

  auto me = s.get("alice", "/tag/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.content_type, "application/json");
  // The answers are compared as whole texts, so a member added, dropped or put in another place
  // fails the test too.
  EXPECT_EQ(me.body, R"({"claimed":false,"enabled":true,"hasKey":false,"tag":""})");

  // A typed tag is stored and answered in its normal form.
  auto claimed = s.post("alice", "/tag/claim", {{"tag", "@Alice"}, {"pubkey", key('A')}});
  EXPECT_EQ(claimed.status, 200);
  EXPECT_EQ(claimed.body, R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"alice"})");
  // `claimed.body` is the reference from here on: reading the tag and repeating the claim must
  // both give it back unchanged.
  EXPECT_EQ(s.get("alice", "/tag/me").body, claimed.body);
  // The log line carries pseudonyms only.
  ASSERT_TRUE(s.process().wait_for_line("\"tag_claim\"", 10s));
  // Searched only once the claim's log line has arrived, since before that a miss would prove
  // nothing. The quotes are part of the search, so it finds the account's name as a whole JSON
  // value and not as part of a longer word.
  EXPECT_EQ(s.process().output().find("\"alice\""), std::string::npos);

  // A repeated claim with another key changes nothing.
  EXPECT_EQ(s.post("alice", "/tag/claim", {{"tag", "alice"}, {"pubkey", key('B')}}).body, claimed.body);
  // The answer only says that there is a key, so the row has to show which one was kept.
  EXPECT_EQ(s.sql("SELECT pubkey FROM tag_users WHERE user_sub = 'alice'"), key('A'));

  // The second account meets the taken tag and its alternatives.
  auto taken = s.post("bob", "/tag/claim", {{"tag", "alice"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, R"({"error":"taken","suggestions":["alice_1","alice_2","alice_3","alice_4","alice_5"]})");
  // The check brings the wish to its normal form first, so "ALICE" meets the stored "alice" and
  // offers the same alternatives as the refused claim.
  EXPECT_EQ(s.get("bob", "/tag/check?tag=ALICE").body,
            R"({"available":false,"suggestions":["alice_1","alice_2","alice_3","alice_4","alice_5"]})");
  // %40 is an encoded "@", which is dropped like the one in a typed tag.
  EXPECT_EQ(s.get("bob", "/tag/check?tag=%40Bobby").body, R"({"available":true})");
  auto short_check = s.get("bob", "/tag/check?tag=ab");
  // A wish that breaks the rules is an error of its own and not merely "not available", so the
  // client can tell the user what to change.
  EXPECT_EQ(short_check.status, 400);
  EXPECT_EQ(short_check.body, R"({"error":"too short"})");
  EXPECT_EQ(s.get("bob", "/tag/check").status, 400);  // the framework's refusal
  // Suggestions for the token's user name (up to "@"), or for a wish.
  EXPECT_EQ(s.get("bob", "/tag/suggest").body, R"({"suggestions":["bob","bob_1","bob_2","bob_3","bob_4"]})");
  // alice is taken, so this list begins at alice_1, whereas the free name bob leads its own list
  // above.
  EXPECT_EQ(s.get("bob", "/tag/suggest?base=Alice").body,
            R"({"suggestions":["alice_1","alice_2","alice_3","alice_4","alice_5"]})");
  // A wish that gives nothing to build on falls back to the list for the user's own name.
  EXPECT_EQ(s.get("bob", "/tag/suggest?base=+").body, R"({"suggestions":["bob","bob_1","bob_2","bob_3","bob_4"]})");

  // Claimed without a key, then the key filled by a repeated claim.
  EXPECT_EQ(s.post("bob", "/tag/claim", {{"tag", "Bob"}}).body,
            R"({"claimed":true,"enabled":true,"hasKey":false,"tag":"bob"})");
  // In SQL a NULL operand makes the whole concatenation NULL, so each column is replaced by a word
  // first. "NULLNULL" therefore means that both the key and its time are unset.
  EXPECT_EQ(s.sql("SELECT coalesce(pubkey, 'NULL') || coalesce(pubkey_set_at::text, 'NULL') FROM tag_users "
                  "WHERE user_sub = 'bob'"),
            "NULLNULL");
  EXPECT_EQ(s.post("bob", "/tag/claim", {{"tag", "bob"}, {"pubkey", key('C')}}).body,
            R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"bob"})");
  // Filling in the key stamps both columns with the same time. "t" is how psql prints true.
  EXPECT_EQ(s.sql("SELECT pubkey_set_at = updated_at FROM tag_users WHERE user_sub = 'bob'"), "t");
  // robert is free, so this refusal can only come from the rule of one tag per account.
  auto other = s.post("bob", "/tag/claim", {{"tag", "robert"}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"error":"tag already claimed by this account"})");

  // Resolution, settings and key publication.
  EXPECT_EQ(s.get("alice", "/tag/resolve/@BOB").body, R"({"pubkey":")" + key('C') + R"(","tag":"bob"})");
  auto off = s.call("bob", "PUT", "/tag/settings", R"({"enabled":false})");
  EXPECT_EQ(off.body, R"({"enabled":false})");
  // A switched-off tag must look to others exactly like one that does not exist.
  auto hidden = s.get("alice", "/tag/resolve/bob");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, R"({"error":"not found"})");
  // The owner still sees the tag, and the key survives the switch.
  EXPECT_EQ(s.get("bob", "/tag/me").body, R"({"claimed":true,"enabled":false,"hasKey":true,"tag":"bob"})");
  // A repeated claim reports the stored state; it does not switch the tag on again.
  EXPECT_EQ(s.post("bob", "/tag/claim", {{"tag", "bob"}}).body,
            R"({"claimed":true,"enabled":false,"hasKey":true,"tag":"bob"})");
  // Switched off is not given up: the name stays occupied, even when its own holder asks.
  EXPECT_EQ(s.get("bob", "/tag/check?tag=bob").json()["available"], false);
  EXPECT_EQ(s.call("bob", "PUT", "/tag/settings", R"({"enabled":true})").body, R"({"enabled":true})");
  // Read before the new key is published, as the lower bound for the time compared below.
  const std::string before = s.sql("SELECT pubkey_set_at FROM tag_users WHERE user_sub = 'bob'");
  auto published = s.post("bob", "/tag/key", {{"pubkey", key('D')}});
  EXPECT_EQ(published.status, 200);
  EXPECT_EQ(published.body, "{}");
  EXPECT_EQ(s.get("alice", "/tag/resolve/bob").json()["pubkey"], key('D'));
  // Greater or equal, because both writes may fall into the same unit of the clock.
  EXPECT_GE(std::stoll(s.sql("SELECT pubkey_set_at FROM tag_users WHERE user_sub = 'bob'")), std::stoll(before));

  // The key test comes before the database, also for an account without a tag.
  for (const std::string& bad : {std::string(43, 'A'), key('A') + "A", std::string(42, 'A') + "==",
                                 std::string(42, 'A') + "-=", std::string(42, 'A') + " =", std::string()}) {
    // The list above holds 43 characters without the "=", then 45 characters, then three texts of
    // the right length 44 that fail on a character alone: a second "=", a "-" from outside the
    // standard Base64 alphabet, and a space. The empty text comes last. carol has no tag, so if
    // the database were asked first she would get "claim a tag first" instead.
    for (const char* who : {"bob", "carol"}) {
      auto r = s.post(who, "/tag/key", {{"pubkey", bad}});
      EXPECT_EQ(r.status, 400) << who << " " << bad;
      EXPECT_EQ(r.body, R"({"error":"invalid pubkey"})");
    }
  }
  // With a well-formed key the request gets past the key test, and now the missing tag is what
  // stops it.
  EXPECT_EQ(s.post("carol", "/tag/key", {{"pubkey", key('E')}}).body, R"({"error":"claim a tag first"})");
  EXPECT_EQ(s.call("carol", "PUT", "/tag/settings", R"({"enabled":true})").status, 409);
  // The valid tag beside the bad key is not stored, so carol still has no tag for the rows below.
  EXPECT_EQ(s.post("carol", "/tag/claim", {{"tag", "carol"}, {"pubkey", "abc"}}).body, R"({"error":"invalid pubkey"})");

  // Bodies are read before the sign-in gate.
  struct Body {
    // The status tells how far the body got: 415 for a type that is not JSON, 400 for broken JSON,
    // and 422 for JSON of the wrong shape, such as a missing, null, mistyped or repeated member.
    // The "+json" type is answered with 422 and not 415, so it counts as JSON.
    std::string route, method, content_type, body;
    int status;
  } bodies[] = {
      {"/tag/claim", "POST", "text/plain", R"({"tag":"carol"})", 415},
      {"/tag/claim", "POST", "application/json", R"({"tag":)", 400},
      {"/tag/claim", "POST", "application/json", R"({"pubkey":"x"})", 422},
      {"/tag/claim", "POST", "application/json", R"({"tag":"carol","pubkey":null})", 422},
      {"/tag/claim", "POST", "application/json", R"({"tag":"carol","tag":"carol2"})", 422},
      {"/tag/claim", "POST", "application/json", R"({"tag":5})", 422},
      {"/tag/settings", "PUT", "application/json", R"({"enabled":"yes"})", 422},
      {"/tag/settings", "PUT", "application/json", R"({"enabled":null})", 422},
      {"/tag/settings", "PUT", "application/json", R"({"enabled":1})", 422},
      {"/tag/settings", "PUT", "application/json", "{}", 422},
      {"/tag/key", "POST", "application/json", R"({"other":1})", 422},
      {"/tag/contacts/request", "POST", "application/vnd.x+json", R"({"tag":["a"]})", 422},
      // Read off the I/O threads, with the same answer.
      {"/tag/claim", "POST", "application/json", R"({"pad":")" + std::string(70000, 'p') + R"(","tag":"a","tag":"b"})",
       422},
  };
  for (const auto& b : bodies)
    for (const std::string who : {"carol", ""}) {
      // Sent through http() because call() has no way to name another content type.
      auto r = http(s.port(), b.method, b.route,
                    who.empty() ? std::map<std::string, std::string>{{"content-type", b.content_type}}
                                : std::map<std::string, std::string>{{"content-type", b.content_type},
                                                                     {"authorization", "Bearer " + s.token(who)}},
                    b.body);
      // A body over 64 KiB is parsed only for a caller that signed in.
      if (who.empty() && b.body.size() > 65536) {
        // The padding alone is 70000 characters, past the 65536 of the condition, so the unsigned
        // caller meets the gate first and the repeated `tag` is never reported.
        EXPECT_EQ(r.status, 401) << b.route << " " << r.body;
        continue;
      }
      EXPECT_EQ(r.status, b.status) << b.route << " " << b.body << " " << r.body;
      // Plain text marks the framework's answer; the service's own errors are JSON.
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << b.body;
    }
  // Members not named are ignored.
  EXPECT_EQ(s.post("carol", "/tag/claim", {{"tag", "carol"}, {"extra", {1, 2}}}).json()["tag"], "carol");
  // One row each for alice, bob and carol: none of the refused claims has left anything behind.
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_users"), "3");
}

TEST(TagService, NameRulesReservedNamesAndTheClaimBudget) {
  // Each account gets a part of its own, because refused claims count towards the budget too: dave
  // takes the name rules, erin the reserved names, and frank spends his whole burst.
  TagServer s(users({"dave", "erin", "frank"}));
  struct Case {
    std::string tag;
    std::string error;
  } rules[] = {
      {"", "empty"},
      {"@", "empty"},
      {"a b", "invalid character"},
      {"al!ce", "invalid character"},
      {"ab", "too short"},
      {std::string(33, 'a'), "too long"},
      {"1abc", "must start with a letter"},
      {"_abc", "must start with a letter"},
      {"\xc3\xa9t\xc3\xa9", "invalid character"},
  };
  // Nine rows make nine claims by dave, one below the burst of ten. A tenth row would still fit;
  // from the eleventh on the answer would be "rate limited" instead of the rule's error.
  for (const auto& c : rules) {
    // The tag is tested before the key.
    auto r = s.post("dave", "/tag/claim", {{"tag", c.tag}, {"pubkey", "bad"}});
    // Every row also carries a bad key, so an answer about the key would mean that the order of
    // the tests had changed.
    EXPECT_EQ(r.status, 400) << c.tag;
    EXPECT_EQ(r.error(), c.error) << c.tag;
  }
  // The spellings mix case and a leading "@", so the reserved list must be compared with the
  // normal form. These eight claims and erin's last one below make nine, which stays within her
  // budget.
  for (const char* name : {"admin", "@Root", "ZORVA", "Bot", "@everyone", "noreply", "zorvatag", "sElF"}) {
    auto r = s.post("erin", "/tag/claim", {{"tag", name}});
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, R"({"error":"reserved"})") << name;
    // The "@" has to be encoded in the query: "@Root" is sent as "%40Root", where `name + 1` skips
    // the sign.
    auto c = s.get("erin", std::string("/tag/check?tag=") + (name[0] == '@' ? "%40" + std::string(name + 1) : name));
    // Unlike a name that breaks the rules, a reserved one is well formed, so the check answers 200
    // with alternatives.
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.json()["available"], false) << name;
    EXPECT_FALSE(c.json()["suggestions"].empty()) << name;
  }
  EXPECT_EQ(s.get("erin", "/tag/check?tag=Admin").body,
            R"({"available":false,"suggestions":["admin_1","admin_2","admin_3","admin_4","admin_5"]})");
  // Neither the refused claims nor the checks have stored a row.
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_users"), "0");

  // Ten claims in a burst, refused ones included; the eleventh is refused
  // before anything is looked at. /tag/me has no budget.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.post("frank", "/tag/claim", {{"tag", "x"}}).status, 400) << i;
  // "frank" is a valid and free tag, so without the budget this claim would succeed.
  auto limited = s.post("frank", "/tag/claim", {{"tag", "frank"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");
  // Twelve reads, more than the ten claims allowed, from the account that has just run out.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(s.get("frank", "/tag/me").status, 200);
  EXPECT_EQ(s.post("erin", "/tag/claim", {{"tag", "erin"}}).status, 200);  // another account
}

TEST(TagService, ClaimRacesAreDecidedByTheDatabase) {
  // twin and dup each race against themselves further down; u0 to u9 race against each other.
  std::vector<OidcProvider::Client> accounts = users({"twin", "dup"});
  for (int i = 0; i < 10; ++i) accounts.push_back(user("u" + std::to_string(i)));
  TagServer s(accounts);

  // Ten accounts, one tag.
  std::vector<HttpReply> replies(10);
  at_once(10, [&](int i) { replies[i] = s.post("u" + std::to_string(i), "/tag/claim", {{"tag", "race"}}); });
  int won = 0, lost = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++won;
      EXPECT_EQ(r.json()["tag"], "race");
    } else {
      ++lost;
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.error(), "taken");
      // The alternatives are the same for every loser, as race is the only tag stored at this
      // point.
      EXPECT_EQ(r.json()["suggestions"], json({"race_1", "race_2", "race_3", "race_4", "race_5"}));
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, 9);
  // The replies alone could agree while a second row existed, so the table is counted as well.
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_users"), "1");

  // One account, two tags: one is held, the other refused as the account's second.
  for (int round = 0; round < 3; ++round) {
    const std::string who = "twin";
    // The account must be without a tag again, or both claims of the next round would be refused.
    s.sql("DELETE FROM tag_users WHERE user_sub = 'twin'");
    std::vector<HttpReply> two(2);
    at_once(2, [&](int i) { two[i] = s.post(who, "/tag/claim", {{"tag", i ? "twin_b" : "twin_a"}}); });
    const int ok = (two[0].status == 200) + (two[1].status == 200);
    // The messages print both bodies, since the winner is not known in advance.
    EXPECT_EQ(ok, 1) << two[0].body << " " << two[1].body;
    for (const auto& r : two)
      if (r.status != 200) {
        // twin_a and twin_b are different names, so the loser must hear about its account and not
        // that the tag is "taken".
        EXPECT_EQ(r.body, R"({"error":"tag already claimed by this account"})");
      }
    EXPECT_EQ(s.sql("SELECT count(*) FROM tag_users WHERE user_sub = 'twin'"), "1");
  }

  // One account, the same tag twice at once: both answer as a claim of it.
  std::vector<HttpReply> same(2);
  // Whichever request comes second finds the account's own tag and must not be told that it is
  // taken.
  at_once(2, [&](int i) { same[i] = s.post("dup", "/tag/claim", {{"tag", "dup"}, {"pubkey", key('Q')}}); });
  for (const auto& r : same) EXPECT_EQ(r.body, R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"dup"})");
}

// ---------------------------------------------------------------- contacts

TEST(TagService, ContactRequestsFollowTheTransitionTableWithLiveEvents) {
  // Beside the pair alice and bob, carol leaves a request waiting, sync sends the marker events,
  // dora has no key, eddy is switched off, zed never claims a tag, and ratey spends the request
  // budget.
  TagServer s(users({"alice", "bob", "carol", "sync", "dora", "eddy", "zed", "ratey"}));
  for (const char* u : {"alice", "bob", "carol", "sync", "eddy", "ratey"})
    ASSERT_EQ(s.post(u, "/tag/claim", {{"tag", u}, {"pubkey", key('K')}}).status, 200) << u;
  ASSERT_EQ(s.post("dora", "/tag/claim", {{"tag", "dora"}}).status, 200);  // no key
  ASSERT_EQ(s.call("eddy", "PUT", "/tag/settings", R"({"enabled":false})").status, 200);

  // A request to a user without a connection waits as a replay.
  EXPECT_EQ(s.post("carol", "/tag/contacts/request", {{"tag", "@BOB"}}).body, "{}");
  // Connected only after carol's request, so the event can reach bob solely as a replay.
  auto bob = std::make_unique<TagSocket>(s.port(), s.token("bob"));
  // next_frame() and not next_event(), because the envelope around the payload is checked here as
  // well.
  auto first = bob->next_frame(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"type":"tagEvent","code":"","payload":{"from":"carol","kind":"contactRequest","replay":true}})");
  // subscribed() returns once alice's subscription is known to work, and it removes sync's request
  // again. bob needs no such step, as carol's replay has already proved his subscription.
  auto alice = subscribed(s, "alice", "sync", "alice");

  // Shows the relation as seen from both sides, one row per owner, for example "alice>pending_out
  // bob>pending_in". Without rows string_agg gives NULL, which psql prints as an empty text, so ""
  // in the table means no relation.
  auto rows = [&] {
    return s.sql("SELECT string_agg(owner_sub || '>' || state, ' ' ORDER BY owner_sub) FROM tag_contacts "
                 "WHERE owner_sub IN ('alice','bob') AND peer_sub IN ('alice','bob')");
  };
  // The steps build on one another: each starts from the rows the one before has left, so they
  // cannot be reordered or dropped singly. `rows` is the state after the step, also for a refused
  // one, which must leave it as it was.
  struct Step {
    const char* actor;
    const char* route;  // request, accept, decline, remove
    const char* target;
    int status;
    const char* body;
    const char* heard_by;  // who gets an event, or nullptr
    const char* kind;
    const char* rows;
  } table[] = {
      {"alice", "accept", "bob", 409, R"({"error":"no pending request"})", nullptr, nullptr, ""},
      {"alice", "request", "bob", 200, "{}", "bob", "contactRequest", "alice>pending_out bob>pending_in"},
      {"alice", "request", "Bob", 200, "{}", nullptr, nullptr, "alice>pending_out bob>pending_in"},
      {"alice", "accept", "bob", 409, R"({"error":"no pending request"})", nullptr, nullptr,
       "alice>pending_out bob>pending_in"},
      {"bob", "accept", "@alice", 200, "{}", "alice", "contactAccepted", "alice>trusted bob>trusted"},
      {"alice", "request", "bob", 409, R"({"error":"already trusted"})", nullptr, nullptr, "alice>trusted bob>trusted"},
      {"bob", "request", "alice", 409, R"({"error":"already trusted"})", nullptr, nullptr, "alice>trusted bob>trusted"},
      {"bob", "accept", "alice", 409, R"({"error":"no pending request"})", nullptr, nullptr, "alice>trusted bob>trusted"},
      {"bob", "decline", "alice", 200, "{}", nullptr, nullptr, ""},
      {"bob", "request", "alice", 200, "{}", "alice", "contactRequest", "alice>pending_in bob>pending_out"},
      {"alice", "request", "bob", 200, "{}", "bob", "contactAccepted", "alice>trusted bob>trusted"},
      {"alice", "remove", "BOB", 200, "{}", nullptr, nullptr, ""},
      {"alice", "remove", "bob", 200, "{}", nullptr, nullptr, ""},
      {"bob", "request", "alice", 200, "{}", "alice", "contactRequest", "alice>pending_in bob>pending_out"},
      {"bob", "remove", "alice", 200, "{}", nullptr, nullptr, ""},
      {"alice", "request", "bob", 200, "{}", "bob", "contactRequest", "alice>pending_out bob>pending_in"},
      {"bob", "accept", "alice", 200, "{}", "alice", "contactAccepted", "alice>trusted bob>trusted"},
  };
  // Holds the times of the request made last, for comparison when it is repeated.
  std::string created;
  for (const auto& st : table) {
    SCOPED_TRACE(std::string(st.actor) + " " + st.route + " " + st.target);
    const std::string route = st.route;
    // Removing is a DELETE with the tag in the path; the other three are a POST with the tag in
    // the body.
    HttpReply r = route == "remove" ? s.call(st.actor, "DELETE", std::string("/tag/contacts/") + st.target)
                                    : s.post(st.actor, "/tag/contacts/" + route, {{"tag", st.target}});
    EXPECT_EQ(r.status, st.status);
    EXPECT_EQ(r.body, st.body);
    // Where nobody should hear anything, the step does not wait for silence. A stray event would
    // stay queued and turn up as the wrong one at that connection's next read.
    if (st.heard_by) {
      auto& sock = std::string(st.heard_by) == "alice" ? alice : bob;
      auto ev = sock->next_event();
      ASSERT_TRUE(ev);
      // Compared whole, so a live event that carried a `replay` member would fail here.
      EXPECT_EQ(ev->dump(), json({{"from", st.actor}, {"kind", st.kind}}).dump());
    }
    EXPECT_EQ(rows(), st.rows);
    // A repeated request keeps the rows' times.
    if (std::string(st.rows) == "alice>pending_out bob>pending_in" && route == "request") {
      // Three steps come here. The first request and the one after the last removal have a
      // listener and store their times; the repeat for "Bob" has none and must find the stored
      // times unchanged.
      std::string times = s.sql("SELECT string_agg(created_at || '/' || updated_at, ' ' ORDER BY owner_sub) "
                                "FROM tag_contacts WHERE owner_sub IN ('alice','bob') AND peer_sub IN ('alice','bob')");
      if (st.heard_by) created = times;
      else EXPECT_EQ(times, created);
    }
  }
  // No event went anywhere else: the next one each connection gets is this marker.
  for (auto* who : {"alice", "bob"}) EXPECT_EQ(s.post("sync", "/tag/contacts/request", {{"tag", who}}).status, 200);
  // The two requests from sync stay open after this: alice's list and bob's replay below count on
  // them.
  for (auto* sock : {alice.get(), bob.get()}) {
    auto ev = sock->next_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->dump(), R"({"from":"sync","kind":"contactRequest"})");
  }

  // The list: trusted with the live mark, pending both ways without it.
  auto list = s.get("alice", "/tag/contacts").json();
  // bob is trusted since the table's last step, and sync is there through the marker request. The
  // size is asserted because the indexes below rely on it.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["tag"], "bob");
  EXPECT_EQ(list[0]["state"], "trusted");
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["pubkey"], key('K'));
  EXPECT_EQ(list[1]["state"], "pendingIn");
  EXPECT_EQ(list[1]["tag"], "sync");
  EXPECT_EQ(list[1]["online"], false);  // sync has no connection anyway
  auto carol_list = s.get("carol", "/tag/contacts");
  // The expected text below takes `since` from the answer itself, as that time cannot be known in
  // advance; every other member is fixed.
  EXPECT_EQ(carol_list.json().size(), 1u);
  // bob is connected, but a pending relation shows no live mark.
  EXPECT_EQ(carol_list.json()[0].dump(),
            json({{"online", false}, {"pubkey", key('K')}, {"since", carol_list.json()[0]["since"]},
                  {"state", "pendingOut"}, {"tag", "bob"}})
                .dump());
  // Position 1 is right behind the opening "[", so the first object begins with these members in
  // this order.
  EXPECT_EQ(carol_list.body.find("{\"online\":false,\"pubkey\":"), 1u);  // members in byte order
  bob.reset();
  bool offline = false;
  // The server learns of the closed connection only some time after the client has gone, so the
  // list is polled up to 100 times at 50 ms, about 5 seconds in all.
  for (int i = 0; i < 100 && !offline; ++i) {
    offline = s.get("alice", "/tag/contacts").json()[0]["online"] == false;
    if (!offline) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(offline);
  // A switched-off contact is still listed with its key; a peer without a tag row is not.
  s.sql("UPDATE tag_users SET enabled = FALSE WHERE user_sub = 'bob'");
  // Read straight after the switch in the database, so the list must not treat a disabled contact
  // as the resolution does, which hides it.
  EXPECT_EQ(s.get("alice", "/tag/contacts").json()[0]["pubkey"], key('K'));
  s.sql("UPDATE tag_users SET enabled = TRUE WHERE user_sub = 'bob'");
  // ghost has a relation but no row in `tag_users`, so there is no tag to show for it and the list
  // stays at two entries.
  s.sql("INSERT INTO tag_contacts VALUES ('alice', 'ghost', 'trusted', 1, 1)");
  EXPECT_EQ(s.get("alice", "/tag/contacts").json().size(), 2u);

  // Carol's request is still replayed to bob's next connection; once declined, no more.
  bob = std::make_unique<TagSocket>(s.port(), s.token("bob"));
  // Collected first and compared as a whole, so that a missing event and a wrong order both show
  // in the failure message. carol asked before sync and is expected first.
  std::vector<std::string> replayed;
  for (int i = 0; i < 2; ++i)
    if (auto ev = bob->next_event()) replayed.push_back((*ev)["from"]);
  EXPECT_EQ(replayed, (std::vector<std::string>{"carol", "sync"}));
  EXPECT_EQ(s.post("bob", "/tag/contacts/decline", {{"tag", "carol"}}).body, "{}");
  EXPECT_EQ(s.post("bob", "/tag/contacts/decline", {{"tag", "sync"}}).body, "{}");
  // Declining takes the relation from the requester's list too, not just from the decliner's.
  EXPECT_EQ(s.get("carol", "/tag/contacts").body, "[]");
  bob = std::make_unique<TagSocket>(s.port(), s.token("bob"));
  // This may reach bob live or as a replay, depending on whether his subscription is already
  // registered, so the check below looks only at the sender.
  EXPECT_EQ(s.post("sync", "/tag/contacts/request", {{"tag", "bob"}}).status, 200);
  auto next = bob->next_event();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["from"], "sync");  // carol's declined request was not replayed first

  // Refusals of the two routes.
  struct Refusal {
    // A request gives the same "not found" for a missing key, a switched-off tag, an unknown one
    // and a text that is no tag, and so does not reveal which it was. An accept does tell an
    // invalid tag from a missing request.
    const char* actor;
    const char* route;
    const char* target;
    int status;
    const char* error;
  } refusals[] = {
      {"bob", "request", "dora", 404, "not found"},   // no key
      {"bob", "request", "eddy", 404, "not found"},     // switched off
      {"bob", "request", "ab", 404, "not found"},     // not a tag
      {"bob", "request", "nobody", 404, "not found"},
      {"bob", "request", "@Bob", 400, "cannot add yourself"},
      {"bob", "accept", "ab", 400, "invalid tag"},
      {"bob", "accept", "nobody", 409, "no pending request"},
      {"bob", "accept", "dora", 409, "no pending request"},
      {"bob", "accept", "bob", 409, "no pending request"},
      {"zed", "request", "bob", 409, "claim a tag first"},
      {"zed", "accept", "bob", 409, "claim a tag first"},
      {"bob", "decline", "ab", 400, "invalid tag"},
  };
  for (const auto& r : refusals) {
    auto got = s.post(r.actor, std::string("/tag/contacts/") + r.route, {{"tag", r.target}});
    EXPECT_EQ(got.status, r.status) << r.route << " " << r.target;
    // The expected body is built with the same JSON library, so the quoting is the same for every
    // message.
    EXPECT_EQ(got.body, json({{"error", r.error}}).dump()) << r.route << " " << r.target;
  }
  // %20 is a space, which no tag may contain.
  EXPECT_EQ(s.call("bob", "DELETE", "/tag/contacts/a%20b").body, R"({"error":"invalid tag"})");
  // Without a tag of one's own one can still list, decline and remove.
  EXPECT_EQ(s.get("zed", "/tag/contacts").body, "[]");
  // Declining and removing answer "{}" even when there is nothing to take away, so a client may
  // repeat them freely.
  EXPECT_EQ(s.post("zed", "/tag/contacts/decline", {{"tag", "bob"}}).body, "{}");
  EXPECT_EQ(s.call("zed", "DELETE", "/tag/contacts/nobody").body, "{}");
  // An accept finds the owner of a switched-off tag.
  EXPECT_EQ(s.post("eddy", "/tag/contacts/request", {{"tag", "bob"}}).status, 200);
  // eddy cannot be found by others while switched off, but he may ask bob himself, and the accept
  // must then find him.
  EXPECT_EQ(s.post("bob", "/tag/contacts/accept", {{"tag", "eddy"}}).body, "{}");

  // Twenty requests in a burst, failed ones included; the 21st is refused.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.post("ratey", "/tag/contacts/request", {{"tag", "ab"}}).status, 404);
  // bob is a target that could be found, so only the spent budget explains this answer.
  EXPECT_EQ(s.post("ratey", "/tag/contacts/request", {{"tag", "bob"}}).body, R"({"error":"rate limited"})");
  // 409 and not 429 shows that the accept got as far as looking for a pending request.
  EXPECT_EQ(s.post("ratey", "/tag/contacts/accept", {{"tag", "bob"}}).status, 409);  // accepts are not limited
}

// ---------------------------------------------------------------- resolution

TEST(TagService, ResolutionAnswersOneNotFoundAndLookupsShareABudget) {
  // bright is the one tag that resolves. dim, nokey and emptykey each lack one condition, and
  // looker does the counted lookups, so no other account's requests may be added to its count.
  TagServer s(users({"bright", "dim", "nokey", "emptykey", "looker", "other"}));
  for (const char* u : {"bright", "dim", "emptykey"})
    ASSERT_EQ(s.post(u, "/tag/claim", {{"tag", u}, {"pubkey", key('R')}}).status, 200);
  ASSERT_EQ(s.post("nokey", "/tag/claim", {{"tag", "nokey"}}).status, 200);
  ASSERT_EQ(s.call("dim", "PUT", "/tag/settings", R"({"enabled":false})").status, 200);
  // Written by SQL because /tag/key turns away a key that is not of the accepted form.
  s.sql("UPDATE tag_users SET pubkey = '' WHERE user_sub = 'emptykey'");

  // Counts what looker has spent: 4 resolutions that succeed and 11 that fail make 15, and the
  // loop below adds 13 to reach 28. A path added to either list is made up for there, as long as
  // the sum stays within 28.
  int lookups = 0;
  auto resolve = [&](const std::string& path) {
    ++lookups;
    return s.get("looker", "/tag/resolve/" + path);
  };
  for (const char* path : {"bright", "@BRIGHT", "Bright", "%40bRight"}) {
    // The four spellings all lead to the one stored tag, and the answer names it in its normal
    // form.
    auto r = resolve(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"pubkey":")" + key('R') + R"(","tag":"bright"})") << path;
  }
  for (const char* path : {"dim", "nokey", "emptykey", "ghost", "ab", "1abc", "_abc", "a%20b", "al%21ce",
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "%C3%A9t%C3%A9"}) {
    auto r = resolve(path);
    // Switched off, without a key, unknown or malformed: the caller must not be able to tell these
    // apart, so status and body are the same for all of them.
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"not found"})") << path;
  }
  // Asked by bright, so it does not touch looker's count.
  EXPECT_EQ(s.get("bright", "/tag/resolve/bright").status, 200);  // one's own tag
  // An unsigned request is refused by the gate and costs nothing.
  EXPECT_EQ(s.get("", "/tag/resolve/bright").status, 401);

  // 30 lookups of one account in a burst: resolutions, checks, suggestions.
  while (lookups < 28) resolve("ghost");
  // This check and the suggestion after it are lookups 29 and 30, the last ones allowed in the
  // burst.
  EXPECT_EQ(s.get("looker", "/tag/check?tag=free").status, 200);
  EXPECT_EQ(s.get("looker", "/tag/suggest").status, 200);
  for (const std::string path : {"/tag/resolve/bright", "/tag/check?tag=free", "/tag/suggest?base=x"}) {
    // Each of the three routes is now refused, including one for a tag that resolved before, which
    // shows that they draw on one budget.
    auto r = s.get("looker", path);
    EXPECT_EQ(r.status, 429) << path;
    EXPECT_EQ(r.body, R"({"error":"rate limited"})");
  }
  EXPECT_EQ(s.get("other", "/tag/resolve/bright").status, 200);
  // Reading one's own tag is no lookup and still works with the budget gone.
  EXPECT_EQ(s.get("looker", "/tag/me").status, 200);
}

// ---------------------------------------------------------------- profile key

TEST(TagService, ProfileKeysStayAcrossCallsAndRestarts) {
  TagServer s(users({"pk", "pair", "other"}));
  // The first request creates the key, and its body is the reference for all later ones.
  auto first = s.get("pk", "/tag/profile-key");
  ASSERT_EQ(first.status, 200);
  auto j = first.json();
  // The key cannot be foreseen, so it is taken from the answer itself. What this fixes is the
  // rest: generation 1, the order of the members, and nothing beside them.
  EXPECT_EQ(first.body, R"({"gen":1,"key":")" + j["key"].get<std::string>() + "\"}");
  const std::string k = j["key"];
  // 64 hexadecimal digits stand for 32 bytes, which is the length of the stored value checked
  // below.
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.sql("SELECT length(key) FROM profile_keys WHERE user_sub = 'pk'"), "32");

  // Two first requests at once: one key for both.
  std::vector<HttpReply> both(2);
  // Neither request finds a row at the start, so both may try to create one; they must still end
  // up with the same key.
  at_once(2, [&](int i) { both[i] = s.get("pair", "/tag/profile-key"); });
  EXPECT_EQ(both[0].body, both[1].body);
  EXPECT_NE(both[0].json()["key"], k);

  // Six hundred in a burst (a script's commands each read the key once),
  // and ten more a second while they go out; then 429. Another account is
  // not affected.
  const auto t0 = std::chrono::steady_clock::now();
  // Starts at 1 because the first request above has already been served from the same budget.
  int served = 1;
  HttpReply r = s.get("pk", "/tag/profile-key");
  // The cap of 5000 ends the loop if no limit ever comes; the body check after it then fails.
  for (; r.status == 200 && served < 5000; r = s.get("pk", "/tag/profile-key")) {
    ASSERT_EQ(r.body, first.body) << served;
    ++served;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.body, R"({"error":"rate limited"})");
  EXPECT_GE(served, 600);
  // The bound grows with the time taken, as ten requests a second are added meanwhile. After 2.5
  // seconds it is 601 + 25 + 1 = 627.
  EXPECT_LE(served, 601 + static_cast<int>(secs * 10.0) + 1) << secs;
  EXPECT_EQ(s.get("other", "/tag/profile-key").status, 200);
  // Without a token the gate answers, so the request is not charged to anyone.
  EXPECT_EQ(s.get("", "/tag/profile-key").body, R"({"error":"missing bearer token"})");

  // A new process: the same key (and a fresh budget).
  s.restart();
  // Being served at all shows the new budget, since pk had run out just before the restart.
  EXPECT_EQ(s.get("pk", "/tag/profile-key").body, first.body);
  EXPECT_EQ(s.get("pair", "/tag/profile-key").body, both[0].body);
  // Erased: a new key of generation 1. A row stored by other means is shown whole.
  s.sql("DELETE FROM profile_keys WHERE user_sub = 'pk'");
  auto renewed = s.get("pk", "/tag/profile-key").json();
  // Generation 1 again although the key differs: the number belongs to the row, and the erased row
  // has left no trace of the old one.
  EXPECT_NE(renewed["key"], k);
  EXPECT_EQ(renewed["gen"], 1);
  // The row exists because `other` asked for its key above; without that the UPDATE would change
  // nothing. The literal is three bytes, the first of them zero, so the answer must keep the
  // leading "00" and must not insist on 32 bytes.
  s.sql("UPDATE profile_keys SET key = '\\x00ff10'::bytea, gen = 7 WHERE user_sub = 'other'");
  EXPECT_EQ(s.get("other", "/tag/profile-key").body, R"({"gen":7,"key":"00ff10"})");
  // pk, pair and other: the erased row of pk was made anew by the request after it.
  EXPECT_EQ(s.sql("SELECT count(*) FROM profile_keys"), "3");
}

// ---------------------------------------------------------------- gates

const char* const kTagRoutes[][2] = {
    {"GET", "/tag/me"},
    {"GET", "/tag/suggest"},
    {"GET", "/tag/check?tag=abc"},
    {"POST", "/tag/claim"},
    {"PUT", "/tag/settings"},
    {"POST", "/tag/key"},
    {"GET", "/tag/resolve/abc"},
    {"GET", "/tag/contacts"},
    {"POST", "/tag/contacts/request"},
    {"POST", "/tag/contacts/accept"},
    {"POST", "/tag/contacts/decline"},
    {"DELETE", "/tag/contacts/abc"},
    {"GET", "/tag/profile-key"},
};

// Gives each route a body of the right shape, so that the reading of bodies lets it pass and the
// gate is what answers. The values need not be valid: "x" is no proper key, but the gate refuses
// before the key is tested.
std::string route_body(const std::string& path) {
  if (path == "/tag/settings") return R"({"enabled":true})";
  if (path == "/tag/key") return R"({"pubkey":"x"})";
  if (path == "/tag/claim" || path.rfind("/tag/contacts/", 0) == 0) return R"({"tag":"abc"})";
  return {};
}

TEST(TagService, TheGatesComeBeforeTheService) {
  // Signed in, but no database: 503 before any budget; unsigned: 401.
  TagServer nodb(users({"alice"}), false, true);
  for (const auto& [method, path] : kTagRoutes) {
    // `method` is a plain char pointer, so it is compared with a std::string; two pointers would
    // be compared by address.
    const std::string body = method == std::string("GET") || method == std::string("DELETE") ? "" : route_body(path);
    auto signed_in = nodb.call("alice", method, path, body);
    EXPECT_EQ(signed_in.status, 503) << path;
    // The raw string needs its own delimiter `x`, because the message itself contains a
    // parenthesis followed by a quote, which would end a plain one.
    EXPECT_EQ(signed_in.body, R"x({"error":"zorvatag is not configured on this server (needs ZORVA_PG)"})x") << path;
    auto anonymous = nodb.call("", method, path, body);
    EXPECT_EQ(anonymous.status, 401) << path;
    EXPECT_EQ(anonymous.body, R"({"error":"missing bearer token"})") << path;
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(nodb.get("alice", "/tag/profile-key").status, 503);

  // Sends the Authorization header exactly as given, whereas call() always builds a complete one
  // from a provider token.
  auto with = [&](const std::string& authorization) {
    return http(nodb.port(), "GET", "/tag/me", {{"authorization", authorization}});
  };
  // A scheme with only spaces behind it, and a scheme other than Bearer, both count as no token at
  // all rather than as an invalid one.
  EXPECT_EQ(with("Bearer     ").body, R"({"error":"missing bearer token"})");
  EXPECT_EQ(with("Basic abc").body, R"({"error":"missing bearer token"})");
  auto garbage = with("Bearer abc.def");
  EXPECT_EQ(garbage.status, 401);
  // Only the beginning is compared, as the rest is the reason the token was refused.
  EXPECT_EQ(garbage.error().rfind("invalid token: ", 0), 0u) << garbage.body;
  // A valid token without a subject.
  auto signer = nodb.provider().signer();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Issuer, audience and an expiry 300 seconds ahead are all in order, and the provider's own
  // signer signs it, so the missing subject is the only thing left to refuse.
  json claims = {{"iss", nodb.provider().issuer()}, {"aud", nodb.provider().audience()}, {"exp", now + 300}};
  auto no_sub = with("Bearer " + signer.sign(json({{"alg", "RS256"}, {"kid", signer.kid()}}).dump(), claims.dump()));
  EXPECT_EQ(no_sub.body, R"({"error":"token has no subject"})");
  // An empty subject is treated like a missing one, as it names no account either.
  claims["sub"] = "";
  auto empty_sub = with("Bearer " + signer.sign(json({{"alg", "RS256"}, {"kid", signer.kid()}}).dump(), claims.dump()));
  EXPECT_EQ(empty_sub.body, R"({"error":"token has no subject"})");

  // Without required sign-in: 503 whatever the headers and the database.
  TagServer open(users({"alice"}), true, false);
  for (const auto& [method, path] : kTagRoutes) {
    const std::string body = method == std::string("GET") || method == std::string("DELETE") ? "" : route_body(path);
    // alice's valid token must change nothing here, even though this server does have a database.
    for (const std::string who : {"", "alice"}) {
      auto r = open.call(who, method, path, body);
      EXPECT_EQ(r.status, 503) << path;
      EXPECT_EQ(r.body, R"x({"error":"zorvatag requires the hub to run with auth (ZORVA_REQUIRE_AUTH)"})x") << path;
    }
  }
  // A malformed body is the framework's answer, before the gate.
  EXPECT_EQ(open.call("", "POST", "/tag/claim", R"({"tag":1})").status, 422);
}

// ---------------------------------------------------------------- the hub over rows

TEST(TagService, TheHubReplaysRowsAndAdmitsOnlyTheTagRoomsParties) {
  // The three accounts can all be found, so whatever the hub refuses them below comes from the
  // rows and not from a missing tag.
  TagServer s(users({"sender", "recipient", "stranger"}));
  for (const char* u : {"sender", "recipient", "stranger"})
    ASSERT_EQ(s.post(u, "/tag/claim", {{"tag", u}, {"pubkey", key('S')}}).status, 200);
  // 2147483647, the expiry of the offers that must still be open; o2 gets 3 instead and has long
  // run out.
  const std::string far = std::to_string(std::numeric_limits<std::int32_t>::max());
  // The rows are written directly, so the hub is tested on the stored state alone. o1 is open and
  // must be replayed to the recipient, o2 has expired and must not be, and o3 is accepted and
  // carries the room used below. The two messages are undelivered, as `delivered_at` is left out.
  s.sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, "
        "room_token, created_at, updated_at, expires_at) VALUES "
        "('o1', 'sender', 'recipient', '[{\"n\":\"a.txt\",\"s\":5}]', 1, 5, 'created', NULL, 1, 1, " + far + "), "
        "('o2', 'sender', 'recipient', '[]', 0, 0, 'created', NULL, 2, 2, 3), "
        "('o3', 'sender', 'recipient', '[]', 0, 7, 'accepted', 't#room3', 3, 3, " + far + ");"
        "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES "
        "('m1', 'sender', 'recipient', 'first', 10), ('m2', 'sender', 'recipient', 'second', 11);");

  {
    TagSocket r(s.port(), s.token("recipient"));
    auto offer = r.next_event();
    ASSERT_TRUE(offer);
    // The stored text of the files arrives as a JSON array and not as a string. The `key` is the
    // one claimed above.
    EXPECT_EQ(offer->dump(), json({{"expiresAt", std::stoll(far)}, {"files", {{{"n", "a.txt"}, {"s", 5}}}},
                                   {"from", "sender"}, {"id", "o1"}, {"key", key('S')}, {"kind", "offer"},
                                   {"replay", true}, {"totalBytes", 5}})
                                 .dump());
    // The messages come in the order they were written, directly after o1. Had o2 or o3 been
    // replayed as an offer, it would stand in the place of one of them.
    for (const char* body : {"first", "second"}) {
      auto m = r.next_event();
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)["kind"], "message");
      EXPECT_EQ((*m)["body"], body);
      EXPECT_EQ((*m)["from"], "sender");
    }
  }
  // Only what was handed over is marked; the expired offer stays as it was.
  EXPECT_EQ(s.sql("SELECT string_agg(id || '=' || state, ' ' ORDER BY id) FROM tag_offers"),
            "o1=delivered o2=created o3=accepted");
  // Both messages were handed over above, so neither may be left for another replay.
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NULL"), "0");
  {
    TagSocket sender(s.port(), s.token("sender"));
    auto accepted = sender.next_event();
    ASSERT_TRUE(accepted);
    // The requester of the offer learns of the acceptance on connecting, together with the room to
    // join.
    EXPECT_EQ(accepted->dump(),
              R"({"from":"recipient","id":"o3","kind":"offerAccepted","replay":true,"room":"t#room3"})");
  }

  // The room of the accepted offer admits its two parties in their roles.
  TagSocket a(s.port(), s.token("sender"), {join_frame("t#room3", "sender")});
  TagSocket b(s.port(), s.token("recipient"), {join_frame("t#room3", "receiver")});
  // Read only after both have connected, because peerJoined needs the other side to be there;
  // waiting on `a` before opening `b` would run into the timeout.
  for (TagSocket* sock : {&a, &b}) {
    auto f = sock->next_frame(10s);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, R"({"type":"peerJoined","code":"t#room3","payload":{"relay":false}})");
  }
  // The refusal for the real room. The cases below put their own code into it, and the last check
  // uses it as it is.
  const std::string refused = R"({"type":"error","code":"t#room3","payload":{"message":"tag room not authorized"}})";
  struct Case {
    const char* who;
    const char* code;
    const char* role;
  } cases[] = {{"stranger", "t#room3", "sender"}, {"recipient", "t#room3", "sender"}, {"sender", "t#nothing", "sender"}};
  for (const auto& c : cases) {
    TagSocket x(s.port(), s.token(c.who), {join_frame(c.code, c.role)});
    auto f = x.next_frame(10s);
    ASSERT_TRUE(f) << c.who;
    // 7 is the length of "t#room3"; for the third case the text then names "t#nothing". All three
    // get the same message, so it does not tell whether the room exists.
    EXPECT_EQ(*f, std::string(refused).replace(refused.find("t#room3"), 7, c.code)) << c.who;
  }
  // A switched-off recipient closes the room.
  s.sql("UPDATE tag_users SET enabled = FALSE WHERE user_sub = 'recipient'");
  // The same join from the same account was admitted as `a` above, so the recipient's switch is
  // all that can account for the refusal.
  TagSocket late(s.port(), s.token("sender"), {join_frame("t#room3", "sender")});
  auto f = late.next_frame(10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, refused);
}

}  // namespace
}  // namespace zorva::test
