// The HTTP/1.1 connection's decisions about request bodies.
#include "lib/http1_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zs = zorva::server;

namespace {

// Two tables pin down what happens to a request body: which kind the shell reads, given the
// route's declared kind and the Content-Type sent, and whether a body left unread costs the
// connection. The tests call the deciding functions directly with plain values, so no socket or
// server runs, and a failure prints the name of its case.
TEST(Http1Rules, TheShellReadsABodyOnlyOfTheKindTheRouteDeclares) {
  using B = zs::BodyKind;
  struct Case {
    const char* name;
    B declared;
    std::optional<std::string> content_type;
    B read;
  };
  const Case cases[] = {
      {"no body", B::None, "application/json", B::None},
      {"JSON with a JSON type", B::Json, "application/json", B::Json},
      {"JSON with a parameter", B::Json, "application/json; charset=utf-8", B::Json},
      {"JSON with a +json type", B::Json, "application/problem+json", B::Json},
      {"JSON without a type: refused unread", B::Json, std::nullopt, B::None},
      {"JSON with another type: refused unread", B::Json, "text/plain", B::None},
      {"optional JSON sent", B::OptionalJson, "application/json", B::Json},
      {"optional JSON of another type", B::OptionalJson, "text/plain", B::None},
      {"optional JSON left out", B::OptionalJson, std::nullopt, B::None},
      {"text of any type", B::Text, "application/octet-stream", B::Text},
      {"text without a type", B::Text, std::nullopt, B::Text},
      {"a stream of any type", B::Stream, "text/plain", B::Stream},
  };
  for (const auto& c : cases) {
    zs::HeaderMap h;
    // A case without a type adds no header, so it tests a missing Content-Type and not an empty
    // one.
    if (c.content_type) h.add("Content-Type", *c.content_type);
    EXPECT_EQ(zs::body_to_read(c.declared, h), c.read) << c.name;
  }
  EXPECT_TRUE(zs::buffers_whole(B::Json));
  EXPECT_TRUE(zs::buffers_whole(B::Text));
  EXPECT_FALSE(zs::buffers_whole(B::Stream));
  EXPECT_FALSE(zs::buffers_whole(B::None));
  EXPECT_FALSE(zs::buffers_whole(B::OptionalJson));  // decided by body_to_read first
}

TEST(Http1Rules, ABodyLeftUnreadIsDrainedOnlyWhenSmallAndOfKnownLength) {
  // The limit is 2 MiB, 2097152 bytes. A body of exactly that length must keep the connection, and
  // one byte more must close it.
  constexpr std::uint64_t limit = 2u << 20;
  struct Case {
    const char* name;
    bool streamed, awaits_continue;
    // Nothing here means that the length is not known in advance, as with chunked coding. Such a
    // body closes the connection whatever its real size.
    std::optional<std::uint64_t> length;
    bool closes;
  };
  const Case cases[] = {
      {"a small body the handler did not read", false, false, 100, false},
      {"a body of the limit exactly", false, false, limit, false},
      {"a body over the limit", false, false, limit + 1, true},
      {"a chunked body (no length)", false, false, std::nullopt, true},
      {"a streamed body left unfinished", true, false, 100, true},
      {"the client still waits for 100-continue", false, true, 100, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zs::unread_body_closes(c.streamed, c.awaits_continue, c.length, limit), c.closes) << c.name;
}

}  // namespace
