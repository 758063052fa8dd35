// `zorva s3 …` as a user runs it, against real stores on loopback: a local
// folder, s3rver behind the SigV4-verifying front, the Azure emulator on its
// published address (in a private network namespace) and the project's
// Cloud Storage test server. Objects the verbs cannot write themselves are
// put through the storage client with the saved profile.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include "program_run.hpp"

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;

// A configuration root of the test's own; secrets go to its 0600 file store
// (no Secret Service is reachable through the bus address given).
class S3Env {
 public:
  S3Env() { env_ = {{"ZORVA_CONFIG_ROOT", root_.path().string()}, {"HOME", root_.path().string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zg_bus"},
                    {"XDG_RUNTIME_DIR", (root_.path() / "run").string()}}; }
  void set(const std::string& k, const std::string& v) { env_[k] = v; }
  ProgramRun run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
    std::vector<std::string> all{"s3"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(all, env_, input);
  }
  std::string out(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  std::string error(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out;
    auto at = r.err.find("zorva: error: ");
    return at == std::string::npos ? r.err : r.err.substr(at + 14);
  }
  fs::path root() const { return root_.path(); }
  // The store of a saved integration, opened in this process.
  std::shared_ptr<s3::ObjectStore> store(const std::string& name, const s3::ConnectSettings& cs = {}) const {
    setenv("ZORVA_CONFIG_ROOT", root_.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zg_bus", 1);
    auto list = s3::load_s3_profiles();
    EXPECT_TRUE(list) << (list ? "" : list.error().text);
    for (const auto& p : list.value_or(std::vector<s3::Profile>{}))
      if (p.name == name) {
        auto secret = s3::load_s3_secret(p.id);
        EXPECT_TRUE(secret);
        auto b = s3::connect_backend(p, secret.value_or(""), cs);
        EXPECT_TRUE(b) << (b ? "" : b.error().text);
        if (b) return b->store;
      }
    return nullptr;
  }

 private:
  test::TempDir root_;
  std::map<std::string, std::string> env_;
};

void put(rt::Runtime& rt, s3::ObjectStore& st, const std::string& key, std::size_t size) {
  auto r = rt.block_on([](s3::ObjectStore& s, std::string k, std::size_t n) -> rt::Awaitable<s3::StoreStatus> {
    co_return co_await s.put(k, std::string(n, 'x'));
  }(st, key, size));
  EXPECT_TRUE(r) << key << ": " << (r ? "" : r.error().text);
}

// One integration named "it" with the prefix "team", its container made:
// the object verbs and `rm`, with the texts as printed.
void object_verbs(const S3Env& env, s3::ObjectStore& store, const std::string& secret) {
  rt::Runtime rt(2);
  EXPECT_EQ(env.out({"test", "it"}), "OK \xE2\x80\x94 'it' is reachable.\n");
  EXPECT_EQ(env.out({"list", "it"}), "(empty)\n");
  EXPECT_EQ(env.out({"mkdir", "it", "docs"}), "Created folder docs/\n");
  EXPECT_EQ(env.out({"list", "it"}), "             -  docs/\n");
  EXPECT_EQ(env.out({"list", "it", "/docs/"}), "(empty)\n");  // the marker is not shown
  // A "." or ".." segment is refused (the store would keep it escaped, where
  // no listing shows it again), as `mv` refuses it; doubled slashes fold.
  for (const std::string bad : {"a/../b", "..", ".", "docs/./x", "x/ .. /y", "../escape"})
    EXPECT_EQ(env.error({"mkdir", "it", bad}),
              "bad name '" + bad + "': \".\" and \"..\" are not names in an object key\n");
  EXPECT_EQ(env.out({"list", "it"}), "             -  docs/\n");
  EXPECT_EQ(env.out({"mkdir", "it", "x//y/"}), "Created folder x//y//\n");
  EXPECT_EQ(env.out({"list", "it", "x"}), "             -  y/\n");
  EXPECT_EQ(env.out({"delete", "it", "x/"}), "Deleted 1 object(s) under x/\n");
  put(rt, store, "team/docs/cherry", 0);
  put(rt, store, "team/docs/Banana", 1536);
  put(rt, store, "team/docs/apple", 512);
  put(rt, store, "team/docs/sub/x", 3);
  put(rt, store, "team/top", 1 << 20);
  EXPECT_EQ(env.out({"list", "it", "docs"}),
            "             -  sub/\n"
            "         512 B  apple\n"
            "        1.5 KB  Banana\n"
            "           0 B  cherry\n");
  EXPECT_EQ(env.out({"list", "it"}), "             -  docs/\n        1.0 MB  top\n");
  // Full keys: the integration prefix is not joined.
  EXPECT_EQ(env.out({"mv", "it", "team/docs/apple", "team/docs/sub/apple2"}),
            "Moved team/docs/apple -> team/docs/sub/apple2\n");
  EXPECT_EQ(env.out({"list", "it", "docs/sub"}), "         512 B  apple2\n           3 B  x\n");
  EXPECT_EQ(env.out({"delete", "it", "team/top"}), "Deleted team/top\n");
  EXPECT_EQ(env.out({"delete", "it", "photos/"}), "Deleted 0 object(s) under photos/\n");
  // .keep, Banana, cherry, sub/apple2, sub/x
  EXPECT_EQ(env.out({"delete", "it", "docs//"}), "Deleted 5 object(s) under docs//\n");
  EXPECT_EQ(env.out({"list", "it"}), "(empty)\n");
  // The secret is in no file but the credential store's.
  if (!secret.empty()) {
    auto profiles = test::read_file(env.root() / "s3_profiles.json");
    EXPECT_EQ(profiles.find(secret), std::string::npos) << profiles;
    EXPECT_NE(profiles.find("\"name\": \"it\""), std::string::npos) << profiles;
  }
  EXPECT_EQ(env.out({"rm", "it"}), "Removed 'it'.\n");
  EXPECT_EQ(env.out({"ls"}), "(no integrations \xE2\x80\x94 add one with `zorva s3 add`)\n");
  EXPECT_EQ(env.error({"test", "it"}), "no integration named 'it' (see `zorva s3 ls`)\n");
}

std::string saved_id(const std::string& out) {
  // "Saved integration 'it' (s3-<hex>-<hex>).\n"
  auto open = out.find("(s3-"), close = out.find(").\n");
  EXPECT_NE(open, std::string::npos) << out;
  return open == std::string::npos ? "" : out.substr(open + 1, close - open - 1);
}

// What `add` refuses before asking for anything, what it stores, and which
// of two equal names `rm` takes.
TEST(S3Commands, AddAndRemoveRules) {
  S3Env env;
  auto no_prompt = [&](const std::vector<std::string>& args, const std::string& text) {
    auto r = env.run(args, std::string("typed\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Secret access key: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zorva: error: " + text + "\n"), std::string::npos) << r.err;
  };
  no_prompt({"add", "--name", "x", "--provider", "Minio", "--bucket", "b"},
            "unknown provider 'Minio' (see `zorva s3 providers`)");
  no_prompt({"add", "--name", "x", "--provider", "minio"}, "--bucket is required for this provider");
  unsetenv("ZORVA_GDRIVE_CLIENT_ID");
  no_prompt({"add", "--name", "x", "--provider", "google-drive"},
            "'Google Drive' is not available in this build \xE2\x80\x94 it needs credentials that were not compiled in");
  EXPECT_FALSE(fs::exists(env.root() / "s3_profiles.json"));

  // A planned provider is saved (its secret asked for) and refused when opened.
  auto planned = env.run({"add", "--name", " x ", "--provider", "dropbox", "--bucket", "b", "--prefix", " / "},
                         std::string("typed\n"));
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.err.find("Secret access key: "), std::string::npos);
  std::string first = saved_id(planned.out);
  EXPECT_EQ(planned.out, "Saved integration ' x ' (" + first + ").\n");
  EXPECT_EQ(env.error({"list", "x"}),
            "the Other backend is not implemented yet \xE2\x80\x94 pick an S3-compatible, Azure, GCS, Google Drive, or "
            "local/mounted provider\n");
  std::string second = saved_id(env.out({"add", "--name", "x", "--provider", "other-s3", "--bucket", "b2",
                                         "--endpoint", "https://s3.example.test", "--secret", "s2", "--prefix", "/a/b/"}));
  EXPECT_NE(first, second);
  auto file = test::read_file(env.root() / "s3_profiles.json");
  EXPECT_NE(file.find("\"prefix\": \"a/b\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"prefix\": \"\""), std::string::npos) << file;
  EXPECT_EQ(file.find("typed"), std::string::npos) << file;
  EXPECT_EQ(file.find("\"s2\""), std::string::npos) << file;

  EXPECT_EQ(env.out({"rm", "x"}), "Removed 'x'.\n");  // the first in file order
  EXPECT_EQ(env.out({"ls"}).find("b2") != std::string::npos, true);
  EXPECT_EQ(env.out({"rm", second}), "Removed 'x'.\n");
  EXPECT_EQ(env.error({"rm", second}), "no integration named '" + second + "' (see `zorva s3 ls`)\n");
}

// A secret whose deletion fails (the credential file cannot be changed
// while its lock is a folder): the integration goes all the same, the
// command says that its secret stays, each later command tries again and
// says so, and the first one that can deletes it.
TEST(S3Commands, ASecretLeftBehindIsNamedAndDeletedLater) {
  S3Env env;
  env.out({"add", "--name", "it", "--provider", "other-s3", "--bucket", "b", "--endpoint", "https://s3.example.test",
           "--secret", "zg-left-secret"});
  const fs::path creds = env.root() / "credentials.json", lock = env.root() / "credentials.lock";
  ASSERT_NE(test::read_file(creds).find("zg-left-secret"), std::string::npos);
  fs::remove(lock);
  fs::create_directory(lock);
  const std::string warning = "zorva: warning: the stored secret of the removed integration 'it' could not be deleted "
                              "(OS keychain: " + lock.string() + ": Is a directory); deleting it is tried again at the "
                              "next removal or start\n";
  auto removed = env.run({"rm", "it"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed 'it'.\n");
  EXPECT_NE(removed.err.find(warning), std::string::npos) << removed.err;
  EXPECT_NE(test::read_file(creds).find("zg-left-secret"), std::string::npos);
  auto again = env.run({"ls"});
  EXPECT_EQ(again.out, "(no integrations \xE2\x80\x94 add one with `zorva s3 add`)\n");
  EXPECT_NE(again.err.find(warning), std::string::npos) << again.err;

  fs::remove(lock);
  auto later = env.run({"ls"});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.err.find("zorva: warning:"), std::string::npos) << later.err;
  EXPECT_EQ(test::read_file(creds).find("zg-left-secret"), std::string::npos) << test::read_file(creds);
  EXPECT_FALSE(fs::exists(env.root() / "s3_secret_removals.json"));
  EXPECT_EQ(env.run({"ls"}).err.find("zorva: warning:"), std::string::npos);
}

TEST(S3Commands, LocalFolder) {
  S3Env env;
  test::TempDir data;
  fs::path folder = data.path() / "nas";
  EXPECT_EQ(env.error({"add", "--name", "it", "--provider", "local-mount"}), "--bucket is required for this provider\n");
  auto saved = env.out({"add", "--name", "it", "--provider", "local-mount", "--bucket", folder.string(), "--prefix",
                        " /team/ "});
  EXPECT_EQ(saved, "Saved integration 'it' (" + saved_id(saved) + ").\n");
  // Its row names no region: a folder has none.
  EXPECT_EQ(env.out({"ls"}), "NAME                 PROVIDER                 ENDPOINT                     BUCKET\n"
                             "it                   Desktop / mounted storage (NAS) (local folder)               " +
                                 folder.string() + "\n");
  EXPECT_EQ(env.out({"create-bucket", "it"}), "Created bucket '" + folder.string() + "'.\n");
  EXPECT_TRUE(fs::is_directory(folder));
  auto store = env.store("it");
  ASSERT_TRUE(store);
  object_verbs(env, *store, "");
}

// A regional provider's endpoint is its template with the region filled in:
// `add` saves it so when no --endpoint is given and refuses what would stay
// incomplete, and the integration then reaches that provider's own host
// (s3rver behind TLS on the names of Wasabi's Frankfurt endpoint, which the
// test's hosts file alone resolves), also when an older save left the
// endpoint empty.
TEST(S3Commands, ARegionalTemplateTakesTheRegionAndReachesItsOwnHost) {
  if (!test::enter_private_network()) GTEST_SKIP() << "a private network namespace needs root";
  test::S3rver server({"zr-cli"}, "wasabisys.com");
  const std::string host = "s3.eu-central-1.wasabisys.com";
  test::PublicTlsHost wasabi({host, "zr-cli." + host}, server.port());
  S3Env env;
  const std::vector<std::string> add{"add",          "--name",   "w",      "--provider", "wasabi",
                                     "--bucket",     "zr-cli",   "--access-key", test::S3rver::kAccessKey,
                                     "--secret",     test::S3rver::kSecretKey};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = add;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  EXPECT_EQ(env.error(add), "enter the region: the endpoint https://s3.{region}.wasabisys.com needs it\n");
  EXPECT_EQ(env.error(with({"--endpoint", "https://s3..wasabisys.com"})),
            "the endpoint https://s3..wasabisys.com is incomplete (its host has an empty part): enter the region or "
            "the whole endpoint URL\n");
  EXPECT_EQ(env.error({"add", "--name", "m", "--provider", "minio", "--bucket", "b", "--secret", "s"}),
            "MinIO needs an endpoint URL\n");
  EXPECT_FALSE(fs::exists(env.root() / "s3_profiles.json"));

  env.out(with({"--region", " eu-central-1 "}));
  const fs::path file = env.root() / "s3_profiles.json";
  std::string saved = test::read_file(file);
  EXPECT_NE(saved.find("\"endpoint\": \"https://" + host + "\""), std::string::npos) << saved;
  EXPECT_EQ(env.out({"test", "w"}), "OK \xE2\x80\x94 'w' is reachable.\n");
  EXPECT_EQ(env.out({"mkdir", "w", "docs"}), "Created folder docs/\n");
  EXPECT_EQ(env.out({"list", "w"}), "             -  docs/\n");

  // Saved by an earlier version with the endpoint left empty: the template
  // and the region, not Amazon's host, which would be given Wasabi's keys.
  const std::string at = "\"endpoint\": \"https://" + host + "\"";
  saved.replace(saved.find(at), at.size(), "\"endpoint\": \"\"");
  test::write_file(file, saved);
  EXPECT_EQ(env.out({"list", "w"}), "             -  docs/\n");
  const std::string region = "\"region\": \"eu-central-1\"";
  saved.replace(saved.find(region), region.size(), "\"region\": \"\"");
  test::write_file(file, saved);
  EXPECT_EQ(env.error({"test", "w"}), "enter the region: the endpoint https://s3.{region}.wasabisys.com needs it\n");
  const auto asked = wasabi.names_asked();
  EXPECT_GE(asked.size(), 4u);  // test, mkdir and two listings
  for (const auto& name : asked) EXPECT_EQ(name, "zr-cli." + host);
}

// A listener that records each connection and closes it at once.
class ConnectionLogger {
 public:
  ConnectionLogger() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~ConnectionLogger() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The region goes into a regional provider's host (its template, or
// Amazon's host made of it) only when it is a region name: one host label
// of letters, digits and "-", with no "-" at either end. One that would name another host ("x@127.0.0.1:<port>/" makes
// "s3.x" the user of the URL and a listener of the test's own its host) is
// refused when saved and when an earlier save is opened, and that listener
// hears nothing; with a whole endpoint URL the region names no host.
TEST(S3Commands, ARegionThatIsNoRegionNameNeverMakesTheHost) {
  if (!test::enter_private_network()) GTEST_SKIP() << "a private network namespace needs root";
  ConnectionLogger logger;
  const std::string at = "127.0.0.1:" + std::to_string(logger.port());
  S3Env env;
  auto add = [&](const std::string& name, const std::string& provider, const std::string& region) {
    // "--region=<r>": a region that begins with "-" is no option.
    return std::vector<std::string>{"add",      "--name",         name,    "--provider", provider, "--bucket", "zr-b",
                                    "--region=" + region, "--access-key", "AKID", "--secret", "s3cret"};
  };
  auto refusal = [](const std::string& region) {
    return "the region '" + region +
           "' is not a region name: use letters, digits and \"-\", with a letter or digit first and last (for "
           "example eu-central-1)\n";
  };
  struct Row {
    std::string provider;
    std::string region;
  };
  const std::vector<Row> rows = {
      {"wasabi", "x@" + at + "/"},  {"wasabi", "x@" + at + "#"},           {"amazon-s3", "x@" + at + "/"},
      {"amazon-s3", "x@" + at + "?"}, {"digitalocean-spaces", "x@" + at + "/"}, {"wasabi", "eu central"},
      {"wasabi", "\xc3\xabu-1"},      {"amazon-s3", "eu.west"},
      // No host label begins or ends with "-".
      {"wasabi", "-"},                {"digitalocean-spaces", "-fra1"}, {"amazon-s3", "eu-"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.provider + " " + r.region);
    EXPECT_EQ(env.error(add("r", r.provider, r.region)), refusal(r.region));
  }
  EXPECT_FALSE(fs::exists(env.root() / "s3_profiles.json"));

  // Saved before regions were checked: every command that connects refuses.
  env.out(add("w", "wasabi", "eu-central-1"));
  env.out(add("a", "amazon-s3", "eu-west-1"));
  const fs::path file = env.root() / "s3_profiles.json";
  std::string saved = test::read_file(file);
  const std::string filled = "\"endpoint\": \"https://s3.eu-central-1.wasabisys.com\"";
  ASSERT_NE(saved.find(filled), std::string::npos) << saved;
  saved.replace(saved.find(filled), filled.size(), "\"endpoint\": \"\"");
  for (const char* region : {"\"region\": \"eu-central-1\"", "\"region\": \"eu-west-1\""})
    saved.replace(saved.find(region), std::string(region).size(), "\"region\": \"x@" + at + "/\"");
  test::write_file(file, saved);
  for (const char* name : {"w", "a"})
    for (const char* verb : {"test", "list"}) {
      SCOPED_TRACE(std::string(verb) + " " + name);
      EXPECT_EQ(env.error({verb, name}), refusal("x@" + at + "/"));
    }
  EXPECT_EQ(logger.connections(), 0);

  // The listener hears a client that is sent there: a whole endpoint URL
  // keeps the region out of the host, whatever it is.
  env.out({"add", "--name", "e", "--provider", "other-s3", "--bucket", "zr-b", "--endpoint", "https://" + at,
           "--region", "x@y", "--access-key", "AKID", "--secret", "s3cret"});
  EXPECT_EQ(env.run({"test", "e"}).status, 1);
  EXPECT_GE(logger.connections(), 1);
}

// A local folder given relative to where `add` runs is saved as a whole path,
// and `add` says so; the other commands may run anywhere.
TEST(S3Commands, ARelativeFolderIsSavedWhole) {
  S3Env env;
  auto r = env.run({"add", "--name", "it", "--provider", "local-mount", "--bucket", "shared/nas"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string whole = (fs::current_path() / "shared" / "nas").string();
  EXPECT_NE(r.err.find("Folder path shared/nas saved as " + whole + ".\n"), std::string::npos) << r.err;
  auto saved = test::read_file(env.root() / "s3_profiles.json");
  EXPECT_NE(saved.find("\"bucket\": \"" + whole + "\""), std::string::npos) << saved;
}

TEST(S3Commands, S3CompatibleBehindVerifyingFront) {
  test::S3rver server;
  // s3rver checks only the access key id; the front checks signatures with
  // a secret of its own.
  const std::string secret = "zg front/secret+key=";
  test::SigV4Front front(server.port(), test::S3rver::kAccessKey, secret);
  S3Env env;
  // The secret comes from the environment when --secret is empty.
  env.set("ZORVA_S3_SECRET", secret);
  env.out({"add", "--name", "it", "--provider", "minio", "--bucket", "zc-cli", "--endpoint", front.endpoint(),
           "--access-key", test::S3rver::kAccessKey, "--allow-http", "--path-style", "--prefix", "team"});
  auto missing = env.error({"test", "it"});
  EXPECT_NE(missing.find("NoSuchBucket"), std::string::npos) << missing;
  EXPECT_NE(missing.find("\nHint: the bucket doesn't exist yet \xE2\x80\x94 create it with `zorva s3 create-bucket it`"),
            std::string::npos)
      << missing;
  EXPECT_EQ(env.out({"create-bucket", "it"}), "Created bucket 'zc-cli'.\n");
  EXPECT_EQ(env.out({"create-bucket", "it"}), "Created bucket 'zc-cli'.\n");  // exists already
  EXPECT_EQ(env.out({"ls"}),
            "NAME                 PROVIDER                 ENDPOINT                     BUCKET\n"
            "it                   MinIO                    " +
                front.endpoint() + std::string(28 - front.endpoint().size(), ' ') + " zc-cli\n");

  // A wrong secret: the verifying front refuses, and the refusal is the text.
  env.out({"add", "--name", "wrong", "--provider", "other-s3", "--bucket", "zc-cli", "--endpoint", front.endpoint(),
           "--access-key", test::S3rver::kAccessKey, "--allow-http", "--secret", "not-the-secret"});
  auto refused = env.error({"test", "wrong"});
  EXPECT_NE(refused.find("SignatureDoesNotMatch"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Hint:"), std::string::npos) << refused;
  EXPECT_EQ(env.out({"rm", "wrong"}), "Removed 'wrong'.\n");

  // A name that a terminal would act on is shown escaped.
  EXPECT_EQ(env.out({"mkdir", "it", "new\x1b[2Jdir"}), "Created folder new\\u{1b}[2Jdir/\n");
  EXPECT_EQ(env.out({"delete", "it", "new\x1b[2Jdir/"}), "Deleted 1 object(s) under new\\u{1b}[2Jdir/\n");

  auto store = env.store("it");
  ASSERT_TRUE(store);
  object_verbs(env, *store, secret);
}

TEST(S3Commands, AzureEmulatorWithAllowHttp) {
  test::Azurite azurite;  // in a private network namespace, on 127.0.0.1:10000
  S3Env env;
  // The secret prompt reads standard input when no --secret and no
  // ZORVA_S3_SECRET are given; --allow-http uses the development account.
  auto r = env.run({"add", "--name", "it", "--provider", "azure-blob", "--bucket", "zc-cli", "--allow-http", "--prefix",
                    "team/"},
                   std::string("  typed-secret  \n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Secret access key: "), std::string::npos) << r.err;
  EXPECT_EQ(env.error({"create-bucket", "it"}),
            "creating a AzureBlob container/bucket isn't supported here \xE2\x80\x94 create it in the provider's console, "
            "then connect\n");
  auto store = env.store("it");
  ASSERT_TRUE(store);
  rt::Runtime rt(2);
  auto made = rt.block_on([](s3::ObjectStore& s) -> rt::Awaitable<s3::StoreStatus> { co_return co_await s.create_bucket(); }(*store));
  ASSERT_TRUE(made) << made.error().text;
  object_verbs(env, *store, "typed-secret");
}

TEST(S3Commands, CloudStorageTestServer) {
  test::GcsTestServer server({"zc-cli"});
  S3Env env;
  env.set("ZORVA_GCS_API_URL", server.api_endpoint());
  env.set("ZORVA_GCS_TOKEN_URI", server.token_uri());
  env.out({"add", "--name", "it", "--provider", "google-cloud", "--bucket", "zc-cli", "--allow-http", "--prefix", "team",
           "--secret", server.service_account_json()});
  s3::ConnectSettings cs;
  cs.gcs_api_endpoint = server.api_endpoint();
  cs.gcs_token_uri = server.token_uri();
  auto store = env.store("it", cs);
  ASSERT_TRUE(store);
  // The key file's private key is the secret: not in the profiles file.
  object_verbs(env, *store, "PRIVATE KEY");
}

}  // namespace
}  // namespace zorva::cli
