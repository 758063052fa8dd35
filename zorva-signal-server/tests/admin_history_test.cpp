// The administration routes of the session history in process, on a server
// without a database: the query and body decoding before any token check,
// the token rules of each route, the transport filter, and what each route
// answers without a store.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <zorva/server/app_state.hpp>

#include "admin/admin.hpp"

namespace zorva::server {
namespace {

namespace asio = boost::asio;

// Fixture that sends requests to two routers built once and shared by its tests: erasure_ knows
// three tokens, admin_only_ just the administration token. Since the routers are shared, a test
// that changed state in one would affect the tests after it; the requests sent here end in
// refusals or in replies without data.
class AdminRoutes : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the fixture. The two variables are cleared
  // before the configurations and routers are made, so a value inherited from the shell cannot
  // reach anything built below.
  static void SetUpTestSuite() {
    ::unsetenv("ZORVA_REQUIRE_AUTH");
    ::unsetenv("ZORVA_LOG_ARCHIVE_DIR");
    ServerConfig with_erasure;
    with_erasure.admin_token = "adm";
    with_erasure.usage_token = "use";
    with_erasure.forget_token = "fgt";
    erasure_ = new BuiltRouter(build_router(with_erasure));
    // Without a forget token the erasure route answers "admin: erasure disabled" whatever token is
    // sent, and without a usage token "use" is just an unknown token. EachRouteTakesItsOwnTokens
    // needs this second router for both cases.
    ServerConfig admin_only;
    admin_only.admin_token = "adm";
    admin_only_ = new BuiltRouter(build_router(admin_only));
  }

  struct Reply {
    int status;
    std::string body;
  };
  // Sends one request through the router and waits for the answer, with no socket involved. An
  // empty token leaves the authorization header out altogether and an empty body leaves the
  // content type out, so the defaults describe a plain request from a caller without credentials.
  static Reply call(const BuiltRouter& b, std::string method, std::string target, std::string token = {},
                    std::string body = {}, std::string type = "application/json") {
    Request r;
    r.method = std::move(method);
    // The target is split at the first question mark, and the query is handed on still
    // percent-encoded: "/admin/history?to=%2B9" becomes the path "/admin/history" and the query
    // "to=%2B9", which leaves the decoding to the route under test. With no question mark, substr
    // up to npos takes the whole target as path.
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    if (!token.empty()) r.headers.add("authorization", "Bearer " + token);
    // This has to look at the body before the next line moves it away; afterwards the string could
    // be empty and the header would be lost.
    if (!body.empty()) r.headers.add("content-type", type);
    r.body = std::move(body);
    asio::io_context ctx;
    // The coroutine holds r and b by reference. That works because ctx.run() below returns only
    // when the coroutine has finished, while both are still alive. run() must also come before
    // f.get(): nothing else drives this context, so get() would otherwise block for good. get()
    // rethrows what the handler threw, which fails the test.
    auto f = asio::co_spawn(ctx, [&]() -> asio::awaitable<Response> { co_return co_await b.router->handle(r); },
                            asio::use_future);
    ctx.run();
    Response out = f.get();
    return {out.status, out.body};
  }
  static BuiltRouter* erasure_;
  static BuiltRouter* admin_only_;
};
BuiltRouter* AdminRoutes::erasure_ = nullptr;
BuiltRouter* AdminRoutes::admin_only_ = nullptr;

// The parser has three outcomes: an error, an empty optional meaning no filter, and a list of
// labels. An absent text, an empty one and one made of commas and blanks (U+00A0 counts as a
// blank) all mean no filter, not a filter that matches nothing.
TEST(TransportFilter, LabelsAreCheckedCountedAndKeptInOrderOfFirstAppearance) {
  // The two sides of the length limit: a label of 32 characters passes, one of 33 is refused.
  const std::string l32(32, 'a'), l33(33, 'a');
  std::string thirty_two, thirty_three_repeating;
  for (int i = 0; i < 32; ++i) thirty_two += (i ? "," : "") + std::string("l") + std::to_string(i);
  // This has 33 entries but just 32 different labels, and it is still refused with "too many
  // labels". So the limit counts entries before repeats are dropped.
  thirty_three_repeating = thirty_two + ",l0";
  // With error set, labels is ignored. With error null, labels is the exact result expected,
  // except for the long list, whose expectation here is a placeholder and which is checked by size
  // below.
  struct Case {
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> labels;
    const char* error;
  } cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {" , ,, \u00a0", std::nullopt, nullptr},
      {" quic-direct ,ws-relay,quic-direct\t", std::vector<std::string>{"quic-direct", "ws-relay"}, nullptr},
      {l32, std::vector<std::string>{l32}, nullptr},
      {l33, std::nullopt, "transport: expected comma-separated labels like quic-direct"},
      {"Quic", std::nullopt, "transport: expected comma-separated labels like quic-direct"},
      {"a_b", std::nullopt, "transport: expected comma-separated labels like quic-direct"},
      {"a.b", std::nullopt, "transport: expected comma-separated labels like quic-direct"},
      {"quic direct", std::nullopt, "transport: expected comma-separated labels like quic-direct"},
      {thirty_two + ",", std::nullopt, nullptr},
      {thirty_three_repeating, std::nullopt, "transport: too many labels"},
      {thirty_two + ",new", std::nullopt, "transport: too many labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto r = parse_transport_filter(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      // Only the list of 32 labels with a trailing comma gets here: ten labels of 2 characters, 22
      // of 3, 31 commas between them and the last one make 118 bytes. It must give 32 labels, so
      // the empty entry after the last comma is not counted towards the limit.
      if (c.text && c.text->size() > 100) {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->size(), 32u);
      } else {
        EXPECT_EQ(*r, c.labels);
      }
    }
  }
}

// Each request of the table goes out without a token, so the status tells how far it got: 400 or
// 422 means decoding refused it first, 401 means decoding passed and the token check was reached.
// Changing that order in a route would turn the 400 and 422 rows into 401.
TEST_F(AdminRoutes, QueriesAndBodiesAreDecodedBeforeTheTokenIsLookedAt) {
  const std::string q = "Failed to deserialize query string: ";
  const std::string j = "Failed to deserialize the JSON body into the target type: ";
  // The bounds show the types: limit fails at 4294967296, which is 2^32, while from and to take
  // the signed 64-bit range. In the erasure body, broken JSON gives 400 and well-formed JSON of
  // the wrong shape 422. The column is that of the last character read: in {"user_sub":5} the 5 is
  // character 13, and with null in its place the error is at 16, the final letter.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      // Numbers, by cause.
      {"GET", "/admin/history?limit=5000000000", "", 400, q + "number too large to fit in target type"},
      {"GET", "/admin/history?limit=-1", "", 400, q + "invalid digit found in string"},
      {"GET", "/admin/history?limit=", "", 400, q + "cannot parse integer from empty string"},
      {"GET", "/admin/history?limit=%2B", "", 400, q + "invalid digit found in string"},
      {"GET", "/admin/history?limit=4294967296", "", 400, q + "number too large to fit in target type"},
      {"GET", "/admin/history?from=", "", 400, q + "cannot parse integer from empty string"},
      {"GET", "/admin/history?from=1.5", "", 400, q + "invalid digit found in string"},
      {"GET", "/admin/history?from=-", "", 400, q + "invalid digit found in string"},
      {"GET", "/admin/history?to=9223372036854775808", "", 400, q + "number too large to fit in target type"},
      {"GET", "/admin/history?to=-9223372036854775809", "", 400, q + "number too small to fit in target type"},
      {"GET", "/admin/history?from=%201", "", 400, q + "invalid digit found in string"},
      // Overflow is found before a later bad digit, as the digits are read.
      {"GET", "/admin/history?limit=99999999999x", "", 400, q + "number too large to fit in target type"},
      // Duplicates, in pair order; the first failing pair decides.
      {"GET", "/admin/history?user=a&user=a", "", 400, q + "duplicate field `user`"},
      {"GET", "/admin/history?limit=7&limit=7", "", 400, q + "duplicate field `limit`"},
      {"GET", "/admin/history?limit=x&user=a&user=b", "", 400, q + "invalid digit found in string"},
      {"GET", "/admin/history?user=a&user=b&limit=x", "", 400, q + "duplicate field `user`"},
      // Well-formed queries (unknown names ignored, signs accepted) reach
      // the token check.
      {"GET", "/admin/history?limit=%2B7&from=-5&to=%2B9&Limit=x&other=1", "", 401, "admin: unauthorized"},
      // A "+" of the form is a blank.
      {"GET", "/admin/history?to=+9", "", 400, q + "invalid digit found in string"},
      {"GET", "/admin/history?to=-9223372036854775808", "", 401, "admin: unauthorized"},
      {"GET", "/admin/history", "", 401, "admin: unauthorized"},
      {"DELETE", "/admin/history?from=1.0&to=2", "", 400, q + "invalid digit found in string"},
      {"DELETE", "/admin/history?user_sub=a&user_sub=a", "", 400, q + "duplicate field `user_sub`"},
      {"DELETE", "/admin/history?from=1", "", 401, "admin: unauthorized"},
      {"GET", "/admin/usage", "", 400, q + "missing field `sub`"},
      {"GET", "/admin/usage?sub=a&plan=x&plan=x", "", 400, q + "duplicate field `plan`"},
      {"GET", "/admin/usage?sub=a", "", 401, "admin: unauthorized"},
      // The erasure body.
      {"POST", "/admin/forget", "{", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"POST", "/admin/forget", "{}", 422, j + "missing field `user_sub` at line 1 column 2"},
      {"POST", "/admin/forget", R"({"hard":true})", 422, j + "missing field `user_sub` at line 1 column 13"},
      {"POST", "/admin/forget", R"({"user_sub":5})", 422, j + "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"POST", "/admin/forget", R"({"user_sub":null})", 422, j + "invalid type: null, expected a string at line 1 column 16"},
      {"POST", "/admin/forget", R"({"user_sub":"a","hard":"yes"})", 422, j + "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {"POST", "/admin/forget", R"({"user_sub":"a","user_sub":"a"})", 422, j + "duplicate field `user_sub` at line 1 column 26"},
      {"POST", "/admin/forget", "[1]", 422, j + "expected an object"},
      {"POST", "/admin/forget", R"({"user_sub":"a","hard":null,"extra":[1]})", 401, "admin: unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto r = call(*erasure_, c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.reply);
  }
  // Here the token and the JSON are both right, so the content type alone causes the refusal.
  auto untyped = call(*erasure_, "POST", "/admin/forget", "fgt", R"({"user_sub":"a"})", "text/plain");
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
}

// The history and user routes take the administration token, usage takes that or the usage token,
// and erasure takes nothing but its own. "fg" is the start of "fgt", so a comparison that stopped
// at the shorter length would let it in.
TEST_F(AdminRoutes, EachRouteTakesItsOwnTokens) {
  const std::string forget = R"({"user_sub":"a"})";
  struct Case {
    const BuiltRouter* server;
    const char* method;
    const char* target;
    const char* token;
    int status;
    const char* reply;  // nullptr: any body
  } cases[] = {
      {erasure_, "POST", "/admin/forget", "adm", 401, "admin: unauthorized"},
      {erasure_, "POST", "/admin/forget", "use", 401, "admin: unauthorized"},
      {erasure_, "POST", "/admin/forget", "fg", 401, "admin: unauthorized"},
      {admin_only_, "POST", "/admin/forget", "adm", 401, "admin: erasure disabled"},
      {admin_only_, "POST", "/admin/forget", "", 401, "admin: erasure disabled"},
      {erasure_, "GET", "/admin/history", "fgt", 401, "admin: unauthorized"},
      {erasure_, "GET", "/admin/history", "use", 401, "admin: unauthorized"},
      {erasure_, "DELETE", "/admin/history?from=1&to=2", "use", 401, "admin: unauthorized"},
      {erasure_, "GET", "/admin/users", "use", 401, "admin: unauthorized"},
      {erasure_, "GET", "/admin/usage?sub=a", "fgt", 401, "admin: unauthorized"},
      {erasure_, "GET", "/admin/usage?sub=a", "use", 200, nullptr},
      {erasure_, "GET", "/admin/usage?sub=a", "adm", 200, nullptr},
      {admin_only_, "GET", "/admin/usage?sub=a", "use", 401, "admin: unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " [" + c.token + "]");
    // POST rows carry a body that decodes, so that the token decides the outcome. An empty token
    // in the table sends no header at all.
    auto r = call(*c.server, c.method, c.target, c.token, std::string(c.method) == "POST" ? forget : "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.reply) EXPECT_EQ(r.body, c.reply);
  }
}

// Each request carries a token its route accepts, so the replies come from behind the token check.
// Reading without a store is a normal answer with enabled false, but a wipe or an erasure gives
// 500, so a caller cannot take it for done. Missing or blank arguments are refused with 400 before
// the store is considered.
TEST_F(AdminRoutes, WithoutADatabase) {
  struct Case {
    const char* method;
    std::string target;
    std::string token;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      // Nothing else is looked at, not even the transport labels.
      {"GET", "/admin/history?transport=BAD&group_by=plan", "adm", "", 200, R"({"enabled":false,"rows":[]})"},
      {"DELETE", "/admin/history?from=1", "adm", "", 400,
       "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an unbounded wipe; "
       "whole-log retention is ZORVA_DB_RETAIN_DAYS"},
      {"DELETE", "/admin/history?to=1", "adm", "", 400,
       "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an unbounded wipe; "
       "whole-log retention is ZORVA_DB_RETAIN_DAYS"},
      {"DELETE", "/admin/history?from=1&to=2&user_sub=%20%09", "adm", "", 400,
       "admin: user_sub must not be empty when given"},
      {"DELETE", "/admin/history?from=1&to=2&user_sub=", "adm", "", 400, "admin: user_sub must not be empty when given"},
      {"DELETE", "/admin/history?from=1&to=2", "adm", "", 500, "history is disabled; nothing to clear"},
      {"POST", "/admin/forget", "fgt", R"({"user_sub":" \u3000"})", 400, "admin: user_sub is required"},
      {"POST", "/admin/forget", "fgt", R"({"user_sub":"a","hard":true})", 500, "history is disabled; nothing to erase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto r = call(*erasure_, c.method, c.target, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.reply);
  }

  // The aggregates are served with nothing in them.
  auto users = nlohmann::json::parse(call(*erasure_, "GET", "/admin/users", "adm").body);
  EXPECT_EQ(users["users"], nlohmann::json::array());
  EXPECT_EQ(users["cloud_enabled"], false);
  EXPECT_EQ(users["history_enabled"], false);
  ASSERT_TRUE(users["month"].is_string());
  // Seven characters, as in 2024-01. The value is used again in the exact reply below.
  EXPECT_EQ(users["month"].get<std::string>().size(), 7u);
  // The reply is compared as text, which works because nlohmann::json writes object keys in sorted
  // order. The plan in the query loses its blanks but keeps its capital letter, and the unknown
  // account gets zeros and nulls with found false instead of a 404.
  auto as_admin = call(*erasure_, "GET", "/admin/usage?sub=nobody&plan=%20Premium%20", "adm");
  EXPECT_EQ(as_admin.body, R"({"app_version":null,"cloud":null,"cloud_enabled":false,"found":false,)"
                           R"("history_enabled":false,"last_seen":null,"month":)" +
                               users["month"].dump() +
                               R"(,"p2p_bytes":0,"per_transfer_cap":0,"plan":"Premium","platform":null,)"
                               R"("sessions":0,"sub":"nobody","username":null})");
  // Each plus sign decodes to a blank, and a plan of blanks counts as not given, so the plan falls
  // back to "free" and its transfer cap.
  auto as_usage = nlohmann::json::parse(call(*erasure_, "GET", "/admin/usage?sub=nobody&plan=+++", "use").body);
  EXPECT_EQ(as_usage["plan"], "free");
  EXPECT_EQ(as_usage["per_transfer_cap"], 524288000);
  // For the usage token these keys are missing altogether, whereas the administration token sees
  // them with null.
  for (const char* hidden : {"username", "app_version", "platform"}) EXPECT_FALSE(as_usage.contains(hidden)) << hidden;
}

}  // namespace
}  // namespace zorva::server
