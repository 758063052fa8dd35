// Kernel UDP socket as a DatagramSocket: UDP_SEGMENT (GSO) sends, UDP_GRO
// receives, recvmmsg batches.
#include <zorva/transport/datagram_socket.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zorva::transport {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kBatch = 32;          // datagrams per recvmmsg
constexpr std::size_t kSlotSize = 65'536;   // one GRO run fits one slot
constexpr std::size_t kMaxSegments = 64;    // kernel limit of one GSO send

class UdpDatagramSocket final : public DatagramSocket {
 public:
  UdpDatagramSocket(asio::io_context& io, UdpFd fd, bool gso) : sock_(io) {
    int fam = 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) fam = ss.ss_family;
    local_.storage = ss;
    local_.len = len;
    int raw = fd.release();
    boost::system::error_code ec;
    sock_.assign(fam == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), raw, ec);
    if (ec) ::close(raw);
    gso_ = gso;
    if (gso_) {
      int on = 1;
      gro_ = setsockopt(raw, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    }
    buf_.resize(kBatch * kSlotSize);
  }

  ~UdpDatagramSocket() override { close(); }

  SocketAddress local_address() const override { return local_; }

  std::size_t max_segments() const override { return gso_ ? kMaxSegments : 1; }

  SendStatus try_send(const SocketAddress& to, std::span<const std::uint8_t> data,
                      std::size_t segment) override {
    if (closed_) return SendStatus::Failed;
    int fd = sock_.native_handle();
    if (segment == 0 || segment >= data.size()) return send_one(fd, to, data);
    if (gso_) {
      iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr*>(to.sa());
      msg.msg_namelen = to.len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, 0);
        if (n >= 0) return SendStatus::Ok;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendStatus::WouldBlock;
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
          // The device cannot segment: fall back to one datagram per call.
          gso_ = false;
          break;
        }
        return SendStatus::Failed;
      }
    }
    // Without offload: sendmmsg of the segments. A partial send keeps its
    // progress in `resend_` so the retry continues where it stopped.
    std::size_t off = 0;
    while (off < data.size()) {
      mmsghdr msgs[kMaxSegments];
      iovec iovs[kMaxSegments];
      std::size_t n = 0;
      for (std::size_t o = off; o < data.size() && n < kMaxSegments; o += segment, ++n) {
        iovs[n] = {const_cast<std::uint8_t*>(data.data()) + o, std::min(segment, data.size() - o)};
        msgs[n] = {};
        msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to.sa());
        msgs[n].msg_hdr.msg_namelen = to.len;
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
      }
      int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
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
    boost::system::error_code ec;
    co_await sock_.async_wait(asio::socket_base::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Result<std::size_t>> receive(std::span<RecvDatagram> out) override {
    int fd = sock_.native_handle();
    for (;;) {
      if (closed_) co_return fail("socket closed");
      std::size_t want = std::min(out.size(), kBatch);
      mmsghdr msgs[kBatch];
      iovec iovs[kBatch];
      alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(int))];
      sockaddr_storage from[kBatch];
      for (std::size_t i = 0; i < want; ++i) {
        iovs[i] = {buf_.data() + i * kSlotSize, kSlotSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          RecvDatagram& d = out[i];
          d.data = buf_.data() + i * kSlotSize;
          d.len = msgs[i].msg_len;
          d.segment = 0;
          d.from.storage = from[i];
          d.from.len = msgs[i].msg_hdr.msg_namelen;
          for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
               cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
            if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
              int seg = 0;
              std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
              d.segment = static_cast<std::size_t>(seg);
            }
          }
        }
        co_return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // ICMP errors (port unreachable) surface here; they end nothing.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        co_return fail(std::strerror(errno));
      }
      boost::system::error_code ec;
      co_await sock_.async_wait(asio::socket_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(ec.message());
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    boost::system::error_code ec;
    sock_.cancel(ec);
    sock_.close(ec);
  }

 private:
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

  asio::ip::udp::socket sock_;
  SocketAddress local_;
  std::vector<std::uint8_t> buf_;
  std::atomic<bool> closed_{false};
  bool gso_ = false;
  bool gro_ = false;
};

}  // namespace

std::unique_ptr<DatagramSocket> make_udp_datagram_socket(asio::io_context& io, UdpFd fd, bool gso) {
  return std::make_unique<UdpDatagramSocket>(io, std::move(fd), gso);
}

}  // namespace zorva::transport
