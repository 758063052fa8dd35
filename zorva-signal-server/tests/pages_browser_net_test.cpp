// The share and portal pages in headless chromium (Debian chromium driven by
// playwright-core) against a started zorva_signal with PostgreSQL, a local
// store and a premium owner whose brand the pages show. Each case runs one
// script of tests/browser, which prints "ok" or the first failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path as a query value: every byte but the unreserved ones and '/'
// percent-encoded.
std::string query_path(const std::string& path) {
  std::string out;
  char hex[4];
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/", c)) out += static_cast<char>(c);
    else out.append(hex, static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "%%%02X", c)));
  }
  return out;
}

class PagesInChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/lib/chromium/chromium") && !have_program("chromium"))
      GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
    if (!fs::exists(services_dir() / "node_modules" / "playwright-core"))
      GTEST_SKIP() << "tests/services has no playwright-core (scripts/setup.sh)";
    server_.emplace(TagServer::Options{{{"pat", "pat-secret", "premium", "Pat"}},
                                       true,
                                       true,
                                       {{"ZORVA_CLOUD_DIR", (dir_ / "zb_store").string()}}});
    shots_ = fs::path(ZORVA_BINARY_DIR) / "test-shots" / "zorva-signal-server";
    fs::create_directories(shots_);
  }

  HttpReply owner(const std::string& method, const std::string& target, const std::string& body = {},
                  std::map<std::string, std::string> headers = {}) {
    headers["authorization"] = "Bearer " + server_->token("pat");
    return http(server_->port(), method, target, headers, body);
  }
  std::string new_portal() {
    HttpReply made = owner("POST", "/storage/portals", R"({"name":"Inbox"})");
    EXPECT_EQ(made.status, 200) << made.body;
    return made.json().value("token", "");
  }
  void brand() {
    ASSERT_EQ(owner("PUT", "/storage/branding", R"({"name":"Acme"})").status, 200);
    const std::string png = read_file(fs::path(ZORVA_TEST_DATA_DIR) / "logo" / "flat-200x100.png");
    ASSERT_EQ(owner("PUT", "/storage/branding/logo", png, {{"content-type", "image/png"}}).status, 200);
  }

  // Runs tests/browser/<script> with `config` (base, token and shots added).
  void run(const std::string& script, json config) {
    config["base"] = "http://127.0.0.1:" + std::to_string(server_->port());
    config["token"] = server_->token("pat");
    config["shots"] = shots_.string();
    const fs::path cfg = dir_ / (script + ".json");
    std::ofstream(cfg) << config.dump();
    Process::Options o;
    o.env["TMPDIR"] = dir_.path().string();
    o.env["HOME"] = dir_.path().string();
    auto node = Process::spawn(
        {node_program(), (fs::path(ZORVA_TEST_DATA_DIR).parent_path() / "browser" / script).string(), cfg.string()}, o);
    auto status = node.wait(240s);
    node.drain(5s);
    EXPECT_EQ(status, std::optional<int>(0)) << node.output();
    EXPECT_NE(node.output().find("ok\n"), std::string::npos) << node.output();
  }

  TempDir dir_;
  std::optional<TagServer> server_;
  fs::path shots_;
};

TEST_F(PagesInChromium, TheSharePageUnlocksBrowsesDownloadsAndWaitsForAnUpload) {
  run("share.mjs", {{"logo", (fs::path(ZORVA_TEST_DATA_DIR) / "logo" / "flat-200x100.png").string()}});
}

TEST_F(PagesInChromium, ThePortalPageSendsAPackageInPartsThroughALostPart) {
  brand();
  const std::string portal = new_portal();
  const std::string small = pattern(70000, 1), big = pattern(20 * 1024 * 1024 + 123, 2);
  std::ofstream(dir_ / "notes.txt", std::ios::binary) << small;
  std::ofstream(dir_ / "big.bin", std::ios::binary) << big;
  run("portal.mjs", {{"portal", portal}, {"files", {(dir_ / "notes.txt").string(), (dir_ / "big.bin").string()}}});

  // The owner finds both files as sent.
  std::string folder = server_->sql("SELECT folder FROM cloud_packages WHERE status = 'complete'");
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == ' ')) folder.pop_back();
  ASSERT_FALSE(folder.empty()) << server_->sql("SELECT id, status, folder FROM cloud_packages");
  for (const auto& [name, bytes] : {std::pair{"notes.txt", &small}, std::pair{"big.bin", &big}}) {
    HttpReply got = owner("GET", "/storage/file?path=" + query_path(folder + "/" + name));
    EXPECT_EQ(got.status, 200) << name;
    EXPECT_TRUE(got.body == *bytes) << name << ": " << got.body.size() << " bytes";
  }
}

TEST_F(PagesInChromium, BothPagesSpeakEachOfTheirNineLanguages) {
  brand();
  run("languages.mjs", {{"portal", new_portal()}});
}

}  // namespace
}  // namespace zorva::test
