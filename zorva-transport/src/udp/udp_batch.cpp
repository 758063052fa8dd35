/*
 * Sends and receives UDP datagrams in batches through sendmsg, sendmmsg and recvmmsg, with control
 * messages carrying the segment size and the local address. On the send side, udp_send_segmented
 * passes one buffer for the kernel to cut up, while udp_send_many cuts it here; both get their
 * source address block from udp_put_source. On the receive side, udp_recv_batch fills caller-owned
 * slots and uses udp_read_destination to learn which local address each datagram came to. The
 * kernel supplies that address only after udp_enable_destination_info has succeeded on the socket.
 */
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
                                 std::size_t segment, int flags, const SocketAddress* from) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Zeroed because CMSG_NXTHDR may read the length field of the following, still unwritten header.
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t)) + kUdpSourceControlSpace] = {};
  msg.msg_control = ctrl;
  // The full size is set first so that the CMSG macros find room for both headers; it is cut to
  // the bytes written before sending.
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  std::size_t used = 0;
  if (segment != 0) {
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel takes the segment size as 16 bits, so segment must not exceed 65,535.
    const auto seg16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    used += CMSG_SPACE(sizeof(std::uint16_t));
    cm = CMSG_NXTHDR(&msg, cm);
  }
  // With segment 0, cm is still the first header, so the source block then stands alone at the
  // start of the buffer.
  if (from) used += udp_put_source(cm, *from);
  // Leftover zeroed space must not be counted, or the kernel would parse it as a malformed control
  // message and reject the send.
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  for (;;) {
    if (::sendmsg(fd, &msg, flags) >= 0) return UdpSendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return UdpSendResult::WouldBlock;
    // The socket class answers this result by turning offload off and sending the same data again
    // through udp_send_many.
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) return UdpSendResult::NoOffload;
    return UdpSendResult::Failed;
  }
}

int udp_send_many(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                  std::size_t offset, std::size_t segment, int flags, const SocketAddress* from) {
  mmsghdr msgs[kUdpMaxSegments];
  iovec iovs[kUdpMaxSegments];
  // One source block serves every message: the kernel only reads it.
  alignas(cmsghdr) char source[kUdpSourceControlSpace] = {};
  std::size_t source_len = 0;
  if (from) {
    msghdr probe{};
    probe.msg_control = source;
    probe.msg_controllen = sizeof source;
    source_len = udp_put_source(CMSG_FIRSTHDR(&probe), *from);
  }
  unsigned n = 0;
  // segment must be nonzero or the loop would not advance through data. With 3,000 bytes, offset 0
  // and segment 1,200, the messages hold 1,200, 1,200 and 600 bytes.
  for (std::size_t o = offset; o < data.size() && n < kUdpMaxSegments; o += segment, ++n) {
    iovs[n] = {const_cast<std::uint8_t*>(data.data()) + o, std::min(segment, data.size() - o)};
    msgs[n] = {};
    msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    msgs[n].msg_hdr.msg_namelen = to_len;
    msgs[n].msg_hdr.msg_iov = &iovs[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
    if (source_len != 0) {
      msgs[n].msg_hdr.msg_control = source;
      msgs[n].msg_hdr.msg_controllen = source_len;
    }
  }
  int sent;
  do {
    sent = ::sendmmsg(fd, msgs, n, flags);
  } while (sent < 0 && errno == EINTR);
  // Counts messages, not bytes, and may be less than n; the caller moves its offset by sent ×
  // segment and calls again.
  return sent;
}

int udp_recv_batch(int fd, std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvDatagram> out,
                   std::span<SocketAddress> arrived_at) {
  // slot_size must be nonzero. Bounding by all three keeps the writes inside out, the local arrays
  // and buf.
  const std::size_t want = std::min({out.size(), kMaxRecvBatch, buf.size() / slot_size});
  mmsghdr msgs[kMaxRecvBatch];
  iovec iovs[kMaxRecvBatch];
  alignas(cmsghdr) char ctrl[kMaxRecvBatch][CMSG_SPACE(sizeof(int)) + kUdpDestinationControlSpace];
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
    // MSG_DONTWAIT makes an empty queue return -1 with EAGAIN even on a blocking socket.
    n = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    RecvDatagram& d = out[i];
    // Points into buf without copying, so the datagram is valid only until the caller reuses that
    // slot.
    d.data = buf.data() + i * slot_size;
    d.len = msgs[i].msg_len;
    d.segment = 0;
    d.from.storage = from[i];
    d.from.len = msgs[i].msg_hdr.msg_namelen;
    // Clears what an earlier batch left here, in case this datagram carries no destination.
    if (static_cast<std::size_t>(i) < arrived_at.size()) arrived_at[i] = SocketAddress{};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        // A segment above 0 means the slot holds several datagrams joined by the kernel: len 3,000
        // with segment 1,200 is 1,200, 1,200 and 600 bytes.
        if (seg > 0) d.segment = static_cast<std::size_t>(seg);
      } else if (static_cast<std::size_t>(i) < arrived_at.size()) {
        if (auto to = udp_read_destination(cm, d.from.family())) arrived_at[i] = *to;
      }
    }
  }
  return n;
}

bool udp_enable_destination_info(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  const int on = 1;
  if (ss.ss_family == AF_INET6)
    // IPv4 datagrams on a dual-stack socket come with an IPv4-mapped
    // IPV6_PKTINFO as well.
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
  return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

std::optional<SocketAddress> udp_read_destination(const cmsghdr* cm, int family) {
  SocketAddress a;
  if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
      cm->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
    in6_pktinfo pi{};
    std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = pi.ipi6_addr;
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
    in_pktinfo pi{};
    std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
    // family is that of the peer address, so the result matches the form in which the socket
    // reports its peers.
    if (family == AF_INET6) {
      // The socket's own family: IPv4-mapped on a dual-stack socket.
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr.s6_addr[10] = 0xFF;
      s6->sin6_addr.s6_addr[11] = 0xFF;
      std::memcpy(&s6->sin6_addr.s6_addr[12], &pi.ipi_addr, 4);
      a.len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      s4->sin_family = AF_INET;
      s4->sin_addr = pi.ipi_addr;
      a.len = sizeof(sockaddr_in);
    }
    return a;
  }
  return std::nullopt;
}

std::size_t udp_put_source(cmsghdr* cm, const SocketAddress& from) {
  // CMSG_FIRSTHDR and CMSG_NXTHDR yield null when the buffer has no room for a header.
  if (!cm) return 0;
  if (from.family() == AF_INET6) {
    // Also for an IPv4-mapped source on a dual-stack socket: the kernel's
    // IPv4 path takes the mapped address (ip_cmsg_send).
    in6_pktinfo pi{};
    pi.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&from.storage)->sin6_addr;
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    // Returns the padded size, not cmsg_len, so that callers can add it up as msg_controllen.
    return CMSG_SPACE(sizeof pi);
  }
  if (from.family() == AF_INET) {
    in_pktinfo pi{};
    // On sending, ipi_spec_dst is the field that sets the source address; the interface index
    // stays 0, which leaves the interface to routing.
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&from.storage)->sin_addr;
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  // For any other family nothing is written, and the kernel chooses the source itself.
  return 0;
}

}  // namespace zorva::transport
