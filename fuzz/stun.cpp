// The STUN codec (with the TURN and ICE attributes) and ChannelData framing.
// A decoded message keeps its bytes; its attributes, written again in order,
// decode to the same list; addresses, numbers and error codes read back what
// the writers wrote; MESSAGE-INTEGRITY and FINGERPRINT written over fuzzed
// attributes check with the same key.
#include <zorva/turn/stun.hpp>

#include "fuzz_support.hpp"

using namespace zorva;
using namespace zorva::turn;

namespace {

// Checks bytes that decode as a message by rebuilding them through the writers; input the decoder
// refuses ends the run quietly.
void decoded(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> key) {
  auto m = Message::decode(bytes);
  if (!m) return;
  FUZZ_CHECK(Message::looks_like_stun(bytes));
  // The four-iterator form also compares lengths, so neither a trimmed nor an extended copy
  // passes.
  FUZZ_CHECK(std::equal(m->raw().begin(), m->raw().end(), bytes.begin(), bytes.end()));
  FUZZ_CHECK(MessageType::from_value(m->type().value()) == m->type());

  Message copy(m->type(), m->transaction_id());
  for (const auto& a : m->attributes()) {
    // The 4 is the attribute's type and length header: a 5-byte value at offset 20 needs at least
    // 29 raw bytes.
    FUZZ_CHECK(a.offset + 4 + a.value.size() <= m->raw().size());
    copy.add(a.type, a.value);
  }
  auto back = Message::decode(copy.raw());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->type() == m->type() && back->transaction_id() == m->transaction_id());
  // The attribute lists are compared only when neither of these two is present; otherwise just the
  // type and transaction ID must survive.
  if (!m->has(attr::MessageIntegrity) && !m->has(attr::Fingerprint)) {
    FUZZ_CHECK(back->attributes().size() == m->attributes().size());
    for (std::size_t i = 0; i < m->attributes().size(); ++i) {
      FUZZ_CHECK(back->attributes()[i].type == m->attributes()[i].type);
      FUZZ_CHECK(back->attributes()[i].value == m->attributes()[i].value);
    }
  }

  // Readers of every kind, and the writers of what they read.
  for (std::uint16_t t : {attr::XorMappedAddress, attr::XorPeerAddress, attr::XorRelayedAddress}) {
    // An IPv6 address is masked with the transaction ID as well as the magic cookie, so writing
    // and reading back go through one message.
    if (auto a = m->get_xor_address(t)) {
      Message w(m->type(), m->transaction_id());
      w.add_xor_address(t, *a);
      auto r = w.get_xor_address(t);
      FUZZ_CHECK(r.has_value() && *r == *a);
    }
  }
  if (auto a = m->get_address(attr::MappedAddress)) (void)a->to_string();
  if (auto e = m->get_error_code()) {
    Message w(m->type(), m->transaction_id());
    w.add_error_code(e->code, e->reason);
    auto r = w.get_error_code();
    FUZZ_CHECK(r.has_value() && r->code == e->code && r->reason == e->reason);
  }
  if (auto v = m->get_u32(attr::Lifetime)) {
    Message w(m->type(), m->transaction_id());
    w.add_u32(attr::Lifetime, *v);
    FUZZ_CHECK(*w.get_u32(attr::Lifetime) == *v);
  }
  if (auto v = m->get_u64(attr::IceControlling)) {
    Message w(m->type(), m->transaction_id());
    w.add_u64(attr::IceControlling, *v);
    FUZZ_CHECK(*w.get_u64(attr::IceControlling) == *v);
  }
  (void)m->get_text(attr::Username);
  (void)m->get_text(attr::Realm);
  (void)m->check_integrity(key);
  (void)m->check_fingerprint();
  (void)m->to_string();
}

void written(fuzz::Cursor& c) {
  TransactionId id{};
  for (auto& b : id) b = c.u8();
  // The top two bits of a STUN message type are zero, so 0xC001 becomes 0x0001.
  Message m(MessageType::from_value(c.u16() & 0x3FFF), id);
  const int attrs = c.u8() % 8;
  for (int i = 0; i < attrs; ++i) {
    const std::uint16_t type = c.u16();
    // These two are written once, at the end; a copy among the fuzzed attributes would come before
    // the real one.
    if (type == attr::MessageIntegrity || type == attr::Fingerprint) continue;
    m.add(type, c.sized(512));
  }
  const auto key = c.sized(64);
  // Integrity goes first because the fingerprint has to be the last attribute and its checksum
  // covers the integrity value too.
  m.add_message_integrity(key);
  m.add_fingerprint();
  auto back = Message::decode(m.raw());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->check_integrity(key).has_value());
  FUZZ_CHECK(back->check_fingerprint().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  switch (c.u8() % 3) {
    case 0: {
      // The key has to be read before rest(), which empties the cursor.
      auto key = c.sized(64);
      decoded(c.rest(), key);
      break;
    }
    case 1: written(c); break;
    case 2: {
      // Forces the number into 0x4000 to 0x7FFF, the range checked below for raw frames: 0xC005
      // becomes 0x4005.
      const std::uint16_t number = static_cast<std::uint16_t>(0x4000 | (c.u16() & 0x3FFF));
      auto payload = c.sized();
      auto frame = encode_channel_data(number, payload);
      // Padding brings the frame to a multiple of four: a 5-byte payload needs 9 bytes, so at
      // least 12.
      FUZZ_CHECK(frame.size() % 4 == 0 && frame.size() >= 4 + payload.size());
      FUZZ_CHECK(looks_like_channel_data(frame));
      auto raw = c.rest();
      if (looks_like_channel_data(raw)) {
        // Has to hold before the four header bytes are indexed.
        FUZZ_CHECK(raw.size() >= 4);
        const unsigned n = (raw[0] << 8) | raw[1];
        const unsigned len = (raw[2] << 8) | raw[3];
        // The length field excludes the header and padding, and bytes after the frame are allowed,
        // hence the upper bound rather than equality.
        FUZZ_CHECK(n >= 0x4000 && n <= 0x7FFF && 4 + len <= raw.size());
      }
      break;
    }
  }
  return 0;
}
