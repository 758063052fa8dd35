/*
 * Pins down the LAN beacon from bytes to decision: the key derived from the code, the tagged
 * layout, the time window, and the verdicts on a decoded beacon. A beacon is encoded and tagged
 * with a key, and decoding needs the same key and a nearby window before the judge functions weigh
 * role, versions, fingerprint and addresses. Further tests cover what surrounds that exchange:
 * code strength, the interface and address list to announce, and the digits both sides compare.
 */
#include <zorva/agent/lan_beacon.hpp>
#include <zorva/agent/lan_connect.hpp>
#include <zorva/agent/lan_texts.hpp>
#include <zorva/transport/sas.hpp>

#include <gtest/gtest.h>

#include <cstdio>

namespace zorva::agent {
namespace {

// The buffer holds two digits and the terminating zero that snprintf writes.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Consecutive bytes from the seed, so keys of two different seeds differ in every position.
BeaconKey test_key(std::uint8_t seed) {
  BeaconKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Re-signs a beacon after a test changed its bytes.
void retag(const BeaconKey& key, std::vector<std::uint8_t>& d) {
  // The tag is the last 32 bytes and covers everything before them, so d must be at least that
  // long or the subtraction wraps. With a fresh tag, a changed beacon can be refused only for its
  // content.
  const std::size_t signed_len = d.size() - 32;
  auto tag = hmac_sha256(key, std::span<const std::uint8_t>(d).first(signed_len));
  std::copy(tag.begin(), tag.end(), d.begin() + static_cast<std::ptrdiff_t>(signed_len));
}

// 64 characters long, which the layout test relies on for the length byte and the offsets after
// it.
const std::string kFp(64, 'c');

TEST(LanBeacon, KeyAndTagAgainstIndependentValues) {
  // Values computed with Python's hashlib and hmac modules.
  EXPECT_EQ(hex(derive_beacon_key("correct horse battery staple zorva")),
            "123f1995dcc77d0ea1c8d5dee0e20be7eaa465dc07667356cf73d1af74ee9bd9");
  EXPECT_EQ(hex(hmac_sha256(test_key(0), transport::as_bytes("beacon bytes"))),
            "f8a155562ea647a8aabb6b5462affd8a13bc5c3018c16bb9941f46f3c1013938");
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(lan_sas_digits("code-abc", std::string(64, 'b'), std::string(64, 'a'), zero), "30967126");
  // Swapping the two fingerprints gives the same digits, so the two sides need not agree on whose
  // comes first.
  EXPECT_EQ(lan_sas_digits("code-abc", std::string(64, 'a'), std::string(64, 'b'), zero), "30967126");
  auto a = test_key(1), b = test_key(1);
  EXPECT_TRUE(ct_eq_32(a.data(), b.data()));
  // The difference is in the last byte, so a comparison that stops early would miss it.
  b[31] ^= 1;
  EXPECT_FALSE(ct_eq_32(a.data(), b.data()));
}

TEST(LanBeacon, LayoutAndRoundTrip) {
  const auto key = test_key(7);
  const LanBeacon b{kRoleReceiver, 58000000, 1, 1, kFp, "10.0.0.5:4000,192.168.1.20:4000"};
  auto d = encode_beacon(key, b);
  // The fixed 50 bytes are 18 of header and lengths plus the 32-byte tag. With a 64-byte
  // fingerprint and 31 bytes of addresses the beacon is 145 bytes long.
  ASSERT_EQ(d.size(), 50 + kFp.size() + b.addresses.size());
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "ZRVL");
  EXPECT_EQ(d[4], 3);
  EXPECT_EQ(d[5], 1);
  // The window is eight bytes, highest first: 58000000 is 0x03750280.
  EXPECT_EQ(hex(std::span<const std::uint8_t>(d).subspan(6, 8)), "0000000003750280");
  EXPECT_EQ(d[16], 64);
  EXPECT_EQ(decode_beacon(key, d, b.window), b);
  // Bytes after the tag are ignored; one byte short is dropped.
  auto longer = d;
  longer.push_back(0xAA);
  EXPECT_EQ(decode_beacon(key, longer, b.window), b);
  auto shorter = d;
  shorter.pop_back();
  EXPECT_EQ(decode_beacon(key, shorter, b.window), std::nullopt);
  // Another code, a changed byte, another version: silence.
  EXPECT_EQ(decode_beacon(test_key(8), d, b.window), std::nullopt);
  auto flipped = d;
  // Byte 20 lies in the fingerprint; the tag is left as it was and no longer matches.
  flipped[20] ^= 1;
  EXPECT_EQ(decode_beacon(key, flipped, b.window), std::nullopt);
  auto v2 = d;
  v2[4] = 2;
  retag(key, v2);
  EXPECT_EQ(decode_beacon(key, v2, b.window), std::nullopt);
  auto not_utf8 = d;
  // Byte 17 is the first of the fingerprint, and 0xFF never occurs in UTF-8. The new tag is valid,
  // so the text check itself has to refuse the beacon.
  not_utf8[17] = 0xFF;
  retag(key, not_utf8);
  EXPECT_EQ(decode_beacon(key, not_utf8, b.window), std::nullopt);
  // Too short to hold even the fixed part; a fingerprint length past the end.
  EXPECT_EQ(decode_beacon(key, std::span<const std::uint8_t>(d).first(49), b.window), std::nullopt);
  auto bad_len = d;
  // The fingerprint would end at 17 + 255 = 272, far past the 145 bytes present, so the length
  // must be checked before it is used.
  bad_len[16] = 255;
  EXPECT_EQ(decode_beacon(key, bad_len, b.window), std::nullopt);
}

TEST(LanBeacon, WindowDistance) {
  const auto key = test_key(3);
  // Two windows either way are accepted, three are not, so the clocks of the two sides may differ
  // a little in both directions.
  for (auto [offset, ok] : {std::pair{0, true}, {2, true}, {-2, true}, {3, false}, {-3, false}}) {
    LanBeacon b{kRoleSender, static_cast<std::uint64_t>(1000 + offset), 1, 1, kFp, ""};
    EXPECT_EQ(decode_beacon(key, encode_beacon(key, b), 1000).has_value(), ok) << offset;
  }
  using namespace std::chrono;
  // Windows last 30 seconds: 89 / 30 gives 2 and 90 / 30 gives 3. A time before the epoch counts
  // as window 0 instead of wrapping to a huge number.
  EXPECT_EQ(beacon_window(system_clock::time_point(seconds(89))), 2u);
  EXPECT_EQ(beacon_window(system_clock::time_point(seconds(90))), 3u);
  EXPECT_EQ(beacon_window(system_clock::time_point(seconds(-5))), 0u);
}

// The third and fourth values bound a version range that must contain 1: 0 to 9 passes, while a
// low end of 2 or a high end of 0 is OtherVersion. The role is weighed first, so a beacon of the
// wrong role is ignored whatever its versions. An advert needs at least one address that parses; a
// bad entry beside it does no harm.
TEST(LanBeacon, Verdicts) {
  std::vector<transport::SocketAddress> addrs;
  struct Case {
    LanBeacon b;
    BeaconVerdict answer, advert;
    std::size_t addrs;
  } cases[] = {
      {{kRoleSender, 0, 1, 1, kFp, ""}, BeaconVerdict::Take, BeaconVerdict::Ignore, 0},
      {{kRoleSender, 0, 0, 9, kFp, ""}, BeaconVerdict::Take, BeaconVerdict::Ignore, 0},
      {{kRoleSender, 0, 2, 1, kFp, ""}, BeaconVerdict::OtherVersion, BeaconVerdict::Ignore, 0},
      {{kRoleSender, 0, 1, 0, kFp, ""}, BeaconVerdict::OtherVersion, BeaconVerdict::Ignore, 0},
      {{kRoleSender, 0, 1, 1, "", ""}, BeaconVerdict::Ignore, BeaconVerdict::Ignore, 0},
      {{kRoleReceiver, 0, 1, 1, kFp, "10.0.0.5:4000, nonsense"}, BeaconVerdict::Ignore, BeaconVerdict::Take, 1},
      {{kRoleReceiver, 0, 1, 1, kFp, "nonsense,also:bad"}, BeaconVerdict::Ignore, BeaconVerdict::Ignore, 0},
      {{kRoleReceiver, 0, 2, 1, kFp, "10.0.0.5:4000"}, BeaconVerdict::Ignore, BeaconVerdict::OtherVersion, 0},
      {{kRoleReceiver, 0, 1, 0, kFp, "10.0.0.5:4000"}, BeaconVerdict::Ignore, BeaconVerdict::OtherVersion, 0},
      {{kRoleReceiver, 0, 1, 1, kFp, ""}, BeaconVerdict::Ignore, BeaconVerdict::Ignore, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(judge_answer(c.b), c.answer) << i;
    // The vector is shared by the cases, so it is emptied to keep the count below to this case's
    // addresses.
    addrs.clear();
    EXPECT_EQ(judge_advert(c.b, addrs), c.advert) << i;
    if (c.advert == BeaconVerdict::Take) EXPECT_EQ(addrs.size(), c.addrs) << i;
  }
  // Spaces around an entry are trimmed and bad entries skipped without losing the later ones: port
  // 99999 is over 65535, 1.2.3 has three parts, and x is no port.
  auto parsed = parse_advertised(" 10.0.0.5:4000 ,[2001:db8::1]:5000,bogus,1.2.3.4:99999,1.2.3:80,[::1]:x,9.9.9.9:1");
  std::vector<std::string> texts;
  for (const auto& a : parsed) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5:4000", "[2001:db8::1]:5000", "9.9.9.9:1"}));
}

// A code needs at least 26 characters and enough entropy, counted as length times the bits per
// character of its own letter frequencies. 26 different letters give 26 x log2(26), about 122.2;
// two letters used equally give 26 x 1 = 26, which is too few.
TEST(LanBeacon, CodeStrength) {
  EXPECT_FALSE(lan_code_strong("abcdefghijklmnopqrstuvwxy"));  // 25 characters
  EXPECT_FALSE(lan_code_strong(std::string(26, 'a')));         // 0 bits
  EXPECT_TRUE(lan_code_strong("abcdefghijklmnopqrstuvwxyz"));  // about 122 bits
  EXPECT_NEAR(code_entropy_bits("abcdefghijklmnopqrstuvwxyz"), 122.2, 0.1);
  EXPECT_FALSE(lan_code_strong(std::string(13, 'a') + std::string(13, 'b')));  // 26 bits
  EXPECT_DOUBLE_EQ(code_entropy_bits(std::string(13, 'a') + std::string(13, 'b')), 26.0);
  // Characters, not bytes: 13 two-byte letters are 13 characters.
  const std::string greek13 =
      "\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8\xCE\xB9\xCE\xBA\xCE\xBB\xCE\xBC\xCE\xBD";
  // Confirms that a count of bytes would reach the minimum length of 26, so the refusal below
  // shows that characters are counted.
  ASSERT_EQ(greek13.size(), 26u);
  EXPECT_FALSE(lan_code_strong(greek13));
  EXPECT_TRUE(lan_code_strong(greek13 + "abcdefghijklm"));
  EXPECT_TRUE(lan_code_strong("7-olive-harbor-quantum-violet-sunrise"));
}

// The code has 12 characters, under the minimum of 26. Comparing the whole message keeps an error
// from a later step from passing as this one.
TEST(LanBeacon, WeakCodeFailsBeforeAnySocket) {
  rt::Runtime rt(1);
  auto r = rt.block_on(lan_connect(std::chrono::seconds(1), "1-short-code", nullptr, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "LAN code is too weak \xE2\x80\x94 use a generated code or a 12-word phrase (it is the only secret "
            "protecting a LAN transfer)");
}

IpAddress ip(const char* t) { return IpAddress::parse(t).value(); }

TEST(LanBeacon, InterfaceChoiceAndAdvertisedList) {
  // IPv4 wins even when an IPv6 address stands first.
  EXPECT_EQ(choose_lan_interface({ip("2001:db8::1"), ip("192.168.1.20")}, {}), ip("192.168.1.20"));
  const std::vector<InterfaceAddr> only_virtual_v4{{"eth0", ip("2001:db8::1"), true, false},
                                                   {"docker0", ip("172.17.0.1"), true, true},
                                                   {"lo", ip("127.0.0.1"), false, false}};
  // With no IPv4 address in the first list the interface list is searched, but neither a virtual
  // adapter nor loopback will do.
  EXPECT_EQ(choose_lan_interface({ip("2001:db8::1")}, only_virtual_v4), std::nullopt);
  const std::vector<InterfaceAddr> physical{{"eth0", ip("2001:db8::1"), true, false},
                                            {"eth1", ip("10.1.1.1"), true, false}};
  EXPECT_EQ(choose_lan_interface({ip("2001:db8::1")}, physical), ip("10.1.1.1"));

  const IpAddress chosen = ip("10.9.9.9");
  const std::vector<IpAddress> adv{ip("192.168.1.20"), ip("2001:db8::1"), ip("10.0.0.5")};
  EXPECT_EQ(lan_advertised_list(std::nullopt, adv, chosen, 4000), "192.168.1.20:4000,10.0.0.5:4000");
  // A given list replaces the machine's own and keeps its order, with spaces trimmed and
  // unreadable entries skipped.
  EXPECT_EQ(lan_advertised_list("10.0.0.5 ,  bogus , 192.168.1.20", adv, chosen, 4000),
            "10.0.0.5:4000,192.168.1.20:4000");
  // Nothing usable remains, as IPv6 and octets with leading zeros are refused too, so the chosen
  // address is announced and not the machine's list.
  EXPECT_EQ(lan_advertised_list("bogus,2001:db8::1,0010.000.000.0005", adv, chosen, 4000), "10.9.9.9:4000");
  EXPECT_EQ(lan_advertised_list(std::nullopt, {ip("2001:db8::1")}, chosen, 4000), "10.9.9.9:4000");
  std::string many;
  // 30 entries of 16 characters with commas between would make 509, well over the limit of 255
  // checked below.
  for (int i = 0; i < 30; ++i) many += "10.0.0." + std::to_string(100 + i) + ",";
  const auto cut = lan_advertised_list(many, adv, chosen, 65535);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.substr(0, 31), "10.0.0.100:65535,10.0.0.101:655");
}

TEST(LanBeacon, SasDigitsDependOnEveryInput) {
  std::array<std::uint8_t, 32> m{};
  const std::string a(64, 'a'), b(64, 'b');
  const auto base = lan_sas_digits("code", a, b, m);
  EXPECT_EQ(base.size(), 8u);
  EXPECT_NE(lan_sas_digits("code2", a, b, m), base);
  EXPECT_NE(lan_sas_digits("code", a, std::string(64, 'd'), m), base);
  m[0] = 1;
  EXPECT_NE(lan_sas_digits("code", a, b, m), base);
  // Leading zeros stay.
  bool found = false;
  // About one result in ten starts with 0, so 2000 tries are ample. The counter is spread over two
  // bytes because one would repeat after 256.
  for (int i = 0; i < 2000 && !found; ++i) {
    m[1] = static_cast<std::uint8_t>(i);
    m[2] = static_cast<std::uint8_t>(i >> 8);
    const auto s = lan_sas_digits("code", a, b, m);
    ASSERT_EQ(s.size(), 8u);
    found = s[0] == '0';
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zorva::agent
