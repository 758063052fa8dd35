// Kernel UDP socket as a DatagramSocket: UDP_SEGMENT (GSO) sends, UDP_GRO
// receives, recvmmsg batches; a socket bound to the wildcard address answers
// each peer from the local address that peer sent to (IP_PKTINFO /
// IPV6_PKTINFO).
#include <zorva/transport/datagram_socket.hpp>
#include <zorva/transport/udp_batch.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zorva::transport {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kBatch = kUdpRecvBatch;  // datagrams per recvmmsg
constexpr std::size_t kSlotSize = 65'536;      // one GRO run fits one slot

class UdpDatagramSocket final : public DatagramSocket {
 public:
  UdpDatagramSocket(UdpFd fd, bool gso, std::pair<std::uint8_t, std::uint8_t> shard) : fd_(std::move(fd)), shard_(shard) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_.storage = ss;
      local_.len = len;
    }
    gso_ = gso;
    if (gso_) {
      int on = 1;
      gro_ = setsockopt(fd_.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    }
    reply_from_arrival_ = bound_to_wildcard(local_) && udp_enable_destination_info(fd_.get());
  }

  ~UdpDatagramSocket() override { close(); }

  SocketAddress local_address() const override { return local_; }

  std::size_t max_segments() const override { return gso_ ? kUdpMaxSegments : 1; }
  std::pair<std::uint8_t, std::uint8_t> shard() const override { return shard_; }

  SendStatus try_send(const SocketAddress& to, std::span<const std::uint8_t> data, std::size_t segment) override {
    if (closed_) return SendStatus::Failed;
    const int fd = raw_fd();
    const std::optional<SocketAddress> from = source_for(to);
    const SocketAddress* src = from ? &*from : nullptr;
    if (segment == 0 || segment >= data.size()) return send_one(fd, to, data, src);
    if (gso_) {
      switch (udp_send_segmented(fd, to.sa(), to.len, data, segment, 0, src)) {
        case UdpSendResult::Sent: return SendStatus::Ok;
        case UdpSendResult::WouldBlock: return SendStatus::WouldBlock;
        case UdpSendResult::Failed: return SendStatus::Failed;
        case UdpSendResult::NoOffload:
          // The device cannot segment: fall back to one datagram per call.
          gso_ = false;
          break;
      }
    }
    // Without offload: sendmmsg of the segments.
    std::size_t off = 0;
    while (off < data.size()) {
      const int sent = udp_send_many(fd, to.sa(), to.len, data, off, segment, 0, src);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
          // Drop what was not sent in this call: QUIC recovers lost packets,
          // and a caller retry would duplicate the ones that left.
          return off == 0 ? SendStatus::WouldBlock : SendStatus::Ok;
        }
        return SendStatus::Failed;
      }
      off += static_cast<std::size_t>(sent) * segment;
    }
    return SendStatus::Ok;
  }

  asio::awaitable<void> wait_writable() override {
    auto* s = co_await attached();
    boost::system::error_code ec;
    co_await s->async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Result<std::size_t>> receive(std::span<RecvDatagram> out) override {
    auto* s = co_await attached();
    for (;;) {
      auto n = try_receive(out);
      if (!n || *n > 0) co_return n;
      boost::system::error_code ec;
      co_await s->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(ec.message());
    }
  }

  Result<std::size_t> try_receive(std::span<RecvDatagram> out) override {
    for (;;) {
      if (closed_) return fail("socket closed");
      const int n = udp_recv_batch(raw_fd(), {buf_.get(), kBatch * kSlotSize}, kSlotSize,
                                   out.first(std::min(out.size(), kBatch)),
                                   reply_from_arrival_ ? std::span<SocketAddress>(arrived_at_) : std::span<SocketAddress>());
      if (n > 0) {
        if (reply_from_arrival_) note_arrivals(out.first(static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      }
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      // ICMP errors (port unreachable) surface here; they end nothing.
      if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return fail(std::strerror(errno));
    }
  }

  // Polled, the descriptor leaves the engine's reactor (whose edge-triggered
  // registration would wake the thread at every arrival) and is held raw;
  // the next wait registers it again.
  bool set_polled(bool on) override {
    if (closed_) return false;
    if (on && sock_) {
      boost::system::error_code ec;
      const int fd = sock_->release(ec);
      if (ec) return false;
      sock_.reset();
      fd_ = UdpFd(fd);
    }
    return true;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    boost::system::error_code ec;
    if (sock_) {
      sock_->cancel(ec);
      sock_->close(ec);
    }
  }

 private:
  // The Asio socket on the awaiting coroutine's executor (the endpoint's
  // engine), made on first use; until then the descriptor is held raw.
  asio::awaitable<asio::ip::udp::socket*> attached() {
    if (!sock_) {
      auto ex = co_await asio::this_coro::executor;
      sock_.emplace(ex);
      boost::system::error_code ec;
      sock_->assign(local_.family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd_.release(), ec);
    }
    co_return &*sock_;
  }

  int raw_fd() const { return sock_ ? const_cast<asio::ip::udp::socket&>(*sock_).native_handle() : fd_.get(); }

  SendStatus send_one(int fd, const SocketAddress& to, std::span<const std::uint8_t> data,
                      const SocketAddress* from) {
    if (from) {
      switch (udp_send_segmented(fd, to.sa(), to.len, data, 0, 0, from)) {
        case UdpSendResult::WouldBlock: return SendStatus::WouldBlock;
        // Unreachable peers and similar are loss as far as QUIC is concerned.
        default: return SendStatus::Ok;
      }
    }
    for (;;) {
      ssize_t n = ::sendto(fd, data.data(), data.size(), 0, to.sa(), to.len);
      if (n >= 0) return SendStatus::Ok;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendStatus::WouldBlock;
      return SendStatus::Ok;
    }
  }

  static bool bound_to_wildcard(const SocketAddress& a) {
    if (a.family() == AF_INET)
      return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (a.family() == AF_INET6)
      return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr);
    return false;
  }

  // Remembers, per peer, the local address its latest datagram came to.
  void note_arrivals(std::span<const RecvDatagram> got) {
    std::lock_guard lk(arrivals_m_);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (arrived_at_[i].len == 0) continue;
      auto it = std::find_if(arrivals_.begin(), arrivals_.end(),
                             [&](const Arrival& a) { return a.peer == got[i].from; });
      if (it != arrivals_.end()) {
        it->local = arrived_at_[i];
      } else {
        // A bounded table: the oldest peer makes room (it falls back to the
        // route's source until it sends again).
        if (arrivals_.size() >= kMaxArrivals) arrivals_.erase(arrivals_.begin());
        arrivals_.push_back({got[i].from, arrived_at_[i]});
      }
    }
  }

  std::optional<SocketAddress> source_for(const SocketAddress& to) {
    if (!reply_from_arrival_) return std::nullopt;
    std::lock_guard lk(arrivals_m_);
    for (const auto& a : arrivals_)
      if (a.peer == to) return a.local;
    return std::nullopt;
  }

  UdpFd fd_;
  std::optional<asio::ip::udp::socket> sock_;
  SocketAddress local_;
  std::pair<std::uint8_t, std::uint8_t> shard_;
  // Not cleared: a page takes memory only once a datagram has been read
  // into it, so a socket that carries little (one of a listener's shards, a
  // control subflow) holds little.
  std::unique_ptr<std::uint8_t[]> buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kSlotSize);
  std::atomic<bool> closed_{false};
  bool gso_ = false;
  bool gro_ = false;
  // A wildcard-bound socket answers each peer from the address the peer
  // sent to.
  bool reply_from_arrival_ = false;
  std::array<SocketAddress, kBatch> arrived_at_{};
  struct Arrival {
    SocketAddress peer, local;
  };
  static constexpr std::size_t kMaxArrivals = 64;
  std::mutex arrivals_m_;  // receive (endpoint strand) against try_send
  std::vector<Arrival> arrivals_;
};

}  // namespace

std::unique_ptr<DatagramSocket> make_udp_datagram_socket(UdpFd fd, bool gso,
                                                         std::pair<std::uint8_t, std::uint8_t> shard) {
  return std::make_unique<UdpDatagramSocket>(std::move(fd), gso, shard);
}

}  // namespace zorva::transport
