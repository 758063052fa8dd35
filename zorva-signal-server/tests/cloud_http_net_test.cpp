// The engine behind the server's own HTTP layer on loopback: request bodies
// streamed into objects and parts (a client that goes away mid-body leaves
// usage and store as they were; a busy part carries "x-zorva-busy"), and
// downloads streamed over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zorva/server/listener.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud_bench.hpp"

namespace zorva::server::cloud {
namespace {

namespace asio = boost::asio;
using test::random_bytes;
constexpr std::uint64_t MiB = 1048576;

// The handlers copy the shared pointer to the config, so it lives as long as the router does. The
// account is fixed to alice, and there is no login step in front of these routes.
std::shared_ptr<Router> engine_routes(std::shared_ptr<CloudConfig> c) {
  auto r = std::make_shared<Router>();
  RouteSpec body{BodyKind::Stream, {{"path"}, {"size", QueryKind::Unsigned}}, nullptr};
  r->route("/t/file", "PUT", body, [c](Request& req) -> asio::awaitable<Response> {
    // The declared size comes from the query, not from Content-Length, so a caller has to keep the
    // two equal itself.
    std::uint64_t size = std::stoull(req.query_fields["size"]);
    UploadActor actor = UserActor{"alice"};
    std::string path = req.query_fields["path"];
    auto out = co_await stream_body_to_object(c, actor, path, *req.stream, size, Plan::Basic);
    if (!out) co_return std::move(out).error();
    co_return Response::json(200, *out);
  });
  RouteSpec part{BodyKind::Stream, {{"id"}, {"n", QueryKind::Unsigned}}, nullptr};
  r->route("/t/part", "PUT", part, [c](Request& req) -> asio::awaitable<Response> {
    // Stays empty when the request has no Content-Length, so the engine can tell an undeclared
    // length from a length of 0.
    std::optional<std::uint64_t> declared;
    if (auto cl = req.headers.get("content-length")) declared = std::stoull(*cl);
    UploadActor actor = UserActor{"alice"};
    std::string id = req.query_fields["id"];
    auto n = static_cast<std::uint32_t>(std::stoul(req.query_fields["n"]));
    co_return co_await put_upload_part(declared, c, actor, id, *req.stream, n);
  });
  r->route("/t/dl", "GET", RouteSpec{}, [c](Request&) -> asio::awaitable<Response> {
    // The key is fixed: a test must put an object there before it asks for this route.
    std::string key = "users/alice/dl.bin", name = "dl.bin", payer = "alice";
    co_return co_await stream_download(c, key, name, payer, Plan::Basic);
  });
  return r;
}

// A raw client that sends a head and part of a body, then stays or closes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { close(); }
  void send(std::string_view s) {
    // A blocking write may take only part of the data, so the rest is sent in further rounds. With
    // megabytes to send, this returns only once the server has read enough of them.
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n <= 0) throw std::runtime_error("write");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    // The descriptor is swapped for -1 before it is closed, so an explicit close() followed by the
    // destructor does not close a number that may by then belong to another socket.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

class CloudHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_.emplace(local_store(dir_));
    // The tables exist before a test reads them: the first request makes
    // them otherwise, and a read that comes first finds none.
    bench_->run([](Bench& b) -> asio::awaitable<void> { (void)co_await cloud_db(*b.cfg); }(*bench_));
    // Port 0 lets the system pick a free port, which is read back from the bound listener below.
    auto listener = bench_->run([]() -> asio::awaitable<std::shared_ptr<Result<Listener>>> {
      co_return std::make_shared<Result<Listener>>(co_await bind_listener("127.0.0.1:0"));
    }());
    ASSERT_TRUE(*listener) << listener->error().text;
    // Read before the listener is moved into the server task; afterwards it is no longer here to
    // ask.
    port_ = (*listener)->local_address()->port;
    server_ = rt::spawn(bench_->rt.executor(),
                        [](Listener l, std::shared_ptr<Router> r) -> asio::awaitable<void> {
                          (void)co_await serve_router(std::move(l), r);
                        }(std::move(**listener), engine_routes(bench_->cfg)));
  }
  void TearDown() override { server_.cancel(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Members are destroyed from the bottom up: the server task first, then the bench it runs on,
  // then the folder the store writes to. Keep this order.
  test::TempDir dir_;
  std::optional<Bench> bench_;
  std::uint16_t port_ = 0;
  rt::Task server_;
};

TEST_F(CloudHttp, AClientGoneMidBodyLeavesUsageAndStoreAsTheyWere) {
  Bench& b = *bench_;
  struct Case {
    const char* name;
    std::uint64_t size;
    std::size_t sent;
  };
  // Each case sends less than it declares, 2 of 6 MiB and 12 of 20 MiB, so the server is still
  // waiting for body bytes when the socket closes.
  for (const auto& c : std::vector<Case>{{"one write", 6 * MiB, 2 * MiB}, {"multipart", 20 * MiB, 12 * MiB}}) {
    SCOPED_TRACE(c.name);
    {
      // The inner block is the disconnect: the destructor closes the socket at its end.
      RawClient client(port_);
      client.send("PUT /t/file?path=gone.bin&size=" + std::to_string(c.size) +
                  " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n");
      client.send(random_bytes(c.sent, 3));
      // Usage reads "bytes,objects", here "6291456,1" for the first case. Waiting for the
      // reservation matters: without it the check for "0,0" below could pass before the server had
      // even looked at the request.
      ASSERT_TRUE(b.eventually([&] { return b.usage("alice") == std::to_string(c.size) + ",1"; })) << b.usage("alice");
    }
    // The server notices the closed socket some time later, so the refund is polled for.
    EXPECT_TRUE(b.eventually([&] { return b.usage("alice") == "0,0"; })) << b.usage("alice");
    EXPECT_FALSE(b.run(b.cfg->store->head("users/alice/gone.bin")));
  }
  // A whole body over the same layer is stored byte for byte.
  std::string data = random_bytes(9 * MiB + 3, 4);
  // 9 * 1048576 + 3 = 9437187, the size in the expected reply; the odd 3 bytes keep the body off a
  // whole MiB.
  test::write_file(dir_ / "up.bin", data);
  auto r = test::run_command("curl -sS -T " + (dir_ / "up.bin").string() + " '" + url("/t/file?path=ok.bin&size=") +
                             std::to_string(data.size()) + "'");
  EXPECT_EQ(r.out, R"({"ok":true,"size":9437187})");
  // Compared inside EXPECT_TRUE so that a failure does not print 9 MiB of random bytes. A missing
  // object reads as an empty string and fails too.
  EXPECT_TRUE(b.run(b.cfg->store->get("users/alice/ok.bin")).value_or("") == data);
}

TEST_F(CloudHttp, BusyPartsAndStreamedDownloads) {
  Bench& b = *bench_;
  // With one slot per user, a single unfinished part is enough to make alice's next part busy.
  b.cfg->inflight.user_limit = 1;
  UploadActor alice = UserActor{"alice"};
  auto init = b.run(init_upload(std::nullopt, b.cfg, alice, "p.bin", 8 * MiB, Plan::Basic));
  std::string id = nlohmann::json::parse(init.body)["uploadId"];
  RawClient holder(port_);
  // Only 3 of the 4194304 declared bytes are sent, so the handler keeps waiting for the rest and
  // holds its slot.
  holder.send("PUT /t/part?id=" + id + "&n=0 HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\nabc");
  std::string got;
  // The slot must be taken before curl starts, or curl could get it and succeed. The counter
  // changes on the server's side, hence the lock.
  ASSERT_TRUE(b.eventually([&] {
    std::lock_guard lk(b.cfg->inflight.m);
    return b.cfg->inflight.global == 1;
  }));
  test::write_file(dir_ / "part.bin", std::string(4 * MiB, 'p'));
  // The -i option puts the response head into the output, where the status and the headers are
  // searched.
  auto busy = test::run_command("curl -sS -i -T " + (dir_ / "part.bin").string() + " '" + url("/t/part?id=" + id + "&n=1") + "'");
  EXPECT_NE(busy.out.find("HTTP/1.1 429"), std::string::npos) << busy.out.substr(0, 300);
  EXPECT_NE(busy.out.find("x-zorva-busy: 1\r\n"), std::string::npos);
  EXPECT_NE(busy.out.find("retry-after: 1\r\n"), std::string::npos);
  holder.close();
  // Until the closed connection has given its slot back, a retry would be refused again.
  ASSERT_TRUE(b.eventually([&] {
    std::lock_guard lk(b.cfg->inflight.m);
    return b.cfg->inflight.global == 0;
  }));
  // The very part that was refused now goes through: a busy answer leaves the upload open.
  auto ok = test::run_command("curl -sS -T " + (dir_ / "part.bin").string() + " '" + url("/t/part?id=" + id + "&n=1") + "'");
  EXPECT_EQ(ok.out, R"({"ok":true})");

  std::string data = random_bytes(5 * MiB + 1, 12);
  // Written straight to the store, at the key the download route reads.
  ASSERT_TRUE(b.run(b.cfg->store->put("users/alice/dl.bin", data)));
  for (const char* flag : {"", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    auto r = test::run_command(std::string("curl -sS -D ") + (dir_ / "head.txt").string() + " " + flag + " -o " +
                               (dir_ / "dl.bin").string() + " " + url("/t/dl"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(test::read_file(dir_ / "dl.bin") == data);
    std::string head = test::read_file(dir_ / "head.txt");
    // 5 * 1048576 + 1 = 5242881. One lower-case search serves both protocols.
    EXPECT_NE(head.find("content-length: 5242881"), std::string::npos) << head;
    EXPECT_NE(head.find("content-disposition: attachment; filename=\"dl.bin\"; filename*=UTF-8''dl.bin"),
              std::string::npos);
  }
  // Two full downloads make 10485762 bytes. The count may land after curl has finished, so it is
  // polled for.
  EXPECT_TRUE(b.eventually([&] { return b.egress("alice") == std::to_string(2 * data.size()); })) << b.egress("alice");
  // HEAD answers the head and counts nothing.
  auto head = test::run_command("curl -sS -I " + url("/t/dl"));
  EXPECT_NE(head.out.find("content-length: 5242881"), std::string::npos);
  // A wrong addition could arrive late, and polling cannot show that nothing comes, so the test
  // waits a moment before it compares.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(b.egress("alice"), std::to_string(2 * data.size()));
}

}  // namespace
}  // namespace zorva::server::cloud
