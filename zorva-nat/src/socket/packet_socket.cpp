#include <zorva/nat/ice_agent.hpp>
#include <zorva/nat/packet_socket.hpp>
#include <zorva/nat/texts.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace zorva::nat {

namespace asio = boost::asio;

namespace {

class IceConnectionLink final : public DatagramLink {
 public:
  IceConnectionLink(std::shared_ptr<IceConnection> c, std::shared_ptr<void> keep)
      : conn_(std::move(c)), keep_(std::move(keep)) {}
  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto conn = conn_;
    auto r = co_await conn->recv(buf);
    if (!r) co_return fail(r.error().text, kIoOther);
    co_return *r;
  }
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buf) override { return conn_->try_recv(buf); }
  std::optional<Result<std::size_t>> try_send(std::span<const std::uint8_t> data, std::size_t segment) override {
    auto r = conn_->try_send(data, segment);
    if (!r) return Result<std::size_t>(fail(r.error().text, kIoOther));
    return Result<std::size_t>(*r);
  }
  std::size_t max_burst() const override { return IceConnection::kMaxBurst; }
  std::unique_ptr<transport::DatagramSocket> direct_socket(const transport::SocketAddress& alias) override {
    return conn_->direct_socket(alias);
  }
  std::vector<std::unique_ptr<transport::DatagramSocket>> lane_sockets(
      const transport::SocketAddress& alias) override {
    return conn_->lane_sockets(alias);
  }
  asio::awaitable<std::unique_ptr<transport::DatagramSocket>> next_lane_socket(transport::SocketAddress alias,
                                                                               rt::TimePoint deadline) override {
    auto conn = conn_;
    co_return co_await conn->next_lane_socket(alias, deadline);
  }
  void release_unused_lanes() override { conn_->release_unused_lanes(); }
  bool stopped_answering() const override { return conn_->lost(); }
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) override {
    auto conn = conn_;
    auto r = co_await conn->send(data);
    if (!r) co_return fail(r.error().text, kIoOther);
    co_return *r;
  }

 private:
  std::shared_ptr<IceConnection> conn_;
  std::shared_ptr<void> keep_;
};

bool v4_dialable(std::uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
  if ((a >> 28) == 0xE) return false;                   // 224.0.0.0/4
  return true;
}

}  // namespace

std::shared_ptr<DatagramLink> ice_connection_link(std::shared_ptr<IceConnection> conn,
                                                  std::shared_ptr<void> keep) {
  return std::make_shared<IceConnectionLink>(std::move(conn), std::move(keep));
}

transport::SocketAddress dummy_peer_addr() { return *transport::SocketAddress::parse("198.18.0.1", 9); }

bool is_dialable_addr(const transport::SocketAddress& addr) {
  if (addr.family() == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    return v4_dialable(ntohl(s->sin_addr.s_addr));
  }
  if (addr.family() != AF_INET6) return false;
  auto* s = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  const std::uint8_t* b = s->sin6_addr.s6_addr;
  const auto last32 = [&] {
    return (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
           (std::uint32_t(b[14]) << 8) | b[15];
  };
  const auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_dialable(last32());
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12))
    return v4_dialable(last32());
  if (zero(0, 12)) {
    const std::uint32_t v = last32();
    if (v == 0) return false;  // ::
    if (v == 1) return true;   // ::1
    return v4_dialable(v);
  }
  if (b[0] == 0xFF) return false;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;
  return true;
}

struct PacketSocket::Shared {
  rt::Channel<std::vector<std::uint8_t>> to_link;
  rt::Channel<std::vector<std::uint8_t>> from_link;
  std::atomic<std::size_t> inbound_bytes{0};
  std::size_t inbound_cap = kDefaultInboundCap;
  std::atomic<bool> outbound_ended{false};
  // Datagrams that a direct send left to the outbound pump and that are
  // not out yet; true in `backlog` while there are any.
  std::mutex backlog_m;
  std::size_t backlog_count = 0;
  rt::Watch<bool> backlog{false};

  // The pump has passed one datagram on (or dropped it on the way out).
  void sent_one() {
    std::lock_guard lk(backlog_m);
    if (backlog_count > 0 && --backlog_count == 0) backlog.set(false);
  }
  void end_outbound() {
    outbound_ended = true;
    to_link.close();
    std::lock_guard lk(backlog_m);
    backlog_count = 0;
    backlog.set(false);
  }
};

namespace {

asio::awaitable<void> outbound_pump(std::shared_ptr<PacketSocket::Shared> sh,
                                    std::shared_ptr<DatagramLink> link) {
  for (bool ok = true; ok;) {
    auto d = co_await sh->to_link.recv();
    if (!d) break;
    ok = static_cast<bool>(co_await link->send(*d));
    sh->sent_one();
    // The rest of a burst without a wake-up per datagram.
    while (ok) {
      auto more = sh->to_link.try_recv();
      if (!more) break;
      ok = static_cast<bool>(co_await link->send(*more));
      sh->sent_one();
    }
  }
  sh->end_outbound();
}

asio::awaitable<void> inbound_pump(std::shared_ptr<PacketSocket::Shared> sh,
                                   std::shared_ptr<DatagramLink> link,
                                   std::shared_ptr<rt::Watch<bool>> closed) {
  std::vector<std::uint8_t> buf(65536);
  // False once the queue is closed.
  auto queue = [&](std::size_t n) {
    if (n == 0) return true;
    if (sh->inbound_bytes.load() + n > sh->inbound_cap) return true;  // over the cap: dropped
    sh->inbound_bytes += n;
    return sh->from_link.try_send(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
  };
  for (bool ok = true; ok;) {
    auto n = co_await link->recv(buf);
    if (!n) break;
    ok = queue(*n);
    while (ok) {
      auto more = link->try_recv(buf);
      if (!more) break;
      ok = queue(*more);
    }
  }
  sh->from_link.close();
  closed->set(true);
}

}  // namespace

std::unique_ptr<PacketSocket> PacketSocket::create(asio::any_io_executor executor,
                                                   std::shared_ptr<DatagramLink> link,
                                                   std::size_t inbound_cap_bytes) {
  std::unique_ptr<PacketSocket> s(new PacketSocket());
  s->shared_ = std::make_shared<Shared>();
  s->shared_->inbound_cap = inbound_cap_bytes;
  s->closed_ = std::make_shared<rt::Watch<bool>>(false);
  if (auto direct = link->direct_socket(dummy_peer_addr())) {
    s->direct_ = std::move(direct);
    s->keep_link_ = std::move(link);
    return s;
  }
  s->link_ = link;
  s->outbound_pump_ = rt::spawn(executor, outbound_pump(s->shared_, link));
  s->inbound_pump_ = rt::spawn(executor, inbound_pump(s->shared_, link, s->closed_));
  return s;
}

PacketSocket::~PacketSocket() { close(); }

transport::SocketAddress PacketSocket::local_address() const {
  return *transport::SocketAddress::parse("127.0.0.1", 0);
}

transport::SendStatus PacketSocket::try_send(const transport::SocketAddress& to,
                                             std::span<const std::uint8_t> data,
                                             std::size_t segment) {
  if (direct_) return direct_->try_send(to, data, segment);
  auto& sh = *shared_;
  if (sh.outbound_ended) return transport::SendStatus::Failed;
  if (segment == 0 || segment >= data.size()) segment = data.size();
  if (data.empty()) return transport::SendStatus::Ok;
  std::size_t from = 0;
  bool direct = false;
  if (auto link = link_.load()) {
    {
      std::lock_guard lk(sh.backlog_m);
      if (sh.backlog_count > 0) return transport::SendStatus::WouldBlock;
    }
    if (auto r = link->try_send(data, segment)) {
      if (!*r) {
        sh.end_outbound();
        return transport::SendStatus::Failed;
      }
      from = std::min(**r, data.size());
      if (from == data.size()) return transport::SendStatus::Ok;
      direct = true;
    }
  }
  // The pump carries the rest (all of it on a link without direct sends).
  std::size_t queued = 0;
  for (std::size_t o = from; o < data.size(); o += segment) {
    const std::size_t n = std::min(segment, data.size() - o);
    if (direct) {
      std::lock_guard lk(sh.backlog_m);
      if (sh.backlog_count++ == 0) sh.backlog.set(true);
    }
    if (!sh.to_link.try_send(std::vector<std::uint8_t>(data.begin() + o, data.begin() + o + n))) {
      if (direct) sh.sent_one();
      return queued == 0 && from == 0 ? transport::SendStatus::Failed : transport::SendStatus::Ok;
    }
    ++queued;
  }
  return transport::SendStatus::Ok;
}

asio::awaitable<void> PacketSocket::wait_writable() {
  if (direct_) {
    co_await direct_->wait_writable();
    co_return;
  }
  auto sh = shared_;
  co_await sh->backlog.wait_until([](bool b) { return !b; });
}

std::size_t PacketSocket::max_segments() const {
  if (direct_) return direct_->max_segments();
  auto link = link_.load();
  return link ? std::max<std::size_t>(1, link->max_burst()) : 1;
}

asio::awaitable<Result<std::size_t>> PacketSocket::receive(std::span<transport::RecvDatagram> out) {
  if (out.empty()) co_return std::size_t{0};
  if (direct_) {
    auto r = co_await direct_->receive(out);
    if (!r) {
      // The agent ended: the inbound side is over, as with a pump.
      if (!closed_->get()) closed_->set(true);
      co_return fail(std::string(texts::kLinkClosed), kIoBrokenPipe);
    }
    co_return r;
  }
  auto sh = shared_;
  auto d = co_await sh->from_link.recv();
  if (!d) co_return fail(std::string(texts::kLinkClosed), kIoBrokenPipe);
  // Everything already queued goes out in this one call, up to `out`.
  held_.clear();
  held_.push_back(std::move(*d));
  while (held_.size() < out.size()) {
    auto more = sh->from_link.try_recv();
    if (!more) break;
    held_.push_back(std::move(*more));
  }
  for (std::size_t i = 0; i < held_.size(); ++i) {
    sh->inbound_bytes -= held_[i].size();
    out[i] = transport::RecvDatagram{held_[i].data(), held_[i].size(), 0, dummy_peer_addr()};
  }
  co_return held_.size();
}

bool PacketSocket::set_polled(bool on) { return direct_ && direct_->set_polled(on); }

Result<std::size_t> PacketSocket::try_receive(std::span<transport::RecvDatagram> out) {
  if (!direct_) return std::size_t{0};
  auto r = direct_->try_receive(out);
  if (!r) {
    if (!closed_->get()) closed_->set(true);
    return fail(std::string(texts::kLinkClosed), kIoBrokenPipe);
  }
  return r;
}

void PacketSocket::close() {
  if (direct_) direct_->close();
  outbound_pump_.cancel();
  inbound_pump_.cancel();
  shared_->end_outbound();
  link_.store(nullptr);
  // An aborted inbound pump cannot say so itself: readers must not wait forever.
  shared_->from_link.close();
  if (!closed_->get()) closed_->set(true);
}

asio::awaitable<void> PacketSocket::closed() {
  auto c = closed_;
  co_await c->wait_until([](bool v) { return v; });
}

std::string PacketSocket::debug_text() const {
  return "PacketSocket(local=" + local_address().to_string() +
         ", remote=" + dummy_peer_addr().to_string() + ")";
}

}  // namespace zorva::nat
