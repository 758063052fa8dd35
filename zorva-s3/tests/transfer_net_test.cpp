// Downloads against a small HTTP server of the test's own that misbehaves on
// purpose (a range answered with the whole object, a body cut short, a body
// that stalls), on both download paths (S3 ranges over a bound local
// address, and the object store); and the multipart journal against s3rver,
// which has no ListParts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <zorva/core/rt.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/transfer.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include "transfer/plan.hpp"
#include "transfer/s3_lanes.hpp"

namespace zorva::s3 {
namespace {

namespace fs = std::filesystem;

// A download's outcome without where its file went.
template <class T>
Status status_of(Result<T> r) {
  if (!r) return unexpected(std::move(r).error());
  return {};
}

// CutOnce: the first answer for each range of the download's cut (its
// offset a multiple of the range size) stops half-way, closed;
// TailStalls: a range past the first byte stalls half-way; TailCut: such a
// range is closed half-way, half a second later.
enum class Fault { None, WholeObject, CutBody, Stall, CutOnce, TailStalls, TailCut };

// One object at every key: HEAD gives its size, GET its bytes or the range
// asked for, spoilt as the fault says (which may change between requests).
// One connection at a time is enough for each request; each reply closes
// its connection.
class FaultServer {
 public:
  FaultServer(std::string object, Fault fault) : object_(std::move(object)), fault_(fault) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FaultServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t body_bytes_sent() const { return sent_; }
  void set_fault(Fault f) { fault_ = f; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void send_all(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      if (s.size() > 100) sent_ += static_cast<std::uint64_t>(n);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const std::uint64_t size = object_.size();
    std::string lower;
    for (char ch : req) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (req.rfind("HEAD ", 0) == 0) {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n");
    } else {
      std::uint64_t first = 0, last = size - 1;
      bool ranged = false;
      if (auto at = lower.find("\r\nrange: bytes="); at != std::string::npos) {
        ranged = true;
        first = std::stoull(lower.substr(at + 15));
        last = std::stoull(lower.substr(lower.find('-', at + 15) + 1));
      }
      std::string body = object_.substr(first, last - first + 1);
      std::string head;
      if (!ranged || fault_ == Fault::WholeObject) {
        body = object_;
        head = "HTTP/1.1 200 OK\r\n";
      } else {
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(last) + "/" + std::to_string(size) + "\r\n";
      }
      head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      send_all(c, head);
      bool cut = fault_ == Fault::CutBody || fault_ == Fault::Stall ||
                 ((fault_ == Fault::TailStalls || fault_ == Fault::TailCut) && first > 0);
      if (fault_ == Fault::CutOnce) {
        std::lock_guard lk(m_);
        cut = first % kDownloadRangeSize == 0 && cut_at_.insert(first).second;
      }
      if (cut) {
        send_all(c, std::string_view(body).substr(0, body.size() / 2));
        while ((fault_ == Fault::Stall || fault_ == Fault::TailStalls) && !stop_)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fault_ == Fault::TailCut) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      } else {
        send_all(c, body);
      }
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string object_;
  std::atomic<Fault> fault_;
  std::mutex m_;
  std::set<std::uint64_t> cut_at_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

StorageBackend backend_at(const std::string& endpoint, bool bonded, std::chrono::seconds stall = std::chrono::seconds(60),
                          RetryPolicy retry = {}) {
  Profile p = new_s3_profile("t", "minio");
  p.endpoint = endpoint;
  p.bucket = "b";
  p.access_key = "k";
  p.allow_http = true;
  p.path_style = true;
  ConnectSettings cs;
  cs.retry = retry;  // by default a fault must surface, not be retried
  cs.stall_timeout = stall;
  auto b = connect_backend(p, "s", cs);
  EXPECT_TRUE(b) << (b ? "" : b.error().text);
  if (bonded) b->local_addrs = {"127.0.0.1"};
  return *b;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

const std::string& object() {
  static const std::string o = probe_payload((16u << 20) + 1000);  // two ranges
  return o;
}

TEST(TransferFaults, SpoiltRangesNeverReachTheFile) {
  rt::Runtime runtime(2);
  struct Case {
    Fault fault;
    bool bonded;
    std::string error;  // a part of the failure text; empty: success
  } cases[] = {
      {Fault::None, true, ""},
      {Fault::None, false, ""},
      {Fault::WholeObject, true, ": 200 OK (the server sent the whole object instead of the range; nothing was written)"},
      {Fault::WholeObject, false, "s3 GET"},
      {Fault::CutBody, true, "transfer closed with "},  // libcurl: the body ended before its length
      {Fault::CutBody, false, "s3 GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.fault)) + (c.bonded ? " bonded" : " store"));
    FaultServer server(object(), c.fault);
    StorageBackend b = backend_at(server.endpoint(), c.bonded);
    test::TempDir dir;
    const fs::path target = dir.path() / "obj.bin";
    test::write_file(target, "the file as it was");
    std::uint64_t last_done = 0;
    auto st = runtime.block_on(
        download_object(b, "k/obj.bin", target.string(), [&](std::uint64_t d, std::uint64_t) { last_done = d; }));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text;
      EXPECT_TRUE(test::read_file(target) == object());
      EXPECT_EQ(last_done, object().size());
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text.find(c.error), std::string::npos) << st.error().text;
      EXPECT_EQ(test::read_file(target), "the file as it was");
    }
    // No temporary file stays beside the target.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"obj.bin"});
  }
}

// A store that answers a range with the whole object (200) sends the
// object's bytes, never an error document, even when they read like one:
// the failure of the range, read whole or as a stream, and of a download
// in ranges, names no word of the object and does not say that the object
// is not there.
TEST(TransferFaults, ARangeAnsweredWithTheWholeObjectIsNoErrorDocument) {
  rt::Runtime runtime(2);
  const std::string object = "<Error><Code>NoSuchKey</Code><Message>the words of the user's file</Message></Error>" +
                             probe_payload((16u << 20) + 1000);
  FaultServer server(object, Fault::WholeObject);
  StorageBackend b = backend_at(server.endpoint(), false);
  const auto of_the_object = [](const std::string& text) {
    return text.find("NoSuchKey") != std::string::npos || text.find("the user's file") != std::string::npos;
  };
  auto whole = runtime.block_on(b.store->get_range("k/obj.bin", 10, 100));
  ASSERT_FALSE(whole);
  EXPECT_FALSE(whole.error().not_found) << whole.error().text;
  EXPECT_FALSE(of_the_object(whole.error().text)) << whole.error().text;
  auto streamed = runtime.block_on(b.store->get_range_stream("k/obj.bin", 10, 100));
  ASSERT_FALSE(streamed);
  EXPECT_FALSE(streamed.error().not_found) << streamed.error().text;
  EXPECT_FALSE(of_the_object(streamed.error().text)) << streamed.error().text;
  test::TempDir dir;
  auto st = runtime.block_on(download_object(b, "k/obj.bin", (dir.path() / "obj.bin").string(), {}));
  ASSERT_FALSE(st);
  EXPECT_FALSE(of_the_object(st.error().text)) << st.error().text;
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A download with its bytes in flight counted (StorageBackend::in_flight),
// on both paths: each chunk of a range counts as done once it is written,
// before the range is whole (before, a range counted only once whole, and
// what a failed one had brought was given back); its bytes pass through the
// in-flight count as they are written, so nothing stays in flight and the
// count carried says every byte that moved. A range that stalls and fails
// keeps what it brought, counted. The total comes before any byte, and the
// count never falls.
TEST(TransferInFlight, RangesCountTheirBytesAsTheyAreWrittenAndKeepThemWhenTheyFail) {
  rt::Runtime runtime(2);
  for (const Fault fault : {Fault::None, Fault::Stall}) {
    for (const bool bonded : {true, false}) {
      SCOPED_TRACE(std::string(fault == Fault::None ? "whole" : "stalled") + (bonded ? " bonded" : " store"));
      FaultServer server(object(), fault);
      StorageBackend b = backend_at(server.endpoint(), bonded, std::chrono::seconds(2));
      b.in_flight = std::make_shared<core::InFlightBytes>();
      test::TempDir dir;
      const fs::path target = dir.path() / "obj.bin";
      std::mutex m;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // (done, total)
      auto resume = std::make_shared<DownloadResume>();
      auto st = runtime.block_on(download_object(
          b, "k/obj.bin", target.string(),
          [&](std::uint64_t d, std::uint64_t t) {
            std::lock_guard lk(m);
            told.emplace_back(d, t);
          },
          resume));
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.front(), (std::pair<std::uint64_t, std::uint64_t>{0, object().size()})) << "the total first";
      for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i].first, told[i - 1].first) << i;
      EXPECT_EQ(b.in_flight->in_flight(), 0u) << "bytes left in flight";
      EXPECT_EQ(b.in_flight->carried(), told.back().first);
      if (fault == Fault::None) {
        ASSERT_TRUE(st) << st.error().text;
        EXPECT_EQ(told.back().first, object().size());
      } else {
        ASSERT_FALSE(st);
        // Half of the first range came before the stall: counted as it
        // was written, before the range was whole, and kept.
        EXPECT_GE(told.back().first, kDownloadRangeSize / 2);
        EXPECT_LT(told.back().first, object().size());
        EXPECT_EQ(resume->held(), told.back().first);
      }
    }
  }
}

// A range cut half-way is asked again only for its rest: the store sends
// each byte of the object once, and the file is whole. (Before, each retry
// asked for its range from the start again.)
TEST(TransferFaults, ARetriedRangeAsksOnlyForItsRest) {
  rt::Runtime runtime(2);
  FaultServer server(object(), Fault::CutOnce);
  RetryPolicy retry;
  retry.max_retries = 3;
  retry.first_backoff = std::chrono::milliseconds(50);
  StorageBackend b = backend_at(server.endpoint(), false, std::chrono::seconds(60), retry);
  b.in_flight = std::make_shared<core::InFlightBytes>();
  test::TempDir dir;
  const fs::path target = dir.path() / "obj.bin";
  auto st = runtime.block_on(download_object(b, "k/obj.bin", target.string(), {}));
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(test::read_file(target) == object());
  // The object once, and the heads of the six answers.
  EXPECT_GE(server.body_bytes_sent(), object().size());
  EXPECT_LE(server.body_bytes_sent(), object().size() + 6 * 200);
  // The cut tries' bytes stayed counted: every byte moved once.
  EXPECT_EQ(b.in_flight->carried(), object().size());
  EXPECT_EQ(b.in_flight->in_flight(), 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"obj.bin"});
}

// A download that fails with a `resume` keeps its partial beside the
// destination, the ranges it holds with it; given the same `resume` once
// the store answers again, it asks only for what the partial misses and
// puts the whole object in place. Without a `resume` a failure leaves
// nothing (above). The same over the ranges of selected addresses (which
// are not retried: a cut range fails them).
TEST(TransferFaults, AFailedDownloadKeepsItsPartialForTheRetry) {
  rt::Runtime runtime(2);
  for (bool bonded : {false, true}) {
    SCOPED_TRACE(bonded ? "bonded" : "store");
    const Fault fault = bonded ? Fault::TailCut : Fault::TailStalls;
    FaultServer server(object(), fault);
    StorageBackend b = backend_at(server.endpoint(), bonded, std::chrono::seconds(2));
    test::TempDir dir;
    const fs::path target = dir.path() / "obj.bin";
    test::write_file(target, "the file as it was");
    auto resume = std::make_shared<DownloadResume>();
    auto failed = runtime.block_on(download_object(b, "k/obj.bin", target.string(), {}, resume));
    ASSERT_FALSE(failed);
    // The first range whole, and the half of the second that came before
    // its cut (before, only the whole range was kept).
    const std::uint64_t kept = kDownloadRangeSize + 500;
    EXPECT_EQ(resume->held(), kept);
    EXPECT_EQ(test::read_file(target), "the file as it was");
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the partial is not kept";
    server.set_fault(Fault::None);
    const std::uint64_t before = server.body_bytes_sent();
    std::vector<std::uint64_t> told;
    auto st = runtime.block_on(
        download_object(b, "k/obj.bin", target.string(), [&](std::uint64_t d, std::uint64_t) { told.push_back(d); }, resume));
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(test::read_file(target) == object());
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), kept) << "the retry starts from what the partial holds";
    EXPECT_LE(server.body_bytes_sent() - before, object().size() - kept + 400);
    EXPECT_EQ(resume->held(), 0u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"obj.bin"});

    // A partial of an object that is no longer the same goes, and the retry
    // starts anew.
    ASSERT_FALSE(runtime.block_on([&]() -> rt::Awaitable<Result<core::SavedName>> {
      server.set_fault(fault);
      co_return co_await download_object(b, "k/obj.bin", (dir.path() / "again.bin").string(), {}, resume);
    }()));
    server.set_fault(Fault::None);
    told.clear();
    ASSERT_TRUE(runtime.block_on(download_object(b, "k/obj.bin", (dir.path() / "other.bin").string(),
                                                 [&](std::uint64_t d, std::uint64_t) { told.push_back(d); }, resume)));
    EXPECT_EQ(told.front(), 0u);
    EXPECT_TRUE(test::read_file(dir.path() / "other.bin") == object());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"obj.bin", "other.bin"}));
  }
}

TEST(TransferFaults, CancelledDownloadLeavesTheOldFile) {
  rt::Runtime runtime(2);
  for (bool bonded : {true, false}) {
    FaultServer server(object(), Fault::Stall);
    StorageBackend b = backend_at(server.endpoint(), bonded);
    test::TempDir dir;
    const fs::path target = dir.path() / "obj.bin";
    test::write_file(target, "the file as it was");
    runtime.block_on([&]() -> rt::Awaitable<void> {
      auto task = co_await rt::spawn_here([&]() -> rt::Awaitable<void> {
        (void)co_await download_object(b, "obj.bin", target.string(), {});
      }());
      // Cancelled once bytes are on their way.
      for (int i = 0; i < 1000 && server.body_bytes_sent() == 0; ++i) co_await rt::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GT(server.body_bytes_sent(), 0u);
      task.cancel();
      co_await task.join();
    }());
    EXPECT_EQ(test::read_file(target), "the file as it was");
    // The temporary file goes once the cancelled transfer has let go of it.
    for (int i = 0; i < 200 && names_in(dir.path()).size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"obj.bin"}) << (bonded ? "bonded" : "store");
  }
}

// A port nobody listens on (bound once, then closed).
std::string closed_endpoint() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A download or upload whose store goes silent in the middle of the bytes,
// or is not there at all, fails with the kind of the network failure as
// its code, on the store's streams and on the bonded lanes alike; the
// backend names the server the page then names.
TEST(TransferFaults, ANetworkFailureKeepsItsKindAndServer) {
  test::TempDir root;
  ::setenv("ZORVA_CONFIG_ROOT", root.path().c_str(), 1);
  rt::Runtime runtime(2);
  test::TempDir data;
  const fs::path small = data.path() / "small.bin";
  test::write_file(small, "a few bytes to put");
  struct Case {
    std::string what;
    bool silent;  // a server that stops in the middle; else a closed port
    bool bonded;
    bool upload;
    core::NetFailure kind;
  } cases[] = {
      {"stream stops", true, false, false, core::NetFailure::NoReply},
      {"ranges stop", true, true, false, core::NetFailure::NoReply},
      {"no store to read", false, false, false, core::NetFailure::CannotConnect},
      {"no lane to read", false, true, false, core::NetFailure::CannotConnect},
      {"put reply stops", true, false, true, core::NetFailure::NoReply},
      {"no store to write", false, false, true, core::NetFailure::CannotConnect},
      {"no lane to write", false, true, true, core::NetFailure::CannotConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FaultServer> server;
    if (c.silent) server.emplace(object(), Fault::Stall);
    const std::string endpoint = server ? server->endpoint() : closed_endpoint();
    StorageBackend b = backend_at(endpoint, c.bonded, std::chrono::seconds(1));
    b.parallelism = 1;  // one stream of the whole object
    test::TempDir dir;
    Status st = c.upload ? runtime.block_on(upload_object(b, small.string(), "k/small.bin", {}))
                         : status_of(runtime.block_on(download_object(b, "k/obj.bin", (dir.path() / "obj.bin").string(), {})));
    ASSERT_FALSE(st);
    EXPECT_EQ(core::net_failure_of_code(st.error().code), c.kind) << st.error().text;
    EXPECT_EQ(backend_server(b, st.error()), endpoint.substr(std::string("http://").size()));
  }
  // So do the storage speed test and the auto-tune's probe.
  {
    StorageBackend b = backend_at(closed_endpoint(), false, std::chrono::seconds(1));
    const auto trip = runtime.block_on(speed_round_trip(b, 4096));
    ASSERT_FALSE(trip);
    EXPECT_EQ(core::net_failure_of_code(trip.error().code), core::NetFailure::CannotConnect) << trip.error().text;
    const auto probe = runtime.block_on(speed_probe(4096, b));
    ASSERT_FALSE(probe);
    EXPECT_EQ(core::net_failure_of_code(probe.error().code), core::NetFailure::CannotConnect) << probe.error().text;
  }
  // The store's own stream says it too, once its bytes stop.
  FaultServer server(object(), Fault::Stall);
  StorageBackend b = backend_at(server.endpoint(), false, std::chrono::seconds(1));
  auto stream = runtime.block_on(b.store->get_stream("k/obj.bin"));
  ASSERT_TRUE(stream) << stream.error().text;
  StoreResult<std::optional<std::string>> chunk = std::optional<std::string>();
  do chunk = runtime.block_on((*stream)->next());
  while (chunk && *chunk);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().net, core::NetFailure::NoReply) << chunk.error().text;
  EXPECT_EQ(chunk.error().text.rfind("s3 GET k/obj.bin: ", 0), 0u) << chunk.error().text;
  ::unsetenv("ZORVA_CONFIG_ROOT");
}

// A connection refused is retried as a request without a reply is, unless
// the policy says otherwise: then the request ends at its first attempt
// (the connection test of a new connection says at once that nothing
// listens). Three retries 400 ms apart take at least 1.2 s.
TEST(TransferFaults, ARefusedConnectionEndsAtOnceWhereThePolicySaysSo) {
  rt::Runtime runtime(1);
  for (const bool retry_refused : {true, false}) {
    SCOPED_TRACE(retry_refused ? "retried" : "not retried");
    RetryPolicy policy{3, std::chrono::milliseconds(400), std::chrono::milliseconds(400), std::chrono::seconds(60)};
    policy.retry_refused = retry_refused;
    StorageBackend b = backend_at(closed_endpoint(), false, std::chrono::seconds(60), policy);
    const auto start = std::chrono::steady_clock::now();
    const Status st = runtime.block_on(test_connection(b));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(core::net_failure_of_code(st.error().code), core::NetFailure::CannotConnect) << st.error().text;
    if (retry_refused) {
      EXPECT_GE(took, std::chrono::milliseconds(1200));
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
  }
}

// The port of an "http://127.0.0.1:<port>..." address.
std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// A download from each kind of store (S3, S3 over a selected address,
// Azure's emulator, the Cloud Storage test server, and a folder of S3
// objects) through a front that cuts every reply after 3 MiB, in the middle
// of each 16 MiB range, none of which is ever whole: the failure keeps each
// byte the ranges brought (before, only whole ranges were kept, here none)
// and says that the connection broke off; its retry starts its count from
// what the partials hold, and the stores serve only what they miss, each
// range asked for its rest (the bytes counted at the front, the replies'
// heads besides). The files end byte for byte as the objects, and the
// user's own files beside them, named as partials are, stay as they were.
TEST(TransferResume, ARangeCutMidwayKeepsWhatItBroughtAndItsRetryAsksOnlyForTheRest) {
  if (!test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::TempDir root;
  ::setenv("ZORVA_CONFIG_ROOT", root.path().c_str(), 1);
  enum class Kind { S3, Lanes, Azure, Gcs, Folder };
  for (const Kind kind : {Kind::S3, Kind::Lanes, Kind::Azure, Kind::Gcs, Kind::Folder}) {
    const char* names[] = {"s3", "s3 lanes", "azure", "gcs", "s3 folder"};
    SCOPED_TRACE(names[static_cast<int>(kind)]);
    std::optional<test::S3rver> s3;
    std::optional<test::Azurite> azurite;
    std::optional<test::GcsTestServer> gcs;
    test::SilentFront front;
    StorageBackend b;
    if (kind == Kind::Azure) {
      azurite.emplace();
      front.forward_to(port_of(test::Azurite::endpoint().substr(0, test::Azurite::endpoint().rfind('/'))));
      AzureSettings a;
      a.endpoint = "http://" + front.address() + "/" + kAzuriteAccount;
      a.account = kAzuriteAccount;
      a.account_key = kAzuriteKey;
      a.container = "zr-resume";
      a.allow_http = true;
      auto store = open_azure_store(a);
      ASSERT_TRUE(store) << store.error().text;
      b.store = *store;
      b.kind = ProviderKind::AzureBlob;
    } else if (kind == Kind::Gcs) {
      gcs.emplace(std::vector<std::string>{"zr-resume"});
      front.forward_to(port_of(gcs->api_endpoint()));
      GcsSettings g;
      g.api_endpoint = "http://" + front.address();
      g.token_uri = gcs->token_uri();
      g.bucket = "zr-resume";
      g.service_account_json = gcs->service_account_json();
      g.allow_http = true;
      auto store = open_gcs_store(g);
      ASSERT_TRUE(store) << store.error().text;
      b.store = *store;
      b.kind = ProviderKind::Gcs;
    } else {
      s3.emplace(std::vector<std::string>{"zr-resume"});
      front.forward_to(s3->port());
      Profile p = new_s3_profile("r", "minio");
      p.endpoint = "http://" + front.address();
      p.bucket = "zr-resume";
      p.access_key = test::S3rver::kAccessKey;
      p.allow_http = true;
      p.path_style = true;
      ConnectSettings cs;
      cs.retry = {};  // the cut must surface, not be retried
      auto connected = connect_backend(p, test::S3rver::kSecretKey, cs);
      ASSERT_TRUE(connected) << connected.error().text;
      b = *connected;
      if (kind == Kind::Lanes) b.local_addrs = {"127.0.0.1"};
    }
    b.parallelism = 4;
    rt::Runtime runtime(2);
    if (kind == Kind::Azure) ASSERT_TRUE(runtime.block_on(b.store->create_bucket()));
    // Three ranges an object (16, 16 and 8 MiB and a few bytes); two
    // objects for the folder.
    std::map<std::string, std::string> objects = {{"set/big.bin", probe_payload((40u << 20) + 7)}};
    if (kind == Kind::Folder) objects["set/other.bin"] = test::random_bytes((24u << 20) + 3, 5);
    std::uint64_t total = 0;
    for (const auto& [key, bytes] : objects) {
      ASSERT_TRUE(runtime.block_on(put_payload(*b.store, key, bytes, 4))) << key;
      total += bytes.size();
    }
    test::TempDir dir;
    const fs::path out = dir.path() / "set";
    fs::create_directories(out);
    test::write_file(out / ".big.bin.zorva-part-0123", "the user's");
    test::write_file(out / "big.bin.zorva", "the user's too");
    const auto download = [&](std::shared_ptr<DownloadResume> resume, TransferProgress progress) -> Status {
      if (kind == Kind::Folder) {
        auto n = runtime.block_on(download_folder(b, "set", out.string(), std::move(progress), resume));
        if (!n) return unexpected(n.error());
        return {};
      }
      return status_of(
          runtime.block_on(download_object(b, "set/big.bin", (out / "big.bin").string(), std::move(progress), resume)));
    };
    front.cut_after(3u << 20);
    auto resume = std::make_shared<DownloadResume>();
    Status failed = download(resume, nullptr);
    ASSERT_FALSE(failed);
    if (kind != Kind::Folder)
      EXPECT_EQ(core::net_failure_of_code(failed.error().code), core::NetFailure::CutOff) << failed.error().text;
    const std::uint64_t held = resume->held();
    // A cut range wrote what came before the cut; no range was whole.
    EXPECT_GE(held, 2u << 20) << failed.error().text;
    EXPECT_LT(held, kDownloadRangeSize * objects.size());
    front.cut_after(0);
    const std::uint64_t before = front.served_bytes();
    std::mutex m;
    std::vector<std::uint64_t> told;
    Status st = download(resume, [&](std::uint64_t d, std::uint64_t) {
      std::lock_guard lock(m);
      told.push_back(d);
    });
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), held) << "the retry starts from what the partials hold";
    for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i], told[i - 1]) << i;
    const std::uint64_t served = front.served_bytes() - before;
    EXPECT_GE(served, total - held);
    EXPECT_LE(served, total - held + 64 * 1024) << "bytes the partials held were served again";
    for (const auto& [key, bytes] : objects)
      EXPECT_TRUE(test::read_file(dir.path() / key) == bytes) << key;
    EXPECT_EQ(test::read_file(out / ".big.bin.zorva-part-0123"), "the user's");
    EXPECT_EQ(test::read_file(out / "big.bin.zorva"), "the user's too");
    EXPECT_EQ(names_in(out).size(), objects.size() + 2) << "a partial stayed";
  }
  ::unsetenv("ZORVA_CONFIG_ROOT");
}

// s3rver answers no ListParts: a journal that matches the file is dropped
// and the upload starts anew; one that no longer matches is aborted and
// dropped. Either way the object arrives whole and no journal stays.
TEST(TransferJournal, UploadsOnAServerWithoutListParts) {
  test::TempDir root;
  ::setenv("ZORVA_CONFIG_ROOT", root.path().c_str(), 1);
  test::S3rver server({"zx-j"});
  Profile p = new_s3_profile("j", "minio");
  p.endpoint = server.endpoint();
  p.bucket = "zx-j";
  p.access_key = test::S3rver::kAccessKey;
  p.allow_http = true;
  p.path_style = true;
  auto b = connect_backend(p, test::S3rver::kSecretKey);
  ASSERT_TRUE(b) << b.error().text;
  b->local_addrs = {"127.0.0.1"};
  b->parallelism = 2;
  test::TempDir data;
  const fs::path file = data.path() / "f.bin";
  const std::string bytes = probe_payload((32u << 20) + 7);  // three parts
  test::write_file(file, bytes);
  auto facts_mtime = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  };
  rt::Runtime runtime(2);
  auto jpath = journal_path(p, "dir/f.bin");
  ASSERT_TRUE(jpath);
  for (std::uint64_t mtime : {facts_mtime(), facts_mtime() + 1}) {
    ASSERT_TRUE(save_journal(*jpath, {1, p.endpoint, p.bucket, "dir/f.bin", "no-such-upload", bytes.size(), kPartSize,
                                      mtime}));
    ASSERT_TRUE(load_journal(*jpath));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    Status st = runtime.block_on(upload_object(*b, file.string(), "dir/f.bin",
                                               [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); }));
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_FALSE(fs::exists(*jpath));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::pair(std::uint64_t(bytes.size()), std::uint64_t(bytes.size())));
    auto got = runtime.block_on(b->store->get("dir/f.bin"));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(*got == bytes);
    // The parts went out through the one bound address.
    std::lock_guard lk(b->multipath_stats->m);
    ASSERT_TRUE(b->multipath_stats->stats);
    EXPECT_EQ(b->multipath_stats->stats->counters.at(0)->load(), bytes.size());
  }
  ::unsetenv("ZORVA_CONFIG_ROOT");
}

}  // namespace
}  // namespace zorva::s3
