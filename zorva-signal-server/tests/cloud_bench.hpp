// A cloud state over a fresh database of the test program's PostgreSQL
// cluster and a given object store, on a runtime of its own with a manual
// clock; and request bodies that tests steer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include <zorva/core/rt.hpp>
#include <zorva/test/services.hpp>

#include "cloud/cloud.hpp"
#include "cloud/engine.hpp"
#include "store/pg.hpp"

namespace zorva::server::cloud {

inline std::shared_ptr<s3::ObjectStore> local_store(const test::TempDir& dir) {
  std::filesystem::create_directories(dir / "zc_store");
  auto s = s3::open_local_store(dir / "zc_store");
  if (!s) throw std::runtime_error(s.error().text);
  return *s;
}

inline std::shared_ptr<s3::ObjectStore> s3_store(const test::S3rver& server, const std::string& bucket) {
  s3::S3Settings st;
  st.endpoint = server.endpoint();
  st.access_key = test::S3rver::kAccessKey;
  st.secret_key = test::S3rver::kSecretKey;
  st.bucket = bucket;
  st.allow_http = true;
  auto s = s3::open_s3_store(st);
  if (!s) throw std::runtime_error(s.error().text);
  return *s;
}

struct Bench {
  explicit Bench(std::shared_ptr<s3::ObjectStore> store) {
    db = test::Postgres::shared().create_database();
    cfg = std::make_shared<CloudConfig>();
    cfg->store = std::move(store);
    cfg->pool = pg::Pool::create(test::Postgres::shared().url(db), rt.executor());
    cfg->io = rt.executor();
    cfg->settings.clock = &clock;
  }
  ~Bench() {
    // Detached work (refunds, egress) ends with the runtime.
    rt.stop();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
  std::string sql(const std::string& q) { return test::Postgres::shared().sql_value(db, q); }
  std::string month() const { return month_key(cfg->unix_now()); }
  // "bytes,objects" of the account ("" without a row).
  std::string usage(const std::string& sub) {
    return sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = '" + sub + "'");
  }
  std::string ingress(const std::string& sub) {
    return sql("SELECT coalesce(sum(ingress), 0) FROM cloud_traffic WHERE user_sub = '" + sub + "'");
  }
  std::string egress(const std::string& sub) {
    return sql("SELECT coalesce(sum(egress), 0) FROM cloud_traffic WHERE user_sub = '" + sub + "'");
  }
  // Polls until `f` holds (detached work settles), at most 10 s.
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 200; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
  }

  rt::Runtime rt{4};
  rt::ManualClock clock;
  std::string db;
  std::shared_ptr<CloudConfig> cfg;
};

// A body handed out in chunks; optionally it fails, or stops and waits for
// ever (until its task is cancelled) after `hang_after` bytes.
class ScriptedBody final : public BodyStream {
 public:
  explicit ScriptedBody(std::string data, std::size_t chunk = 65536) : data_(std::move(data)), chunk_(chunk) {}
  std::optional<std::size_t> fail_after;
  std::optional<std::size_t> hang_after;
  std::atomic<std::size_t> sent{0};
  std::shared_ptr<rt::OneShot<bool>> gate = std::make_shared<rt::OneShot<bool>>();

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (hang_after && off_ >= *hang_after) {
      auto g = gate;
      co_await g->wait();  // released by the test, or cancelled
      hang_after.reset();
    }
    if (fail_after && off_ >= *fail_after) co_return fail("the connection was reset");
    if (off_ >= data_.size()) co_return std::optional<std::string>();
    std::size_t n = std::min(chunk_, data_.size() - off_);
    if (hang_after) n = std::min(n, *hang_after - off_);
    if (fail_after) n = std::min(n, *fail_after - off_);
    std::string out = data_.substr(off_, n);
    off_ += n;
    sent = off_;
    co_return std::optional<std::string>(std::move(out));
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t off_ = 0;
};

}  // namespace zorva::server::cloud
