// The server's route table in one process over a real PostgreSQL and the
// local store, on a manual clock, with olga's files and links for public
// visitors: what the share and archive route tests share.
#pragma once

#include <gtest/gtest.h>

#include <zorva/server/app_state.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/share_store.hpp"
#include "cloud/shares.hpp"
#include "cloud_bench.hpp"
#include "lib/routes.hpp"
#include "ratelimit/ip_rate_limiter.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;

struct Got {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::optional<std::string> failed;  // the streamed body's error
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Bearer tokens of the form "<sub>:<plan>".
class PlainTokens final : public TokenValidator {
 public:
  asio::awaitable<Result<Claims>> validate(std::string token) override {
    auto colon = token.find(':');
    if (colon == std::string::npos) co_return fail("not a test token");
    co_return Claims{token.substr(0, colon), "", token.substr(colon + 1)};
  }
};

class ShareBench : public ::testing::Test {
 protected:
  ShareBench() : b_(local_store(dir_)) {
    b_.cfg->public_url = "http://share.test/storage";
    s_ = std::make_shared<AppState>();
    s_->cloud = b_.cfg;
    s_->cloud_enabled = true;
    s_->rate_limiter = std::make_shared<IpRateLimiter>(read_ip_budgets(), &b_.clock);
    s_->auth.required = true;
    s_->auth.validator = std::make_shared<PlainTokens>();
    register_storage_routes(router_, s_);
    put("users/olga/report.pdf", "the report");
    put("users/olga/album/b.jpg", "bbb");
    put("users/olga/album/sub/c.jpg", "cc");
  }

  void put(const std::string& key, const std::string& bytes) {
    auto r = b_.run(b_.cfg->store->put(key, bytes, {}));
    ASSERT_TRUE(r) << r.error().text;
  }

  // A link of olga's, with the password `pass` when given.
  std::string share(const std::string& path, bool dir, std::optional<std::string> pass = std::nullopt,
                    const std::string& extra_sql = {}) {
    NewShare row{random_token(), "olga", path, dir, {}, b_.cfg->unix_now()};
    if (pass) {
      auto stored = b_.run(stored_password(*b_.cfg, *pass));
      EXPECT_TRUE(stored);
      row.settings.pass_salt = stored->first;
      row.settings.pass_hash = stored->second;
    }
    auto done = b_.run([](std::shared_ptr<CloudConfig> c, NewShare row) -> asio::awaitable<bool> {
      auto conn = co_await cloud_db(*c);
      if (!conn) co_return false;
      co_return bool(co_await insert_share(*conn, row));
    }(b_.cfg, row));
    EXPECT_TRUE(done);
    if (!extra_sql.empty()) b_.sql("UPDATE cloud_shares SET " + extra_sql + " WHERE token = '" + row.token + "'");
    return row.token;
  }

  // A GET through the route table from `from`; of a streamed body at most
  // `chunks` chunks are read before the reply is dropped (a client that
  // stops reading).
  Got get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
          const char* from = "192.0.2.1", std::size_t chunks = SIZE_MAX) {
    return call("GET", target, headers, {}, from, chunks);
  }
  // A request through the route table from `from`, with a JSON body when
  // `json` is not empty; of a streamed reply body at most `chunks` chunks
  // are read before the reply is dropped (a client that stops reading).
  Got call(const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& json,
           const char* from = "192.0.2.1", std::size_t chunks = SIZE_MAX) {
    Request req;
    req.method = method;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    if (!json.empty()) {
      req.headers.add("content-type", "application/json");
      req.body = json;
    }
    req.peer = SocketAddr{*IpAddr::parse(from), 40000};
    return b_.run([](const Router& r, Request req, std::size_t chunks) -> asio::awaitable<Got> {
      Response resp = co_await r.handle(req);
      Got g{resp.status, resp.body, {}, std::nullopt};
      for (const auto& h : resp.headers) g.headers[h.name] = h.value;
      for (std::size_t i = 0; resp.stream && i < chunks; ++i) {
        auto chunk = co_await resp.stream->next();
        if (!chunk) g.failed = chunk.error().text;
        if (!chunk || !*chunk) break;
        g.body += **chunk;
      }
      co_return g;
    }(router_, std::move(req), chunks));
  }
  std::string downloads(const std::string& token) {
    return b_.sql("SELECT downloads FROM cloud_shares WHERE token = '" + token + "'");
  }

  test::TempDir dir_;
  Bench b_;
  std::shared_ptr<AppState> s_;
  Router router_;
};

}  // namespace zorva::server::cloud
