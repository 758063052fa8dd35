// Internals of the HTTPS transport shared by the dialer, the listener and the
// connection object.
#pragma once

#include <zorva/core/rt.hpp>
#include <zorva/transport/https.hpp>

#include "tcp/tls_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace zorva::transport::tcp {

inline constexpr const char* kServerName = "zorva";
inline constexpr std::size_t kLiveDataCap = 64;
inline constexpr std::size_t kHandshakeCap = 128;
inline constexpr std::size_t kQueueCap = 64;
inline constexpr std::size_t kWarmCap = 32;
inline constexpr unsigned kAcceptFailureLimit = 64;

Endpoint to_endpoint(const SocketAddress& a);

// Runs `op` under a deadline; nothing when the deadline passed first (the
// operation is cancelled and what it opened is dropped).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// TCP_NODELAY, 4 MiB receive buffer, 4 MiB (or 1 MiB) send buffer; returns the
// error of the send-buffer option only.
boost::system::error_code tune_tcp_socket(Socket& s, bool small_send_buffer);

// Plain connect, or bound to the pin's address (and interface) when the pin's
// family matches the target's. Fails with the OS error text.
asio::awaitable<Result<Socket>> tcp_connect_pinned(Endpoint addr, const EgressPin* pin);

// TCP connect, tuning and the TLS client handshake.
// "https connect <addr>: <os error>", "https tls: <error>".
asio::awaitable<Result<std::shared_ptr<TlsStream>>> https_connect_tls(
    Endpoint addr, const EgressPin* pin, bool small_send_buffer,
    std::shared_ptr<const TlsConfig> cfg, std::string server_name);

// https_connect_tls, then the StreamPreamble and a flush.
asio::awaitable<Result<std::shared_ptr<TlsStream>>> https_connect_lane(
    Endpoint addr, const EgressPin* pin, bool small_send_buffer,
    std::shared_ptr<const TlsConfig> cfg, std::string server_name, TransportToken token,
    std::uint8_t kind, std::uint16_t id);

// One lane through the rendezvous relay, bounded by `deadline`.
asio::awaitable<Result<std::shared_ptr<TlsStream>>> https_relay_connect(
    Endpoint relay, std::shared_ptr<const TlsConfig> cfg, std::string server_name,
    TransportToken token, std::uint8_t kind, std::uint16_t id,
    std::chrono::milliseconds deadline);

// Writes the preamble and flushes.
asio::awaitable<Status> write_preamble(TlsStream& s, const TransportToken& token,
                                       std::uint8_t kind, std::uint16_t id);

// ---- Listener side ----------------------------------------------------------

// One permit of a non-waiting counting semaphore; returned when destroyed.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  explicit PermitPool(std::size_t permits) : free_(static_cast<std::ptrdiff_t>(permits)) {}
  struct Permit {
    explicit Permit(std::shared_ptr<PermitPool> p) : pool(std::move(p)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { pool->free_.fetch_add(1); }
    std::shared_ptr<PermitPool> pool;
  };
  // A permit, or null when none is free.
  std::shared_ptr<Permit> try_acquire() {
    auto n = free_.load();
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1)) return std::make_shared<Permit>(shared_from_this());
    return nullptr;
  }
  std::ptrdiff_t available() const { return free_.load(); }

 private:
  std::atomic<std::ptrdiff_t> free_;
};

// The TLS connections of one link, so that closing the link ends them all
// at once (their holders may be busy on them). Any thread.
class LaneSet {
 public:
  // A connection of the link; one added after abort_all is aborted at once.
  void add(const std::shared_ptr<TlsStream>& s) {
    {
      std::lock_guard lk(m_);
      if (!aborted_) {
        std::erase_if(lanes_, [](const std::weak_ptr<TlsStream>& w) { return w.expired(); });
        lanes_.push_back(s);
        return;
      }
    }
    s->abort();
  }
  // Aborts every connection of the link but `keep` (which may be null).
  void abort_all(const TlsStream* keep = nullptr) {
    std::vector<std::shared_ptr<TlsStream>> live;
    {
      std::lock_guard lk(m_);
      aborted_ = true;
      for (auto& w : lanes_)
        if (auto l = w.lock(); l && l.get() != keep) live.push_back(std::move(l));
      lanes_.clear();
    }
    for (auto& l : live) l->abort();
  }

 private:
  std::mutex m_;
  bool aborted_ = false;
  std::vector<std::weak_ptr<TlsStream>> lanes_;
};

struct ControlArrival {
  std::unique_ptr<PeerSend> send;
  std::unique_ptr<PeerRecv> recv;
  Key32 keying_material{};
  std::optional<Endpoint> peer;
  std::weak_ptr<TlsStream> stream;  // behind both halves
};

// A half of a bidirectional data lane that holds one live-connection permit.
class PermitSend final : public PeerSend {
 public:
  PermitSend(std::unique_ptr<PeerSend> inner, std::shared_ptr<PermitPool::Permit> p)
      : inner_(std::move(inner)), permit_(std::move(p)) {}
  asio::awaitable<Result<std::size_t>> write(ByteSpan buf) override { return inner_->write(buf); }
  asio::awaitable<Status> flush() override { return inner_->flush(); }
  asio::awaitable<Status> shutdown() override { return inner_->shutdown(); }
  asio::awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) override {
    return inner_->write(first_non_empty(bufs));
  }
  bool is_write_vectored() const override { return false; }
  asio::awaitable<Status> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<PeerSend> inner_;
  std::shared_ptr<PermitPool::Permit> permit_;
};

class PermitRecv final : public PeerRecv {
 public:
  PermitRecv(std::unique_ptr<PeerRecv> inner, std::shared_ptr<PermitPool::Permit> p)
      : inner_(std::move(inner)), permit_(std::move(p)) {}
  asio::awaitable<Result<std::size_t>> read(MutByteSpan buf) override { return inner_->read(buf); }

 private:
  std::unique_ptr<PeerRecv> inner_;
  std::shared_ptr<PermitPool::Permit> permit_;
};

using ControlQueue = rt::Channel<ControlArrival>;
using BiQueue = rt::Channel<BiStream>;
using UniQueue = rt::Channel<std::unique_ptr<PeerRecv>>;

}  // namespace zorva::transport::tcp

namespace zorva::transport {

// The sending ends. When the last holder drops it, the queues close, so the
// receivers drain what is queued and then see the end.
class HttpsInbox {
 public:
  HttpsInbox();
  ~HttpsInbox();
  std::shared_ptr<tcp::ControlQueue> control;
  std::shared_ptr<tcp::BiQueue> bi;
  std::shared_ptr<tcp::UniQueue> uni;
  std::shared_ptr<tcp::PermitPool> live;
  // Every connection the listener hands to the link.
  std::shared_ptr<tcp::LaneSet> lanes;
};

// The receiving ends. Dropping one closes its queue, so later sends fail.
struct HttpsReceivers::Impl {
  Impl() = default;
  Impl(Impl&&) noexcept = default;
  Impl& operator=(Impl&&) = delete;
  std::shared_ptr<tcp::ControlQueue> control;
  std::shared_ptr<tcp::BiQueue> bi;
  std::shared_ptr<tcp::UniQueue> uni;
  std::shared_ptr<tcp::LaneSet> lanes;
  ~Impl() {
    if (control) control->close();
    if (bi) bi->close();
    if (uni) uni->close();
  }
};

struct HttpsListener::Impl {
  asio::ip::tcp::acceptor acceptor;
};

struct HttpsTask::Impl {
  rt::Task task;
};

}  // namespace zorva::transport

namespace zorva::transport::tcp {

// Reads and checks the preamble of one accepted, handshaken connection and
// routes it to its queue, or closes it with its "[https] ..." line.
asio::awaitable<void> https_handle_conn(std::shared_ptr<TlsStream> s,
                                        std::shared_ptr<HttpsInbox> inbox, TransportToken token);

// Lanes in a dialer's warm pool (0 for anything else); for tests.
std::size_t warm_lane_count(const PeerConn& conn);
// Streams a dialer opened on a lane of its warm pool so far; for tests.
std::size_t warm_lanes_served(const PeerConn& conn);

// Closes with close_notify, flush and TCP shutdown; the outcome is ignored.
asio::awaitable<void> shutdown_quietly(TlsStream& s);

// Standard error, one line.
void log_line(std::string_view line);

}  // namespace zorva::transport::tcp
