/*
 * Exercises credential storage through three backends: a scripted fake for failures, the private
 * JSON file, and the Secret Service of a real keyring. The `token_store_*` calls, `CredentialItem`
 * and the probe work on whichever backend `set_credential_backend` last installed; after a null
 * pointer, the next `credential_backend()` call chooses one from the environment. That choice and
 * the environment variables are shared by the whole process, so the tests install what they need
 * first. The keyring test runs in two processes, the outer one only starting the inner one and
 * judging its result.
 */
#include <zorva/core/identity.hpp>
#include <zorva/core/keychain.hpp>

#include "local_state/fixture.hpp"

#include <gio/gio.h>

#include <signal.h>
#include <sys/stat.h>

#include <map>

namespace zorva::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A store that does what the test tells it to.
class FakeStore final : public CredentialBackend {
 public:
  // Keyed by service and item name together, so equal item names in two services stay apart.
  std::map<std::pair<std::string, std::string>, std::string> items;
  // The flags can be flipped between calls because the test keeps its own pointer to the installed
  // store. `lose_writes` is the quiet failure: `set` reports success but stores nothing.
  bool fail_open = false, fail_set = false, fail_get = false, lose_writes = false;
  int gets = 0;

  Status open(std::string_view, std::string_view) override {
    if (fail_open) return fail("no store here");
    return {};
  }
  Result<std::optional<std::string>> get(std::string_view s, std::string_view i) override {
    ++gets;
    if (fail_get) return fail("store is asleep");
    auto it = items.find({std::string(s), std::string(i)});
    // An absent item is a success holding an empty optional, which callers must tell apart from a
    // failed read.
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status set(std::string_view s, std::string_view i, std::string_view t) override {
    if (fail_set) return fail("store is full");
    if (!lose_writes) items[{std::string(s), std::string(i)}] = std::string(t);
    return {};
  }
  Result<bool> remove(std::string_view s, std::string_view i) override {
    return items.erase({std::string(s), std::string(i)}) > 0;
  }
  std::string_view kind() const override { return "fake"; }
};

using Keychain = LocalStateTest;

TEST_F(Keychain, FileStoreKeepsItemsPrivatelyAcrossHandles) {
  ASSERT_TRUE(token_store_set("tokens", "{\"a\":1}"));
  ASSERT_TRUE(token_store_set("other", "x"));
  set_credential_backend(make_file_backend());  // a new handle reads the same file
  EXPECT_EQ(token_store_get("tokens").value(), "{\"a\":1}");
  EXPECT_EQ(token_store_get("never-written").value(), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "credentials.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Services are separate name spaces.
  auto id = CredentialItem::open("zorva.id", "tokens");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->get().value(), std::nullopt);

  ASSERT_TRUE(token_store_delete("tokens"));
  ASSERT_TRUE(token_store_delete("tokens"));  // absent: still success
  EXPECT_EQ(token_store_get("tokens").value(), std::nullopt);
  EXPECT_EQ(token_store_get("other").value(), "x");
  EXPECT_TRUE(probe_token_store());
  EXPECT_EQ(token_store_get("store-probe").value(), std::nullopt);

  // A damaged file is an error of the store, never silently replaced.
  test::write_file(root() / "credentials.json", "{broken");
  auto r = token_store_get("other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "keychain read: " + (root() / "credentials.json").string() +
                                ": not a credential file");
  auto w = token_store_set("other", "y");
  ASSERT_FALSE(w);
  // `rfind` with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(w.error().text.rfind("keychain write: ", 0), 0u);
  EXPECT_EQ(test::read_file(root() / "credentials.json"), "{broken");
}

TEST_F(Keychain, ErrorsCarryTheOperationWord) {
  auto fake = std::make_shared<FakeStore>();
  set_credential_backend(fake);
  // The backend is opened anew for each operation, so a failing `open` hides what the operation
  // itself would have said, and all three calls report the same word.
  fake->fail_open = true;
  EXPECT_EQ(token_store_get("tokens").error().text, "keychain open: no store here");
  EXPECT_EQ(token_store_set("tokens", "x").error().text, "keychain open: no store here");
  EXPECT_EQ(token_store_delete("tokens").error().text, "keychain open: no store here");
  fake->fail_open = false;
  fake->fail_get = true;
  EXPECT_EQ(token_store_get("tokens").error().text, "keychain read: store is asleep");
  fake->fail_set = true;
  EXPECT_EQ(token_store_set("tokens", "x").error().text, "keychain write: store is full");
  EXPECT_EQ(keychain_error_text(Error("store is full")), "OS keychain: store is full");
}

// The probe writes an item, reads it back and removes it. The cases break one step at a time, and
// the store has to be empty after a lost write and after a failed read as well.
TEST_F(Keychain, ProbeRefusesAStoreThatLosesWrites) {
  auto fake = std::make_shared<FakeStore>();
  set_credential_backend(fake);
  EXPECT_TRUE(probe_token_store());
  EXPECT_TRUE(fake->items.empty());

  fake->lose_writes = true;
  auto lost = probe_token_store();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text,
            "the token store accepted a write but did not return it — refusing to sign in, the "
            "tokens would be lost");
  EXPECT_TRUE(fake->items.empty());

  fake->lose_writes = false;
  fake->fail_set = true;
  fake->gets = 0;
  auto refused = probe_token_store();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "keychain write: store is full");
  // A refused write ends the probe before it reads, so the write error is the one reported.
  EXPECT_EQ(fake->gets, 0);

  fake->fail_set = false;
  fake->fail_get = true;
  EXPECT_EQ(probe_token_store().error().text, "keychain read: store is asleep");
  // The write had succeeded here and only the read failed, so the probe must clean up on that path
  // too.
  EXPECT_TRUE(fake->items.empty());
}

TEST_F(Keychain, WithoutASessionBusTheFileStoreIsChosenAndAnnouncedOnce) {
  // The values are copied into strings because the pointers from `getenv` need not survive
  // `unsetenv`. Both variables have to go, since a session bus can also be found through the
  // runtime directory. The checks below are `EXPECT`s, so a failed one still reaches the restore
  // at the end.
  std::optional<std::string> bus, run;
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus = v;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) run = v;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  set_credential_backend(nullptr);
  EXPECT_FALSE(secret_service_available());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(credential_backend()->kind(), "file");
  // Forces a second choice inside the same capture; the exact comparison below then fails if the
  // notice is printed twice.
  set_credential_backend(nullptr);
  EXPECT_EQ(credential_backend()->kind(), "file");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zorva: no Secret Service on the session bus — keeping credentials in " +
                (root() / "credentials.json").string() + " (readable only by this user)\n");
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  if (run) ::setenv("XDG_RUNTIME_DIR", run->c_str(), 1);
}

// Ends the keyring daemon that the wrapper shell started on this session bus.
void stop_keyring_daemon() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // Asks the bus itself which process owns the secrets name, waiting at most 5000 ms. A failure or
  // a missing owner gives a null reply, and nothing is stopped.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) {
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    // `kill` with 0 would signal this process's own group, and 1 is the init process, so both are
    // excluded.
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  g_object_unref(bus);
}

// Runs for real against GNOME Keyring on a private session bus: the test
// starts itself again under dbus-run-session with the keyring unlocked.
TEST_F(Keychain, SecretServiceStoresItemsInARealKeyring) {
  // The variable marks the inner run. Without it, this branch would start the test again without
  // end.
  if (std::getenv("ZORVA_TEST_IN_KEYRING") == nullptr) {
    if (!test::have_program("dbus-run-session") || !test::have_program("gnome-keyring-daemon")) {
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    test::TempDir home;
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // `self` follows the script, so the shell sees it as `$0`. `exec` replaces the shell with the
    // test program, whose exit status then becomes the result. The private home and data
    // directories keep the user's own keyring out of it.
    auto child = test::Process::spawn(
        {"dbus-run-session", "--", "sh", "-c",
         "echo -n pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
         "exec \"$0\" --gtest_filter=Keychain.SecretServiceStoresItemsInARealKeyring",
         self},
        {.env = {{"ZORVA_TEST_IN_KEYRING", "1"},
                 {"HOME", home.path().string()},
                 {"XDG_RUNTIME_DIR", (home / "run").string()},
                 {"XDG_DATA_HOME", (home / "data").string()}}});
    auto status = child.wait(120s);
    child.drain(5s);
    ASSERT_EQ(status, 0) << child.output();
    // A zero status alone is not enough: the test framework also returns it when the filter
    // matches nothing or the test is skipped.
    EXPECT_NE(child.output().find("[  PASSED  ] 1 test."), std::string::npos) << child.output();
    return;
  }

  // A destructor does the stopping so that it also happens when a failed `ASSERT` returns early
  // from the test.
  struct StopDaemon {
    ~StopDaemon() { stop_keyring_daemon(); }
  } stop;
  ASSERT_TRUE(secret_service_available());
  set_credential_backend(nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(credential_backend()->kind(), "secret-service");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing to announce

  EXPECT_EQ(token_store_get("tokens").value(), std::nullopt);
  ASSERT_TRUE(token_store_set("tokens", "{\"refresh_token\":\"r\u00e9\"}"));
  ASSERT_TRUE(token_store_set("tokens", "{\"refresh_token\":\"second\"}"));  // replaces
  // A fresh backend object has to fetch the value from the keyring, not from anything the first
  // one held.
  set_credential_backend(make_secret_service_backend());
  EXPECT_EQ(token_store_get("tokens").value(), "{\"refresh_token\":\"second\"}");
  EXPECT_EQ(CredentialItem::open("zorva.id", "tokens")->get().value(), std::nullopt);
  EXPECT_TRUE(probe_token_store());
  EXPECT_EQ(token_store_get("store-probe").value(), std::nullopt);
  ASSERT_TRUE(token_store_delete("tokens"));
  ASSERT_TRUE(token_store_delete("tokens"));
  EXPECT_EQ(token_store_get("tokens").value(), std::nullopt);
  // Shows that nothing fell back to the file store along the way.
  EXPECT_FALSE(fs::exists(root() / "credentials.json"));

  // The identity of a signed-in account without a profile key lives here too.
  set_active_account("alice");
  auto first = identity_public_key();
  ASSERT_TRUE(first) << first.error().text;
  // The second call must return the same key, so the first one has to have stored what it created.
  EXPECT_EQ(identity_public_key().value(), *first);
  auto item = CredentialItem::open("zorva.id", "ed25519-seed.alice");
  ASSERT_TRUE(item);
  // `value_or` turns an absent item into an empty string, which then fails the length check
  // instead of being dereferenced.
  EXPECT_EQ(item->get().value().value_or("").size(), 44u);
}

}  // namespace
}  // namespace zorva::core::testing
