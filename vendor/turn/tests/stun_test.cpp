// STUN codec: the RFC 5769 test vectors, the TURN attribute encodings and the
// codec's error paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zorva/turn/stun.hpp>

using namespace zorva::turn;

namespace {

// Reads pairs of lowercase hex digits. Other characters are skipped, uppercase digits among them,
// so the vectors can be spaced freely. An unpaired digit at the end is dropped.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  // -1 means that no high digit is waiting for its partner.
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Takes the bytes as they are, without the UTF-8 check of get_text().
std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// RFC 5769 ("Test Vectors for Session Traversal Utilities for NAT (STUN)"),
// sections 2.1 to 2.4, copied byte for byte (padding bytes included: the RFC
// pads with spaces, which a decoder must ignore).
const char* kSampleRequest =
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf";
// The body is 0x3c = 60 bytes: SOFTWARE 16 with padding, the address 12, integrity 24 and
// fingerprint 8. The malformed-datagram test below edits this vector at fixed offsets.
const char* kSampleIpv4Response =
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96";
// Differs in the length of the address attribute, 24 bytes in total, which brings the body to 0x48
// = 72.
const char* kSampleIpv6Response =
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c";
// The body is 0x60 = 96 bytes: 24 for the username, 32 for the nonce, 16 for the realm and 24 for
// the integrity. It carries no fingerprint.
const char* kLongTermRequest =
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66";

// Key for the request and the two responses; the long-term vector derives its key from three
// strings.
const char* kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

}  // namespace

// Reads one attribute through each kind of getter, then verifies both sums against bytes this
// codec did not produce.
TEST(StunRfc5769, SampleRequestDecodesAndChecks) {
  auto m = Message::decode(hex(kSampleRequest));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->type().to_string(), "Binding request");
  EXPECT_EQ(text(*m->get(attr::Software)), "STUN test client");
  EXPECT_EQ(*m->get_u32(attr::Priority), 0x6e0001ffu);
  EXPECT_EQ(*m->get_u64(attr::IceControlled), 0x932ff9b151263b36ull);
  EXPECT_EQ(*m->get_text(attr::Username), "evtj:h6vY");
  EXPECT_TRUE(m->check_integrity(short_term_key(kShortTermPassword)));
  EXPECT_TRUE(m->check_fingerprint());
  // Same message, other key: the attribute is found and has the right size, so the failure comes
  // from the HMAC comparison itself.
  EXPECT_EQ(m->check_integrity(short_term_key("wrong")).error().text, "integrity check failed");
}

TEST(StunRfc5769, SampleRequestReencodesByteForByte) {
  // Rebuilding the request with our writers gives the vector's bytes except
  // for the padding, which the RFC fills with spaces and we fill with zeros;
  // integrity and fingerprint are computed over our own bytes.
  auto v = hex(kSampleRequest);
  TransactionId id;
  // The id occupies bytes 8 to 19 of the header.
  std::copy(v.begin() + 8, v.begin() + 20, id.begin());
  Message m(MessageType{method::Binding, StunClass::Request}, id);
  m.add_text(attr::Software, "STUN test client");
  m.add_u32(attr::Priority, 0x6e0001ff);
  m.add_u64(attr::IceControlled, 0x932ff9b151263b36ull);
  m.add_text(attr::Username, "evtj:h6vY");
  // From here the order matters: the HMAC covers the four attributes above, and the CRC covers the
  // HMAC too.
  m.add_message_integrity(short_term_key(kShortTermPassword));
  m.add_fingerprint();
  ASSERT_EQ(m.raw().size(), v.size());
  auto expected = v;
  // USERNAME starts at 20 + 20 + 8 + 12 = 60, its value at 64, and the 9 bytes end before 73. The
  // comparison below runs to byte 80, which takes in the 4-byte header of MESSAGE-INTEGRITY but
  // not its value.
  expected[73] = expected[74] = expected[75] = 0;  // USERNAME padding
  // Only the padding differs, so MESSAGE-INTEGRITY and FINGERPRINT differ too.
  EXPECT_TRUE(std::equal(m.raw().begin(), m.raw().begin() + 80, expected.begin()));
  // The sums cannot be compared with the vector, so they are verified by decoding the message
  // again.
  auto back = Message::decode(m.raw());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->check_integrity(short_term_key(kShortTermPassword)));
  EXPECT_TRUE(back->check_fingerprint());
}

// Checks the address in both directions: the decoded value must print as expected, and the printed
// form, parsed and encoded again, must give the original bytes.
TEST(StunRfc5769, ResponsesCarryTheMappedAddress) {
  struct Case {
    const char* bytes;
    const char* address;
  } cases[] = {
      {kSampleIpv4Response, "192.0.2.1:32853"},
      {kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(hex(c.bytes));
    ASSERT_TRUE(m) << c.address;
    EXPECT_EQ(m->type().to_string(), "Binding success response");
    EXPECT_EQ(text(*m->get(attr::Software)), "test vector");
    EXPECT_EQ(m->get_xor_address(attr::XorMappedAddress)->to_string(), c.address);
    EXPECT_TRUE(m->check_integrity(short_term_key(kShortTermPassword))) << c.address;
    EXPECT_TRUE(m->check_fingerprint()) << c.address;

    // Our writer produces the same attribute value.
    auto a = Address::parse(c.address);
    ASSERT_TRUE(a);
    // The id has to come from the vector, since it is part of the mask for the IPv6 address.
    Message w(m->type(), m->transaction_id());
    w.add_xor_address(attr::XorMappedAddress, *a);
    EXPECT_EQ(w.attributes()[0].value, m->find(attr::XorMappedAddress)->value) << c.address;
  }
}

// Covers the key derived from username, realm and password, with a username outside ASCII.
TEST(StunRfc5769, LongTermCredentialRequest) {
  auto m = Message::decode(hex(kLongTermRequest));
  ASSERT_TRUE(m);
  // Six characters of three UTF-8 bytes each, 18 in total, so the attribute carries two bytes of
  // padding.
  std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(*m->get_text(attr::Username), user);
  EXPECT_EQ(*m->get_text(attr::Nonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(*m->get_text(attr::Realm), "example.org");
  // The RFC's password "The<U+00AD>M<U+00AA>tr<U+2168>" after SASLprep.
  EXPECT_TRUE(m->check_integrity(long_term_key(user, "example.org", "TheMatrIX")));
  // The last two letters differ in case alone, which must be enough to change the key.
  EXPECT_FALSE(m->check_integrity(long_term_key(user, "example.org", "TheMatrix")));
  // A missing fingerprint is reported as missing, not as a mismatch.
  EXPECT_EQ(m->check_fingerprint().error().text, "attribute not found");
}

// Writes and reads back a check as ICE sends it, request and response, without fixed vectors.
TEST(StunCodec, IceCheckRoundTrip) {
  // The remaining nine bytes of the id are zero.
  TransactionId id{1, 2, 3};
  Message req(MessageType{method::Binding, StunClass::Request}, id);
  req.add_text(attr::Username, "remote:local");
  req.add_u32(attr::Priority, 0x6e0001ff);
  req.add_u64(attr::IceControlling, 0x0102030405060708ull);
  // An attribute without a value: its presence is the information. It still takes a 4-byte header,
  // and add() must cope with the empty span.
  req.add(attr::UseCandidate, {});
  req.add_message_integrity(short_term_key("pwd"));
  req.add_fingerprint();
  auto d = Message::decode(req.raw());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->has(attr::UseCandidate));
  EXPECT_TRUE(d->get(attr::UseCandidate)->empty());
  EXPECT_EQ(*d->get_u64(attr::IceControlling), 0x0102030405060708ull);
  // The two ICE roles are separate attribute types; writing one must not make the other appear.
  EXPECT_FALSE(d->has(attr::IceControlled));
  EXPECT_TRUE(d->check_integrity(short_term_key("pwd")));
  EXPECT_TRUE(d->check_fingerprint());

  // This message ends with the integrity, so it also shows that decode() does not require a
  // fingerprint.
  Message resp(MessageType{method::Binding, StunClass::SuccessResponse}, id);
  resp.add_xor_address(attr::XorMappedAddress, *Address::parse("[2001:db8::1]:40000"));
  resp.add_message_integrity(short_term_key("pwd"));
  auto r = Message::decode(resp.raw());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_xor_address(attr::XorMappedAddress)->to_string(), "[2001:db8::1]:40000");
}

// Each row is checked as number, as type and as text, so that value() and from_value() cannot
// share a mistake unnoticed.
TEST(StunCodec, MessageTypesRoundTrip) {
  struct Case {
    std::uint16_t method;
    StunClass cls;
    std::uint16_t value;
    const char* text;
  } cases[] = {
      {method::Binding, StunClass::Request, 0x0001, "Binding request"},
      {method::Binding, StunClass::SuccessResponse, 0x0101, "Binding success response"},
      {method::Allocate, StunClass::ErrorResponse, 0x0113, "Allocate error response"},
      {method::Refresh, StunClass::Request, 0x0004, "Refresh request"},
      {method::Send, StunClass::Indication, 0x0016, "Send indication"},
      {method::Data, StunClass::Indication, 0x0017, "Data indication"},
      {method::CreatePermission, StunClass::SuccessResponse, 0x0108, "CreatePermission success response"},
      {method::ChannelBind, StunClass::ErrorResponse, 0x0119, "ChannelBind error response"},
      {0x0abc, StunClass::Request, 0x2a6c, "0xabc request"},
  };
  for (const auto& c : cases) {
    MessageType t{c.method, c.cls};
    EXPECT_EQ(t.value(), c.value) << c.text;
    EXPECT_EQ(MessageType::from_value(c.value), t) << c.text;
    EXPECT_EQ(t.to_string(), c.text);
  }
}

// Compares the complete message with handwritten bytes, so the header and each attribute's type,
// length and value are pinned down.
TEST(StunCodec, TurnAttributeEncodings) {
  TransactionId id{};
  Message m(MessageType{method::Refresh, StunClass::Request}, id);
  m.add_u32(attr::Lifetime, 600);                  // 600.5 s is written as whole seconds
  std::uint8_t ch[4] = {0x40, 0x01, 0x00, 0x00};   // CHANNEL-NUMBER 0x4001
  m.add(attr::ChannelNumber, ch);
  std::uint8_t rt[4] = {17, 0, 0, 0};
  m.add(attr::RequestedTransport, rt);
  // The body length 0x18 is three attributes of 8 bytes, and 600 appears as 0x258.
  auto want = hex(
      "00 04 00 18 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"
      "00 0d 00 04 00 00 02 58"
      "00 0c 00 04 40 01 00 00"
      "00 19 00 04 11 00 00 00");
  EXPECT_EQ(m.raw(), want);
}

// Covers the distinct errors of the getters. The messages are well formed as a whole; just the
// content of single attributes is wrong.
TEST(StunCodec, ReaderErrors) {
  TransactionId id{};
  Message m(MessageType{method::Allocate, StunClass::SuccessResponse}, id);
  std::uint8_t two[2] = {0, 1};
  std::uint8_t eight[8] = {0, 0, 0, 0, 0, 0, 2, 88};
  // Neither size fits a 32-bit value. The first attribute decides, and the getter does not go on
  // to look at the second.
  m.add(attr::Lifetime, two);
  m.add(attr::Lifetime, eight);
  auto d = Message::decode(m.raw());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_u32(attr::Lifetime).error().text, "attribute size is invalid");  // the first counts
  EXPECT_EQ(d->get_u32(attr::Nonce).error().text, "attribute not found");
  EXPECT_EQ(d->get_xor_address(attr::XorRelayedAddress).error().text, "attribute not found");

  Message n(MessageType{method::Allocate, StunClass::SuccessResponse}, id);
  // Eight bytes would fit an IPv4 address, so the size is not the problem; family 3 is what gets
  // refused.
  std::uint8_t badfam[8] = {0, 3, 0, 1, 1, 2, 3, 4};
  n.add(attr::XorRelayedAddress, badfam);
  // C3 announces one continuation byte, but 28 does not have the required top bits.
  std::uint8_t badutf[2] = {0xC3, 0x28};
  n.add(attr::Nonce, badutf);
  // Read straight from the written message: add() keeps attributes in parsed form, so no decode is
  // needed.
  EXPECT_EQ(n.get_xor_address(attr::XorRelayedAddress).error().text, "unknown address family");
  EXPECT_EQ(n.get_text(attr::Nonce).error().text, "attribute value is not UTF-8");

  // ERROR-CODE: class and number (0..99); reserved bits are ignored.
  struct Case {
    std::uint8_t cls, number;
    int code;  // 0: refused
  } cases[] = {{4, 38, 438}, {0xFC, 1, 401}, {3, 0, 300}, {4, 99, 499}, {3, 138, 0}, {4, 100, 0}, {4, 255, 0}};
  for (const auto& c : cases) {
    Message e(MessageType{method::Allocate, StunClass::ErrorResponse}, id);
    // Four bytes of code, then the two-letter reason that must survive unchanged.
    std::uint8_t v[6] = {0, 0, c.cls, c.number, 'n', 'o'};
    e.add(attr::ErrorCode, v);
    auto got = e.get_error_code();
    if (c.code == 0) {
      ASSERT_FALSE(got) << int(c.number);
      EXPECT_EQ(got.error().text, "error code number is not below 100");
    } else {
      ASSERT_TRUE(got) << int(c.number);
      EXPECT_EQ(got->code, c.code);
      EXPECT_EQ(got->reason, "no");
    }
  }
}

// Each case damages one property of a valid message and expects the error of the check that guards
// it. The checks run in a fixed order, so a case must pass those before its own.
TEST(StunCodec, DecodeRejectsMalformedDatagrams) {
  auto good = hex(kSampleIpv4Response);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  std::vector<Case> cases;
  // One byte less than the 20-byte header.
  cases.push_back({"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 19), "STUN message too short"});
  auto nocookie = good;
  // Byte 4 is the first byte of the cookie.
  nocookie[4] = 0;
  cases.push_back({"no cookie", nocookie, "not a STUN message"});
  auto truncated = good;
  // 79 bytes remain while the header still announces 20 + 60.
  truncated.pop_back();
  cases.push_back({"truncated", truncated, "STUN message length does not match the datagram"});
  auto overflow = good;
  // Byte 22 is the high byte of the length, which turns 0x000b into 0x010b = 267. The total length
  // stays right, so the error has to come from the attribute loop.
  overflow[22] = 0x01;  // SOFTWARE claims 256+ bytes
  cases.push_back({"attribute overflow", overflow, "attribute size overflow"});
  for (const auto& c : cases) {
    auto m = Message::decode(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text, c.error) << c.name;
  }
  auto flipped = good;
  // SOFTWARE's value covers bytes 24 to 34. The structure is untouched, so decode() succeeds and
  // the damage shows up in the two checks alone.
  flipped[30] ^= 1;  // inside SOFTWARE: integrity and fingerprint both break
  auto m = Message::decode(flipped);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->check_fingerprint().error().text, "fingerprint check failed");
  EXPECT_EQ(m->check_integrity(short_term_key(kShortTermPassword)).error().text, "integrity check failed");
}

// The order of the add calls is the point here: what is written after the integrity, and after the
// fingerprint, must not be visible to the getters.
TEST(StunCodec, AttributesAfterIntegrityAreIgnored) {
  // A genuine answer with attributes appended after its MESSAGE-INTEGRITY
  // (and a recomputed FINGERPRINT): only the protected ones count.
  TransactionId id{7};
  auto key = long_term_key("u", "r", "p");
  Message m(MessageType{method::Refresh, StunClass::SuccessResponse}, id);
  m.add_u32(attr::Lifetime, 600);
  m.add_message_integrity(key);
  // The protected value 600 comes first, so find() would return it in either case. The relayed
  // address below has no earlier copy and therefore proves that the attribute is dropped.
  m.add_u32(attr::Lifetime, 1);
  m.add_xor_address(attr::XorRelayedAddress, *Address::parse("192.0.2.9:9"));
  m.add_fingerprint();
  m.add_text(attr::Software, "after fingerprint");
  auto d = Message::decode(m.raw());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->get_u32(attr::Lifetime), 600u);
  EXPECT_FALSE(d->has(attr::XorRelayedAddress));
  EXPECT_FALSE(d->has(attr::Software));
  // Holds although the message grew afterwards, because the check rebuilds the length for the
  // position of the attribute.
  EXPECT_TRUE(d->check_integrity(key));
  EXPECT_TRUE(d->check_fingerprint());  // computed over everything before it
}

// Covers the split of an error code, its printed form and the text form of transaction ids.
TEST(StunCodec, ErrorCodeAndKeys) {
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Message m(MessageType{method::CreatePermission, StunClass::ErrorResponse}, id);
  m.add_error_code(403, "Forbidden IP");
  // The getter returns its result by value, so it may outlive the temporary decoded message.
  auto e = Message::decode(m.raw())->get_error_code();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 403);
  EXPECT_EQ(e->to_string(), "403: Forbidden IP");
  // Twelve different bytes, so a swapped or skipped byte would change the text.
  EXPECT_EQ(transaction_key(id), "AQIDBAUGBwgJCgsM");
  // The length follows from the size of the id, not from its content.
  EXPECT_EQ(transaction_key(TransactionId{}).size(), 16u);
}

// Encoding is compared byte for byte; the classifier is tried on both sides of its limits.
TEST(StunCodec, ChannelDataFraming) {
  std::vector<std::uint8_t> five = {1, 2, 3, 4, 5};
  // The length field says 5, and three zero bytes fill the frame up to a multiple of 4.
  EXPECT_EQ(encode_channel_data(0x4000, five), hex("40 00 00 05 01 02 03 04 05 00 00 00"));
  std::vector<std::uint8_t> four = {1, 2, 3, 4};
  // Data that is already aligned gets no padding: 4 bytes of header and 4 of data.
  EXPECT_EQ(encode_channel_data(0x4000, four).size(), 8u);
  struct Case {
    const char* bytes;
    bool channel_data;
  } cases[] = {
      {"40 01 00 00", true},
      {"40 01 00 01", false},       // length beyond the datagram
      {"7f ff 00 01 aa", true},
      {"80 00 00 00", false},       // channel number 0x8000
      {"3f ff 00 00", false},       // channel number 0x3FFF
      {"40 01 00", false},          // shorter than the header
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_channel_data(hex(c.bytes)), c.channel_data) << c.bytes;
}
