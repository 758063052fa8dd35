// An account change on a real zorvad, as two people sharing a machine meet
// it: Ann's cloud and storage uploads still running when she signs out (or
// when Bob signs in over her, or when the daemon is stopped) end with the
// change, their staged parts and open multipart uploads go, her traffic
// counts only what arrived, the store behind the logging SigV4 front hears
// nothing more with her key, and neither the daemon's replies nor Bob's
// pages in headless chromium show a row, name or folder of hers.
#include "account_server.hpp"
#include "daemon_fixture.hpp"

#include <zorva/test/services.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorva::webd::testing {
namespace {

using nlohmann::json;

// Large enough to be on their way when the account changes; sparse, so that
// the disk gives zeros without reading.
constexpr std::uint64_t kCloudSize = 1ull << 30;

// What surely arrived of an upload whose row shows `shown`: a row moves with
// the bytes on their way, of which at most the client's in-flight budget
// (64 MiB) is in parts not yet whole.
std::uint64_t arrived(std::uint64_t shown) {
  constexpr std::uint64_t kInFlightBudget = 64ull << 20;
  return shown > kInFlightBudget ? shown - kInFlightBudget : 0;
}

constexpr std::uint64_t kStoreSize = 400ull << 20;

zorva::test::OidcProvider::Options two_people() {
  zorva::test::OidcProvider::Options o;
  o.native = zorva::test::OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}, {"u-bob", "Bob", "bob@example.test", "premium"}};
  return o;
}

std::string no_browser() {
  if (!fs::exists("/usr/lib/chromium/chromium") && !zorva::test::have_program("chromium"))
    return "chromium is not installed (scripts/setup.sh)";
  if (!fs::exists(zorva::test::services_dir() / "node_modules" / "playwright-core"))
    return "tests/services has no playwright-core (scripts/setup.sh)";
  return "";
}

// The requests the store was sent with a key (the test's own look at its
// open uploads carries none), one line each.
std::string signed_requests(const fs::path& log) {
  std::istringstream in(zorva::test::read_file(log));
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (!line.ends_with(" -")) out += line + "\n";
  return out;
}

void sparse_file(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('\0');
}

class AccountSwitchNet : public ::testing::Test, protected InPrivateNetwork {
 protected:
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    d_.env()["ZORVA_OIDC_ISSUER"] = idp_.issuer();
    d_.env()["ZORVA_PICKER_CMD"] = script(d_.home(), "pick", "cat \"$HOME/picked\"\n").string();
    // Secrets go to the credential store's file in the configuration root.
    d_.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void start() {
    std::string error;
    ASSERT_TRUE(d_.start({"--no-open", "--signal", server_.signal_url()}, error)) << error;
    csrf_ = csrf_of(d_);
  }

  void sign_in(const std::string& sub) {
    Process login = start_post(d_, "/api/auth/login", R"({"device":true})", csrf_);
    ASSERT_NO_FATAL_FAILURE(approve_device_code(d_, sub));
    const Reply in = reply_of(login, 150s);
    ASSERT_EQ(in.status, 200) << in.body << d_.output();
    ASSERT_EQ(json::parse(in.body)["subject"], sub);
  }

  void pick(const fs::path& path) { zorva::test::write_file(d_.home() / "picked", path.string() + "\n"); }

  json call(const std::string& path, const json& body) {
    const Reply r = post(d_, path, body.dump(), csrf_);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get(const std::string& path) {
    const Reply r = d_.get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The row `id` of a transfer table ("/api/cloud" or "/api/s3") once it
  // has ended; or, with `moving`, once some but not all of it has moved.
  json row(const std::string& table, const std::string& id, bool moving = false) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      last = get(table + "/progress");
      for (const auto& t : last["transfers"]) {
        if (t["id"] != id) continue;
        if (!moving && t["active"] == false) return t;
        if (moving && (t["active"] == false || t["done"].get<std::uint64_t>() > 0)) return t;
      }
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << table << " " << id << ": " << last.dump();
    return {};
  }

  // Starts a cloud upload of `local` (picked); its row's id.
  std::string cloud_upload(const fs::path& local) {
    pick(local);
    const json r = call("/api/cloud/upload", json::object());
    EXPECT_EQ(r["ok"], true) << r;
    return r.contains("ids") ? r["ids"][0].get<std::string>() : std::string();
  }

  // Starts a storage upload of `local` (picked through /api/pick first).
  std::string store_upload(const fs::path& local) {
    pick(local);
    EXPECT_EQ(post(d_, "/api/pick", R"({"kind":"files"})", csrf_).status, 200);
    const json r = call("/api/s3/upload",
                        {{"localPath", fs::canonical(local).string()}, {"sub", "in"}, {"parallelism", 2}});
    EXPECT_EQ(r["ok"], true) << r;
    return r.value("id", "");
  }

  // How much of a running upload has moved; fails when it already ended.
  std::uint64_t moving(const std::string& table, const std::string& id, std::uint64_t size) {
    const json t = row(table, id, true);
    EXPECT_EQ(t["active"], true) << "the upload ended before the account changed: " << t;
    const std::uint64_t done = t.value("done", std::uint64_t{0});
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, size);
    return done;
  }

  // The parts the cloud server stages for uploads still open (a part still
  // being stored when its upload went is removed once stored: waited for).
  std::vector<std::string> staged() {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const auto& e : fs::recursive_directory_iterator(cloud_store_.path()))
        if (e.is_regular_file() && e.path().string().find("/.uploads/") != std::string::npos)
          out.push_back(e.path().string());
      if (out.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }

  void expect_no_rows(const std::string& when) {
    EXPECT_EQ(get("/api/cloud/progress"), json::parse(R"({"transfers":[]})")) << when;
    EXPECT_EQ(get("/api/s3/progress")["transfers"], json::array()) << when;
    EXPECT_EQ(get("/api/s3/state")["connectedId"], nullptr) << when;
  }

  zorva::test::OidcProvider idp_{two_people()};
  zorva::test::TempDir cloud_store_;
  AccountServer server_{idp_, {{"ZORVA_CLOUD_DIR", cloud_store_.path().string()}}};
  Daemon d_;
  std::string csrf_;
};

// Ann signs out with a storage and a cloud upload running and ended rows
// beside them; Bob signs in and sees none of it; then Ann signs in over Bob
// while his cloud upload runs, and that one ends the same way.
TEST_F(AccountSwitchNet, AnAccountChangeEndsTheLastAccountsJobsAndLeavesNothingOfThem) {
  zorva::test::S3rver s3rver({"box"});
  const fs::path store_log = d_.home() / "store.log";
  zorva::test::SigV4Front front(s3rver.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey,
                                store_log);
  ASSERT_NO_FATAL_FAILURE(sign_in("u-ann"));

  // Ann's integration, an upload that ended and one that runs.
  const json saved = call("/api/s3/save", {{"name", "ann-lab"},
                                           {"provider", "other-s3"},
                                           {"endpoint", front.endpoint()},
                                           {"allowHttp", true},
                                           {"pathStyle", true},
                                           {"bucket", "box"},
                                           {"accessKey", zorva::test::S3rver::kAccessKey},
                                           {"secret", zorva::test::S3rver::kSecretKey}});
  ASSERT_EQ(call("/api/s3/connect", {{"id", saved.value("id", "")}})["ok"], true);
  const fs::path ann_dir = d_.home() / "ann-papers";
  fs::create_directories(ann_dir);
  zorva::test::write_file(ann_dir / "ann-notes.txt", "notes");
  EXPECT_EQ(row("/api/s3", store_upload(ann_dir / "ann-notes.txt"))["error"], nullptr);
  // Her cloud: a file that arrived and came down again into her folder.
  zorva::test::write_file(ann_dir / "ann-report.txt", "report");
  EXPECT_EQ(row("/api/cloud", cloud_upload(ann_dir / "ann-report.txt"))["error"], nullptr);
  const fs::path ann_saves = d_.home() / "ann-saves";
  fs::create_directories(ann_saves);
  pick(ann_saves);
  ASSERT_EQ(post(d_, "/api/pick", R"({"kind":"folders"})", csrf_).status, 200);
  const json down = call("/api/cloud/download", {{"path", "ann-report.txt"},
                                                 {"name", "ann-report.txt"},
                                                 {"destDir", fs::canonical(ann_saves).string()}});
  EXPECT_EQ(row("/api/cloud", down.value("id", ""))["error"], nullptr);

  sparse_file(ann_dir / "ann-huge.bin", kCloudSize);
  const std::string cloud_up = cloud_upload(ann_dir / "ann-huge.bin");
  sparse_file(ann_dir / "ann-big.bin", kStoreSize);
  const std::string store_up = store_upload(ann_dir / "ann-big.bin");
  ASSERT_GT(moving("/api/s3", store_up, kStoreSize), 0u);
  const std::uint64_t ann_sent = moving("/api/cloud", cloud_up, kCloudSize);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(front.open_uploads().size(), 1u);

  const Reply out = post(d_, "/api/auth/logout", "{}", csrf_);
  ASSERT_EQ(out.status, 200) << out.body;
  // When the sign-out answers, the jobs have ended with what their cancel
  // leaves: the store's multipart upload is aborted already.
  const std::string store_seen = signed_requests(store_log);
  EXPECT_EQ(front.open_uploads(), json::array());
  EXPECT_NE(store_seen.find("DELETE /box/in/ann-big.bin?uploadId="), std::string::npos) << store_seen;
  expect_no_rows("signed out");
  EXPECT_EQ(staged(), std::vector<std::string>{});

  ASSERT_NO_FATAL_FAILURE(sign_in("u-bob"));
  expect_no_rows("Bob signed in");
  EXPECT_EQ(get("/api/s3/profiles")["profiles"], json::array());
  if (const std::string why = no_browser(); why.empty()) {
    const fs::path shots = fs::path(ZORVA_BINARY_DIR) / "test-shots" / "zorvad";
    fs::create_directories(shots);
    const json texts = {"ann-notes.txt", "ann-report.txt", "ann-big.bin", "ann-huge.bin", "ann-lab",
                        ann_dir.string(), ann_saves.string()};
    Process::Options o;
    o.env["ZORVA_SERVICES_DIR"] = zorva::test::services_dir().string();
    o.env["HOME"] = d_.home().string();
    o.env["TMPDIR"] = d_.tmp().string();
    Process node = Process::spawn({zorva::test::node_program(),
                                   (fs::path(ZORVA_WEBD_SOURCE_DIR) / "tests" / "browser" / "account_switch.mjs").string(),
                                   d_.entry_url(), shots.string(), texts.dump()},
                                  o);
    EXPECT_EQ(node.wait(300s), std::optional<int>(0)) << node.output();
    node.drain(5s);
    EXPECT_NE(node.output().find("ok\n"), std::string::npos) << node.output();
  } else {
    std::cerr << "pages not looked at: " << why << "\n";
  }

  // Bob's cloud upload runs when Ann signs in again over him.
  const fs::path bob_dir = d_.home() / "bob-files";
  fs::create_directories(bob_dir);
  sparse_file(bob_dir / "bob-huge.bin", kCloudSize);
  const std::string bob_up = cloud_upload(bob_dir / "bob-huge.bin");
  (void)moving("/api/cloud", bob_up, kCloudSize);
  ASSERT_NO_FATAL_FAILURE(sign_in("u-ann"));
  expect_no_rows("Ann signed in over Bob");
  EXPECT_EQ(staged(), std::vector<std::string>{}) << "Bob's staged parts stayed";

  // Ann's month: her report and what arrived of the upload that went.
  const json status = get("/api/cloud/status");
  const std::uint64_t ingress = status["traffic"]["ingress"].get<std::uint64_t>();
  EXPECT_LT(ingress, kCloudSize) << "the whole size stayed counted: " << status;
  EXPECT_GE(ingress, arrived(ann_sent) + 6) << status;
  EXPECT_EQ(status["usage"]["bytes"], 6) << status;

  // Nothing reached the store with Ann's key after her sign-out: Bob has no
  // integration, and hers was not connected again.
  EXPECT_EQ(signed_requests(store_log), store_seen);
}

// A stop of the daemon ends a running cloud upload the same way: its staged
// parts go and only what arrived is counted.
TEST_F(AccountSwitchNet, AStoppedDaemonDropsItsCloudUploadsStagedParts) {
  ASSERT_NO_FATAL_FAILURE(sign_in("u-ann"));
  sparse_file(d_.home() / "huge.bin", kCloudSize);
  const std::string id = cloud_upload(d_.home() / "huge.bin");
  const std::uint64_t sent = moving("/api/cloud", id, kCloudSize);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(d_.end_by(SIGTERM, 30s), std::optional<int>(128 + SIGTERM)) << d_.output();
  EXPECT_EQ(staged(), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(start());
  const json status = get("/api/cloud/status");
  ASSERT_EQ(status["ok"], true) << status;
  const std::uint64_t ingress = status["traffic"]["ingress"].get<std::uint64_t>();
  EXPECT_LT(ingress, kCloudSize) << "the whole size stayed counted: " << status;
  EXPECT_GE(ingress, arrived(sent)) << status;
  EXPECT_EQ(status["usage"]["bytes"], 0) << status;
}

}  // namespace
}  // namespace zorva::webd::testing
