#include <zorva/transport/udp_batch.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zorva::transport {

namespace {
// Receive slots one call fills at most.
constexpr std::size_t kMaxRecvBatch = 64;
}  // namespace

UdpSendResult udp_send_segmented(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                                 std::size_t segment, int flags) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg16 = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
  for (;;) {
    if (::sendmsg(fd, &msg, flags) >= 0) return UdpSendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return UdpSendResult::WouldBlock;
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) return UdpSendResult::NoOffload;
    return UdpSendResult::Failed;
  }
}

int udp_send_many(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                  std::size_t offset, std::size_t segment, int flags) {
  mmsghdr msgs[kUdpMaxSegments];
  iovec iovs[kUdpMaxSegments];
  unsigned n = 0;
  for (std::size_t o = offset; o < data.size() && n < kUdpMaxSegments; o += segment, ++n) {
    iovs[n] = {const_cast<std::uint8_t*>(data.data()) + o, std::min(segment, data.size() - o)};
    msgs[n] = {};
    msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    msgs[n].msg_hdr.msg_namelen = to_len;
    msgs[n].msg_hdr.msg_iov = &iovs[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
  }
  int sent;
  do {
    sent = ::sendmmsg(fd, msgs, n, flags);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

int udp_recv_batch(int fd, std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvDatagram> out) {
  const std::size_t want = std::min({out.size(), kMaxRecvBatch, buf.size() / slot_size});
  mmsghdr msgs[kMaxRecvBatch];
  iovec iovs[kMaxRecvBatch];
  alignas(cmsghdr) char ctrl[kMaxRecvBatch][CMSG_SPACE(sizeof(int))];
  sockaddr_storage from[kMaxRecvBatch];
  for (std::size_t i = 0; i < want; ++i) {
    iovs[i] = {buf.data() + i * slot_size, slot_size};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrl[i];
    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    RecvDatagram& d = out[i];
    d.data = buf.data() + i * slot_size;
    d.len = msgs[i].msg_len;
    d.segment = 0;
    d.from.storage = from[i];
    d.from.len = msgs[i].msg_hdr.msg_namelen;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        if (seg > 0) d.segment = static_cast<std::size_t>(seg);
      }
    }
  }
  return n;
}

}  // namespace zorva::transport
