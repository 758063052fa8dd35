/*
 * Encodes and decodes STUN messages and frames TURN ChannelData. A Message keeps the wire bytes in
 * raw_ next to the parsed attributes in attrs_; the add functions extend both, while decode()
 * fills them from a datagram and leaves out attributes that follow the integrity or fingerprint.
 * Getters search attrs_, and the two check functions recompute their value over raw_ up to the
 * recorded offset of the attribute. When writing, add the protected attributes first, then the
 * integrity, then the fingerprint, since both sums cover the bytes written before them.
 */
#include <zorva/turn/stun.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include <zorva/turn/texts.hpp>

namespace zorva::turn {
namespace {

// Applied by both add_fingerprint() and check_fingerprint(); the two must use the same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// Writes the high byte first, as network order demands: 0x0113 becomes 01 13. Working by bytes
// also avoids alignment demands on p.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// Standard reflected CRC-32, one table lookup per byte. The table is built on the first call and
// kept; initialization of a local static is thread-safe.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Eight shifts, one for each bit of the index byte; the polynomial is mixed in when the bit
      // shifted out is 1.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// SHA-1 yields 20 bytes, exactly the size of the result array and of the MESSAGE-INTEGRITY value.
std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Decodes each sequence to its code point and checks that too, since well-formed bits are not
// enough. C3 28 fails because 28 is no continuation byte. Empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Smallest code point for n continuation bytes. It rejects overlong forms: C0 80 decodes to 0,
    // below 0x80. Surrogates and values beyond 0x10FFFF are refused as well.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Returns null for an unknown method, which MessageType::to_string() replaces with the number in
// hex.
const char* method_name(std::uint16_t m) {
  switch (m) {
    case method::Binding: return "Binding";
    case method::Allocate: return "Allocate";
    case method::Refresh: return "Refresh";
    case method::Send: return "Send";
    case method::Data: return "Data";
    case method::CreatePermission: return "CreatePermission";
    case method::ChannelBind: return "ChannelBind";
    default: return nullptr;
  }
}

const char* class_name(StunClass c) {
  switch (c) {
    case StunClass::Request: return "request";
    case StunClass::Indication: return "indication";
    case StunClass::SuccessResponse: return "success response";
    case StunClass::ErrorResponse: return "error response";
  }
  return "?";
}

// Reads a byte that is ignored, the family, the port and then the address. The size must match the
// family exactly, 8 or 20 bytes. With xored set, port bytes a1 47 become 80 55, which is 32853,
// and e1 12 a6 43 becomes 192.0.2.1.
Result<Address> decode_address(std::span<const std::uint8_t> v, bool xored, const TransactionId& id) {
  if (v.size() < 4) return fail(std::string(texts::kAttributeSizeInvalid));
  std::uint8_t family = v[1];
  std::uint16_t port = get16(&v[2]);
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  // The mask is the cookie followed by the transaction id, 16 bytes in total. IPv4 uses the cookie
  // part alone, so the id matters for IPv6 only.
  std::uint8_t mask[16];
  put32(mask, kMagicCookie);
  std::memcpy(mask + 4, id.data(), 12);
  if (family == 0x01) {
    if (v.size() != 8) return fail(std::string(texts::kAttributeSizeInvalid));
    std::array<std::uint8_t, 4> ip{};
    for (int i = 0; i < 4; ++i) ip[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return Address::v4(ip, port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return fail(std::string(texts::kAttributeSizeInvalid));
    std::array<std::uint8_t, 16> ip{};
    for (int i = 0; i < 16; ++i) ip[i] = static_cast<std::uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return Address::v6(ip, port);
  }
  return fail(std::string(texts::kBadAddressFamily));
}

}  // namespace

// The 12 method bits are spread around the two class bits, which sit at bits 4 and 8. An Allocate
// error response has method 3 and class 3: the class gives 0x10 and 0x100, the result is 0x0113.
std::uint16_t MessageType::value() const {
  auto m = method;
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// Exact inverse of value() for 14-bit types. The top two bits are dropped, which is why decode()
// tests them separately.
MessageType MessageType::from_value(std::uint16_t v) {
  MessageType t;
  t.method = static_cast<std::uint16_t>((v & 0x000F) | ((v & 0x00E0) >> 1) | ((v & 0x3E00) >> 2));
  t.cls = static_cast<StunClass>(((v >> 4) & 1) | ((v >> 7) & 2));
  return t;
}

std::string MessageType::to_string() const {
  const char* m = method_name(method);
  // Declared outside the if because m may point into it until the return.
  char buf[16];
  if (!m) {
    std::snprintf(buf, sizeof buf, "0x%x", method);
    m = buf;
  }
  return std::string(m) + " " + class_name(cls);
}

// The id is as unpredictable as the supplied source; nothing here checks for a repeated id.
TransactionId new_transaction_id(const RandomFill& random) {
  TransactionId id{};
  random(id);
  return id;
}

// Base64 text of the id. Twelve bytes divide evenly into groups of three, so the result has 16
// characters and needs no padding. Bytes 01 02 03 split into the indexes 0, 16, 8, 3 and give
// AQID.
std::string transaction_key(const TransactionId& id) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < id.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(id[i]) << 16 | id[i + 1] << 8 | id[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  return out;
}

std::string ErrorCodeValue::to_string() const { return std::to_string(code) + ": " + reason; }

// Header layout: type at 0, body length at 2, cookie at 4, id at 8. The length bytes stay zero
// until an attribute is added.
Message::Message(MessageType type, const TransactionId& id) : type_(type), id_(id), raw_(kHeaderSize) {
  put16(&raw_[0], type.value());
  put32(&raw_[4], kMagicCookie);
  std::memcpy(&raw_[8], id.data(), 12);
}

// Takes the size without the 20-byte header.
void Message::set_length(std::size_t body) { put16(&raw_[2], static_cast<std::uint16_t>(body)); }

// Quick test for sorting datagrams. It leaves the top bits, the length and the attributes to
// decode().
bool Message::looks_like_stun(std::span<const std::uint8_t> data) {
  return data.size() >= kHeaderSize && get32(&data[4]) == kMagicCookie;
}

// Accepts a datagram that holds exactly one message. Integrity and fingerprint are not verified
// here; callers ask for that through the check functions.
Result<Message> Message::decode(std::span<const std::uint8_t> data) {
  if (data.size() < kHeaderSize) return fail(std::string(texts::kStunTooShort));
  if ((data[0] & 0xC0) != 0 || get32(&data[4]) != kMagicCookie) return fail(std::string(texts::kNotStunMessage));
  std::size_t len = get16(&data[2]);
  // Attributes are padded to 4 bytes, so a body length that is no multiple of 4 is malformed.
  // Bytes missing or left over at the end fail as well.
  if (len % 4 != 0 || kHeaderSize + len != data.size()) return fail(std::string(texts::kStunBadLength));
  Message m;
  m.type_ = MessageType::from_value(get16(&data[0]));
  std::memcpy(m.id_.data(), &data[8], 12);
  m.raw_.assign(data.begin(), data.end());
  std::size_t off = kHeaderSize;
  // RFC 5389 section 15.4: what follows MESSAGE-INTEGRITY is ignored, except
  // FINGERPRINT; nothing counts after FINGERPRINT (section 15.5).
  bool after_integrity = false, after_fingerprint = false;
  while (off < data.size()) {
    if (data.size() - off < 4) return fail(std::string(texts::kAttributeSizeOverflow));
    RawAttribute a;
    a.type = get16(&data[off]);
    std::size_t vlen = get16(&data[off + 2]);
    // Rounds up to a multiple of 4: a 9-byte value occupies 12 bytes. The stored value excludes
    // the padding, whatever its content.
    std::size_t padded = (vlen + 3) & ~std::size_t{3};
    // Comparing with the bytes that remain keeps the copy below inside the datagram.
    if (data.size() - off - 4 < padded) return fail(std::string(texts::kAttributeSizeOverflow));
    a.value.assign(data.begin() + static_cast<std::ptrdiff_t>(off + 4),
                   data.begin() + static_cast<std::ptrdiff_t>(off + 4 + vlen));
    a.offset = off;
    // Must advance before the skip below, otherwise an ignored attribute would be read again
    // without end. Ignored attributes still pass the size checks above.
    off += 4 + padded;
    if (after_fingerprint || (after_integrity && a.type != attr::Fingerprint)) continue;
    if (a.type == attr::MessageIntegrity) after_integrity = true;
    if (a.type == attr::Fingerprint) after_fingerprint = true;
    m.attrs_.push_back(std::move(a));
  }
  return m;
}

// Appends to raw_ and attrs_ together and then updates the header length, so the message is
// complete after each call. The attribute's own length field holds the size without padding: 5
// bytes are announced as 5 and occupy 8.
void Message::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  // A default-constructed message may have no bytes yet; this gives it a header before an offset
  // is taken.
  if (raw_.empty()) *this = Message(type_, id_);
  RawAttribute a;
  a.type = type;
  a.value.assign(value.begin(), value.end());
  a.offset = raw_.size();
  std::size_t padded = (value.size() + 3) & ~std::size_t{3};
  raw_.resize(raw_.size() + 4 + padded, 0);
  put16(&raw_[a.offset], type);
  put16(&raw_[a.offset + 2], static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(&raw_[a.offset + 4], value.data(), value.size());
  attrs_.push_back(std::move(a));
  set_length(raw_.size() - kHeaderSize);
}

void Message::add_text(std::uint16_t type, std::string_view text) {
  add(type, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Message::add_u32(std::uint16_t type, std::uint32_t v) {
  std::uint8_t b[4];
  put32(b, v);
  add(type, b);
}

// High half first, to keep the eight bytes in network order.
void Message::add_u64(std::uint16_t type, std::uint64_t v) {
  std::uint8_t b[8];
  put32(b, static_cast<std::uint32_t>(v >> 32));
  put32(b + 4, static_cast<std::uint32_t>(v));
  add(type, b);
}

// Inverse of the xored branch in decode_address(). The mask contains id_, so an IPv6 value is
// readable only with the same transaction id.
void Message::add_xor_address(std::uint16_t type, const Address& a) {
  std::uint8_t mask[16];
  put32(mask, kMagicCookie);
  std::memcpy(mask + 4, id_.data(), 12);
  std::vector<std::uint8_t> v(a.is_v4() ? 8 : 20, 0);
  v[1] = a.is_v4() ? 0x01 : 0x02;
  put16(&v[2], static_cast<std::uint16_t>(a.port ^ (kMagicCookie >> 16)));
  std::size_t n = a.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) v[4 + i] = static_cast<std::uint8_t>(a.ip[i] ^ mask[i]);
  add(type, v);
}

// Splits the code into hundreds and remainder: 438 is stored as 4 and 38, followed by the reason.
void Message::add_error_code(int code, std::string_view reason) {
  std::vector<std::uint8_t> v(4, 0);
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  v.insert(v.end(), reason.begin(), reason.end());
  add(attr::ErrorCode, v);
}

void Message::add_message_integrity(std::span<const std::uint8_t> key) {
  if (raw_.empty()) *this = Message(type_, id_);
  // The length field covers the MESSAGE-INTEGRITY attribute itself (24 bytes)
  // while the HMAC is computed over everything before it.
  set_length(raw_.size() - kHeaderSize + 24);
  auto mac = hmac_sha1(key, raw_);
  add(attr::MessageIntegrity, mac);
}

// Same scheme as the integrity: the length already counts the 8 bytes of this attribute when the
// CRC is taken. Call it last, since decode() ignores what follows.
void Message::add_fingerprint() {
  if (raw_.empty()) *this = Message(type_, id_);
  set_length(raw_.size() - kHeaderSize + 8);
  std::uint8_t b[4];
  put32(b, crc32(raw_) ^ kFingerprintXor);
  add(attr::Fingerprint, b);
}

// With duplicates the first one wins. The pointer refers into attrs_, so a later add can
// invalidate it.
const RawAttribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.type == type) return &a;
  return nullptr;
}

Result<std::vector<std::uint8_t>> Message::get(std::uint16_t type) const {
  const auto* a = find(type);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  return a->value;
}

// Unlike get(), this refuses bytes that are not UTF-8.
Result<std::string> Message::get_text(std::uint16_t type) const {
  const auto* a = find(type);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  if (!valid_utf8(a->value)) return fail(std::string(texts::kNotUtf8));
  return std::string(a->value.begin(), a->value.end());
}

Result<std::uint32_t> Message::get_u32(std::uint16_t type) const {
  const auto* a = find(type);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  if (a->value.size() != 4) return fail(std::string(texts::kAttributeSizeInvalid));
  return get32(a->value.data());
}

Result<std::uint64_t> Message::get_u64(std::uint16_t type) const {
  const auto* a = find(type);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  if (a->value.size() != 8) return fail(std::string(texts::kAttributeSizeInvalid));
  return static_cast<std::uint64_t>(get32(a->value.data())) << 32 | get32(a->value.data() + 4);
}

Result<Address> Message::get_xor_address(std::uint16_t type) const {
  const auto* a = find(type);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  return decode_address(a->value, true, id_);
}

Result<Address> Message::get_address(std::uint16_t type) const {
  const auto* a = find(type);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  return decode_address(a->value, false, id_);
}

Result<ErrorCodeValue> Message::get_error_code() const {
  const auto* a = find(attr::ErrorCode);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  if (a->value.size() < 4) return fail(std::string(texts::kAttributeSizeInvalid));
  // RFC 5389 section 15.6: the number is the code modulo 100. A larger one
  // would read as a code of another class (3, 138 as 438).
  if (a->value[3] > 99) return fail(std::string(texts::kErrorNumberInvalid));
  ErrorCodeValue e;
  // The mask drops the reserved bits: 0xFC with number 1 gives 4 * 100 + 1 = 401. A value of
  // exactly four bytes leaves the reason empty.
  e.code = (a->value[2] & 0x07) * 100 + a->value[3];
  e.reason.assign(a->value.begin() + 4, a->value.end());
  return e;
}

// Recomputes the HMAC over a copy that ends where the attribute starts, so bytes after it have no
// influence on the result.
Status Message::check_integrity(std::span<const std::uint8_t> key) const {
  const auto* a = find(attr::MessageIntegrity);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  if (a->value.size() != 20) return fail(std::string(texts::kAttributeSizeInvalid));
  std::vector<std::uint8_t> covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(a->offset));
  // Restores the length the sender hashed. With the attribute at offset 48 that is 48 - 20 + 24 =
  // 52, even if a fingerprint later raised the header's length to 60.
  put16(&covered[2], static_cast<std::uint16_t>(a->offset - kHeaderSize + 24));
  auto mac = hmac_sha1(key, covered);
  // Takes the same time wherever the first difference lies, so timing does not tell how many bytes
  // matched.
  if (CRYPTO_memcmp(mac.data(), a->value.data(), 20) != 0) return fail(std::string(texts::kIntegrityMismatch));
  return {};
}

Status Message::check_fingerprint() const {
  const auto* a = find(attr::Fingerprint);
  if (!a) return fail(std::string(texts::kAttributeNotFound));
  if (a->value.size() != 4) return fail(std::string(texts::kAttributeSizeInvalid));
  std::vector<std::uint8_t> covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(a->offset));
  // The 8 is the size of the whole FINGERPRINT attribute. As with the integrity, the length is
  // rebuilt as it stood when the sum was taken.
  put16(&covered[2], static_cast<std::uint16_t>(a->offset - kHeaderSize + 8));
  if ((crc32(covered) ^ kFingerprintXor) != get32(a->value.data()))
    return fail(std::string(texts::kFingerprintMismatch));
  return {};
}

std::string Message::to_string() const {
  // Avoids unsigned wraparound for a message without bytes.
  std::size_t len = raw_.size() >= kHeaderSize ? raw_.size() - kHeaderSize : 0;
  return type_.to_string() + " l=" + std::to_string(len) + " attrs=" + std::to_string(attrs_.size()) +
         " id=" + transaction_key(id_);
}

// MD5 over username:realm:password, 16 bytes long. The strings are used byte for byte, so any
// normalization has to happen before the call.
std::vector<std::uint8_t> long_term_key(std::string_view username, std::string_view realm,
                                        std::string_view password) {
  std::string s = std::string(username) + ":" + std::string(realm) + ":" + std::string(password);
  std::vector<std::uint8_t> out(16);
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The password bytes serve as the HMAC key directly, without hashing.
std::vector<std::uint8_t> short_term_key(std::string_view password) {
  return std::vector<std::uint8_t>(password.begin(), password.end());
}

// Valid channel numbers start with the bits 01, STUN messages with 00, so the two cannot be
// confused. Bytes beyond the announced length are allowed, which lets padding through.
bool looks_like_channel_data(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return false;
  std::uint16_t number = get16(&data[0]);
  std::uint16_t len = get16(&data[2]);
  return number >= 0x4000 && number <= 0x7FFF && len <= data.size() - 4;
}

// The length field holds the unpadded size: 5 bytes of data give a 12-byte frame that announces 5.
std::vector<std::uint8_t> encode_channel_data(std::uint16_t number, std::span<const std::uint8_t> data) {
  std::size_t padded = (data.size() + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> out(4 + padded, 0);
  put16(&out[0], number);
  put16(&out[2], static_cast<std::uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(&out[4], data.data(), data.size());
  return out;
}

}  // namespace zorva::turn
