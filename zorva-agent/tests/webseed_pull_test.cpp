/*
 * Runs the web-seed download phase against a small loopback HTTP server and checks what it leaves
 * behind. A pull test builds a Receiving with the source bytes, manifest, partial file and
 * journal, and usually a RangeServer whose handler cuts answers from those bytes. Receiving::pull
 * runs the phase to its end, and the test compares its count or error, the captured stderr, the
 * journal, the ejected seeds and the server's counters. Handlers refer to the Receiving, so it is
 * declared before the server, whose destructor joins its threads first. Environment variables and
 * the command-line seed are process-wide state.
 */
#include <zorva/agent/receive_session.hpp>
#include <zorva/agent/webseed_puller.hpp>
#include <zorva/agent/webseed_rules.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace zorva::agent {
namespace {

using zorva::test::TempDir;

constexpr std::int64_t kChunk = 65536;
const std::string kDash = "\xE2\x80\x94";

// A small HTTP/1.1 server on 127.0.0.1 for range requests: one thread per
// connection, "Connection: close" on every answer. The handler sees the
// requested range and how many times that range was asked for.
class RangeServer {
 public:
  struct Answer {
    int status = 206;
    std::string reason = "Partial Content";
    std::string body;
    std::optional<std::size_t> content_length;  // default: body size
  };
  using Handler = std::function<Answer(std::uint64_t first, std::uint64_t last, int attempt)>;

  // Binds to port 0, so the kernel picks a free port, and getsockname reads the number back for
  // url(). A failed bind or listen aborts the whole test process. The accept thread starts last
  // because it uses fd_.
  explicit RangeServer(Handler h, const char* ip = "127.0.0.1") : handler_(std::move(h)), ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Joining the accept thread first means conns_ cannot grow while it is walked. Connection
  // threads are then waited for, so a handler that still sleeps holds up the end of the test even
  // after the pull has given up.
  ~RangeServer() {
    stop_ = true;
    accept_thread_.join();
    std::lock_guard lk(m_);
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/f.bin") const {
    return "http://" + ip_ + ":" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }
  // Gives the distinct first bytes in ascending order, since they are the map's keys; a range
  // asked for three times shows up once.
  std::vector<std::uint64_t> ranges_asked() const {
    std::lock_guard lk(m_);
    std::vector<std::uint64_t> out;
    for (auto& [first, n] : asked_) out.push_back(first);
    return out;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop takes to notice stop_; with a blocking accept,
      // an idle server would never get through its destructor.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(m_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      req.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    // Without a Range header both bounds stay 0, which the handler sees as a request for byte 0
    // alone.
    std::uint64_t first = 0, last = 0;
    std::smatch mt;
    if (std::regex_search(req, mt, std::regex("Range: bytes=(\\d+)-(\\d+)"))) {
      first = std::stoull(mt[1]);
      last = std::stoull(mt[2]);
    }
    int attempt = 0;
    {
      std::lock_guard lk(m_);
      // Attempts are counted by first byte, starting at 1, so a handler can fail the first try of
      // one chunk without touching the others. The lock ends before the handler runs; otherwise
      // sleeping handlers would hold each other up.
      attempt = ++asked_[first];
    }
    Answer a = handler_(first, last, attempt);
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                       "\r\nContent-Length: " + std::to_string(a.content_length.value_or(a.body.size())) +
                       "\r\nConnection: close\r\n\r\n";
    std::string out = head + a.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // send may take just part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the client has dropped, as at a pull deadline, into an error return instead of
      // a SIGPIPE that would end the process.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    // Waits for the client to close after the write side was shut. Closing at once with unread
    // input could reset the connection and lose the tail of the answer.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  Handler handler_;
  std::string ip_;
  int fd_ = -1;
  std::uint16_t port_ = 0;

 public:
  std::uint16_t port() const { return port_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex m_;
  std::map<std::uint64_t, int> asked_;
  std::vector<std::thread> conns_;
  std::thread accept_thread_;
};

using zorva::test::EnvVar;

// One file being received: its data, CV layer, partial file and journal.
struct Receiving {
  TempDir dir;
  std::string data;
  signal::FileManifest m;
  std::shared_ptr<std::vector<core::Hash>> cvs = std::make_shared<std::vector<core::Hash>>();
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  // Kept across pulls of the same Receiving, so a second pull() sees the seeds ejected by the
  // first.
  std::shared_ptr<EjectedSeeds> ejected = std::make_shared<EjectedSeeds>();

  explicit Receiving(std::int64_t size) {
    data.resize(static_cast<std::size_t>(size));
    // i * 7 alone repeats every 256 bytes and would make full chunks identical. The i >> 11 term
    // sets neighbours apart: byte 0 is 0 and byte 65536 is 32, so a chunk written in its
    // neighbour's place shows up. The pattern comes round again after 8 chunks.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 11));
    m.name = "f.bin";
    m.size = size;
    m.chunk_size = kChunk;
    // Rounds up, so a short tail counts as a chunk: 10 * 65536 + 123 bytes give 11 chunks, the
    // last with 123 bytes, and 1000 bytes give one.
    m.chunk_count = (size + kChunk - 1) / kChunk;
    m.root_hash = core::blake3_hash(data);
    for (std::int64_t i = 0; i < m.chunk_count; ++i)
      cvs->push_back(core::chunk_cv(core::as_bytes(std::string_view(data).substr(i * kChunk, kChunk)),
                                    static_cast<std::uint64_t>(i * kChunk)));
    auto f = core::OsFile::open_write(dir / "f.bin.zorva");
    partial = std::make_shared<PartialFile>(PartialFile{std::shared_ptr<core::RandomAccessFile>(std::move(*f)), m});
    journal = ResumeJournal::open(dir / "f.bin.zorva-resume", m);
  }
  // last is inclusive, as in an HTTP Range header, hence the + 1: 0 to 65535 gives 65536 bytes.
  std::string slice(std::uint64_t first, std::uint64_t last) const { return data.substr(first, last - first + 1); }
  RangeServer::Answer good(std::uint64_t first, std::uint64_t last) const {
    return {206, "Partial Content", slice(first, last)};
  }

  struct Run {
    Expected<std::uint64_t, std::string> result;
    std::string stderr_text;
  };
  // Each call gets a fresh runtime but the same journal, partial file and ejected set, so a later
  // pull continues from what an earlier one left. The capture ends after block_on returns and so
  // covers the whole phase. result is the number of chunks delivered or an error text.
  Run pull(const std::string& url, WebSeedServices services = webseed_services()) {
    rt::Runtime rt(2);
    WebSeedPhaseArgs a{url, m, cvs, partial, journal, ejected, std::move(services)};
    testing::internal::CaptureStderr();
    auto r = rt.block_on(run_webseed_phase(std::move(a)));
    return {std::move(r), testing::internal::GetCapturedStderr()};
  }
  std::string written() const { return zorva::test::read_file(dir / "f.bin.zorva"); }
};

TEST(WebSeedPull, PullsOnlyMissingChunksAndTheyVerify) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "1");
  Receiving rx(10 * kChunk + 123);
  // The two marks go into the journal alone; nothing is written to the partial file for chunks 3
  // and 10. Of 11 chunks, 9 remain to be asked for.
  ASSERT_TRUE(rx.journal->mark_chunk_done(3));
  ASSERT_TRUE(rx.journal->mark_chunk_done(10));
  RangeServer server([&](std::uint64_t a, std::uint64_t b, int) { return rx.good(a, b); });
  auto run = rx.pull(server.url());
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(*run.result, 9u);
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(rx.journal->all_done());
  EXPECT_EQ(server.requests(), 9);
  const auto asked = server.ranges_asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 3 * kChunk), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 10 * kChunk), 0);
  const std::string got = rx.written();
  // Skips chunk 3 and stops before chunk 10, because the marked chunks were never filled with
  // data.
  for (std::int64_t i = 0; i < 10; ++i) {
    if (i == 3) continue;
    EXPECT_EQ(got.substr(i * kChunk, kChunk), rx.data.substr(i * kChunk, kChunk)) << i;
  }
  EXPECT_FALSE(rx.ejected->contains(server.url()));
}

// Each case costs the server one request, ejects the seed and leaves chunk 0 undone. The phase
// still returns a value, 0, and not an error, since the sender can deliver the chunk.
TEST(WebSeedPull, FatalAnswersEjectTheSeed) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "true");
  struct Case {
    const char* name;
    std::function<RangeServer::Answer(const Receiving&, std::uint64_t, std::uint64_t)> answer;
    std::string reason;
  } cases[] = {
      {"whole file",
       [](const Receiving& rx, auto, auto) {
         return RangeServer::Answer{200, "OK", rx.data};
       },
       "chunk 0: http 200 OK (not a usable Range server)"},
      {"redirect",
       [](const Receiving&, auto, auto) {
         return RangeServer::Answer{302, "Found", ""};
       },
       "chunk 0: http 302 Found (not a usable Range server)"},
      {"odd status",
       [](const Receiving&, auto, auto) {
         // The expected text has "<unknown status code>" although the server sends "Odd": the
         // wording follows from the number, not from the reason phrase on the wire.
         return RangeServer::Answer{599, "Odd", ""};
       },
       "chunk 0: http 599 <unknown status code> (not a usable Range server)"},
      {"one byte more",
       [](const Receiving& rx, std::uint64_t a, std::uint64_t b) {
         // 1001 bytes for a 1000-byte range. Content-Length matches the long body, so the excess
         // shows only against the range that was asked for.
         return RangeServer::Answer{206, "Partial Content", rx.slice(a, b) + "x"};
       },
       "chunk 0: body exceeds the requested range"},
  };
  for (const auto& c : cases) {
    Receiving rx(1000);
    RangeServer server([&](std::uint64_t a, std::uint64_t b, int) { return c.answer(rx, a, b); });
    auto run = rx.pull(server.url());
    ASSERT_TRUE(run.result) << c.name;
    EXPECT_EQ(*run.result, 0u) << c.name;
    EXPECT_EQ(run.stderr_text, "[receiver] web-seed: ejecting seed after 0/1 chunk(s): " + c.reason + " " + kDash +
                                   " the sender delivers the rest; skipping this seed for the rest of the transfer\n")
        << c.name;
    EXPECT_EQ(server.requests(), 1) << c.name;
    EXPECT_FALSE(rx.journal->chunk_is_done(0)) << c.name;
    // Every URL of the same origin is ejected with it.
    EXPECT_TRUE(rx.ejected->contains(server.url("/other"))) << c.name;
  }
}

TEST(WebSeedPull, UnreachableSeedIsNotRetried) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "1");
  Receiving rx(1000);
  const std::uint16_t port = zorva::test::free_tcp_port();
  auto run = rx.pull("http://127.0.0.1:" + std::to_string(port) + "/f.bin");
  ASSERT_TRUE(run.result);
  // rfind at position 0 tests for a prefix; the rest of the line gives the cause of the failed
  // connection, whose wording is left open.
  EXPECT_EQ(
      run.stderr_text.rfind("[receiver] web-seed: ejecting seed after 0/1 chunk(s): chunk 0: request failed: ", 0), 0u)
      << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("retries"), std::string::npos) << run.stderr_text;
}

TEST(WebSeedPull, RetryableAnswersAreRetriedThenWritten) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "1");
  Receiving rx(3 * kChunk);
  // Chunk 0 needs 2 requests after a 503, chunk 1 needs 2 after a body one byte short, and chunk 2
  // needs 3 after two 429 answers: 7 in all. The short body carries a matching Content-Length, so
  // it is the requested length that exposes it.
  RangeServer server([&](std::uint64_t a, std::uint64_t b, int attempt) -> RangeServer::Answer {
    if (a == 0 && attempt == 1) return {503, "Service Unavailable", ""};
    if (a == static_cast<std::uint64_t>(kChunk) && attempt == 1) return {206, "Partial Content", rx.slice(a, b - 1)};
    if (a == static_cast<std::uint64_t>(2 * kChunk) && attempt <= 2) return {429, "Too Many Requests", ""};
    return rx.good(a, b);
  });
  auto run = rx.pull(server.url());
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(*run.result, 3u);
  EXPECT_TRUE(rx.journal->all_done());
  EXPECT_EQ(rx.written(), rx.data);
  EXPECT_EQ(server.requests(), 7);
  EXPECT_FALSE(rx.ejected->contains(server.url()));
}

TEST(WebSeedPull, RetriesExhaustedAndDegradedSeed) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "1");
  {
    Receiving rx(500);
    RangeServer server([](auto, auto, int) { return RangeServer::Answer{502, "Bad Gateway", ""}; });
    auto run = rx.pull(server.url());
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.stderr_text,
              "[receiver] web-seed: ejecting seed after 0/1 chunk(s): chunk 0: http 502 Bad Gateway "
              "(retries exhausted after 3 retries) " +
                  kDash + " the sender delivers the rest; skipping this seed for the rest of the transfer\n");
    EXPECT_EQ(server.requests(), 4);
  }
  {
    // Every range needs one retry: the seed-wide count of troubled ranges
    // reaches twice the worker count before any worker sees three in a row.
    Receiving rx(40 * kChunk);
    RangeServer server([&](std::uint64_t a, std::uint64_t b, int attempt) -> RangeServer::Answer {
      if (attempt == 1) return {500, "Internal Server Error", ""};
      return rx.good(a, b);
    });
    auto run = rx.pull(server.url());
    ASSERT_TRUE(run.result);
    // The match keeps iterators into run.stderr_text, so run has to stay alive and unchanged while
    // m[1] is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.stderr_text, m,
                                  std::regex("^\\[receiver\\] web-seed: ejecting seed after (\\d+)/40 chunk\\(s\\): "
                                             "degraded seed: 2 consecutive troubled range\\(s\\) on one worker, 16 "
                                             "across the seed \\(last: chunk \\d+, 1 retries, slow=false\\) ")))
        << run.stderr_text;
    // Ranges already in flight when the report stops the pull are still written.
    const auto served = std::stoull(m[1]);
    // Sixteen is twice the worker count, so there are 8 workers. When the sixteenth troubled range
    // is reported, the other 7 can each have one range in flight, which gives at most 16 + 7 = 23
    // chunks.
    EXPECT_GE(served, 16u);
    EXPECT_LE(served, 23u);
    EXPECT_EQ(rx.journal->done_count(), served);
  }
}

// Unlike the fatal answers above, a chunk with the wrong content ends the phase with an error. The
// state of chunk 0 is not checked, because it may or may not be finished by then.
TEST(WebSeedPull, WrongChunkIsNeverWrittenAndEjects) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "1");
  Receiving rx(2 * kChunk);
  RangeServer server([&](std::uint64_t a, std::uint64_t b, int) {
    auto ans = rx.good(a, b);
    if (a == static_cast<std::uint64_t>(kChunk)) ans.body[10] ^= 0x55;
    return ans;
  });
  auto run = rx.pull(server.url());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "web-seed served chunk 1 failing its authenticated hash " + kDash +
                                    " ejecting seed; skipping this seed for the rest of the transfer");
  EXPECT_FALSE(rx.journal->chunk_is_done(1));
  EXPECT_TRUE(rx.ejected->contains(server.url()));
  // The next file of the transfer skips the ejected origin without a request.
  const int before = server.requests();
  auto again = rx.pull(server.url("/second.bin"));
  ASSERT_TRUE(again.result);
  EXPECT_EQ(*again.result, 0u);
  EXPECT_EQ(again.stderr_text, "");
  EXPECT_EQ(server.requests(), before);
}

TEST(WebSeedPull, HostCheckRefusesLocalSeedsUnlessAllowed) {
  ::unsetenv("ZORVA_WEBSEED_ALLOW_LOCAL");
  Receiving rx(1000);
  RangeServer server([&](std::uint64_t a, std::uint64_t b, int) { return rx.good(a, b); });
  auto run = rx.pull(server.url());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "web-seed: scheme not allowed");
  // The scheme is judged before the address, so the http URL above fails without its address being
  // mentioned; https passes that step and is refused for where it points.
  auto tls = rx.pull("https://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()) + "/f.bin");
  ASSERT_FALSE(tls.result);
  EXPECT_EQ(tls.result.error(), "web-seed: 127.0.0.1 resolves to a disallowed address");
  // The refusal reaches neither the server nor the ejected set, so the same URL can be pulled
  // below once the switch is on.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(rx.ejected->contains(server.url()));

  {
    EnvVar on("ZORVA_WEBSEED_ALLOW_LOCAL", "TRUE");
    auto allowed = rx.pull(server.url());
    ASSERT_TRUE(allowed.result) << allowed.result.error();
    EXPECT_EQ(*allowed.result, 1u);
  }
}

// The receiver's choice of a seed for one file, with the program's own host
// check: the catalog's seed, else the command line's for a single file; a
// local mirror only while ZORVA_WEBSEED_ALLOW_LOCAL is on.
TEST(WebSeedChoice, LocalMirrorsOnlyWithTheSwitch) {
  struct Case {
    const char* allow_local;  // nullptr: unset
    std::string catalog_seed;
    std::optional<std::string> cli_seed;
    std::size_t selected;
    std::optional<std::string> chosen;
  };
  const std::string mirror = "http://127.0.0.1:8899/f.bin";
  const std::string tls_mirror = "https://127.0.0.1:8899/f.bin";
  // The switch admits http and local addresses, but ftp and file stay refused with it on. The
  // command-line seed counts when the catalog has none and one file is selected: the same mirror
  // is chosen with selected 1 and dropped with 2. A seed of blanks counts as none.
  const std::vector<Case> cases{
      {nullptr, mirror, std::nullopt, 1, std::nullopt},
      {nullptr, tls_mirror, std::nullopt, 1, std::nullopt},
      {"0", mirror, std::nullopt, 1, std::nullopt},
      {"1", mirror, std::nullopt, 1, mirror},
      {"TRUE", tls_mirror, std::nullopt, 1, tls_mirror},
      {"1", "ftp://127.0.0.1/f.bin", std::nullopt, 1, std::nullopt},
      {"1", "file:///etc/passwd", std::nullopt, 1, std::nullopt},
      {"1", "", mirror, 1, mirror},
      {"1", "", mirror, 2, std::nullopt},
      {nullptr, "", mirror, 1, std::nullopt},
      {"1", "  ", std::nullopt, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built just for rows with a value, because unset is a case of its own; declared in the loop
    // body, it lasts until pick_web_seed has finished.
    std::optional<EnvVar> env;
    if (c.allow_local)
      env.emplace("ZORVA_WEBSEED_ALLOW_LOCAL", c.allow_local);
    else
      ::unsetenv("ZORVA_WEBSEED_ALLOW_LOCAL");
    set_cli_web_seed(c.cli_seed);
    signal::Catalog cat;
    cat.files.resize(1);
    cat.web_seeds = {c.catalog_seed};
    rt::Runtime rt(1);
    testing::internal::CaptureStderr();
    auto chosen = rt.block_on(pick_web_seed(cat, 0, c.selected, webseed_services().check_seed_host));
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string label = std::string(c.allow_local ? c.allow_local : "unset") + " " + c.catalog_seed + " / " +
                              c.cli_seed.value_or("-") + " x" + std::to_string(c.selected);
    EXPECT_EQ(chosen, c.chosen) << label;
    // Rows with a blank catalog seed are not checked for the warning, even where the command-line
    // seed is turned down.
    if (!c.chosen && (!c.catalog_seed.empty() && c.catalog_seed != "  "))
      EXPECT_NE(said.find("[receiver] ignoring web-seed URL (blocked target): "), std::string::npos) << label;
  }
  // The command-line seed outlives the test, so it is cleared for those that follow.
  set_cli_web_seed(std::nullopt);
}

TEST(WebSeedPull, WorkersConnectOnlyToThePinnedAddresses) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "1");
  Receiving rx(3 * kChunk);
  // "localhost" would resolve to 127.0.0.1 or ::1, where nothing listens; the
  // pin sends the requests to 127.0.0.2 instead.
  RangeServer server([&](std::uint64_t a, std::uint64_t b, int) { return rx.good(a, b); }, "127.0.0.2");
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/f.bin";
  auto table = std::make_shared<SeedPinTable>();
  table->put(url, SeedPins{"localhost", server.port(), {*transport::SocketAddress::parse("127.0.0.2", server.port())}});
  WebSeedServices services;
  // The worker takes its addresses from this table. Capturing the shared pointer by value keeps
  // the pins alive as long as the phase holds the service.
  services.worker = [table](WebSeedWorkerArgs w) { return seed_worker(table, std::move(w)); };
  auto run = rx.pull(url, services);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(*run.result, 3u) << run.stderr_text;
  EXPECT_EQ(rx.written(), rx.data);
}

TEST(WebSeedPull, PullDeadlineStopsSlowSeeds) {
  EnvVar local("ZORVA_WEBSEED_ALLOW_LOCAL", "1");
  EnvVar secs("ZORVA_WEBSEED_PULL_SECS", "1");
  {
    // Slow but working: what came before the deadline stays, the seed stays.
    Receiving rx(40 * kChunk);
    // With 8 workers, 40 chunks take 5 rounds of 300 ms, 1500 ms in all, so the 1 s deadline falls
    // after the first chunks and before the last.
    RangeServer server([&](std::uint64_t a, std::uint64_t b, int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return rx.good(a, b);
    });
    auto run = rx.pull(server.url());
    ASSERT_TRUE(run.result);
    EXPECT_GT(*run.result, 0u);
    EXPECT_LT(*run.result, 40u);
    EXPECT_EQ(run.stderr_text, "[receiver] web-seed: pull deadline (1s) reached after " + std::to_string(*run.result) +
                                   "/40 chunk(s) " + kDash +
                                   " proceeding; the sender delivers the rest (ZORVA_WEBSEED_PULL_SECS)\n");
    EXPECT_EQ(rx.journal->done_count(), *run.result);
    EXPECT_FALSE(rx.ejected->contains(server.url()));
  }
  {
    // Nothing before the deadline: the request is cut at the deadline and the
    // seed is ejected.
    Receiving rx(2 * kChunk);
    RangeServer server([&](std::uint64_t a, std::uint64_t b, int) {
      // 2500 ms is well past the 1 s limit, so no answer can arrive in time. The count of 0 is
      // what costs this seed its place, while the slow seed above is kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return rx.good(a, b);
    });
    auto run = rx.pull(server.url());
    ASSERT_TRUE(run.result);
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(run.stderr_text, "[receiver] web-seed: pull deadline (1s) reached after 0/2 chunk(s) " + kDash +
                                   " proceeding; the sender delivers the rest (ZORVA_WEBSEED_PULL_SECS); skipping this "
                                   "seed for the rest of the transfer\n");
    EXPECT_TRUE(rx.ejected->contains(server.url()));
  }
}

}  // namespace
}  // namespace zorva::agent
