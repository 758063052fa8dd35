/*
 * Checks the JSON form of signalling envelopes and the wording of dial failures by exact string
 * comparison, so a change of key order, spacing or phrasing fails here. Envelopes go through
 * envelope_to_json and parse_envelope in both directions: first each kind in its plainest form,
 * then inputs whose written form differs from what was read, then inputs that must be refused with
 * a given message. The dial messages are built from a status, a transport error and an optional
 * request target, with no connection made. The tests share no state and can run in any order.
 */
#include <zorva/signal/envelope.hpp>

#include <gtest/gtest.h>

namespace zorva::signal {
namespace {

TEST(Envelope, AllSixteenKindsRoundTripInTheirOrder) {
  // Must stay in the enumerators' order and hold kEnvelopeKindCount entries, since the loop uses
  // one index for both: k = 0 has to be written as "join".
  const char* spellings[] = {"join",  "peerJoined", "offer",  "answer", "candidate", "fingerprint",
                             "bye",   "error",      "relayData", "assign", "turn",   "limits",
                             "stats", "sasCommit",  "tagSub", "tagEvent"};
  for (std::size_t k = 0; k < kEnvelopeKindCount; ++k) {
    Envelope e;
    e.type = static_cast<EnvelopeKind>(k);
    e.code = "ABC";
    std::string text = envelope_to_json(e);
    // Type comes before code, and a role or payload that was not set leaves no key behind, not
    // even a null.
    EXPECT_EQ(text, std::string("{\"type\":\"") + spellings[k] + "\",\"code\":\"ABC\"}");
    EXPECT_EQ(parse_envelope(text).value(), e);
  }
}

TEST(Envelope, WrittenFormsAndReadForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"type":"bye","code":""})", R"({"type":"bye","code":""})"},
      {R"({"type":"bye","code":"X","role":null,"payload":null})", R"({"type":"bye","code":"X"})"},
      {R"(["join","ABC"])", R"({"type":"join","code":"ABC"})"},
      {R"(["join","ABC","receiver",{"b":1,"a":2}])",
       R"({"type":"join","code":"ABC","role":"receiver","payload":{"a":2,"b":1}})"},
      {R"({"type":"stats","code":"","extra":[1,{"x":null}]})", R"({"type":"stats","code":""})"},
      {R"({"type":{"turn":null},"code":""})", R"({"type":"turn","code":""})"},
      {"  {\"code\":\"c\",\"type\":\"tagSub\"}\n\t ", R"({"type":"tagSub","code":"c"})"},
      {R"({"type":"bye","code":"ABC","role":"sender","payload":{"message":""}})",
       R"({"type":"bye","code":"ABC","role":"sender","payload":{"message":""}})"},
      {R"({"type":"join","code":"\u00e9\"/\u0001","payload":[1.5,-2,18446744073709551615,true]})",
       "{\"type\":\"join\",\"code\":\"\xc3\xa9\\\"/\\u0001\",\"payload\":[1.5,-2,18446744073709551615,true]}"},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.in);
    ASSERT_TRUE(e) << c.in << ": " << e.error().text;
    // The output is normalised, not echoed: payload keys come out sorted ({"b":1,"a":2} becomes
    // {"a":2,"b":1}), unknown keys are dropped and a null role counts as absent.
    // 18446744073709551615 must keep every digit, which a detour through double would lose.
    EXPECT_EQ(envelope_to_json(*e), c.out);
  }
}

TEST(Envelope, RefusalsNameTheProblem) {
  // Part of the expected error text, so the names and their order must follow the kinds exactly.
  const std::string kinds =
      "expected one of `join`, `peerJoined`, `offer`, `answer`, `candidate`, `fingerprint`, `bye`, "
      "`error`, `relayData`, `assign`, `turn`, `limits`, `stats`, `sasCommit`, `tagSub`, `tagEvent`";
  struct Case {
    std::string in, error;
  } cases[] = {
      {R"({"type":"ping","code":""})", "unknown variant `ping`, " + kinds + " at line 1 column 14"},
      {R"({"type":"Join","code":"x"})", "unknown variant `Join`, " + kinds + " at line 1 column 14"},
      {R"({"type":"join","code":"x","role":"Sender"})",
       "unknown variant `Sender`, expected `sender` or `receiver` at line 1 column 41"},
      {R"({"code":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"join"})", "missing field `code` at line 1 column 15"},
      {R"({"type":"join","type":"bye","code":""})", "duplicate field `type` at line 1 column 21"},
      {R"(["join"])", "invalid length 1, expected struct Envelope with 4 elements at line 1 column 8"},
      {R"(["join","x",null,null,1])", "trailing characters at line 1 column 23"},
      {R"({"type":"bye","code":""}x)", "trailing characters at line 1 column 25"},
      {R"({"type":7,"code":""})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"("bye")", "invalid type: string \"bye\", expected struct Envelope at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.in);
    ASSERT_FALSE(e) << c.in;
    // Columns count from 1 and point at the last character of the offending token: in
    // {"type":"ping" the value spans columns 9 to 14, hence column 14.
    EXPECT_EQ(e.error().text, c.error) << c.in;
  }
  // 200 nested arrays inside the envelope object, closed properly, so that depth is the only thing
  // wrong with the input.
  std::string deep = R"({"type":"join","code":"","payload":)" + std::string(200, '[') +
                     std::string(200, ']') + "}";
  auto e = parse_envelope(deep);
  ASSERT_FALSE(e);
  // rfind with position 0 is a prefix test; the position that follows in the message is left
  // unchecked.
  EXPECT_EQ(e.error().text.rfind("recursion limit exceeded", 0), 0u);
}

TEST(Envelope, DialErrors) {
  EXPECT_EQ(signal_dial_error(401, "whatever"),
            "signal dial: 401 Unauthorized \xe2\x80\x94 your session expired or you are not signed in. "
            "Sign out and sign in again, then retry.");
  // Another status: what the server answered instead of the upgrade; and
  // for an address whose path is not the hub's /ws, that it may lack it.
  EXPECT_EQ(signal_dial_error(403, "HTTP 403 Forbidden"),
            "signal dial: the server answered 403 Forbidden instead of a WebSocket upgrade");
  // Status 0 stands for no HTTP answer, and only then does the passed error text appear in the
  // message.
  EXPECT_EQ(signal_dial_error(0, "Connection refused"), "signal dial: Connection refused");
  struct Case {
    int status;
    const char* target;
    const char* text;
  } cases[] = {
      {404, "/", "signal dial: the server answered 404 Not Found instead of a WebSocket upgrade \xe2\x80\x94 the "
                 "address may be missing its /ws path"},
      {200, "/app?x=/ws", "signal dial: the server answered 200 OK instead of a WebSocket upgrade \xe2\x80\x94 the "
                          "address may be missing its /ws path"},
      {404, "/ws", "signal dial: the server answered 404 Not Found instead of a WebSocket upgrade"},
      {502, "/hub/ws/?a=1", "signal dial: the server answered 502 Bad Gateway instead of a WebSocket upgrade"},
      {401, "/", "signal dial: 401 Unauthorized \xe2\x80\x94 your session expired or you are not signed in. Sign out "
                 "and sign in again, then retry."},
      {0, "/", "signal dial: Connection refused"},
  };
  // Every row passes the same error text, yet the 404 row must say "Not Found", taken from the
  // status. The hint looks at the path alone: /app?x=/ws gets it because /ws is only in the query,
  // while /hub/ws/?a=1 does not, despite its prefix and trailing slash.
  for (const auto& c : cases) EXPECT_EQ(signal_dial_error(c.status, "Connection refused", c.target), c.text) << c.target;
}

}  // namespace
}  // namespace zorva::signal
