// The pure parts of the tag client: the base URL, percent-encoding, the
// failure of a reply and its display text, the request builders and the
// reply readers.
#include <zorva/tag/api.hpp>

#include <gtest/gtest.h>

namespace zorva::tag {
namespace {

using K = TagError::Kind;

TEST(TagBaseUrl, FromTheSignallingUrlOrTheVariable) {
  // The signalling URL is trimmed, its scheme changed from ws to http or wss to https, and a final
  // "ws" segment replaced by "tag". The segment must match whole: "/wss" stays and gives
  // "/wss/tag". A variable with content wins and loses just its outer blanks and trailing slashes;
  // one of blanks or slashes alone falls back to the signalling URL.
  struct Case {
    std::string signal;
    std::optional<std::string> variable;
    std::string base;
  } cases[] = {
      {"wss://h:443/ws", std::nullopt, "https://h:443/tag"},
      {"wss://h/ws/", std::nullopt, "https://h/tag"},
      {"wss://h/x/ws", std::nullopt, "https://h/x/tag"},
      {"wss://h/wss", std::nullopt, "https://h/wss/tag"},
      {"ws://h/ws/", std::nullopt, "http://h/tag"},
      {"ws://h", std::nullopt, "http://h/tag"},
      {"https://h", std::nullopt, "https://h/tag"},
      {"  http://127.0.0.1:8080/ \n", std::nullopt, "http://127.0.0.1:8080/tag"},
      {"", std::nullopt, "/tag"},
      {"wss://h/ws", std::string(" https://h/api/tag// "), "https://h/api/tag"},
      {"wss://h/ws", std::string("///"), "https://h/tag"},
      {"wss://h/ws", std::string("   "), "https://h/tag"},
      {"wss://h/ws", std::string("ws://other/ws"), "ws://other/ws"},  // used unchanged
  };
  for (const auto& c : cases) {
    // The table owns its strings, and the view points into the row, which outlives the call. An
    // unset variable stays distinct from one that is set to blanks.
    auto v = c.variable ? std::optional<std::string_view>(*c.variable) : std::nullopt;
    EXPECT_EQ(tag_base_url(c.signal, v), c.base) << c.signal;
  }
}

TEST(TagBaseUrl, TheClientReadsTheVariableWhenBuilt) {
  ::setenv("ZORVA_TAG_URL", "http://127.0.0.1:9/api/tag/", 1);
  // The value is taken when the client is built, so a client made after the variable is removed
  // goes back to the signalling URL.
  EXPECT_EQ(new_tag_client("wss://h/ws").base(), "http://127.0.0.1:9/api/tag");
  ::unsetenv("ZORVA_TAG_URL");
  EXPECT_EQ(new_tag_client("wss://h/ws").base(), "https://h/tag");
}

TEST(EncodePathSegment, KeepsUnreservedBytesOnly) {
  // Encoding works byte by byte with upper-case hex digits, so a two-byte UTF-8 character becomes
  // two escapes, %C3%A9. Dots are unreserved and stay; it is the encoded slash that keeps "../"
  // inside one segment.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"anna_1-x.y~z", "anna_1-x.y~z"},
      {"a b?d", "a%20b%3Fd"},
      {"\xc3\xa9", "%C3%A9"},
      {"\t", "%09"},
      {"a&b=c#d", "a%26b%3Dc%23d"},
      // A value fills one segment: "/" cannot add path levels, so "../" can
      // never climb to another route.
      {"a b/c?d", "a%20b%2Fc%3Fd"},
      {"../../messages", "..%2F..%2Fmessages"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(TagError, FromTheStatusAndBodyOfAReply) {
  // The expected error of a 503: kind Unsupported with a text of its own and the code
  // ConnectionLost. Without such a text the same kind shows its fixed message, as the last check
  // of this test does.
  const auto unavailable = [](std::string text) {
    TagError e{K::Unsupported, {}, std::move(text)};
    e.code = core::ErrorCode::ConnectionLost;
    return e;
  };
  // For a 409, a suggestions array, even an empty one, makes the error TagTaken, and elements that
  // are not strings are skipped. If suggestions is missing or is a plain string, the error is
  // Conflict with the server's text. A 401 or 404 ignores the body's words.
  struct Case {
    long status;
    std::string body;
    TagError error;
    std::string message;
  } cases[] = {
      {409, R"({"error":"taken","suggestions":["a1",2,"a2"]})", TagError{K::TagTaken, {"a1", "a2"}, {}},
       "that tag is taken (try: a1, a2)"},
      {409, R"({"error":"taken","suggestions":[]})", TagError{K::TagTaken, {}, {}}, "that tag is taken"},
      {409, R"({"error":"taken"})", TagError{K::Conflict, {}, "taken"}, "taken"},
      {409, R"({"error":"taken","suggestions":"a1"})", TagError{K::Conflict, {}, "taken"}, "taken"},
      {500, R"({"error":"db down"})", TagError::other("500: db down"), "500: db down"},
      {500, "", TagError::other("500: request failed"), "500: request failed"},
      {502, "<html>bad gateway</html>", TagError::other("502: request failed", core::ErrorCode::ConnectionLost),
       "502: request failed"},
      {400, R"({"error":5})", TagError{K::BadRequest, {}, "request failed"}, "request failed"},
      {400, R"({"error":"bad tag"})", TagError{K::BadRequest, {}, "bad tag"}, "bad tag"},
      {401, R"({"error":"you are fine"})", TagError::of(K::NotSignedIn), "not signed in"},
      {404, R"({"error":"x"})", TagError::of(K::NotFound), "not found"},
      {429, "", TagError::of(K::RateLimited), "rate limited — try again shortly"},
      // A 503 says why in the server's own words: its JSON error, else the
      // first line of a plain-text body after the status. It is a server
      // that cannot serve now: transient.
      {503, R"x({"error":"zorvatag is not configured on this server (needs ZORVA_PG)"})x",
       unavailable("zorvatag is not configured on this server (needs ZORVA_PG)"),
       "zorvatag is not configured on this server (needs ZORVA_PG)"},
      {503, "  hub in maintenance until 10:00 UTC\r\nsee status page\n",
       unavailable("503: hub in maintenance until 10:00 UTC"), "503: hub in maintenance until 10:00 UTC"},
      {503, std::string(300, 'x'), unavailable("503: " + std::string(200, 'x')), "503: " + std::string(200, 'x')},
      {503, "", unavailable("503: request failed"), "503: request failed"},
      {503, "<html><title>503</title></html>", unavailable("503: request failed"), "503: request failed"},
      {503, R"({"error":7})", unavailable("503: request failed"), "503: request failed"},
      {503, "bad \xff byte", unavailable("503: request failed"), "503: request failed"},
  };
  // Both the structured error and its display text are checked. The 500 and 502 rows put the
  // status in front of the text, the 400 rows do not. A 503 does so when its text comes from a
  // plain body or the fallback, and such a body is cut to 200 characters: 300 in, 200 out.
  for (const auto& c : cases) {
    TagError e = error_from_reply(c.status, c.body);
    EXPECT_EQ(e, c.error) << c.status << " " << c.body;
    EXPECT_EQ(tag_error_message(e), c.message) << c.status << " " << c.body;
  }
  // Made without a reply, the kind keeps its fixed text.
  EXPECT_EQ(tag_error_message(TagError::of(K::Unsupported)), "this server does not support zorvatag");
}

// The class of a failure goes as the error's code: from its kind, or the
// reply's status, or its network failure; never from its words.
TEST(TagError, TheClassOfAFailureIsItsKindOrItsStatus) {
  using core::ErrorCode;
  TagError unreachable = TagError::other("network: timeout");
  // No reply arrived, so there is no status to judge by; the network failure decides, and NoReply
  // becomes Timeout.
  unreachable.net = core::NetFailure::NoReply;
  // Several bodies name some other kind of trouble on purpose. "relay-timeout" in a 503 still
  // gives ConnectionLost, "hash mismatch" in a 504 gives Timeout, and "signal eof" in an error
  // without status or network failure stays Unknown.
  const std::pair<TagError, ErrorCode> cases[] = {
      {error_from_reply(401, ""), ErrorCode::AuthRequired},
      {error_from_reply(429, ""), ErrorCode::RateLimited},
      {error_from_reply(404, R"({"error":"quic-notes"})"), ErrorCode::Unknown},
      {error_from_reply(409, R"({"error":"peer gone"})"), ErrorCode::Unknown},
      {error_from_reply(504, R"({"error":"hash mismatch"})"), ErrorCode::Timeout},
      {error_from_reply(503, "relay-timeout"), ErrorCode::ConnectionLost},
      {error_from_reply(503, R"({"error":"quic-notes"})"), ErrorCode::ConnectionLost},
      {TagError::of(K::Unsupported), ErrorCode::Unknown},
      {TagError::other("bad response: signal eof"), ErrorCode::Unknown},
      {unreachable, ErrorCode::Timeout},
  };
  // The error's code is mapped back to its class before comparing, so the check covers both
  // directions.
  for (const auto& [e, cls] : cases) EXPECT_EQ(core::kind_of_code(tag_error_code(e)), cls) << tag_error_message(e);
}

TEST(TagRequests, MethodUrlAndBodyOfEveryRoute) {
  const std::string b = "https://h/tag";
  // A body of {} in a row means that no body is sent, which differs from an empty JSON value:
  // declining an offer is a POST without a body, while an offer with no files still sends
  // "files":[]. Member names in the bodies come out in alphabetical order, not in the order of the
  // arguments.
  struct Case {
    TagRequest got;
    std::string method, url;
    std::optional<std::string> body;
  } cases[] = {
      {request::get_me(b), "GET", b + "/me", {}},
      {request::suggest(b, std::nullopt), "GET", b + "/suggest", {}},
      {request::suggest(b, ""), "GET", b + "/suggest", {}},
      {request::suggest(b, "a b"), "GET", b + "/suggest?base=a%20b", {}},
      {request::check(b, "anna"), "GET", b + "/check?tag=anna", {}},
      {request::check(b, "a&admin=1"), "GET", b + "/check?tag=a%26admin%3D1", {}},
      {request::claim(b, "anna", "PK"), "POST", b + "/claim", R"({"pubkey":"PK","tag":"anna"})"},
      {request::set_enabled(b, false), "PUT", b + "/settings", R"({"enabled":false})"},
      {request::publish_key(b, "PK"), "POST", b + "/key", R"({"pubkey":"PK"})"},
      {request::resolve(b, "../me"), "GET", b + "/resolve/..%2Fme", {}},
      {request::list_contacts(b), "GET", b + "/contacts", {}},
      {request::request_contact(b, "bob"), "POST", b + "/contacts/request", R"({"tag":"bob"})"},
      {request::accept_contact(b, "bob"), "POST", b + "/contacts/accept", R"({"tag":"bob"})"},
      {request::decline_contact(b, "bob"), "POST", b + "/contacts/decline", R"({"tag":"bob"})"},
      {request::remove_contact(b, "bob"), "DELETE", b + "/contacts/bob", {}},
      {request::create_offer(b, "bob", {}, 0), "POST", b + "/offers", R"({"files":[],"to":"bob","totalBytes":0})"},
      {request::create_offer(b, "bob", {{"a.txt", 5}, {"b", 7}}, 12), "POST", b + "/offers",
       R"({"files":[{"n":"a.txt","s":5},{"n":"b","s":7}],"to":"bob","totalBytes":12})"},
      {request::list_offers(b), "GET", b + "/offers", {}},
      {request::accept_offer(b, "ab12", true), "POST", b + "/offers/ab12/accept", R"({"alsoTrust":true})"},
      {request::decline_offer(b, "ab12"), "POST", b + "/offers/ab12/decline", {}},
      {request::cancel_offer(b, "x/../../messages"), "POST", b + "/offers/x%2F..%2F..%2Fmessages/cancel", {}},
      {request::complete_offer(b, "ab12"), "POST", b + "/offers/ab12/complete", {}},
      {request::send_message(b, "bob", " hi "), "POST", b + "/messages", R"({"body":" hi ","to":"bob"})"},
      {request::list_messages(b, "bob", 120, std::nullopt), "GET", b + "/messages?peer=bob&before=120", {}},
      {request::list_messages(b, "bob", std::nullopt, std::nullopt), "GET", b + "/messages?peer=bob", {}},
      {request::list_messages(b, "bob", std::nullopt, 50), "GET", b + "/messages?peer=bob&limit=50", {}},
      {request::list_messages(b, "bob", -3, 1), "GET", b + "/messages?peer=bob&before=-3&limit=1", {}},
      {request::delete_message(b, "m1"), "POST", b + "/messages/m1/delete", {}},
      {request::profile_key(b), "GET", b + "/profile-key", {}},
  };
  // Values placed in a URL are percent-encoded, so "a&admin=1" remains one parameter and "../me"
  // one path segment; values in a body go out untouched, blanks included, as " hi " does. An
  // absent or empty suggestion base drops the query altogether. A negative before is passed on as
  // given.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.method, c.method) << c.url;
    EXPECT_EQ(c.got.url, c.url);
    EXPECT_EQ(c.got.body, c.body) << c.url;
  }
}

TEST(TagReplies, RecordsTolerateAndRequireWhatTheyShould) {
  // The fields are claimed, tag, hasKey and enabled. Only claimed is required; a missing flag
  // reads as false and a missing tag as none. An empty or null tag also reads as none, so callers
  // have one case to test for.
  EXPECT_EQ(read_tag_profile(R"({"claimed":false})").value(), (TagProfile{false, std::nullopt, false, false}));
  // What the server sends for an account that has no tag yet.
  EXPECT_EQ(read_tag_profile(R"({"claimed":false,"enabled":true,"hasKey":false,"tag":""})").value(),
            (TagProfile{false, std::nullopt, false, true}));
  // An unknown member is skipped together with everything nested in it.
  EXPECT_EQ(read_tag_profile(R"({"claimed":true,"tag":null,"x":[1,{"y":2}]})").value(),
            (TagProfile{true, std::nullopt, false, false}));
  EXPECT_EQ(read_tag_profile(R"( {"claimed":true,"tag":"ann","hasKey":true,"enabled":true} )").value(),
            (TagProfile{true, "ann", true, true}));

  // An incoming offer without a files member has an empty list, and a null room reads as no room.
  // The line break inside the literal is plain JSON whitespace.
  auto offers = read_offer_lists(R"({"incoming":[{"id":"o1","from":"ann"}],"outgoing":[{"id":"o2","to":"bob",
      "state":"accepted","room":null}]})");
  ASSERT_TRUE(offers) << offers.error().text;
  EXPECT_TRUE(offers->incoming[0].files.empty());
  EXPECT_EQ(offers->outgoing[0].room, std::nullopt);
  // Both lists may be missing, so an empty object is a valid reply with no offers.
  EXPECT_EQ(read_offer_lists("{}").value(), OfferLists{});

  auto messages = read_messages(
      R"({"messages":[{"id":"m1","body":"x","dir":"OUT"},{"id":"m2","body":"y","dir":"out","seq":4,"ts":9}]})");
  ASSERT_TRUE(messages);
  // The fields are id, seq, body, outgoing and ts. The direction is matched exactly: "OUT" does
  // not count as outgoing, "out" does. Missing numbers read as 0.
  EXPECT_EQ((*messages)[0], (ChatMessage{"m1", 0, "x", false, 0}));
  EXPECT_EQ((*messages)[1], (ChatMessage{"m2", 4, "y", true, 9}));

  // Five contacts go in and three come out. The entry with state "blocked" and the one without a
  // state are left out, and the reply as a whole still reads. A state may be spelled "pending_in"
  // or "pendingOut".
  auto contacts = read_contacts(R"([{"tag":"a","state":"trusted"},{"tag":"b","state":"blocked"},
      {"tag":"c","state":"pending_in","since":5,"online":true},{"tag":"d"},{"tag":"e","state":"pendingOut"}])");
  ASSERT_TRUE(contacts);
  // Must hold before the entries are indexed. With b dropped, c moves up to index 1 and e to index
  // 2.
  ASSERT_EQ(contacts->size(), 3u);
  EXPECT_EQ((*contacts)[0].state, ContactState::Trusted);
  EXPECT_EQ((*contacts)[1], (Contact{"c", ContactState::PendingIn, std::nullopt, 5, true}));
  EXPECT_EQ((*contacts)[2].state, ContactState::PendingOut);

  // Lengths are counted in decoded bytes, not hex digits: "00" is 1 byte and 62 digits are 31, one
  // short of the 32 needed.
  EXPECT_EQ(read_profile_key(R"({"key":"00","gen":0})").error().text, "bad profile key length (1)");
  EXPECT_EQ(read_profile_key(R"({"key":")" + std::string(62, 'a') + R"(","gen":0})").error().text,
            "bad profile key length (31)");
  EXPECT_EQ(read_profile_key(R"({"key":"","gen":0})").error().text, "bad profile key length (0)");
  // The leading space and the JSON-escaped line break are trimmed before decoding, and upper-case
  // digits are accepted. The 32 zeros fill the first 16 bytes and the 32 F digits the last 16, so
  // byte 0 is 0 and byte 31 is 0xFF. The generation is the largest u32.
  auto key = read_profile_key(R"({"key":" )" + std::string(32, '0') + std::string(32, 'F') + R"(\n","gen":4294967295})");
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->gen, 4294967295u);
  EXPECT_EQ(key->key.bytes[0], 0);
  EXPECT_EQ(key->key.bytes[31], 0xFF);

  // Every failure is one "bad response: ..." for the whole reply.
  auto as_int = [](auto r) -> TagResult<int> {
    // The readers return different types; reducing each result to an int lets one table hold them
    // all. The error passes through unchanged, and the 0 merely stands for success.
    if (!r) return unexpected(r.error());
    return 0;
  };
  // Rows hold functions, so each read runs in the loop below, next to its checks. Columns count
  // from 1: {"tag":"ann"} has 13 characters, and the missing field is reported at its closing
  // brace, column 13. A repeated name is reported at the end of its second occurrence, column 25.
  // Problems with the hex text of a key have their own wording and no position in the reply.
  const std::pair<std::function<TagResult<int>()>, std::string> bad[] = {
      {[&] { return as_int(read_tag_profile(R"({"tag":"ann"})")); },
       "bad response: missing field `claimed` at line 1 column 13"},
      {[&] { return as_int(read_tag_profile(R"({"claimed":true,"claimed":false})")); },
       "bad response: duplicate field `claimed` at line 1 column 25"},
      {[&] { return as_int(read_tag_profile(R"({"claimed":null})")); },
       "bad response: invalid type: null, expected a boolean at line 1 column 15"},
      {[&] { return as_int(read_tag_profile("not json")); }, "bad response: expected ident at line 1 column 2"},
      {[&] { return as_int(read_tag_profile(R"({"claimed":true} x)")); },
       "bad response: trailing characters at line 1 column 18"},
      {[&] { return as_int(read_offer_lists(R"({"incoming":[{"id":"o","from":"a","totalBytes":-1}]})")); },
       "bad response: invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {[&] { return as_int(read_contacts(R"({"tag":"a"})")); },
       "bad response: invalid type: map, expected a sequence at line 1 column 0"},
      {[&] { return as_int(read_profile_key(R"({"key":"00"})")); },
       "bad response: missing field `gen` at line 1 column 12"},
      {[&] { return as_int(read_profile_key(R"({"key":"00","gen":4294967296})")); },
       "bad response: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {[&] { return as_int(read_profile_key(R"({"key":")" + std::string(63, 'a') + R"(","gen":1})")); },
       "bad profile key encoding: odd number of digits"},
      {[&] { return as_int(read_profile_key(R"({"key":"zz","gen":1})")); },
       "bad profile key encoding: invalid digit at position 0"},
  };
  for (const auto& [run, text] : bad) {
    auto r = run();
    ASSERT_FALSE(r) << text;
    // A reply that cannot be read has the general kind, whichever reader refused it, so the text
    // is what tells these failures apart.
    EXPECT_EQ(r.error().kind, K::Other);
    EXPECT_EQ(r.error().text, text);
  }
}

}  // namespace
}  // namespace zorva::tag
