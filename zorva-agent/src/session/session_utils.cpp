/*
 * Holds small session helpers: decoding a peer's 32-byte values, an in-memory datagram link, a
 * loop that stays joined to a signalling room, and a hash written as JSON. The two ends of a link
 * share one channel, and closing or destroying the receiver closes it, which is how link_send
 * learns that nobody listens.
 */
#include <zorva/agent/session_texts.hpp>
#include <zorva/agent/session_utils.hpp>
#include <zorva/core/base64.hpp>
#include <zorva/signal/client.hpp>

#include <cerrno>
#include <chrono>

namespace zorva::agent {

// Gives make_datagram_link and link_send, which are free functions, a way to the ch_ inside both
// ends.
struct DatagramLinkAccess {
  static std::shared_ptr<rt::Channel<Datagram>>& ch(DatagramLinkSender& s) { return s.ch_; }
  static const std::shared_ptr<rt::Channel<Datagram>>& ch(const DatagramLinkSender& s) { return s.ch_; }
  static std::shared_ptr<rt::Channel<Datagram>>& ch(DatagramLinkReceiver& r) { return r.ch_; }
};

namespace {

Result<std::vector<std::uint8_t>> decode_b64(std::string_view text) { return core::base64_decode(text); }

}  // namespace

// Bad base64 and a wrong length share one message here; decode_peer_token tells them apart.
Result<std::array<std::uint8_t, 32>> decode_peer_epk(std::string_view text) {
  auto bytes = decode_b64(text);
  if (!bytes || bytes->size() != 32) return fail(std::string(texts::kBadPeerEpk));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::array<std::uint8_t, 32>> decode_peer_token(std::string_view text) {
  auto bytes = decode_b64(text);
  if (!bytes) return fail(std::string(texts::kMalformedToken));
  if (bytes->size() != 32) return fail(std::string(texts::kTokenNot32));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool DatagramLinkSender::receiver_alive() const { return ch_ && !ch_->closed(); }

// Closes the old channel first, so its sender does not go on filling a queue no one reads. Without
// the self check, that close would shut the very channel being kept.
DatagramLinkReceiver& DatagramLinkReceiver::operator=(DatagramLinkReceiver&& o) noexcept {
  if (this != &o) {
    close();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

DatagramLinkReceiver::~DatagramLinkReceiver() { close(); }

void DatagramLinkReceiver::close() {
  if (ch_) ch_->close();
}

// An end without a channel, such as one moved from, reports nullopt at once instead of waiting.
rt::Awaitable<std::optional<Datagram>> DatagramLinkReceiver::recv() {
  if (!ch_) co_return std::nullopt;
  co_return co_await ch_->recv();
}

std::optional<Datagram> DatagramLinkReceiver::try_recv() {
  if (!ch_) return std::nullopt;
  return ch_->try_recv();
}

MemoryDatagramLink make_datagram_link() {
  MemoryDatagramLink l;
  auto ch = std::make_shared<rt::Channel<Datagram>>();
  DatagramLinkAccess::ch(l.sender) = ch;
  DatagramLinkAccess::ch(l.receiver) = ch;
  return l;
}

// Copies the bytes, so the caller may reuse its buffer. Any refusal by the channel is reported as
// a closed link, with EPIPE.
Status link_send(const DatagramLinkSender& link, std::span<const std::uint8_t> datagram) {
  const auto& ch = DatagramLinkAccess::ch(link);
  if (!ch || !ch->try_send(Datagram(datagram.begin(), datagram.end())))
    return fail(std::string(texts::kLinkClosed), EPIPE);
  return {};
}

// Never returns by itself: it joins, discards messages until the connection ends, then joins
// again. The strings are taken by value so that they live in the coroutine across its suspensions.
rt::Awaitable<void> keep_room_open(std::string signal_url, std::string code) {
  for (;;) {
    auto joined = co_await signal::signal_join(signal_url, code, signal::SignalRole::Sender, false);
    if (joined) {
      signal::SignalClient client = std::move(joined).value();
      while (co_await signal::signal_recv(client)) {
      }
    }
    // Runs after failed joins and ended connections alike, so an unreachable server is not
    // hammered in a tight loop.
    co_await rt::sleep_for(std::chrono::milliseconds(500));
  }
}

void write_root_hash_field(json::Writer& w, const std::array<std::uint8_t, 32>& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (auto b : hash) {
    // High half first, so 0xAF is written "af"; 32 bytes give the 64 characters reserved.
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  w.key("rootHash").string(hex);
}

}  // namespace zorva::agent
