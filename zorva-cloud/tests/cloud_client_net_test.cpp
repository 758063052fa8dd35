// The cloud client against a started zorva_signal with sign-in, PostgreSQL
// and a local cloud folder, with access tokens of the test identity
// provider: status, listing, uploads by one request and in parallel parts
// (resumed after a cut), downloads byte for byte, the server-side file
// operations, and the signed-out texts.
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/transfer.hpp>

#include <gtest/gtest.h>

#include "cloud_server.hpp"

#include <atomic>
#include <mutex>
#include <regex>
#include <set>

namespace zorva::cloud {
namespace {

using namespace std::chrono_literals;
using zorva::test::EnvVar;
using zorva::test::OidcProvider;
using zorva::test::Postgres;
using zorva::test::Process;
using zorva::test::TempDir;
namespace fs = std::filesystem;
using testing::CloudServer;
constexpr std::uint64_t MiB = 1048576;

class CloudClientNet : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Awaitable<T> aw) {
    return rt_.block_on(std::move(aw));
  }
  std::string file(const std::string& name, std::size_t n, std::uint64_t seed) {
    const std::string bytes = zorva::test::random_bytes(n, seed);
    zorva::test::write_file(local_ / name, bytes);
    return bytes;
  }
  template <class T>
  static std::string text(const CloudResult<T>& r) { return r ? "" : cloud_limit_text(r.error()); }

  TempDir config_;
  EnvVar root_{"ZORVA_CONFIG_ROOT", config_.path().string()};
  EnvVar debug_{"ZORVA_CLOUD_QUIC_DEBUG", nullptr};
  TempDir local_;
  CloudServer server_;
  rt::Runtime rt_{2};
};

// A new user's round: the account's status, a 40 MiB file in parallel parts
// and a small one in one request, the listing, both back byte for byte, and
// the server-side operations as the next listing shows them.
TEST_F(CloudClientNet, FilesUpDownAndAround) {
  CloudClient c = server_.client("pat");
  auto status = run(get_cloud_json<CloudStatus>(c, "/status", read_cloud_status_record));
  ASSERT_TRUE(status) << cloud_limit_text(status.error());
  EXPECT_EQ(status->plan, "premium");
  EXPECT_EQ(status->usage, (Usage{0, 0}));
  EXPECT_EQ(c.label(), "HTTP · HTTP/1.1 [http1]");

  const std::string big = file("big.bin", 40 * MiB, 7);
  const std::string small = file("small.txt", 600000, 8);
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> big_progress, small_progress;
  auto record = [&m](auto& into) {
    return [&m, &into](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lk(m);
      into.emplace_back(d, t);
    };
  };
  ASSERT_EQ(text(run(upload_cloud_file(c, local_ / "big.bin", "docs/big.bin", record(big_progress)))), "");
  ASSERT_EQ(text(run(upload_cloud_file(c, local_ / "small.txt", "docs/small.txt", record(small_progress)))), "");
  // The size first, before any request; then parts report as they are
  // acknowledged; the last report is the whole.
  ASSERT_GE(big_progress.size(), 3u);
  EXPECT_EQ(big_progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 40 * MiB}));
  EXPECT_EQ(big_progress.back(), (std::pair<std::uint64_t, std::uint64_t>{40 * MiB, 40 * MiB}));
  EXPECT_EQ(small_progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                {0, 600000}, {262144, 600000}, {524288, 600000}, {600000, 600000}, {600000, 600000}}));
  EXPECT_TRUE(load_cloud_journal().uploads.empty());

  auto listed = run(list_cloud_dir(c, "docs"));
  ASSERT_TRUE(listed) << cloud_limit_text(listed.error());
  std::map<std::string, std::uint64_t> sizes;
  for (const Entry& e : *listed) sizes[e.name] = e.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"big.bin", 40 * MiB}, {"small.txt", 600000}}));

  std::vector<std::uint64_t> down_progress;
  ASSERT_EQ(text(run(download_cloud_file(c, "docs/big.bin", local_ / "back" / "big.bin",
                                         [&](std::uint64_t d, std::uint64_t) { down_progress.push_back(d); }))),
            "");
  EXPECT_TRUE(zorva::test::read_file(local_ / "back" / "big.bin") == big);
  ASSERT_FALSE(down_progress.empty());
  EXPECT_EQ(down_progress.back(), 40 * MiB);
  // An existing local file is replaced whole.
  zorva::test::write_file(local_ / "back" / "small.txt", std::string(2 * 600000, 'x'));
  ASSERT_EQ(text(run(download_cloud_file(c, "docs/small.txt", local_ / "back" / "small.txt"))), "");
  EXPECT_TRUE(zorva::test::read_file(local_ / "back" / "small.txt") == small);

  // A refused download leaves the existing local file as it was.
  auto missing = run(download_cloud_file(c, "docs/nothing.txt", local_ / "back" / "small.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(cloud_limit_text(missing.error()).substr(0, 5), "404: ");
  EXPECT_TRUE(zorva::test::read_file(local_ / "back" / "small.txt") == small);
  std::set<std::string> back;  // no temporary file stays
  for (const auto& e : fs::directory_iterator(local_ / "back")) back.insert(e.path().filename().string());
  EXPECT_EQ(back, (std::set<std::string>{"big.bin", "small.txt"}));

  ASSERT_EQ(text(run(make_cloud_dir(c, "made"))), "");
  auto moved = run(copy_move_cloud(c, "move", "docs/small.txt", "made/small.txt", false, false));
  ASSERT_TRUE(moved) << cloud_limit_text(moved.error());
  EXPECT_EQ(moved->bytes, 600000u);
  auto copied = run(copy_move_cloud(c, "copy", "docs/big.bin", "made/big2.bin", false, false));
  ASSERT_TRUE(copied) << cloud_limit_text(copied.error());
  EXPECT_EQ(*copied, (CopyMoveResult{1, 40 * MiB}));
  auto again = run(copy_move_cloud(c, "copy", "docs/big.bin", "made/big2.bin", false, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(cloud_limit_text(again.error()).substr(0, 5), "409: ");
  ASSERT_EQ(text(run(remove_cloud_path(c, "docs", true))), "");

  auto root = run(list_cloud_dir(c, ""));
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "made");
  EXPECT_TRUE((*root)[0].is_dir);
  auto made = run(list_cloud_dir(c, "made"));
  ASSERT_TRUE(made);
  sizes.clear();
  for (const Entry& e : *made) sizes[e.name] = e.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"big2.bin", 40 * MiB}, {"small.txt", 600000}}));
  ASSERT_EQ(text(run(download_cloud_file(c, "made/big2.bin", local_ / "big2.bin"))), "");
  EXPECT_TRUE(zorva::test::read_file(local_ / "big2.bin") == big);
}

// An upload cut after some parts (here: the sign-in stops handing out
// tokens) resumes from the journal and sends only the parts the server
// lacks.
TEST_F(CloudClientNet, CutUploadResumesWithTheMissingParts) {
  const std::string bytes = file("cut.bin", 40 * MiB + 12345, 9);
  auto first_calls = std::make_shared<std::atomic<int>>(0);
  CloudClient cut = server_.client("bea", first_calls, 1 + 3);
  cut.inflight_budget = 4 * MiB;  // asks for small parts (the server gives 4 MiB), one at a time
  auto failed = run(upload_cloud_file(cut, local_ / "cut.bin", "in/cut.bin"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(cloud_limit_text(failed.error()), "not signed in: session expired (test) — run `zorva login`");
  const ResumeStore journal = load_cloud_journal();
  ASSERT_EQ(journal.uploads.count("in/cut.bin"), 1u);
  const ResumeEntry entry = journal.uploads.at("in/cut.bin");
  EXPECT_EQ(entry.size, bytes.size());
  ASSERT_GT(entry.part_count, 4u);
  EXPECT_EQ(entry.part_size * (entry.part_count - 1) < bytes.size(), true);

  auto calls = std::make_shared<std::atomic<int>>(0);
  CloudClient c = server_.client("bea", calls);
  c.inflight_budget = 4 * MiB;
  std::vector<std::uint64_t> reports;
  ASSERT_EQ(text(run(upload_cloud_file(c, local_ / "cut.bin", "in/cut.bin",
                                       [&](std::uint64_t d, std::uint64_t) { reports.push_back(d); }))),
            "");
  // Three parts arrived before the cut: the resumed upload says first
  // their bytes (never 0, which would count back) and fetches a token for
  // each missing part only, besides the first and the completion.
  ASSERT_GE(reports.size(), 1u);
  EXPECT_EQ(reports[0], 3 * entry.part_size);
  EXPECT_EQ(calls->load(), static_cast<int>(1 + (entry.part_count - 3) + 1));
  EXPECT_TRUE(load_cloud_journal().uploads.empty());
  ASSERT_EQ(text(run(download_cloud_file(c, "in/cut.bin", local_ / "cut.back"))), "");
  EXPECT_TRUE(zorva::test::read_file(local_ / "cut.back") == bytes);
}

// Signed out, every operation ends with the sign-in client's text and
// sends nothing.
TEST_F(CloudClientNet, SignedOutEveryOperation) {
  EnvVar issuer("ZORVA_OIDC_ISSUER", nullptr);
  CloudClient c = new_cloud_client(server_.base(), CloudHttpMode::Http1);
  const std::string want = "not signed in — run `zorva login`";
  file("a.txt", 10, 1);
  auto listed = run(list_cloud_dir(c, ""));
  ASSERT_FALSE(listed);
  EXPECT_EQ(cloud_limit_text(listed.error()), want);
  EXPECT_EQ(listed.error().kind, CloudClientError::Kind::NotSignedIn);
  EXPECT_EQ(text(run(upload_cloud_file(c, local_ / "a.txt", "a.txt"))), want);
  EXPECT_EQ(text(run(download_cloud_file(c, "a.txt", local_ / "b.txt"))), want);
  EXPECT_FALSE(fs::exists(local_ / "b.txt"));
  EXPECT_EQ(text(run(remove_cloud_path(c, "a.txt", false))), want);
  EXPECT_EQ(text(run(make_cloud_dir(c, "x"))), want);
  auto moved = run(copy_move_cloud(c, "move", "a", "b", false, false));
  ASSERT_FALSE(moved);
  EXPECT_EQ(cloud_limit_text(moved.error()), want);
  auto zip = run(download_cloud_zip(c, "", local_ / "a.zip"));
  ASSERT_FALSE(zip);
  EXPECT_EQ(cloud_limit_text(zip.error()), want);
  EXPECT_EQ(c.label(), std::nullopt);
  // A missing local file fails before any request.
  auto open = run(upload_cloud_file(c, local_ / "none.txt", "none.txt"));
  ASSERT_FALSE(open);
  EXPECT_EQ(cloud_limit_text(open.error()), "open " + (local_ / "none.txt").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zorva::cloud
