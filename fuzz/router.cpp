// The server's router with its whole route table (no database, no cloud, no
// sign-in configured), fed fuzzed methods, paths, queries, content types and
// bodies. Its own answers keep their form (404 and 405 with empty bodies, 405
// with the Allow list), HEAD answers as GET does, a JSON body is refused as
// unreadable exactly when the strict reader refuses it (or, unread, when it
// holds more values than its route allows), and the query and
// percent decoders stay within their input.
#include <zorva/core/json.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/server/http.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::server;

namespace {

const Router& router() {
  static const BuiltRouter built = [] {
    ::unsetenv("ZORVA_REQUIRE_AUTH");
    return build_router(ServerConfig{});
  }();
  return *built.router;
}

Response call(Request req) {
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<Response> { co_return co_await router().handle(req); },
      boost::asio::use_future);
  ctx.run();
  return f.get();
}

const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT"};
const char* const kPaths[] = {
    "/tag/claim", "/tag/check", "/tag/resolve/", "/tag/offers/", "/tag/messages", "/admin/version-policy",
    "/admin/history", "/admin/forget", "/admin/healthz", "/storage/upload/part", "/storage/send/", "/storage/s/",
    "/storage/p/", "/storage/mkdir", "/geo", "/ws", "/storage/speedtest/down", "/", "",
};
const char* const kTypes[] = {nullptr, "application/json", "application/x+json; charset=utf-8", "text/plain"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  Request req;
  const std::uint8_t m = c.u8();
  req.method = m < 0xF0 ? kMethods[m % 8] : c.text(16);
  req.path = std::string(kPaths[c.u8() % std::size(kPaths)]) + c.text(256);
  req.query = c.text(512);
  if (const char* type = kTypes[c.u8() % std::size(kTypes)]) req.headers.add("content-type", type);
  if (c.flag()) req.headers.add("authorization", "Bearer " + c.text(64));
  auto body = c.rest();
  req.body.assign(reinterpret_cast<const char*>(body.data()), body.size());

  // The decoders alone.
  for (const auto& [k, v] : parse_form(req.query)) FUZZ_CHECK(k.size() + v.size() <= req.query.size());
  FUZZ_CHECK(percent_decode(req.path, false).size() <= req.path.size());
  (void)is_json_content_type(req.body.substr(0, 64));

  const Router::Match match = router().match(req.method, req.path);
  const Request copy = req;
  Response res = call(std::move(req));
  FUZZ_CHECK(res.status >= 100 && res.status <= 599);
  if (match.answer) {
    FUZZ_CHECK(res.status == match.answer->status);
    FUZZ_CHECK(res.body.empty());
    FUZZ_CHECK((res.status == 405) == (res.find_header("allow") != nullptr));
    if (res.status == 405) FUZZ_CHECK(!res.find_header("allow")->empty());
  }
  static const std::string kUnreadable = "Failed to parse the request body as JSON: ";
  static const std::string kTooMany = kUnreadable + "more than ";
  if (res.status == 400 && res.body.rfind(kTooMany, 0) == 0) {
    // Refused by its count before any parse: well-formed or not, it holds
    // more values than its route's bound, which no route sets below 100.
    std::size_t values = 0;
    bool string = false, escaped = false;
    for (char c : copy.body) {
      if (string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') string = false;
        continue;
      }
      if (c == '"') string = true;
      if (c == '"' || c == '{' || c == '[' || c == ',') ++values;
    }
    FUZZ_CHECK(values > 100);
  } else if (res.status == 400 && res.body.rfind(kUnreadable, 0) == 0) {
    auto parsed = json::parse(copy.body);
    FUZZ_CHECK(!parsed.has_value());
    FUZZ_CHECK(res.body == kUnreadable + parsed.error().text);
  }
  // (The WebSocket upgrade refuses every method but GET, HEAD included.)
  if (copy.method == "GET" && !match.answer && copy.path != "/ws") {
    Request head = copy;
    head.method = "HEAD";
    FUZZ_CHECK(call(std::move(head)).status == res.status);
  }
  return 0;
}
