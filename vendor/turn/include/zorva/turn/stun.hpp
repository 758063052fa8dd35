// STUN message codec (RFC 5389, with the TURN attributes of RFC 5766 and the
// ICE attributes of RFC 8445). Pure: bytes in, bytes out, no sockets, no clock.
//
// A Message always holds its encoded form (`raw()`): the `add_*` calls append
// one attribute each (value padded to 4 bytes with zeros) and keep the header's
// length field right, so a message is built in wire order and sent as `raw()`.
// MESSAGE-INTEGRITY and FINGERPRINT are computed over what was added before
// them, so add them last (integrity, then fingerprint).
//
// Reader errors carry the texts of texts.hpp; the ones callers rely on are
// "attribute not found" and "attribute size is invalid".
//
// An ICE connectivity check (RFC 8445 section 7.1.2), for example:
//   Message req(MessageType{method::Binding, StunClass::Request}, new_transaction_id(rng));
//   req.add_text(attr::Username, remote_ufrag + ":" + local_ufrag);
//   req.add_u32(attr::Priority, priority);
//   req.add_u64(attr::IceControlling, tie_breaker);
//   req.add(attr::UseCandidate, {});
//   req.add_message_integrity(short_term_key(remote_pwd));
//   req.add_fingerprint();
//   send(req.raw());
// and on the answer: Message::decode, check_fingerprint, check_integrity with
// the same key, get_xor_address(attr::XorMappedAddress).
//
// Decoding keeps only what MESSAGE-INTEGRITY protects: attributes after it
// are ignored except FINGERPRINT, and nothing after FINGERPRINT counts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/turn/address.hpp>

namespace zorva::turn {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

namespace method {
inline constexpr std::uint16_t Binding = 0x001;
inline constexpr std::uint16_t Allocate = 0x003;
inline constexpr std::uint16_t Refresh = 0x004;
inline constexpr std::uint16_t Send = 0x006;
inline constexpr std::uint16_t Data = 0x007;
inline constexpr std::uint16_t CreatePermission = 0x008;
inline constexpr std::uint16_t ChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t AlternateServer = 0x8023;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace attr

struct MessageType {
  std::uint16_t method = 0;
  StunClass cls = StunClass::Request;

  // The 14-bit wire value (method bits interleaved with the class bits).
  std::uint16_t value() const;
  static MessageType from_value(std::uint16_t v);
  // "Allocate error response", "Binding request", "Send indication", ...
  std::string to_string() const;
  friend bool operator==(const MessageType&, const MessageType&) = default;
};

using TransactionId = std::array<std::uint8_t, 12>;

// Fills a buffer with random bytes (the caller's generator: OpenSSL in
// programs, a seeded one in tests).
using RandomFill = std::function<void(std::span<std::uint8_t>)>;
TransactionId new_transaction_id(const RandomFill& random);

// The transaction key: the ID in standard base64 (always 16 characters, no
// padding).
std::string transaction_key(const TransactionId& id);

// ERROR-CODE value.
struct ErrorCodeValue {
  int code = 0;
  std::string reason;
  // "401: Unauthorized"
  std::string to_string() const;
};

struct RawAttribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  std::size_t offset = 0;  // offset of the attribute's header in raw()
};

class Message {
 public:
  // The empty message: Binding request class, zero ID, no attributes, no bytes.
  Message() = default;
  Message(MessageType type, const TransactionId& id);

  // At least 20 bytes and the magic cookie at bytes 4 to 7.
  static bool looks_like_stun(std::span<const std::uint8_t> data);
  // Full decode of header and attributes. The datagram must be exactly the
  // header plus the length field's bytes.
  static Result<Message> decode(std::span<const std::uint8_t> data);

  const MessageType& type() const { return type_; }
  const TransactionId& transaction_id() const { return id_; }
  const std::vector<std::uint8_t>& raw() const { return raw_; }
  const std::vector<RawAttribute>& attributes() const { return attrs_; }
  bool empty() const { return raw_.empty(); }

  // Writers (never fail).
  void add(std::uint16_t type, std::span<const std::uint8_t> value);
  void add_text(std::uint16_t type, std::string_view text);
  void add_u32(std::uint16_t type, std::uint32_t v);
  void add_u64(std::uint16_t type, std::uint64_t v);
  // XOR-MAPPED-ADDRESS encoding (RFC 5389 section 15.2); for XOR-PEER-ADDRESS,
  // XOR-RELAYED-ADDRESS and XOR-MAPPED-ADDRESS.
  void add_xor_address(std::uint16_t type, const Address& a);
  void add_error_code(int code, std::string_view reason);
  // HMAC-SHA1 over the message so far (RFC 5389 section 15.4).
  void add_message_integrity(std::span<const std::uint8_t> key);
  // CRC-32 of the message so far XOR 0x5354554e (RFC 5389 section 15.5).
  void add_fingerprint();

  // Readers: the first attribute of the type.
  const RawAttribute* find(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return find(type) != nullptr; }
  Result<std::vector<std::uint8_t>> get(std::uint16_t type) const;
  // The value as UTF-8 text ("attribute value is not UTF-8" otherwise).
  Result<std::string> get_text(std::uint16_t type) const;
  // Exactly 4 (or 8) bytes big-endian, else "attribute size is invalid".
  Result<std::uint32_t> get_u32(std::uint16_t type) const;
  Result<std::uint64_t> get_u64(std::uint16_t type) const;
  Result<Address> get_xor_address(std::uint16_t type) const;
  // Plain MAPPED-ADDRESS encoding.
  Result<Address> get_address(std::uint16_t type) const;
  Result<ErrorCodeValue> get_error_code() const;

  // Checks MESSAGE-INTEGRITY with the key: "attribute not found" when absent,
  // "integrity check failed" when it does not match.
  Status check_integrity(std::span<const std::uint8_t> key) const;
  // Checks FINGERPRINT: "attribute not found" or "fingerprint check failed".
  Status check_fingerprint() const;

  // "Allocate success response l=68 attrs=5 id=<key>"
  std::string to_string() const;

 private:
  void set_length(std::size_t body);

  MessageType type_{};
  TransactionId id_{};
  std::vector<RawAttribute> attrs_;
  std::vector<std::uint8_t> raw_;
};

// Long-term credential key (RFC 5389 section 15.4): MD5 of
// "username:realm:password". The password is used as given (no SASLprep).
std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password);
// Short-term credential key (ICE): the password's bytes.
std::vector<std::uint8_t> short_term_key(std::string_view password);

// ChannelData framing (RFC 5766 section 11.4).
struct ChannelData {
  std::uint16_t number = 0;
  std::vector<std::uint8_t> data;
};
// At least 4 bytes, channel number in 0x4000..0x7FFF and the length field not
// beyond the datagram.
bool looks_like_channel_data(std::span<const std::uint8_t> data);
// The frame: number, length, data, zero fill to a multiple of 4.
std::vector<std::uint8_t> encode_channel_data(std::uint16_t number, std::span<const std::uint8_t> data);

}  // namespace zorva::turn
