// The update check and download against a loopback release endpoint.
#include "http_stub.hpp"
#include "update/update.hpp"

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using testing::HttpStub;

std::string read_all(const fs::path& p) {
  // The file is opened in binary so the bytes compare exactly with what the stub served. A file
  // that can't be opened yields an empty string, which shows up as a mismatch and not as an
  // exception.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UpdateNet : public ::testing::Test {
 protected:
  void SetUp() override {
    env.endpoint = stub.url("/api/latest");
    env.running_version = "0.28.1";
    env.download_base = dir.path();
    env.http.total_timeout = std::chrono::seconds(20);
    // The staged installer is reached through free functions and lives outside the fixture, so it
    // would carry over from one test into the next. The mismatch test relies on starting with
    // none.
    set_staged_installer(std::nullopt);
  }
  // The texts are spliced into the JSON unescaped, so callers pass plain values. `extra_asset`
  // lands directly before the installer's own object and must therefore end with a comma when it
  // isn't empty.
  std::string manifest(const std::string& version, const std::string& sha, const std::string& extra_asset = "") {
    return R"({"version":")" + version + R"(","notes_url":")" + stub.url("/notes") + R"(","assets":[)" + extra_asset +
           R"({"platform":")" + std::string(kUpdatePlatform) + R"(","kind":"installer","file":"setup","url":")" +
           stub.url("/dl/setup") + R"(","sha256":")" + sha + R"("}]})";
  }

  HttpStub stub;
  zorva::test::TempDir dir;
  UpdateEnv env;
  const std::string installer = "#!/bin/sh\nexit 0\n";
};

TEST_F(UpdateNet, CheckChoosesTheAssetAndTheDownloadIsVerifiedAndStaged) {
  // An asset of another platform comes first; the check skips it.
  const std::string other = R"({"platform":"other-arch","kind":"installer","file":"x","url":")" + stub.url("/dl/x") +
                            R"(","sha256":")" + std::string(64, 'b') + R"("},)";
  stub.set("/api/latest", {200, manifest("0.29.0", sha256_hex_of(installer), other)});
  stub.set("/dl/setup", {200, installer});
  const UpdateState checked = check_for_update(env);
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(checked)) << checked.index();
  const UpdateInfo info = std::get<UpdateAvailable>(checked).info;
  EXPECT_EQ(info.version, "0.29.0");
  EXPECT_EQ(info.asset.url, stub.url("/dl/setup"));
  EXPECT_EQ(info.notes_url, stub.url("/notes"));

  const UpdateState got = download_update(env, info.asset, info.version);
  // The failure text is streamed only when the assertion fails, so the `std::get` is not reached
  // on success.
  ASSERT_TRUE(std::holds_alternative<UpdateReady>(got)) << std::get<UpdateFailed>(got).error;
  const auto& ready = std::get<UpdateReady>(got);
  EXPECT_EQ(ready.path, dir.path() / "zorva" / "updates" / "0.29.0" / ("zorva-0.29.0" + std::string(kInstallerSuffix)));
  EXPECT_EQ(read_all(ready.path), installer);
  // Masking with `perms::all` leaves the nine read, write and run bits. They must equal 0700: the
  // owner may run the file, and group and others have no access.
  EXPECT_EQ(fs::status(ready.path).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(staged_installer());
  EXPECT_EQ(staged_installer()->sha256, sha256_hex_of(installer));

  // Installing: the staged file runs; a file changed since, or one that was
  // never staged, does not.
  std::optional<fs::path> started;
  auto start = [&](const fs::path& p) -> Status {
    started = p;
    return {};
  };
  ASSERT_TRUE(install_staged(ready.path, start));
  EXPECT_EQ(started, ready.path);
  // Cleared so that the check at the end covers both refusals below. Without it, the path from the
  // successful install would still be there.
  started.reset();
  EXPECT_EQ(install_staged(dir.path() / "elsewhere", start).error().text, kNotStaged);
  // The temporary stream is closed at the end of this statement, so the new content is on disk
  // before the next call. The path is still the staged one and only the content differs, which
  // gives a different error from an unknown path.
  std::ofstream(ready.path, std::ios::binary) << "#!/bin/sh\necho changed\n";
  EXPECT_EQ(install_staged(ready.path, start).error().text, kStagedChanged);
  EXPECT_EQ(started, std::nullopt);
}

TEST_F(UpdateNet, ADigestMismatchInstallsNothing) {
  // 63 zeros and a 1 make 64 hex digits, so the digest is well formed and passes the check for a
  // usable checksum. The failure can then come only from comparing it with the downloaded bytes.
  const std::string published = std::string(63, '0') + "1";
  stub.set("/api/latest", {200, manifest("0.29.0", published)});
  stub.set("/dl/setup", {200, installer});
  const UpdateState checked = check_for_update(env);
  ASSERT_TRUE(std::holds_alternative<UpdateAvailable>(checked));
  const UpdateInfo info = std::get<UpdateAvailable>(checked).info;
  const UpdateState got = download_update(env, info.asset, info.version);
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(got));
  EXPECT_EQ(std::get<UpdateFailed>(got).error,
            "checksum mismatch: expected " + published + ", got " + sha256_hex_of(installer));
  // Not even the directory that would hold the update is left under the download base.
  EXPECT_FALSE(fs::exists(dir.path() / "zorva"));
  EXPECT_EQ(staged_installer(), std::nullopt);
}

TEST_F(UpdateNet, RefusalsBeforeAnyRequestAndTheEndpointsFailures) {
  // The digest has 63 digits, one too few. The cases that test something else give their own 64
  // digits, so each is refused for the one thing its name says.
  Asset a{std::string(kUpdatePlatform), "installer", "setup", stub.url("/dl/setup"), std::string(63, 'a'), ""};
  struct Case {
    const char* what;
    Asset asset;
    std::string version;
    std::string_view error;
  } cases[] = {
      {"short digest", a, "0.29.0", kNoChecksum},
      {"other host", {a.platform, a.kind, a.file, "http://localhost:1/dl", std::string(64, 'a'), ""}, "0.29.0",
       kNotOfficial},
      {"path in the version", {a.platform, a.kind, a.file, a.url, std::string(64, 'a'), ""}, "0.29/../../x",
       kUnusableVersion},
  };
  for (const auto& c : cases) {
    const UpdateState got = download_update(env, c.asset, c.version);
    ASSERT_TRUE(std::holds_alternative<UpdateFailed>(got)) << c.what;
    EXPECT_EQ(std::get<UpdateFailed>(got).error, c.error) << c.what;
  }
  // This has to stand before the first `check_for_update` below, since that call does reach the
  // stub and would raise the count.
  EXPECT_EQ(stub.requests(), 0);

  // The endpoint answers 404: the status text, not a manifest error.
  auto checked = check_for_update(env);
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(checked));
  EXPECT_EQ(std::get<UpdateFailed>(checked).error, "404 Not Found");
  // The status is 200 now, so the failure comes from reading the cut-off JSON. Only the prefix is
  // compared, leaving the parser's own wording free to change.
  stub.set("/api/latest", {200, "{"});
  checked = check_for_update(env);
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(checked));
  EXPECT_EQ(std::get<UpdateFailed>(checked).error.rfind("bad manifest: ", 0), 0u);
  // The offered version equals `running_version`, and an equal version is not newer.
  stub.set("/api/latest", {200, manifest("0.28.1", std::string(64, 'a'))});
  EXPECT_TRUE(std::holds_alternative<UpdateUpToDate>(check_for_update(env)));
  // No endpoint configured: said plainly, nothing sent.
  env.endpoint = "";
  checked = check_for_update(env);
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(checked));
  EXPECT_EQ(std::get<UpdateFailed>(checked).error, kUpdateNotConfigured);
}

}  // namespace
}  // namespace zorva::gui
