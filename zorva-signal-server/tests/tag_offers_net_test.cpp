// Tag offers and messages of a started zorva_signal over HTTP, with
// provider tokens for several accounts and live /ws connections: creation
// and its limits, acceptance with one room, the transition table driven
// through the routes, the contact request that rides along an acceptance,
// listing, and messages sent, replayed, listed and deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ASSERT_EQ in a void helper returns from the helper alone, so after a failed claim the test
// carries on with the remaining accounts unclaimed. Each account claims its own name as its tag,
// which lets the tests use one string both as account and as tag. All accounts share the same
// public key.
void claim_all(TagServer& s, std::initializer_list<const char*> who) {
  for (const char* u : who) ASSERT_EQ(s.post(u, "/tag/claim", {{"tag", u}, {"pubkey", key('K')}}).status, 200) << u;
}

// Sizes stay unsigned 64-bit all the way into the JSON, which the overflow case with two files of
// 2^63 bytes depends on.
json files(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
  json out = json::array();
  for (const auto& [n, size] : list) out.push_back({{"n", n}, {"s", size}});
  return out;
}

// Reads the state straight from the table, because a request to the listing route would itself
// move an offer from created to delivered.
std::string offer_state(TagServer& s, const std::string& id) {
  return s.sql("SELECT state FROM tag_offers WHERE id = '" + id + "'");
}

// Upper-case digits fail, and so does any length other than n.
bool is_hex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Makes `a` and `b` trusted contacts of each other.
void befriend(TagServer& s, const std::string& a, const std::string& b) {
  // The request has to come first: it creates the pending entry that the second call accepts. As
  // in claim_all, a failed assertion leaves only this helper.
  ASSERT_EQ(s.post(a, "/tag/contacts/request", {{"tag", b}}).status, 200);
  ASSERT_EQ(s.post(b, "/tag/contacts/accept", {{"tag", a}}).status, 200);
}

// ---------------------------------------------------------------- offers

TEST(TagOffers, AnOfferReachesTheRecipientAndTwoAcceptancesShareOneRoom) {
  // The lifetime is passed with a leading plus sign. The check on expires_at - created_at below
  // shows that it was read as 86400 seconds and not dropped.
  TagServer s(users({"alice", "bob", "carol", "sync"}), true, true, {{"ZORVA_TAG_OFFER_TTL_SECS", "+86400"}});
  claim_all(s, {"alice", "bob", "carol", "sync"});
  // Both connections exist before the offer is created. That is why the offer is pushed to bob at
  // once, and why alice receives the acceptance events further down.
  auto bob = subscribed(s, "bob", "sync", "bob");
  auto alice = subscribed(s, "alice", "sync", "alice");

  // The recipient is written with an at sign and in capitals, yet resolves to bob. The stated
  // total of 3 is below the sum 5 + 7, so 12 appears in the event and in both lists.
  auto created = s.post("alice", "/tag/offers", {{"to", "@BOB"}, {"files", files({{"a.txt", 5}, {"b", 7}})}, {"totalBytes", 3}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["offerId"];
  EXPECT_TRUE(is_hex(id, 32)) << id;
  // Comparing the dumped text checks more than the values: nlohmann::json keeps object keys
  // sorted, so the reply must hold exactly these members, in this order and without extra spaces.
  // The expiry is taken from the reply itself because the clock decides it.
  EXPECT_EQ(created.body, json({{"expiresAt", created.json()["expiresAt"]}, {"offerId", id}}).dump());
  EXPECT_EQ(s.sql("SELECT expires_at - created_at FROM tag_offers WHERE id = '" + id + "'"), "86400");
  auto ev = bob->next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), json({{"expiresAt", created.json()["expiresAt"]}, {"files", files({{"a.txt", 5}, {"b", 7}})},
                              {"from", "alice"}, {"id", id}, {"key", key('K')}, {"kind", "offer"}, {"totalBytes", 12}})
                            .dump());
  // The push to a live connection has already advanced the state. The offer to carol below, who
  // has no connection, stays at created.
  EXPECT_EQ(offer_state(s, id), "delivered");

  // Both lists.
  auto incoming = s.get("bob", "/tag/offers").json();
  // An assertion rather than an expectation, since the lines below index element 0.
  ASSERT_EQ(incoming["incoming"].size(), 1u);
  EXPECT_EQ(incoming["outgoing"], json::array());
  EXPECT_EQ(incoming["incoming"][0].dump(),
            json({{"createdAt", incoming["incoming"][0]["createdAt"]}, {"expiresAt", created.json()["expiresAt"]},
                  {"files", files({{"a.txt", 5}, {"b", 7}})}, {"from", "alice"}, {"fromKey", key('K')}, {"id", id},
                  {"isContact", false}, {"totalBytes", 12}})
                .dump());
  // The extra brace level around the offer makes a one-element array. The room is present as null
  // until somebody accepts.
  EXPECT_EQ(s.get("alice", "/tag/offers").body,
            json({{"incoming", json::array()},
                  {"outgoing", {{{"id", id}, {"room", nullptr}, {"state", "delivered"}, {"to", "bob"}, {"totalBytes", 12}}}}})
                .dump());

  // The sender cannot accept its own offer; the recipient accepts twice.
  auto own = s.post("alice", "/tag/offers/" + id + "/accept", json::object());
  // Acting in the wrong role gets the same answer as acting in the wrong state, so the reply does
  // not say which of the two was the cause.
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(own.body, R"({"error":"offer not available"})");
  // The first call moves the offer to accepted and stores a room; the second finds it accepted and
  // gets that stored room back. A client that lost the first reply can therefore repeat the call.
  auto first = s.post("bob", "/tag/offers/" + id + "/accept", json::object());
  auto second = s.post("bob", "/tag/offers/" + id + "/accept", json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string room = first.json()["room"];
  EXPECT_EQ(room.substr(0, 2), "t#");
  EXPECT_TRUE(is_hex(room.substr(2), 32)) << room;
  EXPECT_EQ(first.body, json({{"room", room}, {"senderOnline", true}}).dump());
  EXPECT_EQ(second.json()["room"], room);
  // Each acceptance sends its own event, including the repeated one, so alice has two identical
  // events to take off the queue. Leaving one there would upset the marker check at the end.
  for (int i = 0; i < 2; ++i) {
    auto accepted = alice->next_event();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->dump(), json({{"from", "bob"}, {"id", id}, {"kind", "offerAccepted"}, {"room", room}}).dump());
  }
  // Acceptance removes the offer from the recipient's list, while the sender still sees it and
  // learns the room from it.
  EXPECT_EQ(s.get("bob", "/tag/offers").json()["incoming"], json::array());
  EXPECT_EQ(s.get("alice", "/tag/offers").json()["outgoing"][0]["room"], room);

  // The room admits exactly the two parties.
  {
    // Both sockets must be open together, since each waits for the notice that the other one has
    // joined. The block closes them when it ends.
    TagSocket a(s.port(), s.token("alice"), {join_frame(room, "sender")});
    TagSocket b(s.port(), s.token("bob"), {join_frame(room, "receiver")});
    for (TagSocket* x : {&a, &b}) EXPECT_EQ(x->next_frame(10s).value_or(""), R"({"type":"peerJoined","code":")" + room + R"(","payload":{"relay":false}})");
    TagSocket c(s.port(), s.token("carol"), {join_frame(room, "receiver")});
    // The fallbacks turn a timeout or a frame of another shape into an empty message, which fails
    // the comparison instead of throwing.
    EXPECT_EQ(json::parse(c.next_frame(10s).value_or("{}")).value("payload", json::object()).value("message", ""),
              "tag room not authorized");
  }

  // Completion by either party, once; it tells nobody.
  EXPECT_EQ(s.post("bob", "/tag/offers/" + id + "/complete", json::object()).body, "{}");
  // bob's completion has moved the offer to done, and completing is possible from accepted alone,
  // so alice's call is refused although she is a party.
  EXPECT_EQ(s.post("alice", "/tag/offers/" + id + "/complete", json::object()).status, 409);
  EXPECT_EQ(offer_state(s, id), "done");
  EXPECT_EQ(s.get("alice", "/tag/offers").json()["outgoing"], json::array());

  // An offline recipient: no event; the listing marks it delivered.
  auto later = s.post("alice", "/tag/offers", {{"to", "carol"}, {"files", files({{"c", 1}})}});
  const std::string later_id = later.json()["offerId"];
  // This check has to stand before carol's listing, because that listing is what changes the
  // state.
  EXPECT_EQ(offer_state(s, later_id), "created");
  EXPECT_EQ(s.get("carol", "/tag/offers").json()["incoming"][0]["id"], later_id);
  EXPECT_EQ(offer_state(s, later_id), "delivered");
  EXPECT_EQ(s.get("carol", "/tag/offers").json()["incoming"].size(), 1u);  // listed again

  // Nothing else reached the connections: the next events are these markers.
  ASSERT_EQ(s.post("sync", "/tag/contacts/request", {{"tag", "bob"}}).status, 200);
  ASSERT_EQ(s.post("sync", "/tag/contacts/request", {{"tag", "alice"}}).status, 200);
  EXPECT_EQ(bob->next_event().value_or(json())["from"], "sync");
  EXPECT_EQ(alice->next_event().value_or(json())["from"], "sync");
}

// The number and order of requests matter here: rex's calls are counted towards the burst limit
// checked further down. Adding or removing a call by rex before that point means changing the
// start value of the counting loop.
TEST(TagOffers, CreationChecksAndLimits) {
  TagServer s(users({"rex", "tim", "ann", "zed", "many", "full"}));
  claim_all(s, {"rex", "tim", "ann", "many", "full"});

  // Checks, in order, each costing one unit of the sender's budget.
  const json one = files({{"f", 1}});
  // 100 entries are the most that pass and 101 are refused, which brackets the file count limit.
  json hundred = json::array(), too_many = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"n", "f" + std::to_string(i)}, {"s", 1}});
  too_many = hundred;
  too_many.push_back({{"n", "x"}, {"s", 1}});
  std::string cyrillic;
  // The letter takes two bytes, so the name is 255 characters but 510 bytes long. It passes, and
  // one more letter fails: the name limit counts characters, not bytes.
  for (int i = 0; i < 255; ++i) cyrillic += "\xd0\x96";
  // 100 names of 150 characters: every name is valid, the summary is not.
  json wide = json::array();
  // An entry with an empty name and a one-digit size takes 14 bytes, so the list comes to 100 *
  // (14 + 150) + 99 commas + 2 brackets = 16501 bytes, above the 16384 allowed.
  for (int i = 0; i < 100; ++i) wide.push_back({{"n", std::string(150, 'w')}, {"s", 1}});
  // A null error marks a request that must succeed. The rows also pin the order of checks: zed,
  // who has no tag, writes to a recipient that would be refused as well, and hears about the
  // missing tag first.
  struct Case {
    const char* who;
    json body;
    int status;
    const char* error;
  } cases[] = {
      {"zed", {{"to", "x"}, {"files", one}}, 409, "claim a tag first"},
      {"rex", {{"to", "x"}, {"files", one}}, 404, "not found"},
      {"rex", {{"to", "nobody"}, {"files", one}}, 404, "not found"},
      {"rex", {{"to", "@Rex"}, {"files", one}}, 400, "cannot send to yourself"},
      {"rex", {{"to", "ann"}, {"files", json::array()}}, 400, "invalid file count"},
      {"rex", {{"to", "ann"}, {"files", too_many}}, 400, "invalid file count"},
      {"rex", {{"to", "ann"}, {"files", files({{"", 1}})}}, 400, "invalid file name"},
      {"rex", {{"to", "ann"}, {"files", {{{"n", cyrillic + "\xd0\x96"}, {"s", 1}}}}}, 400, "invalid file name"},
      {"rex", {{"to", "ann"}, {"files", wide}}, 400, "files summary too large"},
      {"rex", {{"to", "ann"}, {"files", hundred}}, 200, nullptr},
      {"rex", {{"to", "ann"}, {"files", {{{"n", cyrillic}, {"s", 1}}}}}, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = s.post(c.who, "/tag/offers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 80) << " " << r.body;
    if (c.error) {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
    }
  }
  // A summary of exactly 16384 bytes passes, one byte more does not.
  auto summary_of = [](std::size_t bytes) {
    // 64 entries {"n":"<name>","s":1}: 14 bytes each besides the name, 63
    // commas and the brackets.
    const std::size_t names = bytes - 2 - 64 * 14 - 63;
    json out = json::array();
    for (std::size_t i = 0; i < 64; ++i) {
      // Spreads the name characters evenly, the first entries taking the remainder. For 16384
      // bytes, 15423 characters are left: 63 names of 241 and one of 240. For 16385 there are
      // 15424, so all 64 names have 241. Each name stays below 255 characters, so the summary size
      // alone decides.
      const std::size_t len = names / 64 + (i < names % 64 ? 1 : 0);
      out.push_back({{"n", std::string(len, 'q')}, {"s", 1}});
    }
    return out;
  };
  EXPECT_EQ(s.post("rex", "/tag/offers", {{"to", "ann"}, {"files", summary_of(16384)}}).status, 200);
  EXPECT_EQ(s.post("rex", "/tag/offers", {{"to", "ann"}, {"files", summary_of(16385)}}).body,
            R"({"error":"files summary too large"})");
  // A disabled tag cannot be addressed; a disabled sender still sends.
  s.sql("UPDATE tag_users SET enabled = FALSE WHERE user_sub = 'tim'");
  // The answer is the same 404 that an unknown tag gets, so a sender cannot tell a disabled tag
  // from one that does not exist.
  EXPECT_EQ(s.post("rex", "/tag/offers", {{"to", "tim"}, {"files", one}}).status, 404);
  EXPECT_EQ(s.post("tim", "/tag/offers", {{"to", "ann"}, {"files", one}}).status, 200);
  s.sql("UPDATE tag_users SET enabled = TRUE WHERE user_sub = 'tim'");
  // Twenty attempts in a burst, refused ones included; the 21st is refused.
  for (int calls = 13; calls < 20; ++calls) EXPECT_EQ(s.post("rex", "/tag/offers", {{"to", "x"}, {"files", one}}).status, 404);
  // This request is valid and would otherwise succeed, so the refusal can come only from the
  // used-up budget.
  auto limited = s.post("rex", "/tag/offers", {{"to", "ann"}, {"files", one}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");

  // The stored total: the larger of the stated total and the sum, capped.
  struct Total {
    // Expected totals are strings because they are compared with the text that the SQL helper
    // returns. In the last row two sizes of 2^63 add up to 2^64, which would wrap to 0 in 64 bits;
    // the stored value has to be the largest signed 64-bit number instead.
    json body;
    std::string stored;
  } totals[] = {
      {{{"to", "ann"}, {"files", files({{"a", 5}, {"b", 6}})}}, "11"},
      {{{"to", "ann"}, {"files", files({{"a", 5}, {"b", 6}})}, {"totalBytes", 4}}, "11"},
      {{{"to", "ann"}, {"files", files({{"a", 5}})}, {"totalBytes", 99}}, "99"},
      {{{"to", "ann"}, {"files", files({{"a", 1ull << 63}, {"b", 1ull << 63}})}}, "9223372036854775807"},
  };
  // tim sends these because rex's budget is spent; the budget belongs to the account.
  for (const auto& t : totals) {
    auto r = s.post("tim", "/tag/offers", t.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.sql("SELECT total_bytes FROM tag_offers WHERE id = '" + r.json()["offerId"].get<std::string>() + "'"),
              t.stored);
  }
  // Names are stored escaped and read back as sent.
  const std::string odd = "q\"uo\\te\nline \xf0\x9f\x98\x80";
  auto named = s.post("tim", "/tag/offers", {{"to", "ann"}, {"files", files({{odd.c_str(), 1}})}});
  // The quote, the backslash and the newline are stored as JSON escapes, while the four-byte emoji
  // stays as plain UTF-8.
  EXPECT_EQ(s.sql("SELECT files_json FROM tag_offers WHERE id = '" + named.json()["offerId"].get<std::string>() + "'"),
            "[{\"n\":\"q\\\"uo\\\\te\\nline \xf0\x9f\x98\x80\",\"s\":1}]");
  // ann's list holds many offers by now, so the check counts matches instead of relying on a
  // position.
  const json listed = s.get("ann", "/tag/offers").json()["incoming"];
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const json& o) { return o["files"][0]["n"] == odd; }), 1);
  // A stored list that does not read is listed empty.
  s.sql("UPDATE tag_offers SET files_json = '[{\"n\":\"a\"}]' WHERE id = '" +
        named.json()["offerId"].get<std::string>() + "'");
  const json relisted = s.get("ann", "/tag/offers").json()["incoming"];
  for (const auto& o : relisted)
    if (o["id"] == named.json()["offerId"]) {
      // The replaced list lacks the size member. Only the file list falls back to empty; the total
      // is still 1 because it comes from its own column and not from the list.
      EXPECT_EQ(o["files"], json::array());
      EXPECT_EQ(o["totalBytes"], 1);
    }

  // Bodies are read before the sign-in gate.
  struct Body {
    // The three codes separate three stages: 415 for the content type, 400 for text that is not
    // JSON, and 422 for JSON of the wrong shape, such as a missing member, a repeated key or a
    // size that is negative or fractional.
    std::string content_type, body;
    int status;
  } bodies[] = {
      {"text/plain", R"({"to":"ann","files":[]})", 415},
      {"application/json", R"({"to":)", 400},
      {"application/json", R"({"to":"ann"})", 422},
      {"application/json", R"({"to":"ann","files":[{"n":"a","s":-1}]})", 422},
      {"application/json", R"({"to":"ann","files":[{"n":"a","s":1.5}]})", 422},
      {"application/json", R"({"to":"ann","files":[{"n":"a"}]})", 422},
      {"application/json", R"({"to":"ann","files":[{"n":"a","s":1,"n":"b"}]})", 422},
      {"application/json", R"({"to":"ann","to":"ann","files":[]})", 422},
      {"application/json", R"({"to":"ann","files":[],"totalBytes":-1})", 422},
  };
  // No authorization header is sent. Were the sign-in checked first, these requests would fail on
  // that and not with the codes listed here.
  for (const auto& b : bodies) {
    auto r = http(s.port(), "POST", "/tag/offers", {{"content-type", b.content_type}}, b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
  }

  // 32 outstanding offers per sender (accepted ones counted whatever their
  // age, open ones while unexpired), 256 pending per recipient.
  std::string rows;
  // Even rows are open with an expiry far ahead, odd rows are accepted with an expiry of 2, long
  // past. That makes 16 + 15 = 31 rows, and all of them must count for the next offer to be the
  // 32nd.
  for (int i = 0; i < 31; ++i)
    rows += "('m" + std::to_string(i) + "', 'many', 'ann', '[]', 1, 1, '" + (i % 2 ? "accepted" : "created") +
            "', 1, 1, " + (i % 2 ? "2" : "99999999999") + "),";
  // Neither of these two rows may count: one is open but expired, the other unexpired but done. If
  // either did, the offer sent next would already be refused.
  rows += "('old', 'many', 'ann', '[]', 1, 1, 'created', 1, 1, 2), ('gone', 'many', 'ann', '[]', 1, 1, 'done', 1, 1, 99999999999)";
  s.sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, "
        "created_at, updated_at, expires_at) VALUES " + rows);
  EXPECT_EQ(s.post("many", "/tag/offers", {{"to", "ann"}, {"files", one}}).status, 200);  // the 32nd
  EXPECT_EQ(s.post("many", "/tag/offers", {{"to", "ann"}, {"files", one}}).body,
            R"({"error":"too many outstanding offers"})");
  // The 255 rows come from another sender than ann, so her offers reach the limit only if pending
  // offers are counted per recipient across all senders.
  s.sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, "
        "created_at, updated_at, expires_at) SELECT 'p' || g, 'other', 'full', '[]', 1, 1, 'delivered', 1, 1, "
        "99999999999 FROM generate_series(1, 255) g");
  EXPECT_EQ(s.post("ann", "/tag/offers", {{"to", "full"}, {"files", one}}).status, 200);  // the 256th
  auto inbox = s.post("ann", "/tag/offers", {{"to", "full"}, {"files", one}});
  EXPECT_EQ(inbox.status, 429);
  EXPECT_EQ(inbox.body, R"({"error":"recipient inbox full"})");
}

// Every party transition, from every state, by every kind of caller.
TEST(TagOffers, TheTransitionTableDrivenThroughTheRoutes) {
  // Rows are written directly to the table, since some states, such as an open offer past its
  // expiry, could not be reached quickly through the routes.
  TagServer s(users({"snd", "rcp", "other", "sync"}));
  claim_all(s, {"snd", "rcp", "other", "sync"});
  const char* states[] = {"created", "delivered", "accepted", "declined", "canceled", "expired", "done"};
  const char* actions[] = {"accept", "decline", "cancel", "complete"};
  const char* actors[] = {"snd", "rcp", "other"};
  // What may happen, spelled out: action, caller, from-states, to-state.
  struct Allowed {
    // A combination missing from this table must be refused. The account other appears in no row,
    // so every call it makes expects a 409.
    const char* action;
    const char* caller;
    std::vector<std::string> from;
    const char* to;
  } allowed[] = {
      {"accept", "rcp", {"created", "delivered", "accepted"}, "accepted"},
      {"decline", "rcp", {"created", "delivered"}, "declined"},
      {"cancel", "snd", {"created", "delivered", "accepted"}, "canceled"},
      {"complete", "snd", {"accepted"}, "done"},
      {"complete", "rcp", {"accepted"}, "done"},
  };
  // One row per case; `expired` marks open rows past their expiry.
  struct Case {
    std::string id, state, action, actor;
    bool past;
  };
  std::vector<Case> cases;
  std::string values;
  for (const char* st : states)
    for (const char* a : actions)
      for (const char* who : actors)
        for (bool past : {false, true}) {
          // The past-expiry variant is limited to two states: created, where expiry blocks an
          // acceptance, and accepted, where it must make no difference. This gives 7 * 4 * 3 + 2 *
          // 4 * 3 = 108 cases.
          if (past && std::string(st) != "created" && std::string(st) != "accepted") continue;
          Case c{"c" + std::to_string(cases.size()), st, a, who, past};
          // Accepted rows get a room that contains their own id, so a repeated acceptance can be
          // matched to the stored value. Other rows have none, and an acceptance has to create it.
          values += std::string(values.empty() ? "" : ",") + "('" + c.id + "', 'snd', 'rcp', '[]', 1, 1, '" + st +
                    "', " + (std::string(st) == "accepted" ? "'t#room" + c.id + "'" : "NULL") + ", 1, 1, " +
                    (past ? "2" : "99999999999") + ")";
          cases.push_back(c);
        }
  s.sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, "
        "room_token, created_at, updated_at, expires_at) VALUES " + values);
  std::string expected;
  // Every case works on a row of its own, so no request changes the starting state of a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actor + " " + c.action + " " + c.state + (c.past ? " (past its expiry)" : ""));
    std::string to;
    // The target stays empty when no entry fits, and an empty target stands for a refusal from
    // here on.
    for (const auto& a : allowed)
      if (c.action == a.action && c.actor == a.caller &&
          std::find(a.from.begin(), a.from.end(), c.state) != a.from.end())
        to = a.to;
    // An open offer past its expiry cannot be accepted (but declined and canceled).
    if (c.action == "accept" && c.state == "created" && c.past) to.clear();
    auto r = s.post(c.actor, "/tag/offers/" + c.id + "/" + c.action, json::object());
    if (to.empty()) {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.body, R"({"error":"offer not available"})");
    } else if (c.action == "accept") {
      // A new room is 34 characters long: the prefix t# and 32 hex digits.
      EXPECT_EQ(r.status, 200) << r.body;
      // A repeated acceptance keeps the stored room.
      if (c.state == "accepted") EXPECT_EQ(r.json()["room"], "t#room" + c.id);
      else EXPECT_EQ(r.json()["room"].get<std::string>().size(), 34u);
    } else {
      EXPECT_EQ(r.body, "{}");
    }
    // A refused case keeps its starting state. For example, c2 is the recipient accepting a
    // created offer and yields c2=accepted, while c3 is the same offer past its expiry and yields
    // c3=created: the refusal must not rewrite the state to expired.
    expected += (expected.empty() ? "" : " ") + c.id + "=" + (to.empty() ? c.state : to);
  }
  // One comparison covers all rows, so a request that touched a neighbouring row would show up
  // too. Sorting by length first puts c10 after c9, the order in which the expected text was
  // built.
  EXPECT_EQ(s.sql("SELECT string_agg(id || '=' || state, ' ' ORDER BY length(id), id) FROM tag_offers"), expected);
  // An unknown id gets the same status as a forbidden transition, not a 404.
  EXPECT_EQ(s.post("rcp", "/tag/offers/unknown/decline", json::object()).status, 409);

  // The other party hears of a decline and a cancel, not of a completion
  // (the rows above are gone first, or the subscriptions would replay them).
  s.sql("DELETE FROM tag_offers");
  auto snd = subscribed(s, "snd", "sync", "snd");
  auto rcp = subscribed(s, "rcp", "sync", "rcp");
  // Inserting the rows after the subscriptions, and past the routes, means that no offer event is
  // sent for them. The first event on each connection is then the decline or the cancel.
  s.sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, "
        "room_token, created_at, updated_at, expires_at) VALUES ('d1', 'snd', 'rcp', '[]', 1, 1, 'created', NULL, 1, 1, "
        "99999999999), ('d2', 'snd', 'rcp', '[]', 1, 1, 'delivered', NULL, 1, 1, 99999999999), "
        "('d3', 'snd', 'rcp', '[]', 1, 1, 'accepted', 't#x', 1, 1, 99999999999)");
  // This call has neither a body nor a content type, and the cancel below carries a member the
  // route does not know. Both succeed, unlike an acceptance, which needs a readable JSON body.
  EXPECT_EQ(http(s.port(), "POST", "/tag/offers/d1/decline", {{"authorization", "Bearer " + s.token("rcp")}}).body, "{}");
  EXPECT_EQ(s.post("snd", "/tag/offers/d2/cancel", {{"ignored", true}}).body, "{}");
  EXPECT_EQ(s.post("snd", "/tag/offers/d3/complete", json::object()).body, "{}");
  EXPECT_EQ(snd->next_event().value_or(json()).dump(), R"({"from":"rcp","id":"d1","kind":"offerDeclined"})");
  EXPECT_EQ(rcp->next_event().value_or(json()).dump(), R"({"from":"snd","id":"d2","kind":"offerCanceled"})");
  // The completion by snd would have told rcp, so the marker goes to rcp.
  ASSERT_EQ(s.post("sync", "/tag/contacts/request", {{"tag", "rcp"}}).status, 200);
  EXPECT_EQ(rcp->next_event().value_or(json())["from"], "sync");  // nothing came of the completion
}

// A sender that went away after the acceptance withdraws the accepted offer:
// only the sender may, the recipient hears of it, the offer's room admits
// nobody any more and nothing brings the offer back.
TEST(TagOffers, TheSenderWithdrawsAnAcceptedOfferThatWasNeverCompleted) {
  TagServer s(users({"snd", "rcp", "other", "sync"}));
  claim_all(s, {"snd", "rcp", "other", "sync"});
  auto created = s.post("snd", "/tag/offers", {{"to", "rcp"}, {"files", files({{"small.txt", 5}})}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["offerId"];
  auto accepted = s.post("rcp", "/tag/offers/" + id + "/accept", json::object());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string room = accepted.json()["room"];
  // Nobody has opened a connection for snd, so the recipient learns on acceptance that the sender
  // is away.
  EXPECT_EQ(accepted.json()["senderOnline"], false);
  EXPECT_EQ(s.get("snd", "/tag/offers").json()["outgoing"][0]["state"], "accepted");

  // rcp subscribes only after accepting. The accepted offer is not replayed, so the first event it
  // reads below is the cancellation.
  auto rcp = subscribed(s, "rcp", "sync", "rcp");
  // Neither the recipient, who is a party, nor an outsider may cancel, and the state check after
  // the loop shows that the refused attempts changed nothing.
  for (const char* who : {"rcp", "other"}) {
    auto refused = s.post(who, "/tag/offers/" + id + "/cancel", json::object());
    EXPECT_EQ(refused.status, 409) << who;
    EXPECT_EQ(refused.body, R"({"error":"offer not available"})") << who;
  }
  EXPECT_EQ(offer_state(s, id), "accepted");
  EXPECT_EQ(s.post("snd", "/tag/offers/" + id + "/cancel", json::object()).body, "{}");
  EXPECT_EQ(offer_state(s, id), "canceled");
  EXPECT_EQ(rcp->next_event().value_or(json()).dump(),
            json({{"from", "snd"}, {"id", id}, {"kind", "offerCanceled"}}).dump());
  EXPECT_EQ(s.get("snd", "/tag/offers").json()["outgoing"], json::array());
  // Each action is sent by a party that could perform it on an accepted offer, so the 409 is due
  // to the canceled state and not to the caller.
  for (const char* action : {"accept", "complete", "cancel"})
    EXPECT_EQ(s.post(action == std::string("cancel") ? "snd" : "rcp", "/tag/offers/" + id + "/" + action,
                     json::object())
                  .status,
              409)
        << action;
  // rcp was entitled to this room while the offer was accepted. The refusal shows that admission
  // follows the current state of the offer, not just the room name.
  TagSocket late(s.port(), s.token("rcp"), {join_frame(room, "receiver")});
  EXPECT_EQ(json::parse(late.next_frame(10s).value_or("{}")).value("payload", json::object()).value("message", ""),
            "tag room not authorized");
}

TEST(TagOffers, AlsoTrustIsTheRecipientsOwnContactRequest) {
  TagServer s(users({"alice", "bob", "carol", "dave", "sync"}));
  claim_all(s, {"alice", "bob", "carol", "dave", "sync"});
  auto alice = subscribed(s, "alice", "sync", "alice");
  auto carol = subscribed(s, "carol", "sync", "carol");
  // Returns the rows of both directions as one text sorted by owner, for example "alice>pending_in
  // bob>pending_out". Contacts are stored as one row per owner, so a half-finished change would be
  // visible. With no rows the text is empty.
  auto contacts = [&](const std::string& a, const std::string& b) {
    return s.sql("SELECT string_agg(owner_sub || '>' || state, ' ' ORDER BY owner_sub) FROM tag_contacts "
                 "WHERE owner_sub IN ('" + a + "','" + b + "') AND peer_sub IN ('" + a + "','" + b + "')");
  };
  // If the offer was refused, the reply has no id and the conversion to a string throws, which
  // ends the test at that point.
  auto offer = [&](const std::string& from, const std::string& to) {
    return s.post(from, "/tag/offers", {{"to", to}, {"files", files({{"f", 1}})}}).json()["offerId"].get<std::string>();
  };

  // alice never asked bob: bob's acceptance leaves alice a request to answer.
  const std::string o1 = offer("alice", "bob");
  auto accepted = s.post("bob", "/tag/offers/" + o1 + "/accept", {{"alsoTrust", true}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The contact event comes before the acceptance event. Reading them in this order also takes
  // both off the queue, so that later checks start clean.
  EXPECT_EQ(alice->next_event().value_or(json()).dump(), R"({"from":"bob","kind":"contactRequest"})");
  EXPECT_EQ(alice->next_event().value_or(json())["kind"], "offerAccepted");
  EXPECT_EQ(contacts("alice", "bob"), "alice>pending_in bob>pending_out");
  // A request waiting for an answer is not enough to write to the other side; alice has to accept
  // it first.
  EXPECT_EQ(s.post("alice", "/tag/messages", {{"to", "bob"}, {"body", "hi"}}).body, R"({"error":"not a trusted contact"})");
  // Accepting it makes both trusted.
  EXPECT_EQ(s.post("alice", "/tag/contacts/accept", {{"tag", "bob"}}).body, "{}");
  EXPECT_EQ(contacts("alice", "bob"), "alice>trusted bob>trusted");
  EXPECT_EQ(s.post("alice", "/tag/messages", {{"to", "bob"}, {"body", "hi"}}).status, 200);
  // Between contacts the acceptance changes nothing and sends no contact event.
  EXPECT_EQ(s.post("bob", "/tag/offers/" + o1 + "/accept", {{"alsoTrust", true}}).status, 200);
  // The event read next is already the acceptance, which shows that no contact event came before
  // it.
  EXPECT_EQ(alice->next_event().value_or(json())["kind"], "offerAccepted");

  // carol asked dave before: dave's acceptance completes that request.
  ASSERT_EQ(s.post("carol", "/tag/contacts/request", {{"tag", "dave"}}).status, 200);
  const std::string o2 = offer("carol", "dave");
  // carol has one contact row at this point. Its creation time is kept to check afterwards that
  // completing the request updates that row and leaves the time alone.
  const std::string before = s.sql("SELECT created_at FROM tag_contacts WHERE owner_sub = 'carol'");
  // The unknown member x is ignored.
  ASSERT_EQ(s.post("dave", "/tag/offers/" + o2 + "/accept", {{"alsoTrust", true}, {"x", 1}}).status, 200);
  // The event is contactAccepted and not contactRequest, because carol had asked first and so has
  // nothing left to answer.
  EXPECT_EQ(carol->next_event().value_or(json()).dump(), R"({"from":"dave","kind":"contactAccepted"})");
  auto last = carol->next_event().value_or(json());
  EXPECT_EQ(last["kind"], "offerAccepted");
  EXPECT_EQ(last["id"], o2);
  EXPECT_EQ(contacts("carol", "dave"), "carol>trusted dave>trusted");
  EXPECT_EQ(s.sql("SELECT created_at FROM tag_contacts WHERE owner_sub = 'carol'"), before);

  // Without alsoTrust nothing changes.
  const std::string o3 = offer("carol", "bob");
  // Leaving the member out and sending false must have the same effect. Both calls succeed because
  // the second one repeats an acceptance.
  EXPECT_EQ(s.post("bob", "/tag/offers/" + o3 + "/accept", json::object()).status, 200);
  EXPECT_EQ(s.post("bob", "/tag/offers/" + o3 + "/accept", {{"alsoTrust", false}}).status, 200);
  EXPECT_EQ(contacts("carol", "bob"), "");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(carol->next_event().value_or(json())["kind"], "offerAccepted");

  // The body is read before the gate and must be there.
  struct Body {
    // These requests carry no token, so the codes can come only from reading the body. An empty
    // body is 400 with the JSON content type, but 415 when no content type is given.
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  } bodies[] = {
      {{{"content-type", "application/json"}}, "", 400},
      {{}, "", 415},
      {{{"content-type", "application/json"}}, R"({"alsoTrust":"yes"})", 422},
      {{{"content-type", "application/json"}}, R"({"alsoTrust":true,"alsoTrust":true})", 422},
  };
  for (const auto& b : bodies)
    EXPECT_EQ(http(s.port(), "POST", "/tag/offers/" + o3 + "/accept", b.headers, b.body).status, b.status) << b.body;
}

// ---------------------------------------------------------------- messages

TEST(TagMessages, SentPushedOrReplayedListedAndDeleted) {
  TagServer s(users({"alice", "bob", "carol", "pend", "zed", "sync"}));
  claim_all(s, {"alice", "bob", "carol", "pend", "sync"});
  befriend(s, "alice", "bob");
  // pend never answers, so alice's row stays pending. The refusals below use it to show that an
  // open request does not count as trust.
  ASSERT_EQ(s.post("alice", "/tag/contacts/request", {{"tag", "pend"}}).status, 200);
  auto bob = subscribed(s, "bob", "sync", "bob");

  // Live: pushed and delivered at once; the sender's reply has the same id and ts.
  auto sent = s.post("alice", "/tag/messages", {{"to", "@BOB"}, {"body", "hello"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string id = sent.json()["id"];
  EXPECT_TRUE(is_hex(id, 32));
  EXPECT_EQ(sent.body, json({{"id", id}, {"ts", sent.json()["ts"]}}).dump());
  EXPECT_EQ(bob->next_event().value_or(json()).dump(),
            json({{"body", "hello"}, {"from", "alice"}, {"id", id}, {"kind", "message"}, {"ts", sent.json()["ts"]}}).dump());
  // The push to the live connection happens within the send, so both times are equal. PostgreSQL
  // prints a true comparison as t.
  EXPECT_EQ(s.sql("SELECT delivered_at = created_at FROM tag_messages WHERE id = '" + id + "'"), "t");

  // Offline: it waits, and is replayed to the next subscription.
  bob.reset();
  // The server notices the closed connection some time later. A message sent too early could still
  // be pushed to the old connection and would then not wait, so the loop polls bob's online flag
  // for up to 100 * 50 ms = 5 seconds.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = s.get("alice", "/tag/contacts").json()[0]["online"] == false;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(gone);
  // The surrounding blanks must survive: the trimming used to detect an empty message does not
  // change what is stored and sent.
  auto waiting = s.post("alice", "/tag/messages", {{"to", "bob"}, {"body", "  waiting\t"}});
  const std::string wid = waiting.json()["id"];
  EXPECT_EQ(s.sql("SELECT coalesce(delivered_at::text, 'NULL') FROM tag_messages WHERE id = '" + wid + "'"), "NULL");
  // The replay is the first event read on this new connection. It carries a replay member that the
  // live event lacks, and reading it is followed by the check that nothing is left undelivered.
  TagSocket again(s.port(), s.token("bob"));
  auto replayed = again.next_event().value_or(json());
  EXPECT_EQ(replayed.dump(), json({{"body", "  waiting\t"}, {"from", "alice"}, {"id", wid}, {"kind", "message"},
                                   {"replay", true}, {"ts", waiting.json()["ts"]}})
                                 .dump());
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NULL"), "0");

  // Refusals.
  std::string big(4096, 'b'), spaces(5000, ' '), wide;
  // The euro sign takes three bytes, so this text has 1500 characters but 4500 bytes. Its refusal
  // shows that the 4096 limit counts bytes, unlike the limit on file names.
  for (int i = 0; i < 1500; ++i) wide += "\xe2\x82\xac";
  // The rows also fix the order of checks. zed has no tag, yet a blank text is refused as empty
  // first; 5000 blanks are reported as empty, not as too long. An unknown tag, a malformed one and
  // the sender's own all give the same answer as a missing contact.
  struct Case {
    const char* who;
    std::string to, body;
    int status;
    const char* error;
  } cases[] = {
      {"carol", "alice", "x", 409, "not a trusted contact"},
      {"alice", "alice", "x", 409, "not a trusted contact"},
      {"alice", "pend", "x", 409, "not a trusted contact"},
      {"alice", "nobody", "x", 409, "not a trusted contact"},
      {"alice", "x", "x", 409, "not a trusted contact"},
      {"zed", "x", "x", 409, "claim a tag first"},
      {"zed", "x", " \t\n", 400, "empty message"},
      {"alice", "bob", spaces, 400, "empty message"},
      {"alice", "bob", big + "b", 400, "message too long"},
      {"alice", "bob", wide, 400, "message too long"},
      {"alice", "bob", big, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = s.post(c.who, "/tag/messages", {{"to", c.to}, {"body", c.body}});
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.to << " " << c.body.size();
    if (c.error) {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
    }
  }
  // Only the sender's own row decides.
  s.sql("UPDATE tag_contacts SET state = 'trusted' WHERE owner_sub = 'pend'");
  // pend's row was set to trusted by hand while alice's is still pending, so the same pair can
  // write in one direction and not in the other.
  EXPECT_EQ(s.post("pend", "/tag/messages", {{"to", "alice"}, {"body", "x"}}).status, 200);
  EXPECT_EQ(s.post("alice", "/tag/messages", {{"to", "pend"}, {"body", "x"}}).status, 409);

  // 500 undelivered per pair; reading the conversation frees the mailbox.
  s.sql("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) "
        "SELECT 'w' || g, 'carol', 'alice', 'x', 5 FROM generate_series(1, 499) g");
  // Only carol's side is inserted, which is enough for sending. alice has no connection, so
  // carol's messages stay undelivered and 499 stored ones plus the next make 500.
  s.sql("INSERT INTO tag_contacts VALUES ('carol', 'alice', 'trusted', 1, 1)");
  EXPECT_EQ(s.post("carol", "/tag/messages", {{"to", "alice"}, {"body", "500th"}}).status, 200);
  auto full = s.post("carol", "/tag/messages", {{"to", "alice"}, {"body", "501st"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, R"({"error":"recipient mailbox full"})");
  // The limit is kept per pair: bob still gets through to the recipient whose mailbox is full for
  // carol.
  EXPECT_EQ(s.post("bob", "/tag/messages", {{"to", "alice"}, {"body", "others do not count"}}).status, 200);
  // With peek set, the listing marks nothing as delivered, so the next send is still refused. The
  // same listing without peek frees the mailbox.
  EXPECT_EQ(s.get("alice", "/tag/messages?peer=carol&limit=1&peek=1").json()["messages"].size(), 1u);
  EXPECT_EQ(s.post("carol", "/tag/messages", {{"to", "alice"}, {"body", "still full"}}).status, 429);
  EXPECT_EQ(s.get("alice", "/tag/messages?peer=carol&limit=1").json()["messages"].size(), 1u);
  EXPECT_EQ(s.post("carol", "/tag/messages", {{"to", "alice"}, {"body", "room again"}}).status, 200);

  // Deletion by either party tells the other one (what waits is read first,
  // or the subscriptions would replay it).
  s.sql("UPDATE tag_messages SET delivered_at = 1 WHERE delivered_at IS NULL");
  // Both parties subscribe, since the checks below need to see who is told of a deletion and who
  // is not.
  auto bob2 = subscribed(s, "bob", "sync", "bob");
  auto alice = subscribed(s, "alice", "sync", "alice");
  auto m1 = s.post("alice", "/tag/messages", {{"to", "bob"}, {"body", "one"}}).json()["id"].get<std::string>();
  auto m2 = s.post("bob", "/tag/messages", {{"to", "alice"}, {"body", "two"}}).json()["id"].get<std::string>();
  // The two pushes are read first, so that the next event on each connection belongs to a
  // deletion.
  EXPECT_EQ(bob2->next_event().value_or(json())["id"], m1);
  EXPECT_EQ(alice->next_event().value_or(json())["id"], m2);
  // An outsider and an unknown id both get the plain success answer, so the reply does not reveal
  // whether a message exists. The count below shows that nothing was removed.
  EXPECT_EQ(s.post("carol", "/tag/messages/" + m1 + "/delete", json::object()).body, "{}");  // not a party
  EXPECT_EQ(s.post("alice", "/tag/messages/nothing/delete", json::object()).body, "{}");
  EXPECT_EQ(s.post("zed", "/tag/messages/" + m1 + "/delete", json::object()).body, R"({"error":"claim a tag first"})");
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_messages WHERE id IN ('" + m1 + "','" + m2 + "')"), "2");
  EXPECT_EQ(s.post("bob", "/tag/messages/" + m1 + "/delete", json::object()).body, "{}");  // the recipient
  EXPECT_EQ(alice->next_event().value_or(json()).dump(),
            json({{"from", "bob"}, {"id", m1}, {"kind", "messageDeleted"}}).dump());
  EXPECT_EQ(http(s.port(), "POST", "/tag/messages/" + m2 + "/delete", {{"authorization", "Bearer " + s.token("bob")}}).body,
            "{}");  // the sender, without a body
  EXPECT_EQ(alice->next_event().value_or(json()).dump(),
            json({{"from", "bob"}, {"id", m2}, {"kind", "messageDeleted"}}).dump());
  // Repeating a deletion is harmless: it finds no row and answers as before.
  EXPECT_EQ(s.post("bob", "/tag/messages/" + m2 + "/delete", json::object()).body, "{}");
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_messages WHERE id IN ('" + m1 + "','" + m2 + "')"), "0");
  // No event went anywhere else.
  ASSERT_EQ(s.post("sync", "/tag/contacts/request", {{"tag", "bob"}}).status, 200);
  // bob made both effective deletions, so an event sent back to the one who deletes would appear
  // here ahead of the marker.
  EXPECT_EQ(bob2->next_event().value_or(json())["from"], "sync");
}

TEST(TagMessages, ListingPagesBackwardsAndMarksUnlessPeeking) {
  TagServer s(users({"me", "you", "zed", "chatty"}));
  // One conversation of 250 messages, both directions, stored directly.
  claim_all(s, {"you", "chatty"});
  // This account's tag differs from its account name, so the queries below work only if the peer
  // is looked up by tag, whatever its case and with or without the at sign.
  ASSERT_EQ(s.post("me", "/tag/claim", {{"tag", "@Meme"}}).status, 200);
  // Even numbers go from me to you and odd ones the other way, 125 each. The insertion order makes
  // seq grow with the number, which the paging checks rely on.
  s.sql("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) "
        "SELECT 'm' || g, CASE WHEN g % 2 = 0 THEN 'me' ELSE 'you' END, CASE WHEN g % 2 = 0 THEN 'you' ELSE 'me' END, "
        "'body ' || g, 1000 + g FROM generate_series(1, 250) g ORDER BY g");
  // A message in another conversation. It must not show up in the pages or in the count of marked
  // messages, and it gives zed something to list later.
  s.sql("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES ('x1', 'you', 'zed', 'else', 1)");
  const std::int64_t top = std::stoll(s.sql("SELECT max(seq) FROM tag_messages WHERE id LIKE 'm%'"));

  auto page = [&](const std::string& who, const std::string& query) {
    return s.get(who, "/tag/messages?" + query).json()["messages"];
  };
  auto first = page("you", "peer=@MEME&peek=1");
  ASSERT_EQ(first.size(), 50u);
  // Message 250 is even, so it was sent by me and is incoming for you; its time is 1000 + 250. The
  // newest message comes first, and the default page holds 50.
  EXPECT_EQ(first[0].dump(), json({{"body", "body 250"}, {"dir", "in"}, {"id", "m250"}, {"seq", top}, {"ts", 1250}}).dump());
  EXPECT_EQ(first[1]["dir"], "out");
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_LT(first[i]["seq"], first[i - 1]["seq"]);
  // The last seq of one page is passed as the bound of the next. The bound itself is left out: the
  // first page ends with m201, the second starts with m200.
  auto older = page("you", "peer=meme&peek=1&before=" + first.back()["seq"].dump());
  EXPECT_EQ(older[0]["id"], "m200");
  // Limits outside the range are clamped and not refused: 0 and -7 become 1, and 1000 becomes 200.
  struct Limit {
    const char* query;
    std::size_t size;
  } limits[] = {{"limit=0", 1},   {"limit=1", 1}, {"limit=-7", 1}, {"limit=1000", 200},
                {"limit=200", 200}, {"before=1", 0}, {"limit=5", 5}};
  for (const auto& l : limits) EXPECT_EQ(page("you", std::string("peer=meme&peek=1&") + l.query).size(), l.size) << l.query;
  EXPECT_EQ(page("you", "peer=meme&peek=1&before=" + std::to_string(top))[0]["id"], "m249");
  // Every listing so far used peek, so nothing may be marked yet. The count of 125 below needs
  // this starting point.
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NOT NULL"), "0");
  // Unknown and malformed peers answer an empty page; so does one's own tag.
  for (const char* peer : {"nobody", "x", "you"}) EXPECT_EQ(page("you", std::string("peer=") + peer), json::array()) << peer;
  // A listing marks every message from the peer to the caller, beyond the page too.
  EXPECT_EQ(page("you", "peer=meme&limit=1&peek=0").size(), 1u);
  // The page held one message, but all 125 from me to you are marked. Messages in the other
  // direction stay unmarked, as the next check confirms.
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NOT NULL"), "125");
  EXPECT_EQ(s.sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NOT NULL AND recipient_sub <> 'you'"), "0");
  // A caller without a tag of its own can list.
  EXPECT_EQ(page("zed", "peer=you").size(), 1u);
  EXPECT_EQ(page("me", "peer=you&limit=3").size(), 3u);
  // The query reader refuses before the gate.
  for (const char* q : {"", "peer=a&peer=b", "peer=a&peek=256", "peer=a&peek=true", "peer=a&limit=x", "peer=a&before=1.5"})
    EXPECT_EQ(http(s.port(), "GET", std::string("/tag/messages?") + q).status, 400) << q;

  // Sending, listing and deleting share one budget of 60.
  for (int i = 0; i < 20; ++i) {
    // Three calls in 20 rounds use up the 60. The send is no contact's and the deletion names no
    // message, but both still count towards the budget.
    s.get("chatty", "/tag/messages?peer=you");
    s.post("chatty", "/tag/messages", {{"to", "you"}, {"body", "x"}});
    s.post("chatty", "/tag/messages/none/delete", json::object());
  }
  EXPECT_EQ(s.get("chatty", "/tag/messages?peer=you").body, R"({"error":"rate limited"})");
  // Another account can still list, so the budget is kept per caller.
  EXPECT_EQ(s.get("you", "/tag/messages?peer=chatty").status, 200);
}

}  // namespace
}  // namespace zorva::test
