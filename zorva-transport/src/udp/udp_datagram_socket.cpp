// Kernel UDP socket as a DatagramSocket: UDP_SEGMENT (GSO) sends, UDP_GRO
// receives, recvmmsg batches.
#include <zorva/transport/datagram_socket.hpp>
#include <zorva/transport/udp_batch.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

constexpr std::size_t kBatch = 32;          // datagrams per recvmmsg
constexpr std::size_t kSlotSize = 65'536;   // one GRO run fits one slot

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
    buf_.resize(kBatch * kSlotSize);
  }

  ~UdpDatagramSocket() override { close(); }

  SocketAddress local_address() const override { return local_; }

  std::size_t max_segments() const override { return gso_ ? kUdpMaxSegments : 1; }
  std::pair<std::uint8_t, std::uint8_t> shard() const override { return shard_; }

  SendStatus try_send(const SocketAddress& to, std::span<const std::uint8_t> data, std::size_t segment) override {
    if (closed_) return SendStatus::Failed;
    const int fd = raw_fd();
    if (segment == 0 || segment >= data.size()) return send_one(fd, to, data);
    if (gso_) {
      switch (udp_send_segmented(fd, to.sa(), to.len, data, segment, 0)) {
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
      const int sent = udp_send_many(fd, to.sa(), to.len, data, off, segment, 0);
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
      if (closed_) co_return fail("socket closed");
      const int n = udp_recv_batch(raw_fd(), buf_, kSlotSize, out.first(std::min(out.size(), kBatch)));
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // ICMP errors (port unreachable) surface here; they end nothing.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        co_return fail(std::strerror(errno));
      }
      boost::system::error_code ec;
      co_await s->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(ec.message());
    }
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

  SendStatus send_one(int fd, const SocketAddress& to, std::span<const std::uint8_t> data) {
    for (;;) {
      ssize_t n = ::sendto(fd, data.data(), data.size(), 0, to.sa(), to.len);
      if (n >= 0) return SendStatus::Ok;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendStatus::WouldBlock;
      // Unreachable peers and similar are loss as far as QUIC is concerned.
      return SendStatus::Ok;
    }
  }

  UdpFd fd_;
  std::optional<asio::ip::udp::socket> sock_;
  SocketAddress local_;
  std::pair<std::uint8_t, std::uint8_t> shard_;
  std::vector<std::uint8_t> buf_;
  std::atomic<bool> closed_{false};
  bool gso_ = false;
  bool gro_ = false;
};

}  // namespace

std::unique_ptr<DatagramSocket> make_udp_datagram_socket(UdpFd fd, bool gso,
                                                         std::pair<std::uint8_t, std::uint8_t> shard) {
  return std::make_unique<UdpDatagramSocket>(std::move(fd), gso, shard);
}

}  // namespace zorva::transport
