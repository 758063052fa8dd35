/*
 * Checks eight-digit codes, commitments, fingerprint parsing and X25519 agreement with fixed
 * inputs and with inputs that must be refused. Expected digests are rebuilt step by step with the
 * same Sha256 type, which one test compares with a published vector, so a changed label, field
 * order or length prefix shows up as a mismatch. The helpers at the top supply keys and
 * fingerprints with known contents, which keeps the code and commitment cases repeatable; the
 * agreement test draws new key pairs instead. The tests share no mutable state and can run in any
 * order.
 */
#include <zorva/transport/sas.hpp>

#include <gtest/gtest.h>

#include <sodium.h>

#include <set>

using namespace zorva;
using namespace zorva::transport;
using Bytes = std::vector<std::uint8_t>;

namespace {

Key32 key_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

// Writes the high nibble of each byte first, so 0x2f becomes "2f" and a failed comparison prints
// as text.
std::string hex(const Key32& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Both values have the 64 characters of a fingerprint, and kFpA sorts before kFpB; the digest
// rebuilt below feeds them in that order.
const std::string kFpA(64, 'a');
const std::string kFpB = std::string(63, 'b') + "c";

}  // namespace

TEST(Sas, KnownDigestsOfTheHashes) {
  // FIPS 180-4 test vector for "abc".
  EXPECT_EQ(sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The commitment is SHA-256 over the label and both length-prefixed inputs.
  Sha256 h;
  h.update(std::string_view("zorva-sas-commit-v1"));
  // Lengths are four bytes, most significant first: 3 for "xyz" here and 0x20, or 32, for the key.
  // They are spelled out so that this check does not lean on hash_len_prefixed.
  const std::uint8_t data_prefix[] = {0, 0, 0, 3, 'x', 'y', 'z'};
  h.update(std::span<const std::uint8_t>(data_prefix));
  const std::uint8_t key_prefix[] = {0, 0, 0, 0x20};
  h.update(std::span<const std::uint8_t>(key_prefix));
  const Key32 key = key_of(7);
  h.update(key);
  EXPECT_EQ(hex(sas_commitment(as_bytes("xyz"), key)), hex(h.finish()));
}

TEST(Sas, DigitsAreSymmetricAndSensitiveToEveryInput) {
  const Key32 ka = key_of(1), kb = key_of(2), secret = key_of(3);
  const auto ctx = as_bytes("ctx");
  const std::string base = derive_sas_digits(ctx, as_bytes(kFpA), as_bytes(kFpB), ka, kb, secret);
  ASSERT_EQ(base.size(), 8u);
  for (char c : base) EXPECT_TRUE(c >= '0' && c <= '9');
  // Fingerprints and keys are swapped separately as well as together. Two peers each list their
  // own values first, so the order within either pair must not change the code.
  EXPECT_EQ(derive_sas_digits(ctx, as_bytes(kFpB), as_bytes(kFpA), ka, kb, secret), base);
  EXPECT_EQ(derive_sas_digits(ctx, as_bytes(kFpA), as_bytes(kFpB), kb, ka, secret), base);
  EXPECT_EQ(derive_sas_digits(ctx, as_bytes(kFpB), as_bytes(kFpA), kb, ka, secret), base);

  // Each changed input gives another digest input; over a few cases at least
  // the codes differ from the base (a collision of all of them is 1e-40).
  std::set<std::string> others;
  // The changes are as small as possible: one bit in the last key byte, one in the first secret
  // byte, one fingerprint character. A digest that skipped any of these would repeat the base
  // code.
  Key32 k2 = ka;
  k2[31] ^= 1;
  Key32 s2 = secret;
  s2[0] ^= 0x80;
  std::string fp2 = kFpA;
  fp2[10] = 'b';
  others.insert(derive_sas_digits(as_bytes("cty"), as_bytes(kFpA), as_bytes(kFpB), ka, kb, secret));
  others.insert(derive_sas_digits({}, as_bytes(kFpA), as_bytes(kFpB), ka, kb, secret));
  others.insert(derive_sas_digits(ctx, as_bytes(fp2), as_bytes(kFpB), ka, kb, secret));
  others.insert(derive_sas_digits(ctx, as_bytes(kFpA), as_bytes(kFpB), k2, kb, secret));
  others.insert(derive_sas_digits(ctx, as_bytes(kFpA), as_bytes(kFpB), ka, kb, s2));
  EXPECT_FALSE(others.count(base));
}

TEST(Sas, DigitsKeepLeadingZeros) {
  // Search secrets until the remainder is below 10,000,000 (one in ten tries)
  // and check the result against an independent computation of the digest.
  const Key32 ka = key_of(1), kb = key_of(2);
  bool seen = false;
  // The inputs are fixed, so each run tries the same secrets and stops at the first code with a
  // leading zero. The counter fills two bytes, low one first: i = 300 gives 0x2c and 0x01.
  for (int i = 0; i < 500 && !seen; ++i) {
    Key32 secret = key_of(0);
    secret[0] = std::uint8_t(i);
    secret[1] = std::uint8_t(i >> 8);
    const std::string code = derive_sas_digits({}, as_bytes(kFpA), as_bytes(kFpB), ka, kb, secret);
    ASSERT_EQ(code.size(), 8u);
    Sha256 h;
    h.update(std::string_view("zorva-sas-v1"));
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    h.update(std::span<const std::uint8_t>(zero));  // the empty context
    hash_len_prefixed(h, as_bytes(kFpA));
    hash_len_prefixed(h, as_bytes(kFpB));
    hash_len_prefixed(h, ka);
    hash_len_prefixed(h, kb);
    hash_len_prefixed(h, secret);
    const Key32 d = h.finish();
    std::uint64_t v = 0;
    // Reads the first eight digest bytes as a big-endian number, then keeps its last eight decimal
    // digits. A remainder of 1234567 must print as "01234567"; without padding the code would have
    // seven characters.
    for (int j = 0; j < 8; ++j) v = (v << 8) | d[j];
    v %= 100000000u;
    char want[9];
    std::snprintf(want, sizeof want, "%08llu", static_cast<unsigned long long>(v));
    EXPECT_EQ(code, want);
    if (v < 10000000u) {
      EXPECT_EQ(code[0], '0');
      seen = true;
    }
  }
  // Without a leading zero among the tried codes, the padding would have gone untested.
  EXPECT_TRUE(seen);
}

TEST(Sas, CommitmentBreaksOnAnyFlippedBit) {
  const Bytes data = {'o', 'f', 'f', 'e', 'r'};
  const Key32 key = key_of(0x42);
  const Key32 c = sas_commitment(data, key);
  EXPECT_TRUE(verify_sas_commitment(c, data, key));
  // Walks all 32 bytes bit by bit: bit 13 is byte 1 with mask 0x20. Each round starts from a new
  // copy, so exactly one bit differs.
  for (int bit = 0; bit < 256; ++bit) {
    Key32 bad = c;
    bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    EXPECT_FALSE(verify_sas_commitment(bad, data, key)) << "commitment bit " << bit;
    Key32 bad_key = key;
    bad_key[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    EXPECT_FALSE(verify_sas_commitment(c, data, bad_key)) << "key bit " << bit;
  }
  for (std::size_t bit = 0; bit < data.size() * 8; ++bit) {
    Bytes bad = data;
    bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    EXPECT_FALSE(verify_sas_commitment(c, bad, key)) << "data bit " << bit;
  }
}

TEST(Sas, ParseFingerprint) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper_pairs;
  for (std::size_t i = 0; i < 64; i += 2) {
    if (i) upper_pairs += ':';
    upper_pairs += static_cast<char>(std::toupper(lower[i]));
    upper_pairs += static_cast<char>(std::toupper(lower[i + 1]));
  }
  struct Case {
    std::string input;
    bool ok;
  };
  // Case, colons and whitespace are accepted and normalised to the plain lowercase form. A dash is
  // not a separator, and 63 or 65 digits fail just as a non-hex character does.
  const Case cases[] = {
      {lower, true},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", true},
      {upper_pairs, true},
      {lower.substr(0, 32) + "\r\n\t " + lower.substr(32), true},
      {"", false},
      {lower.substr(0, 63), false},
      {lower + "0", false},
      {lower.substr(0, 63) + "g", false},
      {lower.substr(0, 32) + "-" + lower.substr(32), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_fingerprint(c.input);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, lower);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "invalid fingerprint: need 64 lowercase hex chars");
    }
  }
}

TEST(SasX25519, AgreementAndLowOrderRefusal) {
  auto a = sas_x25519_keypair();
  auto b = sas_x25519_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  // Copies the public keys first, because the agreement takes each key pair by move.
  const Key32 pa = a->public_key(), pb = b->public_key();
  auto sa = sas_x25519_agree(std::move(*a), pb);
  auto sb = sas_x25519_agree(std::move(*b), pa);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(*sa, *sb);

  // RFC 7748 low-order points: 0, 1 and the order-8 point; all give a zero
  // shared secret and must be refused.
  const std::vector<Bytes> bad_keys = {
      Bytes(32, 0),
      [] { Bytes k(32, 0); k[0] = 1; return k; }(),
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
       0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      Bytes(31, 9),
      Bytes(33, 9),
  };
  // Each attempt needs its own pair, since the call consumes it. Keys of 31 and 33 bytes must give
  // the same error text as the low-order points.
  for (const auto& k : bad_keys) {
    auto kp = sas_x25519_keypair();
    ASSERT_TRUE(kp);
    auto r = sas_x25519_agree(std::move(*kp), k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "sas x25519: agreement failed (bad peer key)");
  }
}
