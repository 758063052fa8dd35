/*
 * Runs a small WebSocket server on a local port for tests, plain or over TLS. One thread accepts
 * connections and hands each to a thread of its own, which reads the upgrade request, records it,
 * and then refuses it, leaves it unanswered or upgrades it and runs the test's script on it. A
 * watch thread per connection puts a time limit on the blocking network steps. The destructor
 * stops the accept loop first and then joins the connection threads, so a script has to come to an
 * end for the hub to go away.
 */
#include "scripted_hub.hpp"

#include <zorva/test/support.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <atomic>

namespace zorva::signal::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct ScriptedHub::Impl {
  Script script;
  HubOptions opts;
  asio::io_context ioc;
  // Built from ioc, which therefore has to be declared before it.
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread accept_thread;
  // Guards requests, conns and finished, which are shared between the accept thread, the
  // connection threads and the test.
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<HubRequest> requests;
  std::vector<std::thread> conns;
  std::size_t finished = 0;
  std::atomic<bool> stopping{false};

  void serve(tcp::socket sock);
};

namespace {

// Ends a connection whose blocking step (a read or a write) takes longer
// than the limit, by shutting its socket down, which fails the step.
// SO_RCVTIMEO and SO_SNDTIMEO cannot do this: Asio's synchronous calls take
// the EAGAIN they cause for a socket not yet ready and then poll it without
// a time-out.
class StepWatch {
 public:
  StepWatch(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit), thread_([this] { run(); }) {}
  // The flag is set under the lock so that run() cannot miss it between testing done_ and going to
  // sleep.
  ~StepWatch() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // One blocking step; the socket is open while it lasts.
  class Step {
   public:
    // The deadline lasts as long as this object, so an early return or an exception lifts it too.
    // Copying is ruled out because the copy's end would lift the deadline of a step still running.
    explicit Step(StepWatch& w) : w_(w) { w_.arm(); }
    ~Step() { w_.disarm(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    StepWatch& w_;
  };
  // Whether a step ran out of time.
  bool fired() const {
    std::lock_guard lk(m_);
    return fired_;
  }

 private:
  // Starts the limit afresh for each step: with a limit of 2 s, three steps of 1.5 s each all
  // pass. The notification wakes run() from its wait without a deadline.
  void arm() {
    {
      std::lock_guard lk(m_);
      until_ = std::chrono::steady_clock::now() + limit_;
    }
    cv_.notify_all();
  }
  // After this returns the watch no longer touches the socket, which may
  // then be closed (and its descriptor reused).
  void disarm() {
    std::lock_guard lk(m_);
    until_.reset();
  }
  // Sleeps without limit while no step is running and until the deadline while one is, and looks
  // at until_ again after each wake-up, so early or stale wake-ups do no harm. The lock is held
  // during the shutdown, which makes disarm() wait for it to finish.
  void run() {
    std::unique_lock lk(m_);
    while (!done_) {
      if (!until_) {
        cv_.wait(lk);
      } else if (std::chrono::steady_clock::now() >= *until_) {
        fired_ = true;
        // Without this the deadline would stay in the past and the loop would shut the socket down
        // over and over.
        until_.reset();
        ::shutdown(fd_, SHUT_RDWR);
      } else {
        cv_.wait_until(lk, *until_);
      }
    }
  }

  const int fd_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  bool fired_ = false;
  bool done_ = false;
  // Declared last because the thread starts in the constructor and uses the members above, which
  // must be ready by then.
  std::thread thread_;
};

// Gives a script one interface over either transport; Next is the plain socket or the TLS stream
// below the WebSocket.
template <class Next>
class Peer final : public HubPeer {
 public:
  template <class... A>
  Peer(StepWatch& watch, HubRequest req, A&&... a) : watch_(watch), ws_(std::forward<A>(a)...) {
    req_ = std::move(req);
    // Beast calls this while a read is in progress, so pings are counted only while the script is
    // reading. The callback holds this, so the peer must stay where it was built.
    ws_.control_callback([this](websocket::frame_type k, beast::string_view) {
      if (k == websocket::frame_type::ping) ++pings_;
    });
    // Messages over 1 MiB make the read fail.
    ws_.read_message_max(1 << 20);
  }
  websocket::stream<Next>& ws() { return ws_; }

  std::optional<std::string> read(bool* binary) override {
    beast::flat_buffer buf;
    beast::error_code ec;
    {
      StepWatch::Step step(watch_);
      ws_.read(buf, ec);
    }
    // Any failure ends in an empty result; closed_ tells the client's leaving from a time-out.
    // Some clients drop the connection without a closing handshake, so end of stream, reset and a
    // cut-off TLS stream count as closing as well.
    if (ec) {
      // A socket shut down by the watch reads as an end of stream too.
      closed_ = !watch_.fired() &&
                (ec == websocket::error::closed || ec == http::error::end_of_stream || ec == asio::error::eof ||
                 ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated);
      return std::nullopt;
    }
    if (binary) *binary = ws_.got_binary();
    return beast::buffers_to_string(buf.data());
  }
  // The error is dropped on purpose of the signature: a script gets no word of a failed write and
  // can only notice a lost client when it reads.
  void send_text(const std::string& text) override {
    beast::error_code ec;
    ws_.text(true);
    StepWatch::Step step(watch_);
    ws_.write(asio::buffer(text), ec);
  }
  void send_binary(const std::string& bytes) override {
    beast::error_code ec;
    ws_.binary(true);
    StepWatch::Step step(watch_);
    ws_.write(asio::buffer(bytes), ec);
  }
  // Sends the close frame and waits for the client's answer, so it too needs the time limit.
  void close() override {
    beast::error_code ec;
    StepWatch::Step step(watch_);
    ws_.close(websocket::close_code::normal, ec);
  }
  int pings() const override { return pings_; }
  bool closed_by_client() const override { return closed_; }

 private:
  StepWatch& watch_;
  websocket::stream<Next> ws_;
  std::atomic<int> pings_{0};
  bool closed_ = false;
};

HubRequest to_record(const http::request<http::string_body>& req) {
  HubRequest r;
  r.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    // Header names are case-insensitive in HTTP, so lower case lets tests look them up one way.
    // The cast matters because tolower is undefined for negative values other than EOF.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  return r;
}

}  // namespace

void ScriptedHub::Impl::serve(tcp::socket sock) {
  // Outlives the streams below, which close the socket.
  StepWatch watch(sock.native_handle(), opts.read_timeout);
  // Takes either kind of stream. Its early returns leave only this lambda, so the count at the end
  // of serve() is still reached.
  auto run = [&](auto& stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    {
      StepWatch::Step step(watch);
      http::read(stream, buf, req, ec);
    }
    if (ec) return;
    auto rec = to_record(req);
    {
      // Recorded before the options are looked at, so refused and unanswered requests are listed
      // too.
      std::lock_guard lk(m);
      requests.push_back(rec);
    }
    if (opts.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(opts.refuse_status), req.version()};
      res.body() = "refused";
      res.prepare_payload();
      StepWatch::Step step(watch);
      http::write(stream, res, ec);
      return;
    }
    // Keeps the connection open in silence until the hub stops or 20 seconds pass. No step is
    // armed here, so the watch does not cut it short.
    if (opts.never_answer) {
      std::unique_lock lk(m);
      cv.wait_for(lk, 20s, [&] { return stopping.load(); });
      return;
    }
    Peer<std::remove_reference_t<decltype(stream)>> peer(watch, rec, std::move(stream));
    {
      StepWatch::Step step(watch);
      // The upgrade request has already been read from the stream, so it is passed in; a plain
      // accept() would wait for another one.
      peer.ws().accept(req, ec);
    }
    if (ec) return;
    script(peer);
  };
  if (tls) {
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    beast::error_code ec;
    {
      StepWatch::Step step(watch);
      s.handshake(ssl::stream_base::server, ec);
    }
    if (!ec) run(s);
  } else {
    run(sock);
  }
  // Counts connections that failed or were refused as well, which is what wait_finished() relies
  // on.
  std::lock_guard lk(m);
  ++finished;
  cv.notify_all();
}

ScriptedHub::ScriptedHub(Script script, HubOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->opts = std::move(opts);
  // A certificate file is what switches TLS on; without one the hub speaks plain WebSocket.
  if (!impl_->opts.cert_file.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->opts.cert_file);
    impl_->tls->use_private_key_file(impl_->opts.key_file, ssl::context::pem);
  }
  auto& acc = impl_->acceptor;
  acc.open(tcp::v6());
  acc.set_option(asio::ip::v6_only(false));
  acc.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
  acc.listen();
  port_ = acc.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(impl->ioc);
      impl->acceptor.accept(s, ec);
      // Tested before a thread is made, so the destructor's wake-up connection is neither served
      // nor recorded.
      if (impl->stopping || ec) return;
      std::lock_guard lk(impl->m);
      impl->conns.emplace_back([impl, s = std::move(s)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

ScriptedHub::~ScriptedHub() {
  // Must come before the wake-up connection, or the loop would take that for a client and block in
  // accept again.
  impl_->stopping = true;
  impl_->cv.notify_all();
  // Wake the blocking accept with a connection of our own.
  {
    beast::error_code ec;
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("::1"), port_), ec);
    impl_->accept_thread.join();
  }
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(impl_->m);
    // The accept thread has ended, so no more threads are added. They are joined outside the lock
    // because serve() takes it at its end, and joining while holding it would deadlock.
    conns.swap(impl_->conns);
  }
  for (auto& t : conns) t.join();
}

std::vector<HubRequest> ScriptedHub::requests() const {
  std::lock_guard lk(impl_->m);
  return impl_->requests;
}

// Counts from the start of the hub, not from this call, and returns false if fewer than n have
// ended in time.
bool ScriptedHub::wait_finished(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->finished >= n; });
}

TestCert make_test_cert(const std::string& dir) {
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  auto r = zorva::test::run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
      c.key_file + " -out " + c.cert_file + " 2>&1");
  if (r.status != 0) throw std::runtime_error("openssl: " + r.out);
  return c;
}

}  // namespace zorva::signal::testing
