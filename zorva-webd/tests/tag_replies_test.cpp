// The tag API's reply forms and pure readers: the mapping of tag-client
// failures to status, text and flag members, the bodies of the tag routes,
// the forwarded form of a live event, and the compression of an offer's
// hosting.
#include "tagapi/tag_replies.hpp"

#include <gtest/gtest.h>

namespace zorva::webd {
namespace {

using nlohmann::json;
using Kind = tag::TagError::Kind;

// Bodies are compared as strings, not as parsed JSON, so the alphabetical order of the members and
// the absence of spaces are checked too. Flags such as signedOut or rateLimited come only with
// their own kind, while a TagTaken reply keeps suggestions even when there are none, as [].
TEST(TagReply, EveryFailureKindHasItsStatusTextAndFlags) {
  struct Case {
    tag::TagError error;
    int status;
    const char* body;
  } cases[] = {
      {tag::TagError::of(Kind::NotSignedIn), 401, R"({"error":"not signed in","ok":false,"signedOut":true})"},
      {tag::TagError::of(Kind::NotFound), 404, R"({"error":"not found","ok":false})"},
      {tag::TagError{Kind::TagTaken, {}, {}}, 409,
       R"({"error":"that tag is taken","ok":false,"suggestions":[],"taken":true})"},
      {tag::TagError{Kind::TagTaken, {"ann_2", "ann_3"}, {}}, 409,
       R"x({"error":"that tag is taken (try: ann_2, ann_3)","ok":false,"suggestions":["ann_2","ann_3"],"taken":true})x"},
      {tag::TagError{Kind::Conflict, {}, "offer not available"}, 409, R"({"error":"offer not available","ok":false})"},
      {tag::TagError::of(Kind::RateLimited), 429,
       R"({"error":"rate limited — try again shortly","ok":false,"rateLimited":true})"},
      {tag::TagError::of(Kind::Unsupported), 503,
       R"({"error":"this server does not support zorvatag","ok":false,"unsupported":true})"},
      {tag::TagError{Kind::BadRequest, {}, "message too long"}, 400, R"({"error":"message too long","ok":false})"},
      {tag::TagError::other("500: boom"), 502, R"({"error":"500: boom","ok":false})"},
      // A network failure of a known kind also gives its key and server.
      {tag::TagError{Kind::Other, {}, "network: Failed to connect", core::NetFailure::CannotConnect, "hub:443"}, 502,
       R"({"error":"network: Failed to connect","errorKey":"neterr.cannot_connect","errorValues":{"server":"hub:443"},)"
       R"("ok":false})"},
  };
  for (const auto& c : cases) {
    const auto r = tag_reply(c.error);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
  // The server's replies the client turns into these kinds, end to end.
  EXPECT_EQ(tag_reply(tag::error_from_reply(500, R"({"error":"db down"})")).body,
            R"({"error":"500: db down","ok":false})");
  // A reply that is not JSON has no error text to take, so fixed words follow the status number
  // instead.
  EXPECT_EQ(tag_reply(tag::error_from_reply(500, "<html>")).body, R"({"error":"500: request failed","ok":false})");
  EXPECT_EQ(tag_reply(tag::error_from_reply(503, R"({"error":"maintenance"})")).status, 503);
  // A 503 reaches the page in the server's own words.
  EXPECT_EQ(tag_reply(tag::error_from_reply(503, R"({"error":"maintenance"})")).body,
            R"({"error":"maintenance","ok":false,"unsupported":true})");
  // The word taken in the server's text does not make this a TagTaken: a 409 with only an error
  // member comes out in the Conflict form, without taken or suggestions.
  EXPECT_EQ(tag_reply(tag::error_from_reply(409, R"({"error":"taken here"})")).body,
            R"({"error":"taken here","ok":false})");
  EXPECT_EQ(tag_error_reply("too short").body, R"({"error":"too short","ok":false})");
  EXPECT_EQ(tag_error_reply("too short").status, 400);
}

// A reader gets the raw body and returns nothing when it fits, or the fault with its position. An
// absent optional member passes, but a present one must have the right type: {} fits
// chat_prefs_shape while {"chats":null} does not. In {"tag":5} the column is 8, where the 5
// stands, counting from 1.
TEST(TagBodies, ShapesOfTheRouteBodies) {
  struct Case {
    std::function<std::optional<std::string>(std::string_view)> shape;
    const char* body;
    const char* fault;  // "" fits
  } cases[] = {
      {claim_req_shape, R"({"tag":"ann"})", ""},
      {claim_req_shape, R"({})", "missing field `tag` at line 1 column 2"},
      {claim_req_shape, R"({"tag":5})", "tag: invalid type: integer `5`, expected a string at line 1 column 8"},
      {claim_req_shape, R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
      {enabled_req_shape, R"({"enabled":"yes"})", "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {offer_create_shape, R"({"to":"bob"})", ""},
      {offer_create_shape, R"({"to":"bob","paths":"x"})", "paths: invalid type: string \"x\", expected a sequence at line 1 column 23"},
      {offer_create_shape, R"({"to":"bob","paths":[1]})", "paths[0]: invalid type: integer `1`, expected a string at line 1 column 22"},
      {offer_accept_shape, R"({})", ""},
      {offer_accept_shape, R"({"alsoTrust":1})", "alsoTrust: invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {message_send_shape, R"({"to":"bob"})", "missing field `body` at line 1 column 12"},
      {chat_prefs_shape, R"({})", ""},
      {chat_prefs_shape, R"({"chats":{"bob":{"pinned":true}}})", ""},
      {chat_prefs_shape, R"({"chats":null})", "chats: invalid type: null, expected a map at line 1 column 13"},
      {chat_prefs_shape, R"({"chats":{"bob":{"cleared_seq":"1"}}})",
       "chats.bob.cleared_seq: invalid type: string \"1\", expected i64 at line 1 column 36"},
  };
  for (const auto& c : cases) {
    auto got = c.shape(c.body);
    // An empty optional becomes "" here, which is how a row says that its body fits.
    EXPECT_EQ(got.value_or(""), c.fault) << c.body;
  }
}

TEST(TagEvents, ForwardedWithTheirMembersAndWithoutTheRoom) {
  signal::TagEvent e;
  e.kind = "offer";
  e.id = "o1";
  e.from = "ann";
  e.files = {{"a.bin", 3}};
  e.total_bytes = 3;
  // The room must not reach the page, so the search below covers the whole text and would find the
  // value under any member name.
  e.room = "t#secret";
  e.expires_at = 99;
  auto f = ws_event_to_json(WsEvent(forwarded_tag_event(e)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->find("t#secret"), std::string::npos) << *f;
  // Both sides are parsed, so member order is free, but an extra or missing member still fails.
  // Members the event did not set must therefore be left out, not written empty.
  EXPECT_EQ(json::parse(*f), json::parse(R"({"kind":"Tag","event":"offer","id":"o1","from":"ann",
      "files":[{"n":"a.bin","s":3}],"totalBytes":3,"expiresAt":99})"));
  auto up = ws_event_to_json(WsEvent(inbox_event(true, {"tag", "chat"})));
  EXPECT_EQ(json::parse(*up), json::parse(R"({"kind":"Tag","event":"inbox","up":true,"caps":["tag","chat"]})"));
  // Down is written as up false, while an empty caps list is left out.
  auto down = ws_event_to_json(WsEvent(inbox_event(false, {})));
  EXPECT_EQ(json::parse(*down), json::parse(R"({"kind":"Tag","event":"inbox","up":false})"));
}

// Each row gives the value, then the codec and level read from it. Case and surrounding spaces do
// not matter: " LZ4 : MAX " gives 2 and 2. A codec name alone takes level 1, as zstd shows. Unset,
// empty and the invalid UTF-8 byte 0xff all end in 0 and 1, so an unreadable value gives a default
// and not an error.
TEST(TagHosting, CompressionFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint8_t codec, level;
  } cases[] = {
      {std::nullopt, 0, 1}, {"", 0, 1},     {" LZ4 : MAX ", 2, 2}, {"zstd", 1, 1},
      {"gzip:fast", 0, 0},  {"zstd:best", 1, 2}, {"\xff", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compress_from_env(c.value), std::make_pair(c.codec, c.level)) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace zorva::webd
