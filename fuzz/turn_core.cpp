// The TURN client's protocol core, with the fuzzer as the server: datagrams
// (raw, or re-signed with the long-term key and stamped with an open
// transaction's ID so that answers are taken), time steps, sends and closes in
// any order. Only the server's datagrams count, every datagram goes to the
// server, relayed payloads keep their bound, and the transaction table stays
// bounded.
#include "client/turn_core.hpp"

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::turn;

namespace {

const Address kServer = Address::v4({127, 0, 0, 1}, 3478);
const Address kStranger = Address::v4({127, 0, 0, 2}, 3478);

struct Harness {
  explicit Harness(std::uint64_t seed) : core(config(seed)) {}

  static TurnCoreConfig config(std::uint64_t seed) {
    TurnCoreConfig c;
    c.server = kServer;
    c.username = "user";
    c.password = "pass";
    c.realm = "realm";
    auto state = std::make_shared<std::uint64_t>(seed | 1);
    c.random = [state](std::span<std::uint8_t> out) {
      for (auto& b : out) {
        *state ^= *state << 13;
        *state ^= *state >> 7;
        *state ^= *state << 17;
        b = static_cast<std::uint8_t>(*state);
      }
    };
    return c;
  }

  void drain() {
    while (auto t = core.poll_transmit()) {
      FUZZ_CHECK(t->to == kServer);
      if (Message::looks_like_stun(t->bytes)) {
        TransactionId id;
        std::copy(t->bytes.begin() + 8, t->bytes.begin() + 20, id.begin());
        ids.push_back(id);
        if (ids.size() > 32) ids.erase(ids.begin());
      }
    }
    while (auto e = core.poll_event()) {
      if (auto* r = std::get_if<event::Relayed>(&*e)) FUZZ_CHECK(r->data.size() <= kMaxRelayedPayload);
    }
    FUZZ_CHECK(core.open_transactions() < 4096);
  }

  // A datagram from the server; STUN gets an open transaction's ID.
  std::vector<std::uint8_t> stamped(std::span<const std::uint8_t> raw, std::uint8_t pick) {
    std::vector<std::uint8_t> d(raw.begin(), raw.end());
    if (d.size() >= 20 && !ids.empty()) std::copy(ids[pick % ids.size()].begin(), ids[pick % ids.size()].end(), d.begin() + 8);
    return d;
  }

  // The same attributes with MESSAGE-INTEGRITY under the long-term key and a
  // FINGERPRINT, so that authenticated answers pass their checks.
  std::optional<std::vector<std::uint8_t>> signed_answer(std::span<const std::uint8_t> raw) {
    auto m = Message::decode(raw);
    if (!m) return std::nullopt;
    Message out(m->type(), m->transaction_id());
    for (const auto& a : m->attributes())
      if (a.type != attr::MessageIntegrity && a.type != attr::Fingerprint) out.add(a.type, a.value);
    const std::string realm = m->get_text(attr::Realm).value_or(core.realm());
    out.add_message_integrity(long_term_key("user", realm, "pass"));
    out.add_fingerprint();
    return out.raw();
  }

  TurnCore core;
  Instant now = Instant{} + std::chrono::hours(1);
  std::vector<TransactionId> ids;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  Harness h(c.u32());
  (void)h.core.start_allocate(h.now);
  h.drain();
  for (int step = 0; step < 64 && !c.empty(); ++step) {
    const std::uint8_t op = c.u8();
    switch (op % 8) {
      case 0:
      case 1: {
        auto d = h.stamped(c.sized(1500), c.u8());
        h.core.handle_datagram(d, kServer, h.now);
        break;
      }
      case 2: {
        auto d = h.stamped(c.sized(1500), c.u8());
        if (auto s = h.signed_answer(d)) h.core.handle_datagram(*s, kServer, h.now);
        break;
      }
      case 3:
        h.now += std::chrono::milliseconds(c.u16()) * (op & 0x80 ? 100 : 1);
        h.core.handle_timeout(h.now);
        break;
      case 4: {
        std::array<std::uint8_t, 4> ip{10, 0, 0, static_cast<std::uint8_t>(c.u8() % 4)};
        (void)h.core.send_to(Address::v4(ip, 5000), c.sized(3000), h.now);
        break;
      }
      case 5: {
        // What a stranger sends changes nothing.
        h.drain();
        auto d = c.sized(1500);
        h.core.handle_datagram(d, kStranger, h.now);
        FUZZ_CHECK(!h.core.poll_transmit().has_value());
        FUZZ_CHECK(!h.core.poll_event().has_value());
        break;
      }
      case 6: {
        const std::uint16_t number = static_cast<std::uint16_t>(0x4000 | (c.u16() & 0x3FFF));
        auto frame = encode_channel_data(number, c.sized(3000));
        h.core.handle_datagram(frame, kServer, h.now);
        break;
      }
      case 7:
        if (op & 0x10) h.core.close_relay(h.now);
        else if (op & 0x20) h.core.stop_refreshes();
        else if (op & 0x40) h.core.close();
        else (void)h.core.start_allocate(h.now);
        break;
    }
    h.drain();
  }
  return 0;
}
