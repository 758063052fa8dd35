/*
 * Follows an identity from its text encodings up to its storage. Strict base64 and fingerprint
 * parsing come first, since the binding checks depend on them. A binding is then signed with the
 * seed set for the process and verified against the room, fingerprint and ephemeral key it was
 * made for. The last tests cover where the seed lives: in the credential store while the profile
 * is plain, in the secrets store while the profile key is held, and out of reach while the profile
 * is locked. A seed that is damaged, or whose absence is uncertain, gives an error and is not
 * replaced.
 */
#include <zorva/core/base64.hpp>
#include <zorva/core/fingerprint.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/secrets_store.hpp>
#include <zorva/core/seed_store.hpp>

#include "local_state/fixture.hpp"

#include <sodium.h>

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;

// The one message for every refused binding in these tests, so the caller cannot tell from it
// which check failed.
constexpr const char* kInvalid = "peer identity binding invalid — possible impersonation; aborting";
// Mixes upper and lower case and uses colons, so each use also relies on the parser to normalise
// it. The 32 pairs make 32 bytes.
const std::string kFingerprintText =
    "AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Decoding accepts exactly the text that encoding would produce, so one byte string has one
// spelling.
TEST(Base64, EncodesStandardAndDecodesStrictly) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
  EXPECT_EQ(base64_decode("Zm8=").value(), bytes_of("fo"));
  EXPECT_EQ(base64_decode("+/8=").value(), bytes_of("\xfb\xff"));
  EXPECT_TRUE(base64_decode("").value().empty());

  // Errors give the symbol's character code and its offset. In "Zh==" the h stands for 100001, but
  // one byte needs only its top two bits and the other four must be zero, as in "Zg==". In "Zm9="
  // the 9 likewise leaves a set bit behind. A group with one symbol, "Z===", holds 6 bits and
  // cannot make a byte.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm8", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Z===", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    // Ends the test if decoding succeeds, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

// The two alphabets are kept apart: + and / are refused here, as - is in the standard form.
// Padding counts as a foreign symbol, so "Zg==" fails at offset 2.
TEST(Base64, UrlFormHasNoPaddingAndOnlyItsAlphabet) {
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(base64url_decode("-_8").value(), "\xfb\xff");
  EXPECT_EQ(base64url_decode("").value(), "");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg==", "Invalid symbol 61, offset 2."},
      {"+/8", "Invalid symbol 43, offset 0."},
      {"Zm9v/", "Invalid symbol 47, offset 4."},
      {"Zm9vZ", "Invalid input length."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm.v", "Invalid symbol 46, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

TEST(Fingerprint, ParsesGroupedHexIntoBytes) {
  auto fp = parse_fingerprint(kFingerprintText);
  ASSERT_TRUE(fp);
  EXPECT_EQ((*fp)[0], 0xab);
  EXPECT_EQ((*fp)[31], 0x89);
  // White space, line breaks included, is dropped before counting: two runs of 32 digits make the
  // 64 needed.
  EXPECT_TRUE(parse_fingerprint(" \tabcdef0123456789abcdef0123456789\r\nabcdef0123456789abcdef0123456789"));
  // Covers one digit too few, one too many, a wrong digit at the end, nothing at all, and the
  // right length made of letters that are not hex in either case.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(), std::string(64, 'G')}) {
    auto r = parse_fingerprint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "invalid fingerprint: need 64 lowercase hex chars");
  }
}

// Gives each test a fixed seed, fingerprint and ephemeral key. Ed25519 signatures are
// deterministic, so the same inputs give the same binding on every run.
class Binding : public LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // Returns 1 when the library is already initialised, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    seed_.bytes.fill(0x42);
    set_identity_seed(seed_);
    fp_ = *parse_fingerprint(kFingerprintText);
    epk_.fill(0x17);
  }
  SecretKey32 seed_;
  std::array<std::uint8_t, 32> fp_{};
  Key32 epk_{};
};

// The signed message is a prefix of 17 bytes, then room, fingerprint and ephemeral key, each
// behind a length of four bytes, high byte first: 17 + 4 + 10 + 4 + 32 + 4 + 32 = 103. The lengths
// keep one field's end from being read as the next one's start.
TEST_F(Binding, StatementLayout) {
  std::string msg = tag_bind_message("t#abcdefgh", fp_, epk_);
  ASSERT_EQ(msg.size(), 103u);
  // The explicit size is needed, as the literal starts with zero bytes and would otherwise be
  // taken as empty.
  EXPECT_EQ(msg.substr(17, 4), std::string("\0\0\0\x0a", 4));
  EXPECT_EQ(msg.substr(21, 10), "t#abcdefgh");
  EXPECT_EQ(msg.substr(31, 4), std::string("\0\0\0\x20", 4));
  EXPECT_EQ(msg.substr(67, 4), std::string("\0\0\0\x20", 4));
  EXPECT_EQ(msg.substr(71), std::string(32, '\x17'));
}

TEST_F(Binding, SignsAndVerifiesInTagRoomsOnly) {
  auto b = sign_tag_binding("t#alice", kFingerprintText, epk_);
  ASSERT_TRUE(b);
  // Padded base64 turns 32 bytes of key into 44 characters and 64 bytes of signature into 88.
  EXPECT_EQ(b->idk.size(), 44u);
  EXPECT_EQ(b->idsig.size(), 88u);
  auto ok = verify_tag_binding(b->idk, b->idsig, "t#alice", fp_, epk_);
  ASSERT_TRUE(ok) << ok.error().text;
  // Success hands back the verified key, which the caller can pass as the last argument next time
  // to insist on the same peer.
  EXPECT_EQ(*ok, b->idk);
  EXPECT_EQ(verify_tag_binding(b->idk, b->idsig, "t#alice", fp_, epk_, b->idk).value(), b->idk);

  EXPECT_TRUE(sign_tag_binding("t#", kFingerprintText, epk_));  // exactly "t#" is a tag room
  EXPECT_FALSE(sign_tag_binding("t", kFingerprintText, epk_));
  EXPECT_FALSE(sign_tag_binding("ABC123", kFingerprintText, epk_));
  EXPECT_FALSE(sign_tag_binding("t#alice", "not a fingerprint", epk_));
  // Outside a tag room the binding is not looked at: even a garbage signature gives success
  // without a key.
  EXPECT_EQ(verify_tag_binding(b->idk, "garbage", "ABC123", fp_, epk_).value(), std::nullopt);
  // In a tag room a peer that sends no binding is accepted as unidentified, as long as no key is
  // expected from it.
  EXPECT_EQ(verify_tag_binding("", "", "t#alice", fp_, epk_).value(), std::nullopt);

  // Without a seed in the process nothing can be signed, even for a valid room.
  set_identity_seed(std::nullopt);
  EXPECT_FALSE(sign_tag_binding("t#alice", kFingerprintText, epk_));
}

TEST_F(Binding, RefusesEveryBrokenBinding) {
  auto b = *sign_tag_binding("t#alice", kFingerprintText, epk_);
  auto sig = *base64_decode(b.idsig);

  // S + L (the group order) is the same scalar in a non-canonical form.
  static const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // S is the second half of the signature, stored low byte first, so the addition runs upwards
  // from byte 32 and carries into the next byte. The sum stays below 2^254, so no carry is lost at
  // the end.
  auto non_canonical = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = non_canonical[32 + i] + kOrder[i] + carry;
    non_canonical[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // The identity point (order 1) as key, and as R with S = 0.
  std::vector<std::uint8_t> small_order(32, 0);
  // A point is encoded by its y coordinate, low byte first, and the identity has y = 1.
  small_order[0] = 1;
  std::vector<std::uint8_t> small_r(64, 0);
  small_r[0] = 1;

  Key32 other_epk = epk_;
  other_epk[0] ^= 1;
  std::string flipped = b.idsig;
  // Picks a letter that surely differs from the present one. The text stays valid base64, so the
  // signature check itself has to refuse it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  // With the identity as key and as R, and S = 0, the verification equation holds for any message,
  // so only an explicit check for small order refuses that row. The unpadded rows carry the right
  // bytes and fail on their spelling alone.
  struct Case {
    const char* what;
    std::string idk, idsig, room;
    Key32 epk;
  } cases[] = {
      {"empty signature", b.idk, "", "t#alice", epk_},
      {"small-order key", base64_encode(small_order), base64_encode(small_r), "t#alice", epk_},
      {"small-order R", b.idk, base64_encode(small_r), "t#alice", epk_},
      {"key without padding", b.idk.substr(0, 43), b.idsig, "t#alice", epk_},
      {"signature without padding", b.idk, b.idsig.substr(0, 86), "t#alice", epk_},
      {"short key", base64_encode(std::span(sig).subspan(0, 31)), b.idsig, "t#alice", epk_},
      {"non-canonical S", b.idk, base64_encode(non_canonical), "t#alice", epk_},
      {"changed signature", b.idk, flipped, "t#alice", epk_},
      {"other room", b.idk, b.idsig, "t#bob", epk_},
      {"other ephemeral key", b.idk, b.idsig, "t#alice", other_epk},
  };
  for (const auto& c : cases) {
    auto r = verify_tag_binding(c.idk, c.idsig, c.room, fp_, c.epk);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, kInvalid) << c.what;
  }
  // The table has no column for the fingerprint, so a single changed bit in it is tried here.
  auto other_fp = fp_;
  other_fp[5] ^= 1;
  EXPECT_FALSE(verify_tag_binding(b.idk, b.idsig, "t#alice", other_fp, epk_));

  // A peer whose tag key is known cannot drop or swap the binding.
  EXPECT_EQ(verify_tag_binding("", "", "t#alice", fp_, epk_, b.idk).error().text, kInvalid);
  SecretKey32 other_seed;
  other_seed.bytes.fill(0x43);
  set_identity_seed(other_seed);
  auto swapped = *sign_tag_binding("t#alice", kFingerprintText, epk_);
  // The swapped binding is properly signed, by another identity, so it passes when no key is
  // expected. Only comparing it with the known key, as in the next check, exposes the change.
  EXPECT_TRUE(verify_tag_binding(swapped.idk, swapped.idsig, "t#alice", fp_, epk_));
  EXPECT_EQ(verify_tag_binding(swapped.idk, swapped.idsig, "t#alice", fp_, epk_, b.idk).error().text,
            kInvalid);
}

using IdentitySeed = LocalStateTest;

// Reads the credential store directly, past the function under test, to show where a seed was
// really written. Gives nothing when the item is absent.
std::optional<std::string> keychain_seed(const std::string& account) {
  return CredentialItem::open("zorva.id", "ed25519-seed." + account_dir_name(account))->get().value();
}

// The seed is stored per account, so without an active one there is no place to look and none is
// created.
TEST_F(IdentitySeed, NeedsAnAccount) {
  auto r = load_or_create_identity_seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "zorvatag identity needs a signed-in account");
}

TEST_F(IdentitySeed, CreatedOnceInTheCredentialStoreWhileTheProfileIsPlain) {
  set_active_account("alice");
  auto first = load_or_create_identity_seed();
  ASSERT_TRUE(first) << first.error().text;
  auto text = keychain_seed("alice");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, base64_encode(first->bytes));
  // A second load must return the stored seed; a fresh one would change the user's identity.
  EXPECT_EQ(load_or_create_identity_seed()->bytes, first->bytes);
  EXPECT_EQ(identity_public_key().value(), identity_public_key().value());
  // The secrets store has not been touched while the profile is plain.
  EXPECT_FALSE(fs::exists(user_path("alice") / "secrets.lock"));

  auto item = *CredentialItem::open("zorva.id", "ed25519-seed.alice");
  ASSERT_TRUE(item.set("  " + *text + "\n"));  // white space around the text is fine
  EXPECT_EQ(load_or_create_identity_seed()->bytes, first->bytes);

  // Stored text that cannot be used is an error and stays where it is. Writing a new seed over it
  // would lose the old identity for good. The last row is valid base64 but holds 16 bytes, so the
  // length is checked after decoding.
  struct Case {
    std::string stored, error;
  } cases[] = {
      {text->substr(0, 43), "stored identity seed is not valid base64: Invalid padding"},
      {"not*base64", "stored identity seed is not valid base64: Invalid symbol 42, offset 3."},
      {base64_encode(std::string_view("sixteen bytes!!!")),
       "stored identity seed has the wrong length (16 bytes, want 32)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(item.set(c.stored));
    auto r = load_or_create_identity_seed();
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(*item.get().value(), c.stored);  // left as it is
  }
}

// Once the profile key is held, a new seed goes to the secrets store and the credential store
// stays empty.
TEST_F(IdentitySeed, KeptInTheSecretsStoreWhileTheKeyIsHeld) {
  unlock("alice");
  auto seed = load_or_create_identity_seed();
  ASSERT_TRUE(seed) << seed.error().text;
  EXPECT_EQ(get_secret("tag:ed25519-seed").value(), base64_encode(seed->bytes));
  EXPECT_EQ(keychain_seed("alice"), std::nullopt);

  // A seed still in the credential store is found when the secrets store has none.
  ASSERT_TRUE(remove_secret("tag:ed25519-seed"));
  auto item = *CredentialItem::open("zorva.id", "ed25519-seed.alice");
  ASSERT_TRUE(item.set(base64_encode(seed->bytes)));
  EXPECT_EQ(load_or_create_identity_seed()->bytes, seed->bytes);

  // Now both places hold the seed, and deleting must clear both; a copy left in the credential
  // store would be found again by the next load.
  ASSERT_TRUE(set_secret("tag:ed25519-seed", base64_encode(seed->bytes)));
  ASSERT_TRUE(seed_store_delete());
  EXPECT_EQ(get_secret("tag:ed25519-seed").value(), std::nullopt);
  EXPECT_EQ(keychain_seed("alice"), std::nullopt);

  // Sealed and locked: neither read nor written.
  install_profile_key(std::nullopt);
  // The marker tells a locked profile from a plain one. Both lack a key, but a plain one may use
  // the credential store, while a locked one must refuse to read or write.
  ASSERT_TRUE(seal_marker_exists());
  auto r = load_or_create_identity_seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "profile is locked — the zorvatag identity is unavailable until the profile key comes back");
  EXPECT_EQ(seed_store_write("x").error().text, "profile is locked — cannot store the zorvatag identity");
}

// After a failed migration a missing seed proves nothing, as the old one may exist unread. Loading
// therefore stops with an error, where an ordinary first start would create a seed.
TEST_F(IdentitySeed, AFailedMigrationRefusesToMintANewIdentity) {
  set_active_account("alice");
  set_seed_migration_state(SeedMigration::Failed);
  set_seed_migration_state(SeedMigration::Finished);  // once set, it stays
  EXPECT_EQ(seed_migration_state(), SeedMigration::Failed);
  auto r = load_or_create_identity_seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "the identity-seed migration could not finish (the OS keychain did not answer), so an "
            "absent key cannot be told from an unreadable one. Refusing to mint a new identity — "
            "allow the \"zorva.id\" keychain item and restart zorva.");
  // The refusal must leave no trace: no new seed has been written to the credential store.
  EXPECT_EQ(keychain_seed("alice"), std::nullopt);
}

}  // namespace
}  // namespace zorva::core::testing
