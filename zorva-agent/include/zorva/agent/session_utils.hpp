// Small utilities of the transfer session's transports: the peer's announced
// key material, the in-memory datagram link under QUIC over an ICE or relay
// path, the task that keeps a hosted room occupied, and the rootHash member.
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

// The peer's `epk` (standard base64, canonical padding) as a 32-byte X25519
// key. Error: "https: peer offer/answer missing/invalid SAS ephemeral key".
Result<std::array<std::uint8_t, 32>> decode_peer_epk(std::string_view text);
// The peer's `token`. Errors: "https: peer sent a malformed token" (not
// base64), "https: peer token is not 32 bytes".
Result<std::array<std::uint8_t, 32>> decode_peer_token(std::string_view text);

// ---- datagram link: unbounded, never blocks the sender

using Datagram = std::vector<std::uint8_t>;

class DatagramLinkReceiver;
class DatagramLinkSender {
 public:
  DatagramLinkSender() = default;
  bool receiver_alive() const;

 private:
  friend struct DatagramLinkAccess;
  std::shared_ptr<rt::Channel<Datagram>> ch_;
};

// Dropping the receiver closes the link: later sends fail.
class DatagramLinkReceiver {
 public:
  DatagramLinkReceiver() = default;
  DatagramLinkReceiver(DatagramLinkReceiver&&) noexcept = default;
  DatagramLinkReceiver& operator=(DatagramLinkReceiver&& o) noexcept;
  ~DatagramLinkReceiver();
  // The next datagram; nothing once the link is closed and drained.
  rt::Awaitable<std::optional<Datagram>> recv();
  std::optional<Datagram> try_recv();
  void close();

 private:
  friend struct DatagramLinkAccess;
  std::shared_ptr<rt::Channel<Datagram>> ch_;
};

struct MemoryDatagramLink {
  DatagramLinkSender sender;
  DatagramLinkReceiver receiver;
};
MemoryDatagramLink make_datagram_link();

// Copies `datagram` into the link's queue and wakes the receiver; never
// waits. Error "link closed" (code EPIPE) once the receiver is gone.
Status link_send(const DatagramLinkSender& link, std::span<const std::uint8_t> datagram);

// Keeps the room of `code` joined on the hub at `signal_url` until the task
// is cancelled: join, drain events until the connection ends, wait 500 ms,
// again. Never reports anything.
rt::Awaitable<void> keep_room_open(std::string signal_url, std::string code);

// Appends the member "rootHash" with the hash as 64 lowercase hex digits.
void write_root_hash_field(json::Writer& w, const std::array<std::uint8_t, 32>& hash);

}  // namespace zorva::agent
