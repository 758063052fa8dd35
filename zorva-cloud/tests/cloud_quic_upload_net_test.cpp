// Uploads over the cloud QUIC plane of a started zorva_signal (UDP on
// loopback, the plane's own certificate): a file stored byte for byte by
// the plane and by the dispatcher, the server's refusal as the result, the
// fallback to HTTPS against a server without the plane, and the lane
// measurement that stores the server's record and leaves no scratch object.
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/quic_upload.hpp>
#include <zorva/cloud/speedtest.hpp>
#include <zorva/cloud/transfer.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <mutex>

#include "cloud_server.hpp"

namespace zorva::cloud {
namespace {

using testing::CloudServer;
using zorva::test::EnvVar;
using zorva::test::TempDir;
namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1048576;

// Member order matters. Members are built from top to bottom and destroyed in reverse, so the
// environment is in place before the server starts, and the runtime goes away before the server
// and the directories it works with.
class CloudQuicNet : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Awaitable<T> aw) {
    return rt_.block_on(std::move(aw));
  }
  // Writes `n` bytes made from `seed` into the local directory and returns them, so that a test
  // can compare them with what comes back.
  std::string file(const std::string& name, std::size_t n, std::uint64_t seed) {
    const std::string bytes = zorva::test::random_bytes(n, seed);
    zorva::test::write_file(local_ / name, bytes);
    return bytes;
  }
  // `file()` must have written this name first, since the open doesn't create anything. The
  // close-on-exec flag keeps the descriptor out of programs started meanwhile.
  std::shared_ptr<PositionalFile> open(const std::string& name) {
    const std::string p = (local_ / name).string();
    return std::make_shared<PositionalFile>(::open(p.c_str(), O_RDONLY | O_CLOEXEC), p);
  }
  // Fetches the object again through the client and returns its bytes. A failed download comes
  // back as a text, which then differs from the expected bytes and fails the caller's comparison.
  std::string stored(const CloudClient& c, const std::string& remote) {
    const fs::path back = local_ / "back" / remote;
    auto r = run(download_cloud_file(c, remote, back));
    if (!r) return "download failed: " + cloud_limit_text(r.error());
    return zorva::test::read_file(back);
  }

  TempDir config_;
  EnvVar root_{"ZORVA_CONFIG_ROOT", config_.path().string()};
  EnvVar debug_{"ZORVA_CLOUD_QUIC_DEBUG", nullptr};
  EnvVar tune_{"ZORVA_CLOUD_SPEEDTEST_TUNE", nullptr};
  TempDir local_;
  // Port 0 lets the system pick a free UDP port, so parallel runs don't collide.
  CloudServer server_{{{"ZORVA_CLOUD_QUIC_ADDR", "127.0.0.1:0"}}};
  rt::Runtime rt_{2};
};

TEST_F(CloudQuicNet, PlaneStoresFilesAndReportsRefusals) {
  CloudClient c = server_.client("pat");
  // The five extra bytes leave a short last piece: 20 MiB is 160 steps of 131072 bytes, the first
  // progress value below, and 5 bytes remain.
  const std::string bytes = file("q.bin", 20 * MiB + 5, 31);
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The callback may arrive on a runtime thread, hence the lock. The checks below read the vector
  // without it, after `run` has returned.
  ProgressFn note = [&](std::uint64_t d, std::uint64_t t) {
    std::lock_guard lk(m);
    progress.emplace_back(d, t);
  };
  auto r = run(cloud_quic_upload(c, open("q.bin"), "in/q.bin", bytes.size(), note));
  ASSERT_TRUE(r) << cloud_limit_text(r.error());
  // True means that the plane stored the file. False, as in the next test, means that the plane
  // was not used and the caller may take another way; a refusal is an error.
  EXPECT_TRUE(*r);
  EXPECT_EQ(c.label(), "QUIC (UDP, BBR)");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{131072, bytes.size()}));
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{bytes.size(), bytes.size()}));
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 20 MiB of binary data twice.
  EXPECT_TRUE(stored(c, "in/q.bin") == bytes);

  // The server's refusal ends the upload (no fallback): an empty body and a
  // file that is there already.
  file("empty.bin", 0, 1);
  auto empty = run(cloud_quic_upload(c, open("empty.bin"), "in/empty.bin", 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, CloudClientError::Kind::Other);
  EXPECT_EQ(empty.error().text, "size must be > 0");

  // Signed out: nothing is sent.
  CloudClient out = c;
  out.token = []() -> rt::Awaitable<Result<std::string>> { co_return fail("not signed in — run `zorva login`"); };
  auto refused = run(cloud_quic_upload(out, open("q.bin"), "in/x.bin", bytes.size()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CloudClientError::not_signed_in("not signed in — run `zorva login`"));

  // The dispatcher tries the plane first for a large file when QUIC is on.
  CloudClient d = server_.client("bea");
  d.quic_enabled = true;
  const std::string big = file("big.bin", 17 * MiB, 32);
  auto up = run(upload_cloud_file(d, local_ / "big.bin", "big.bin"));
  ASSERT_TRUE(up) << cloud_limit_text(up.error());
  // The file would arrive over HTTPS as well, so the label is what proves which way the dispatcher
  // took.
  EXPECT_EQ(d.label(), "QUIC (UDP, BBR)");
  EXPECT_TRUE(stored(d, "big.bin") == big);
}

TEST_F(CloudQuicNet, WithoutThePlaneUploadsGoOnByHttps) {
  // A second server, started without the QUIC address that the fixture's own server gets.
  CloudServer plain;
  CloudClient c = plain.client("pat");
  c.quic_enabled = true;
  // Even a forced plane must not turn a missing one into a failure.
  c.quic_forced = true;
  const std::string big = file("big.bin", 17 * MiB, 33);
  EnvVar dbg("ZORVA_CLOUD_QUIC_DEBUG", "1");
  auto direct = run(cloud_quic_upload(c, open("big.bin"), "x.bin", big.size()));
  ASSERT_TRUE(direct) << cloud_limit_text(direct.error());
  // Success with the value false: no error, yet nothing stored this way. The dispatcher's call
  // below meets the same case and goes on to store the file by HTTPS.
  EXPECT_FALSE(*direct);
  auto up = run(upload_cloud_file(c, local_ / "big.bin", "big.bin"));
  ASSERT_TRUE(up) << cloud_limit_text(up.error());
  EXPECT_EQ(c.label()->find("QUIC"), std::string::npos) << *c.label();
  EXPECT_TRUE(stored(c, "big.bin") == big);
}

TEST_F(CloudQuicNet, LaneMeasurementStoresTheRecordAndCleansUp) {
  CloudClient c = server_.client("pat");
  c.quic_enabled = true;
  std::vector<std::string> phases;
  auto rec = run(run_cloud_speedtest(c, 2, [&](std::string_view p) { phases.emplace_back(p); }));
  ASSERT_TRUE(rec) << cloud_limit_text(rec.error());
  // The order of phases is fixed, and "quic" comes last. It appears here with QUIC switched on in
  // the client and the plane running on the server.
  EXPECT_EQ(phases, (std::vector<std::string>{"up1", "upn", "dn1", "dnn", "quic"}));
  EXPECT_EQ(rec->parallel, 2u);
  // These bounds are the smallest and largest targets in the rule test of
  // `speedtest_target_bytes`; the exact size depends on how fast the probe ran.
  EXPECT_GE(rec->mb, 2u);
  EXPECT_LE(rec->mb, 32u);
  EXPECT_GT(rec->single_up_bps, 0);
  EXPECT_GT(rec->parallel_down_bps, 0);
  ASSERT_TRUE(rec->quic_up_bps.has_value());
  EXPECT_GT(*rec->quic_up_bps, 0);
  ASSERT_TRUE(rec->protocol.has_value());
  // The QUIC leg runs last but must not overwrite the protocol noted for the HTTP legs.
  EXPECT_EQ(rec->protocol->find("QUIC"), std::string::npos) << *rec->protocol;
  // Records are found by the client's base URL. The journal lies under the fixture's temporary
  // config root, so the user's own isn't touched.
  auto saved = saved_speedtest(c.base_url);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->quic_up_bps, rec->quic_up_bps);
  EXPECT_GT(saved->at, 0);
  auto root = run(list_cloud_dir(c, ""));
  ASSERT_TRUE(root) << cloud_limit_text(root.error());
  for (const Entry& e : *root) EXPECT_NE(e.name, ".zorva-speedtest");
  // The measurement's own uploads must not stay behind as entries to resume.
  EXPECT_TRUE(load_cloud_journal().uploads.empty());
  // The process id in the prefix limits the check to this run's scratch files, as other test
  // processes may share the temporary directory.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("zorva-cloud-st-" + std::to_string(::getpid()) + "-"));
}

}  // namespace
}  // namespace zorva::cloud
