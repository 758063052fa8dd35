/*
 * Checks what happens when an account becomes active: legacy files move into its directory, the
 * legacy seed moves into its own credential item, and a stored sign-in is read back and activated.
 * The tests drive activate_account or restore_signed_in_account and then look at the files, the
 * credential items, the captured stderr text and active_account. Several steps build on the state
 * left by the step before, so their order within a test matters.
 */
#include <zorva/core/account.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/stored_sign_in.hpp>

#include "local_state/fixture.hpp"

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using Activation = LocalStateTest;

// Opens the item anew on each call, so it sees what is stored now. An empty optional means that
// there is no such item.
std::optional<std::string> id_item(const std::string& name) {
  return CredentialItem::open("zorva.id", name)->get().value();
}

// Three activations run in a row: a blank name, the first real account and a second account. Only
// the middle one may move files.
TEST_F(Activation, AdoptsTheLegacyLayoutIntoTheFirstAccountOnce) {
  // Called for its side effect too: it creates the root folder.
  ASSERT_TRUE(config_root());
  write_file(root() / "gui_settings.json", "settings");
  write_file(root() / "tag_pins.json", "pins");
  write_file(root() / "cloud_uploads.json", "uploads");
  write_file(root() / "s3_multipart" / "part1", "p1");
  // One name exists on both sides and one only in the legacy folder, so the merge has both a clash
  // and a free move to deal with.
  write_file(root() / "diagnostics" / "same.log", "legacy");
  write_file(root() / "diagnostics" / "new.log", "moved");
  write_file(root() / "webd-token", "stays");  // not a per-account file
  // The user directory already has a diagnostics folder: merged entry by entry.
  write_file(user_path("alice") / "diagnostics" / "same.log", "kept");
  // The target already exists, so this legacy file has to stay where it is.
  write_file(user_path("alice") / "tag_pins.json", "newer pins");

  // Trims to nothing, so it must not use up the one adoption by writing the marker.
  activate_account(" \t ");  // no account: nothing adopted
  EXPECT_EQ(active_account(), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "users" / ".adopted"));
  EXPECT_EQ(read_file(root() / "gui_settings.json"), "settings");

  activate_account("  alice  ");
  EXPECT_EQ(active_account(), "alice");
  fs::path dir = user_path("alice");
  EXPECT_EQ(read_file(dir / "gui_settings.json"), "settings");
  EXPECT_EQ(read_file(dir / "cloud_uploads.json"), "uploads");
  EXPECT_EQ(read_file(dir / "s3_multipart" / "part1"), "p1");
  // Nothing in this folder clashed, so no legacy copy of it remains.
  EXPECT_FALSE(fs::exists(root() / "s3_multipart"));
  EXPECT_EQ(read_file(dir / "diagnostics" / "same.log"), "kept");
  EXPECT_EQ(read_file(dir / "diagnostics" / "new.log"), "moved");
  EXPECT_EQ(read_file(root() / "diagnostics" / "same.log"), "legacy");  // not empty: stays
  EXPECT_FALSE(fs::exists(root() / "diagnostics" / "new.log"));
  EXPECT_EQ(read_file(dir / "tag_pins.json"), "newer pins");  // never overwritten
  EXPECT_EQ(read_file(root() / "tag_pins.json"), "pins");
  EXPECT_EQ(read_file(root() / "webd-token"), "stays");
  // The marker names the account that received the legacy files.
  EXPECT_EQ(read_file(root() / "users" / ".adopted"), "{\"sub\":\"alice\"}\n");

  // A second account finds the marker: the legacy files stay with the first one.
  write_file(root() / "chat_prefs.json", "prefs");
  activate_account("bob@example.com");
  EXPECT_EQ(active_account(), "bob@example.com");
  // The '@' makes account_dir_name hash this name, so the folder is not called after the account.
  EXPECT_FALSE(fs::exists(user_path("bob@example.com") / "chat_prefs.json"));
  EXPECT_EQ(read_file(root() / "chat_prefs.json"), "prefs");

  // A blank name also ends an active account.
  activate_account(" \t ");
  EXPECT_EQ(active_account(), std::nullopt);
}

TEST_F(Activation, UserDirThatCannotBeMadeIsReportedAndLeavesNoMarker) {
  ASSERT_TRUE(config_root());
  // A regular file blocks the path, so creating "users/alice" fails with "Not a directory".
  write_file(root() / "users", "a file where the folder belongs");
  write_file(root() / "gui_settings.json", "settings");
  ::testing::internal::CaptureStderr();
  activate_account("alice");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorva: adopt: create " + (root() / "users" / "alice").string() + ": Not a directory\n");
  EXPECT_EQ(read_file(root() / "gui_settings.json"), "settings");
  // The failed adoption is only reported; the account becomes active all the same.
  EXPECT_EQ(active_account(), "alice");
}

TEST_F(Activation, MovesTheLegacySeedIntoTheAccountItem) {
  auto legacy = *CredentialItem::open("zorva.id", "ed25519-seed");
  // Stored before the activation, which is what looks for it.
  ASSERT_TRUE(legacy.set("LEGACYSEED"));
  activate_account("alice");
  EXPECT_EQ(seed_migration_state(), SeedMigration::Finished);
  EXPECT_EQ(id_item("ed25519-seed.alice"), "LEGACYSEED");
  // The seed is moved, not copied: the legacy item is gone afterwards.
  EXPECT_EQ(id_item("ed25519-seed"), std::nullopt);

  // At most once per process: a later legacy item is left alone.
  ASSERT_TRUE(legacy.set("LATER"));
  activate_account("bob");
  EXPECT_EQ(id_item("ed25519-seed.bob"), std::nullopt);
  EXPECT_EQ(id_item("ed25519-seed"), "LATER");
}

TEST_F(Activation, AnExistingAccountSeedIsKeptAndTheLegacyOneDeleted) {
  ASSERT_TRUE(CredentialItem::open("zorva.id", "ed25519-seed")->set("LEGACY"));
  // With both items present the account's own seed wins, and the legacy one is dropped without
  // being copied.
  ASSERT_TRUE(CredentialItem::open("zorva.id", "ed25519-seed.alice")->set("MINE"));
  activate_account("alice");
  EXPECT_EQ(seed_migration_state(), SeedMigration::Finished);
  EXPECT_EQ(id_item("ed25519-seed.alice"), "MINE");
  EXPECT_EQ(id_item("ed25519-seed"), std::nullopt);
}

// A store whose reads fail, to see the migration give up safely.
class BrokenReads final : public CredentialBackend {
 public:
  // Does the real work for the other operations, so that items open normally and the trouble
  // begins only at the read.
  std::shared_ptr<CredentialBackend> inner = make_file_backend();
  Status open(std::string_view s, std::string_view i) override { return inner->open(s, i); }
  // An error, not an empty optional: "could not read" must stay distinct from "no such item".
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
    return fail("the keyring did not answer");
  }
  Status set(std::string_view s, std::string_view i, std::string_view t) override {
    return inner->set(s, i, t);
  }
  Result<bool> remove(std::string_view s, std::string_view i) override { return inner->remove(s, i); }
  std::string_view kind() const override { return "broken"; }
};

TEST_F(Activation, AnUnreadableLegacyItemFailsTheMigration) {
  // Has to be in place before activate_account, which reads the legacy seed.
  set_credential_backend(std::make_shared<BrokenReads>());
  ::testing::internal::CaptureStderr();
  activate_account("alice");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorva: seed adoption: read legacy: the keyring did not answer\n");
  EXPECT_EQ(seed_migration_state(), SeedMigration::Failed);
  // A failed seed migration does not keep the account from becoming active.
  EXPECT_EQ(active_account(), "alice");
}

class StoredSignIn : public LocalStateTest {};

// Unknown fields such as "extra" are skipped, and an optional field may be null ("email") or left
// out ("picture") with the same result.
TEST_F(StoredSignIn, ReadsTheRecordByItsRules) {
  auto s = parse_stored_sign_in(
      R"({"client_id":"cli","issuer":"https://id.example","refresh_token":"r","subject":"sub",)"
      R"("username":"Ann","email":null,"plan":"pro","extra":[1,2]})");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->refresh_token, "r");
  EXPECT_EQ(s->subject, "sub");
  EXPECT_EQ(s->username, "Ann");
  EXPECT_EQ(s->email, std::nullopt);
  EXPECT_EQ(s->plan, "pro");
  EXPECT_EQ(s->picture, std::nullopt);
  EXPECT_EQ(s->issuer, "https://id.example");
  EXPECT_EQ(s->client_id, "cli");
  // The writer has a fixed field order unlike that of the input, spells out empty optionals as
  // null and drops the unknown field.
  EXPECT_EQ(write_stored_sign_in(*s),
            R"({"refresh_token":"r","subject":"sub","username":"Ann","email":null,"picture":null,)"
            R"("plan":"pro","issuer":"https://id.example","client_id":"cli"})");
  EXPECT_EQ(parse_stored_sign_in(write_stored_sign_in(*s))->plan, "pro");

  // The column is where the reader noticed the problem. In the duplicate case that is 36, the
  // closing quote of the second key; for "{}" it is the closing brace, as only there is the field
  // known to be missing. The array form is read too, but needs all 8 elements.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "missing field `refresh_token` at line 1 column 2"},
      {R"({"refresh_token":"r","refresh_token":"s"})", "duplicate field `refresh_token` at line 1 column 36"},
      {R"({"refresh_token":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"refresh_token":"r","subject":"s","username":"u","issuer":"i","client_id":"c","email":3})",
       "invalid type: integer `3`, expected a string at line 1 column 88"},
      {R"(["r","s","u"])", "invalid length 3, expected struct Stored with 8 elements at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = parse_stored_sign_in(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(StoredSignIn, RestoreActivatesTheStoredAccount) {
  // Some account has to be active first, or the check that restoring clears it would prove
  // nothing.
  set_active_account("someone-else");
  auto none = restore_signed_in_account();
  ASSERT_TRUE(none);
  // Nothing stored is a success with an empty optional, unlike the unreadable record at the end,
  // which is an error.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(active_account(), std::nullopt);

  // Filled by position, in the order in which the record is written; the empty fifth value is the
  // picture.
  Stored s{"refresh", "  sub-1 ", "Ann", "ann@example.com", std::nullopt, "pro", "https://id", "cli"};
  ASSERT_TRUE(token_store_set("tokens", write_stored_sign_in(s)));
  auto got = restore_signed_in_account();
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->subject, "  sub-1 ");  // as stored; the active account is trimmed
  EXPECT_EQ((*got)->username, "Ann");
  EXPECT_EQ((*got)->email, "ann@example.com");
  EXPECT_EQ((*got)->plan, "pro");
  EXPECT_EQ((*got)->picture, std::nullopt);
  EXPECT_EQ(active_account(), "sub-1");
  // Restoring goes through the full activation, so the adoption marker appears even with no legacy
  // files to move.
  EXPECT_TRUE(fs::exists(root() / "users" / ".adopted"));

  // Replaces the good record with one that lacks every required field.
  ASSERT_TRUE(token_store_set("tokens", "{}"));
  auto bad = restore_signed_in_account();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "stored token parse: missing field `refresh_token` at line 1 column 2");
  // A record that cannot be parsed neither clears nor changes the active account.
  EXPECT_EQ(active_account(), "sub-1");  // unchanged
}

}  // namespace
}  // namespace zorva::core::testing
