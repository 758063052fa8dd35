#include <zorva/nat/relay_link.hpp>
#include <zorva/nat/texts.hpp>

#include <algorithm>
#include <array>

namespace zorva::nat {

namespace asio = boost::asio;

bool RelayQueue::push(std::vector<std::uint8_t> d) {
  const std::size_t n = d.size();
  if (bytes.load() + n > cap_bytes) return false;
  bytes += n;
  if (!ch.try_send(std::move(d))) {
    bytes -= n;
    return false;
  }
  received.store(true, std::memory_order_relaxed);
  return true;
}

bool RelayQueue::push_copy(std::span<const std::uint8_t> d) {
  if (bytes.load() + d.size() > cap_bytes) return false;
  std::vector<std::uint8_t> v;
  {
    std::lock_guard lk(free_m_);
    if (!free_.empty()) {
      v = std::move(free_.back());
      free_.pop_back();
    }
  }
  v.assign(d.begin(), d.end());
  return push(std::move(v));
}

void RelayQueue::recycle(std::vector<std::uint8_t> d) {
  if (d.capacity() == 0) return;
  d.clear();
  std::lock_guard lk(free_m_);
  if (free_.size() < kKeptBuffers) free_.push_back(std::move(d));
}

rt::Awaitable<std::optional<std::vector<std::uint8_t>>> RelayQueue::pop() {
  auto d = co_await ch.recv();
  if (d) bytes -= d->size();
  co_return d;
}

std::optional<std::size_t> relay_lane_of(std::span<const std::uint8_t> message, bool tagged, std::size_t lanes) {
  if (!tagged) return 0;
  if (message.size() < 2 || message[0] >= lanes) return std::nullopt;
  return static_cast<std::size_t>(message[0]);
}

bool relay_framing_differs(std::span<const std::uint8_t> message, bool tagged) {
  if (message.empty()) return false;
  if (tagged) return message[0] >= 0x80;
  return message.size() >= 2 && message[0] < kMostRelayLanes && message[1] >= 0x80;
}

std::size_t relay_link_lanes(bool peer_takes, bool listener, std::size_t wanted) {
  if (!peer_takes) return 1;
  if (listener) return kMostRelayLanes;
  return std::clamp<std::size_t>(wanted, 1, kMostRelayLanes);
}

RelayLink::RelayLink(signal::SignalSender sender, std::shared_ptr<RelayQueue> rx, std::unique_ptr<StopSignal> stop,
                     std::shared_ptr<signal::SignalClient> session, bool tagged, std::size_t lanes)
    : sender_(std::move(sender)), rx_(std::move(rx)), stop_(std::move(stop)), session_(std::move(session)) {
  if (!session_) return;
  // Lanes need the session's route (a session always has one; a bare
  // queue's datagrams come through the pump as they are).
  if (tagged && session_->relay_route()) {
    tagged_ = true;
    for (std::size_t k = 1; k < std::min(lanes, kMostRelayLanes); ++k) lane_rx_.push_back(std::make_shared<RelayQueue>());
  }
  std::vector<std::weak_ptr<RelayQueue>> qs{rx_};
  for (auto& q : lane_rx_) qs.push_back(q);
  route_ = signal::signal_route_relay_data(
      *session_, [qs = std::move(qs), tagged = tagged_, disagree = disagree_,
                  out = sender_](std::span<const std::uint8_t> d) {
        if (relay_framing_differs(d, tagged) && !disagree->exchange(true, std::memory_order_relaxed)) {
          // One message in the peer's own framing that its QUIC drops and
          // its link reads as the same disagreement: the dialer, which
          // hears nothing back otherwise, names it too.
          static constexpr std::array<std::uint8_t, 17> kAsUntagged{0xc0};
          static constexpr std::array<std::uint8_t, 17> kAsTagged{0x00, 0xc0};
          (void)signal::signal_send_data(out, tagged ? std::span<const std::uint8_t>(kAsTagged)
                                                     : std::span<const std::uint8_t>(kAsUntagged));
        }
        const auto lane = relay_lane_of(d, tagged, qs.size());
        if (!lane) return true;  // for none of the link's connections: dropped
        auto rx = qs[*lane].lock();
        return rx && rx->push_copy(tagged ? d.subspan(1) : d);
      });
}

RelayLink::~RelayLink() {
  if (session_) signal::signal_unroute_relay_data(*session_, route_);
  for (auto& q : lane_rx_) q->close();
}

asio::awaitable<Result<std::size_t>> RelayLink::send(std::span<const std::uint8_t> data) {
  auto st = tagged_ ? signal::signal_send_data(sender_, 0, data) : signal::signal_send_data(sender_, data);
  if (!st) co_return fail(st.error().text, kIoOther);
  co_return data.size();
}

std::optional<Result<std::size_t>> RelayLink::try_send(std::span<const std::uint8_t> data, std::size_t segment) {
  if (segment == 0 || segment >= data.size()) segment = data.size();
  for (std::size_t o = 0; o < data.size(); o += segment) {
    const auto d = data.subspan(o, std::min(segment, data.size() - o));
    auto st = tagged_ ? signal::signal_send_data(sender_, 0, d) : signal::signal_send_data(sender_, d);
    if (!st) return Result<std::size_t>(fail(st.error().text, kIoOther));
  }
  return Result<std::size_t>(data.size());
}

namespace {

// The endpoint's socket over the link: its datagrams as they are, or led
// by its connection's number (`lane`) on a link that tags them.
class RelayLinkSocket final : public transport::DatagramSocket {
 public:
  RelayLinkSocket(signal::SignalSender sender, std::shared_ptr<RelayQueue> rx, transport::SocketAddress alias,
                  std::optional<std::uint8_t> lane = std::nullopt)
      : sender_(std::move(sender)), rx_(std::move(rx)), alias_(alias), lane_(lane) {}
  ~RelayLinkSocket() override { close(); }

  transport::SocketAddress local_address() const override { return *transport::SocketAddress::parse("127.0.0.1", 0); }
  std::size_t max_segments() const override { return 64; }

  transport::SendStatus try_send(const transport::SocketAddress&, std::span<const std::uint8_t> data,
                                 std::size_t segment) override {
    if (closed_) return transport::SendStatus::Failed;
    if (segment == 0 || segment >= data.size()) segment = data.size();
    for (std::size_t o = 0; o < data.size(); o += segment) {
      const auto d = data.subspan(o, std::min(segment, data.size() - o));
      if (!(lane_ ? signal::signal_send_data(sender_, *lane_, d) : signal::signal_send_data(sender_, d)))
        return transport::SendStatus::Failed;
    }
    return transport::SendStatus::Ok;
  }

  asio::awaitable<void> wait_writable() override { co_return; }

  asio::awaitable<Result<std::size_t>> receive(std::span<transport::RecvDatagram> out) override {
    // The endpoint is done with the datagrams of the last call.
    for (auto& d : held_) rx_->recycle(std::move(d));
    held_.clear();
    auto rx = rx_;
    auto d = co_await rx->pop();
    if (!d || closed_) co_return fail(std::string(texts::kRelayClosed), kIoBrokenPipe);
    held_.push_back(std::move(*d));
    // Everything already queued comes along.
    while (held_.size() < out.size()) {
      auto more = rx->ch.try_recv();
      if (!more) break;
      rx->bytes -= more->size();
      held_.push_back(std::move(*more));
    }
    for (std::size_t i = 0; i < held_.size(); ++i)
      out[i] = transport::RecvDatagram{held_[i].data(), held_[i].size(), 0, alias_};
    co_return held_.size();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    rx_->close();  // a pending receive ends
  }

 private:
  signal::SignalSender sender_;
  std::shared_ptr<RelayQueue> rx_;
  transport::SocketAddress alias_;
  std::optional<std::uint8_t> lane_;
  std::vector<std::vector<std::uint8_t>> held_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<transport::DatagramSocket> RelayLink::direct_socket(const transport::SocketAddress& peer_alias) {
  return std::make_unique<RelayLinkSocket>(sender_, rx_, peer_alias,
                                           tagged_ ? std::optional<std::uint8_t>(0) : std::nullopt);
}

std::unique_ptr<transport::DatagramSocket> RelayLink::lane_socket(std::size_t lane,
                                                                  const transport::SocketAddress& peer_alias) {
  return std::make_unique<RelayLinkSocket>(sender_, lane_rx_[lane - 1], peer_alias, static_cast<std::uint8_t>(lane));
}

std::vector<std::unique_ptr<transport::DatagramSocket>> RelayLink::lane_sockets(
    const transport::SocketAddress& peer_alias) {
  std::vector<std::unique_ptr<transport::DatagramSocket>> out;
  for (std::size_t k = lanes_out_.exchange(lane_rx_.size()); k < lane_rx_.size(); ++k)
    out.push_back(lane_socket(k + 1, peer_alias));
  return out;
}

asio::awaitable<std::unique_ptr<transport::DatagramSocket>> RelayLink::next_lane_socket(
    transport::SocketAddress peer_alias, rt::TimePoint deadline) {
  (void)deadline;
  const std::size_t k = lanes_out_.fetch_add(1);
  if (k >= lane_rx_.size()) {
    lanes_out_ = lane_rx_.size();
    co_return nullptr;
  }
  co_return lane_socket(k + 1, peer_alias);
}

asio::awaitable<Result<std::size_t>> RelayLink::recv(std::span<std::uint8_t> buf) {
  // The adapter's inbound pump is the only reader.
  auto rx = rx_;
  auto d = co_await rx->pop();
  if (!d) co_return fail(std::string(texts::kRelayClosed), kIoBrokenPipe);
  const std::size_t n = std::min(buf.size(), d->size());
  std::copy_n(d->begin(), n, buf.begin());
  rx->recycle(std::move(*d));
  co_return n;
}

}  // namespace zorva::nat
